// Receive coalescing filters and chatter mode: the filters the station programs while the system is awake, the
// firmware's match count (asked for and polled for up to 199 ms), and the chatter mode that switches coalescing.
#include "offload/ol_chatter.h"

#include <cstdarg>
#include <cstring>

#include "core/tracked_memory.h"
#include "offload/ol_log.h"
#include "offload/ol_wire.h"
#include "offload/ol_wow.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_ids.h"
#include "offload/wmi_unified.h"
#include "platform/ndis/ndis.h"

namespace {

using ol_wow_detail::Arg;
using ol_wow_detail::Softc;
using ol_wow_detail::Tlv;

using ol_wire::kAllOnes;
constexpr ULONG kChatterNoBuffer = 0xC000009Au;
constexpr ULONG kBadMode = 0x3FFFFFF3u;
constexpr ULONG kChatterTag = 0x486E7643u;  // "CvnH"
// The length is the fixed part plus room for five tests: 32 + 5 * 28 = 172. A test's 28 bytes are
// three words (offset, length, operation), 8 value bytes and 8 mask bytes. Raising
// OL_D0PC_MAX_TEST_FIELDS or OL_D0PC_TEST_BYTES means changing these numbers and the header
// lengths in ol_d0pc_rxfilter_set too.
constexpr ULONG kFilterLength = 172, kFieldsAt = 32, kFieldSize = 28;
// Smallest answer that holds the count: four bytes starting at byte 8.
constexpr ULONG kMatchCountLength = 12;

ol_chatter_info* ChatterInfo(ol_cvn_softc* scn) { return scn != nullptr ? scn->scn_chatter : nullptr; }

using ChatterSlot = LONG_PTR (*)(void*, ...);
struct ChatterSlotEntry {
  ieee80211_op_generic ieee80211_radio::*slot;
  ChatterSlot op;
};
// Attach fills these slots and detach clears them from the same table, so an entry added here is
// handled on both sides.
const ChatterSlotEntry kCoalescingSlots[] = {
    {&ieee80211_radio::ic_d0pc_rxfilter_getcount, ol_d0pc_rxfilter_getcount},
    {&ieee80211_radio::ic_d0pc_rxfilter_clear, ol_d0pc_rxfilter_clear},
    {&ieee80211_radio::ic_d0pc_rxfilter_set, ol_d0pc_rxfilter_set},
};

}  // namespace

// The handler is registered last, once the zeroed record is in place, because an answer can only
// be delivered into that record. When the allocation fails, neither the slots nor the handler are
// touched.
ULONG ol_cvn_chatter_attach(ol_cvn_softc* scn) {
  auto* c = (ol_chatter_info*)MpAllocateMemory(nullptr, sizeof(ol_chatter_info), kChatterTag, 16, __func__, __LINE__,
                                               0);
  if (c == nullptr) {
    OL_LOG("%s: d0pc Info allocation failed\n", "ol_cvn_chatter_attach");
    return kAllOnes;
  }
  std::memset(c, 0, sizeof(*c));
  scn->scn_chatter = c;
  scn->radio.ic_chatter_set_mode = ol_cvn_chatter_set_mode;
  for (const ChatterSlotEntry& e : kCoalescingSlots) scn->radio.*e.slot = e.op;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_CHATTER_PC_QUERY_EVENTID, wmi_unified_get_D0PC_match_count,
                                     nullptr);
  return 0;
}

ULONG ol_cvn_chatter_detach(ol_cvn_softc* scn) {
  if (scn == nullptr) return 0;
  if (scn->scn_chatter != nullptr) MpFreeMemory(scn->scn_chatter);
  // With the pointer null, ChatterInfo makes the count query and the event handler refuse instead
  // of using the freed record.
  scn->scn_chatter = nullptr;
  for (const ChatterSlotEntry& e : kCoalescingSlots) scn->radio.*e.slot = nullptr;
  wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_CHATTER_PC_QUERY_EVENTID);
  scn->radio.ic_chatter_set_mode = nullptr;
  return 0;
}

// The mode is read as a pointer-sized variadic word and cut to 32 bits; anything outside 0..2 is
// refused before a command is allocated.
LONG_PTR ol_cvn_chatter_set_mode(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto mode = (LONG)Arg<LONG_PTR>(ap);
  va_end(ap);
  if (mode < 0 || mode > 2) return kBadMode;
  ol_cvn_softc* scn = Softc(p);
  OL_LOG("%s:set chatter mode=%d\n", "ol_cvn_chatter_set_mode", (int)mode);
  WmiCmd cmd(scn->wmi_handle, 8);
  if (!cmd.ok()) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_cvn_chatter_set_mode");
    return kAllOnes;
  }
  cmd.Put(0, Tlv(0x94, 4));
  cmd.Put(4, (ULONG)mode);
  return cmd.Send(WMI_CHATTER_SET_MODE_CMDID);
}

