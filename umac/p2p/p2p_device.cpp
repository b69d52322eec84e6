// The P2P device object: creation and deletion, listen and remain-on-channel requests as one-channel scans, the
// scan events they produce, event delivery, the device types and advertised services it answers from, and the
// P2P rate sets.
#include "umac/p2p/p2p_device.h"

#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/node.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/scan_entry.h"

#define P2P_DEV_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_DEV_CAT, __VA_ARGS__)
#define P2P_IC_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), P2P_DEV_CAT, __VA_ARGS__)

const char* const ieee80211_p2p_event_names[IEEE80211_P2P_EVENT_COUNT] = {
    "CHAN_START",       "CHAN_END",           "DEV_FOUND", "GO_NEG_RECVD",   "GO_NEG_COMPLETE",  "SD_REQUEST_RECVD",
    "SD_RESPONSE_RECVD", "RX_FRAME", "PROV_DISC_REQ", "PROV_DISC_RESP", "SCAN_END", "SRV_DESC_UPDATE"};

namespace {
// The id of our running scan; the scanner writes it atomically from the starting thread while the event thread
// matches events against it.
uint32_t ScanIdOf(const ieee80211_p2p* p2p) { return __atomic_load_n(&p2p->scan_id, __ATOMIC_ACQUIRE); }

const uint8_t kOfdmRates[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
const uint8_t kAllRates[12] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

void set_rates(ieee80211_rateset* rs, const uint8_t* rates, uint8_t n) {
  rs->rs_nrates = n;
  memcpy(rs->rs_rates, rates, n);
}

void print_dev_type(ieee80211_vap* vap, const char* what, int index, const uint8_t* t) {
  if (index < 0) {
    P2P_DEV_PRINT(vap, "%s: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n", what, t[0], t[1], t[6], t[7], t[2], t[3],
                  t[4], t[5]);
  } else {
    P2P_DEV_PRINT(vap, "%s[%d]: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n", what, index, t[0], t[1], t[6], t[7],
                  t[2], t[3], t[4], t[5]);
  }
}

// The channel-list value of a frequency: the radio's channel number, or the frequency itself (from 1000 MHz on the
// scan API reads values as MHz) when the radio has no such channel.
uint16_t p2p_freq_to_chan_value(ieee80211_radio* ic, uint32_t freq) {
  for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; i++) {
    if (ic->ic_channels[i].ic_freq == freq) return ic->ic_channels[i].ic_ieee;
  }
  return static_cast<uint16_t>(freq);
}

bool category_zero(const uint8_t* t) { return t[0] == 0 && t[1] == 0; }

// The vap's own BSS under the P2P wildcard SSID; its BSSID is the vap's address.
bool create_infra_bss(ieee80211_vap* vap) {
  if (ieee80211_reset_bss(vap) != 0) return false;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return false;
  // Readers of a vap's bss identity (the scan intake's home check, the probe answer's SSID match) hold the radio's
  // vap lock, and the node is already reachable through the vap.
  NdisAcquireSpinLock(&vap->iv_ic->ic_vap_lock);
  memcpy(bss->ni_essid, P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LEN);
  bss->ni_esslen = P2P_WILDCARD_SSID_LEN;
  memcpy(bss->ni_bssid, vap->iv_myaddr, 6);
  NdisReleaseSpinLock(&vap->iv_ic->ic_vap_lock);
  ieee80211_free_node(bss);
  return true;
}

// The scanner counts as busy for a new request when one of ours runs, or when the radio keeps one scan table and
// a scan runs. While the scan handler is being let go, a request waits too: the handler is registered again for it
// once that is done.
bool scanner_busy(ieee80211_p2p* p2p) {
  if (p2p->in_progress_type != P2P_REQ_NONE || p2p->unregistering) return true;
  return !ieee80211_ic_per_vap_scan_table(p2p->ic) && wlan_scan_in_progress(p2p->vap);
}

bool scanner_forgot_last_scan(ieee80211_p2p* p2p) {
  ieee80211_scan_info info{};
  return wlan_scan_get_last_scan_info(p2p->vap, &info) != 0;
}

bool is_channel_request(uint32_t type) { return type == P2P_REQ_LISTEN || type == P2P_REQ_ROC; }

void register_scan_handler(ieee80211_p2p* p2p) {
  if (__atomic_load_n(&p2p->evhandler_registered, __ATOMIC_ACQUIRE) != 0 || p2p->unregistering) return;
  if (wlan_scan_register_event_handler(p2p->vap, ieee80211_p2p_scan_evhandler, p2p) == 0) {
    __atomic_store_n(&p2p->evhandler_registered, 1u, __ATOMIC_RELEASE);
  }
}

// Lets the scan handler go (lock held, and released meanwhile: the scanner's unregistering waits for a call of the
// handler under way on its event thread, which may not be waited for under a spin lock). The stop, the deletion and
// the queue's work item at the end of a scan can get here at once: the one that clears the flag unregisters. A
// request asked for meanwhile waits as pending (scanner_busy): it never starts a scan whose end the handler being
// let go would not hear, and the caller starts it once this returns.
void unregister_scan_handler(ieee80211_p2p* p2p) {
  if (__atomic_exchange_n(&p2p->evhandler_registered, 0u, __ATOMIC_ACQ_REL) == 0) return;
  p2p->unregistering = 1;
  NdisReleaseSpinLock(&p2p->lock);
  int rc = wlan_scan_unregister_event_handler(p2p->vap, ieee80211_p2p_scan_evhandler, p2p);
  if (rc != 0) {
    P2P_DEV_PRINT(p2p->vap, "wlan_scan_unregister_event_handler failed handler=%08p,%08p rc=%08X\n",
                  (void*)ieee80211_p2p_scan_evhandler, (void*)p2p, rc);
  }
  NdisAcquireSpinLock(&p2p->lock);
  p2p->unregistering = 0;
}

void deliver_chan_end(ieee80211_p2p* p2p, uint32_t reason) {
  ieee80211_p2p_event ev{};
  ev.type = IEEE80211_P2P_EVENT_CHAN_END;
  ev.req_id = p2p->in_progress_req_id;
  ev.u.chan_end.freq = p2p->in_progress_freq;
  ev.u.chan_end.reason = reason;
  ev.u.chan_end.duration = p2p->in_progress_duration;
  p2p->in_progress_type = P2P_REQ_NONE;
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_p2p_deliver_event(p2p, &ev);
  NdisAcquireSpinLock(&p2p->lock);
}

// Starts the pending request from a completion: at priority 2, whatever its own. False when the scanner refused.
bool start_pending(ieee80211_p2p* p2p) {
  register_scan_handler(p2p);  // let go while the request waited
  // The id goes straight into our place (written before the scanner's command leaves), as for any start.
  int rc = wlan_scan_start(p2p->vap, &p2p->scan_req, p2p->scan_requestor, P2P_DEFERRED_SCAN_PRIORITY, &p2p->scan_id);
  if (rc != 0) {
    P2P_DEV_PRINT(p2p->vap, "Scan req failed type=%d id=%d\n", p2p->pending_type, p2p->pending_req_id);
    return false;
  }
  p2p->in_progress_type = p2p->pending_type;
  p2p->in_progress_req_id = p2p->pending_req_id;
  p2p->in_progress_freq = p2p->pending_freq;
  p2p->in_progress_duration = p2p->pending_duration;
  p2p->pending_type = P2P_REQ_NONE;
  return true;
}

// The pending request ends without having run (lock held; released while its CHAN_END is delivered).
void end_pending(ieee80211_p2p* p2p) {
  p2p->in_progress_req_id = p2p->pending_req_id;
  p2p->in_progress_freq = p2p->pending_freq;
  p2p->in_progress_duration = p2p->pending_duration;
  p2p->pending_type = P2P_REQ_NONE;
  deliver_chan_end(p2p, P2P_CHAN_END_OTHER);
}

void handle_scan_end(ieee80211_p2p* p2p, const p2p_scan_mesg* m) {
  P2P_DEV_PRINT(p2p->vap,
                "Scan completed evtscanid %d p2pscanid %d reqid 0x%08X p2p_scan_reqid 0x%08X scan_in_progress "
                "type=%d id=%d scan_pending type=%d id=%d\n",
                m->scan_id, ScanIdOf(p2p), m->requestor, p2p->scan_requestor, p2p->in_progress_type,
                p2p->in_progress_req_id, p2p->pending_type, p2p->pending_req_id);
  // A message standing for other scans' ends is never ours, even if a scan id came round again meanwhile.
  bool ours = m->kind != P2P_SCAN_MESG_OTHERS_END && m->requestor == p2p->scan_requestor && m->scan_id == ScanIdOf(p2p);
  if (!ours && is_channel_request(p2p->in_progress_type) && scanner_forgot_last_scan(p2p)) {
    P2P_DEV_PRINT(p2p->vap, "I hit the scanner bug. p2pscanid %d\n", ScanIdOf(p2p));
    ours = true;
  }
  if (ours) {
    if (p2p->in_progress_type != P2P_REQ_NONE) {
      uint32_t reason = P2P_CHAN_END_OTHER;
      if (m->type == IEEE80211_SCAN_COMPLETED && m->reason == IEEE80211_REASON_COMPLETED) {
        reason = P2P_CHAN_END_COMPLETED;
      } else if (m->type == IEEE80211_SCAN_COMPLETED && m->reason == IEEE80211_REASON_CANCELLED) {
        reason = P2P_CHAN_END_CANCELLED;
      }
      deliver_chan_end(p2p, reason);
    }
  }
  // Another scan's end (another requestor's, or the late end of a scan of ours already forgotten) leaves the request
  // in progress alone: its scan still runs, and only its own end may end it.
  for (;;) {
    // A handler being let go by another caller (stop, say) is not registered again from here.
    if (p2p->in_progress_type != P2P_REQ_NONE || p2p->hold || p2p->unregistering) return;
    if (p2p->pending_type != P2P_REQ_NONE) {
      if (start_pending(p2p)) return;
      // Refused: tried again at the next end while a scan runs on the radio. With none running no end will come,
      // so the request ends here, as one the scanner ended, and its requester may ask again.
      if (wlan_scan_in_progress(p2p->vap)) return;
      end_pending(p2p);
      continue;  // the lock was let go for the delivery
    }
    if (__atomic_load_n(&p2p->evhandler_registered, __ATOMIC_ACQUIRE) == 0) return;
    // Nothing left to hear: the handler goes. A request asked for meanwhile waits as pending, and starts above.
    unregister_scan_handler(p2p);
  }
}

void handle_foreign_channel(ieee80211_p2p* p2p, const p2p_scan_mesg* m) {
  P2P_DEV_PRINT(p2p->vap,
                "Scan on foreign channel event: requestor 0x%08X id=%d p2p_handle: requestor 0x%08X scan_in_progress "
                "type=%d id=%d scan_pending type=%d id=%d\n",
                m->requestor, m->scan_id, p2p->scan_requestor, p2p->in_progress_type, p2p->in_progress_req_id,
                p2p->pending_type, p2p->pending_req_id);
  if (!is_channel_request(p2p->in_progress_type)) return;
  // The channel of a scan that ended meanwhile (its end came first, kept aside from a full queue) starts nothing.
  if (m->requestor != p2p->scan_requestor || m->scan_id != ScanIdOf(p2p)) return;
  ieee80211_p2p_event ev{};
  ev.type = IEEE80211_P2P_EVENT_CHAN_START;
  ev.req_id = p2p->in_progress_req_id;
  ev.u.chan_start.freq = p2p->in_progress_freq;
  ev.u.chan_start.chan_flags = ieee80211_chan_is_real(m->chan) ? m->chan->ic_flags : 0;
  ev.u.chan_start.duration = p2p->in_progress_duration;
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_p2p_deliver_event(p2p, &ev);
  NdisAcquireSpinLock(&p2p->lock);
}

// Our scan's end that found the queue full is kept in the object (one at a time: a second end of the same scan
// changes nothing), and a wake-up message follows it through the queue, so that it is handled after the events
// queued before it. When that message finds the queue full too, the queue holds messages sent after the end was
// kept, and the end is taken after the next one handled.
void keep_lost_end(ieee80211_p2p* p2p, const p2p_scan_mesg& m) {
  uint32_t empty = P2P_LOST_END_EMPTY;
  if (!__atomic_compare_exchange_n(&p2p->lost_end_state, &empty, P2P_LOST_END_BUSY, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    return;
  }
  p2p->lost_end = m;
  __atomic_store_n(&p2p->lost_end_unwoken, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&p2p->lost_end_state, P2P_LOST_END_FULL, __ATOMIC_RELEASE);
  p2p_scan_mesg wake{};
  wake.kind = P2P_SCAN_MESG_LOST_END;
  if (OS_MESGQ_SEND(&p2p->mesgq, 0, sizeof(wake), &wake) != STATUS_SUCCESS) {
    P2P_DEV_PRINT(p2p->vap, "Message queue send failed\n");
    __atomic_store_n(&p2p->lost_end_unwoken, 1u, __ATOMIC_RELEASE);
  }
}

bool take_lost_end(ieee80211_p2p* p2p, p2p_scan_mesg* out) {
  uint32_t full = P2P_LOST_END_FULL;
  if (!__atomic_compare_exchange_n(&p2p->lost_end_state, &full, P2P_LOST_END_BUSY, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    return false;
  }
  *out = p2p->lost_end;
  __atomic_store_n(&p2p->lost_end_state, P2P_LOST_END_EMPTY, __ATOMIC_RELEASE);
  return true;
}

void free_object(ieee80211_p2p* p2p) {
  NIC_DEV* osdev = p2p->osdev;
  if (p2p->sec_dev_types != nullptr) ieee80211_osdev_free(osdev, p2p->sec_dev_types);
  if (p2p->services != nullptr) ieee80211_osdev_free(osdev, p2p->services);
  if (p2p->prefixes != nullptr) ieee80211_osdev_free(osdev, p2p->prefixes);
  ieee80211_osdev_free(osdev, p2p);
}

}  // namespace

// ----- Attach and rates -------------------------------------------------------------------------------------------
void ieee80211_p2p_attach(ieee80211_radio* ic) {
  if (ic->ic_tsf_timer == nullptr && !ic->ic_fw_tsf) {
    P2P_IC_PRINT(ic, "P2P unavailable since no TSF Timer.\n");
    return;
  }
  ic->ic_radio_hwcaps |= IEEE80211_HWCAP_P2P;
  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_P2P);
}

void ieee80211_p2p_setup_rates(ieee80211_vap* vap) {
  const bool allow_11b = vap->iv_11b_allowed != 0;
  const bool radio_11b = vap->iv_ic->ic_11b_enabled != 0;
  for (ULONG mode = IEEE80211_MODE_11A; mode <= IEEE80211_MODE_11NG_HT40MINUS; mode++) {
    ieee80211_rateset* rs = &vap->iv_rates[mode];
    switch (mode) {
      case IEEE80211_MODE_11A:
      case IEEE80211_MODE_11NA_HT20:
      case IEEE80211_MODE_11NA_HT40PLUS:
      case IEEE80211_MODE_11NA_HT40MINUS:
        set_rates(rs, kOfdmRates, sizeof(kOfdmRates));
        break;
      case IEEE80211_MODE_11G:
      case IEEE80211_MODE_11NG_HT20:
      case IEEE80211_MODE_11NG_HT40PLUS:
      case IEEE80211_MODE_11NG_HT40MINUS:
        if (allow_11b && radio_11b) {
          set_rates(rs, kAllRates, sizeof(kAllRates));
        } else {
          set_rates(rs, kOfdmRates, sizeof(kOfdmRates));
        }
        break;
      case IEEE80211_MODE_11B:
        if (allow_11b) {
          if (radio_11b) {
            set_rates(rs, kAllRates, sizeof(kAllRates));
          } else {
            set_rates(rs, kOfdmRates, sizeof(kOfdmRates));
          }
        }
        break;
      default:
        break;
    }
  }
}

// ----- Creation and deletion --------------------------------------------------------------------------------------
static int p2p_output_filter_none(ieee80211_vap*, mgmt_buf*) { return 0; }

ieee80211_p2p* wlan_p2p_create(ieee80211_radio* ic, const wlan_p2p_create_params* params) {
  wlan_p2p_create_params none{};
  if (params == nullptr) params = &none;
  if (wlan_get_device_param(ic, P2P_DEVICE_PARAM_P2P_CAPABLE) == 0) {
    P2P_IC_PRINT(ic, "Error: P2P unsupported.\n");
    return nullptr;
  }
  auto* p2p = static_cast<ieee80211_p2p*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_p2p)));
  if (p2p == nullptr) {
    P2P_IC_PRINT(ic, "P2P device allocation failed\n");
    return nullptr;
  }
  memset(p2p, 0, sizeof(*p2p));
  static const uint8_t kZeroMac[6] = {};
  const bool own_mac = memcmp(params->mac, kZeroMac, 6) != 0;
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 2, own_mac ? 0x20 : 0x21,
                                       own_mac ? params->mac : nullptr, nullptr);
  if (vap == nullptr) {
    P2P_IC_PRINT(ic, "P2P vap creation failed\n");
    ieee80211_osdev_free(ic->ic_osdev, p2p);
    return nullptr;
  }
  p2p->ic = ic;
  p2p->osdev = ic->ic_osdev;
  p2p->vap = vap;
  const char* failure = nullptr;
  memset(vap->iv_des_ssid, 0, sizeof(vap->iv_des_ssid));
  vap->iv_des_ssid[0][0] = P2P_WILDCARD_SSID_LEN;
  memcpy(&vap->iv_des_ssid[0][4], P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LEN);
  wlan_set_desired_phymode(vap, IEEE80211_MODE_11G);
  ieee80211_p2p_setup_rates(vap);
  if (!create_infra_bss(vap)) failure = "Create infra bss failed\n";
  bool queue_made = false;
  if (failure == nullptr) {
    wlan_set_param(vap, IEEE80211_MGMT_RATE, 12);
    p2p_priv_set_listen_bits(ic, 0);
    if (params->device_name[0] != 0) {
      memcpy(p2p->device_name, params->device_name, sizeof(p2p->device_name) - 1);
    }
    if (OS_MESGQ_INIT(ic->ic_osdev, &p2p->mesgq, P2P_MESGQ_LEN, P2P_MESGQ_COUNT, ieee80211_p2p_mesgq_event_handler,
                      p2p, OS_MESGQ_MODE_WORK_ITEM, 0) != STATUS_SUCCESS) {
      failure = "HSM: OS_MESGQ_INIT failed\n";
    } else {
      queue_made = true;
    }
  }
  if (failure == nullptr) {
    if (!category_zero(params->pri_dev_type)) {
      memcpy(p2p->pri_dev_type, params->pri_dev_type, P2P_DEV_TYPE_LEN);
      print_dev_type(vap, "Primary Device Type", -1, p2p->pri_dev_type);
    }
    p2p->sec_dev_types =
        static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, P2P_MAX_SEC_DEV_TYPES * P2P_DEV_TYPE_LEN));
    if (p2p->sec_dev_types == nullptr) {
      P2P_DEV_PRINT(vap, "P2P secondary device type list allocation failed. size=%d\n",
                    P2P_MAX_SEC_DEV_TYPES * P2P_DEV_TYPE_LEN);
      failure = "";
    } else {
      for (int i = 0; i < P2P_MAX_SEC_DEV_TYPES && !category_zero(params->sec_dev_types[i]); i++) {
        memcpy(p2p->sec_dev_types + P2P_DEV_TYPE_LEN * i, params->sec_dev_types[i], P2P_DEV_TYPE_LEN);
        print_dev_type(vap, "Secondary Device Type", i, params->sec_dev_types[i]);
        p2p->num_sec_dev_types = i + 1;
      }
    }
  }
  if (failure == nullptr) {
    NdisAllocateSpinLock(&p2p->lock);
    ieee80211_vap_set_p2p_object(vap, p2p);
    vap->iv_input_filter = ieee80211_p2p_input_filter_mgmt;
    vap->iv_output_filter = p2p_output_filter_none;
    ULONG requestor = 0;
    if (wlan_scan_get_requestor_id(vap, "P2P_DEVICE_UMAC", &requestor) != 0) {
      failure = "HSM: wlan_scan_get_requestor_id failed\n";
      ieee80211_vap_close_p2p_object(vap, p2p);
      vap->iv_input_filter = nullptr;
      vap->iv_output_filter = nullptr;
      NdisFreeSpinLock(&p2p->lock);
    } else {
      p2p->scan_requestor = static_cast<uint16_t>(requestor);
    }
  }
  if (failure != nullptr) {
    if (failure[0] != 0) P2P_DEV_PRINT(vap, "%s", failure);
    if (queue_made) OS_MESGQ_DESTROY(&p2p->mesgq);
    wlan_vap_delete(vap);
    free_object(p2p);
    return nullptr;
  }
  p2p->rest_time = P2P_DEFAULT_REST_TIME;
  return p2p;
}

