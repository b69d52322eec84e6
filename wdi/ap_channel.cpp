// Channel and PHY-mode selection of an access point or group owner about to start.
#include "wdi/ap_channel.h"

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "umac/core/channel.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_chan_list.h"
#include "wdi/adapter_indications.h"
#include "core/device_power.h"

namespace {

// Chooses the channel and PHY mode for an access point or group owner and applies them to its vap.
// MpApSetChannelPhymode starts from the configuration and works through defaults, while
// MpApAdjustPhymode fits the mode to a requested channel and band and then applies the regulatory
// checks. MpApCheck2Ght40 lets a 2.4-GHz HT40 start go ahead only after a scan finds no
// overlapping network, and otherwise drops to HT20. That scan is shared between the waiting thread
// and scanner callbacks through a reference-counted check found by cookie. Throughout, the mode is
// set before the channel.
#define AP_LOG(Level, ...) MP_LOG(MP_DBG_SOFTAP, (Level), __VA_ARGS__)

constexpr ULONG kDefault2GMode = 8;       // 11NGHT20
constexpr ULONG kDefault2GLegacyMode = 3; // 11G
constexpr ULONG kDefault2GChannel = 11;
constexpr ULONG kDefault5GMode = 7;       // 11NAHT20
constexpr ULONG kDefault5GLegacyMode = 1; // 11A
constexpr ULONG kDefault5GChannel = 36;
constexpr ULONG kDefault5GAltChannel = 161;
constexpr USHORT kCountryUsPublicSafety = 357;

const char* ModeName(ULONG mode) {
  // Modes without a name print as "?", so the result is never null for a %s.
  const char* n = ieee80211_phymode_name(mode);
  return n != nullptr ? n : "?";
}

bool SetMode(ieee80211_vap* vap, ULONG mode) { return wlan_set_desired_phymode(vap, mode) == STATUS_SUCCESS; }

// The configured channel and PHY mode: a group owner's own settings, else the access-point configuration.
void ConfiguredChannelMode(PMP_PORT Port, ULONG* Channel, ULONG* Mode) {
  // A group owner does not read the access-point defaults at all; every other port type takes them
  // from configuration group 1.
  if (Port->PortType == WFDGO_PORT) {
    *Channel = MpGetGoChannel(Port);
    *Mode = MpGetGoPhymode(Port);
    return;
  }
  const auto* g1 = (const MpConfigGroup1*)MpGetConfigGroup(Port->Adapter, 1);
  *Channel = g1->defaultApChannel;
  *Mode = g1->defaultApPhyMode;
}

// Phy mode 8 on channel 11: where a 5-GHz start is not possible. 0 or the refused channel set's status.
NTSTATUS FallBackTo2GHz(ieee80211_vap* vap) {
  // The mode goes first so that channel 11 is requested under a 2.4-GHz mode. The returned status
  // is that of the channel set.
  wlan_set_desired_phymode(vap, kDefault2GMode);
  return wlan_set_channel(vap, kDefault2GChannel);
}

// The same kind of PHY mode in the other band: 2.4-GHz modes and their 5-GHz counterparts.
constexpr ULONG kBandPairs[][2] = {{3, 1}, {8, 7}, {11, 9}, {12, 10}, {13, 14}};

// The direction picks which column is searched, and the other column is the answer. Mode 11 going
// to 5 GHz gives 9, and 9 going back gives 11.
ULONG SwitchBand(ULONG mode, bool To5GHz) {
  const int from = To5GHz ? 0 : 1;
  for (const auto& pair : kBandPairs)
    if (pair[from] == mode) return pair[1 - from];
  AP_LOG(1, "%s: Unable to switch phymode in G band. Unrecognized phymode=%d\n",
         To5GHz ? "MpSwitchTo5GHzPhymode" : "MpSwitchTo2GHzPhymode", mode);
  // A mode missing from the pairs still gets a usable mode in the target band: 4 going to 5 GHz
  // gives 7.
  return To5GHz ? kDefault5GMode : kDefault2GMode;
}

// The next PHY mode down the ladder, or IEEE80211_MODE_NONE below 7 and above 24.
ULONG AlternatePhymode(ULONG mode) {
  // Indexed by the current mode. Starting at 12, the steps are 8, then 3, then 25, where the
  // search ends. No chain returns to an earlier mode, which the retry loop in MpApAdjustPhymode
  // depends on to finish.
  static const UCHAR kLadder[25] = {25, 25, 25, 25, 25, 25, 25, 1,  3,  7,  7,  8,  8,
                                    8,  7,  9,  15, 15, 15, 16, 11, 20, 20, 20, 23};
  return mode < 25 ? kLadder[mode] : IEEE80211_MODE_NONE;
}

}  // namespace

