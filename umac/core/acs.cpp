// Automatic channel selection (umac/core/acs.h).
#include "umac/core/acs.h"

#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"

namespace {

// Chooses an operating channel for a vap by scanning and scoring. A start marks the radio's shared
// object busy, lists the candidates of the desired mode and issues a scan; the scan's events
// trigger the radio's statistics hook, and its completion scores the candidates from signal
// strengths, loads and noise floors. A start can also end at once, by reusing another vap's
// channel or taking a fallback. On each of these ends the handlers are told first and the busy
// flag is cleared after. The flags and the handler table are guarded by acs_lock, while the
// candidate list relies on the busy flag admitting one selection at a time.
#define ACS_LOG(...) ieee80211_dprintf_nv(1, IEEE80211_MSG_ACS, __func__, __VA_ARGS__)

constexpr ULONG kChanFlagIntolerant = IEEE80211_CHAN_HT40INTOL;

ieee80211_acs* AcsOf(ieee80211_vap* vap) {
  return vap != nullptr && vap->iv_ic != nullptr ? (ieee80211_acs*)vap->iv_ic->ic_acs : nullptr;
}

// Takes a signed number because neighbours are computed by subtraction: channel 1 minus 8 gives
// -7, which must be refused rather than wrap to a large index.
bool ValidNumber(LONG n) { return n >= 0 && n < IEEE80211_ACS_CHANNELS; }

// Modes 0, 4 and those from 20 up are in neither this list nor the 2.4-GHz one; the callers treat
// them as covering both bands unless the 2GHZ_ONLY flag is set.
bool Is5GhzMode(ULONG mode) {
  return mode == 1 || mode == 5 || mode == 7 || mode == 9 || mode == 10 || (mode >= 14 && mode <= 19);
}
bool Is2GhzMode(ULONG mode) {
  return mode == 2 || mode == 3 || mode == 6 || mode == 8 || mode == 11 || mode == 12 || mode == 13;
}

// The flags byte is read by other threads (whether a selection runs): every access takes the object's lock.
VOID ChangeFlags(ieee80211_acs* acs, UCHAR set, UCHAR clear) {
  NdisAcquireSpinLock(&acs->acs_lock);
  // Clearing comes first, so a bit given in both masks ends up set.
  acs->acs_flags = (UCHAR)((acs->acs_flags & ~clear) | set);
  NdisReleaseSpinLock(&acs->acs_lock);
}
bool HasFlag(ieee80211_acs* acs, UCHAR flag) {
  NdisAcquireSpinLock(&acs->acs_lock);
  const bool set = (acs->acs_flags & flag) != 0;
  NdisReleaseSpinLock(&acs->acs_lock);
  return set;
}
VOID ClearInProgress(ieee80211_acs* acs) { ChangeFlags(acs, 0, IEEE80211_ACS_FLAG_IN_PROGRESS); }

// Handlers and arguments are copied under the lock and called without it, in registration order; a handler may
// unregister itself meanwhile.
VOID Notify(ieee80211_acs* acs, ieee80211_channel* chan) {
  ieee80211_acs_event_handler handlers[IEEE80211_ACS_MAX_HANDLERS];
  PVOID args[IEEE80211_ACS_MAX_HANDLERS];
  NdisAcquireSpinLock(&acs->acs_lock);
  const ULONG count = acs->acs_num_handlers;
  std::memcpy(handlers, acs->acs_handlers, sizeof(handlers));
  std::memcpy(args, acs->acs_handler_args, sizeof(args));
  NdisReleaseSpinLock(&acs->acs_lock);
  for (ULONG i = 0; i < count; i++) handlers[i](args[i], chan);
}

bool NeedsRadarDetection(const ieee80211_channel* c) {
  return (c->ic_flags & IEEE80211_CHAN_DFS) != 0 || (c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) != 0;
}

// The fallback when no candidate is left: the first channel of the desired mode, passing over those that need radar
// detection (the candidates leave them out too). When the mode has only such channels the selection fails: any
// channel.
ieee80211_channel* FirstChannel(ieee80211_acs* acs) {
  ieee80211_radio* ic = acs->acs_ic;
  ieee80211_vap* vap = acs->acs_vap;
  const ULONG mode = vap != nullptr ? vap->iv_des_mode : 0;
  ieee80211_channel* first = ieee80211_find_dot11_channel(ic, 0, mode);
  if (first == nullptr || !NeedsRadarDetection(first)) return first;
  for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; i++) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (NeedsRadarDetection(c)) continue;
    // The radio's table supplies only the number here; the lookup finds the entry of the desired
    // mode, whose own flags may differ and are therefore tested again.
    ieee80211_channel* pick = ieee80211_find_dot11_channel(ic, c->ic_ieee, mode);
    if (pick != nullptr && !NeedsRadarDetection(pick)) return pick;
  }
  return IEEE80211_CHAN_ANY;
}

// The channel's noise floor and load as scored (numbers outside the arrays read as no measurement).
SHORT Nf(const ieee80211_acs* acs, LONG n) { return ValidNumber(n) ? acs->acs_noisefloor[n] : 0; }
ULONG Load(const ieee80211_acs* acs, LONG n) { return ValidNumber(n) ? acs->acs_chan_load[n] : 0; }
LONG MaxRssi(const ieee80211_acs* acs, LONG n) { return ValidNumber(n) ? acs->acs_chan_maxrssi[n] : 0; }

