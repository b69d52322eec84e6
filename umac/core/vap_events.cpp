// Vap event tables and registration.
#include "umac/core/vap_events.h"

#include "umac/core/debug_print.h"
#include "umac/core/vap.h"

namespace {

// Registration and removal over one kind of place: `tables` and `args` of `count` places, matched on the pair.
template <class T>
int places_remove(ieee80211_vap* vap, T* tables, void** args, int count, T table, void* arg) {
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < count; ++i) {
    if (tables[i] != nullptr && tables[i] == table && args[i] == arg) {
      tables[i] = nullptr;
      args[i] = nullptr;
      NdisReleaseSpinLock(&vap->iv_lock);
      return 0;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return IEEE80211_STATUS_NOT_FOUND;
}

template <class T>
int places_add(ieee80211_vap* vap, T* tables, void** args, int count, T table, void* arg) {
  // The same pair registered again replaces itself.
  (void)places_remove(vap, tables, args, count, table, arg);
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < count; ++i) {
    if (tables[i] == nullptr) {
      tables[i] = table;
      args[i] = arg;
      NdisReleaseSpinLock(&vap->iv_lock);
      return 0;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return IEEE80211_STATUS_NO_ROOM;
}

}  // namespace

int wlan_vap_register_event_handlers(ieee80211_vap* vap, const ieee80211_os_event_table* table) {
  vap->iv_evtable = table;
  return 0;
}

void wlan_vap_set_os_handle(ieee80211_vap* vap, PVOID os_handle) { vap->iv_os_handle = os_handle; }

int ieee80211_vap_register_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  int rc = places_add(vap, vap->iv_mlme_evtable, vap->iv_mlme_arg, IEEE80211_MAX_MLME_EVENT_TABLES, table, arg);
  if (rc != 0 && ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_MLME))
    ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_MLME, "ieee80211_vap_register_mlme_events",
                          "%s mlme evtable is full.\n", "ieee80211_vap_register_mlme_events");
  return rc;
}

int ieee80211_vap_unregister_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  int rc = places_remove(vap, vap->iv_mlme_evtable, vap->iv_mlme_arg, IEEE80211_MAX_MLME_EVENT_TABLES, table, arg);
  if (rc != 0 && ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_MLME))
    ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_MLME, "ieee80211_vap_unregister_mlme_events",
                          "%s The handler is not in the evtable.\n", "ieee80211_vap_unregister_mlme_events");
  return rc;
}

int wlan_vap_register_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  return ieee80211_vap_register_mlme_events(vap, arg, table);
}

int wlan_vap_unregister_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  return ieee80211_vap_unregister_mlme_events(vap, arg, table);
}

int ieee80211_vap_register_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return places_add(vap, vap->iv_misc_evtable, vap->iv_misc_arg, IEEE80211_MAX_MISC_EVENT_TABLES, table, arg);
}

int ieee80211_vap_unregister_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return places_remove(vap, vap->iv_misc_evtable, vap->iv_misc_arg, IEEE80211_MAX_MISC_EVENT_TABLES, table, arg);
}

int wlan_vap_register_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return ieee80211_vap_register_misc_events(vap, arg, table);
}

int wlan_vap_unregister_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return ieee80211_vap_unregister_misc_events(vap, arg, table);
}

int wlan_vap_register_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg) {
  return places_add(vap, vap->iv_event_handler, vap->iv_event_arg, IEEE80211_MAX_VAP_EVENT_HANDLERS, handler, arg);
}

int wlan_vap_unregister_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg) {
  return places_remove(vap, vap->iv_event_handler, vap->iv_event_arg, IEEE80211_MAX_VAP_EVENT_HANDLERS, handler,
                       arg);
}

void ieee80211_vap_deliver_event(ieee80211_vap* vap, ieee80211_vap_event* event) {
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_VAP_EVENT_HANDLERS; ++i) {
    ieee80211_vap_event_handler handler = vap->iv_event_handler[i];
    if (handler == nullptr) continue;
    void* arg = vap->iv_event_arg[i];
    NdisReleaseSpinLock(&vap->iv_lock);
    handler(vap, event, arg);
    NdisAcquireSpinLock(&vap->iv_lock);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

void ieee80211_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac) {
  for (int i = 0; i < IEEE80211_MAX_MLME_EVENT_TABLES; ++i) {
    const ieee80211_mlme_event_table* t = vap->iv_mlme_evtable[i];
    if (t != nullptr && t->mlme_deauth_indication != nullptr) t->mlme_deauth_indication(vap->iv_mlme_arg[i], mac, 2, 0);
  }
}

void ieee80211_deliver_country_changed(ieee80211_vap* vap, const char* country) {
  for (int i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; ++i) {
    const ieee80211_misc_event_table* t = vap->iv_misc_evtable[i];
    if (t != nullptr && t->misc_country_changed != nullptr) t->misc_country_changed(vap->iv_misc_arg[i], country);
  }
}
