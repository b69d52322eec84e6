// The protocol module's channels: the local channel list built from the radio's regulatory channels, the default,
// group-owner and soft-AP operating channels, the restriction by the radio's other BSSes and the channel choice of
// GO Negotiation Responses and Confirmations.
#include <cstring>

#include "umac/core/country.h"
#include "umac/core/vap_params.h"
#include "umac/p2p/p2p_prot.h"

// The macro dereferences its first argument to reach the vap, so it needs a non-null module
// pointer; wlan_p2p_prot_set_op_chanlist tests its argument before the first use.
#define PROT_DPRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

// The module's blocks come from the device's allocator instance and go back to it.
yvs_amem_instance* prot_amem(const ieee80211_p2p_prot* prot) {
  // Allocation and release both look the instance up here, so osdev must stay the same between the
  // two for a block to return to the instance it came from.
  return prot->osdev != nullptr ? prot->osdev->AmemInstance : nullptr;
}

// Channel 14 lies off the 5 MHz grid and is tested first. Otherwise 6 gives 2407 + 30 = 2437, and
// 36 gives 5000 + 180 = 5180. Numbers above 14 count as 5 GHz, the same split that default_phymode
// uses.
uint32_t chan_to_mhz(uint8_t channel) {
  if (channel == 14) return 2484;
  if (channel < 14) return 2407u + 5u * channel;
  return 5000u + 5u * channel;
}

uint32_t default_phymode(uint8_t channel) {
  return channel <= 14 ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11NA_HT20;
}

// A candidate of the radio's channel table that matches the configured operating channel.
struct OpChanSearch {
  bool exact = false;
  // The alt_ values mean something only while alt is set. An exact match needs no copy of channel
  // and mode, since it equals what was asked for; its class goes out through the exact_class
  // argument of consider.
  bool alt = false;
  uint8_t alt_chan = 0;
  uint32_t alt_mode = 0;
  uint8_t alt_class = 0;
};

// Called once per candidate, in table order. The first full match of channel and mode wins. Until
// then the first half match is kept: with force set, the wanted channel in another mode; otherwise
// the wanted mode on another channel. With force and channel 6 wanted, an entry for 6 in a
// different mode becomes the alternative, while one for 11 in the wanted mode is passed over.
void consider(OpChanSearch* s, const ieee80211_channel* c, uint8_t reg_class, uint8_t want_chan,
              uint32_t want_mode, uint32_t force, uint8_t* exact_class) {
  if (s->exact) return;
  uint32_t mode = ieee80211_chan2mode(c);
  if (c->ic_ieee == want_chan && mode == want_mode) {
    s->exact = true;
    *exact_class = reg_class;
    return;
  }
  // An alternative already held is not replaced, but the exact test above still runs for later
  // candidates, so a full match further down the table takes precedence.
  if (s->alt) return;
  if ((force && c->ic_ieee == want_chan) || (!force && mode == want_mode)) {
    s->alt = true;
    s->alt_chan = c->ic_ieee;
    s->alt_mode = mode;
    s->alt_class = reg_class;
  }
}

// Zeroing the whole structure first drops the classes and channels it held before, so the result
// is exactly one class with one channel.
void set_single(p2p_chan_list* list, uint8_t reg_class, uint8_t channel) {
  memset(list, 0, sizeof(*list));
  list->reg_classes = 1;
  list->reg_class[0].reg_class = reg_class;
  list->reg_class[0].channel[0] = channel;
  list->reg_class[0].channels = 1;
}

}  // namespace

// ----- Tests on the local list ------------------------------------------------------------------------------------

int wlan_p2p_prot_chan_supported(ieee80211_p2p_prot* prot, uint32_t freq) {
  // The class and channel found for the frequency are discarded; the caller gets just the result
  // of the lookup.
  uint8_t cls = 0, ch = 0;
  return p2p_chan_list_supports_freq(prot->country, &prot->chanlist, freq, &cls, &ch);
}

// Matches the channel number without regard to its class; wlan_p2p_prot_class_chan_in_chanlist is
// the test for the pair.
int wlan_p2p_prot_chan_in_chanlist(ieee80211_p2p_prot* prot, uint8_t channel) {
  return p2p_chan_list_has_chan(&prot->chanlist, channel);
}

int wlan_p2p_prot_class_chan_in_chanlist(ieee80211_p2p_prot* prot, uint8_t reg_class, uint8_t channel) {
  return p2p_chan_list_includes(&prot->chanlist, reg_class, channel);
}

