// Wake on wireless: the WoW record, the radio's WoW slots, wake events and patterns, the enable and host-wakeup
// commands and the wake-up host event that stores the wake reason and the wake packet.
#include "offload/ol_wow.h"

#include <cstdio>
#include <cstring>

#include "core/tracked_memory.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_ids.h"
#include "offload/wmi_unified.h"
#include "umac/core/radio_ops.h"
#include "umac/mgmt/mlme_api.h"

namespace {

using namespace ol_wow_detail;

using ol_wire::kAllOnes;
// The NTSTATUS for insufficient resources, kept apart from kAllOnes so that a failed command
// allocation can be told from a refused one. The slots return LONG_PTR, where on a 64-bit host
// both words are positive, so compare them as 32-bit values.
constexpr ULONG kWowNoBuffer = 0xC000009Au;
constexpr ULONG kTagArrayStruc = 18, kTagArrayUint32 = 16;



// Folds each send failure into all ones, so the firmware layer's own error codes do not reach the
// slots' callers.
ULONG SendResult(ULONG r) { return r == 0 ? 0 : kAllOnes; }

// Makes ol_wow_get_wakeup_reason_ext fail until the next wake event. wowWakeupReason is not
// touched, so ol_wow_get_wakeup_reason goes on returning the last reason.
void ClearWakeState(ol_wow_info* w) {
  __atomic_store_n(&w->wake_event_received, (UCHAR)0, __ATOMIC_RELEASE);
  std::memset(w->wake_event, 0, sizeof(w->wake_event));
  w->wake_packet_len = 0;
  std::memset(w->wake_packet, 0, sizeof(w->wake_packet));
  std::memset(w->wake_bitmap_info, 0, sizeof(w->wake_bitmap_info));
}

using ieee80211_slot = ieee80211_op_generic ieee80211_radio::*;
using WowStub = ieee80211_stub<ieee80211_op_generic>;

// The slots this module owns, with what attach installs in each.
struct WowSlotEntry {
  ieee80211_slot slot;
  ieee80211_op_generic op;
};
// Attach and detach both walk this table, so a slot added here is installed and cleared without
// further code. Entries with a WowStub function give a fixed answer and need no WoW record.
const WowSlotEntry kSlots[] = {
    {&ieee80211_radio::ic_wow_is_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_enable, ol_wow_enable},
    {&ieee80211_radio::ic_wow_wakeup, ol_wow_wakeup},
    {&ieee80211_radio::ic_wow_add_wakeup_event, ol_wow_add_wakeup_event},
    {&ieee80211_radio::ic_wow_set_flags, ol_wow_set_flags},
    {&ieee80211_radio::ic_wow_get_flags, ol_wow_get_flags},
    {&ieee80211_radio::ic_wow_add_pattern, ol_wow_add_wakeup_pattern},
    {&ieee80211_radio::ic_wow_add_pattern_mask, ol_wow_add_wakeup_pattern_ext},
    {&ieee80211_radio::ic_wow_remove_pattern, ol_wow_remove_wakeup_pattern},
    {&ieee80211_radio::ic_wow_reserved_a, WowStub::zero},
    {&ieee80211_radio::ic_wow_get_wakeup_reason, ol_wow_get_wakeup_reason},
    {&ieee80211_radio::ic_wow_get_wakeup_reason_ext, ol_wow_get_wakeup_reason_ext},
    {&ieee80211_radio::ic_wow_reserved_b, WowStub::zero},
    {&ieee80211_radio::ic_wow_set_assoc_id, WowStub::nothing},
    {&ieee80211_radio::ic_wow_reserved_c, WowStub::nothing},
    {&ieee80211_radio::ic_wow_reserved_d, WowStub::zero},
    {&ieee80211_radio::ic_wow_reset_wakeup_info, ol_wow_reset_wakeup_info},
    {&ieee80211_radio::ic_wow_set_enabled_vdevs, ol_wow_set_enabled_vdevs},
    {&ieee80211_radio::ic_wow_get_enabled_vdevs, ol_wow_get_enabled_vdevs},
    {&ieee80211_radio::ic_wow_proto_offload_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_arp_offload_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_ns_offload_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_gtk_rekey_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_4way_offload_supported, WowStub::one},
    {&ieee80211_radio::ic_wow_num_arp_addrs, WowStub::two},
    {&ieee80211_radio::ic_wow_num_ns_addrs, WowStub::two},
    {&ieee80211_radio::ic_wow_set_arp_info, ol_wowoffload_set_arp_info},
    {&ieee80211_radio::ic_wow_set_ns_info, ol_wowoffload_set_ns_info},
    {&ieee80211_radio::ic_wow_install_arp_ns_info, ol_wowoffload_install_arp_ns_info_to_target},
    {&ieee80211_radio::ic_wow_add_gtk_info, ol_wowoffload_add_gtk_info},
    {&ieee80211_radio::ic_wow_remove_offload_info, ol_wowoffload_remove_info},
    {&ieee80211_radio::ic_wow_install_gtk_info, ol_wowoffload_install_gtk_info_to_target},
    {&ieee80211_radio::ic_wow_read_gtk_info, ol_wowoffload_get_gtk_info_from_target},
    {&ieee80211_radio::ic_wow_update_igtk, ol_wow_update_igtk},
    {&ieee80211_radio::ic_wow_set_bip_workaround, ol_wow_set_bip_war_flag},
    {&ieee80211_radio::ic_wow_get_bip_workaround, ol_wow_get_bip_war_flag},
    {&ieee80211_radio::ic_wow_offload_param_query, ol_wowoffload_get_param},
    {&ieee80211_radio::ic_wow_set_wake_event_info, ol_wow_set_wakeup_event_info},
    {&ieee80211_radio::ic_wow_get_wake_event_info, ol_wow_wakeup_event_info},
    {&ieee80211_radio::ic_wow_enable_arp_offload, ol_wow_enable_arp_offload},
    {&ieee80211_radio::ic_wow_enable_ndp_offload, ol_wow_enable_ndp_offload},
    {&ieee80211_radio::ic_wow_reset_arp_ndp_offload, ol_wow_reset_arp_ndp},
};

}  // namespace