int wlan_p2p_delete(ieee80211_p2p* p2p) {
  // The vap's receive filter reaches the object through the vap on the receive path's thread: it may not be inside
  // the object while it is taken down.
  ieee80211_vap_close_p2p_object(p2p->vap, p2p);
  p2p_priv_set_listen_bits(p2p->ic, 0);
  NdisAcquireSpinLock(&p2p->lock);
  unregister_scan_handler(p2p);
  NdisReleaseSpinLock(&p2p->lock);
  OS_MESGQ_DESTROY(&p2p->mesgq);
  wlan_scan_clear_requestor_id(p2p->vap, p2p->scan_requestor);
  p2p->vap->iv_input_filter = nullptr;
  p2p->vap->iv_output_filter = nullptr;
  wlan_vap_delete(p2p->vap);
  NdisFreeSpinLock(&p2p->lock);
  free_object(p2p);
  return 0;
}

ieee80211_vap* wlan_p2p_get_vap(ieee80211_p2p* p2p) { return p2p->vap; }

ieee80211_p2p* ieee80211_vap_get_p2p_device(ieee80211_vap* vap) {
  if (vap == nullptr || vap->iv_input_filter != ieee80211_p2p_input_filter_mgmt) return nullptr;
  return static_cast<ieee80211_p2p*>(vap->iv_p2p_object);
}

