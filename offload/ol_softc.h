// The offload device record `ol_cvn_softc` (the softc, `scn` throughout the driver), the device handle `cvn_dev`
// the NIC keeps, and the softc's network-buffer pool. The record begins with the radio record, so one pointer
// serves as radio and as softc. Fields are grouped by the part of offload control that owns them.
#pragma once

#include "core/config.h"
#include "core/nbuf.h"
#include "offload/ol_bringup.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "transport/bmi.h"
#include "umac/core/radio.h"

struct hif_sc;
struct hif_device;
struct HTCTargetState;
struct wmi_handle;
struct ol_regdmn;
struct ol_txrx_pdev;

// target_status
#define OL_TARGET_STATUS_UP 0u
#define OL_TARGET_STATUS_FAILED 1u
#define OL_TARGET_STATUS_HALTED 2u
#define OL_TARGET_STATUS_SUSPENDED 3u

#define OL_PATH_CHARS 133u           // file-path buffers (characters, terminator included)
#define OL_MAC_LIST_COUNT 5u
#define OL_VDEV_MAP_COUNT 32u
#define OL_HW_PATCH_BUFFER_SIZE 256u // register patch file content kept for the copy-engine sends

#define OL_NBUF_COUNT 2816u
#define OL_NBUF_SIZE 2560u
#define OL_NBUF_CHUNKS 256u
#define OL_NBUF_PER_CHUNK 11u
#define OL_NBUF_CHUNK_SIZE (OL_NBUF_PER_CHUNK * OL_NBUF_SIZE)  // 28160 bytes

#define OL_SOFTC_TAG VK_TAG('C', 'v', 'n', 'H')
#define OL_POOL_TAG VK_TAG('C', 'v', 'n', 'M')
#define OL_NBL_POOL_TAG VK_TAG('C', 'v', 'n', '2')

// The PCI identity handed from the PCIe layer to the offload attach.
typedef struct ol_pci_identity {
  USHORT device_id;
  UCHAR revision_id;
  USHORT bus_kind;  // 2: PCIe
} ol_pci_identity;
#define OL_BUS_KIND_PCI 2u

// The softc's network-buffer pool: 2816 buffers of 2560 bytes in 256 contiguous chunks of 11. `base` is the pool
// the network-buffer calls (core/nbuf.h) take from and return to.
typedef struct ol_nbuf_pool {
  yvf_nbuf_pool base;       // miniport handle, NBL pool, free list and its lock, buffer size
  PVOID dma_adapter;        // the device's DMA adapter, or null
  PVOID wdf_device;         // the adapter's framework device (the DPP reader takes it)
  ULONG count;
  wbuf* records;            // `count` records (tag "CvnM")
  PVOID chunk_va[OL_NBUF_CHUNKS];
  ULONG chunk_pa[OL_NBUF_CHUNKS];
} ol_nbuf_pool;

// The device handle the NIC keeps; the first argument of every operation of the static operation table.
typedef struct cvn_dev {
  NIC_DEV* sc_osdev;
  ULONG radio_flags;  // bit 23: hardware radio on
} cvn_dev;
#define CVN_DEV_RADIO_FLAG_HW_ON 0x00800000u

