// Software beacon-miss timer.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/swbmiss.h"

namespace {

constexpr ULONG kSwbmissVapRunning = IEEE80211_FEXT2_VAP_READY;  // in the vap state flags
constexpr ULONG kVapSwBmiss = 0x80u;

VOID swbmiss_timer_fired(PVOID, PVOID context, PVOID, PVOID) {
  mlme_sta_swbmiss_timer_handler(static_cast<ieee80211_vap*>(context));
}

// The identifier's number, or -1 after logging why it is refused.
int id_number(ieee80211_vap* vap, ULONG id) {
  if ((id & 0xFFFFFF00u) != MGMT_SWBMISS_ID_BASE) {
    mgmt_note(vap, 31, "Invalid id 0x%x\n", id);
    return -1;
  }
  if ((id & 0xFF) >= 4) {
    mgmt_note(vap, 31, "ID out of range 0x%x \n", id);
    return -1;
  }
  return (int)(id & 0xFF);
}

// Arms the timer unless the radio is off, the vap does not watch beacons in software or a client holds it off. The
// caller holds the vap's lock, so that a client holding it off in between cannot find it armed afterwards.
ULONG restart_locked(ieee80211_vap* vap) {
  ULONG state = vap->iv_ic->ic_radio_state;
  if (state != 0) return state;
  if ((ieee80211_vap_word(&vap->iv_flags) & kVapSwBmiss) && vap->iv_swbmiss.disable_bitmap == 0)
    MpTimerSet(&vap->iv_swbmiss.timer, vap->iv_swbmiss.period);
  return 0;
}

}  // namespace

void mlme_sta_swbmiss_timer_attach(ieee80211_vap* vap) {
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  std::memset(s, 0, sizeof(*s));
  // The timer lives on the adapter behind the radio's OS device; without one there is nothing to run it on.
  if (mgmt_radio_adapter(vap->iv_ic) != nullptr) MpTimerInit(vap->iv_ic->ic_osdev, &s->timer, swbmiss_timer_fired, vap);
  ULONG tu = vap->iv_ic->ic_bmiss_tu != 0 ? vap->iv_ic->ic_bmiss_tu : 1500;
  s->period = tu * 1024 / 1000;
  s->period_copy = s->period;
  const int rc = wlan_scan_register_event_handler(vap, mlme_sta_scan_event_handler, vap);
  if (rc != 0) {
    mgmt_note(vap, 31, "wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n",
              (void*)mlme_sta_scan_event_handler, (void*)vap, rc);
  }
  s->scan_handler_registered = rc == 0 ? 1 : 0;
  s->alloc_bitmap = 1;
  std::strcpy(s->names[0], "SCANNER");
}

void mlme_sta_swbmiss_timer_detach(ieee80211_vap* vap) {
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  MpTimerCancel(&vap->iv_swbmiss.timer);
  if (s->scan_handler_registered) {
    const int rc = wlan_scan_unregister_event_handler(vap, mlme_sta_scan_event_handler, vap);
    if (rc != 0) {
      mgmt_note(vap, 31, "wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n",
                (void*)mlme_sta_scan_event_handler, (void*)vap, rc);
    }
    s->scan_handler_registered = 0;
  }
  MpTimerFree(&s->timer);
  if (s->disable_bitmap != 0) mgmt_note(vap, 31, "Disable bitmap is 0x%x \n", s->disable_bitmap);
  for (int i = 0; i < 4; ++i) {
    if (s->alloc_bitmap & (1u << i)) mgmt_note(vap, 31, "ID %d name (%s) is still allocated \n", i, s->names[i]);
  }
}