// ----- Attach and detach ----------------------------------------------------------------------------------------

ULONG ol_cvn_wow_attach(ol_cvn_softc* scn) {
  auto* w = (ol_wow_info*)MpAllocateMemory(nullptr, sizeof(ol_wow_info), OL_WOW_TAG, 16, __func__, __LINE__, 0);
  if (w == nullptr) {
    OL_LOG("%s: wowInfo allocation failed\n", "ol_cvn_wow_attach");
    return kAllOnes;
  }
  // The zeroed record has each pattern entry free and no wake event received.
  std::memset(w, 0, sizeof(*w));
  // Stored before the handlers are registered, because wow_wakeup_host_event gives up when it
  // finds no record.
  scn->scn_wowInfo = w;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_WOW_WAKEUP_HOST_EVENTID, wow_wakeup_host_event, nullptr);
  for (const WowSlotEntry& e : kSlots) scn->radio.*e.slot = e.op;
  scn->bip_war_flag = 0;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_GTK_OFFLOAD_STATUS_EVENTID, wowoffload_gtk_status_event,
                                     nullptr);
  return 0;
}

ULONG ol_cvn_wow_detach(ol_cvn_softc* scn) {
  // Makes a second detach, or one after a failed attach, do nothing.
  if (scn == nullptr || scn->scn_wowInfo == nullptr) return 0;
  MpFreeMemory(scn->scn_wowInfo);
  scn->scn_wowInfo = nullptr;
  wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_WOW_WAKEUP_HOST_EVENTID);
  // After this the slots are null, which is why the wake-up event tests a slot before calling it.
  for (const WowSlotEntry& e : kSlots) scn->radio.*e.slot = nullptr;
  scn->bip_war_flag = 0;
  wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_GTK_OFFLOAD_STATUS_EVENTID);
  return 0;
}

