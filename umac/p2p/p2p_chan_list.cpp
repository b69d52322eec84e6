// Operating-class tables and channel-list operations.
#include "umac/p2p/p2p_chan_list.h"

#include <cstring>

namespace {

// Converts between centre frequencies, radio channel records and (operating class, channel) pairs,
// and edits, searches and intersects lists of such pairs. The 20-MHz lookup by frequency is also
// the last resort for channel records and the first half of the frequency support test. Nothing is
// kept between calls; results go to the return value and caller-owned outputs. Walks over a list
// are bounded by the array size as well as the stored count, so an oversized count cannot lead
// past the arrays.
constexpr uint32_t kFail = 0xFFFFFFFFu;

bool in_range(uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; }

}  // namespace

// Ranges are shared by neighbouring classes, so class 115 also takes channel 60 and gives 5000 + 5
// * 60 = 5300.
uint32_t p2p_op_class_chan_to_freq(uint8_t op_class, uint8_t channel) {
  switch (op_class) {
    case 81:
    case 83:
    case 84:
      return in_range(channel, 1, 13) ? 2407u + 5u * channel : kFail;
    case 82:
      return channel == 14 ? 2484u : kFail;
    case 115:
    case 116:
    case 117:
    case 118:
    case 119:
    case 120:
      return in_range(channel, 36, 64) ? 5000u + 5u * channel : kFail;
    case 124:
    case 125:
      return in_range(channel, 149, 169) ? 5000u + 5u * channel : kFail;
    case 126:
    case 127:
      return in_range(channel, 149, 161) ? 5000u + 5u * channel : kFail;
    default:
      return kFail;
  }
}

// Needs three readable country octets. The third decides whose numbering applies: class 12 with
// channel 6 gives 2437 under a national code but fails under the global classes.
uint32_t p2p_chan_to_freq(const uint8_t* country, uint8_t reg_class, uint8_t channel) {
  if (country[2] == P2P_COUNTRY_GLOBAL_CLASSES) return p2p_op_class_chan_to_freq(reg_class, channel);
  switch (reg_class) {
    case 1:
      return in_range(channel, 36, 48) ? 5000u + 5u * channel : kFail;
    case 3:
    case 5:
      return in_range(channel, 149, 161) ? 5000u + 5u * channel : kFail;
    case 4:
    case 12:
    case 30:
      return in_range(channel, 1, 13) ? 2407u + 5u * channel : kFail;
    case 31:
      return channel == 14 ? 2484u : kFail;
    default:
      return kFail;
  }
}

int p2p_freq_to_channel(const uint8_t* /*country*/, uint32_t freq, uint8_t* reg_class, uint8_t* channel) {
  struct Band {
    uint32_t first, last, step;
    uint8_t cls, first_chan, chan_step;
  };
  // 20-MHz global classes.
  static const Band kBands[] = {
      {2412, 2472, 5, 81, 1, 1},      {2484, 2484, 1, 82, 14, 0},      {5180, 5240, 20, 115, 36, 4},
      {5260, 5320, 20, 118, 52, 4},   {5500, 5700, 20, 121, 100, 4},   {5745, 5805, 20, 124, 149, 4},
      {5825, 5845, 20, 125, 165, 4},  {5040, 5080, 20, 112, 8, 4},
  };
  for (const Band& b : kBands) {
    // The lower bound comes first because the unsigned difference would wrap below it. 5765 is
    // (5765 - 5745) / 20 = 1 step, hence class 124 and channel 149 + 4 = 153; 5755 is off the step
    // and fails with the outputs untouched.
    if (freq < b.first || freq > b.last || (freq - b.first) % b.step != 0) continue;
    *reg_class = b.cls;
    *channel = static_cast<uint8_t>(b.first_chan + (freq - b.first) / b.step * b.chan_step);
    return 0;
  }
  return -1;
}