typedef struct ol_cvn_softc {
  ieee80211_radio radio;  // first: the softc is the radio

  // ----- Device record and attach glue ----------------------------------------------------------------------
  PVOID yvs_instance;
  NDIS_SPIN_LOCK yvs_instance_lock;
  NIC_DEV* sc_osdev;
  ol_nbuf_pool* nbuf_pool;
  ULONG target_type;
  ULONG target_version;
  volatile LONG target_status;  // OL_TARGET_STATUS_*
  ULONG bmi_target_info_skip;
  ULONG device_attached;
  ULONG service_ready;
  ULONG nan_word;  // bit 0: the firmware offers no NAN service (read once the service word is set)
  ULONG ctl_downloaded;
  struct hif_device* hif_device;
  struct hif_sc* hif_sc;
  struct wmi_handle* wmi_handle;
  UCHAR hw_addr[IEEE80211_ADDR_LEN];  // the hardware address beside the radio's station address
  UCHAR vdev_map[OL_VDEV_MAP_COUNT];  // 0xFF: free
  UCHAR mac_count;
  UCHAR mac_list[OL_MAC_LIST_COUNT][IEEE80211_ADDR_LEN];
  ULONG driver_mode;
  ULONG pcie_l1ss_config;
  ULONG idle_power_save;
  ULONG protocol_power_save;
  struct ol_txrx_pdev* txrx_pdev;  // the data-path device
  ULONG utf_trace_level;
  ULONG uart_print_enable;
  ULONG uart_dump_fw_delay;
  VOID (*rec_event_hook)(struct ol_cvn_softc* scn, const UCHAR* record, ULONG length);
  ULONG pll_switch;
  ULONG single_binary;
  UCHAR fast_dl_binary;  // bit 0 fast download through the diagnostic window, bit 1 read back and compare
  ULONG otp_param;
  volatile UCHAR target_paused;
  CHAR FWFileName[OL_PATH_CHARS];
  CHAR BoardDataPathName[OL_PATH_CHARS];
  CHAR MacLocationPathName[OL_PATH_CHARS];
  // The firmware debug-log cache the diagnostic tools read (diag/fwlog_cache.h): a ring of WMI_LOG_CACHE_SIZE
  // bytes while open. Every field changes under `lock`, whose holder keeps its previous level in `irql`.
  struct {
    PUCHAR base;     // null while closed
    PUCHAR write;
    PUCHAR read;
    ULONG cached;    // unread bytes from `read`, wrapping at the end of the ring
    PKEVENT event;   // the tool's referenced event, set when a decoded event added lines, or null
    KSPIN_LOCK lock;
    KIRQL irql;
  } wmi_log_cache;
  // Code-swap region (firmware download).
  ULONG code_swap_set;
  PVOID code_swap_va;
  ULONG code_swap_pa;
  ULONG code_swap_length;
  ULONG host_mac_override;

  // ----- Bootloader messages ---------------------------------------------------------------------------------
  ol_bmi_state bmi;

  // ----- Bring-up ----------------------------------------------------------------------------------------------
  struct HTCTargetState* htc_handle;
  ULONG full_rx_offload;          // the full receive-reorder offload switch
  ULONG wmi_ready;
  ULONG wmi_ready_status;
  NDIS_SPIN_LOCK scn_lock;
  MpConfigGroup3 nic_config;      // the registry group copied at the start of attach
  ol_fw_config_hook fw_config_hook;
  wmi_resource_config wlan_resource_config;
  ULONG wmi_service_bitmap[WMI_SERVICE_BM_WORDS];
  wmi_hal_reg_capabilities hal_reg_capabilities;
  ULONG fw_build_version;
  wmi_abi_version fw_abi_version;
  wmi_abi_version host_abi_version;
  ULONG fw_cap_a, fw_cap_b;       // capability words at service-ready offsets 32 and 36
  ULONG min_tx_power, max_tx_power;
  ULONG txpowlimit2G, txpowlimit5G;
  ULONG txpower_scale;
  ULONG bcn_template_cap;         // service-ready offset 72, for the beacon template sender
  ULONG max_scan_channels;
  ULONG hw_subversion;
  UCHAR board_data_info[20];
  ol_host_mem_chunk mem_chunks[OL_MAX_MEM_CHUNKS];
  ULONG num_mem_chunks;
  ol_thermal_config thermal;
  ol_dcs_settings dcs;
  PUCHAR pdev_dump_buf;
  ULONG pdev_dump_len;
  struct ol_regdmn* ol_regdmn_handle;
  ULONG txrx_config_word;         // descriptors of the data-path device (527)
  ULONG txrx_frame_format;        // frame format of the data path: 2 native 802.11
  ULONG txrx_max_peer_id;         // the highest target peer id the data path maps
  ULONG rx_host_pn_check_disable; // 1: packet numbers are checked by the target alone
  ULONG txrx_config_flags;        // bit 0: HTT dumps
  ULONG dfs_phyerr_offload;       // the firmware filters radar phy errors
  // Radio-wide values of the configuration parameters.
  UCHAR pdev_param7_shadow;
  UCHAR arp_ac_override;
  UCHAR ani_ofdm_level, ani_cck_level;
  UCHAR proxy_sta, dyn_tx_chain, test_stamp;
  UCHAR burst_enable;
  USHORT burst_dur;
  UCHAR service_burst;            // service 289 at service-ready
  ULONG stats_update_period;
  ULONG antenna_setting;
  ULONG extra_setting;
  UCHAR tx_setting_a, tx_setting_b;  // set to 3 and 2 at service-ready

  // ----- Vaps, vdevs and peers (scn_lock guards the counts and both tables) -------------------------------------------
  // The limits are the resource configuration's vdev and peer counts.
  ULONG vdev_count;               // vdevs created and not deleted
  ULONG peer_count;               // nodes from allocation to free
  ULONG vap_mac_mask;             // bit n: vap id slot n has an address handed out
  struct cvn_vap* vap_by_vdev[OL_VDEV_MAP_COUNT];  // by vdev id; vdev_map holds the vdev id of each vap id slot
  void (*saved_node_free)(struct ieee80211_node* ni);
  void (*saved_node_cleanup)(struct ieee80211_node* ni);
  ULONGLONG vap_rx_stats[8][21];  // the radio's per-vap statistics block, by vap id slot
  volatile LONG resmgr_flags;     // OL_RADIO_FLAG_START_PENDING while a vdev start or restart is outstanding
  UCHAR default_protmode;         // the radio's default protection mode
  ULONG dyn_bw_default;           // the dynamic-bandwidth default the firmware took
  // Guards the nodes' data-path peer pointers: a node's cleanup takes its peer away under it before the detach, so
  // whoever uses a peer under it (a key set that waited, a capability update) never meets a detached one.
  NDIS_SPIN_LOCK peer_lock;

  // ----- Target set-up and register patch file -------------------------------------------------------------------
  UCHAR hw_patch_buffer[OL_HW_PATCH_BUFFER_SIZE];
  ULONG hw_patch_length;          // 0: no patch file read
  ULONG pcie_local_regs[39];      // value slots of the PCIe local register table

  // ----- Counters of the transport ---------------------------------------------------------------------------
  volatile LONG ce_ring_full_count;
  volatile LONG hif_send_shortage_count;

  // ----- Radio operations, radio-level events and firmware statistics -----------------------------------------------
  ULONG idle_ps_triggered;        // idle power save was asked of the firmware
  UCHAR ht_vht_ies_sent;          // the HT and VHT capability elements went to the firmware (once per device)
  // What the last statistics event reported for the radio: the MIB counters, the channel statistics, the noise
  // floor and transmit power of the channel, and the firmware's 152-byte transmit and receive block.
  ULONG mib_tx_frame_count, mib_rx_frame_count, mib_rx_clear_count, mib_cycle_count;
  ULONG chan_clr_cnt, chan_cycle_cnt, chan_phy_err_cnt;
  SHORT chan_nf;
  ULONG chan_tx_pwr;
  UCHAR pdev_txrx_stats[152];
  UCHAR bcnflt_print;             // the next beacon-filter record is printed once
  ULONG stats_report_interval;    // station reports between BSS scan-entry notifications (0: none)
  ULONGLONG device_counters[5];   // copied by the osif table's device-counter slot; nothing fills them
  // A firmware dump arriving in pieces (pdev_dump_buf and pdev_dump_len above hold the bytes).
  ULONG pdev_dump_total;          // length of the last complete dump
  ULONG pdev_dump_seq, pdev_dump_next, pdev_dump_count;

  // ----- Diagnostics ---------------------------------------------------------------------------------------------
  // The packet-log device (diag/pktlog.h), set by the attach while the packet log is attached.
  struct pktlog_device* pl_dev;
  // Test-mode relay (diag/utf_relay.h): the response buffer (null while released), the length of a complete
  // response waiting (0: none), the write offset, the last and the next expected segment numbers.
  PUCHAR utf_response;
  volatile LONG utf_response_len;
  ULONG utf_write_offset;
  UCHAR utf_last_seq;
  UCHAR utf_expected_seq;
  // One-time-programmable memory dump: equal counters once a requested dump has arrived, its size and bytes
  // (filled by the dump event of offload control).
  volatile LONG otp_dump_requested;
  volatile LONG otp_dump_received;
  ULONG otp_dump_size;
  PUCHAR otp_dump_buffer;

  // ----- Wake on wireless ------------------------------------------------------------------------------------------
  struct ol_wow_info* scn_wowInfo;  // allocated at WoW attach, freed at WoW detach
  ULONG bip_war_flag;               // the BIP workaround flag the integrity check reads (set after a WoW suspend)
  struct ol_chatter_info* scn_chatter;  // receive coalescing: allocated at chatter attach, freed at its detach
} ol_cvn_softc;