ULONG GetPhymodeChannels(ieee80211_acs* acs, ULONG mode) {
  ieee80211_radio* ic = acs->acs_ic;
  ieee80211_vap* vap = acs->acs_vap;
  ULONG added = 0;
  for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (ieee80211_chan2mode(c) != mode || c->ic_ieee >= IEEE80211_ACS_CHANNELS) continue;
    if (vap != nullptr && vap->iv_opmode == IEEE80211_M_HOSTAP && (c->ic_extflags & IEEE80211_CHAN_EXT_STA_ONLY)) {
      ACS_LOG("Skip Station only channel %d\n", c->ic_ieee);
      continue;
    }
    // 0xFF means the number is not listed yet. The first entry for a number wins, so a second mode
    // collected later adds only new numbers, and the returned count covers those alone.
    if (acs->acs_chan_index[c->ic_ieee] != 0xFF || acs->acs_nchans >= IEEE80211_ACS_CHANNELS - 1) continue;
    ACS_LOG("Adding channel %d %08x %d to list\n", c->ic_ieee, c->ic_flags, c->ic_freq);
    // Maps the channel number back to its list position, which the 2.4-GHz search and the
    // intolerance marking use to find the entry.
    acs->acs_chan_index[c->ic_ieee] = acs->acs_nchans;
    acs->acs_chans[acs->acs_nchans++] = c;
    added++;
  }
  return added;
}

// A pair of modes where only the first has channels leaves a 2.4-GHz-only list.
VOID CollectPair(ieee80211_acs* acs, ULONG first, ULONG second) {
  const ULONG a = GetPhymodeChannels(acs, first);
  const ULONG b = GetPhymodeChannels(acs, second);
  if (a != 0 && b == 0) {
    ChangeFlags(acs, IEEE80211_ACS_FLAG_2GHZ_ONLY, 0);
    ACS_LOG("No 5 GHz channels available, skip 5 GHz scan\n");
  }
}

// Random index into a list: the low byte of the system time, and that byte XOR the time's bytes 1..3.
ULONG RandomIndex(ULONG count) {
  // count must not be 0. With the low time word 0x04030201, b0 is 0x01 and the upper bytes become
  // 0x03, 0x02 and 0x05, giving 0x05020301; for a count of 3 the index is 2.
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  const ULONG time = (ULONG)t.QuadPart;
  const ULONG b0 = time & 0xFFu;
  ULONG number = b0;
  for (ULONG k = 1; k < 4; k++) number |= (b0 ^ ((time >> (8 * k)) & 0xFFu)) << (8 * k);
  return number % count;
}

int ScanTablePass(PVOID arg, ieee80211_scan_entry* entry) {
  auto* acs = (ieee80211_acs*)arg;
  ieee80211_channel* chan = ieee80211_scan_entry_channel(entry);
  if (!ieee80211_chan_is_real(chan)) return 0;
  const LONG n = chan->ic_ieee;
  const LONG rssi = wlan_scan_entry_rssi(entry);
  ACS_LOG("chan %d rssi %d noise: %d\n", n, rssi, Nf(acs, n));
  if (!ValidNumber(n)) return 0;
  // The array starts a selection at 0, so 0 stands for "nothing heard" in the scoring, and an
  // entry with an rssi of 0 or less leaves no trace.
  if (rssi > acs->acs_chan_maxrssi[n]) acs->acs_chan_maxrssi[n] = rssi;
  LONG sec20 = 0, sec40 = 0;
  switch (ieee80211_chan2mode(chan)) {
    case IEEE80211_MODE_11NA_HT40PLUS:
    case IEEE80211_MODE_11AC_VHT40PLUS:
      // A network on channel 36 extending upwards has its secondary on 40; the minus case mirrors
      // this.
      sec20 = n + 4;
      break;
    case IEEE80211_MODE_11NA_HT40MINUS:
    case IEEE80211_MODE_11AC_VHT40MINUS:
      sec20 = n - 4;
      break;
    case IEEE80211_MODE_11AC_VHT80: {
      UCHAR op[257];
      const ULONG op_len = ieee80211_scan_entry_copy_ie(entry, IEEE80211_SE_VHTOP, op, sizeof(op));
      // Byte 3 of the VHT Operation element, counted from its id byte, is the centre channel. An
      // element too short to hold it falls back to the channel's own centre.
      const LONG c = op_len >= 4 ? op[3] : chan->ic_vht_center;
      // Finds the other 20-MHz channel in the same 40-MHz half. For centre 42, primary 36 gives
      // 40, 40 gives 36, 44 gives 48 and 48 gives 44.
      if (n < c - 2) {
        sec20 = c - 2;
      } else if (n > c + 2) {
        sec20 = c + 2;
      } else if (n < c) {
        sec20 = c - 6;
      } else {
        sec20 = c + 6;
      }
      // Centre of the opposite 40-MHz half: 46 for a primary below centre 42, 38 for one above. It
      // is only logged.
      sec40 = n < c ? c + 4 : c - 4;
      break;
    }
    default:
      break;
  }
  if (sec20 != 0) {
    ACS_LOG("Secondary 20 channel is %d and secondary 40 channel is %d\n", sec20, sec40);
    // The 5-GHz search passes over numbers marked here when the desired mode is automatic or above
    // 14.
    if (ValidNumber(sec20)) acs->acs_sec_chan[sec20] = 1;
  }
  return 0;
}

// An entry heard on a candidate's channel is enough to mark that candidate. The list holds
// pointers into the radio's channel table, so the flag is set there and outlives this selection.
int MarkIntolerant(PVOID arg, ieee80211_scan_entry* entry) {
  auto* acs = (ieee80211_acs*)arg;
  ieee80211_channel* chan = ieee80211_scan_entry_channel(entry);
  if (!ieee80211_chan_is_real(chan) || !ValidNumber(chan->ic_ieee)) return 0;
  const UCHAR index = acs->acs_chan_index[chan->ic_ieee];
  if (index == 0xFF) return 0;
  ieee80211_channel* c = acs->acs_chans[index];
  if ((c->ic_flags & kChanFlagIntolerant) == 0) {
    ACS_LOG("Marking channel %d\n", c->ic_ieee);
    c->ic_flags |= kChanFlagIntolerant;
  }
  return 0;
}