// A false result does not prove a 5-GHz mode: mode 0, for example, is in neither this list nor the
// 5-GHz one.
bool MpPhymodeIs2GHz(ULONG Mode) {
  switch (Mode) {
    case 2: case 3: case 4: case 6: case 8: case 11: case 12: case 13:
    case 20: case 21: case 22: case 23: case 24: return true;
    default: return false;
  }
}

bool MpPhymodeIs5GHz(ULONG Mode) {
  switch (Mode) {
    case 1: case 5: case 7: case 9: case 10: case 15: case 16: case 17: case 18: case 19: return true;
    default: return false;
  }
}

// The result is stored as the vap's iv_chwidth. Modes 7, 8 and 15 give 0, 9 to 14 and 16 to 18
// give 1, and 19 gives 2; the rest, such as the legacy modes 1 and 3, give 255.
UCHAR MpPhymodeWidthClass(ULONG Mode) {
  if (Mode == 7 || Mode == 8 || Mode == 15) return 0;
  if ((Mode >= 9 && Mode <= 14) || (Mode >= 16 && Mode <= 18)) return 1;
  if (Mode == 19) return 2;
  return 255;
}

// Returns 1 once a mode and channel have both been accepted and 0 when no attempt worked. The
// order is the configured pair, channel 11, channels 36 and 161, and finally what the radio is
// using now.
ULONG MpApSetChannelPhymode(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  const ULONG port = Port->PortNumber;
  ULONG c = 0;
  ULONG m = 0;
  ConfiguredChannelMode(Port, &c, &m);
  ieee80211_channel* chan = ieee80211_find_dot11_channel(ic, c, m);
  // A configured pair the radio does not know ends the attempt here; the defaults further down are
  // not tried for it.
  if (chan == nullptr) {
    AP_LOG(0, "Test Mode, invalid config for phymode %d and channel %d\n", m, c);
    return 0;
  }
  AP_LOG(1, "Port(%u): default channel = %u, phy_mode = %s\n", port, c, ModeName(m));
  // A disallowed configured channel is swapped for a random one while the configured mode stays.
  // If no random channel is offered (0), the configured one is still tried.
  if (ieee80211_chan_is_real(chan) && (chan->ic_flags & IEEE80211_CHAN_DISALLOWED) != 0) {
    const ULONG other = wlan_get_random_channel(vap);
    if (other != 0) {
      c = other;
      AP_LOG(1, "Port(%u): find radar,change channel to = %u, phy_mode = %s\n", port, c, ModeName(m));
    }
  }

  // The configured pair, unless it is the 2.4-GHz default anyway.
  if (!(c == kDefault2GChannel && m == kDefault2GMode)) {
    // When the mode is refused the configured channel is not tried either, and control falls
    // through to the defaults.
    if (!SetMode(vap, m)) {
      AP_LOG(1, "Port(%u): failed to set the phy_mode from registry (%s). Try setting default phymode\n", port,
             ModeName(m));
    } else {
      // The width follows the mode just accepted, before the channel is set.
      vap->iv_chwidth = MpPhymodeWidthClass(m);
      if (wlan_set_channel(vap, c) == STATUS_SUCCESS) return 1;
      AP_LOG(1, "Port(%u): failed to set the channel from registry(%u). Try setting default channel \n", port, c);
    }
  }

  // The 2.4-GHz default.
  if ((SetMode(vap, kDefault2GMode) || SetMode(vap, kDefault2GLegacyMode)) &&
      wlan_set_channel(vap, kDefault2GChannel) == STATUS_SUCCESS) {
    // Reached with mode 8, or with mode 3 if the radio refused 8, on channel 11.
    AP_LOG(1, "Port(%u): AP set channel to %d.\n", port, kDefault2GChannel);
    return 1;
  }
  AP_LOG(1, "Port(%u): AP unable to set to default 2GHZ channel %d, trying 5 GHz.\n", port, kDefault2GChannel);

  // The 5-GHz default.
  if (SetMode(vap, kDefault5GMode) || SetMode(vap, kDefault5GLegacyMode)) {
    // Both channels are tried under the one mode that was accepted; 161 is used only if 36 is
    // refused.
    for (ULONG ch : {kDefault5GChannel, kDefault5GAltChannel}) {
      if (wlan_set_channel(vap, ch) == STATUS_SUCCESS) {
        AP_LOG(1, "Port(%u): AP set channel to %d.\n", port, ch);
        return 1;
      }
    }
  }

  // Last resort: whatever the radio runs on now.
  const ULONG curMode = ic->ic_curmode;
  // Without a real current channel the number is 0, which keeps the null or placeholder channel
  // from being dereferenced.
  const ULONG curChan = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_ieee : 0;
  AP_LOG(1, "Port(%u): AP try set to default channel %d, phy_mode %s.\n", port, curChan, ModeName(curMode));
  if (SetMode(vap, curMode) && wlan_set_channel(vap, curChan) == STATUS_SUCCESS) {
    AP_LOG(1, "Port(%u): AP set channel to %d.\n", port, curChan);
    return 1;
  }
  AP_LOG(1, "Port(%u): AP unable to set to default 5GHZ channel %d or %d.\n", port, kDefault5GChannel,
         kDefault5GAltChannel);
  return 0;
}