NTSTATUS wlan_p2p_register_event_handlers(ieee80211_p2p* p2p, void* arg, ieee80211_p2p_event_handler handler) {
  NTSTATUS status = STATUS_SUCCESS;
  NdisAcquireSpinLock(&p2p->lock);
  if (handler == nullptr) {
    p2p->event_handler = nullptr;
    p2p->event_arg = nullptr;
    // The owner is going away: calls that read the old handler before it was cleared end first.
    while (p2p->deliveries != 0) {
      NdisReleaseSpinLock(&p2p->lock);
      NdisMSleep(100);
      NdisAcquireSpinLock(&p2p->lock);
    }
  } else if (p2p->event_handler != nullptr && p2p->event_handler != handler) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    p2p->event_handler = handler;
    p2p->event_arg = arg;
  }
  NdisReleaseSpinLock(&p2p->lock);
  return status;
}

int wlan_p2p_set_param(ieee80211_p2p* p2p, uint32_t id, uint32_t value) {
  NdisAcquireSpinLock(&p2p->lock);
  switch (id) {
    case WLAN_P2P_PARAM_LISTEN_FREQ: p2p->listen_freq = value; break;
    case WLAN_P2P_PARAM_PROTECTION: p2p->protection = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PARAM_HOLD: p2p->hold = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PARAM_REST_TIME: p2p->rest_time = value; break;
    default: break;
  }
  NdisReleaseSpinLock(&p2p->lock);
  return 0;
}