// A 40-MHz choice on 2.4 GHz takes the intolerance of any marked candidate near its secondary centre.
VOID Ht40Intolerance(ieee80211_acs* acs, ieee80211_channel* chosen) {
  // Marking comes before the checks below, so candidates are marked even when the chosen channel
  // turns out not to be a 40-MHz one.
  wlan_scan_table_iterate(acs->acs_vap, MarkIntolerant, acs);
  if (!ieee80211_chan_is_real(chosen) || (chosen->ic_flags & IEEE80211_CHAN_2GHZ) == 0) return;
  LONG centre;
  if (chosen->ic_flags & IEEE80211_CHAN_HT40PLUS) {
    centre = chosen->ic_ieee + 2;
  } else if (chosen->ic_flags & IEEE80211_CHAN_HT40MINUS) {
    centre = chosen->ic_ieee - 2;
  } else {
    return;
  }
  // The span is the centre plus or minus 5, held within channels 1 to 12. Channel 6 extending
  // upwards has centre 8 and looks at 3 to 12; extending downwards it has centre 4 and looks at 1
  // to 9.
  const LONG lo = centre - 5 < 1 ? 1 : centre - 5, hi = centre + 5 > 12 ? 12 : centre + 5;
  for (ULONG i = 0; i < acs->acs_nchans; i++) {
    ieee80211_channel* c = acs->acs_chans[i];
    if (c == chosen || c->ic_ieee < lo || c->ic_ieee > hi || (c->ic_flags & kChanFlagIntolerant) == 0) continue;
    ACS_LOG("Found on channel %d\n", c->ic_ieee);
    chosen->ic_flags |= kChanFlagIntolerant;
  }
}

// Uses acs_vap, so it must run before that pointer is cleared. A failed unregistration is only
// logged, and the requestor id is given back regardless.
VOID FreeScanResources(ieee80211_acs* acs) {
  ieee80211_vap* vap = acs->acs_vap;
  const int rc = wlan_scan_unregister_event_handler(vap, ieee80211_acs_scan_evhandler, acs);
  if (rc != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ACS, "wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n",
                      (PVOID)ieee80211_acs_scan_evhandler, (PVOID)acs, rc);
  }
  wlan_scan_clear_requestor_id(vap, acs->acs_scan_requestor);
}

// The selection's end: handlers told, the object idle again.
VOID Complete(ieee80211_acs* acs, ieee80211_channel* chan) {
  // The busy flag stays set while the handlers run, so a handler that tries to start another
  // selection gets BUSY.
  Notify(acs, chan);
  ClearInProgress(acs);
}

VOID Fallback(ieee80211_acs* acs) {
  ieee80211_channel* chan = FirstChannel(acs);
  ACS_LOG("Use the first available channel=%d to start\n", ieee80211_chan_is_real(chan) ? chan->ic_ieee : 0);
  Complete(acs, chan);
}

struct ReuseSearch {
  ieee80211_vap* vap;
  ieee80211_channel* reuse;
};
// Called for each vap of the radio; the first match is kept. It applies only if the searching vap
// has no desired channel yet, and the other vap must be ready, with a desired channel and a real
// current one.
void FindReuse(void* arg, ieee80211_vap* other) {
  auto* s = (ReuseSearch*)arg;
  ieee80211_vap* vap = s->vap;
  if (s->reuse != nullptr || other == vap || vap->iv_des_mode >= IEEE80211_MODE_MAX) return;
  if (ieee80211_chan_is_real(vap->iv_des_chan[vap->iv_des_mode]) || !ieee80211_vap_ready_is_set(other)) return;
  if (other->iv_des_mode >= IEEE80211_MODE_MAX || !ieee80211_chan_is_real(other->iv_des_chan[other->iv_des_mode]))
    return;
  ieee80211_channel* chan = other->iv_bsschan;
  if (!ieee80211_chan_is_real(chan)) return;
  const ULONG mode = wlan_get_bss_phymode(other);
  if (mode >= IEEE80211_MODE_MAX) return;
  s->reuse = chan;
  // Changes the searching vap itself. When ic_force_select makes the caller scan anyway, the
  // candidates therefore follow the mode taken over here.
  vap->iv_des_mode = mode;
  vap->iv_des_chan[mode] = chan;
}

}  // namespace

// ----- Object -----------------------------------------------------------------------------------------------------

int ieee80211_acs_attach(ieee80211_acs** field, ieee80211_radio* ic, NIC_DEV* osdev) {
  if (*field != nullptr) return IEEE80211_ACS_STATUS_BUSY;
  auto* acs = (ieee80211_acs*)ieee80211_osdev_zalloc(osdev, sizeof(ieee80211_acs));
  if (acs == nullptr) return IEEE80211_ACS_STATUS_NO_ROOM;
  acs->acs_ic = ic;
  acs->acs_osdev = osdev;
  NdisAllocateSpinLock(&acs->acs_lock);
  // Position 0 is a valid list index, so zeroed memory would claim that every channel is listed.
  std::memset(acs->acs_chan_index, 0xFF, sizeof(acs->acs_chan_index));
  *field = acs;
  return 0;
}

// Ends no selection and tells no handler, so the vaps have to be detached first. An empty field is
// accepted.
int ieee80211_acs_detach(ieee80211_acs** field) {
  ieee80211_acs* acs = *field;
  if (acs != nullptr) {
    NdisFreeSpinLock(&acs->acs_lock);
    ieee80211_osdev_free(acs->acs_osdev, acs);
  }
  *field = nullptr;
  return 0;
}

// The selection and the handlers must not outlive the vap: a later scan event or notification would reach it.
void ieee80211_acs_vdetach(ieee80211_vap* vap) {
  ieee80211_acs* acs = AcsOf(vap);
  if (acs == nullptr) return;
  NdisAcquireSpinLock(&acs->acs_lock);
  for (ULONG i = 0; i < acs->acs_num_handlers;) {
    if (acs->acs_handler_args[i] != vap) {
      i++;
      continue;
    }
    // The last handler moves into the gap, so i is not advanced and the moved one is tested next.
    const ULONG last = --acs->acs_num_handlers;
    acs->acs_handlers[i] = acs->acs_handlers[last];
    acs->acs_handler_args[i] = acs->acs_handler_args[last];
    acs->acs_handlers[last] = nullptr;
    acs->acs_handler_args[last] = nullptr;
  }
  // Decided under the lock but acted on after its release, because Complete takes the same lock.
  const bool running = acs->acs_vap == vap && (acs->acs_flags & IEEE80211_ACS_FLAG_IN_PROGRESS) != 0;
  NdisReleaseSpinLock(&acs->acs_lock);
  if (running) {
    FreeScanResources(acs);
    // The vap's own handlers are gone from the table by now; those remaining learn that no
    // particular channel was chosen.
    Complete(acs, IEEE80211_CHAN_ANY);
  }
  if (acs->acs_vap == vap) acs->acs_vap = nullptr;
}

