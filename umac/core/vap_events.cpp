// Vap event tables and registration.
#include "umac/core/vap_events.h"

#include "umac/core/debug_print.h"
#include "umac/core/event_delivery.h"
#include "umac/core/vap.h"

namespace {

// Puts a table or handler and its argument at the same index of two parallel arrays, and turns the
// helper's yes or no into a status word. The helper takes the vap lock, so a caller must not hold
// it: an NDIS spin lock cannot be taken twice by one thread.
template <class T>
int add(ieee80211_vap* vap, T* places, void** args, int count, T fn, void* arg) {
  return ieee80211_places_add(&vap->iv_lock, places, args, count, fn, arg) ? 0 : IEEE80211_STATUS_NO_ROOM;
}

// Besides the lock it passes iv_calls, the same record the deliverers below pass, which is how
// removal can tell that a call of the pair is still going on.
template <class T>
int remove(ieee80211_vap* vap, T* places, void** args, int count, T fn, void* arg) {
  return ieee80211_places_remove(&vap->iv_lock, &vap->iv_calls, places, args, count, fn, arg)
             ? 0
             : IEEE80211_STATUS_NOT_FOUND;
}

}  // namespace

int wlan_vap_register_event_handlers(ieee80211_vap* vap, const ieee80211_os_event_table* table) {
  // There is one place for this table, so a second call replaces the first. Only the pointer is
  // kept, and the table must stay valid as long as the vap may use it.
  vap->iv_evtable = table;
  return 0;
}

void wlan_vap_set_os_handle(ieee80211_vap* vap, PVOID os_handle) { vap->iv_os_handle = os_handle; }

int ieee80211_vap_register_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  int rc = add(vap, vap->iv_mlme_evtable, vap->iv_mlme_arg, IEEE80211_MAX_MLME_EVENT_TABLES, table, arg);
  // The message depends on the vap's debug mask, the result does not: a caller learns of a full
  // table only from the returned code.
  if (rc != 0 && ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_MLME))
    ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_MLME, "ieee80211_vap_register_mlme_events",
                          "%s mlme evtable is full.\n", "ieee80211_vap_register_mlme_events");
  return rc;
}

int ieee80211_vap_unregister_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  // Table and argument are looked up as a pair, so the same table registered with another argument
  // stays in place.
  int rc = remove(vap, vap->iv_mlme_evtable, vap->iv_mlme_arg, IEEE80211_MAX_MLME_EVENT_TABLES, table, arg);
  if (rc != 0 && ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_MLME))
    ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_MLME, "ieee80211_vap_unregister_mlme_events",
                          "%s The handler is not in the evtable.\n", "ieee80211_vap_unregister_mlme_events");
  return rc;
}

int wlan_vap_register_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  // Shares its places with the call it forwards to, so both names count against the same limit of
  // four.
  return ieee80211_vap_register_mlme_events(vap, arg, table);
}

int wlan_vap_unregister_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table) {
  return ieee80211_vap_unregister_mlme_events(vap, arg, table);
}

int ieee80211_vap_register_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  // Works like the MLME registration but prints nothing on failure.
  return add(vap, vap->iv_misc_evtable, vap->iv_misc_arg, IEEE80211_MAX_MISC_EVENT_TABLES, table, arg);
}

int ieee80211_vap_unregister_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return remove(vap, vap->iv_misc_evtable, vap->iv_misc_arg, IEEE80211_MAX_MISC_EVENT_TABLES, table, arg);
}

int wlan_vap_register_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return ieee80211_vap_register_misc_events(vap, arg, table);
}

int wlan_vap_unregister_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table) {
  return ieee80211_vap_unregister_misc_events(vap, arg, table);
}

int wlan_vap_register_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg) {
  // A handler is kept with its argument, so one function can serve several owners, each with its
  // own argument and its own place.
  return add(vap, vap->iv_event_handler, vap->iv_event_arg, IEEE80211_MAX_VAP_EVENT_HANDLERS, handler, arg);
}

int wlan_vap_unregister_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg) {
  return remove(vap, vap->iv_event_handler, vap->iv_event_arg, IEEE80211_MAX_VAP_EVENT_HANDLERS, handler, arg);
}

void ieee80211_vap_deliver_event(ieee80211_vap* vap, ieee80211_vap_event* event) {
  // All handlers get the same event pointer in turn, so what one writes into the event the next
  // one sees. The event is the caller's.
  ieee80211_places_deliver(&vap->iv_lock, &vap->iv_calls, vap->iv_event_handler, vap->iv_event_arg,
                           IEEE80211_MAX_VAP_EVENT_HANDLERS,
                           [&](ieee80211_vap_event_handler handler, void* arg) { handler(vap, event, arg); });
}

void ieee80211_vap_visit_mlme_tables(ieee80211_vap* vap, ieee80211_mlme_table_visit visit, void* context) {
  // The lambda only adds the caller's context to the pair; which routine of the table to call, and
  // whether it is null, is left to the visitor.
  ieee80211_places_deliver(&vap->iv_lock, &vap->iv_calls, vap->iv_mlme_evtable, vap->iv_mlme_arg,
                           IEEE80211_MAX_MLME_EVENT_TABLES,
                           [&](const ieee80211_mlme_event_table* t, void* arg) { visit(t, arg, context); });
}

void ieee80211_vap_visit_misc_tables(ieee80211_vap* vap, ieee80211_misc_table_visit visit, void* context) {
  ieee80211_places_deliver(&vap->iv_lock, &vap->iv_calls, vap->iv_misc_evtable, vap->iv_misc_arg,
                           IEEE80211_MAX_MISC_EVENT_TABLES,
                           [&](const ieee80211_misc_event_table* t, void* arg) { visit(t, arg, context); });
}

void ieee80211_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac) {
  // The visitor type is a plain function pointer, so the lambda can capture nothing. The address
  // therefore travels as the context, losing its const on the way in and regaining it inside.
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        if (t->mlme_deauth_indication != nullptr) t->mlme_deauth_indication(arg, (const UCHAR*)context, 2, 0);
      },
      (void*)mac);
}

void ieee80211_deliver_country_changed(ieee80211_vap* vap, const char* country) {
  ieee80211_vap_visit_misc_tables(
      vap,
      [](const ieee80211_misc_event_table* t, void* arg, void* context) {
        // Tables without this routine are passed over and the walk goes on. The string is handed
        // on as a pointer, not copied.
        if (t->misc_country_changed != nullptr) t->misc_country_changed(arg, (const char*)context);
      },
      (void*)country);
}