void wlan_p2p_reset_start(ieee80211_p2p* p2p) { P2P_DEV_PRINT(p2p->vap, "Entry\n"); }

// The vap's own BSS under the wildcard SSID, as create_infra_bss leaves it.
bool is_infra_bss(ieee80211_vap* vap, const ieee80211_node* bss) {
  return bss->ni_esslen == P2P_WILDCARD_SSID_LEN &&
         memcmp(bss->ni_essid, P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LEN) == 0 &&
         memcmp(bss->ni_bssid, vap->iv_myaddr, 6) == 0 && memcmp(bss->ni_macaddr, vap->iv_myaddr, 6) == 0;
}

void wlan_p2p_reset_end(ieee80211_p2p* p2p) {
  // A reset that kept the firmware keeps the vap's BSS node and its peers: a fresh node would take the same address
  // while the old one lives, and the firmware's delete of the old peer (by address) would free the data-path peer
  // the old node still holds.
  ieee80211_node* cur = ieee80211_ref_bss_node(p2p->vap);
  const bool keep = cur != nullptr && is_infra_bss(p2p->vap, cur);
  if (cur != nullptr) ieee80211_free_node(cur);
  if (!keep && !create_infra_bss(p2p->vap)) {
    P2P_DEV_PRINT(p2p->vap, "ERROR: create infra bss failed.\n");
    return;
  }
  ieee80211_node* bss = ieee80211_ref_bss_node(p2p->vap);
  if (bss == nullptr) return;
  const uint8_t* b = bss->ni_bssid;
  char ssid[IEEE80211_NWID_LEN + 1] = {};
  memcpy(ssid, bss->ni_essid, bss->ni_esslen <= IEEE80211_NWID_LEN ? bss->ni_esslen : IEEE80211_NWID_LEN);
  P2P_DEV_PRINT(p2p->vap, "iv_bss bssid: %02x:%02x:%02x:%02x:%02x:%02x, ssid: %s\n", b[0], b[1], b[2], b[3], b[4],
                b[5], ssid);
  ieee80211_free_node(bss);
}