int p2p_ht40_chan_to_op_class(int is_5ghz, int sec_above, uint8_t primary, uint8_t* op_class) {
  struct Row {
    bool five, above;
    uint8_t cls;
    uint8_t chans[5];
  };
  static const Row kRows[] = {
      {true, true, 116, {36, 44}},   {true, true, 119, {52, 60}},   {true, true, 122, {100, 108, 116, 124, 132}},
      {true, true, 126, {149, 157}}, {true, false, 117, {40, 48}},  {true, false, 120, {56, 64}},
      {true, false, 123, {104, 112, 120, 128, 136}},                {true, false, 127, {153, 161}},
  };
  // The secondary channel sits four numbers away and must stay within 1 to 13: above, the primary
  // ends at 9 (9 + 4 = 13); below, it starts at 5 (5 - 4 = 1).
  if (!is_5ghz) {
    if (sec_above && in_range(primary, 1, 9)) {
      *op_class = 83;
      return 0;
    }
    if (!sec_above && in_range(primary, 5, 13)) {
      *op_class = 84;
      return 0;
    }
    return -1;
  }
  for (const Row& r : kRows) {
    if (r.above != (sec_above != 0)) continue;
    for (uint8_t c : r.chans) {
      // Short rows are padded with zeros, so a primary of 0 must not match.
      if (c != 0 && c == primary) {
        *op_class = r.cls;
        return 0;
      }
    }
  }
  return -1;
}

int p2p_vht80_chan_to_op_class(const ieee80211_channel* chan, uint8_t* op_class, uint8_t* channel) {
  // The centre only selects the class; the channel handed back is the primary, so centre 42 with
  // primary 44 gives 128 and 44.
  switch (chan->ic_vht_center) {
    case 42:
    case 58:
    case 106:
    case 122:
    case 138:
    case 155:
      *op_class = 128;
      *channel = chan->ic_ieee;
      return 0;
    default:
      return -1;
  }
}

int p2p_ieee_chan_to_reg_class(const ieee80211_channel* chan, const uint8_t* country, uint8_t* reg_class,
                               uint8_t* channel) {
  // A 40-MHz flag wins over the 80-MHz one, and a primary that fits no 40-MHz class fails instead
  // of being described as 20 MHz.
  if (chan->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) {
    if (p2p_ht40_chan_to_op_class((chan->ic_flags & IEEE80211_CHAN_5GHZ) != 0,
                                  (chan->ic_flags & IEEE80211_CHAN_HT40PLUS) != 0, chan->ic_ieee, reg_class) != 0) {
      return -1;
    }
    *channel = chan->ic_ieee;
    return 0;
  }
  if ((chan->ic_flags & IEEE80211_CHAN_5GHZ) && (chan->ic_flags & IEEE80211_CHAN_VHT80)) {
    return p2p_vht80_chan_to_op_class(chan, reg_class, channel);
  }
  return p2p_freq_to_channel(country, chan->ic_freq, reg_class, channel);
}

// Returns 0 when added, 1 when already listed, -1 when there is no room. Channels within a class
// are kept ascending, so the search can stop at the first larger one: adding 40 to 36, 44, 48
// finds position 1 and shifts two.
int p2p_add_chan_to_chan_list(p2p_chan_list* list, uint8_t reg_class, uint8_t channel) {
  p2p_reg_class* entry = nullptr;
  for (uint64_t i = 0; i < list->reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    if (list->reg_class[i].reg_class == reg_class) {
      entry = &list->reg_class[i];
      break;
    }
  }
  if (entry == nullptr) {
    if (list->reg_classes >= P2P_MAX_REG_CLASSES) return -1;
    entry = &list->reg_class[list->reg_classes++];
    memset(entry, 0, sizeof(*entry));
    entry->reg_class = reg_class;
    entry->channel[0] = channel;
    entry->channels = 1;
    return 0;
  }
  uint8_t count = entry->channels > P2P_MAX_REG_CLASS_CHANNELS ? P2P_MAX_REG_CLASS_CHANNELS : entry->channels;
  uint8_t at = count;
  for (uint8_t i = 0; i < count; i++) {
    if (entry->channel[i] == channel) return 1;
    if (entry->channel[i] > channel) {
      at = i;
      break;
    }
  }
  // Tested after the search, so a duplicate in a full class still returns 1.
  if (count >= P2P_MAX_REG_CLASS_CHANNELS) return -1;
  memmove(&entry->channel[at + 1], &entry->channel[at], count - at);
  entry->channel[at] = channel;
  entry->channels = static_cast<uint8_t>(count + 1);
  return 0;
}

