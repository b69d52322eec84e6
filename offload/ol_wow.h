// Wake on wireless: the WoW state record of the offload device, the radio's WoW operation slots installed at
// attach, the wake-up host event, and the protocol offloads (ARP, neighbour solicitation, GTK rekey) that the
// firmware runs while the host sleeps.
#pragma once

#include <cstdarg>

#include "offload/ol_softc.h"
#include "offload/wmi_tlv.h"

#define OL_WOW_PATTERN_COUNT 22u
#define OL_WOW_PATTERN_BYTES 128u
#define OL_WOW_PATTERN_WIRE_BYTES 148u  // the caller's pattern and mask buffers, as sent
#define OL_WOW_PATTERN_SIZE_MAX 146u
#define OL_WOW_MAGIC_PATTERN_ID 22u
#define OL_WOW_PATTERN_TYPE_MAGIC 5
#define OL_WOW_PACKET_MAX 148u
#define OL_WOW_PACKET_ARRAY_MAX 152u
#define OL_WOW_PACKET_READ_MAX 128u
#define OL_WOW_OFFLOAD_ENTRIES 2u
#define OL_WOW_IGTK_KEY_MAX 32u
#define OL_WOW_GTK_STATUS_SIZE 64u
#define OL_WOW_GTK_STATUS_WAIT_MS 200u
#define OL_WOW_TAG 0x486E7643u  // "CvnH"

// WoW flags word bits (the NIC layer's selection).
#define OL_WOW_FLAG_GTK_OFFLOAD 0x100u
#define OL_WOW_FLAG_ARP_OFFLOAD 0x200u
#define OL_WOW_FLAG_NS_OFFLOAD 0x400u

// GTK offload command flags.
#define OL_GTK_OFFLOAD_ENABLE 0x01000000u
#define OL_GTK_OFFLOAD_DISABLE 0x02000000u
#define OL_GTK_OFFLOAD_REQUEST_STATUS 0x04000000u

// Firmware wake reasons.
#define OL_WOW_REASON_AP_ASSOC_LOST 1

typedef struct ol_wow_pattern {
  ULONG valid;
  UCHAR pattern[OL_WOW_PATTERN_BYTES];
  UCHAR mask[OL_WOW_PATTERN_BYTES];
  ULONG pattern_id;
  ULONG pattern_size;
} ol_wow_pattern;

typedef struct ol_wow_arp_entry {
  ULONG valid;
  ULONG id;
  UCHAR remote_ipv4[4];
  UCHAR host_ipv4[4];
  UCHAR mac[6];
} ol_wow_arp_entry;

typedef struct ol_wow_ns_entry {
  ULONG valid;
  ULONG id;
  UCHAR remote_ipv6[16];
  UCHAR solicited_node_ipv6[16];
  UCHAR mac[6];
  UCHAR target_ipv6[2][16];
} ol_wow_ns_entry;

typedef struct ol_wow_info {
  ULONG flags;
  ULONG wowWakeupReason;
  ol_wow_pattern patterns[OL_WOW_PATTERN_COUNT];
  // Written by the wake-up host event on the interrupt-service thread and polled by the NIC layer: the flag is
  // published last (release) and read first (acquire).
  UCHAR wake_event_received;
  UCHAR wake_event[20];
  ULONG wake_packet_len;
  UCHAR wake_packet[OL_WOW_PACKET_MAX];
  UCHAR wake_bitmap_info[16];
  ULONG enabled_vdevs;
  ULONG wake_event_words[3];
  // GTK offload entry.
  ULONG gtk_valid;
  ULONG gtk_id;
  UCHAR kck[16];
  UCHAR kek[16];
  ULONGLONG replay_counter;
  // GTK status from the firmware.
  ULONGLONG status_replay_counter;
  UCHAR igtk_keyix;
  UCHAR igtk_keylength;
  ULONGLONG igtk_pn;
  UCHAR igtk_key[OL_WOW_IGTK_KEY_MAX];
  ULONG rekey_info_received;  // the hand-over to the status requester (atomic)
  ol_wow_arp_entry arp[OL_WOW_OFFLOAD_ENTRIES];
  ol_wow_ns_entry ns[OL_WOW_OFFLOAD_ENTRIES];
} ol_wow_info;

