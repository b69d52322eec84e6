// Regulatory domain of the offload device: the regulatory handle, the database built into the driver with its
// lookups, the radio's regulatory slots, the firmware command that tells the target the domain in use, and the
// channel-list build from the database.
#pragma once

#include "platform/kernel/kernel.h"

struct ol_cvn_softc;
struct ieee80211_radio;
struct ieee80211_channel;
struct ieee80211_reg_settings;
struct ieee80211_country_info;
struct wmi_handle;
struct NIC_DEV_tag;

// ----- The database ------------------------------------------------------------------------------------------------
// A pair of unitary domains behind a domain value (32-byte rows).
typedef struct reg_dmn_pair {
  USHORT reg_dmn_enum;
  USHORT reg_dmn_5ghz;
  USHORT reg_dmn_2ghz;
  USHORT reserved;
  ULONG flags_5ghz;
  ULONG flags_2ghz;
  ULONGLONG psc_mask;         // passive-scan mask
  USHORT single_cc;           // the one country this domain belongs to, 0 none
  UCHAR reserved2[6];
} reg_dmn_pair;

// A country (32-byte rows on the target's layout; here the strings are pointers).
typedef struct country_code_to_enum_rd {
  USHORT country_code;
  USHORT reg_dmn_enum;        // a pair key
  const char* iso_name;       // two letters
  const char* name;
  UCHAR allow_modes;          // COUNTRY_ALLOW_*
  UCHAR reserved;
  USHORT outdoor_chan_start;  // 7000 in every row
} country_code_to_enum_rd;
#define COUNTRY_ALLOW_11G 0x01u
#define COUNTRY_ALLOW_5G_TURBO 0x02u
#define COUNTRY_ALLOW_2G_TURBO 0x04u
#define COUNTRY_ALLOW_HT20_2G 0x08u
#define COUNTRY_ALLOW_HT40_2G 0x10u
#define COUNTRY_ALLOW_HT20_5G 0x20u   // also VHT20
#define COUNTRY_ALLOW_HT40_5G 0x40u   // also VHT40
#define COUNTRY_ALLOW_VHT80 0x80u

// A 128-bit band bitmap: bit n selects row n of a band table.
typedef struct reg_band_bitmap {
  ULONGLONG words[2];
} reg_band_bitmap;

// A unitary domain (128-byte rows).
typedef struct reg_domain {
  USHORT reg_dmn;
  UCHAR conformance_test_limit;  // CTL_FCC, CTL_ETSI, CTL_MKK
  UCHAR reserved[5];
  ULONGLONG dfs_mask;            // bit 0 FCC, bit 1 ETSI, bit 2 MKK4
  ULONGLONG psc_mask;
  ULONG flags;
  ULONG reserved2;
  reg_band_bitmap chan_11a;
  reg_band_bitmap chan_11a_turbo;
  reg_band_bitmap chan_11a_dyn_turbo;
  reg_band_bitmap chan_11b;
  reg_band_bitmap chan_11g;
  reg_band_bitmap chan_11g_turbo;
} reg_domain;
#define CTL_FCC 0x10u
#define CTL_ETSI 0x30u
#define CTL_MKK 0x40u
#define DFS_FCC3 0x1ull
#define DFS_ETSI 0x2ull
#define DFS_MKK4 0x4ull
// Domain flags read by the channel build.
#define REG_FLAG_NO_TURBO_AD_HOC 0x02u   // turbo channels get "no ad hoc"
#define REG_FLAG_NO_HOSTAP 0x80u         // channels refused on an access point
#define REG_FLAG_ADHOC_PER_11D 0x11u     // 11a, 5-GHz HT channels get "no ad hoc"

// A row of a band table (32 bytes).
typedef struct reg_dmn_freq_band {
  USHORT low_channel;   // lowest centre frequency, MHz
  USHORT high_channel;  // highest centre frequency, MHz
  UCHAR power_dfs;      // maximum power
  UCHAR antenna_max;
  UCHAR channel_bw;     // MHz
  UCHAR channel_sep;    // MHz
  ULONGLONG use_dfs;    // DFS mask
  ULONGLONG use_passive_scan;
  UCHAR reg_class_id;
  UCHAR reserved[7];
} reg_dmn_freq_band;

typedef struct reg_dmn_tables {
  const reg_dmn_pair* pairs;
  ULONG pair_count;
  const country_code_to_enum_rd* countries;
  ULONG country_count;
  const reg_domain* domains;
  ULONG domain_count;
  const reg_dmn_freq_band* bands_5ghz;        // 89 rows
  const reg_dmn_freq_band* bands_5ghz_turbo;  // 64 rows
  const reg_dmn_freq_band* bands_2ghz_11b;    // 26 rows
  const reg_dmn_freq_band* bands_2ghz_11g;    // 20 rows
  const reg_dmn_freq_band* bands_2ghz_turbo;  // 5 rows
} reg_dmn_tables;
extern const reg_dmn_tables ol_regdmn_db;
#define REG_5GHZ_BANDS 89u
#define REG_5GHZ_TURBO_BANDS 64u
#define REG_2GHZ_11B_BANDS 26u
#define REG_2GHZ_11G_BANDS 20u
#define REG_2GHZ_TURBO_BANDS 5u

