// The NIC layer's power management: capabilities, wake-on-wireless settings handed to the firmware through the
// offload layer's operation table, the protocol-offload slots of the adapter, receive coalescing, RF kill, and the
// SoC deep-sleep and watchdog registers.
#include "ports/nic_power.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "diag/tool_cmds.h"
#include "offload/ol_vap.h"
#include "ports/nic_neighbours.h"
#include "ports/nic_slot_call.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "transport/pcie.h"
#include "umac/core/vap.h"
#include "wdi/oid_handlers.h"

namespace {

using nic_slots::Scn;
using nic_slots::Slot;

#define NIC_LOG(...) MpLogPrint(0, "MP", nullptr, __VA_ARGS__)
// A macro rather than a function, so that __func__ and __LINE__ name the place that failed.
#define WDI_ERROR(status) MpLogPrint(1, "MP", nullptr, "[ERROR] WDI %s:%d, ndisStatus(0x%x)\n", __func__, __LINE__, status)

// Indexes into the operation table. The function type given to Slot must match the function stored
// at that index, because the call goes straight through the pointer.
enum : ULONG {
  kSlotWowSupported = 125, kSlotEnableWar = 126, kSlotDisableWar = 127, kSlotEnabledVdevs = 128,
  kSlotWowEvents = 130, kSlotWowFlags = 131, kSlotAddPattern = 132, kSlotPatternState = 133,
  kSlotRemovePattern = 134, kSlotReasonExt = 136, kSlotReadReason = 137, kSlotAssocId = 139,
  kSlotWakeEventEnable = 142, kSlotWakeEventInfo = 143, kSlotProtoOffload = 144, kSlotRekeySupported = 145,
  kSlotArpSupported = 146, kSlotArpAddrs = 147, kSlotNsSupported = 148, kSlotNsAddrs = 149,
  kSlot4WaySupported = 150, kSlotAddGtk = 154, kSlotRemoveOffload = 155, kSlotOffloadParam = 157,
  kSlotSetArp = 164, kSlotSetNs = 165, kSlotCoalescingMode = 166, kSlotCoalescingCount = 167,
  kSlotCoalescingClear = 168, kSlotCoalescingSet = 169,
};

using Forward = LONG_PTR (*)(ol_cvn_softc*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                             ULONG_PTR);
using ScnU = ULONG (*)(ol_cvn_softc*);
using ScnUU = ULONG (*)(ol_cvn_softc*, ULONG);
using ScnUUUU = ULONG (*)(ol_cvn_softc*, ULONG, ULONG, ULONG);
using AddPattern = ULONG (*)(ol_cvn_softc*, ULONG_PTR, PVOID, PVOID, ULONG);
using ReadReason = ULONG (*)(ol_cvn_softc*, ULONG[5], PVOID);
using EnterWowSlot = ULONG (*)(ol_cvn_softc*, ULONG, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using LeaveWowSlot = ULONG (*)(ol_cvn_softc*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                               ULONG_PTR);

constexpr ULONG kNotSupported = 0xC00000BBu;
// Serves both as the answer for an empty slot, where 0 could be a real result, and as the value of
// a register that cannot be read.
constexpr ULONG kAllOnes = 0xFFFFFFFFu;
constexpr ULONG kMaxPorts = 5;

// A forwarding slot with up to seven words: its answer, 0 when the slot is empty.
LONG_PTR Fwd(PNIC Nic, ULONG Index, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0, ULONG_PTR a3 = 0, ULONG_PTR a4 = 0,
             ULONG_PTR a5 = 0, ULONG_PTR a6 = 0, ULONG_PTR a7 = 0) {
  // A 0 may come from the slot or mean that it is empty. Callers that must tell the two apart look
  // the slot up themselves, as Hw11SetWolPatternState does.
  auto fn = Slot<Forward>(Nic, Index);
  return fn != nullptr ? fn(Scn(Nic), a1, a2, a3, a4, a5, a6, a7) : 0;
}
// Treats an empty slot as "no", which lets the capability queries below run without testing for
// missing operations.
bool Answers(PNIC Nic, ULONG Index, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0) { return Fwd(Nic, Index, a1, a2) != 0; }

PNIC NicOf(PADAPTER Adapter) { return Adapter != nullptr ? (PNIC)Adapter->pNic : nullptr; }
PADAPTER AdapterOfNic(PNIC Nic) { return Nic != nullptr && Nic->sc_osdev != nullptr ? Nic->sc_osdev->Adapter : nullptr; }

// Passes a missing adapter on as nullptr, so callers need just one test before reading a setting.
template <class G>
const G* Group(PADAPTER Adapter, ULONG Index) {
  return Adapter != nullptr ? (const G*)MpGetConfigGroup(Adapter, Index) : nullptr;
}

// Copying the bytes allows offsets that are not aligned for a ULONG.
ULONG Word(const UCHAR* p, ULONG at) {
  ULONG v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// The two device ids whose firmware takes the SoC deep-sleep parameter.
constexpr USHORT kDeepSleepDevices[] = {0x003C, 0x003E};
constexpr ULONG kDeepSleepParamId = 0x5A;
constexpr ULONG kDeepSleepDefault = 0x60080;
constexpr ULONG kSocWdtControl = 0x830, kSocWdtReset = 0x840;

// Register-field write in the SoC's register window: (value & mask) replaces the field.
void RegisterFieldWrite(NIC_DEV* dev, ULONG reg, ULONG mask, ULONG value) {
  // Offsets are in bytes and the base points to 32-bit words, so 0x830 is word 524 and needs a
  // window of at least 0x834 bytes. An offset outside the window is ignored.
  if (dev == nullptr || dev->RegisterBase == nullptr || reg + 4 > dev->RegisterLength) return;
  volatile ULONG* r = dev->RegisterBase + reg / 4;
  *r = (*r & ~mask) | (value & mask);
}
ULONG RegisterRead(NIC_DEV* dev, ULONG reg) {
  // The same bounds as the write, with all ones standing for "not readable".
  if (dev == nullptr || dev->RegisterBase == nullptr || reg + 4 > dev->RegisterLength) return kAllOnes;
  return dev->RegisterBase[reg / 4];
}

}  // namespace

// ----- Wake-on-wireless support and capabilities --------------------------------------------------------------------

BOOLEAN Hw11IsWowSupported(PNIC Nic) {
  // Two gates must both open: the wowEnable setting and the offload layer's own answer. A missing
  // adapter, group or slot counts as no support.
  const auto* g4 = Group<MpConfigGroup4>(AdapterOfNic(Nic), MP_REG_GROUP_NIC);
  if (g4 == nullptr || g4->wowEnable == 0) return FALSE;
  // The offload layer's answer does not depend on the kind asked about (4, wake-on-wireless).
  auto fn = Slot<ScnU>(Nic, kSlotWowSupported);
  return fn != nullptr && fn(Scn(Nic)) != 0;
}

// Translates the offload layer's bits into the driver's flags, and gives 0 without asking for them
// when wake-on-wireless is off.
ULONG Hw11GetWowFlags(PNIC Nic) {
  if (!Hw11IsWowSupported(Nic)) return 0;
  const ULONG f = (ULONG)Fwd(Nic, kSlotWowFlags);
  ULONG flags = 0;
  // The masks overlap on bit 0x2, so one input bit can raise two flags: 0x2 alone gives magic and
  // EAPOL, 0x3 gives all three, and 0x1000 gives magic only.
  if (f & 0x1002u) flags |= MP_WOW_FLAG_MAGIC;
  if (f & 0x1u) flags |= MP_WOW_FLAG_PATTERNS;
  if (f & 0x6u) flags |= MP_WOW_FLAG_EAPOL;
  return flags;
}

BOOLEAN Hw11IsProtocolOffloadSupported(PNIC Nic, ULONG Kind) { return Answers(Nic, kSlotProtoOffload, Kind); }

// Record must hold MP_PM_CAPABILITIES_SIZE bytes. The call succeeds even without wake-on-wireless;
// the body then stays zero, which reports no capability.
NDIS_STATUS Hw11QueryPMCapabilities(PNIC Nic, PUCHAR Record) {
  std::memset(Record, 0, MP_PM_CAPABILITIES_SIZE);
  // An NDIS object header: type, revision and a 16-bit size, whose high byte stays zero from the
  // memset.
  Record[0] = 0x80;
  Record[1] = 2;
  Record[2] = (UCHAR)MP_PM_CAPABILITIES_SIZE;
  if (!Hw11IsWowSupported(Nic)) return NDIS_STATUS_SUCCESS;
  NIC_LOG("New WOW enabled.\n");
  // Each offload is advertised only if its slot confirms it. These queries pass no id or
  // parameters, unlike the calls to the ARP and NS slots in ProgramOffload.
  ULONG offloads = 0;
  if (Answers(Nic, kSlotRekeySupported)) offloads |= MP_PM_OFFLOAD_REKEY;
  if (Answers(Nic, kSlotArpSupported)) offloads |= MP_PM_OFFLOAD_ARP;
  if (Answers(Nic, kSlotNsSupported)) offloads |= MP_PM_OFFLOAD_NS;
  // The order of these words is the layout of the record, because they are copied as one block
  // right after the four header bytes. Inserting or moving one shifts the fields behind it.
  const ULONG words[14] = {
      1,                                      // flags
      MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC | MP_PM_WOL_EAPOL_ID,
      22,                                     // patterns in total
      128, 128, 128,                          // pattern size, pattern offset, packet save buffer
      offloads,
      (ULONG)Fwd(Nic, kSlotArpAddrs),
      (ULONG)Fwd(Nic, kSlotNsAddrs),
      4, 4, 4,                                // magic-packet, pattern and link-change wake-up: D3
      0,                                      // wake-up events
      15,                                     // media-specific wake events
  };
  std::memcpy(Record + 4, words, sizeof(words));
  return NDIS_STATUS_SUCCESS;
}

// Kind goes into Flags[0], where Hw11QueryWlanWakeEvents reads it to choose what to report, so
// this must run before that query.
VOID Hw11InitWakeEventsRecord(MP_WAKE_EVENTS_RECORD* Record, ULONG Kind) {
  RtlZeroMemory(Record, sizeof(*Record));
  Record->Header[0] = 0x80;
  Record->Header[1] = 2;
  Record->Header[2] = (UCHAR)sizeof(*Record);
  Record->Flags[0] = Kind;
}

// Kind 1 derives the events from what the offload layer supports, and kind 2 from the events it
// currently reports. Any other kind leaves the record unchanged.
VOID Hw11QueryWlanWakeEvents(PNIC Nic, MP_WAKE_EVENTS_RECORD* Record) {
  ULONG& flags = Record->Flags[1];
  ULONG& events = Record->Flags[2];
  if (Record->Flags[0] == 1) {
    flags = 0;
    events = 0;
    if (Answers(Nic, kSlotRekeySupported)) events |= MP_PM_WAKE_GTK_HS_ERROR;
    if (Answers(Nic, kSlot4WaySupported)) events |= MP_PM_WAKE_4WAY_REQUEST;
    // Loss of the association is reported without asking the offload layer, unlike the two events
    // above.
    events |= MP_PM_WAKE_AP_ASSOC_LOST;
  } else if (Record->Flags[0] == 2) {
    ULONG media = 0;
    // The slot answers through the pointer in its third argument. Starting from zero means an
    // empty slot reports no events.
    Fwd(Nic, kSlotWakeEventInfo, 0, 0, (ULONG_PTR)&media);
    events = 0;
    // The bit values are those that Hw11SetPmParameters builds: 0x70 means network discovery, lost
    // association and group-key error.
    if (media & 0x10u) events |= MP_PM_WAKE_NLO_DISCOVERY;
    if (media & 0x20u) events |= MP_PM_WAKE_AP_ASSOC_LOST;
    if (media & 0x40u) events |= MP_PM_WAKE_GTK_HS_ERROR;
    if (media & 0x80u) events |= MP_PM_WAKE_4WAY_REQUEST;
    // An event whose offload is unsupported is dropped, even if the slot reported it. With 0x70
    // and no rekey support, only discovery and lost association remain.
    if (!Answers(Nic, kSlotRekeySupported)) events &= ~MP_PM_WAKE_GTK_HS_ERROR;
    if (!Answers(Nic, kSlot4WaySupported)) events &= ~MP_PM_WAKE_4WAY_REQUEST;
  }
}

// ----- Wake events, ports and patterns -------------------------------------------------------------------------------

NTSTATUS Hw11SetPmParameters(PNIC Nic, ULONG WolPatterns, ULONG ProtocolOffloads, ULONG, ULONG MediaWakeEvents) {
  NIC_LOG("(WOW): SET PM Parameters WoL Packet pattern:0x%X Offloads:0x%X Media Wakeup Events:0x%X \n", WolPatterns,
          ProtocolOffloads, MediaWakeEvents);
  const bool bitmap = WolPatterns & MP_PM_WOL_BITMAP, magic = WolPatterns & MP_PM_WOL_MAGIC;
  // Bit 0 stands for bitmap patterns, bit 1 for magic packets, and bit 3 accompanies either. Both
  // together give 11, bitmap alone 9, magic alone 10. Adding EAPOL to both gives 0x400B.
  ULONG e = bitmap && magic ? 11u : bitmap ? 9u : magic ? 10u : 0u;
  if (WolPatterns & MP_PM_WOL_EAPOL_ID) e |= 0x4000u;
  if (ProtocolOffloads & MP_PM_OFFLOAD_REKEY) e |= 0x100u;
  if (ProtocolOffloads & MP_PM_OFFLOAD_ARP) e |= 0x200u;
  const bool nlo = MediaWakeEvents & MP_PM_WAKE_NLO_DISCOVERY, lost = MediaWakeEvents & MP_PM_WAKE_AP_ASSOC_LOST;
  // Discovery is 16 and lost association 32, so both give 48.
  ULONG m = nlo && lost ? 48u : lost ? 32u : nlo ? 16u : 0u;
  // Adding works like OR because each event owns its own bit. All four events give 48 + 64 + 128 =
  // 240, or 0xF0.
  if (MediaWakeEvents & MP_PM_WAKE_GTK_HS_ERROR) m += 64;
  if (MediaWakeEvents & MP_PM_WAKE_4WAY_REQUEST) m += 128;
  const auto* g0 = Group<MpConfigGroup0>(AdapterOfNic(Nic), MP_REG_GROUP_GLOBAL);
  if (g0 != nullptr && g0->enableNANWakeup) m += 0x8000;
  if (auto fn = Slot<ScnUUUU>(Nic, kSlotWakeEventEnable)) fn(Scn(Nic), WolPatterns, ProtocolOffloads, m);
  NIC_LOG("(WOW): Media Wakeup Events:0x%X \n", m);
  // Belongs only to e, so it can follow the first slot call but must precede the second. Bitmap,
  // magic, rekey, ARP and NS together give 0x70B.
  if (ProtocolOffloads & MP_PM_OFFLOAD_NS) e |= 0x400u;
  if (auto fn = Slot<ScnUU>(Nic, kSlotWowEvents)) fn(Scn(Nic), e);
  return STATUS_SUCCESS;
}

// PortMask is indexed by port number, but the offload layer expects bits indexed by vdev id, so
// the mask is rebuilt. The six further words are forwarded untouched.
VOID Hw11ConfigureWowForPorts(PADAPTER Adapter, ULONG PortMask, ULONG_PTR A1, ULONG_PTR A2, ULONG_PTR A3,
                              ULONG_PTR A4, ULONG_PTR A5, ULONG_PTR A6) {
  ULONG vdevs = 0;
  for (ULONG i = 0; i < kMaxPorts; i++) {
    PMP_PORT port = MpAdapterPort(Adapter, i);
    // Ports that are absent, not selected or without a vap contribute no bit.
    if (port == nullptr || !(PortMask & (1u << i)) || port->Vap == nullptr) continue;
    // Selected ports with vdev ids 0 and 3 give 0x9. The remainder keeps the shift within the 32
    // bits of the mask.
    vdevs |= 1u << (((cvn_vap*)port->Vap)->vdev_id % 32);
  }
  // Called even when no port qualified, so that a mask of zero also reaches the offload layer.
  Fwd(NicOf(Adapter), kSlotEnabledVdevs, vdevs, A1, A2, A3, A4, A5, A6);
}

NDIS_STATUS Hw11ConfigureWowEvents(PNIC Nic, ULONG WakeUpFlags) {
  if (!Hw11IsWowSupported(Nic)) return NDIS_STATUS_SUCCESS;
  auto fn = Slot<ScnUU>(Nic, kSlotWowEvents);
  // 10 enables magic packets; flag 0x2 adds bit 0 for bitmap patterns, giving 11. These are the
  // same values Hw11SetPmParameters uses.
  if (fn != nullptr) fn(Scn(Nic), (WakeUpFlags & 0x2u) ? 11u : 10u);
  return NDIS_STATUS_SUCCESS;
}

ULONG Hw11AddWolPattern(PNIC Nic, ULONG PatternId, PVOID Pattern, PVOID Mask, ULONG Size) {
  auto fn = Slot<AddPattern>(Nic, kSlotAddPattern);
  // An empty slot yields all ones rather than 0, so it cannot be taken for a zero answer from the
  // slot.
  return fn != nullptr ? fn(Scn(Nic), PatternId, Pattern, Mask, Size) : kAllOnes;
}

ULONG Hw11SetWolPatternState(PNIC Nic, PVOID Pattern, ULONG State) {
  // Fwd would answer 0 for an empty slot, so the slot is tested first to keep that case distinct.
  if (Slot<Forward>(Nic, kSlotPatternState) == nullptr) return kAllOnes;
  return (ULONG)Fwd(Nic, kSlotPatternState, (ULONG_PTR)Pattern, State);
}

// Unlike adding a pattern or changing its state, removal through an empty slot returns 0.
ULONG Hw11RemoveWolPattern(PNIC Nic, PVOID Pattern, PVOID Mask) {
  return (ULONG)Fwd(Nic, kSlotRemovePattern, (ULONG_PTR)Pattern, (ULONG_PTR)Mask);
}

ULONG Hw11GetWowWakeupReasonExt(PNIC Nic) {
  auto fn = Slot<ScnU>(Nic, kSlotReasonExt);
  return fn != nullptr ? fn(Scn(Nic)) : 0;
}

// Summary is written only when the slot was called. On the early return of 0 it keeps its old
// contents, so callers should initialise it.
ULONG Hw11ReadWowWakeupReason(PNIC Nic, MP_WOW_WAKE_SUMMARY* Summary, PVOID Packet) {
  auto fn = Slot<ReadReason>(Nic, kSlotReadReason);
  if (fn == nullptr || Scn(Nic) == nullptr) return 0;
  ULONG words[5] = {};
  const ULONG r = fn(Scn(Nic), words, Packet);
  // The copy below fills the summary word by word, so a change to the structure must be matched by
  // the slot's array.
  static_assert(sizeof(MP_WOW_WAKE_SUMMARY) == sizeof(words), "the summary is the slot's five words");
  std::memcpy(Summary, words, sizeof(words));
  return r;
}

VOID Hw11SetAssocId(PNIC Nic, ULONG AssociationId) { Fwd(Nic, kSlotAssocId, AssociationId); }

// Enters wake-on-wireless (offloads installed, target suspended) and leaves it.
ULONG Hw11EnterWow(PNIC Nic) {
  auto fn = Slot<EnterWowSlot>(Nic, kSlotEnableWar);
  // The leading 1 is this slot's own argument; the other words are passed as zero. A missing slot
  // returns all ones.
  return fn != nullptr ? fn(Scn(Nic), 1, 0, 0, 0, 0, 0, 0) : kAllOnes;
}
ULONG Hw11LeaveWow(PNIC Nic) {
  auto fn = Slot<LeaveWowSlot>(Nic, kSlotDisableWar);
  return fn != nullptr ? fn(Scn(Nic), 0, 0, 0, 0, 0, 0, 0) : kAllOnes;
}

// ----- Protocol offloads -----------------------------------------------------------------------------------------

namespace {

// A view of one of the adapter's offload tables. It owns nothing, and null slots mark a type that
// has no table.
struct OffloadKind {
  MP_PROTOCOL_OFFLOAD_SLOT* slots;
  ULONG count;
};
OffloadKind KindOf(PADAPTER Adapter, ULONG Type) {
  switch (Type) {
    case MP_PM_OFFLOAD_TYPE_ARP: return {Adapter->ArpOffloads, MP_ARP_OFFLOAD_SLOTS};
    case MP_PM_OFFLOAD_TYPE_NS: return {Adapter->NsOffloads, MP_NS_OFFLOAD_SLOTS};
    // Rekey has a single slot, presented as a table of one so that the search loops serve all
    // three types.
    case MP_PM_OFFLOAD_TYPE_RSN_REKEY: return {&Adapter->RekeyOffload, 1};
    default: return {nullptr, 0};
  }
}
// The id is read from the stored copy of the record, so it means something only while the slot is
// Valid.
ULONG SlotId(const MP_PROTOCOL_OFFLOAD_SLOT& s) { return Word(s.Record, MP_PM_OFFLOAD_ID_OFFSET); }

// Params must point at the parameter part of a stored record. The result is true only when the
// offload layer gave a nonzero answer to each call made.
bool ProgramOffload(PADAPTER Adapter, ULONG Type, ULONG Id, const UCHAR* Params) {
  PNIC nic = NicOf(Adapter);
  switch (Type) {
    case MP_PM_OFFLOAD_TYPE_ARP:
      // The support slot is asked about this id and these parameters first, and the address is set
      // only if it agrees.
      return Slot<Forward>(nic, kSlotArpSupported) != nullptr && Answers(nic, kSlotArpSupported, Id, (ULONG_PTR)Params) &&
             Answers(nic, kSlotSetArp, Id, (ULONG_PTR)Params);
    case MP_PM_OFFLOAD_TYPE_NS:
      return Slot<Forward>(nic, kSlotNsSupported) != nullptr && Answers(nic, kSlotNsSupported, Id, (ULONG_PTR)Params) &&
             Answers(nic, kSlotSetNs, Id, (ULONG_PTR)Params);
    // Reaching this case means a rekey offload, because Hw11AddOneProtocolOffload has already
    // turned away types that KindOf does not know.
    default: {
      ULONGLONG replay;
      std::memcpy(&replay, Params + MP_PM_REKEY_REPLAY_OFFSET, 8);
      // The two keys are passed by address and the replay counter by value.
      return Fwd(nic, kSlotAddGtk, Id, (ULONG_PTR)(Params + MP_PM_REKEY_KCK_OFFSET),
                 (ULONG_PTR)(Params + MP_PM_REKEY_KEK_OFFSET), (ULONG_PTR)replay) != 0;
    }
  }
}

}  // namespace

// Keeps a copy of the record in the adapter and then programs it, so that Hw11GetProtocolOffloads
// can later return it by id.
NDIS_STATUS Hw11AddOneProtocolOffload(PADAPTER Adapter, const UCHAR* Record) {
  const ULONG type = Word(Record, MP_PM_OFFLOAD_TYPE_OFFSET), id = Word(Record, MP_PM_OFFLOAD_ID_OFFSET);
  OffloadKind kind = KindOf(Adapter, type);
  if (kind.slots == nullptr) {
    NIC_LOG("(WOW) unsupported ProtocolOffload ID=0x%X\n", id);
    WDI_ERROR(kNotSupported);
    return kNotSupported;
  }
  MP_PROTOCOL_OFFLOAD_SLOT* slot = nullptr;
  // A match on the id is preferred to a free slot. Adding id 5 again therefore overwrites its slot
  // instead of storing a duplicate.
  for (ULONG i = 0; i < kind.count && slot == nullptr; i++) {
    if (kind.slots[i].Valid && SlotId(kind.slots[i]) == id) slot = &kind.slots[i];
  }
  for (ULONG i = 0; i < kind.count && slot == nullptr; i++) {
    if (!kind.slots[i].Valid) slot = &kind.slots[i];
  }
  // Neither a match nor a free slot: the table is full, and existing offloads are left as they
  // are.
  if (slot == nullptr) {
    WDI_ERROR(kNotSupported);
    return kNotSupported;
  }
  // The record is stored before programming because the pointers handed to the offload layer refer
  // to this copy rather than to the caller's buffer.
  slot->Valid = 1;
  std::memcpy(slot->Record, Record, MP_PROTOCOL_OFFLOAD_SIZE);
  if (!ProgramOffload(Adapter, type, id, slot->Record + MP_PM_OFFLOAD_PARAMS_OFFSET)) {
    WDI_ERROR(kNotSupported);
    return kNotSupported;
  }
  return NDIS_STATUS_SUCCESS;
}

// Buffer is both input and output: its first word names the wanted id, and the record replaces it.
// The length is not examined, so the buffer must have room for MP_PROTOCOL_OFFLOAD_SIZE bytes.
NDIS_STATUS Hw11GetProtocolOffloads(PADAPTER Adapter, PVOID Buffer, ULONG, PULONG Read, PULONG Needed) {
  auto* record = (PUCHAR)Buffer;
  // Taken out first, since copying the found record overwrites this word.
  const ULONG wanted = Word(record, 0);
  auto found = [&](const MP_PROTOCOL_OFFLOAD_SLOT& s) {
    std::memcpy(record, s.Record, MP_PROTOCOL_OFFLOAD_SIZE);
    if (Read != nullptr) *Read = MP_PROTOCOL_OFFLOAD_SIZE;
    if (Needed != nullptr) *Needed = MP_PROTOCOL_OFFLOAD_SIZE;
    return NDIS_STATUS_SUCCESS;
  };
  if (Adapter->RekeyOffload.Valid && SlotId(Adapter->RekeyOffload) == wanted) {
    found(Adapter->RekeyOffload);
    // The stored record holds the counter from when the offload was added, so it is replaced by
    // the value the offload layer supplies, or by 0 when that slot is empty.
    ULONGLONG replay = 0;
    Fwd(NicOf(Adapter), kSlotOffloadParam, (ULONG_PTR)&replay, 0);
    std::memcpy(record + MP_PM_OFFLOAD_PARAMS_OFFSET + MP_PM_REKEY_REPLAY_OFFSET, &replay, 8);
    return NDIS_STATUS_SUCCESS;
  }
  for (const auto& s : Adapter->ArpOffloads)
    if (s.Valid && SlotId(s) == wanted) return found(s);
  for (const auto& s : Adapter->NsOffloads)
    if (s.Valid && SlotId(s) == wanted) return found(s);
  return kNotSupported;
}

// The tables are searched in the order ARP, NS, rekey, and the search ends at the first table that
// held the id.
NDIS_STATUS Hw11RemoveProtocolOffload(PADAPTER Adapter, ULONG Id) {
  auto clear = [&](MP_PROTOCOL_OFFLOAD_SLOT* slots, ULONG count) {
    bool any = false;
    for (ULONG i = 0; i < count; i++) {
      if (slots[i].Valid && SlotId(slots[i]) == Id) {
        slots[i].Valid = 0;
        any = true;
      }
    }
    return any;
  };
  // Short-circuiting carries the order: clear returns true on a match, which skips the remaining
  // tables.
  if (!clear(Adapter->ArpOffloads, MP_ARP_OFFLOAD_SLOTS) && !clear(Adapter->NsOffloads, MP_NS_OFFLOAD_SLOTS)) {
    clear(&Adapter->RekeyOffload, 1);
  }
  // The status reflects the offload layer's answer alone. An id found in no table is still
  // forwarded, and the local slot is released whatever the answer is.
  return Fwd(NicOf(Adapter), kSlotRemoveOffload, Id) != 0 ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)0x00010003L;
}

// ----- Receive coalescing -----------------------------------------------------------------------------------------

ULONG Hw11EnableRxCoalescing(PNIC Nic, ULONG Enable) {
  const auto* g4 = Group<MpConfigGroup4>(AdapterOfNic(Nic), MP_REG_GROUP_NIC);
  // With ForceChatter at zero or unavailable, the request is dropped and 0 is returned without
  // reaching the offload layer.
  if (g4 == nullptr || g4->ForceChatter == 0) return 0;
  return (ULONG)Fwd(Nic, kSlotCoalescingMode, Enable);
}
ULONG Hw11AddRxCoalescingFilter(PNIC Nic, PVOID Filter) {
  return (ULONG)Fwd(Nic, kSlotCoalescingSet, (ULONG_PTR)Filter);
}
ULONG Hw11RemoveRxCoalescingFilter(PNIC Nic, ULONG FilterId) {
  return (ULONG)Fwd(Nic, kSlotCoalescingClear, FilterId);
}
ULONG Hw11GetRxCoalescingMatchCount(PNIC Nic, PULONGLONG Count) {
  return (ULONG)Fwd(Nic, kSlotCoalescingCount, (ULONG_PTR)Count);
}

// ----- RF kill, deep sleep and the target's power mode ---------------------------------------------------------------

BOOLEAN Hw11IsRfKillEnabled(PADAPTER Adapter) {
  const auto* g0 = Group<MpConfigGroup0>(Adapter, MP_REG_GROUP_GLOBAL);
  return g0 != nullptr && g0->EnableHardwareRFKill != 0;
}

// Does two independent jobs: it sends the deep-sleep parameter for the listed devices, then turns
// the watchdog off on any device unless the configuration asks for it.
VOID Hw11NicDeepSleepEnable(PNIC Nic, USHORT DeviceId, UCHAR RevisionId) {
  PADAPTER a = AdapterOfNic(Nic);
  const auto* g0 = Group<MpConfigGroup0>(a, MP_REG_GROUP_GLOBAL);
  if (g0 == nullptr) return;
  NIC_LOG("[SoC Power] %s(%d): DeviceID=%08x, RevisionID=%08x \n", "Hw11NicDeepSleepEnable", __LINE__, DeviceId,
          RevisionId);
  for (USHORT d : kDeepSleepDevices) {
    if (d != DeviceId) continue;
    ULONG v = g0->Tessa11WlanSysSleep;
    // A setting of 1 is replaced by 0x60080 on revisions 0 and 0x11. Other revisions send 1, and
    // any other setting goes out unchanged.
    if (v == 1 && (RevisionId == 0 || RevisionId == 0x11)) v = kDeepSleepDefault;
    MPDEV_ARGS args = {};
    // Two parameters are sent, the first left at zero by the initialiser.
    args.ui_count = 2;
    args.param[1] = v;
    MPDEV_REPLY reply = {};
    const NTSTATUS res = adapt_ctrl_set_param(a, kDeepSleepParamId, &args, &reply);
    NIC_LOG("[SoC Power] %s(%d): Set PRIV_DSLEEP_ENABLE ,res=0x%x \n", "Hw11NicDeepSleepEnable", __LINE__, res);
  }
  const auto* g7 = Group<MpConfigGroup7>(a, MP_REG_GROUP_FW_LOG);
  // A nonzero wdtEnable leaves the watchdog registers as they are, as does a missing configuration
  // group.
  if (g7 == nullptr || g7->wdtEnable != 0) return;
  NIC_DEV* dev = Nic->sc_osdev;
  // Registers of a removed device must not be touched, so both the writes and the reads below
  // depend on this.
  const bool removed = MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED);
  if (!removed) {
    // Clears the low three control bits first, then sets bit 0 of the reset register; the other
    // bits of both are preserved.
    RegisterFieldWrite(dev, kSocWdtControl, 7, 0);
    RegisterFieldWrite(dev, kSocWdtReset, 1, 1);
  }
  // Read back so that the log shows what the hardware holds. All ones there means the device was
  // gone or the window did not cover the register.
  const ULONG control = removed ? kAllOnes : RegisterRead(dev, kSocWdtControl);
  const ULONG reset = removed ? kAllOnes : RegisterRead(dev, kSocWdtReset);
  NIC_LOG("[SoC Power] %s(%d): Set SOC_WDT_CONTROL = 0x%x, SOC_WDT_RESET = 0x%x \n", "Hw11NicDeepSleepEnable",
          __LINE__, control, reset);
}

VOID Hw11SetDevicePowerMode(PNIC Nic, ULONG, BOOLEAN Enabled) {
  hif_sc* sc = Nic != nullptr && Nic->sc_osdev != nullptr ? Nic->sc_osdev->offload_hif : nullptr;
  // The request is made in the name of the power-mode client: enabling holds the target awake, and
  // disabling returns that client to normal. Without a bus context nothing happens.
  if (sc != nullptr) ol_cvn_pci_wake_request(sc, PCIE_WAKE_CLIENT_POWER_MODE, Enabled ? PCIE_WAKE_FORCE_AWAKE : PCIE_WAKE_NORMAL);
}
