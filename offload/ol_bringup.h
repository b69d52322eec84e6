// The records of the firmware bring-up kept in the offload device: the resource configuration the host hands the
// firmware in its init command, the host memory granted to the firmware, the copies of what the firmware reported
// at service-ready, the thermal and interference-mitigation settings, and the routines of the service-ready and
// ready exchange, the resource-configuration hook, the rate sets and channel lookups and the radio's operation
// slots.
#pragma once

#include <cstring>

#include "offload/wmi_tlv.h"
#include "platform/kernel/kernel.h"

struct ol_cvn_softc;
struct ieee80211_radio;
struct ieee80211_channel;
struct ieee80211_rateset;

// The little-endian u32 at `offset` of a firmware message.
inline ULONG ol_read_u32(const UCHAR* p, ULONG offset) {
  ULONG v;
  std::memcpy(&v, p + offset, sizeof(v));
  return v;
}

// ----- Resource configuration (the init command's TLV, tag 75, 44 words) ------------------------------------------
#define WMI_RESOURCE_CONFIG_TLV_HDR 0x004B00ACu
typedef struct wmi_resource_config {
  ULONG tlv_header;
  ULONG num_vdevs;
  ULONG num_peers;
  ULONG num_offload_peers;
  ULONG num_offload_reorder_buffs;
  ULONG num_peer_keys;
  ULONG num_tids;
  ULONG ast_skid_limit;
  ULONG tx_chain_mask;
  ULONG rx_chain_mask;
  ULONG rx_timeout_pri[4];
  ULONG rx_decap_mode;
  ULONG scan_max_pending_req;
  ULONG bmiss_offload_max_vdev;
  ULONG roam_offload_max_vdev;
  ULONG roam_offload_max_ap_profiles;
  ULONG num_mcast_groups;
  ULONG num_mcast_table_elems;
  ULONG mcast2ucast_mode;
  ULONG tx_dbg_log_size;
  ULONG num_wds_entries;
  ULONG dma_burst_size;
  ULONG mac_aggr_delim;
  ULONG rx_skip_defrag_timeout_dup_detection_check;
  ULONG vow_config;
  ULONG gtk_offload_max_vdev;
  ULONG num_msdu_desc;
  ULONG max_frag_entries;
  ULONG num_tdls_vdevs;
  ULONG num_tdls_conn_table_entries;
  ULONG beacon_tx_offload_max_vdev;
  ULONG num_multicast_filter_entries;
  ULONG num_wow_filters;
  ULONG num_keep_alive_pattern;
  ULONG keep_alive_pattern_size;
  ULONG reserved[6];
} wmi_resource_config;
static_assert(sizeof(wmi_resource_config) == 176, "resource configuration TLV");

#define WMI_SERVICE_BM_WORDS 32u
#define WMI_SERVICE_IS_SET(bitmap, n) ((((const ULONG*)(bitmap))[(n) / 32] >> ((n) % 32)) & 1u)
// Services the host tests.
#define WMI_SERVICE_BEACON_OFFLOAD 0u
#define WMI_SERVICE_11AC 64u
#define WMI_SERVICE_SCAN_SCH 131u
#define WMI_SERVICE_BURST 289u
#define WMI_SERVICE_DYN_CHAIN 34u
#define WMI_SERVICE_MCC_BCN_INTERVAL_CHANGE 290u

// The block the resource-configuration hook gets: the service bitmap, then the resource configuration.
typedef struct ol_fw_config_block {
  ULONG service_bitmap[WMI_SERVICE_BM_WORDS];
  wmi_resource_config config;
} ol_fw_config_block;
typedef VOID (*ol_fw_config_hook)(ol_cvn_softc* scn, ol_fw_config_block* block);

// ----- Host memory granted to the firmware ------------------------------------------------------------------------
#define OL_MAX_MEM_CHUNKS 32u
typedef struct ol_host_mem_chunk {
  PVOID vaddr;
  ULONG paddr;   // the low 32 bits of the bus address
  ULONG len;
  ULONG req_id;
} ol_host_mem_chunk;

// ----- What service-ready reported --------------------------------------------------------------------------------
// The HAL capability TLV (tag 33, 40 bytes as copied): EEPROM regulatory value and its extension, the two
// regulatory capability words, the wireless modes the hardware offers (bit 21 added by the host) and the frequency
// limits per band.
typedef struct wmi_hal_reg_capabilities {
  ULONG tlv_header;
  ULONG eeprom_rd;
  ULONG eeprom_rd_ext;
  ULONG regcap1;           // bit 0 half-rate, bit 1 quarter-rate, bit 2 low 5-GHz bands
  ULONG regcap2;           // bit 6 the US world-domain choice, bits 7-10 5-GHz band groups
  ULONG wireless_modes;
  ULONG low_2ghz_chan;
  ULONG high_2ghz_chan;
  ULONG low_5ghz_chan;
  ULONG high_5ghz_chan;
} wmi_hal_reg_capabilities;
static_assert(sizeof(wmi_hal_reg_capabilities) == 40, "HAL capability TLV");
#define WMI_HAL_WIRELESS_MODES_ADDED 0x00200000u

// Offsets of the service-ready fixed parameters (from the TLV header).
#define WMI_SRDY_FW_BUILD 4u
#define WMI_SRDY_ABI 8u
#define WMI_SRDY_CAP_A 32u
#define WMI_SRDY_CAP_B 36u
#define WMI_SRDY_RF_CHAINS 40u
#define WMI_SRDY_HT_CAP 44u
#define WMI_SRDY_VHT_CAP 48u
#define WMI_SRDY_VHT_MCS 52u
#define WMI_SRDY_MIN_TXPOW 56u
#define WMI_SRDY_MAX_TXPOW 60u
#define WMI_SRDY_BCN_CAP 72u
#define WMI_SRDY_MEM_REQS 76u
#define WMI_SRDY_MAX_SCAN_CHANS 80u
#define WMI_SRDY_HW_SUBVERSION 84u
#define WMI_SRDY_BOARD_DATA 88u
#define WMI_SRDY_FIXED_BYTES 128u
#define WMI_MEM_REQ_BYTES 20u
#define WMI_MEM_REQ_PER_PEER 0x2u

