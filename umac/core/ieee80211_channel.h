// The channel vocabulary shared by every layer of the Wi-Fi driver: the channel record, its flag word and extended
// flag byte, the 25 phy modes with their names, the vap operating modes and the any-channel marker.
//
// Radar detection, regulatory, automatic channel selection and access-point code test channel bits only through
// the names below.
#pragma once

#include "platform/kernel/kernel.h"

// ----- Channel flag word (`ic_flags`) ----------------------------------------------------------------------------
#define IEEE80211_CHAN_TURBO 0x00000010u       // turbo
#define IEEE80211_CHAN_CCK 0x00000020u         // CCK
#define IEEE80211_CHAN_OFDM 0x00000040u        // OFDM
#define IEEE80211_CHAN_2GHZ 0x00000080u        // 2.4 GHz band
#define IEEE80211_CHAN_5GHZ 0x00000100u        // 5 GHz band
#define IEEE80211_CHAN_DFS 0x00000200u         // radar detection required on this channel
#define IEEE80211_CHAN_DYN 0x00000400u         // dynamic CCK-OFDM
#define IEEE80211_CHAN_GFSK 0x00000800u        // GFSK (frequency hopping)
#define IEEE80211_CHAN_DISALLOWED 0x00001000u  // not usable for operation: set-channel refuses it, selection skips it
#define IEEE80211_CHAN_STURBO 0x00002000u      // static turbo
#define IEEE80211_CHAN_HALF 0x00004000u        // half rate (10 MHz)
#define IEEE80211_CHAN_QUARTER 0x00008000u     // quarter rate (5 MHz)
#define IEEE80211_CHAN_HT20 0x00010000u
#define IEEE80211_CHAN_HT40PLUS 0x00020000u    // HT40, secondary channel above
#define IEEE80211_CHAN_HT40MINUS 0x00040000u   // HT40, secondary channel below
#define IEEE80211_CHAN_HT40INTOL 0x00080000u   // an HT40-intolerant neighbour was seen
#define IEEE80211_CHAN_VHT20 0x00100000u
#define IEEE80211_CHAN_VHT40PLUS 0x00200000u   // VHT40, secondary channel above
#define IEEE80211_CHAN_VHT40MINUS 0x00400000u  // VHT40, secondary channel below
#define IEEE80211_CHAN_VHT80 0x00800000u

#define IEEE80211_CHAN_HT40 (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)
#define IEEE80211_CHAN_VHT40 (IEEE80211_CHAN_VHT40PLUS | IEEE80211_CHAN_VHT40MINUS)
#define IEEE80211_CHAN_HALF_QUARTER (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER)

// Flag combinations of the legacy modes.
#define IEEE80211_CHAN_A (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM)
#define IEEE80211_CHAN_B (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK)
#define IEEE80211_CHAN_PUREG (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM)
#define IEEE80211_CHAN_G (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN)
#define IEEE80211_CHAN_FHSS (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK)
#define IEEE80211_CHAN_T (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO)
#define IEEE80211_CHAN_108G (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO)
#define IEEE80211_CHAN_ST (IEEE80211_CHAN_T | IEEE80211_CHAN_STURBO)

// Flags compared by the lookup by frequency, and by the lookup by channel number against the BSS channel.
#define IEEE80211_CHAN_FIND_MASK 0x00F7EDF0u
#define IEEE80211_CHAN_FIND_BY_IEEE_MASK 0x00F7CDE0u

// ----- Extended flag byte (`ic_extflags`) -------------------------------------------------------------------------
#define IEEE80211_CHAN_EXT_PASSIVE 0x02u         // passive scanning only
#define IEEE80211_CHAN_EXT_PASSIVE_LIFTED 0x08u  // the passive restriction is lifted (a non-strict test ignores 0x02)
#define IEEE80211_CHAN_EXT_RADAR_FOUND 0x10u     // blocked: radar was found, lookups skip the entry
#define IEEE80211_CHAN_EXT_STA_ONLY 0x80u        // station use only