int ieee80211_acs_in_progress(ieee80211_vap* vap) {
  ieee80211_acs* acs = AcsOf(vap);
  return acs != nullptr && HasFlag(acs, IEEE80211_ACS_FLAG_IN_PROGRESS) ? 1 : 0;
}

int ieee80211_acs_register_event_handler(ieee80211_vap* vap, ieee80211_acs_event_handler handler, void* arg) {
  ieee80211_acs* acs = AcsOf(vap);
  if (acs == nullptr) return IEEE80211_ACS_STATUS_NO_ROOM;
  int rc = 0;
  NdisAcquireSpinLock(&acs->acs_lock);
  for (ULONG i = 0; i < acs->acs_num_handlers; i++) {
    // Handler and argument together identify a registration, so one function can serve several
    // vaps.
    if (acs->acs_handlers[i] == handler && acs->acs_handler_args[i] == arg) rc = IEEE80211_ACS_STATUS_BUSY;
  }
  if (rc == 0 && acs->acs_num_handlers == IEEE80211_ACS_MAX_HANDLERS) rc = IEEE80211_ACS_STATUS_NO_ROOM;
  if (rc == 0) {
    acs->acs_handlers[acs->acs_num_handlers] = handler;
    acs->acs_handler_args[acs->acs_num_handlers] = arg;
    acs->acs_num_handlers++;
  }
  NdisReleaseSpinLock(&acs->acs_lock);
  return rc;
}

int ieee80211_acs_unregister_event_handler(ieee80211_vap* vap, ieee80211_acs_event_handler handler, PVOID arg) {
  ieee80211_acs* acs = AcsOf(vap);
  if (acs == nullptr) return IEEE80211_ACS_STATUS_NOT_FOUND;
  int rc = IEEE80211_ACS_STATUS_NOT_FOUND;
  NdisAcquireSpinLock(&acs->acs_lock);
  for (ULONG i = 0; i < acs->acs_num_handlers; i++) {
    if (acs->acs_handlers[i] != handler || acs->acs_handler_args[i] != arg) continue;
    // Filling the gap with the last handler changes the calling order: A, B, C without A becomes
    // C, B.
    const ULONG last = --acs->acs_num_handlers;
    acs->acs_handlers[i] = acs->acs_handlers[last];
    acs->acs_handler_args[i] = acs->acs_handler_args[last];
    acs->acs_handlers[last] = nullptr;
    acs->acs_handler_args[last] = nullptr;
    rc = 0;
    break;
  }
  NdisReleaseSpinLock(&acs->acs_lock);
  return rc;
}

void spectral_eacs_event_handler(void* arg, ieee80211_channel* chan) {
  auto* vap = (ieee80211_vap*)arg;
  const ULONG number = wlan_channel_ieee(chan);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ACS, "%s channel selected is %u\n", "spectral_eacs_event_handler", number);
  const NTSTATUS rc = wlan_set_channel(vap, number);
  // Set whether or not the channel could be applied, so it means that the selection has ended, not
  // that it succeeded.
  vap->iv_acs_done = 1;
  if (rc != STATUS_SUCCESS) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s : failed to set channel with error code %d\n",
                      "spectral_eacs_event_handler", rc);
  }
  // One registration serves one selection. Removing it from inside the notification works because
  // Notify walks a copy and holds no lock.
  ieee80211_acs_unregister_event_handler(vap, spectral_eacs_event_handler, arg);
}

// ----- Candidates ------------------------------------------------------------------------------------------------

VOID ieee80211_acs_check_2ghz_only(ieee80211_acs* acs, ULONG mode) {
  // The index table and the count must be reset together, or numbers from the previous list would
  // count as already present.
  std::memset(acs->acs_chan_index, 0xFF, sizeof(acs->acs_chan_index));
  acs->acs_nchans = 0;
  ChangeFlags(acs, 0, IEEE80211_ACS_FLAG_2GHZ_ONLY);
  switch (mode) {
    case IEEE80211_MODE_AUTO:
      CollectPair(acs, IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11NA_HT20);
      // Automatic mode falls back in steps, from HT20 to 11g with 11a and then to 11b, each tried
      // only while the list is still empty.
      if (acs->acs_nchans == 0) CollectPair(acs, IEEE80211_MODE_11G, IEEE80211_MODE_11A);
      if (acs->acs_nchans == 0) {
        GetPhymodeChannels(acs, IEEE80211_MODE_11B);
        ChangeFlags(acs, IEEE80211_ACS_FLAG_2GHZ_ONLY, 0);
      }
      break;
    case IEEE80211_MODE_11NG_HT40:
      // Channel numbers that exist in both directions keep their PLUS entry, since the first one
      // collected wins. The same holds for the other two 40-MHz modes.
      GetPhymodeChannels(acs, IEEE80211_MODE_11NG_HT40PLUS);
      GetPhymodeChannels(acs, IEEE80211_MODE_11NG_HT40MINUS);
      ChangeFlags(acs, IEEE80211_ACS_FLAG_2GHZ_ONLY, 0);
      break;
    case IEEE80211_MODE_11NA_HT40:
      GetPhymodeChannels(acs, IEEE80211_MODE_11NA_HT40PLUS);
      GetPhymodeChannels(acs, IEEE80211_MODE_11NA_HT40MINUS);
      break;
    case IEEE80211_MODE_11AC_VHT40:
      GetPhymodeChannels(acs, IEEE80211_MODE_11AC_VHT40PLUS);
      GetPhymodeChannels(acs, IEEE80211_MODE_11AC_VHT40MINUS);
      break;
    default:
      GetPhymodeChannels(acs, mode);
      break;
  }
}