// Ready event (tag 35, 40 bytes).
#define WMI_READY_ABI 4u
#define WMI_READY_MAC 28u
#define WMI_READY_STATUS 36u

// The init command.
#define WMI_INIT_BUFFER_BYTES 724u
#define WMI_INIT_FIXED_BYTES 212u
#define WMI_INIT_TLV_HDR 0x004A001Cu
#define WMI_INIT_CHUNK_TLV_HDR 0x004C000Cu
#define WMI_DEFAULT_SCAN_CHANNELS 58u

// Thermal configuration: four levels of minimum and maximum temperature, the enable flag, the current and floor
// levels and the throttle period.
typedef struct ol_thermal_config {
  ULONG tmin[4];
  ULONG tmax[4];
  ULONG enable;
  ULONG level;
  ULONG floor;
  ULONG period;
} ol_thermal_config;

// Interference mitigation (DCS): enable byte (bits 0-3 enable mask, bit 4 running), debug level, seven thresholds
// and two flag bytes.
#define OL_DCS_RUNNING 0x10u
typedef struct ol_dcs_settings {
  UCHAR enable;
  ULONG debug;
  ULONG thresholds[7];  // 500, 300, 1000, 30, 50, 6, 10 after the bring-up
  UCHAR flag_a;
  UCHAR flag_b;
} ol_dcs_settings;

#define OL_PDEV_DUMP_BYTES 8192u
#define OL_TXRX_CONFIG_WORD 527u
#define OL_TXRX_FRAME_FORMAT_NATIVE_WIFI 2u

// ----- Service-ready and ready exchange ---------------------------------------------------------------------------
VOID ol_cvn_init_resource_config(wmi_resource_config* config);
int ol_cvn_service_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params);
int ol_cvn_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params);
VOID ol_cvn_fw_mem_request(ol_cvn_softc* scn, ULONG req_id, ULONG units, ULONG unit_size);
ULONG ol_cvn_fw_mem_chunk_alloc(ol_cvn_softc* scn, ULONG req_id, ULONG index, ULONG units, ULONG unit_size);
VOID ol_cvn_fw_mem_free(ol_cvn_softc* scn);
VOID ol_cvn_service_ready_caps(ol_cvn_softc* scn, const UCHAR* fixed, const ULONG* service_bitmap);
VOID ol_cvn_dump_service_ready(const UCHAR* fixed, const ULONG* service_bitmap);
// Fills the init command's buffer from the device's state and the memory requests; returns its length.
ULONG ol_cvn_build_init_cmd(ol_cvn_softc* scn, PUCHAR buf, const UCHAR* fixed, const UCHAR* requests,
                            ULONG request_count);

// ----- Resource-configuration hook --------------------------------------------------------------------------------
VOID ol_cvn_win_update_fw_config_cb(ol_cvn_softc* scn, ol_fw_config_block* block);

// ----- Rate sets and channel lookups ------------------------------------------------------------------------------
// A rate table: a count and 3-byte entries {flag, kind, rate}; kind 0 CCK, 2 OFDM, 4 HT MCS.
typedef struct ol_rate_entry {
  UCHAR flag;
  UCHAR kind;
  UCHAR rate;
} ol_rate_entry;
typedef struct ol_rate_table {
  LONG count;
  const ol_rate_entry* entries;
} ol_rate_table;
#define OL_RATE_KIND_CCK 0u
#define OL_RATE_KIND_OFDM 2u
#define OL_RATE_KIND_HT 4u
extern const ol_rate_table ol_rates_5g_legacy;
extern const ol_rate_table ol_rates_2g_cck;
extern const ol_rate_table ol_rates_2g_legacy;
extern const ol_rate_table ol_rates_2g_ht;
extern const ol_rate_table ol_rates_5g_ht;
VOID ol_cvn_set_mode_rate_set(ieee80211_radio* ic, int mode, int target, const ol_rate_table* table);
VOID ol_cvn_init_mode_rate_sets(ieee80211_radio* ic);
VOID ol_cvn_get_default_rate_set(ieee80211_rateset* out);
VOID ol_cvn_set_vht_mcs_map(ieee80211_radio* ic, USHORT map, ULONG unused, USHORT basic);
UCHAR ol_cvn_freq_to_chan(ieee80211_radio* ic, ULONG freq);
ieee80211_channel* ol_cvn_find_channel(ieee80211_radio* ic, ULONG freq);

// ----- Radio operation slots ----------------------------------------------------------------------------------------
VOID ol_cvn_dev_attach(ol_cvn_softc* scn, PVOID nic_group);
ULONG ol_cvn_get_hw_subversion(ieee80211_radio* ic);

// ----- Offload configuration parameters -----------------------------------------------------------------------------
ULONG ol_cvn_get_config_param(ol_cvn_softc* scn, int n, ULONG* out);
ULONG ol_cvn_set_config_param(ol_cvn_softc* scn, int n, const ULONG* value);
VOID ol_cvn_count_vaps(PVOID counters, struct ieee80211_vap* vap);
#define OL_CVN_PARAM_DSLEEP_ENABLE 21

// ----- Bring-up ----------------------------------------------------------------------------------------------------
LONG ol_cvn_connect_htc(ol_cvn_softc* scn);