// ----- Device types and services ----------------------------------------------------------------------------------
NTSTATUS wlan_p2p_set_primary_dev_type(ieee80211_p2p* p2p, const uint8_t* type) {
  if (category_zero(type)) {
    if (p2p->vap != nullptr && ieee80211_msg_enabled(p2p->vap->iv_debug, P2P_SD_CAT)) {
      ieee80211_vap_dprintf(p2p->vap, 1, P2P_SD_CAT, __func__,
                            "ERROR: invalid primary Device Type: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n", type[0],
                            type[1], type[6], type[7], type[2], type[3], type[4], type[5]);
    }
    return STATUS_INVALID_PARAMETER;
  }
  NdisAcquireSpinLock(&p2p->lock);
  memcpy(p2p->pri_dev_type, type, P2P_DEV_TYPE_LEN);
  NdisReleaseSpinLock(&p2p->lock);
  print_dev_type(p2p->vap, "Primary Device Type", -1, type);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_set_secondary_dev_type(ieee80211_p2p* p2p, uint32_t count, const uint8_t* types) {
  if (count > 0 && category_zero(types)) {
    P2P_DEV_PRINT(p2p->vap, "ERROR: invalid first secondary Device Type: cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n",
                  types[0], types[1], types[6], types[7], types[2], types[3], types[4], types[5]);
    return STATUS_INVALID_PARAMETER;
  }
  uint8_t* list = nullptr;
  if (count > 0) {
    list = static_cast<uint8_t*>(ieee80211_osdev_zalloc(p2p->osdev, count * P2P_DEV_TYPE_LEN));
    if (list == nullptr) {
      P2P_DEV_PRINT(p2p->vap, "P2P secondary device type list allocation failed. size=%d\n",
                    count * P2P_DEV_TYPE_LEN);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(list, types, count * P2P_DEV_TYPE_LEN);
  }
  NdisAcquireSpinLock(&p2p->lock);
  uint8_t* old = p2p->sec_dev_types;
  p2p->sec_dev_types = list;
  p2p->num_sec_dev_types = static_cast<int32_t>(count);
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_osdev_free(p2p->osdev, old);
  for (uint32_t i = 0; i < count; i++) {
    print_dev_type(p2p->vap, "Secondary Device Type", static_cast<int>(i), types + P2P_DEV_TYPE_LEN * i);
  }
  return STATUS_SUCCESS;
}

int wlan_p2p_set_advertised_services(ieee80211_p2p* p2p, p2p_service_block* block) {
  if (p2p == nullptr) return P2P_STATUS_NOT_FOUND;
  NdisAcquireSpinLock(&p2p->lock);
  p2p_service_block* old = p2p->services;
  p2p->services = block;
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_osdev_free(p2p->osdev, old);
  return 0;
}

int wlan_p2p_set_advertised_service_prefix_names(ieee80211_p2p* p2p, p2p_prefix_block* block) {
  if (p2p == nullptr) return P2P_STATUS_NOT_FOUND;
  NdisAcquireSpinLock(&p2p->lock);
  p2p_prefix_block* old = p2p->prefixes;
  p2p->prefixes = block;
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_osdev_free(p2p->osdev, old);
  return 0;
}

// ----- Listen and remain-on-channel -------------------------------------------------------------------------------
int wlan_p2p_set_channel(ieee80211_p2p* p2p, int listen, uint32_t freq, uint32_t req_id, uint32_t duration,
                         uint32_t priority) {
  return ieee80211_p2p_start_listen(p2p, freq, req_id, duration, listen ? P2P_REQ_LISTEN : P2P_REQ_ROC, priority);
}

static int ieee80211_p2p_start_scan(ieee80211_p2p* p2p, uint32_t type) {
  register_scan_handler(p2p);
  P2P_DEV_PRINT(p2p->vap,
                "num_channels %d chan_1 %d scan_in_progress type=%d id=%d scan_pending type=%d id=%d "
                "scan_in_progress %d pri=%d\n",
                p2p->scan_req.num_channels, p2p->chan_list[0], p2p->in_progress_type, p2p->in_progress_req_id,
                p2p->pending_type, p2p->pending_req_id, p2p->in_progress_type != 0, 0);
  if (scanner_busy(p2p)) {
    if (is_channel_request(p2p->in_progress_type) && scanner_forgot_last_scan(p2p)) {
      P2P_DEV_PRINT(p2p->vap, "I hit the scanner bug. p2pscanid %d\n", ScanIdOf(p2p));
    } else {
      p2p->pending_type = type;
      P2P_DEV_PRINT(p2p->vap, "Queue the scan request scan_in_progress\n");
      return 0;
    }
  }
  p2p->in_progress_type = type;
  // A request of this type still waiting was replaced by this one (its fields are this one's now): started or
  // refused here, it is not started again from the queue, nor left there blocking the other type.
  p2p->pending_type = P2P_REQ_NONE;
  // The scanner writes the id into our place before its command leaves: the scan's first event may arrive on the
  // event thread before the start returns, and is matched against it.
  if (wlan_scan_start(p2p->vap, &p2p->scan_req, p2p->scan_requestor, p2p->scan_priority, &p2p->scan_id) != 0) {
    P2P_DEV_PRINT(p2p->vap, "Scan req failed type=%d id=%d\n", type, p2p->pending_req_id);
    p2p->in_progress_type = P2P_REQ_NONE;
    return P2P_STATUS_SCAN_REFUSED;
  }
  p2p->in_progress_req_id = p2p->pending_req_id;
  p2p->in_progress_freq = p2p->pending_freq;
  p2p->in_progress_duration = p2p->pending_duration;
  return 0;
}

int ieee80211_p2p_start_listen(ieee80211_p2p* p2p, uint32_t freq, uint32_t req_id, uint32_t duration, uint32_t type,
                               uint32_t priority) {
  if (p2p->vap == nullptr) {
    DbgPrintEx(0, 0, "vap not set");
    return P2P_STATUS_REFUSED;
  }
  NdisAcquireSpinLock(&p2p->lock);
  P2P_DEV_PRINT(p2p->vap, "LISTEN: type=%d, pri=%d, freq=%d, dur=%d, req_id=%d, \n", type, priority, freq, duration,
                req_id);
  if (p2p->pending_type != P2P_REQ_NONE) {
    if (p2p->pending_type != type) {
      uint32_t pending = p2p->pending_type;
      NdisReleaseSpinLock(&p2p->lock);
      P2P_DEV_PRINT(p2p->vap, "Unexpected: received scan request while one of type %d is pending\n", pending);
      return P2P_STATUS_REFUSED;
    }
    P2P_DEV_PRINT(p2p->vap,
                  "Overwriting previous pending scan req reqid %d freq %d duration %d with               reqid %d "
                  "freq %d duration %d\n",
                  p2p->pending_req_id, p2p->pending_freq, p2p->pending_duration, req_id, freq, duration);
  }
  ieee80211_scan_params* sp = &p2p->scan_req;
  wlan_set_default_scan_parameters(p2p->vap, sp, 1, 1, 1, 1, 1, 0, nullptr, 0);
  sp->flags = P2P_LISTEN_SCAN_FLAGS;
  p2p->scan_priority = priority;
  sp->scan_mode = 1;
  sp->min_dwell_time_active = sp->max_dwell_time_active = duration;
  sp->min_dwell_time_passive = sp->max_dwell_time_passive = duration;
  sp->min_rest_time = sp->max_rest_time = p2p->rest_time;
  sp->repeat_probe_time = 0;
  sp->num_channels = 1;
  p2p->chan_list[0] = p2p_freq_to_chan_value(p2p->ic, freq);
  sp->chan_list = p2p->chan_list;
  P2P_DEV_PRINT(p2p->vap, "num_channels %d chan_1 %d\n", sp->num_channels, p2p->chan_list[0]);
  P2P_DEV_PRINT(p2p->vap,
                "scan_params->min_dwell_time_active %d scan_params->min_dwell_time_passive %d "
                "scan_params->max_dwell_time_active %d scan_params->max_dwell_time_passive %d\n",
                sp->min_dwell_time_active, sp->min_dwell_time_passive, sp->max_dwell_time_active,
                sp->max_dwell_time_passive);
  P2P_DEV_PRINT(p2p->vap, "scan_params->min_rest_time %d scan_params->max_rest_time %d scan_params->idle_time %d\n",
                sp->min_rest_time, sp->max_rest_time, sp->idle_time);
  P2P_DEV_PRINT(p2p->vap, "scan_params->max_offchannel_time %d scan_params->flags 0x%x \n", sp->burst_duration,
                sp->flags);
  p2p->pending_req_id = req_id;
  p2p->pending_freq = freq;
  p2p->pending_duration = duration;
  if (type == P2P_REQ_LISTEN) p2p->listen_freq = freq;
  int rc = ieee80211_p2p_start_scan(p2p, type);
  NdisReleaseSpinLock(&p2p->lock);
  return rc;
}

int wlan_p2p_cancel_channel(ieee80211_p2p* p2p, uint32_t cancel_mode) {
  ieee80211_p2p_stop_listen(p2p, cancel_mode);
  return 0;
}

void ieee80211_p2p_stop_listen(ieee80211_p2p* p2p, uint32_t cancel_mode) {
  if (p2p->vap == nullptr) {
    DbgPrintEx(0, 0, "vap not set");
    return;
  }
  NdisAcquireSpinLock(&p2p->lock);
  if (is_channel_request(p2p->pending_type)) {
    P2P_DEV_PRINT(p2p->vap, "Removed pending req req_id %d freq %d duration %d\n", p2p->pending_req_id,
                  p2p->pending_freq, p2p->pending_duration);
    p2p->pending_type = P2P_REQ_NONE;
  }
  if (is_channel_request(p2p->in_progress_type)) {
    P2P_DEV_PRINT(p2p->vap, "Cancel requested for in_progress request req_id %d freq %d duration %d\n",
                  p2p->in_progress_req_id, p2p->in_progress_freq, p2p->in_progress_duration);
    NdisReleaseSpinLock(&p2p->lock);
    if (wlan_scan_cancel(p2p->vap, p2p->scan_requestor, P2P_SCAN_ID_ALL, cancel_mode) != 0) {
      P2P_DEV_PRINT(p2p->vap, "Scan cancel failed\n");
    }
    return;
  }
  NdisReleaseSpinLock(&p2p->lock);
}

void wlan_p2p_stop(ieee80211_p2p* p2p, uint32_t stop_mode) { ieee80211_p2p_stop(p2p, stop_mode); }

// A discarded others'-end message lets the next such end be queued again.
static void discard_mesg(void* ctx, USHORT type, USHORT len, void* data) {
  if (type != 0 || len < sizeof(p2p_scan_mesg)) return;
  p2p_scan_mesg m;
  memcpy(&m, data, sizeof(m));
  if (m.kind == P2P_SCAN_MESG_OTHERS_END) {
    __atomic_store_n(&static_cast<ieee80211_p2p*>(ctx)->others_end_queued, 0u, __ATOMIC_RELEASE);
  }
}

void ieee80211_p2p_stop(ieee80211_p2p* p2p, uint32_t stop_mode) {
  P2P_DEV_PRINT(p2p->vap, "flags=%08X\n", stop_mode);
  NdisAcquireSpinLock(&p2p->lock);
  unregister_scan_handler(p2p);
  NdisReleaseSpinLock(&p2p->lock);
  uint32_t cancel_mode = stop_mode;
  if (stop_mode != 1 && stop_mode != 2) {
    P2P_DEV_PRINT(p2p->vap, "Invalid flags=%08X\n", stop_mode);
    cancel_mode = 0;
  }
  // The requests are forgotten in the same step as they are found, before the cancel: a request let in while the
  // scan is being cancelled then starts a scan of its own (or waits for the radio's), and never queues behind the
  // cancelled one, whose end no handler of ours may hear. What they had queued goes too, before such a request can
  // queue anything.
  NdisAcquireSpinLock(&p2p->lock);
  p2p->pending_type = P2P_REQ_NONE;
  const bool running = p2p->in_progress_type != P2P_REQ_NONE;
  p2p->in_progress_type = P2P_REQ_NONE;
  os_mesgq_drain(&p2p->mesgq, discard_mesg);
  uint32_t full = P2P_LOST_END_FULL;
  __atomic_compare_exchange_n(&p2p->lost_end_state, &full, P2P_LOST_END_EMPTY, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  NdisReleaseSpinLock(&p2p->lock);
  if (running && wlan_scan_cancel(p2p->vap, p2p->scan_requestor, P2P_SCAN_ID_ALL, cancel_mode) != 0) {
    P2P_DEV_PRINT(p2p->vap, "Scan cancel failed\n");
  }
}

// ----- Scan events ---------------------------------------------------------------------------------------------------
void ieee80211_p2p_scan_evhandler(ieee80211_vap* /*vap*/, ieee80211_scan_event* event, void* arg) {
  auto* p2p = static_cast<ieee80211_p2p*>(arg);
  const bool ours = event->requestor == p2p->scan_requestor && event->scan_id == ScanIdOf(p2p);
  P2P_DEV_PRINT(p2p->vap,
                "scan_id %d scan event %d reqid 0x%08X p2p_scan_id %d p2p_scan_reqid 0x%08X scan_in_progress type=%d "
                "id=%d scan_pending type=%d id=%d\n",
                event->scan_id, event->type, event->requestor, ScanIdOf(p2p), p2p->scan_requestor,
                p2p->in_progress_type, p2p->in_progress_req_id, p2p->pending_type, p2p->pending_req_id);
  bool forward = event->type == IEEE80211_SCAN_COMPLETED || event->type == IEEE80211_SCAN_DEQUEUED ||
                 event->type == IEEE80211_SCAN_PREEMPTED;
  if (event->type == IEEE80211_SCAN_FOREIGN_CHANNEL) {
    if (ours) {
      forward = true;
      const ieee80211_channel* cur = p2p->ic->ic_curchan;
      const bool g24 = ieee80211_chan_is_real(cur) && (cur->ic_flags & 0x80) != 0;
      wlan_set_param(p2p->vap, IEEE80211_PROTECTION_MODE, g24 ? p2p->protection : 0);
    } else {
      P2P_DEV_PRINT(p2p->vap,
                    "Scan match failed - p2p_scan_requestor =%x, scan_event->requestor =%x, p2p_scan_id=%x, "
                    "scan_id=%x\n",
                    p2p->scan_requestor, event->requestor, ScanIdOf(p2p), event->scan_id);
    }
  }
  if (!forward) return;
  p2p_scan_mesg m{event->type, event->reason, event->chan, event->requestor, event->scan_id, P2P_SCAN_MESG_EVENT};
  const bool end = event->type != IEEE80211_SCAN_FOREIGN_CHANNEL;
  if (end && !ours) {
    // Other scans' ends only tell the device that the radio's scanner may have become free (or forgot our scan):
    // one queued and not yet taken stands for all that come before it is taken, so they never fill the queue.
    if (__atomic_exchange_n(&p2p->others_end_queued, 1u, __ATOMIC_ACQ_REL) != 0) return;
    m.kind = P2P_SCAN_MESG_OTHERS_END;
    if (OS_MESGQ_SEND(&p2p->mesgq, 0, sizeof(m), &m) != STATUS_SUCCESS) {
      P2P_DEV_PRINT(p2p->vap, "Message queue send failed\n");
      __atomic_store_n(&p2p->others_end_queued, 0u, __ATOMIC_RELEASE);
    }
    return;
  }
  if (OS_MESGQ_SEND(&p2p->mesgq, 0, sizeof(m), &m) == STATUS_SUCCESS) return;
  P2P_DEV_PRINT(p2p->vap, "Message queue send failed\n");
  if (end) keep_lost_end(p2p, m);
}

void ieee80211_p2p_mesgq_event_handler(void* ctx, USHORT type, USHORT len, void* data) {
  auto* p2p = static_cast<ieee80211_p2p*>(ctx);
  if (type != 0 || len < sizeof(p2p_scan_mesg)) return;
  p2p_scan_mesg m;
  memcpy(&m, data, sizeof(m));
  // Taken: ends of other scans reported from now on are queued again.
  if (m.kind == P2P_SCAN_MESG_OTHERS_END) __atomic_store_n(&p2p->others_end_queued, 0u, __ATOMIC_RELEASE);
  NdisAcquireSpinLock(&p2p->lock);
  if (m.kind == P2P_SCAN_MESG_LOST_END) {
    // Only the wake-up of the end kept aside.
  } else if (m.type == IEEE80211_SCAN_FOREIGN_CHANNEL) {
    handle_foreign_channel(p2p, &m);
  } else {
    handle_scan_end(p2p, &m);
  }
  p2p_scan_mesg lost;
  if ((m.kind == P2P_SCAN_MESG_LOST_END || __atomic_load_n(&p2p->lost_end_unwoken, __ATOMIC_ACQUIRE) != 0) &&
      take_lost_end(p2p, &lost)) {
    handle_scan_end(p2p, &lost);
  }
  NdisReleaseSpinLock(&p2p->lock);
}

void ieee80211_p2p_deliver_event(ieee80211_p2p* p2p, ieee80211_p2p_event* event) {
  NdisAcquireSpinLock(&p2p->lock);
  ieee80211_p2p_event_handler handler = p2p->event_handler;
  void* arg = p2p->event_arg;
  if (handler != nullptr) p2p->deliveries++;
  NdisReleaseSpinLock(&p2p->lock);
  if (handler != nullptr) {
    handler(arg, event);
    NdisAcquireSpinLock(&p2p->lock);
    p2p->deliveries--;
    NdisReleaseSpinLock(&p2p->lock);
  }
  const char* name = event->type < IEEE80211_P2P_EVENT_COUNT ? ieee80211_p2p_event_names[event->type] : "UNKNOWN";
  char mac[18];
  switch (event->type) {
    case IEEE80211_P2P_EVENT_CHAN_START:
      P2P_DEV_PRINT(p2p->vap, "P2P_EVENT: %s req_id %d freq %d duration %d\n", name, event->req_id,
                    event->u.chan_start.freq, event->u.chan_start.duration);
      break;
    case IEEE80211_P2P_EVENT_CHAN_END:
      P2P_DEV_PRINT(p2p->vap, "P2P_EVENT: %s req_id %d  freq %d duration %d reason %d\n", name, event->req_id,
                    event->u.chan_end.freq, event->u.chan_end.duration, event->u.chan_end.reason);
      break;
    case IEEE80211_P2P_EVENT_RX_FRAME:
      P2P_DEV_PRINT(p2p->vap, "P2P_EVENT: %s frame type %d from %s\n", name, event->u.rx_frame.subtype,
                    ieee80211_mac_text(event->u.rx_frame.src_addr, mac));
      break;
    case IEEE80211_P2P_EVENT_SRV_DESC_UPDATE:
      P2P_DEV_PRINT(p2p->vap, "P2P_EVENT: %s desc_ptr 0x%p len %d\n", name, (const void*)event->u.srv_desc.desc,
                    event->u.srv_desc.len);
      break;
    default:
      P2P_DEV_PRINT(p2p->vap, "P2P_EVENT: %s\n", name);
      break;
  }
}