// ----- Start ------------------------------------------------------------------------------------------------------

int ieee80211_autoselect_infra_bss_channel(ieee80211_vap* vap) {
  // A return of 0 means that the outcome is delivered through the registered handlers, possibly
  // before this call returns; that includes the fallback after a scan that could not start. Other
  // values mean that no selection was begun.
  ieee80211_acs* acs = AcsOf(vap);
  ACS_LOG("Invoking ACS module for Best channel selection\n");
  if (acs == nullptr) return IEEE80211_ACS_STATUS_NO_ROOM;
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&acs->acs_lock);
  // The test and the setting of the flag share one hold of the lock, so two callers cannot both
  // begin a selection.
  if (acs->acs_flags & IEEE80211_ACS_FLAG_IN_PROGRESS) {
    NdisReleaseSpinLock(&acs->acs_lock);
    return IEEE80211_ACS_STATUS_BUSY;
  }
  acs->acs_flags |= IEEE80211_ACS_FLAG_IN_PROGRESS;
  acs->acs_reuse_chan = nullptr;
  NdisReleaseSpinLock(&acs->acs_lock);

  ReuseSearch search = {vap, nullptr};
  wlan_iterate_vap_list(ic, FindReuse, &search);
  acs->acs_reuse_chan = search.reuse;
  if (search.reuse != nullptr && !ic->ic_force_select) {
    Complete(acs, search.reuse);
    return 0;
  }
  // Set before the list is built, because the candidate filter, the fallback and the scan events
  // all read the vap from the object.
  acs->acs_vap = vap;
  ieee80211_acs_check_2ghz_only(acs, vap->iv_des_mode);
  if (acs->acs_nchans == 0) {
    ACS_LOG("Cannot construct the available channel list.\n");
    Fallback(acs);
    return 0;
  }
  int rc = wlan_scan_register_event_handler(vap, ieee80211_acs_scan_evhandler, acs);
  if (rc != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ACS, "wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n",
                      (PVOID)ieee80211_acs_scan_evhandler, (PVOID)acs, rc);
  }
  wlan_scan_get_requestor_id(vap, "acs", &acs->acs_scan_requestor);
  ieee80211_scan_params params;
  wlan_set_default_scan_parameters(vap, &params, IEEE80211_M_HOSTAP, 1, 1, 0, 0, 0, nullptr, 0);
  params.scan_mode = 1;
  params.min_dwell_time_passive = 50;
  params.max_dwell_time_passive = 100;
  const ULONG mode = vap->iv_des_mode;
  if (Is5GhzMode(mode)) {
    params.flags = 0x409;
  } else if (Is2GhzMode(mode)) {
    params.flags = 0x405;
  } else {
    // 0x40D is 0x405 and 0x409 combined, so a mode of neither band scans both unless the candidate
    // list holds 2.4-GHz channels only.
    params.flags = HasFlag(acs, IEEE80211_ACS_FLAG_2GHZ_ONLY) ? 0x405 : 0x40D;
  }
  // Signal strengths and secondary marks of the previous selection must not count in this one.
  // Noise floors and loads are not cleared and keep their values until new statistics arrive.
  std::memset(acs->acs_chan_maxrssi, 0, sizeof(acs->acs_chan_maxrssi));
  std::memset(acs->acs_sec_chan, 0, sizeof(acs->acs_sec_chan));
  wlan_scan_table_flush(vap);
  if (wlan_scan_start(vap, &params, acs->acs_scan_requestor, 0, &acs->acs_scan_id) != 0) {
    ACS_LOG("Issue a scan fail.\n");
    FreeScanResources(acs);
    // The handlers still get a result, and the busy flag is cleared, so a failed scan start does
    // not block later selections.
    Fallback(acs);
  }
  return 0;
}

// ----- Firmware statistics -----------------------------------------------------------------------------------------

VOID ieee80211_acs_stats_update(ieee80211_acs* acs, ULONG mode, ULONG chan, SHORT noise_floor,
                                const ieee80211_chan_stats* stats) {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  ACS_LOG("%d.%03d\n", (ULONG)(up.QuadPart / 1000), (ULONG)(up.QuadPart % 1000));
  if (acs == nullptr) {
    ACS_LOG("ERROR: ACS is not initialized\n");
    return;
  }
  if (chan >= IEEE80211_ACS_CHANNELS) {
    ACS_LOG("ERROR: ieee_chan_num is out of range\n");
    return;
  }
  // Two reports make one measurement: the first stores raw counters, the second replaces them with
  // differences. In between, acs_chan_load holds a raw count and not a percentage.
  if (mode == IEEE80211_ACS_STATS_BASELINE) {
    ACS_LOG("Updating the CHAN STATS alone\n");
    acs->acs_chan_load[chan] = stats->chan_clr_cnt;
    acs->acs_cycle_count[chan] = stats->cycle_cnt;
  } else if (mode == IEEE80211_ACS_STATS_WITH_NF) {
    ACS_LOG("Updating the CHAN STATS and NF both\n");
    acs->acs_noisefloor[chan] = noise_floor;
    // Unsigned subtraction survives one wrap of the counter: from 0xFFFFFF00 to 0x100 gives 0x200.
    // A busy difference of 2000 over 8000 cycles makes a load of 25, provided it exceeds the
    // minimum delta; a smaller one counts as 0.
    const ULONG busy = stats->chan_clr_cnt - acs->acs_chan_load[chan];
    const ULONG cycles = stats->cycle_cnt - acs->acs_cycle_count[chan];
    ULONG load = 0;
    if (busy > IEEE80211_ACS_LOAD_MIN_DELTA) {
      // Busy time without a cycle count cannot be scaled: the channel counts as fully loaded rather than as clear.
      load = cycles == 0 ? 100 : (ULONG)((ULONGLONG)busy * 100 / cycles);
      // Measured activity that rounds down to 0 becomes 1, so that the channel stays distinct from
      // an idle one, which the first scoring pass prefers.
      if (load == 0) load = 1;
    }
    acs->acs_chan_load[chan] = load;
    acs->acs_cycle_count[chan] = cycles;
  }
  ACS_LOG("final_stats noise: %d ch: %d ch load: %d cycle cnt: %d \n ", acs->acs_noisefloor[chan], chan,
          acs->acs_chan_load[chan], acs->acs_cycle_count[chan]);
}