NTSTATUS wlan_p2p_prot_get_chanlist(ieee80211_p2p_prot* prot, p2p_chan_list* out) {
  if (prot == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  memset(out, 0, sizeof(*out));
  memcpy(out, &prot->chanlist, sizeof(*out));
  return STATUS_SUCCESS;
}

// The temporary list is released right after it is written to the buffer, so nothing may hold on
// to its address. When the allocation fails the buffer is left as it was, without the attribute.
NTSTATUS p2p_prot_add_single_channel_list(ieee80211_p2p_prot* prot, p2pbuf* buf, uint8_t reg_class,
                                          uint8_t channel) {
  auto* list = static_cast<p2p_chan_list*>(yvs_amem_alloc(prot_amem(prot), sizeof(p2p_chan_list), nullptr));
  if (list == nullptr) {
    PROT_DPRINT(prot, "Error: failed to alloc param buf, size=%d\n", static_cast<int>(sizeof(p2p_chan_list)));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  set_single(list, reg_class, channel);
  p2pbuf_add_channel_list(buf, prot->country, list);
  yvs_amem_free(prot_amem(prot), list);
  return STATUS_SUCCESS;
}

// ----- Channel policy ---------------------------------------------------------------------------------------------

int p2p_prot_is_usable_chan(const ieee80211_channel* chan, int allow_dfs) {
  // This test does not look at allow_dfs, so a channel rejected here stays out even when radar
  // channels are allowed.
  if (wlan_channel_is_passive(chan, 1)) return 0;
  if (wlan_channel_is_dfs(chan) && !allow_dfs) return 0;
  return wlan_p2p_prot_supported_chan(chan->ic_ieee);
}

int p2p_prot_is_valid_channel(ieee80211_p2p_prot* prot, uint32_t channel) {
  // The count is cut to the array's size before it serves as the loop bound. A zero or negative
  // count leaves the loop unentered, and every channel is then valid.
  int32_t n = prot->num_disallowed_chans;
  if (n > P2P_MAX_DISALLOWED_CHANNELS) n = P2P_MAX_DISALLOWED_CHANNELS;
  for (int32_t i = 0; i < n; i++) {
    if (prot->disallowed_chans[i] == channel) return 0;
  }
  return 1;
}

// Rejects 40 MHz entries of the 2.4 GHz band while WfdEnable2GHT40 is clear. The test applies to a
// table entry, not to a channel number, so a 20 MHz entry of the same channel still passes.
int p2p_prot_is_chan_mode_usable(ieee80211_radio* ic, const ieee80211_channel* chan) {
  if ((chan->ic_flags & IEEE80211_CHAN_2GHZ) &&
      (chan->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) && !ic->WfdEnable2GHT40) {
    return 0;
  }
  return 1;
}

// Prefers channel 11, then the first channel of class 81, then the first channel of the first
// class. A list holding just 36 and 40 under one class gives 36. An empty list gives 11, which
// p2p_prot_get_chan_list relies on when its channel query has failed.
uint8_t p2p_prot_get_default_chan(ieee80211_p2p_prot* prot) {
  const p2p_chan_list* l = &prot->chanlist;
  if (p2p_chan_list_has_chan(l, 11)) return 11;
  for (uint64_t i = 0; i < l->reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    if (l->reg_class[i].reg_class == 81 && l->reg_class[i].channels > 0) return l->reg_class[i].channel[0];
  }
  if (l->reg_classes > 0 && l->reg_class[0].channels > 0) return l->reg_class[0].channel[0];
  PROT_DPRINT(prot, "%s error, no channles. \n", __func__);
  return 11;
}

// Sets the starting values of WfdOpChan and WfdPhyMode, and of the soft-AP pair, from the
// configuration. They are still wishes at this point: p2p_prot_get_chan_list compares them with
// the usable channels and may replace them, so this has to run first.
void p2p_prot_get_op_param(ieee80211_p2p_prot* prot) {
  ieee80211_radio* ic = prot->ic;
  uint8_t chan;
  uint32_t mode;
  // Forced values are taken as they are, without the table lookup or the mode replacements of the
  // other branch.
  if (ic->WfdForceSetOpChan) {
    chan = ic->ic_forced_chan;
    mode = ic->ic_forced_phymode;
  } else {
    // The configured phy mode of the preferred band by its index; an index outside the table takes the fallback.
    auto preferred = [&](const uint32_t* modes, ULONG count, ULONG index, uint32_t fallback) {
      // The configured value is an index into the table, not a mode. For 2.4 GHz index 2 yields
      // mode 8, and index 4 lies past the end and yields the fallback, also 8.
      if (index < count) return modes[index];
      PROT_DPRINT(prot, "Invalid regPhyMode %d\n", index);
      return fallback;
    };
    static const uint32_t k2g[] = {2, 3, 8, 13};
    static const uint32_t k5g[] = {1, 7, 14, 15, 18, 19};
    if (ic->WfdPreferredBand == 0) {
      mode = preferred(k2g, ARRAYSIZE(k2g), ic->WfdPreferred2GPhyMode, 8);
      chan = ic->WfdPreferred2GOpChan;
    } else {
      mode = preferred(k5g, ARRAYSIZE(k5g), ic->WfdPreferred5GPhyMode, 19);
      chan = ic->WfdPreferred5GOpChan;
    }
    // When the radio has a matching channel, its own mode replaces the requested one. When it has
    // none, modes 13, 14 and 18 are exchanged for 11, 9 and 16, and other modes stay as
    // configured.
    ieee80211_channel* c = ieee80211_find_dot11_channel(ic, chan, mode);
    if (c != nullptr) {
      mode = ieee80211_chan2mode(c);
    } else if (mode == 13) {
      mode = 11;
    } else if (mode == 14) {
      mode = 9;
    } else if (mode == 18) {
      mode = 16;
    }
  }
  ic->WfdOpChan = chan;
  ic->WfdPhyMode = mode;
  // With ic_bSetICSChanPyh set, the soft-AP channel and mode already stored in the radio are kept
  // here and become the starting point of p2p_prot_get_sap_chan.
  if (!ic->ic_bSetICSChanPyh) {
    ic->ic_sap_op_chan = chan;
    ic->ic_sap_phymode = mode;
    PROT_DPRINT(prot, "phyModeSap %d, OpChanSap %d\n", ic->ic_sap_phymode, ic->ic_sap_op_chan);
  }
  // The downgrade follows the soft-AP copy and so touches WfdPhyMode alone. Take mode 13 with no
  // channel found: it becomes 11, ic_sap_phymode may take that 11, and WfdPhyMode drops to 8 if
  // WfdEnable2GHT40 is clear.
  if (!ic->WfdEnable2GHT40 && (ic->WfdPhyMode == 11 || ic->WfdPhyMode == 12)) {
    PROT_DPRINT(prot, "Downgrade WfdPhyMode from %d to %d\n", ic->WfdPhyMode, 8);
    ic->WfdPhyMode = 8;
  }
  PROT_DPRINT(prot, "wfdforcesetopchan :%d, wfdpreferredband :%d, wfdphymode : %d, wfdopchan: %d\n",
              ic->WfdForceSetOpChan, ic->WfdPreferredBand, ic->WfdPhyMode, ic->WfdOpChan);
}

// Radar (passive) channels are offered to peers only when the configuration's passive-channel setting allows it.
// The radio's device parameter 19 is its country code, which says nothing about radar channels, so it plays no part.
static int p2p_passive_channels_allowed(ieee80211_radio* ic) { return ic->ic_passive_chan_setting != 0; }

// One pass over the radio's channels does two jobs: it adds the usable ones to chanlist and
// searches among them for the configured operating channel. The caller must have emptied chanlist
// and run p2p_prot_get_op_param. Afterwards WfdOpChan, WfdPhyMode and WfdRegClass hold the choice,
// and the soft-AP pair is settled as well.
void p2p_prot_get_chan_list(ieee80211_p2p_prot* prot) {
  ieee80211_radio* ic = prot->ic;
  const size_t size = sizeof(ieee80211_channel*) * P2P_MAX_RADIO_CHANNELS;
  int allow_dfs = p2p_passive_channels_allowed(ic);
  bool query_failed = false;
  int added = 0;
  OpChanSearch s;
  uint8_t exact_class = 0;

  auto** chans = static_cast<ieee80211_channel**>(yvs_amem_alloc(prot_amem(prot), static_cast<ULONG>(size), nullptr));
  if (chans == nullptr) {
    PROT_DPRINT(prot, "Error: failed to alloc param buf, size=%d\n", static_cast<int>(size));
    query_failed = true;
  } else {
    // The return value carries either the number of channels or, when negative, an error. The
    // array receives pointers to channels, so freeing it later releases the array alone.
    NTSTATUS n = wlan_get_channel_list(ic, IEEE80211_MODE_AUTO, chans, P2P_MAX_RADIO_CHANNELS);
    PROT_DPRINT(prot, "%s: wlan_get_channel_list returns num_chans=%d use Passive %d\n", __func__, n, allow_dfs);
    if (n < 0) {
      PROT_DPRINT(prot, "Error: wlan_get_channel_list ret=0x%x\n", static_cast<uint32_t>(n));
      query_failed = true;
      // A count of zero skips the loop, while query_failed remembers that this was an error and
      // not an empty result.
      n = 0;
    }
    for (int32_t i = 0; i < n && i < P2P_MAX_RADIO_CHANNELS; i++) {
      const ieee80211_channel* c = chans[i];
      uint8_t cls = 0, ch = 0;
      if (!p2p_prot_is_usable_chan(c, allow_dfs)) {
        PROT_DPRINT(prot, "%s: remove unsupported channel, freq=%d, ieee=%u, flags=0x%x flag_ext=0x%x \n", __func__,
                    c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      if (!p2p_prot_is_valid_channel(prot, c->ic_ieee)) {
        PROT_DPRINT(prot, "%s: remove unsafe channel, freq=%d, ieee=%u, flags=0x%x flag_ext=0x%x \n", __func__,
                    c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      if (!p2p_prot_is_chan_mode_usable(ic, c)) {
        PROT_DPRINT(prot, "%s: remove ht40 channel at 2.4g, freq=%d, ieee=%u, flags=0x%x flag_ext=0x%x \n",
                    __func__, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      // The filters come before the class lookup and the search, so a rejected channel can neither
      // enter the list nor become the operating channel.
      if (p2p_ieee_chan_to_reg_class(c, prot->country, &cls, &ch) != 0) {
        PROT_DPRINT(prot,
                    "%s: cannot find p2p reg_class and chan num, freq=%d, ieee=%d, flags=0x%x flag_ext=0x%x \n",
                    __func__, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      // A negative result is an error and drops the entry. Zero means the channel was added; a
      // positive result means it was not, yet the entry still goes on to the search below, because
      // a further entry for a listed channel may carry the wanted mode.
      int r = p2p_add_chan_to_chan_list(&prot->chanlist, cls, ch);
      if (r < 0) {
        PROT_DPRINT(prot,
                    "%s: Error in adding new p2p channel, reg_class=%d, chan=%d, freq=%d, ieee=%d, flags=0x%x "
                    "flag_ext=0x%x \n",
                    __func__, cls, ch, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      if (r == 0) {
        added++;
        PROT_DPRINT(prot,
                    "%s: Adding new p2p channel, reg_class=%d, chan=%d, freq=%d, ieee=%d, flags=0x%x flag_ext=0x%x "
                    "\n",
                    __func__, cls, ch, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
      } else {
        PROT_DPRINT(prot,
                    "%s: Not add p2p channel, reg_class=%d, chan=%d, freq=%d, ieee=%d, flags=0x%x flag_ext=0x%x \n",
                    __func__, cls, ch, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
      }
      consider(&s, c, cls, ic->WfdOpChan, ic->WfdPhyMode, ic->WfdForceSetOpChan, &exact_class);
    }
    yvs_amem_free(prot_amem(prot), chans);
  }

  // An exact match confirms channel and mode, so just the class is filled in.
  if (s.exact) {
    ic->WfdRegClass = exact_class;
  } else if (s.alt) {
    ic->WfdRegClass = s.alt_class;
    // A forced channel is kept and its mode gives way; without force the mode is kept and the
    // channel moves. This mirrors the rule by which consider picked the alternative.
    if (ic->WfdForceSetOpChan) {
      ic->WfdPhyMode = s.alt_mode;
    } else {
      ic->WfdOpChan = s.alt_chan;
    }
    PROT_DPRINT(prot,
                "op chan and phy mode is not compatible with current reg class, use alternative value, chan : %d, "
                "mode : %d, class :%d\n",
                ic->WfdOpChan, ic->WfdPhyMode, ic->WfdRegClass);
  } else {
    // No candidate matched even by half. The default comes from the list just built. After a
    // failed query that list is still empty, giving channel 11, which chan_to_mhz turns into 2462,
    // in the 20 MHz mode.
    ic->WfdOpChan = p2p_prot_get_default_chan(prot);
    ic->WfdPhyMode = default_phymode(ic->WfdOpChan);
    uint8_t cls = 81, ch = 0;
    int ret = p2p_freq_to_channel(prot->country, chan_to_mhz(ic->WfdOpChan), &cls, &ch);
    // If the frequency has no class for this country, class 81 is used, the class under which the
    // default list below is filed.
    ic->WfdRegClass = ret == 0 ? cls : 81;
    PROT_DPRINT(prot,
                "Can't find alter reg class, use default op chan : %d, phymode : %d and reg class : %d, ret %d\n",
                ic->WfdOpChan, ic->WfdPhyMode, ic->WfdRegClass, ret);
  }

  // The replacement list is filled in after the operating channel was chosen; both paths agree,
  // since the default of an empty list, 11, is the last of channels 1 to 11.
  if (query_failed) {
    PROT_DPRINT(prot, "Replace with default channel list of channel 1-11\n");
    memset(&prot->chanlist, 0, sizeof(prot->chanlist));
    for (uint8_t ch = 1; ch <= 11; ch++) p2p_add_chan_to_chan_list(&prot->chanlist, 81, ch);
  } else {
    PROT_DPRINT(prot, "Added %d p2p channels\n", added);
  }

  // The soft AP shares the operating channel when 2.4 GHz HT40 is enabled and its own values were
  // not set separately. In the other cases it gets a search of its own, which reads chanlist for
  // its default and therefore has to come after the list is complete.
  if (ic->WfdEnable2GHT40 && !ic->ic_bSetICSChanPyh) {
    ic->ic_sap_op_chan = ic->WfdOpChan;
    ic->ic_sap_phymode = ic->WfdPhyMode;
    PROT_DPRINT(prot, "PhyModeSap %d, OpChanSap %d\n", ic->ic_sap_phymode, ic->ic_sap_op_chan);
  } else {
    PROT_DPRINT(prot, "WfdEnable2GHT40 %d, ic_bSetICSChanPyh %d\n", ic->WfdEnable2GHT40, ic->ic_bSetICSChanPyh);
    p2p_prot_get_sap_chan(prot);
  }
}

// Repeats the candidate search for ic_sap_op_chan and ic_sap_phymode. It differs from
// p2p_prot_get_chan_list in that it adds nothing to chanlist and does not drop 2.4 GHz HT40
// entries, so an HT40 mode can still match here while WfdEnable2GHT40 is clear.
void p2p_prot_get_sap_chan(ieee80211_p2p_prot* prot) {
  ieee80211_radio* ic = prot->ic;
  const size_t size = sizeof(ieee80211_channel*) * P2P_MAX_RADIO_CHANNELS;
  int allow_dfs = p2p_passive_channels_allowed(ic);
  OpChanSearch s;
  uint8_t exact_class = 0;
  auto** chans = static_cast<ieee80211_channel**>(yvs_amem_alloc(prot_amem(prot), static_cast<ULONG>(size), nullptr));
  if (chans == nullptr) {
    PROT_DPRINT(prot, "Error: failed to alloc param buf, size=%d\n", static_cast<int>(size));
  } else {
    NTSTATUS n = wlan_get_channel_list(ic, IEEE80211_MODE_AUTO, chans, P2P_MAX_RADIO_CHANNELS);
    if (n < 0) {
      PROT_DPRINT(prot, "Error: wlan_get_channel_list ret=0x%x\n", static_cast<uint32_t>(n));
      // A failed query, like a failed allocation, leaves the search without candidates and ends in
      // the default channel below.
      n = 0;
    }
    for (int32_t i = 0; i < n && i < P2P_MAX_RADIO_CHANNELS; i++) {
      const ieee80211_channel* c = chans[i];
      uint8_t cls = 0, ch = 0;
      if (!p2p_prot_is_usable_chan(c, allow_dfs)) {
        PROT_DPRINT(prot, "%s: remove unsupported channel for SAP, freq=%d, ieee=%u, flags=0x%x flag_ext=0x%x \n",
                    __func__, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      if (!p2p_prot_is_valid_channel(prot, c->ic_ieee)) {
        PROT_DPRINT(prot, "%s: remove unsafe channel for SAP, freq=%d, ieee=%u, flags=0x%x flag_ext=0x%x \n",
                    __func__, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      if (p2p_ieee_chan_to_reg_class(c, prot->country, &cls, &ch) != 0) {
        PROT_DPRINT(prot,
                    "%s: cannot find p2p reg_class and chan num for SAP, freq=%d, ieee=%d, flags=0x%x flag_ext=0x%x "
                    "\n",
                    __func__, c->ic_freq, c->ic_ieee, c->ic_flags, c->ic_extflags);
        continue;
      }
      consider(&s, c, cls, ic->ic_sap_op_chan, ic->ic_sap_phymode, ic->WfdForceSetOpChan, &exact_class);
    }
    yvs_amem_free(prot_amem(prot), chans);
  }
  // The class of a match is not stored: the radio keeps just a channel and a mode for the soft AP,
  // so exact_class goes unread here.
  if (s.exact) {
    PROT_DPRINT(prot, "Set SAP valid op chan : %d, phymode : %d \n", ic->ic_sap_op_chan, ic->ic_sap_phymode);
  } else if (s.alt) {
    if (ic->WfdForceSetOpChan) {
      ic->ic_sap_phymode = s.alt_mode;
    } else {
      ic->ic_sap_op_chan = s.alt_chan;
    }
    PROT_DPRINT(prot, "Set SAP op chan and phy mode chan, compatible regclass : %d, mode : %d \n", s.alt_class,
                ic->ic_sap_phymode);
  } else {
    ic->ic_sap_op_chan = p2p_prot_get_default_chan(prot);
    ic->ic_sap_phymode = default_phymode(ic->ic_sap_op_chan);
    PROT_DPRINT(prot, "Set SAP default op chan : %d, phymode : %d \n", ic->ic_sap_op_chan, ic->ic_sap_phymode);
  }
}

// Rebuilds everything that depends on the country: local list, scan channels and operating
// channel. With initial set it runs unconditionally; otherwise it runs only if the country has
// changed, so a new channel setting under the same country is not picked up by such a call.
void wlan_p2p_prot_set_op_chanlist(ieee80211_p2p_prot* prot, int initial) {
  if (prot == nullptr) return;
  if (prot->p2p_handle == nullptr || prot->ic == nullptr) {
    // The vap may be missing too at this point, so it is tested before its debug mask is read.
    if (prot->vap != nullptr && ieee80211_msg_enabled(prot->vap->iv_debug, P2P_PROT_CAT))
      ieee80211_vap_dprintf(prot->vap, 0, P2P_PROT_CAT, __func__, "%s: handle is null\n", __func__);
    return;
  }
  ieee80211_radio* ic = prot->ic;
  if (initial) {
    wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(prot->country));
    PROT_DPRINT(prot, "%s: init country code: 0x%x 0x%x 0x%x\n", __func__, prot->country[0], prot->country[1],
                prot->country[2]);
  } else {
    uint8_t cur[3];
    wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(cur));
    // Two bytes are compared because the third byte of the stored country is overwritten below and
    // need not equal the one the radio reports.
    if (cur[0] == prot->country[0] && cur[1] == prot->country[1]) {
      PROT_DPRINT(prot, "%s: country code no changed: 0x%x 0x%x 0x%x\n", __func__, cur[0], cur[1], cur[2]);
      return;
    }
    PROT_DPRINT(prot, "%s: country code changed:from 0x%x 0x%x 0x%x to 0x%x 0x%x 0x%x\n", __func__,
                prot->country[0], prot->country[1], prot->country[2], cur[0], cur[1], cur[2]);
    memcpy(prot->country, cur, 3);
  }
  // Has to precede the list building, as the class lookups are given this country string.
  prot->country[2] = P2P_COUNTRY_GLOBAL_CLASSES;
  // p2p_prot_get_chan_list adds to the list it finds, so channels of the former country would
  // remain without this.
  memset(&prot->chanlist, 0, sizeof(prot->chanlist));
  memset(prot->disc_chans, 0, sizeof(prot->disc_chans));
  prot->num_disc_chans = 0;

  p2p_prot_get_op_param(prot);
  p2p_prot_get_chan_list(prot);

  const p2p_chan_list* l = &prot->chanlist;
  bool full = false;
  // Flattens the classes into one array of distinct channel numbers for scanning. A number listed
  // under two classes is stored once, at its first position. When the array is full, the inner
  // break and the full flag end both loops, and the channels stored so far are kept.
  for (uint64_t i = 0; i < l->reg_classes && i < P2P_MAX_REG_CLASSES && !full; i++) {
    for (uint8_t j = 0; j < l->reg_class[i].channels && j < P2P_MAX_REG_CLASS_CHANNELS; j++) {
      uint16_t ch = l->reg_class[i].channel[j];
      bool seen = false;
      for (uint16_t k = 0; k < prot->num_disc_chans && !seen; k++) seen = prot->disc_chans[k] == ch;
      if (seen) continue;
      if (prot->num_disc_chans >= P2P_MAX_DISC_CHANNELS) {
        PROT_DPRINT(prot, "%s: Error: too many scan channels, max size=%d\n", __func__, P2P_MAX_DISC_CHANNELS);
        full = true;
        break;
      }
      prot->disc_chans[prot->num_disc_chans++] = ch;
    }
  }
  prot->disc_scan_partial_start = 0;
  PROT_DPRINT(prot, "%s: num of distinct channels %d\n", __func__, prot->num_disc_chans);
  // Copied after both calls, since p2p_prot_get_chan_list may have replaced the channel and class
  // that the configuration asked for.
  prot->op_chan = ic->WfdOpChan;
  prot->op_reg_class = ic->WfdRegClass;
  PROT_DPRINT(prot, "%s: default op_chan %d reg_class %d\n", __func__, prot->op_chan, prot->op_reg_class);
}

// ----- Restriction by the radio's other BSSes ---------------------------------------------------------------------

int p2p_prot_is_op_chan_restricted(ieee80211_p2p_prot* prot, const p2p_chan_list* list, int* have_preferred,
                                   uint32_t* freq, uint8_t* reg_class, uint8_t* channel) {
  *have_preferred = 0;
  *freq = 0;
  *reg_class = 0;
  *channel = 0;
  // The result says whether the operating channel is dictated by other BSSes. A result of 1 with
  // freq 0 means they dictate one but none of the frequencies considered is in the list; the
  // caller has to check for that.
  ieee80211_radio* ic = prot->ic;
  // Room for 8 frequencies: the query keeps its last slot free.
  uint32_t freqs[P2P_MAX_OTHER_BSS_FREQS + 1] = {};
  LONG num = P2P_MAX_OTHER_BSS_FREQS + 1;
  // num goes in as the capacity of freqs and comes back as the number of frequencies found.
  NTSTATUS st = wlan_get_other_vap_channels(ic, nullptr, &num, freqs);
  // A failed query is treated like having no other BSS: no restriction and no preference.
  if (st != STATUS_SUCCESS) {
    PROT_DPRINT(prot, "Error: wlan_get_bss_chan_list rets error (0x%x).\n", static_cast<uint32_t>(st));
    return 0;
  }
  if (num <= 0) {
    PROT_DPRINT(prot, "No Op chan restriction since no other BSSes are active.\n");
    return 0;
  }
  // Keeps the loop and the decisions below within the 8 frequencies there is room for.
  if (num > P2P_MAX_OTHER_BSS_FREQS) num = P2P_MAX_OTHER_BSS_FREQS;

  // The radio's override pair (device parameters 17 and 9) decides when its first flag is set.
  bool multi = (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DEVPARAM17)
                   ? (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DEVPARAM9) != 0
                   : wlan_get_device_param(ic, IEEE80211_DEVICE_PARAM_MULTI_CHANNEL) != 0;
  // With multi-channel support one other frequency is merely a preference, while two or more
  // restrict the choice. A single 2437 found in the list gives restricted 0 and have_preferred 1.
  // With 2412 and 5180 both in the list, restricted is 1 and freq is 5180, because the loop keeps
  // the last match.
  if (multi) {
    uint32_t pf = 0;
    uint8_t pc = 0, pch = 0;
    for (int32_t i = 0; i < num; i++) {
      uint8_t c = 0, ch = 0;
      if (p2p_chan_list_supports_freq(prot->country, list, freqs[i], &c, &ch)) {
        pf = freqs[i];
        pc = c;
        pch = ch;
      }
    }
    int restricted = num > 1 ? 1 : 0;
    if (pf != 0) {
      *freq = pf;
      *reg_class = pc;
      *channel = pch;
      if (num == 1) *have_preferred = 1;
    }
    PROT_DPRINT(prot, "Have multi-chan supp. restricted=%d. op chan freq=%d, have_preferred=%d, num_bss_freq=%d\n",
                restricted, *freq, *have_preferred, num);
    return restricted;
  }
  // Without multi-channel support the first frequency alone counts, and the result is 1 even when
  // the list lacks it; freq then stays 0.
  uint8_t c = 0, ch = 0;
  if (p2p_chan_list_supports_freq(prot->country, list, freqs[0], &c, &ch)) {
    *freq = freqs[0];
    *reg_class = c;
    *channel = ch;
  }
  PROT_DPRINT(prot, "No multi-chan supp. Proposed Op chan freq=%d. num_bss_freq=%d\n", *freq, num);
  return 1;
}

// ----- A peer's Channel List --------------------------------------------------------------------------------------

void proc_channel_list_attrib(ieee80211_p2p_prot* prot, rx_context* ctx) {
  // An unparsable list makes the whole received frame invalid, unlike the country mismatch below,
  // which merely sets the list aside.
  if (wlan_p2p_parse_channel_list(prot->vap, ctx->parsed.channel_list, ctx->parsed.channel_list_len,
                                  &ctx->chan_list, ctx->country) != 0) {
    PROT_DPRINT(prot, "Received invalid channel list attribute.\n");
    ctx->chan_list_present = 0;
    ctx->valid = 0;
    return;
  }
  ctx->chan_list_present = 1;
  // Class numbers depend on the country unless the third byte announces the global classes. A list
  // from another country without that byte is therefore marked absent, while valid keeps its
  // value. With the global byte, differing country letters do no harm.
  if (ctx->country[2] != P2P_COUNTRY_GLOBAL_CLASSES &&
      (ctx->country[0] != prot->country[0] || ctx->country[1] != prot->country[1])) {
    PROT_DPRINT(prot, "diff. country code (rx=%x %x %x) in chan list. Ours=%x %x %x\n", ctx->country[0],
                ctx->country[1], ctx->country[2], prot->country[0], prot->country[1], prot->country[2]);
    ctx->chan_list_present = 0;
  }
}

// ----- Channel choice of GO Negotiation Response and Confirmation -------------------------------------------------

NTSTATUS p2p_prot_check_and_set_chan_info(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req, int is_go_neg_resp,
                                          int* status_changed, const p2p_chan_list** chan_list, uint8_t* reg_class,
                                          uint8_t* channel) {
  *status_changed = 0;
  *chan_list = nullptr;
  *reg_class = 0;
  *channel = 0;
  // Used by the failing paths, so that even a frame reporting a failure gets the module's own
  // list, class and channel.
  auto fallback = [&]() {
    *chan_list = &prot->chanlist;
    *reg_class = prot->op_reg_class;
    *channel = prot->op_chan;
  };

  bool parsed = req->prev_frame_parsed != 0;
  // This is the Confirmation sent by the client. The peer is group owner and its Response must
  // name the operating channel, as the client branch at the end copies it from there.
  if (!is_go_neg_resp && !req->is_go && !req->op_chan_present) {
    PROT_DPRINT(prot, "Error: set parsing error. GON Resp frame for GO must have Op Chan.\n");
    parsed = false;
  }
  // A failure already decided elsewhere keeps its code, and status_changed stays 0. The checks
  // below start from success and are the ones that may change the status.
  if (req->status != P2P_SC_SUCCESS) {
    PROT_DPRINT(prot, "OS has failed this GON. status=%d\n", req->status);
    fallback();
    return STATUS_SUCCESS;
  }
  if (!parsed) {
    PROT_DPRINT(prot, "Change status from SUCCESS to FAIL_INVALID_PARAMS due to bad IE in prev. frame.\n");
    req->status = P2P_SC_FAIL_INVALID_PARAMS;
    *status_changed = 1;
    fallback();
    return STATUS_SUCCESS;
  }
  // Points into the request, so a chan_list returned from here is valid only as long as the
  // request is.
  p2p_chan_list* common = &req->intersect_chan_list;
  // Past this test the common list has at least one class, which the last resort of the
  // group-owner branch needs when it takes the first entry.
  if (!req->peer_chan_list_present || common->reg_classes == 0) {
    PROT_DPRINT(prot,
                "Change status from SUCCESS to FAIL_NO_COMMON_CHANNELS. rx_valid_chan_list=%d, no reg_classes=%d\n",
                req->peer_chan_list_present, static_cast<int>(common->reg_classes));
    req->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
    *status_changed = 1;
    fallback();
    return STATUS_SUCCESS;
  }

  int have_pref = 0;
  uint32_t freq = 0;
  uint8_t rcls = 0, rch = 0;
  int restricted = p2p_prot_is_op_chan_restricted(prot, common, &have_pref, &freq, &rcls, &rch);
  bool pref = false;
  if (restricted) {
    // Frequency 0 stands for no match. This is the one failing path that returns an error code
    // besides changing the status; the outputs are filled in all the same.
    if (freq == 0) {
      PROT_DPRINT(prot, "Restricted but no compatible freq, Change status from SUCCESS to FAIL_NO_COMMON_CHANNELS.\n");
      req->status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
      *status_changed = 1;
      fallback();
      return STATUS_INVALID_PARAMETER;
    }
    // Narrows the request's own intersection list, not a copy, so the channel list offered and the
    // operating channel agree. The former contents are gone for later users of the request.
    set_single(common, rcls, rch);
    PROT_DPRINT(prot, "Changing op channel and chan list to regclass=%d chan=%d.\n", rcls, rch);
  } else if (have_pref) {
    pref = true;
    PROT_DPRINT(prot, "Have pref op chan freq=%d and is in intersect chanlist. regclass=%d, chan=%d\n", freq, rcls,
                rch);
  }

  // These bytes have meaning only if op_chan_present is set. The group-owner branch tests the flag
  // before using them, and for a Confirmation by the client the check near the top has already
  // done so.
  const uint8_t peer_cls = req->op_chan_attr[3];
  const uint8_t peer_ch = req->op_chan_attr[4];
  // The group owner picks the first that applies: the restricted channel, the forced one, the
  // preferred one of another BSS, the peer's, its own configured one, and last the first common
  // channel. Apart from the restricted one, which has become the whole list, each is taken only if
  // it is in the common list.
  if (req->is_go) {
    *chan_list = common;
    if (restricted) {
      *reg_class = rcls;
      *channel = rch;
      return STATUS_SUCCESS;
    }
    // Force ranks above the preference of another BSS, but not above a restriction, and it lapses
    // when the configured pair is missing from the common list.
    if (prot->ic->WfdForceSetOpChan && p2p_chan_list_includes(common, prot->op_reg_class, prot->op_chan)) {
      *reg_class = prot->op_reg_class;
      *channel = prot->op_chan;
      PROT_DPRINT(prot, "We are GO: WfdForceSetOpChan==1, force use default regclass=%d chan=%d.\n", *reg_class,
                  *channel);
      return STATUS_SUCCESS;
    }
    if (pref) {
      *reg_class = rcls;
      *channel = rch;
      PROT_DPRINT(prot, "We are GO: Using pref op channel. regclass=%d chan=%d.\n", rcls, rch);
      return STATUS_SUCCESS;
    }
    if (req->op_chan_present && p2p_chan_list_includes(common, peer_cls, peer_ch)) {
      const ieee80211_channel* found = nullptr;
      const ULONG n = prot->ic->ic_channel_count <= IEEE80211_CHAN_MAX ? prot->ic->ic_channel_count
                                                                         : IEEE80211_CHAN_MAX;
      // Stops at the first table entry with this number, so the radar test below judges that entry
      // even if others share the number.
      for (ULONG i = 0; i < n; i++) {
        if (prot->ic->ic_channels[i].ic_ieee == peer_ch) {
          found = &prot->ic->ic_channels[i];
          break;
        }
      }
      if (found != nullptr && !wlan_channel_is_dfs_flagext(found)) {
        *reg_class = peer_cls;
        *channel = peer_ch;
        PROT_DPRINT(prot, "%s: we are GO: Using Peer's op channel. regclass=%d chan=%d.\n", __func__, peer_cls,
                    peer_ch);
        return STATUS_SUCCESS;
      }
      if (found != nullptr) {
        PROT_DPRINT(prot, "%s: Channel is in ic channels but mark as exclude.\n", __func__);
      } else {
        PROT_DPRINT(prot, "%s: Can't find channel in ic channels.\n", __func__);
      }
      PROT_DPRINT(prot, "%s: we are GO: Peer's op channel regclass=%d chan=%d is not supported.\n", __func__,
                  peer_cls, peer_ch);
    }
    // Reached when the peer named no channel, or one that is not common or not usable here. If the
    // module's own pair is not common either, the first channel of the first common class is
    // taken.
    if (p2p_chan_list_includes(common, prot->op_reg_class, prot->op_chan)) {
      *reg_class = prot->op_reg_class;
      *channel = prot->op_chan;
      PROT_DPRINT(prot, "We are GO: op channel unchanged. regclass=%d chan=%d.\n", *reg_class, *channel);
      return STATUS_SUCCESS;
    }
    *reg_class = common->reg_class[0].reg_class;
    *channel = common->reg_class[0].channel[0];
    PROT_DPRINT(prot, "We are GO: selected op channel. regclass=%d chan=%d.\n", *reg_class, *channel);
    return STATUS_SUCCESS;
  }

  // The client does not choose freely: a restriction comes first, then a Confirmation repeats the
  // peer's channel together with the common list.
  if (restricted) {
    *chan_list = common;
    *reg_class = rcls;
    *channel = rch;
    PROT_DPRINT(prot, "We are client: op channel restrict to sta chan. regclass=%d chan=%d.\n", rcls, rch);
  } else if (!is_go_neg_resp) {
    *chan_list = common;
    *reg_class = peer_cls;
    *channel = peer_ch;
    PROT_DPRINT(prot, "Use peer's op chan=%d %d\n", peer_cls, peer_ch);
  } else {
    *chan_list = &prot->chanlist;
    // A Response by the client offers the full local list. Without a preference, class and channel
    // keep the 0 set at the start, so the caller receives no operating channel.
    if (pref) {
      *reg_class = rcls;
      *channel = rch;
      PROT_DPRINT(prot, "We are client: Using pref op channel. regclass=%d chan=%d.\n", rcls, rch);
    }
  }
  return STATUS_SUCCESS;
}
