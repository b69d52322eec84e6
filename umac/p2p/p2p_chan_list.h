// Operating classes and P2P channel lists: the channel-list record, conversions between frequencies, radio
// channels and (operating class, channel) pairs, and the list operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "umac/p2p/p2p_base.h"

#define P2P_MAX_REG_CLASSES 11
#define P2P_MAX_REG_CLASS_CHANNELS 20

struct p2p_reg_class {
  uint8_t reg_class;
  uint8_t channel[P2P_MAX_REG_CLASS_CHANNELS];
  uint8_t channels;
};

struct p2p_chan_list {
  uint64_t reg_classes;
  p2p_reg_class reg_class[P2P_MAX_REG_CLASSES];
  uint8_t reserved[6];  // zero; whole copies are 256 octets
};
static_assert(sizeof(p2p_chan_list) == 256, "whole copies of a channel list are 256 octets");

#define P2P_COUNTRY_GLOBAL_CLASSES 0x04  // third country octet selecting the global operating classes

// Conversions: 0 or a frequency on success, all ones (-1) on failure.
uint32_t p2p_op_class_chan_to_freq(uint8_t op_class, uint8_t channel);
uint32_t p2p_chan_to_freq(const uint8_t* country, uint8_t reg_class, uint8_t channel);
int p2p_freq_to_channel(const uint8_t* country, uint32_t freq, uint8_t* reg_class, uint8_t* channel);
int p2p_ht40_chan_to_op_class(int is_5ghz, int sec_above, uint8_t primary, uint8_t* op_class);
int p2p_vht80_chan_to_op_class(const ieee80211_channel* chan, uint8_t* op_class, uint8_t* channel);
int p2p_ieee_chan_to_reg_class(const ieee80211_channel* chan, const uint8_t* country, uint8_t* reg_class,
                               uint8_t* channel);

// List operations.
int p2p_add_chan_to_chan_list(p2p_chan_list* list, uint8_t reg_class, uint8_t channel);
int p2p_chan_list_has_chan(const p2p_chan_list* list, uint8_t channel);
int p2p_chan_list_includes(const p2p_chan_list* list, uint8_t reg_class, uint8_t channel);
void p2p_chan_list_intersect(const p2p_chan_list* a, const p2p_chan_list* b, p2p_chan_list* out);
int p2p_chan_list_supports_freq(const uint8_t* country, const p2p_chan_list* list, uint32_t freq,
                                uint8_t* reg_class, uint8_t* channel);

// Channel numbers a P2P group may use: 1-14, 36, 40, 44, 48, 149, 153, 157, 161, 165.
int wlan_p2p_prot_supported_chan(uint32_t channel);