PCSTR ol_wow_reason_name(ULONG reason) {
  // The cast lets a reason of 0xFFFFFFFF match -1. The names end in a newline of their own, which
  // callers must allow for in their log formats.
  switch ((LONG)reason) {
    case -1: return "WOW_REASON_UNSPECIFIED\n";
    case 0: return "WOW_REASON_NLOD\n";
    case 1: return "WOW_REASON_AP_ASSOC_LOST\n";
    case 2: return "WOW_REASON_LOW_RSSI\n";
    case 3: return "WOW_REASON_DEAUTH_RECVD\n";
    case 4: return "WOW_REASON_DISASSOC_RECVD\n";
    case 5: return "WOW_REASON_GTK_HS_ERR\n";
    case 6: return "WOW_REASON_EAP_REQ\n";
    case 7: return "WOW_REASON_FOURWAY_HS_RECV\n";
    case 8: return "WOW_REASON_TIMER_INTR_RECV\n";
    case 9: return "WOW_REASON_PATTERN_MATCH_FOUND\n";
    case 10: return "WOW_REASON_RECV_MAGIC_PATTERN\n";
    case 255: return "WOW_REASON_DEBUG_TEST\n";
    default: return "Invalid Wake Reason\n";
  }
}

// ----- Wake events, flags and patterns ------------------------------------------------------------------------------

LONG_PTR ol_wow_add_wakeup_event(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG bitmap = Arg<ULONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  // The size counts the 4-byte TLV header and the length in the header does not: 16 bytes here, 12
  // in the Tlv call. The other commands in this file follow the same rule.
  WmiCmd cmd(scn->wmi_handle, 16);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_add_wakeup_event");
    return kWowNoBuffer;
  }
  cmd.Put(0, Tlv(0x89, 12));
  cmd.Put(4, ol_wow_get_gtk_vdev(scn));
  cmd.Put(8, 1);
  cmd.Put(12, bitmap);
  const ULONG r = cmd.Send(WMI_WOW_ENABLE_DISABLE_WAKE_EVENT_CMDID);
  OL_LOG("(WOW)Add wake up event map 0x%x \n", bitmap);
  return SendResult(r);
}

LONG_PTR ol_wow_set_flags(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG flags = Arg<ULONG>(ap);
  va_end(ap);
  // Without a record the flags are dropped and the caller still gets 0.
  if (ol_wow_info* w = Info(Softc(p))) w->flags = flags;
  return 0;
}

LONG_PTR ol_wow_get_flags(void* p, ...) {
  ol_wow_info* w = Info(Softc(p));
  return w != nullptr ? w->flags : 0;
}