ULONG mlme_sta_swbmiss_timer_alloc_id(ieee80211_vap* vap, const char* name) {
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  ULONG id = 0;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (ULONG n = 1; n < 4; ++n) {
    if (!(s->alloc_bitmap & (1u << n))) {
      s->alloc_bitmap |= 1u << n;
      std::memset(s->names[n], 0, sizeof(s->names[n]));
      if (name != nullptr) std::strncpy(s->names[n], name, sizeof(s->names[n]) - 1);
      id = MGMT_SWBMISS_ID_BASE | n;
      break;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return id;
}

NTSTATUS mlme_sta_swbmiss_timer_disable(ieee80211_vap* vap, ULONG id) {
  int n = id_number(vap, id);
  if (n < 0) return (NTSTATUS)0xC000000D;
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  NdisAcquireSpinLock(&vap->iv_lock);
  if (!(s->disable_bitmap & (1u << n))) {
    bool was_empty = s->disable_bitmap == 0;
    s->disable_bitmap |= 1u << n;
    mgmt_note(vap, 31, "swbmiss disabled by %s curmask 0x%x\n", s->names[n], s->disable_bitmap);
    if (was_empty) MpTimerCancel(&vap->iv_swbmiss.timer);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return 0;
}

NTSTATUS mlme_sta_swbmiss_timer_enable(ieee80211_vap* vap, ULONG id) {
  int n = id_number(vap, id);
  if (n < 0) return (NTSTATUS)0xC000000D;
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  NdisAcquireSpinLock(&vap->iv_lock);
  if (s->disable_bitmap & (1u << n)) {
    s->disable_bitmap &= ~(1u << n);
    mgmt_note(vap, 31, "swbmiss enabled by %s curmask 0x%x\n", s->names[n], s->disable_bitmap);
    if (s->disable_bitmap == 0) restart_locked(vap);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return 0;
}

ULONG mlme_sta_swbmiss_timer_restart(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  const ULONG state = restart_locked(vap);
  NdisReleaseSpinLock(&vap->iv_lock);
  return state;
}

void mlme_sta_swbmiss_timer_stop(ieee80211_vap* vap) { MpTimerCancel(&vap->iv_swbmiss.timer); }

void mlme_sta_swbmiss_timer_print_status(ieee80211_vap* vap) {
  ieee80211_swbmiss* s = &vap->iv_swbmiss;
  mgmt_note(vap, 31, "swbmiss disable_bitmap 0x%x\n", s->disable_bitmap);
  for (int i = 0; i < 4; ++i) {
    if (s->alloc_bitmap & (1u << i)) {
      mgmt_note(vap, 31, "swbmiss %s by '%s' \n", (s->disable_bitmap & (1u << i)) ? "disabled" : "enabled",
                s->names[i]);
    }
  }
}

void mlme_sta_swbmiss_timer_handler(ieee80211_vap* vap) {
  mgmt_note(vap, 31, "SW Beacon miss!!\n");
  if (mgmt_stack.vap_iter_beacon_miss != nullptr) mgmt_stack.vap_iter_beacon_miss(vap);
}

void mlme_sta_scan_event_handler(ieee80211_vap* originator, ieee80211_scan_event* event, PVOID arg) {
  auto* vap = static_cast<ieee80211_vap*>(arg);
  if (vap == nullptr || originator != vap || event == nullptr) return;
  mgmt_note(vap, 21, "orig=%08p vap=%08p scan_id %d event %d reason %d\n", (void*)originator, (void*)vap,
            (int)event->scan_id, (int)event->type, (int)event->reason);
  if (event->type == IEEE80211_SCAN_COMPLETED || event->type == IEEE80211_SCAN_HOME_CHANNEL) {
    // The scan's hold ends with the scan, whether the station still runs or not: a link lost while the scan was
    // away would otherwise keep the timer off for every later connection of the vap. Once the vap stops running
    // its timer finds no link and changes nothing.
    mlme_sta_swbmiss_timer_enable(vap, MGMT_SWBMISS_ID_SCANNER);
  } else if (event->type == IEEE80211_SCAN_FOREIGN_CHANNEL && (ieee80211_vap_flags_ext2(vap) & kSwbmissVapRunning)) {
    mlme_sta_swbmiss_timer_disable(vap, MGMT_SWBMISS_ID_SCANNER);
  }
}