// ----- Scoring --------------------------------------------------------------------------------------------------

VOID ieee80211_acs_get_adj_ch_stats(ieee80211_acs* acs, ieee80211_channel* chan, ieee80211_acs_adj_chan_stats* out) {
  *out = {0, 0, 1, 0};
  // Here p is the primary, s its secondary and s2 and s3 the other half of an 80-MHz block, each 0
  // when absent; lo to hi is the range whose signals count. The result holds load, strongest
  // signal, a valid mark and the number of the strongest channel.
  const LONG p = chan->ic_ieee;
  LONG s = 0, s2 = 0, s3 = 0, lo, hi;
  const ULONG f = chan->ic_flags;
  if (f & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT40PLUS)) {
    // Channel 36 extending upwards gets s = 40 and the range 28 to 48, which is 8 beyond each end
    // of the pair.
    s = p + 4;
    lo = p - 8;
    hi = p + 12;
  } else if (f & (IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT40MINUS)) {
    s = p - 4;
    lo = p - 12;
    hi = p + 8;
  } else if (f & IEEE80211_CHAN_VHT80) {
    const LONG c = chan->ic_vht_center;
    if (p < c) {
      // For centre 42, primary 36 gives s = 40 with 44 and 48 as the other half, and primary 44
      // gives s = 48 with 36 and 40. The range is 20 to 64 in both cases.
      s = p == c - 6 ? c - 2 : c - 6;
      s2 = c + 2;
      s3 = c + 6;
    } else {
      s = p == c + 2 ? c + 6 : c + 2;
      s2 = c - 6;
      s3 = c - 2;
    }
    lo = c - 22;
    hi = c + 22;
  } else {
    lo = p - 8;
    hi = p + 8;
  }
  if (s != 0) {
    for (LONG t : {s, s2, s3}) {
      // One blocked part spoils the whole bonded channel: it is reported with load 100 and a
      // signal of at least 50, and the neighbours are not looked at.
      if (t == 0 || Nf(acs, t) < IEEE80211_ACS_NF_BLOCKED) continue;
      ACS_LOG("chan: %d maxrssi: %d, nf: %d\n", t, MaxRssi(acs, t), Nf(acs, t));
      const LONG r = MaxRssi(acs, t);
      *out = {100, (ULONG)(r > 50 ? r : 50), 1, (UCHAR)t};
      return;
    }
    // The larger signal of the other 40-MHz half (its higher channel on a tie).
    LONG other = 0;
    if (s2 != 0) other = MaxRssi(acs, s2) > MaxRssi(acs, s3) ? s2 : s3;
    // A signal on the bonded part while the primary is silent counts as load 100 and ends here. If
    // the primary has one too, the measured loads are kept and the neighbours are added below.
    if (MaxRssi(acs, s) != 0 || (other != 0 && MaxRssi(acs, other) != 0)) {
      ACS_LOG("Pri ch: %d Sec ch: %d Sec ch load %d rssi: %d\n", p, s, Load(acs, s), MaxRssi(acs, s));
      *out = {MaxRssi(acs, p) == 0 ? 100u : Load(acs, s), (ULONG)MaxRssi(acs, s), 1, (UCHAR)s};
      if (other != 0 && (ULONG)MaxRssi(acs, other) > out->adj_rssi) {
        out->adj_rssi = (ULONG)MaxRssi(acs, other);
        out->index = (UCHAR)other;
      }
      if (other != 0 && MaxRssi(acs, p) != 0 && Load(acs, other) > out->adj_load) out->adj_load = Load(acs, other);
      if (MaxRssi(acs, p) == 0) return;
    }
  }
  ULONG sum = out->adj_load, largest = 0;
  for (LONG n = lo; n <= hi; n += 2) {
    // Only channels on which something was heard contribute, so a load measured without a scan
    // entry is ignored.
    if (n == p || n == s || !ValidNumber(n) || MaxRssi(acs, n) == 0) continue;
    // Loads add up without a cap: neighbours at 60 and 70 make 130, so the result is a weight for
    // comparison and not a percentage.
    sum += Load(acs, n);
    ACS_LOG("Adj ch: %d ch load: %d rssi: %d\n", n, Load(acs, n), MaxRssi(acs, n));
    if ((ULONG)MaxRssi(acs, n) > out->adj_rssi) {
      out->adj_rssi = (ULONG)MaxRssi(acs, n);
      out->index = (UCHAR)n;
    }
    if (Load(acs, n) > largest) largest = Load(acs, n);
  }
  out->adj_load = sum > largest ? sum : largest;
  ACS_LOG("Adj ch stats valid: %d ind: %d rssi: %d load: %d\n", out->valid, out->index, out->adj_rssi, out->adj_load);
}