// Records the pattern in a free table entry and sends it to the firmware under that entry's index.
// Pattern and mask must be readable for both OL_WOW_PATTERN_BYTES, which are stored, and
// OL_WOW_PATTERN_WIRE_BYTES, which are sent.
LONG_PTR ol_wow_add_wakeup_pattern(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto* pattern = Arg<const UCHAR*>(ap);
  const auto* mask = Arg<const UCHAR*>(ap);
  ULONG size = Arg<ULONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) {
    OL_LOG("%s: scn->scn_wowInfo is NULL", "ol_wow_add_wakeup_pattern");
    return kAllOnes;
  }
  if (pattern == nullptr || mask == nullptr) return kAllOnes;
  // The same pattern and mask already in the table count as success, and no command goes out. The
  // size is not compared, so adding them with another size changes nothing.
  for (const ol_wow_pattern& e : w->patterns) {
    if (e.valid && std::memcmp(e.pattern, pattern, OL_WOW_PATTERN_BYTES) == 0 &&
        std::memcmp(e.mask, mask, OL_WOW_PATTERN_BYTES) == 0) {
      OL_LOG("Pattern added already \n");
      return 0;
    }
  }
  // The first free entry is taken. Its index doubles as the firmware's pattern id, so
  // ol_wow_remove_wakeup_pattern must find the same entry to delete the right one.
  ULONG index = 0;
  while (index < OL_WOW_PATTERN_COUNT && w->patterns[index].valid) index++;
  if (index == OL_WOW_PATTERN_COUNT) {
    OL_LOG("Error : All the %d pattern are in use. Cannot add a new pattern \n", OL_WOW_PATTERN_COUNT);
    return kAllOnes;
  }
  OL_LOG("Pattern added to entry %d \n", index);
  ol_wow_pattern& e = w->patterns[index];
  std::memcpy(e.mask, mask, OL_WOW_PATTERN_BYTES);
  std::memcpy(e.pattern, pattern, OL_WOW_PATTERN_BYTES);
  e.pattern_id = index;
  e.valid = 1;
  e.pattern_size = size;
  WmiCmd cmd(scn->wmi_handle, 360);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_add_wakeup_pattern");
    return kWowNoBuffer;
  }
  // Only the size sent to the firmware is cut; the table entry keeps the size the caller gave.
  if (size > OL_WOW_PATTERN_SIZE_MAX) size = OL_WOW_PATTERN_SIZE_MAX;
  const ULONG vdev = ol_wow_get_gtk_vdev(scn);
  cmd.Put(0, Tlv(0xB3, 12));
  cmd.Put(4, vdev);
  cmd.Put(8, index);
  cmd.Put(12, 0);
  // The lengths nest: two 148-byte blocks and four words make 312, and the inner header brings the
  // array to 316. The blocks start at 24 and 172, the words at 320. If a block size changes, both
  // lengths, the later offsets and the command size change with it.
  cmd.Put(16, Tlv(kTagArrayStruc, 316));
  cmd.Put(20, Tlv(0xB4, 312));
  cmd.PutBytes(24, pattern, OL_WOW_PATTERN_WIRE_BYTES);
  cmd.PutBytes(172, mask, OL_WOW_PATTERN_WIRE_BYTES);
  cmd.Put(320, 0);
  cmd.Put(324, size);
  cmd.Put(328, size);
  cmd.Put(332, index);
  // Empty arrays hold the places of the pattern kinds not used here. The bitmap pattern fills the
  // first of four structure arrays; the magic pattern in ol_wow_add_wakeup_pattern_ext fills the
  // fourth.
  cmd.Put(336, Tlv(kTagArrayStruc, 0));
  cmd.Put(340, Tlv(kTagArrayStruc, 0));
  cmd.Put(344, Tlv(kTagArrayStruc, 0));
  cmd.Put(348, Tlv(kTagArrayUint32, 0));
  cmd.Put(352, Tlv(kTagArrayUint32, 4));
  cmd.Put(356, 0);
  OL_LOG("%s: dump the information of WOW_BITMAP_PATTERN_T:\n", "ol_wow_add_wakeup_pattern");
  // A second copy of the pattern body for the log only; a change to the command's layout has to be
  // repeated here.
  UCHAR dump[316] = {};
  std::memcpy(dump, pattern, OL_WOW_PATTERN_WIRE_BYTES);
  std::memcpy(dump + OL_WOW_PATTERN_WIRE_BYTES, mask, OL_WOW_PATTERN_WIRE_BYTES);
  const ULONG tail[4] = {0, size, size, index};
  std::memcpy(dump + 2 * OL_WOW_PATTERN_WIRE_BYTES, tail, sizeof(tail));
  wow_dbg_dump_rows(dump, sizeof(dump), 16);
  OL_LOG("%s: vdev_id=%d, pattern_id=%d, pattern_type=%d\n", "ol_wow_add_wakeup_pattern", vdev, index, 0);
  return SendResult(cmd.Send(WMI_WOW_ADD_WAKE_PATTERN_CMDID));
}