// Keys.
#define REG_DOMAIN_US 0x3Au        // the FCC pair
#define REG_CC_US 840u
#define REG_CC_DEBUG 511u
#define REG_COUNTRY_FLAG 0x8000u    // current_rd holds a country code
#define REG_WORLD_MASK 0xF0u
#define REG_WORLD_VALUE 0x60u
#define REG_ETSI_WORLD 0x199u
#define REG_NO_ENUMRD 0x1FFu
#define REG_RD_MASK 0xBFFFu

const reg_dmn_pair* ol_regdmn_find_pair(ULONG key);
const country_code_to_enum_rd* ol_regdmn_find_country(ULONG cc);
const reg_domain* ol_regdmn_find_domain(ULONG key);
// A world domain: bits 4-7 equal 6, or 0x199 (bit 14 ignored).
BOOLEAN ol_regdmn_is_world(ULONG rd);

// ----- The regulatory handle ---------------------------------------------------------------------------------------
typedef struct ol_regdmn {
  ol_cvn_softc* scn;
  PVOID osdev;
  USHORT current_rd;
  USHORT rd_ext;         // bit 2 FCC DFS HT40, bit 3 MKK HT40, bit 4 MKK DFS HT40, bit 5 channel 144 family
  USHORT country_code;
  USHORT rd_in_use;
  USHORT rd_5g;
  USHORT rd_2g;
  CHAR iso[2];
  ULONG dfs_domain;
  ULONG ext_chan_mode;
  ULONG ctl_2g;
  ULONG ctl_5g;
  ULONG ch144_options;
  CHAR iso_string[3];
} ol_regdmn;
#define REG_EXT_DEFAULT 0x1Fu
#define REG_EXT_FCC_DFS_HT40 0x04u
#define REG_EXT_JAPAN_NONDFS_HT40 0x08u
#define REG_EXT_JAPAN_DFS_HT40 0x10u
#define REG_EXT_CH144 0x20u

ULONG ol_regdmn_attach(ol_cvn_softc* scn);
VOID ol_regdmn_detach(ol_regdmn* handle);
ULONG ol_regdmn_start(ol_regdmn* handle, const ieee80211_reg_settings* settings);
VOID ol_regdmn_set_eeprom_rd(ol_regdmn* handle, USHORT value);
ULONG ol_regdmn_set_country_code(ol_regdmn* handle, USHORT value);
ULONG isEepromValid(ol_regdmn* handle);
ULONG getWmRD(ol_regdmn* handle, ULONG rd, ULONG flag, reg_domain* out);
USHORT ol_regdmn_find_country_by_iso(const char* iso);
ULONG ol_regdmn_get_ctl(ULONG cc, ULONG band);
VOID ol_regdmn_get_country_info(ol_regdmn* handle, ieee80211_country_info* record);
ULONG wmi_unified_pdev_set_regdomain(wmi_handle* wmi, ol_regdmn* handle);

// The radio's regulatory slots.
LONG_PTR ol_cvn_get_country_info(void* ic, ...);
LONG_PTR ol_cvn_get_country_iso(void* ic, ...);
LONG_PTR ol_cvn_set_country(void* ic, ...);
LONG_PTR ol_cvn_set_regdomain(void* ic, ...);
LONG_PTR ol_cvn_regdmn_reset(void* ic, ...);
ULONG ol_cvn_get_dfs_domain(ieee80211_radio* ic);
LONG_PTR ol_cvn_find_country_code(void* ic, ...);
LONG_PTR ol_cvn_get_ctl_by_iso(void* ic, ...);
// Typed forms of the slots with arguments.
VOID ol_cvn_get_country_info_of(ieee80211_radio* ic, ieee80211_country_info* record);
NTSTATUS ol_cvn_set_country_of(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG command);
NTSTATUS ol_cvn_set_regdomain_of(ieee80211_radio* ic, USHORT value);

// ----- The channel list --------------------------------------------------------------------------------------------
#define OL_REG_MAX_CHANNELS 254u
ULONG ol_regdmn_init_channels(ol_regdmn* handle, ieee80211_channel* chans, ULONG capacity, ULONG* count,
                              UCHAR* regclassids, ULONG maxregids, ULONG* nregids, USHORT cc, ULONG modeSelect,
                              ULONG enableOutdoor, ULONG enableExtendedChannels);
NTSTATUS ol_regdmn_getchannels(ol_regdmn* handle, USHORT cc, ULONG unused, ULONG ext,
                               const ieee80211_reg_settings* settings);
VOID ol_80211_channel_setup(ieee80211_radio* ic, ULONG cmd, ieee80211_channel* chans, ULONG n,
                            const UCHAR* regclassids, ULONG nregclass, USHORT cc);
ULONG ol_regdmn_mode_select(ieee80211_radio* ic);
ULONG ol_regdmn_country_modes(ol_regdmn* handle, const country_code_to_enum_rd* country, const reg_domain* rd5);
int ol_regdmn_chan_compare(const ieee80211_channel* a, const ieee80211_channel* b);
VOID ol_regdmn_print_channels(ieee80211_radio* ic, ol_regdmn* handle);
VOID ol_regdmn_print_channel(const ieee80211_channel* c);