// Works in up to two passes over the 5-GHz candidates. The first admits only those with a load of
// 0; if it finds none, the threshold rises to the smallest combined value seen and the second pass
// admits the quietest. Clear channels win over scored ones.
ieee80211_channel* ieee80211_acs_find_best_11na_centerchan(ieee80211_acs* acs) {
  ieee80211_radio* ic = acs->acs_ic;
  ieee80211_vap* vap = acs->acs_vap;
  const ULONG des = vap != nullptr ? vap->iv_des_mode : 0;
  auto* adj = (ieee80211_acs_adj_chan_stats*)ieee80211_osdev_zalloc(
      acs->acs_osdev, sizeof(ieee80211_acs_adj_chan_stats) * IEEE80211_ACS_CHANNELS);
  if (adj == nullptr) {
    ACS_LOG("malloc failed\n");
    return nullptr;
  }
  const ULONG domain = ic->ic_get_dfs_domain != nullptr ? ic->ic_get_dfs_domain(ic) : 0;
  ieee80211_channel* best = nullptr;
  ULONG threshold = 0;
  for (int pass = 0; best == nullptr; pass++) {
    ieee80211_channel* clear[IEEE80211_ACS_CHANNELS];
    ULONG nclear = 0, clear_load = 0;
    LONG clear_power = 0;
    ieee80211_channel* scored = nullptr;
    ULONG best_score = 0;
    ULONG min_value = 0xFFFFFFFFu;
    for (ULONG i = 0; i < acs->acs_nchans; i++) {
      ieee80211_channel* c = acs->acs_chans[i];
      const LONG n = c->ic_ieee;
      const ULONG freq = c->ic_freq;
      if ((c->ic_flags & IEEE80211_CHAN_5GHZ) == 0) continue;
      if ((des == 0 || des > 14) && acs->acs_sec_chan[n]) {
        ACS_LOG("Skipping the chan %d for best channel selection If desired mode is AUTO/VHT\n", n);
        continue;
      }
      // A 40-MHz channel at 5580 extending upwards has its secondary at 5600, inside the excluded
      // range, so it is dropped as well.
      if (ic->ic_weather_radar && domain == 2 &&
          ((freq >= 5600 && freq <= 5650) || (freq == 5580 && (c->ic_flags & IEEE80211_CHAN_HT40PLUS))))
        continue;
      if (c->ic_flags & (IEEE80211_CHAN_DISALLOWED | IEEE80211_CHAN_STURBO)) continue;
      if ((c->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) && (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DEVPARAM9))
        continue;
      if (c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) continue;
      // These are channels 34, 38, 42 and 46, which lie between the usual 36, 40, 44 and 48.
      if (freq == 5170 || freq == 5190 || freq == 5210 || freq == 5230) continue;
      if (c->ic_flags & IEEE80211_CHAN_DFS) continue;
      if (acs->acs_noisefloor[n] >= IEEE80211_ACS_NF_BLOCKED) {
        ACS_LOG("chan: %d maxrssi: %d, nf: %d\n", n, acs->acs_chan_maxrssi[n], acs->acs_noisefloor[n]);
        continue;
      }
      LONG power = c->ic_maxregpower;
      // Power serves only to rank clear channels. In this range 20 becomes 27, while 27 would
      // become 34 and is held at 30.
      if (domain == 2 && freq >= 5500 && freq <= 5700) power = power + 7 > 30 ? 30 : power + 7;
      // The valid mark keeps the neighbour summary from the first pass, so the second does not
      // compute it again.
      if (!adj[n].valid) ieee80211_acs_get_adj_ch_stats(acs, c, &adj[n]);
      const ULONG load = acs->acs_chan_load[n];
      // The larger of own and neighbour load: candidates with 12 and 5, and 30 and 40, give 12 and
      // 40, so the second pass uses threshold 12. The own load never exceeds this value, so the
      // quietest candidate passes then.
      const ULONG value = adj[n].adj_load > load ? adj[n].adj_load : load;
      if (value < min_value) min_value = value;
      ACS_LOG("chan: %d maxrssi: %d, cl: %d Adj cl: %d ind: %d cl thresh: %d %d\n", n, acs->acs_chan_maxrssi[n], load,
              adj[n].adj_load, adj[n].index, threshold, power);
      if (load > threshold) continue;
      if (acs->acs_chan_maxrssi[n] == 0 && adj[n].adj_rssi == 0) {
        if (nclear == 0 || load < clear_load || (load == clear_load && power > clear_power)) {
          // A better candidate empties the set and the next test adds it; equal ones join it. The
          // set thus holds just the candidates that tie for lowest load and, at that load, highest
          // power.
          nclear = 0;
          clear_load = load;
          clear_power = power;
        }
        if (load == clear_load && power == clear_power) clear[nclear++] = c;
        ACS_LOG("nchans: %d, %d\n", nclear, n);
      } else {
        // Neighbours weaker than 8 do not count: with an own load of 20 and a neighbour load of
        // 50, a signal of 7 scores 20 and a signal of 8 scores 70. The lowest score wins, the
        // earlier candidate on a tie.
        const ULONG score = load + (adj[n].adj_rssi >= 8 ? adj[n].adj_load : 0);
        if (scored == nullptr || score < best_score) {
          scored = c;
          best_score = score;
        }
        ACS_LOG("sum: %d, %d\n", score, n);
      }
    }
    if (nclear != 0) {
      // Picks at random among equals, so that the first listed channel is not favoured.
      best = clear[RandomIndex(nclear)];
    } else if (scored != nullptr) {
      best = scored;
    } else if (pass == 0 && min_value != 0xFFFFFFFFu) {
      // min_value is still all ones when the filters removed all candidates; another pass could
      // not help then, and the search ends in the fallback.
      threshold += min_value;
    } else {
      break;
    }
  }
  ieee80211_osdev_free(acs->acs_osdev, adj);
  if (best != nullptr) {
    ACS_LOG("Found best 11na center chan: %d\n", best->ic_ieee);
    return best;
  }
  best = FirstChannel(acs);
  ACS_LOG("No suitable channel! (should not happen)\n");
  return best;
}