// Sends a pattern without a bitmap: the magic pattern, or for another type a command with only
// empty arrays. Nothing is stored in the pattern table, so there is no duplicate check and no
// entry is used up.
LONG_PTR ol_wow_add_wakeup_pattern_ext(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto* mac = Arg<const UCHAR*>(ap);
  const LONG type = Arg<LONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  const bool magic = type == OL_WOW_PATTERN_TYPE_MAGIC;
  // The magic form is 12 bytes longer: the 4-byte header of its structure and 8 bytes for the MAC
  // address.
  WmiCmd cmd(scn->wmi_handle, magic ? 48 : 36);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_add_wakeup_pattern_ext");
    return kWowNoBuffer;
  }
  cmd.Put(0, Tlv(0xB3, 12));
  cmd.Put(4, ol_wow_get_gtk_vdev(scn));
  if (magic) {
    cmd.Put(8, OL_WOW_MAGIC_PATTERN_ID);
    cmd.Put(12, OL_WOW_PATTERN_TYPE_MAGIC);
    // Three empty arrays at 16, 20 and 24 put the magic pattern in the fourth place, at 28.
    for (ULONG off = 16; off < 28; off += 4) cmd.Put(off, Tlv(kTagArrayStruc, 0));
    cmd.Put(28, Tlv(kTagArrayStruc, 12));
    cmd.Put(32, Tlv(0xB7, 8));
    if (mac != nullptr) {
      // The six address bytes go in as four and two, filling the first word and half of the
      // second.
      cmd.PutBytes(36, mac, 4);
      cmd.PutBytes(40, mac + 4, 2);
    }
    cmd.Put(44, Tlv(kTagArrayUint32, 0));
  } else {
    // Here all four structure arrays, at 16 to 28, are empty.
    for (ULONG off = 16; off < 32; off += 4) cmd.Put(off, Tlv(kTagArrayStruc, 0));
    cmd.Put(32, Tlv(kTagArrayUint32, 0));
  }
  return SendResult(cmd.Send(WMI_WOW_ADD_WAKE_PATTERN_CMDID));
}

// Frees the entry whose pattern and mask both match in full, then deletes it in the firmware by
// its index. A null pattern or mask matches nothing and ends as "not found".
LONG_PTR ol_wow_remove_wakeup_pattern(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto* pattern = Arg<const UCHAR*>(ap);
  const auto* mask = Arg<const UCHAR*>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) {
    OL_LOG("%s: scn->scn_wowInfo is NULL", "ol_wow_remove_wakeup_pattern");
    return kAllOnes;
  }
  OL_LOG("%s: Remove wake up pattern \n", "ol_wow_remove_wakeup_pattern");
  ULONG index = 0;
  while (index < OL_WOW_PATTERN_COUNT &&
         !(w->patterns[index].valid && pattern != nullptr && mask != nullptr &&
           std::memcmp(w->patterns[index].pattern, pattern, OL_WOW_PATTERN_BYTES) == 0 &&
           std::memcmp(w->patterns[index].mask, mask, OL_WOW_PATTERN_BYTES) == 0)) {
    index++;
  }
  if (index == OL_WOW_PATTERN_COUNT) {
    OL_LOG("%s : Error : Pattern not found \n", "ol_wow_remove_wakeup_pattern");
    return kAllOnes;
  }
  ol_wow_pattern& e = w->patterns[index];
  // Clearing valid is what frees the entry for the next add; pattern_id and pattern_size stay
  // behind and are overwritten then.
  e.valid = 0;
  std::memset(e.pattern, 0, sizeof(e.pattern));
  std::memset(e.mask, 0, sizeof(e.mask));
  OL_LOG("Pattern Removed from entry %d \n", index);
  WmiCmd cmd(scn->wmi_handle, 16);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_remove_wakeup_pattern");
    return kWowNoBuffer;
  }
  cmd.Put(0, Tlv(0x88, 12));
  cmd.Put(4, ol_wow_get_gtk_vdev(scn));
  cmd.Put(8, index);
  cmd.Put(12, 0);
  return SendResult(cmd.Send(WMI_WOW_DEL_WAKE_PATTERN_CMDID));
}

// ----- Enable, wake-up and the stored wake state -------------------------------------------------------------------