int p2p_chan_list_has_chan(const p2p_chan_list* list, uint8_t channel) {
  for (uint64_t i = 0; i < list->reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    const p2p_reg_class& e = list->reg_class[i];
    for (uint8_t j = 0; j < e.channels && j < P2P_MAX_REG_CLASS_CHANNELS; j++) {
      if (e.channel[j] == channel) return 1;
    }
  }
  return 0;
}

int p2p_chan_list_includes(const p2p_chan_list* list, uint8_t reg_class, uint8_t channel) {
  for (uint64_t i = 0; i < list->reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    const p2p_reg_class& e = list->reg_class[i];
    if (e.reg_class != reg_class) continue;
    for (uint8_t j = 0; j < e.channels && j < P2P_MAX_REG_CLASS_CHANNELS; j++) {
      if (e.channel[j] == channel) return 1;
    }
  }
  return 0;
}

// out must be neither a nor b, since it is cleared before they are read.
void p2p_chan_list_intersect(const p2p_chan_list* a, const p2p_chan_list* b, p2p_chan_list* out) {
  memset(out, 0, sizeof(*out));
  for (uint64_t i = 0; i < a->reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    const p2p_reg_class& ea = a->reg_class[i];
    for (uint64_t j = 0; j < b->reg_classes && j < P2P_MAX_REG_CLASSES; j++) {
      const p2p_reg_class& eb = b->reg_class[j];
      if (ea.reg_class != eb.reg_class) continue;
      p2p_reg_class& eo = out->reg_class[out->reg_classes];
      memset(&eo, 0, sizeof(eo));
      eo.reg_class = ea.reg_class;
      for (uint8_t k = 0; k < ea.channels && k < P2P_MAX_REG_CLASS_CHANNELS; k++) {
        for (uint8_t l = 0; l < eb.channels && l < P2P_MAX_REG_CLASS_CHANNELS; l++) {
          if (ea.channel[k] != eb.channel[l] || eo.channels >= P2P_MAX_REG_CLASS_CHANNELS) continue;
          eo.channel[eo.channels++] = ea.channel[k];
        }
      }
      if (eo.channels == 0) {
        memset(&eo, 0, sizeof(eo));  // reused by the next pair
        continue;
      }
      // Classes repeated in the inputs can yield more pairs than there are entries, hence the stop
      // at a full list.
      if (++out->reg_classes == P2P_MAX_REG_CLASSES) return;
    }
  }
}

int p2p_chan_list_supports_freq(const uint8_t* country, const p2p_chan_list* list, uint32_t freq,
                                uint8_t* reg_class, uint8_t* channel) {
  // Yields the 20-MHz class only: 5180 becomes class 115, channel 36, so a list with 36 under 116
  // alone gives 0.
  if (p2p_freq_to_channel(country, freq, reg_class, channel) != 0) return 0;
  return p2p_chan_list_includes(list, *reg_class, *channel);
}

int wlan_p2p_prot_supported_chan(uint32_t channel) {
  if (channel >= 1 && channel <= 14) return 1;
  switch (channel) {
    case 36:
    case 40:
    case 44:
    case 48:
    case 149:
    case 153:
    case 157:
    case 161:
    case 165:
      return 1;
    default:
      return 0;
  }
}