// ----- Records and attach glue ------------------------------------------------------------------------------------
NTSTATUS __ol_cvn_mem_alloc(struct hif_sc* sc, const ol_pci_identity* id, NIC_DEV* osdev);
NTSTATUS __ol_cvn_attach(struct hif_sc* sc, const ol_pci_identity* id, NIC_DEV* osdev, PVOID bringup_context);
VOID __ol_cvn_set_target_status(ol_cvn_softc* scn, ULONG status);
NTSTATUS __ol_cvn_check_wmi_ready(ol_cvn_softc* scn);
// 0 or all ones.
ULONG __ol_cvn_suspend(ol_cvn_softc* scn, ULONG skip_pending, ULONG wow, ULONG wow_option);
ULONG __ol_cvn_resume(ol_cvn_softc* scn, ULONG wow);
VOID __ol_cvn_set_suspended(PADAPTER adapter, ULONG flag);
ULONG __ol_cvn_teardown(PADAPTER adapter);
VOID __ol_cvn_mem_release(PADAPTER adapter);
BOOLEAN ol_cvn_is_target_failed(struct ieee80211_vap* vap);
VOID MpRecEventRecord(ol_cvn_softc* scn, const UCHAR* record, ULONG length);

// The softc of an adapter (through NIC, NIC_DEV and hif_sc), or null.
ol_cvn_softc* ol_cvn_softc_of(PADAPTER adapter);
// The target's status (OL_TARGET_STATUS_*; a missing softc counts as up).
ULONG ol_cvn_get_target_status(ol_cvn_softc* scn);
// The allocator instance of the device's OS record (TLV parameter blocks and padding copies); null selects the
// default instance.
yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc* scn);
// The transport's shortage counters: a copy-engine ring found full, a HIF send short of slots.
VOID ol_cvn_count_ce_ring_full(ol_cvn_softc* scn);
VOID ol_cvn_count_hif_send_shortage(ol_cvn_softc* scn);
// The registry groups of the softc's adapter (null without an adapter).
PVOID ol_cvn_config_group(ol_cvn_softc* scn, ULONG group);

// ----- Offload bring-up ---------------------------------------------------------------------------------------------
// One attach attempt: bootloader session, target information and set-up, download, HTC creation, the HIF claim,
// BMI Done, then the rest of bring-up. 0, all ones, 0xC0000001, -5499 or the failing step's status.
LONG ol_cvn_attach(USHORT device_id, ol_cvn_softc* scn, PVOID nic_group, ol_fw_config_hook hook);
ULONG ol_cvn_teardown(ol_cvn_softc* scn, ULONG flag);
// Shuts the HIF device of the softc down, once the interrupt-service thread has left its engines.
VOID ol_cvn_hif_shutdown(ol_cvn_softc* scn);
VOID ol_cvn_set_target_status(ol_cvn_softc* scn, ULONG status);
VOID ol_target_send_suspend_complete(PVOID scn);