LONG_PTR ol_wow_enable(void* p, ...) {
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) {
    OL_LOG("%s: scn->scn_wowInfo is NULL", "ol_wow_enable");
    return kAllOnes;
  }
  // Old wake data goes before the command is sent, so whatever ol_wow_get_wakeup_reason_ext
  // returns later belongs to a wake after this call. It is lost even if the command then fails.
  ClearWakeState(w);
  WmiCmd cmd(scn->wmi_handle, 12);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_enable");
    return kWowNoBuffer;
  }
  cmd.Put(0, Tlv(0x77, 8));
  cmd.Put(4, 1);
  cmd.Put(8, 0);
  const ULONG r = cmd.Send(WMI_WOW_ENABLE_CMDID);
  OL_LOG("ol_wow_enable result: %d\n", r);
  return SendResult(r);
}

LONG_PTR ol_wow_reset_wakeup_info(void* p, ...) {
  if (ol_wow_info* w = Info(Softc(p))) ClearWakeState(w);
  return 0;
}

// Tells the firmware that the host is awake. It does not use the WoW record, so it works without
// one.
LONG_PTR ol_wow_wakeup(void* p, ...) {
  ol_cvn_softc* scn = Softc(p);
  WmiCmd cmd(scn->wmi_handle, 8);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wow_wakeup");
    return kWowNoBuffer;
  }
  cmd.Put(0, Tlv(0x78, 4));
  cmd.Put(4, 0);
  const ULONG r = cmd.Send(WMI_WOW_HOSTWAKEUP_FROM_SLEEP_CMDID);
  OL_LOG("ol_wow_wakeup result: %d\n", r);
  return SendResult(r);
}

LONG_PTR ol_wow_get_wakeup_reason(void* p, ...) {
  ol_wow_info* w = Info(Softc(p));
  if (w == nullptr) {
    OL_LOG("%s: scn->scn_wowInfo is NULL", "ol_wow_get_wakeup_reason");
    // 0 is also the value of WOW_REASON_NLOD, so a caller cannot tell a missing record from that
    // reason.
    return 0;
  }
  return w->wowWakeupReason;
}

// Copies out the last wake event. Each output pointer may be null, but all four must be passed,
// because they are read from the argument list by position.
LONG_PTR ol_wow_get_wakeup_reason_ext(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  auto* event = Arg<UCHAR*>(ap);
  auto* packet = Arg<UCHAR*>(ap);
  auto* length = Arg<PULONG>(ap);
  auto* bitmap = Arg<UCHAR*>(ap);
  va_end(ap);
  ol_wow_info* w = Info(Softc(p));
  if (w == nullptr) {
    OL_LOG("%s: wowInfo is NULL", "ol_wow_get_wakeup_reason_ext");
    return kAllOnes;
  }
  // The acquire load pairs with the release store at the end of wow_wakeup_host_event: once the
  // flag reads 1, the data stored before it is visible too.
  if (__atomic_load_n(&w->wake_event_received, __ATOMIC_ACQUIRE) == 0) return kAllOnes;
  if (event != nullptr) std::memcpy(event, w->wake_event, sizeof(w->wake_event));
  // The length is cut to OL_WOW_PACKET_READ_MAX, which is the room the packet buffer needs.
  // Without a length pointer the packet is not copied at all, as the caller could not know how
  // much arrived.
  if (length != nullptr) {
    *length = w->wake_packet_len < OL_WOW_PACKET_READ_MAX ? w->wake_packet_len : OL_WOW_PACKET_READ_MAX;
    if (packet != nullptr) std::memcpy(packet, w->wake_packet, *length);
  }
  if (bitmap != nullptr) std::memcpy(bitmap, w->wake_bitmap_info, sizeof(w->wake_bitmap_info));
  return 0;
}

LONG_PTR ol_wow_set_enabled_vdevs(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG mask = Arg<ULONG>(ap);
  va_end(ap);
  if (ol_wow_info* w = Info(Softc(p))) w->enabled_vdevs = mask;
  // Returns 1 with or without a record, unlike the flag setter, which returns 0.
  return 1;
}