// Caller records of the ARP and NS offloads (byte offsets of the NIC layer's records).
#define OL_WOW_ARP_RECORD_SIZE 18u
#define OL_WOW_NS_RECORD_SIZE 74u

ULONG ol_cvn_wow_attach(ol_cvn_softc* scn);
ULONG ol_cvn_wow_detach(ol_cvn_softc* scn);
PCSTR ol_wow_reason_name(ULONG reason);
int wow_wakeup_host_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
// One GTK offload status structure (params->data, `length` bytes): 1 taken, 0 ignored, all ones for none.
int wowoffload_gtk_status_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
VOID wow_dbg_dump_hex(const UCHAR* buffer, USHORT length);
VOID wow_dbg_dump_rows(const UCHAR* buffer, ULONG length, ULONG row);
ULONG ol_wow_get_gtk_vdev(ol_cvn_softc* scn);
VOID ol_wowoffload_clear_gtk_info(ol_cvn_softc* scn);

// The slot operations (radio slots are variadic: softc, then the words of each).
LONG_PTR ol_wow_enable(void* scn, ...);
LONG_PTR ol_wow_wakeup(void* scn, ...);
LONG_PTR ol_wow_add_wakeup_event(void* scn, ...);
LONG_PTR ol_wow_set_flags(void* scn, ...);
LONG_PTR ol_wow_get_flags(void* scn, ...);
LONG_PTR ol_wow_add_wakeup_pattern(void* scn, ...);
LONG_PTR ol_wow_add_wakeup_pattern_ext(void* scn, ...);
LONG_PTR ol_wow_remove_wakeup_pattern(void* scn, ...);
LONG_PTR ol_wow_get_wakeup_reason(void* scn, ...);
LONG_PTR ol_wow_get_wakeup_reason_ext(void* scn, ...);
LONG_PTR ol_wow_reset_wakeup_info(void* scn, ...);
LONG_PTR ol_wow_set_enabled_vdevs(void* scn, ...);
LONG_PTR ol_wow_get_enabled_vdevs(void* scn, ...);
LONG_PTR ol_wow_set_bip_war_flag(void* scn, ...);
LONG_PTR ol_wow_get_bip_war_flag(void* scn, ...);
LONG_PTR ol_wow_set_wakeup_event_info(void* scn, ...);
LONG_PTR ol_wow_wakeup_event_info(void* scn, ...);
LONG_PTR ol_wowoffload_set_arp_info(void* scn, ...);
LONG_PTR ol_wowoffload_set_ns_info(void* scn, ...);
LONG_PTR ol_wowoffload_install_arp_ns_info_to_target(void* scn, ...);
LONG_PTR ol_wowoffload_add_gtk_info(void* scn, ...);
LONG_PTR ol_wowoffload_remove_info(void* scn, ...);
LONG_PTR ol_wowoffload_install_gtk_info_to_target(void* scn, ...);
LONG_PTR ol_wowoffload_get_gtk_info_from_target(void* scn, ...);
LONG_PTR ol_wow_update_igtk(void* scn, ...);
LONG_PTR ol_wowoffload_get_param(void* scn, ...);
LONG_PTR ol_wow_enable_arp_offload(void* scn, ...);
LONG_PTR ol_wow_enable_ndp_offload(void* scn, ...);
LONG_PTR ol_wow_reset_arp_ndp(void* scn, ...);

// Shared by the WoW files: the softc and WoW record of a slot call, a TLV header word and the words of a slot call.
namespace ol_wow_detail {
inline ol_cvn_softc* Softc(void* p) { return static_cast<ol_cvn_softc*>(p); }
inline ol_wow_info* Info(ol_cvn_softc* scn) { return scn != nullptr ? scn->scn_wowInfo : nullptr; }
inline ULONG Tlv(ULONG tag, ULONG length) { return (tag << 16) | length; }
template <class T>
T Arg(va_list& ap) {
  return (T)va_arg(ap, ULONG_PTR);
}
}  // namespace ol_wow_detail