// Sends the command at its full 172 bytes however many tests are used; word 28 tells how many of
// the five places are filled.
LONG_PTR ol_d0pc_rxfilter_set(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto* filter = Arg<const ol_d0pc_rxfilter*>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  WmiCmd cmd(scn->wmi_handle, kFilterLength);
  if (!cmd.ok()) return kChatterNoBuffer;
  cmd.Put(0, Tlv(0xBA, 4));
  cmd.Put(4, 1);
  // Each header carries the number of bytes after it: 172 - 12 = 160 here, and 172 - 16 = 156 for
  // the nested one.
  cmd.Put(8, Tlv(18, 160));
  cmd.Put(12, Tlv(0xB9, 156));
  cmd.Put(16, filter->filter_id);
  cmd.Put(20, filter->parameter);
  cmd.Put(24, filter->packet_type);
  // Empty fields are left out: the others are placed one after the other from field 0.
  ULONG placed = 0;
  // The limit keeps the loop inside both the record's array and the command, since a sixth test
  // would start at 32 + 5 * 28 = 172, the command's end.
  const ULONG count = filter->field_count < OL_D0PC_MAX_TEST_FIELDS ? filter->field_count : OL_D0PC_MAX_TEST_FIELDS;
  for (ULONG i = 0; i < count; i++) {
    const ol_d0pc_test_field& f = filter->fields[i];
    if (f.length == 0) continue;
    // With lengths 2, 0 and 4, the third test has placed = 1 and lands at 32 + 28 = 60, directly
    // after the first.
    const ULONG at = kFieldsAt + placed * kFieldSize;
    const ULONG n = f.length < OL_D0PC_TEST_BYTES ? f.length : OL_D0PC_TEST_BYTES;
    cmd.Put(at, f.offset);
    cmd.Put(at + 4, f.length);
    cmd.Put(at + 8, f.operation);
    cmd.PutBytes(at + 12, f.value, n);
    cmd.PutBytes(at + 20, f.mask, n);
    placed++;
  }
  // Known only after the loop; in the example above it is 2, although field_count is 3.
  cmd.Put(28, placed);
  OL_LOG("RxFilter 0x%x set!num of test field:0x%x\n", filter->filter_id, placed);
  return cmd.Send(WMI_CHATTER_ADD_COALESCING_FILTER_CMDID);
}

LONG_PTR ol_d0pc_rxfilter_clear(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto id = Arg<ULONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  WmiCmd cmd(scn->wmi_handle, 8);
  if (!cmd.ok()) return kChatterNoBuffer;
  cmd.Put(0, Tlv(0xBB, 4));
  cmd.Put(4, id);
  OL_LOG("RxFilter 0x%x clear!\n", id);
  return cmd.Send(WMI_CHATTER_DELETE_COALESCING_FILTER_CMDID);
}

// Sends the query, then waits for wmi_unified_get_D0PC_match_count to raise count_received. A
// failed send still gives the last known count along with the error; a timeout leaves the output
// unwritten. The wait sleeps, so the caller must be at PASSIVE_LEVEL.
LONG_PTR ol_d0pc_rxfilter_getcount(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  auto* out = Arg<ULONGLONG*>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_chatter_info* c = ChatterInfo(scn);
  WmiCmd cmd(scn->wmi_handle, 8);
  if (!cmd.ok() || c == nullptr) {
    OL_LOG("%s:buf alloc failed\n", "ol_d0pc_rxfilter_getcount");
    return kChatterNoBuffer;
  }
  cmd.Put(0, Tlv(0xBC, 4));
  OL_LOG("RxFilter Get Count!\n");
  const ULONG sent = cmd.Send(WMI_CHATTER_COALESCING_QUERY_CMDID);
  if (sent != 0) {
    OL_LOG("(D0PC) RxFilter Get Count Send offload request status wmi failed.\n");
    *out = __atomic_load_n(&c->match_count, __ATOMIC_ACQUIRE);
    return sent;
  }
  for (ULONG i = 0; i < OL_D0PC_MATCH_WAIT_POLLS; i++) {
    NdisMSleep(1000);
    if (__atomic_load_n(&c->count_received, __ATOMIC_ACQUIRE) != 0) {
      // Lowering the flag lets the handler accept the next answer.
      __atomic_store_n(&c->count_received, 0u, __ATOMIC_RELEASE);
      *out = __atomic_load_n(&c->match_count, __ATOMIC_ACQUIRE);
      return 0;
    }
  }
  OL_LOG("(D0PC) RxFilter offload get time out to wait the staus event from target.\n");
  // An answer landing after the last poll is given up here; a flag left raised would make the
  // handler refuse the next one.
  __atomic_store_n(&c->count_received, 0u, __ATOMIC_RELEASE);
  return kAllOnes;
}

// Refuses an answer while the previous one is uncollected, so the count cannot change between the
// poller seeing the flag and reading it.
int wmi_unified_get_D0PC_match_count(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID) {
  ol_chatter_info* c = ChatterInfo(scn);
  if (c == nullptr || params == nullptr || params[0].data == nullptr || length < kMatchCountLength ||
      __atomic_load_n(&c->count_received, __ATOMIC_ACQUIRE) != 0)
    return (int)kAllOnes;
  ULONG count;
  std::memcpy(&count, (const UCHAR*)params[0].data + 8, 4);
  __atomic_store_n(&c->match_count, (ULONGLONG)count, __ATOMIC_RELEASE);
  // Raised after the count is stored: the release here pairs with the poller's acquire, so a
  // raised flag guarantees the new count is visible.
  __atomic_store_n(&c->count_received, 1u, __ATOMIC_RELEASE);
  OL_LOG("%s: d0pc_count:%d, count_received:%d", "wmi_unified_get_D0PC_match_count", (int)count, 1);
  return 0;
}