LONG_PTR ol_wow_get_enabled_vdevs(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  auto* mask = Arg<PULONG>(ap);
  va_end(ap);
  ol_wow_info* w = Info(Softc(p));
  // With no record the caller's mask is left as it was, and the result is still 1, so the caller
  // should initialise it.
  if (w != nullptr && mask != nullptr) *mask = w->enabled_vdevs;
  return 1;
}

LONG_PTR ol_wow_set_bip_war_flag(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG value = Arg<ULONG>(ap);
  va_end(ap);
  // Atomic because the wake-up event handler also writes this flag, through the slot, while others
  // may be reading it.
  __atomic_store_n(&Softc(p)->bip_war_flag, value, __ATOMIC_RELEASE);
  return 0;
}

LONG_PTR ol_wow_get_bip_war_flag(void* p, ...) { return __atomic_load_n(&Softc(p)->bip_war_flag, __ATOMIC_ACQUIRE); }

LONG_PTR ol_wow_set_wakeup_event_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  ULONG words[3];
  // The loop takes the three words in the order passed, and ol_wow_wakeup_event_info hands them
  // back in the same order.
  for (ULONG& word : words) word = Arg<ULONG>(ap);
  va_end(ap);
  if (ol_wow_info* w = Info(Softc(p))) std::memcpy(w->wake_event_words, words, sizeof(words));
  return 0;
}

// Returns the three words stored by ol_wow_set_wakeup_event_info, not data from the firmware's
// wake event. Null pointers are skipped, but three must be passed.
LONG_PTR ol_wow_wakeup_event_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  PULONG out[3];
  for (PULONG& o : out) o = Arg<PULONG>(ap);
  va_end(ap);
  ol_wow_info* w = Info(Softc(p));
  if (w == nullptr) return 0;
  for (ULONG i = 0; i < 3; i++) {
    if (out[i] != nullptr) *out[i] = w->wake_event_words[i];
  }
  return 0;
}

// ----- The wake-up host event ------------------------------------------------------------------------------------