// ----- The channel record -------------------------------------------------------------------------------------
typedef struct ieee80211_channel {
  USHORT ic_freq;  // primary 20 MHz, MHz
  USHORT ic_reserved0;
  ULONG ic_flags;
  UCHAR ic_extflags;
  UCHAR ic_ieee;  // IEEE channel number; valid numbers are below 254
  CHAR ic_maxregpower;
  CHAR ic_maxpower;
  CHAR ic_minpower;
  UCHAR ic_regulatory[2];  // kept by the regulatory layer
  UCHAR ic_vht_center;     // VHT80: IEEE number of the centre of the 80-MHz block
  UCHAR ic_regulatory2[4];
} ieee80211_channel;

#define IEEE80211_CHAN_MAX 254          // entries of the radio's table; channel numbers must stay below it
#define IEEE80211_CHAN_BYTES 32         // bytes of a 256-bit map by channel number
#define IEEE80211_CHAN_ANY_IEEE 255u    // channel number of the any-channel marker
#define IEEE80211_CHAN_ANY_FREQ 0xFFFFu // frequency of the any-channel marker

// A channel pointer holding 255 means "any channel".
#define IEEE80211_CHAN_ANY ((ieee80211_channel*)(ULONG_PTR)0xFF)
inline bool ieee80211_chan_is_real(const ieee80211_channel* c) { return c != nullptr && c != IEEE80211_CHAN_ANY; }

// ----- Phy modes -----------------------------------------------------------------------------------------------
enum ieee80211_phymode {
  IEEE80211_MODE_AUTO = 0,
  IEEE80211_MODE_11A = 1,
  IEEE80211_MODE_11B = 2,
  IEEE80211_MODE_11G = 3,
  IEEE80211_MODE_FH = 4,
  IEEE80211_MODE_TURBO_A = 5,
  IEEE80211_MODE_TURBO_G = 6,
  IEEE80211_MODE_11NA_HT20 = 7,
  IEEE80211_MODE_11NG_HT20 = 8,
  IEEE80211_MODE_11NA_HT40PLUS = 9,
  IEEE80211_MODE_11NA_HT40MINUS = 10,
  IEEE80211_MODE_11NG_HT40PLUS = 11,
  IEEE80211_MODE_11NG_HT40MINUS = 12,
  IEEE80211_MODE_11NG_HT40 = 13,
  IEEE80211_MODE_11NA_HT40 = 14,
  IEEE80211_MODE_11AC_VHT20 = 15,
  IEEE80211_MODE_11AC_VHT40PLUS = 16,
  IEEE80211_MODE_11AC_VHT40MINUS = 17,
  IEEE80211_MODE_11AC_VHT40 = 18,
  IEEE80211_MODE_11AC_VHT80 = 19,
  IEEE80211_MODE_11AC_VHT20_2G = 20,
  IEEE80211_MODE_11AC_VHT40PLUS_2G = 21,
  IEEE80211_MODE_11AC_VHT40MINUS_2G = 22,
  IEEE80211_MODE_11AC_VHT40_2G = 23,
  IEEE80211_MODE_11AC_VHT80_2G = 24,
};
#define IEEE80211_MODE_MAX 25   // the count of phy modes
#define IEEE80211_MODE_NONE 25  // no phy mode
#define IEEE80211_MODE_BIT(m) (1u << (m))

// "AUTO", "11A", ... "11ACVHT80_2G"; null outside 0..24.
const char* ieee80211_phymode_name(ULONG mode);

// ----- Vap operating modes -------------------------------------------------------------------------------------
enum ieee80211_opmode {
  IEEE80211_M_IBSS = 0,
  IEEE80211_M_STA = 1,
  IEEE80211_M_WDS = 2,
  IEEE80211_M_AHDEMO = 3,
  IEEE80211_M_HOSTAP = 6,
  IEEE80211_M_MONITOR = 8,
  IEEE80211_M_BTAMP = 9,
  IEEE80211_M_P2P_GO = 33,  // the operating mode channel choices use for a P2P group owner
  IEEE80211_M_ANY = 255,
};