// Success means the vap has a usable channel that passed the checks below. The regulatory step at
// the end may still move it to channel 11.
NDIS_STATUS MpApAdjustPhymode(PMP_PORT Port) {
  static const char kFn[] = "MpApAdjustPhymode";
  ieee80211_vap* vap = Port->Vap;
  PACCESS_POINT ap = MP_GET_AP(Port);
  ieee80211_channel* cur = wlan_get_current_channel(vap, 0);

  // A desired channel of 0 means none was requested; the vap's current channel then goes straight
  // to the checks.
  if (ap->DesiredChannel != 0) {
    const ULONG m = wlan_get_desired_phymode(vap);
    const ULONG g = MpPhymodeIs2GHz(m) ? 1 : 0;
    // A nonzero DesiredBand stands for 2.4 GHz. If mode 11 is set and DesiredBand is 0, the two
    // disagree, so the mode is switched to its 5-GHz counterpart 9 before the channel is tried.
    if (g != (ap->DesiredBand != 0 ? 1u : 0u)) {
      const bool to5 = g != 0;
      const ULONG next = SwitchBand(m, to5);
      const NTSTATUS s = wlan_set_desired_phymode(vap, next);
      if (s == STATUS_SUCCESS)
        AP_LOG(1, to5 ? "%s: Switch phymode in A band. Orig=%d, New=%d.\n" : "%s: Switch phymode in G band. Orig=%d, New=%d.\n",
               kFn, m, next);
      else
        AP_LOG(1, to5 ? "%s: Unable to switch phymode in A band. Orig=%d, New=%d.\n"
                      : "%s: Unable to switch phymode in G band. Orig=%d, New=%d.\n",
               kFn, m, next);
      if (s != STATUS_SUCCESS) {
        AP_LOG(0, to5 ? "%s: Unable to convert to 5 GHz band, err=0x%x\n" : "%s: Unable to convert to 2.4 GHz band, err=0x%x\n",
               kFn, s);
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      AP_LOG(1, to5 ? "%s: Convert to 5 GHz band since present PhyMode is 2.4 GHz band.\n"
                    : "%s: Convert to 2.4 GHz band since present PhyMode is 5 GHz band.\n",
             kFn);
    } else {
      AP_LOG(1, "%s: AP port is at correct channel=%u and band=%d, phymode :%d.\n", kFn, (ULONG)ap->DesiredChannel,
             (int)ap->DesiredBand, m);
    }

    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool set = false;
    // Keeps the requested channel and lowers the mode until the channel is accepted. It stops when
    // the ladder ends or the vap refuses a lower mode. The mode is read back from the vap on each
    // round, so every step starts from the last one accepted.
    for (;;) {
      const NTSTATUS s = wlan_set_channel(vap, ap->DesiredChannel);
      if (s == STATUS_SUCCESS) {
        AP_LOG(1, "%s: chan=%u, in g_band=%d succussfully set.\n", kFn, (ULONG)ap->DesiredChannel, (int)ap->DesiredBand);
        set = true;
        break;
      }
      AP_LOG(1, "%s: Unable to set chan=%u, g_band=%d. ret_value=0x%x.\n", kFn, (ULONG)ap->DesiredChannel,
             (int)ap->DesiredBand, s);
      const ULONG mode = wlan_get_desired_phymode(vap);
      const ULONG alt = AlternatePhymode(mode);
      if (alt == IEEE80211_MODE_NONE) {
        AP_LOG(1, "%s: Cannot find a suitable phymode=%d to downgrade.\n", kFn, mode);
        status = NDIS_STATUS_INVALID_PARAMETER;
        break;
      }
      const NTSTATUS d = wlan_set_desired_phymode(vap, alt);
      if (d != STATUS_SUCCESS) {
        AP_LOG(1, "%s: wlan_set_desired_phymode(phymode=%d) fails=0x%x. Try again.\n", kFn, alt, d);
        status = (NDIS_STATUS)d;
        break;
      }
      AP_LOG(1, "%s: Adjusted to new phymode=%d.\n", kFn, alt);
      AP_LOG(1, "%s: Adjust to new alternate phymode.\n", kFn);
    }
    if (!set) {
      AP_LOG(0, "%s: Error: unable to adjust to new alternate phymode. status=0x%x\n", kFn, status);
      // The ladder stays within a band, so a failed 5-GHz request still has a 5-GHz mode here and
      // moves to channel 11. In a 2.4-GHz mode the current channel is left to the checks below.
      if (MpPhymodeIs5GHz(wlan_get_desired_phymode(vap))) {
        const NTSTATUS s = FallBackTo2GHz(vap);
        if (s != STATUS_SUCCESS) return (NDIS_STATUS)s;
      }
    }
    // The channel read at the top is out of date after the attempts above, so it is fetched again
    // before being checked.
    cur = wlan_get_current_channel(vap, 0);
  } else {
    AP_LOG(1, "%s: No desired channel. Keep using the current channel.\n", kFn);
  }

  if (!ieee80211_chan_is_real(cur)) {
    // A vap with a 5-GHz mode but no channel gets one more chance on channel 11; in other modes a
    // missing channel is a failure.
    if (MpPhymodeIs5GHz(wlan_get_desired_phymode(vap))) {
      const NTSTATUS s = FallBackTo2GHz(vap);
      if (s != STATUS_SUCCESS) return (NDIS_STATUS)s;
      cur = wlan_get_current_channel(vap, 0);
    }
    if (!ieee80211_chan_is_real(cur)) {
      AP_LOG(0, "%s: Error: Current channel is NULL\n", kFn);
      return NDIS_STATUS_FAILURE;
    }
  }
  const ULONG n = wlan_channel_ieee(cur);
  // Channels 1 to 11 skip the remaining restrictions. Channels 12 to 14 and the 5-GHz ones go on
  // to them.
  if (n >= 1 && n <= 11) return NDIS_STATUS_SUCCESS;
  // An access point must not start where transmitting first is restricted, so passive, legacy 5170
  // and DFS channels are refused, not replaced.
  if (wlan_channel_is_passive(cur, 1) || wlan_channel_is_legacy_5170(cur) || wlan_channel_is_dfs(cur)) {
    AP_LOG(0, "%s: AP channel configured is %d, which is restricted\n", kFn, n);
    return NDIS_STATUS_FAILURE;
  }
  // The P2P channel set binds only these two port types; a plain access point may use a channel
  // outside it.
  if ((Port->PortType == WFDGO_PORT || Port->PortType == EXTAP2_PORT) && !wlan_p2p_prot_supported_chan(n)) {
    AP_LOG(0, "%s: AP channel %d is restricted because it isn't in P2P channel set.\n", kFn, n);
    return NDIS_STATUS_FAILURE;
  }
  // The result is not needed, because this function returns success on every path and acts by
  // changing the vap.
  MpCheckWwrAgainstDesiredChannel(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpCheckWwrAgainstDesiredChannel(PMP_PORT Port) {
  static const char kFn[] = "MpCheckWwrAgainstDesiredChannel";
  ieee80211_vap* vap = Port->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* cur = wlan_get_current_channel(vap, 0);
  if (!ieee80211_chan_is_real(cur)) return NDIS_STATUS_SUCCESS;
  const ULONG n = wlan_channel_ieee(cur);
  const bool publicSafety = ic->ic_country.cc == kCountryUsPublicSafety;
  const bool worldNoCountry = ic->ic_country.world != 0 && ic->ic_country_iso[0] == 0;
  // Two separate rules lead to the correction below: US public safety on channels 36 to 64, and a
  // world regulatory domain with no country code on any 5-GHz channel. Everything else returns
  // unchanged.
  if (publicSafety && n >= 36 && n <= 64) {
    AP_LOG(0, "%s: Freq band 5180-5320 is NOT allowed for AP mode if regdmn is FCC4(US plublic safety)\n", kFn);
  } else if (worldNoCountry && (cur->ic_flags & IEEE80211_CHAN_5GHZ) != 0) {
    AP_LOG(0, "%s: Falling back to 11NGHT20 PHY mode and channel 11(due to regdmn limitations)\n", kFn);
  } else {
    return NDIS_STATUS_SUCCESS;
  }

  ULONG c = 0;
  ULONG m = 0;
  // The correction is chosen from the configured channel, which can differ from the current one
  // tested above.
  ConfiguredChannelMode(Port, &c, &m);
  if (publicSafety && c >= 36 && c <= 64) {
    FallBackTo2GHz(vap);
  } else if (worldNoCountry && wlan_ieee2freq(ic, c) >= 3000) {
    // The configuration can override the world-domain rule: with the switch set, the configured
    // mode and channel are applied again, and otherwise the vap goes to channel 11.
    const auto* g1 = (const MpConfigGroup1*)MpGetConfigGroup(Port->Adapter, 1);
    if (g1->ChanSelIgnoreRegdmnRestrict != 0) {
      wlan_set_desired_phymode(vap, m);
      wlan_set_channel(vap, c);
    } else {
      FallBackTo2GHz(vap);
    }
  }
  return NDIS_STATUS_SUCCESS;
}

LONG MpChan2WdiWifiBandId(const ieee80211_channel* Channel) {
  const ULONG f = Channel->ic_flags;
  // Several of these flags combine a band with a modulation, so all their bits must be present; a
  // plain nonzero test would match channels that merely share one bit.
  auto all = [f](ULONG bits) { return (f & bits) == bits; };
  // Here one matching bit is enough, since a channel needs just one HT or VHT mode; the band bit
  // tested beside it decides the result.
  const ULONG ht = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT20 |
                   IEEE80211_CHAN_VHT40PLUS | IEEE80211_CHAN_VHT40MINUS | IEEE80211_CHAN_VHT80;
  // Must stay ahead of the TURBO test, because a 108G channel also carries the turbo bit and would
  // otherwise be reported as 5 GHz.
  if (all(IEEE80211_CHAN_108G)) return 1;
  if (all(IEEE80211_CHAN_TURBO) || all(IEEE80211_CHAN_A)) return 2;
  if (all(IEEE80211_CHAN_PUREG) || all(IEEE80211_CHAN_G) || all(IEEE80211_CHAN_B) || all(IEEE80211_CHAN_FHSS))
    return 1;
  if (all(IEEE80211_CHAN_5GHZ) && (f & ht) != 0) return 2;
  if (all(IEEE80211_CHAN_2GHZ) && (f & ht) != 0) return 1;
  MP_LOG(MP_DBG_OID, 0, "%s: cannot map channel to mode; freq %u flags 0x%x\n", "MpChan2WdiWifiBandId",
         (ULONG)Channel->ic_freq, f);
  return -1;
}

// ----- 20/40 overlapping-BSS check of a 2.4-GHz HT40 access point ------------------------------------------------

namespace {

// Upper bound on how long an access-point start is held up by the scan; running out counts as HT40
// not permitted.
constexpr ULONG kObssScanWaitMs = 4000;
constexpr int kObssFound = (int)0xC001001D;  // ends the scan-table walk
constexpr ULONG kObssCheckTag = VK_TAG('C', 'v', 'n', 'o');

// What the scan event handler and the scan-table visitor share with the waiting check. It lives on the heap: the
// scanner calls its handlers outside its own lock, so a call can still be under way when the check has stopped
// waiting (after its time-out) and unregistered. The handler is registered with the check's cookie, not its
// address, and finds the check only while it is published; each side holds a reference while it uses the check,
// and the last one frees it.
constexpr LONG kNoRequestor = -1;

// Once the check is published, the volatile fields are shared between threads and accessed with
// interlocked calls. The two vap pointers and the cookie are set before publication or before the
// handler is registered and do not change afterwards.
struct ApObssCheck {
  ieee80211_vap* Vap;             // the access point's vap: its desired channel is checked
  ieee80211_vap* ScanVap;         // the first port's vap, where the scan runs
  volatile LONG Requestor;        // the check's own requestor (its events are the check's); kNoRequestor until known
  volatile LONG ScanId;           // 0 until the start returned
  volatile LONG Permit;           // 1: HT40 may start
  // Set when the check's scan ends, whether it completed or failed, so the waiter must read Permit
  // to learn the outcome.
  NDIS_EVENT Done;
  volatile LONG Refs;
  LONG64 Cookie;
  // Link in the published list, touched only under g_obss_checks_lock.
  ApObssCheck* Next;
};

// Guards the list and also the step from finding a check to taking a reference on it. Zero is the
// initialised state of a spin lock.
KSPIN_LOCK g_obss_checks_lock = 0;
ApObssCheck* g_obss_checks = nullptr;  // the published checks
LONG64 g_obss_next_cookie = 0;

ApObssCheck* NewObssCheck(PMP_PORT Port) {
  auto* check = (ApObssCheck*)MpAllocateMemory(Port->Adapter->MiniportAdapterHandle, sizeof(ApObssCheck),
                                               kObssCheckTag, 16, "MpApCheck2Ght40", __LINE__, 0);
  if (check == nullptr) return nullptr;
  RtlZeroMemory(check, sizeof(*check));
  // This first reference belongs to the waiting thread, which drops it at the end of RunObssScan.
  check->Refs = 1;
  // Counting starts at 1, so a handler context is not null, and a late event cannot match a newer
  // check that happens to reuse the same memory.
  check->Cookie = InterlockedIncrement64(&g_obss_next_cookie);
  NdisInitializeEvent(&check->Done);
  return check;
}

void ReleaseObssCheck(ApObssCheck* Check) {
  if (InterlockedDecrement(&Check->Refs) == 0) MpFreeMemory(Check);
}

void PublishObssCheck(ApObssCheck* Check) {
  KIRQL irql;
  KeAcquireSpinLock(&g_obss_checks_lock, &irql);
  Check->Next = g_obss_checks;
  g_obss_checks = Check;
  KeReleaseSpinLock(&g_obss_checks_lock, irql);
}

// Stops further lookups but frees nothing and drops no reference; a handler that already found the
// check may go on using it.
void WithdrawObssCheck(ApObssCheck* Check) {
  KIRQL irql;
  KeAcquireSpinLock(&g_obss_checks_lock, &irql);
  // Walks the links themselves, not the nodes, so removing the head needs no special case.
  for (ApObssCheck** at = &g_obss_checks; *at != nullptr; at = &(*at)->Next) {
    if (*at == Check) {
      *at = Check->Next;
      break;
    }
  }
  KeReleaseSpinLock(&g_obss_checks_lock, irql);
}

// The published check of a cookie, with a reference the caller releases; null once the check was withdrawn.
ApObssCheck* FindObssCheck(PVOID Cookie) {
  KIRQL irql;
  KeAcquireSpinLock(&g_obss_checks_lock, &irql);
  ApObssCheck* found = g_obss_checks;
  while (found != nullptr && found->Cookie != (LONG64)(ULONG_PTR)Cookie) found = found->Next;
  // Taken while the lock is still held. Otherwise the waiter could withdraw and free the check
  // between the lookup and the increment.
  if (found != nullptr) InterlockedIncrement(&found->Refs);
  KeReleaseSpinLock(&g_obss_checks_lock, irql);
  return found;
}

// Scans for overlapping BSSs through the first port's vap and waits for the end: whether HT40 is permitted.
bool RunObssScan(PMP_PORT Port, ieee80211_vap* Vap, ieee80211_vap* ScanVap) {
  static const char kFn[] = "MpApCheck2Ght40";
  ApObssCheck* check = NewObssCheck(Port);
  if (check == nullptr) return false;
  check->Vap = Vap;
  check->ScanVap = ScanVap;
  // Until the requestor is taken (after the handler is registered) no event is the check's.
  check->Requestor = kNoRequestor;
  PVOID cookie = (PVOID)(ULONG_PTR)check->Cookie;
  // Published before the handler is registered, so the earliest event can already find the check.
  // The Requestor value set above keeps it from reacting yet.
  PublishObssCheck(check);
  bool permitted = false;
  bool requestorTaken = false;
  ULONG requestor = 0;
  if (wlan_scan_register_event_handler(ScanVap, wlan_check2ght40obss_evhandler, cookie) != 0) {
    MP_LOG(MP_DBG_OID, 0, "%s: register obss scan event handler failed\n", kFn);
  } else {
    // Remembers that the requestor id must be cleared on the way out; after a failed registration
    // there is none to clear.
    requestorTaken = true;
    wlan_scan_get_requestor_id(ScanVap, "obss", &requestor);
    // From here on the handler accepts events carrying this requestor, so it must be in place
    // before the scan starts.
    InterlockedExchange(&check->Requestor, (LONG)requestor);
    ieee80211_scan_params params{};
    wlan_set_default_scan_parameters(ScanVap, &params, 1, 1, 1, 0, 1, 0, nullptr, 0);
    params.flags = IEEE80211_SCAN_ACTIVE;
    params.scan_mode = 1;
    params.min_dwell_time_active = 30;
    params.max_dwell_time_active = 50;
    USHORT channels[IEEE80211_OBSS_MAX_CHANS];
    // Clamped to the size of the local array, so an oversized count in the vap cannot overrun it.
    params.num_channels =
        Vap->iv_obss_chan_count > IEEE80211_OBSS_MAX_CHANS ? IEEE80211_OBSS_MAX_CHANS : Vap->iv_obss_chan_count;
    for (ULONG i = 0; i < params.num_channels; i++) channels[i] = Vap->iv_obss_chans[i];
    params.chan_list = channels;
    InterlockedExchange(&check->Permit, 0);
    // Both results are reset before the start, because the scan can finish before wlan_scan_start
    // returns. Resetting later would erase that completion and leave the waiter to time out.
    NdisResetEvent(&check->Done);
    ULONG scanId = 0;
    const int rc = wlan_scan_start(ScanVap, &params, requestor, 3, &scanId);
    // Narrows the handler from any scan of this requestor to this one scan.
    InterlockedExchange(&check->ScanId, (LONG)scanId);
    if (rc != 0) {
      MP_LOG(MP_DBG_OID, 0, "%s: initiate obss scan on STA port failed\n", kFn);
    } else if (!NdisWaitEvent(&check->Done, kObssScanWaitMs)) {
      // The result stays false, so a scan that takes too long counts the same as one that found a
      // neighbour.
      MP_LOG(MP_DBG_OID, 0, "%s: STA obss scan time out\n", kFn);
    } else {
      // Read after the event was signalled, by which time the handler has finished walking the
      // scan table.
      permitted = InterlockedCompareExchange(&check->Permit, 0, 0) != 0;
      MP_LOG(MP_DBG_OID, 1, "%s: STA obss scan complete, ht40 permit is %d\n", kFn, permitted ? 1 : 0);
    }
    wlan_scan_unregister_event_handler(ScanVap, wlan_check2ght40obss_evhandler, cookie);
  }
  if (requestorTaken) wlan_scan_clear_requestor_id(ScanVap, requestor);
  // Withdraw first, then release: after withdrawal no new reference can be taken, so the last
  // holder, here or in a handler still running, frees the check.
  WithdrawObssCheck(check);
  ReleaseObssCheck(check);
  return permitted;
}

}  // namespace

// Visits one scan entry and compares its channel with the 40-MHz span the access point wants. The
// caller must hold a reference on the check for the whole walk.
int wlan_check_2ght40obss(PVOID Context, ieee80211_scan_entry* Entry) {
  auto* check = (ApObssCheck*)Context;
  ieee80211_vap* vap = check->Vap;
  // The mode is checked against the array bound before it is used as an index.
  ieee80211_channel* des = vap->iv_des_mode < IEEE80211_MODE_MAX ? vap->iv_des_chan[vap->iv_des_mode] : nullptr;
  if (!ieee80211_chan_is_real(des)) return (int)STATUS_INVALID_PARAMETER;
  const ULONG above = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_2GHZ;
  const ULONG below = IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_2GHZ;
  LONG center;
  const LONG p = des->ic_ieee;
  if ((des->ic_flags & above) == above)
    center = p + 2;
  else if ((des->ic_flags & below) == below)
    center = p - 2;
  else
    return (int)STATUS_INVALID_PARAMETER;
  // The span reaches five channels either side of the 40-MHz centre, clipped to 1 to 14. Primary 6
  // with its secondary above has centre 8 and span 3 to 13; primary 1 has centre 3 and span 1 to
  // 8.
  const LONG low = center - 5 < 1 ? 1 : center - 5;
  const LONG high = center + 5 > 14 ? 14 : center + 5;
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  const LONG a = ieee80211_chan_is_real(chan) ? (LONG)chan->ic_ieee : 0;
  // A network on the same primary channel does not count as a conflict. An entry without a real
  // channel has number 0, which lies below the span and is ignored.
  if (a >= low && a <= high && a != p) {
    InterlockedExchange(&check->Permit, 0);
    MP_LOG(MP_DBG_OID, 1, "%s: found obss chan:%d\n", "wlan_check_2ght40obss", a);
    return kObssFound;
  }
  // Safe to repeat for each clean entry, because the first conflict ends the walk and its 0 is not
  // overwritten.
  InterlockedExchange(&check->Permit, 1);
  return 0;
}

void wlan_check2ght40obss_evhandler(ieee80211_vap*, ieee80211_scan_event* Event, void* Context) {
  ApObssCheck* check = FindObssCheck(Context);
  if (check == nullptr) return;  // a late call: the check is over
  // The scan can end before its start has returned its id: until then the requestor alone names it.
  const ULONG id = (ULONG)InterlockedCompareExchange(&check->ScanId, 0, 0);
  const LONG requestor = InterlockedCompareExchange(&check->Requestor, 0, 0);
  // Other users of the vap also produce scan events, so the requestor, the id once known and the
  // event type must all match. A dequeued scan counts as an end too, since it will not complete
  // later.
  if (requestor != kNoRequestor && Event->requestor == (ULONG)requestor && (id == 0 || Event->scan_id == id) &&
      (Event->type == IEEE80211_SCAN_COMPLETED || Event->type == IEEE80211_SCAN_DEQUEUED)) {
    if (Event->reason == IEEE80211_REASON_COMPLETED) {
      MP_LOG(MP_DBG_OID, 1, "%s: check obss scan result\n", "wlan_check2ght40obss_evhandler");
      // Set before the walk because an empty scan table never calls the visitor, and no neighbours
      // means HT40 may start.
      InterlockedExchange(&check->Permit, 1);
      wlan_scan_table_iterate(check->ScanVap, wlan_check_2ght40obss, check);
    } else {
      MP_LOG(MP_DBG_OID, 1, "%s: obss scan failed\n", "wlan_check2ght40obss_evhandler");
    }
    // Signalled on failure as well, so the waiter does not sit out its full time; Permit still
    // holds the 0 stored before the start. It comes after the walk so that the waiter reads the
    // final answer.
    NdisSetEvent(&check->Done);
  }
  ReleaseObssCheck(check);
}

// Success means the start may go on with the mode already set, either because the check does not
// apply or because the scan was clean. Failure means HT40 was turned down and a change to HT20 was
// attempted.
NDIS_STATUS MpApCheck2Ght40(PMP_PORT Port) {
  static const char kFn[] = "MpApCheck2Ght40";
  PMP_PORT first = (PMP_PORT)Port->Adapter->PortList[0];
  // The scan runs on the first port's vap, so without one no check is possible and the mode is
  // left alone.
  if (first == nullptr || first->Vap == nullptr) {
    MP_LOG(MP_DBG_OID, 0, "%s: station port is NULL\n", kFn);
    return NDIS_STATUS_SUCCESS;
  }
  if (Port->PortType != EXTAP_PORT && Port->PortType != WFDGO_PORT) {
    MP_LOG(MP_DBG_OID, 0, "%s: wrong port type\n", kFn);
    return NDIS_STATUS_SUCCESS;
  }
  ieee80211_vap* vap = Port->Vap;
  ieee80211_channel* cur = wlan_get_current_channel(vap, 0);
  if (!ieee80211_chan_is_real(cur)) {
    MP_LOG(MP_DBG_OID, 0, "%s: no target ap channel\n", kFn);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG mode = wlan_get_desired_phymode(vap);
  const ULONG n = cur->ic_ieee;
  // Only the 2.4-GHz modes 11 to 13 on channels 1 to 14 need the check.
  if (mode < 11 || mode > 13 || n < 1 || n > 14) return NDIS_STATUS_SUCCESS;
  MP_LOG(MP_DBG_OID, 1, "%s: need check obss before starting 2g ht40 bss\n", kFn);

  bool permitted = false;
  ULONG stations = 0;
  ULONG clients = 0;
  Port11GetActivePortCount(Port, &stations, nullptr, nullptr, nullptr, nullptr, &clients, nullptr);
  // With any active station or client port, HT40 is given up without scanning at all.
  if (stations + clients != 0) {
    MP_LOG(MP_DBG_OID, 1, "%s: sta/gc count is %d, don't start 2g ht40 bss\n", kFn, stations + clients);
  } else {
    permitted = RunObssScan(Port, vap, first->Vap);
  }
  if (permitted) return NDIS_STATUS_SUCCESS;

  MP_LOG(MP_DBG_OID, 1, "%s: revert to 2g ht20 bss\n", kFn);
  // The channel number stays the same and just the mode drops to 8. The channel is set again so
  // that it is taken under the new mode.
  if (wlan_set_desired_phymode(vap, kDefault2GMode) != STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 0, "%s: wlan_set_desired_phymode failed\n", kFn);
  } else if (wlan_set_channel(vap, n) != STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 0, "%s: wlan_set_channel failed\n", kFn);
  } else {
    // Matches the width class MpPhymodeWidthClass gives mode 8, and is stored only when both mode
    // and channel were accepted.
    vap->iv_chwidth = 0;
  }
  return NDIS_STATUS_FAILURE;
}

// ----- Candidate channel ------------------------------------------------------------------------------------------

ULONG CheckCandidateChannel(PVOID, ULONG Channel, LONG BandId, ieee80211_scan_entry* Entry) {
  static const char kFn[] = "CheckCandidateChannel";
  if (Entry == nullptr) {
    MP_LOG(MP_DBG_OID, 0, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    return 0;
  }
  // The entry stays locked while its channel is read and compared; both branches below meet at the
  // single unlock.
  wlan_scan_entry_lock(Entry);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  ULONG match = 0;
  // A requested channel of 0 cannot match, nor can an entry without a real channel, so neither
  // reaches the comparison.
  if (!ieee80211_chan_is_real(chan) || Channel == 0) {
    MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI %s:%d,chan (0x%x,0x%x)\n", kFn, __LINE__,
           ieee80211_chan_is_real(chan) ? (ULONG)chan->ic_ieee : 0u, Channel);
  } else {
    const LONG band = MpChan2WdiWifiBandId(chan);
    // Both the number and the band must agree. BandId therefore has to use the numbering of
    // MpChan2WdiWifiBandId: 1 for 2.4 GHz and 2 for 5 GHz.
    match = chan->ic_ieee == Channel && band == BandId ? 1 : 0;
    if (match == 0)
      MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI %s:%d,ieee (%d,%d),bandId(%d,%d) \n", kFn, __LINE__, (ULONG)chan->ic_ieee,
             Channel, band, BandId);
  }
  wlan_scan_entry_unlock(Entry);
  return match;
}