int wow_wakeup_host_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID context) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer\n", "wow_wakeup_host_event");
    return 1;
  }
  ol_wow_info* w = Info(scn);
  if (w == nullptr) return 1;
  // The parameter check guarantees the 20 fixed bytes and whole array elements.
  const auto* fixed = (const UCHAR*)params[0].data;
  ULONG vdev_id, reason, data_len;
  std::memcpy(&vdev_id, fixed + 4, 4);
  std::memcpy(&reason, fixed + 12, 4);
  std::memcpy(&data_len, fixed + 16, 4);
  w->wowWakeupReason = reason;
  std::memcpy(w->wake_event, fixed, sizeof(w->wake_event));
  OL_LOG("(WOW) wowInfo->wowWakeupReason = %u %s event->data_len = %u", reason, ol_wow_reason_name(reason), data_len);
  // The parameters are found by position: 0 fixed part, 1 bitmap, 2 packet, 4 GTK status. Absent
  // ones have no data or a count of 0.
  const wmitlv_param_entry& bitmap = params[1];
  if (bitmap.data != nullptr && bitmap.count > 0) {
    OL_LOG("(WOW) WOW_EVENT_INFO_TYPE_BITMAP info present");
    std::memcpy(w->wake_bitmap_info, bitmap.data, sizeof(w->wake_bitmap_info));
  }
  if (reason == OL_WOW_REASON_AP_ASSOC_LOST) {
    OL_LOG("(WOW) Beacon miss indication on vdev %x\n", vdev_id);
    // The beacon miss goes into the 802.11 core: only to a vap still one of the radio's vaps, held whole while it
    // runs (a deletion meanwhile finishes once the notification returns).
    ol_vap_ref ref(scn, vdev_id, true);
    if (ieee80211_vap* vap = ref.vap()) {
      OL_LOG("(WOW) ieee80211_mlme_sta_bmiss_ind \n");
      mlme_sta_bmiss_ind(vap);
    }
  } else {
    OL_LOG("(WOW) event->wake_reason = %d\n", reason);
  }
  const wmitlv_param_entry& packet = params[2];
  if (packet.data != nullptr && packet.count > 0) {
    if (packet.count > OL_WOW_PACKET_ARRAY_MAX) {
      // The wake itself still counts: a reader gets the event with a packet length of 0.
      w->wake_packet_len = 0;
      OL_LOG("(WOW) Wake up content is too large to save in the host buffer.\n");
    } else {
      // The array starts with a 4-byte length, which is not trusted beyond what arrived: a count
      // of 104 leaves 100 bytes, so a stated length of 150 becomes 100. OL_WOW_PACKET_MAX then
      // bounds the copy. An array under four bytes gives length 0.
      ULONG len = 0;
      if (packet.count >= 4) std::memcpy(&len, packet.data, 4);
      const ULONG held = packet.count >= 4 ? packet.count - 4 : 0;
      if (len > held) len = held;
      if (len > OL_WOW_PACKET_MAX) len = OL_WOW_PACKET_MAX;
      std::memcpy(w->wake_packet, (const UCHAR*)packet.data + 4, len);
      w->wake_packet_len = len;
      OL_LOG("(WOW) WOW_EVENT_INFO_TYPE_PACKET present");
      OL_LOG("(WOW) data_len = %u", len);
    }
  }
  const wmitlv_param_entry& gtk = params[4];
  if (gtk.data != nullptr && gtk.count > 0) {
    for (ULONG i = 0; i < gtk.count; i++) {
      // Each status is wrapped as a one-element parameter, so the handler attach registers for the
      // separate GTK status event can take it unchanged.
      wmitlv_param_entry one = {(UCHAR*)gtk.data + i * OL_WOW_GTK_STATUS_SIZE, 1, 0};
      wowoffload_gtk_status_event(scn, &one, OL_WOW_GTK_STATUS_SIZE, context);
    }
    // Runs once, after all statuses have been handled.
    if (scn->radio.ic_wow_update_igtk != nullptr) scn->radio.ic_wow_update_igtk(scn);
  }
  // Must stay behind the stores of the wake data: the release order is what lets
  // ol_wow_get_wakeup_reason_ext read the record without a lock.
  __atomic_store_n(&w->wake_event_received, (UCHAR)1, __ATOMIC_RELEASE);
  // Puts the BIP flag back to 0 after each wake event that gets this far.
  if (scn->radio.ic_wow_set_bip_workaround != nullptr) scn->radio.ic_wow_set_bip_workaround(scn, (ULONG_PTR)0);
  return 0;
}

// ----- Debug dumps ------------------------------------------------------------------------------------------------

VOID wow_dbg_dump_hex(const UCHAR* buffer, USHORT length) {
  if (buffer == nullptr) {
    OL_LOG("%s, buffer is NULL", "wow_dbg_dump_hex");
    return;
  }
  char line[512];
  ULONG n = length;
  // 170 bytes are the most that fit: at three characters each they take 510, and the newline and
  // terminator fill the 512-byte line. Longer input is cut without notice, so use
  // wow_dbg_dump_rows for it.
  if (3u * n >= 511u) n = 170;
  ULONG at = 0;
  // Each byte adds exactly three characters; the terminator snprintf writes is overwritten by the
  // next byte or by the newline.
  for (ULONG i = 0; i < n; i++) at += (ULONG)std::snprintf(line + at, sizeof(line) - at, "%02X ", buffer[i]);
  line[at++] = '\n';
  line[at] = '\0';
  OL_LOG("%s", line);
}

VOID wow_dbg_dump_rows(const UCHAR* buffer, ULONG length, ULONG row) {
  // A row of 0 would never advance the loop.
  if (row == 0) return;
  for (ULONG at = 0; at < length; at += row) {
    // The last row may be shorter: the 316-byte pattern dump at 16 per row gives 19 full rows and
    // one of 12.
    const ULONG n = length - at < row ? length - at : row;
    wow_dbg_dump_hex(buffer != nullptr ? buffer + at : nullptr, (USHORT)n);
  }
}