// Compares channels 1, 6 and 11 only, each judged by the average signal over its group. The best
// score is also stored in the object, as 1000 when none of the three is a candidate.
ieee80211_channel* ieee80211_acs_find_best_11ng_centerchan(ieee80211_acs* acs) {
  // The first column is the candidate and the rest are the channels averaged for it; the zeros
  // beyond kGroupSize are padding and are not read.
  static const LONG kGroups[3][6] = {{1, 1, 2, 3, 0, 0}, {6, 4, 5, 6, 7, 8}, {11, 9, 10, 11, 0, 0}};
  static const ULONG kGroupSize[3] = {3, 5, 3};
  ieee80211_channel* best = nullptr;
  LONG best_score = 1000;
  for (ULONG g = 0; g < 3; g++) {
    const LONG cand = kGroups[g][0];
    const UCHAR index = acs->acs_chan_index[cand];
    if (index == 0xFF) continue;
    LONG sum = 0;
    for (ULONG k = 0; k < kGroupSize[g]; k++) {
      const LONG n = kGroups[g][1 + k];
      ACS_LOG("chan: %d maxrssi: %d\n", n, acs->acs_chan_maxrssi[n]);
      sum += acs->acs_chan_maxrssi[n];
    }
    const LONG avg = sum / (LONG)kGroupSize[g];
    // Lower is better. Signals of 30, 0 and 15 average 15, and with a noise floor of -95 the score
    // is 15 - 190 = -175. A tie keeps the lower channel.
    const LONG score = avg + 2 * acs->acs_noisefloor[cand];
    ACS_LOG("Channel %d average beacon RSSI %d noisefloor %d\n", cand, avg, acs->acs_noisefloor[cand]);
    ACS_LOG("chan: %d beacon RSSI + weighted noisefloor: %d\n", cand, score);
    if (score < best_score) {
      best_score = score;
      best = acs->acs_chans[index];
    }
  }
  acs->acs_best_2g_score = best_score;
  if (best != nullptr) {
    ACS_LOG("Found best 11ng center chan: %d rssi: %d\n", best->ic_ieee, best_score);
    return best;
  }
  best = FirstChannel(acs);
  ACS_LOG("No suitable channel! (should not happen)\n");
  return best;
}

// Runs both band searches and compares their winners by own load alone; a tie goes to the 5-GHz
// channel. The 5-GHz result can be null when memory runs out, hence the checks before either
// channel is read.
ieee80211_channel* ieee80211_acs_find_best_auto_centerchan(ieee80211_acs* acs) {
  ieee80211_channel* a = ieee80211_acs_find_best_11na_centerchan(acs);
  ieee80211_channel* g = ieee80211_acs_find_best_11ng_centerchan(acs);
  // A band without a channel leaves the other's.
  if (!ieee80211_chan_is_real(a)) return ieee80211_chan_is_real(g) ? g : a;
  if (!ieee80211_chan_is_real(g)) return a;
  const ULONG la = acs->acs_chan_load[a->ic_ieee], lg = acs->acs_chan_load[g->ic_ieee];
  ACS_LOG("11na chan: %d chan_load: %d, 11ng chan: %d chan_load: %d\n", a->ic_ieee, la, g->ic_ieee, lg);
  return lg < la ? g : a;
}

// ----- Scan events --------------------------------------------------------------------------------------------------

VOID ieee80211_acs_scan_evhandler(ieee80211_vap*, ieee80211_scan_event* event, PVOID arg) {
  auto* acs = (ieee80211_acs*)arg;
  ieee80211_radio* ic = acs->acs_ic;
  ACS_LOG("scan_id %08X event %d reason %d \n", event->scan_id, event->type, event->reason);
  // The scanner writes the id while the scan's first events may already run.
  const ULONG ours = __atomic_load_n(&acs->acs_scan_id, __ATOMIC_ACQUIRE);
  // The id is compared only when the radio keeps a scan table per vap; otherwise events of other
  // scans pass this test too.
  if (ieee80211_ic_per_vap_scan_table(ic) && event->scan_id != ours) return;
  // Drops events that arrive after the selection has ended or its vap has gone.
  if (!HasFlag(acs, IEEE80211_ACS_FLAG_IN_PROGRESS) || acs->acs_vap == nullptr) return;
  switch (event->type) {
    case IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF: {
      LARGE_INTEGER up;
      NdisGetSystemUpTimeEx(&up);
      ACS_LOG("Requesting for CHAN STATS and NF from Target\n");
      ACS_LOG("%d.%03d | Request stats and nf \n", (ULONG)(up.QuadPart / 1000), (ULONG)(up.QuadPart % 1000));
      if (ic->ic_acs_scan_hook != nullptr) ic->ic_acs_scan_hook(ic, 1);
      return;
    }
    case IEEE80211_SCAN_FOREIGN_CHANNEL:
      if (ic->ic_acs_scan_hook != nullptr) ic->ic_acs_scan_hook(ic, 0);
      return;
    case IEEE80211_SCAN_COMPLETED:
      break;
    default:
      return;
  }
  ieee80211_channel* chosen = IEEE80211_CHAN_ANY;
  if (event->reason == IEEE80211_REASON_COMPLETED) {
    // Must run before the searches, which read the signal strengths and secondary marks that it
    // fills in.
    wlan_scan_table_iterate(acs->acs_vap, ScanTablePass, acs);
    const ULONG mode = acs->acs_vap->iv_des_mode;
    if (Is5GhzMode(mode)) {
      chosen = ieee80211_acs_find_best_11na_centerchan(acs);
    } else if (Is2GhzMode(mode) || HasFlag(acs, IEEE80211_ACS_FLAG_2GHZ_ONLY)) {
      chosen = ieee80211_acs_find_best_11ng_centerchan(acs);
    } else {
      chosen = ieee80211_acs_find_best_auto_centerchan(acs);
    }
    if (mode == IEEE80211_MODE_11NG_HT40PLUS || mode == IEEE80211_MODE_11NG_HT40MINUS ||
        mode == IEEE80211_MODE_11NG_HT40) {
      Ht40Intolerance(acs, chosen);
    }
  } else {
    ACS_LOG("Scan not totally complete. Should not occur normally! Investigate.\n");
  }
  // Scan registration and requestor id are released before the handlers hear the result, so none
  // of the scan's resources are held while they run. An incomplete scan ends the same way, with
  // IEEE80211_CHAN_ANY.
  FreeScanResources(acs);
  Complete(acs, chosen);
}
