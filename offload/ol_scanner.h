// The offload scanner: the radio's scanner object. The firmware runs the scans; the scanner keeps what the scan API
// expects of a scanner (requestor ids, event handlers, the last scan's description), turns requests into WMI
// start, stop, update and priority-table commands, turns the firmware's scan events into scan events for every
// registered handler, keeps the firmware's scan channel list and drives network-list offload.
#pragma once

#include "core/os_services.h"
#include "offload/wmi_tlv.h"
#include "umac/core/radio.h"
#include "umac/mgmt/scan_api.h"

struct ol_cvn_softc;
struct wmi_handle;

#define OL_SCAN_CHAN_LIST_MAX 254u
#define OL_SCAN_CHAN_BATCH 58u
#define OL_SCAN_ID_BASE 0xA000u

// Firmware scan events and completion reasons.
#define WMI_SCAN_EVENT_STARTED 0x01u
#define WMI_SCAN_EVENT_COMPLETED 0x02u
#define WMI_SCAN_EVENT_BSS_CHANNEL 0x04u
#define WMI_SCAN_EVENT_FOREIGN_CHANNEL 0x08u
#define WMI_SCAN_EVENT_DEQUEUED 0x10u
#define WMI_SCAN_EVENT_PREEMPTED 0x20u
#define WMI_SCAN_EVENT_START_FAILED 0x40u
#define WMI_SCAN_EVENT_RESTARTED 0x80u
#define WMI_SCAN_REASON_COMPLETED 0u
#define WMI_SCAN_REASON_CANCELLED 1u
#define WMI_SCAN_REASON_PREEMPTED 2u
#define WMI_SCAN_REASON_TIMEDOUT 3u

// Stop-scan request types and the cancel flag that completes the scan on the host at once.
#define WMI_SCAN_STOP_ONE 0x00000000u
#define WMI_SCAN_STOP_VDEV_ALL 0x01000000u
#define WMI_SCAN_STOP_ALL 0x04000000u
#define OL_SCAN_CANCEL_SYNC 0x2u

// Start-scan control flags.
#define WMI_SCAN_FLAG_PASSIVE 0x1u
#define WMI_SCAN_ADD_BCAST_PROBE_REQ 0x2u
#define WMI_SCAN_ADD_CCK_RATES 0x4u
#define WMI_SCAN_ADD_OFDM_RATES 0x8u
#define WMI_SCAN_CHAN_STAT_EVENT 0x10u
#define WMI_SCAN_FILTER_PROBE_REQ 0x20u
#define WMI_SCAN_BYPASS_DFS_CHN 0x40u
#define WMI_SCAN_CONTINUE_ON_ERROR 0x80u
#define WMI_SCAN_ACTIVE_ON_DFS 0x200u

// The firmware's scan event as it arrives (fixed parameters after the TLV header).
typedef struct wmi_scan_event {
  ULONG event;
  ULONG reason;
  ULONG channel_freq;
  ULONG requestor;
  ULONG scan_id;
  ULONG vdev_id;
} wmi_scan_event;

typedef struct ol_scan_requestor {
  USHORT id;  // 0 when free
  CHAR name[IEEE80211_SCAN_MODULE_NAME_LEN];
  ULONG scan_id;
  ULONG in_progress;
} ol_scan_requestor;

typedef struct ol_scanner {
  ieee80211_scanner base;  // the routine table and the flags word
  wlan_nlo_callback nlo_callback;
  void* nlo_arg;
  ULONGLONG nlo_word;
  ieee80211_radio* ic;
  NIC_DEV* osdev;
  NDIS_SPIN_LOCK lock;
  USHORT scan_id_counter;
  ULONG last_scan_mode;
  USHORT last_flags;
  USHORT last_requestor;
  ULONG cur_scan_id;
  ULONG cur_priority;
  ULONGLONG last_scan_time;
  ULONGLONG last_full_scan_time;
  ULONG saved_timing[6];  // words 1 to 6 of the last request
  USHORT spare[2];
  ULONG saved_repeat_probe_time;
  ULONG saved_burst_duration;
  USHORT chan_count;
  ieee80211_channel* chan_list[OL_SCAN_CHAN_LIST_MAX];
  ULONG last_reason;
  ULONG last_word18_bit;
  ULONG last_repeat_count;
  ol_scan_requestor requestors[IEEE80211_SCAN_REQUESTOR_MAX];
  USHORT num_handlers;
  ieee80211_scan_event_handler handlers[IEEE80211_SCAN_MAX_HANDLERS];
  void* handler_args[IEEE80211_SCAN_MAX_HANDLERS];
  // The handler calls under way (one record per delivery, on its thread's stack), which unregistering waits for.
  struct ol_scan_handler_call* calls;
} ol_scanner;

// A handler call under way: the pair called and the thread that calls it.
typedef struct ol_scan_handler_call {
  ieee80211_scan_event_handler handler;
  void* arg;
  PETHREAD thread;
  struct ol_scan_handler_call* next;
} ol_scan_handler_call;

// ----- Creation and the firmware's events ---------------------------------------------------------------------------
// Installs ol_scan_create in the radio's scanner-create slot.
VOID ol_cvn_scan_attach(ol_cvn_softc* scn);
int ol_scan_create(ieee80211_scanner** field, ieee80211_radio* ic, PVOID osdev, ieee80211_op_vap_ready vap_ready,
                   ieee80211_op_radio_idle radio_idle, ieee80211_op_radio_idle tx_idle);
int ol_scan_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int ol_nlo_scan_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
// 1 when another vap of a counted mode (IBSS, station, access point, mode 9) exists beside `vap`.
ULONG ol_scan_other_vap_active(ieee80211_radio* ic, ieee80211_vap* vap);
const char* ol_scan_event_name(ULONG event);

// ----- The channel list and network-list offload ---------------------------------------------------------------------
// Rebuilds the channel list from the radio's table and sends it in batches: 0, or the first failing batch's status.
ULONG ol_scan_update_channel_list(ol_scanner* scanner);
// Sends the entries [start, start + length) as one batch (flag 1 unless it starts at 0): 0 (also when the send
// fails), or 0x3FFFFF66 without a message buffer.
ULONG ol_scan_update_chan_list_to_fw(ol_scanner* scanner, ULONG start, ULONG length);
// Active channels first in list order, then the passive ones in reverse, sent as one batch.
ULONG ol_scan_randomize_channel_list_order(ol_scanner* scanner);
NTSTATUS ol_cvn_enable_offload_scanning(ieee80211_vap* vap, ieee80211_scan_params* params, wlan_nlo_list* list);
NTSTATUS ol_cvn_disable_offload_scanning(ieee80211_vap* vap);

// ----- Commands ------------------------------------------------------------------------------------------------------
// The start-scan command with tracing events 100 and 101: 0, the send's status, or 0x3FFFFF66 without a buffer.
ULONG wmi_unified_scan_start_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_scan_params* params, BOOLEAN cck,
                                  ULONG requestor, ULONG priority, ULONG scan_id);
// The start-scan command's control flags for a request.
ULONG wmi_scan_ctrl_flags(USHORT request_flags, BOOLEAN cck);
// A channel value of a request in MHz (values below 1000 are IEEE channel numbers).
ULONG ol_scan_chan_freq(USHORT value);
// Tracing event 102 of a firmware scan event.
VOID ol_scan_trace_event(const wmi_scan_event* ev);
