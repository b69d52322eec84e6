// Vdev, peer and key commands of the WMI channel: the senders that create, start, bring up, stop, bring down,
// restart and delete a firmware vdev and set its parameters and auxiliary settings, the peer commands, the
// install-key command, and the table of vdev parameter names. The senders keep no state.
#pragma once

#include "platform/kernel/kernel.h"

struct wmi_handle;
struct ieee80211_channel;
struct ieee80211_key;

#define WMI_INVALID_VDEV_ID 255u
#define WMI_SEND_NO_BUFFER 0x3FFFFF66u
#define WMI_SEND_BAD_CIPHER 0x3FFFFFF3u

// A command of `n` words behind a TLV header of `tag` (its fixed part); 0 when queued, `missing` without buffer.
ULONG wmi_send_words(wmi_handle* wmi, const char* sender, ULONG id, ULONG tag, const ULONG* words, ULONG n,
                     ULONG missing);
// True (and logged with the sender's name) for vdev id 255, which names no vdev: nothing is sent for it.
bool wmi_vdev_id_invalid(ULONG vdev_id, const char* sender);
// The two-word form of a MAC address: bytes 0-3 in the first word, 4-5 in the low half of the second.
VOID wmi_mac_to_words(const UCHAR* mac, ULONG out[2]);

// ----- Vdev commands ---------------------------------------------------------------------------------------------
// The SSID record of a start request: a 32-bit length followed by the bytes.
typedef struct wmi_ssid {
  ULONG ssid_len;
  UCHAR ssid[32];
} wmi_ssid;

ULONG wmi_unified_vdev_create_send(wmi_handle* wmi, ULONG vdev_id, ULONG type, ULONG subtype, const UCHAR* mac);
ULONG wmi_unified_vdev_delete_send(wmi_handle* wmi, ULONG vdev_id);
ULONG wmi_unified_vdev_start_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq,
                                  ULONG bcn_intval, ULONG dtim, ULONG ext_flag, const wmi_ssid* ssid, ULONG hidden,
                                  ULONG pmf, ULONG bcn_rate);
ULONG wmi_unified_vdev_restart_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_channel* chan, ULONG freq,
                                    ULONG ext_flag);
ULONG wmi_unified_vdev_up_send(wmi_handle* wmi, ULONG vdev_id, ULONG associd, const UCHAR* bssid);
ULONG wmi_unified_vdev_stop_send(wmi_handle* wmi, ULONG vdev_id);
ULONG wmi_unified_vdev_down_send(wmi_handle* wmi, ULONG vdev_id);
ULONG wmi_unified_vdev_set_param_send(wmi_handle* wmi, ULONG vdev_id, ULONG param, ULONG value);
// The vap's eight green-TX words, in order.
ULONG wmi_unified_vdev_gtx_cfg_send(wmi_handle* wmi, ULONG vdev_id, const ULONG gtx[8]);
ULONG wmi_unified_vdev_sta_set_keepalive_send(wmi_handle* wmi, ULONG vdev_id, ULONG value);
ULONG wmi_unified_vdev_set_smps_mode(wmi_handle* wmi, ULONG vdev_id, ULONG mode);
ULONG wmi_unified_vdev_set_smps_param(wmi_handle* wmi, ULONG vdev_id, ULONG param, ULONG value);

// OBSS scan request as the vap parameter code builds it.
#define WMI_OBSS_MAX_CHANNELS 16u
#define WMI_OBSS_MAX_IE 64u
typedef struct wmi_obss_scan_req {
  ULONG scan_type;       // non-zero: type 1
  USHORT obss[7];        // the peer's Overlapping BSS Scan Parameters, in element order
  ULONG intolerant40;
  ULONG oper_class;
  ULONG channel_count;   // at most 16 are sent
  UCHAR channels[WMI_OBSS_MAX_CHANNELS];
  ULONG ie_len;          // the IE bytes are copied only for 1..64
  UCHAR ie[WMI_OBSS_MAX_IE];
} wmi_obss_scan_req;
ULONG wmi_unified_vdev_obss_scan_enable_send(wmi_handle* wmi, ULONG vdev_id, const wmi_obss_scan_req* req);
ULONG wmi_unified_vdev_obss_scan_disable_send(wmi_handle* wmi, ULONG vdev_id);

// Name of a vdev parameter id as the set-parameter log prints it ("***UNKNOWN***" for others).
const char* wmi_vdev_param_name(ULONG id);
// Firmware phy mode of an 802.11 phy mode (0 outside 0..24).
ULONG wmi_fw_phymode(ULONG mode);
#define WMI_VDEV_START_REQUEST_BYTES 116u

// ----- Peer commands ---------------------------------------------------------------------------------------------
ULONG wmi_unified_peer_create_send(wmi_handle* wmi, const UCHAR* mac, ULONG vdev_id);
ULONG wmi_unified_peer_delete_send(wmi_handle* wmi, const UCHAR* mac, ULONG vdev_id);
ULONG wmi_unified_peer_flush_tids_send(wmi_handle* wmi, const UCHAR* mac, ULONG tid_bitmap, ULONG vdev_id);
ULONG wmi_unified_node_set_param(wmi_handle* wmi, const UCHAR* mac, ULONG param, ULONG value, ULONG vdev_id);
ULONG wmi_unified_node_add_wds_entry(wmi_handle* wmi, const UCHAR* wds_mac, const UCHAR* peer_mac);
ULONG wmi_unified_node_del_wds_entry(wmi_handle* wmi, const UCHAR* wds_mac);
// Firmware peers created and not deleted, per vdev id (all 32 ids have a counter).
#define WMI_PEER_COUNT_VDEVS 32u
UCHAR wmi_vdev_peer_count(ULONG vdev_id);
VOID wmi_vdev_peer_count_reset();

// ----- Key installation ------------------------------------------------------------------------------------------
// Firmware cipher of a key (0 for a delete and software keys, 7 for an integrity group key), or
// WMI_SEND_BAD_CIPHER for a cipher id of 8 or more.
ULONG wmi_key_fw_cipher(const ieee80211_key* key, BOOLEAN del);
ULONG wmi_unified_vdev_install_key_send(wmi_handle* wmi, ULONG vdev_id, ieee80211_key* key, const UCHAR* peer,
                                       ULONG def_keyid, ULONG del);
