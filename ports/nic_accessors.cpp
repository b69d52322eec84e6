// NIC accessors over the static operation table and the radio's slots, fixed capability answers, and the
// supported-rate tables.
#include "ports/nic_accessors.h"

#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include "core/log.h"
#include "diag/utf_relay.h"
#include "offload/ol_osif_ops.h"
#include "offload/ol_rfkill.h"
#include "offload/ol_softc.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "ports/nic_neighbours.h"
#include "ports/nic_slot_call.h"
#include "ports/port_services.h"
#include "transport/hif_pci.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"

namespace {

using nic_slots::Scn;
using nic_slots::Slot;

#define NIC_LOG(...) MpLogPrint(0, "MP", nullptr, __VA_ARGS__)

// Slots of the static operation table the accessors call.
enum : ULONG {
  // Each number is an index into the operation table, and the function type given to `Slot` at the
  // call must match the routine stored there, since the compiler cannot check that pairing. Most
  // accessors take `Nic->cvn_dev` as first argument, while the counters, surprise-removal and
  // packet-log slots take the softc from `Scn`.
  kSlotIdentity = 0, kSlotDiversity = 1, kSlotCipher = 2, kSlotReleaseTx = 40, kSlotPause = 45, kSlotTxWbuf = 51,
  kSlotParamSet1 = 70, kSlotMulticast = 74, kSlotPromiscuous = 75, kSlotKeyCache = 83, kSlotSwRadioGet = 84,
  kSlotHwRadioGet = 85, kSlotSwRadioSet = 86, kSlotDiag = 103, kSlotSurpriseRemoved = 106, kSlotQueueStats = 109,
  kSlotPrivateCounter = 111, kSlotOid52 = 112, kSlotWfd5a = 151, kSlotWfd12 = 152, kSlotWfd1 = 159, kSlotWfd2 = 160,
  kSlotWfd3 = 161, kSlotWfd4 = 162, kSlotWfd5b = 163, kSlotRegister = 181, kSlotParamSet4 = 183,
  kSlotParamSet3 = 184, kSlotCounters = 192, kSlotChannelLoad = 194, kSlotPktlogStart = 201, kSlotPktlogStop = 202,
  kSlotPktlogSize = 203, kSlotPktlogHeader = 204, kSlotPktlogData = 205, kSlotParamSet2 = 220, kSlotVendorKey = 234,
  kSlotRead32 = 235, kSlotWrite32 = 236, kSlotHalt = 256,
};

// Cipher ids of slot 2.
enum : ULONG { kCipherWep = 0, kNicCipherCcmp = 2, kCipherTkip = 4, kCipherIhv = 6 };

using DevU = ULONG (*)(cvn_dev*);
using DevUU = ULONG (*)(cvn_dev*, ULONG);
using DevUUU = ULONG (*)(cvn_dev*, ULONG, ULONG);
using DevV = VOID (*)(cvn_dev*);
using DevP = PVOID (*)(cvn_dev*);
using DevPU = PVOID (*)(cvn_dev*, ULONG);
using Dev5 = NDIS_STATUS (*)(cvn_dev*, ULONG, ULONG, ULONG, ULONG, ULONG);
using DevDiag = NDIS_STATUS (*)(cvn_dev*, ULONG, ULONG, ULONG, ULONG);
using DevVendorKey = NDIS_STATUS (*)(cvn_dev*, ULONG, PVOID);
using DevWfd1 = ULONG (*)(cvn_dev*, ULONG, ULONG, ULONG, PVOID);
using DevWfdP = ULONG (*)(cvn_dev*, PVOID);
using DevSetByte = VOID (*)(cvn_dev*, UCHAR);
using DevTxWbuf = NDIS_STATUS (*)(cvn_dev*, PVOID);
using ScnV = VOID (*)(ol_cvn_softc*);
using ScnCounters = ULONG (*)(ol_cvn_softc*, ULONGLONG*);
// The packet-log slots of the offload table: (device, four argument words); the reads take (buffer, length,
// needed, written).
using ScnRead = LONG_PTR (*)(ol_cvn_softc*, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using DevChanLoad = ULONG (*)(cvn_dev*, struct ieee80211_channel*);

// The table's cipher slot holds a routine of the crypto operations' shape (key, buffer, two integers); it is called
// through that shape with the cipher id, as a call through another function type would be undefined.
using CipherSlot = int (*)(ieee80211_key*, cipher_buf*, int, int);
// The id travels in the third argument with null key and buffer, so the routine is used purely as
// a query. An empty slot answers 0, which the four capability methods below report as unsupported.
ULONG CipherSupported(PNIC Nic, ULONG Id) {
  auto fn = Slot<CipherSlot>(Nic, kSlotCipher);
  return fn != nullptr ? (ULONG)fn(nullptr, nullptr, (int)Id, 0) : 0;
}

}  // namespace

// ----- Register access -----------------------------------------------------------------------------------------

ULONG Hw11ReadRegister32(PNIC Nic, ULONG Register) {
  // An empty slot reads as 0, which the caller cannot tell from a register that holds 0.
  auto fn = Slot<DevUU>(Nic, kSlotRead32);
  return fn != nullptr ? fn(Nic->cvn_dev, Register) : 0;
}

ULONG Hw11WriteRegister32(PNIC Nic, ULONG Register, ULONG Value) {
  auto fn = Slot<DevUUU>(Nic, kSlotWrite32);
  return fn != nullptr ? fn(Nic->cvn_dev, Register, Value) : 0;
}

namespace {
// Single read behind the range and block requests. It goes through slot 181, not through slot 235
// that `Hw11ReadRegister32` uses, so the two read paths can be served by different routines.
ULONG ReadOne(PNIC Nic, ULONG Register) {
  auto fn = Slot<DevUU>(Nic, kSlotRegister);
  return fn != nullptr ? fn(Nic->cvn_dev, Register) : 0;
}
}  // namespace

// `Last` of 0 asks for the single register `First`; otherwise the range is walked in steps of 4
// and logged, and the last value is returned. For First 0x10 and Last 0x1E, `final` is 0x10 + 14 /
// 4 * 4 = 0x1C, so 0x10, 0x14, 0x18 and 0x1C are read and the value at 0x1C is the answer.
ULONG Hw11ReadRegister(PNIC Nic, ULONG First, ULONG Last) {
  if (Last == 0) {
    ULONG v = ReadOne(Nic, First);
    NIC_LOG("%s: Value at offset 0x%04x read as 0x%08x\n", "Hw11ReadRegister", First, v);
    return v;
  }
  // A reversed range answers 0 without a read. The test also has to come before `final` is
  // computed, because `Last - First` is unsigned and would wrap.
  if (First > Last) return 0;
  // The answer is the range's last register. Registers exist only inside the mapped window: the walk stops at its
  // end (a range of up to a billion registers would hold the request for minutes) and reads the last one alone. A
  // device with no mapped window has no register to walk.
  const ULONG final = First + (Last - First) / 4 * 4;
  const ULONG window = Nic->sc_osdev != nullptr ? Nic->sc_osdev->RegisterLength : 0;
  ULONG v = 0;
  // `window >= 4` is tested first because `window - 4` would wrap for a smaller window and let the
  // walk run on. The bound on `r` also keeps `r += 4` from wrapping.
  for (ULONG r = First; window >= 4 && r <= window - 4; r += 4) {
    v = ReadOne(Nic, r);
    NIC_LOG("0x%04x  0x%08x\n", r, v);
    if (r == final) return v;
  }
  v = ReadOne(Nic, final);
  NIC_LOG("0x%04x  0x%08x\n", final, v);
  return v;
}

// Answers a batch of register reads in place. The request has a 16-byte header with the block
// count at offset 4; each block is a 24-byte descriptor followed by room for count * repeat values
// of 4 bytes. With one block of count 2 and repeat 3, the descriptor is at 16, the values fill 40
// to 63 and a next descriptor would start at 64.
NDIS_STATUS Hw11ReadRegisterBlocks(PNIC Nic, PUCHAR Request, ULONG Length, PULONG Written) {
  *Written = Length;
  // A missing or short request still succeeds, with nothing read and `*Written` already set to the
  // full length.
  if (Request == nullptr || Length < 16) return NDIS_STATUS_SUCCESS;
  ULONG blocks;
  // Words are copied out instead of read through a ULONG pointer, because the request is a plain
  // byte pointer with no promise of alignment.
  RtlCopyMemory(&blocks, Request + 4, 4);
  ULONG at = 16;
  // The block count comes from the request, so the walk is also bounded by the length: a
  // descriptor is read only when all its 24 bytes lie inside the buffer.
  for (ULONG b = 0; b < blocks && at + 24 <= Length; b++) {
    ULONG d[5];
    RtlCopyMemory(d, Request + at, sizeof(d));
    // A first word other than 4 ends the whole request, not just this block, because the position
    // of the next descriptor depends on the fields of this one. The values stored so far stay and
    // the status is success.
    if (d[0] != 4) break;
    at += 24;
    const ULONG start = d[1], stride = d[2], count = d[3], repeat = d[4];
    // A block of no registers stores nothing however often it is repeated (up to 2^32 empty rounds otherwise).
    if (count == 0) continue;
    // Each repeat starts again at `start`, so the same registers are sampled several times and the
    // samples lie one round after another.
    for (ULONG rep = 0; rep < repeat; rep++) {
      for (ULONG i = 0; i < count; i++) {
        // A full buffer ends the request with success and keeps what was stored. This check also
        // bounds both loops, since every pass uses up 4 bytes whatever `count` and `repeat` say.
        if (at + 4 > Length) return NDIS_STATUS_SUCCESS;
        ULONG v = ReadOne(Nic, start + i * stride);
        RtlCopyMemory(Request + at, &v, 4);
        at += 4;
      }
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- Capability answers -----------------------------------------------------------------------------------------

BOOLEAN Hw11CCMPSupported(PNIC Nic) { return CipherSupported(Nic, kNicCipherCcmp) != 0; }
BOOLEAN Hw11TKIPSupported(PNIC Nic) { return CipherSupported(Nic, kCipherTkip) != 0; }
BOOLEAN Hw11WEPSupported(PNIC Nic) { return CipherSupported(Nic, kCipherWep) != 0; }
BOOLEAN Hw11IhvCipherSupported(PNIC Nic) { return CipherSupported(Nic, kCipherIhv) != 0; }

// The answer is 3 when the slot returns nonzero for argument 5, and 2 otherwise, including when
// the slot is empty; 0 is not a possible answer.
ULONG Hw11GetDiversitySupport(PNIC Nic) {
  auto fn = Slot<DevUU>(Nic, kSlotDiversity);
  return fn != nullptr && fn(Nic->cvn_dev, 5) != 0 ? 3u : 2u;
}

ULONG Hw11GetKeyMappingTableSize(PNIC Nic) {
  auto fn = Slot<DevU>(Nic, kSlotKeyCache);
  // Four cache entries are counted per key, and four keys are set aside as the default ones. A
  // size of 128 gives 32 - 4 = 28, while 16 gives 4 keys and so 0; without the comparison a
  // smaller size would wrap to a huge table.
  const ULONG size = fn != nullptr ? fn(Nic->cvn_dev) : 0;
  // A key cache smaller than the four default keys leaves no pairwise entries.
  return size / 4 > 4 ? size / 4 - 4 : 0;
}

// Must agree with the 4 that `Hw11GetKeyMappingTableSize` subtracts, as both describe the same
// split of the key cache.
ULONG Hw11GetDefaultKeyTableSize(PNIC) { return 4; }
ULONG Hw11GetRetryLimit(PNIC) { return 13; }
ULONG Hw11GetRtsThreshold(PNIC) { return 2346; }
LONG Hw11GetNoiseFloor(PNIC) { return -95; }

// Unlike most accessors here, the radio ones also test the device handle, so they can be called
// before it is set. An empty slot or a null handle reads as off.
BOOLEAN Hw11GetHwRadioState(PNIC Nic) {
  auto fn = Slot<DevU>(Nic, kSlotHwRadioGet);
  return fn != nullptr && Nic->cvn_dev != nullptr && fn(Nic->cvn_dev) != 0;
}

BOOLEAN Hw11GetSwRadioState(PNIC Nic) {
  auto fn = Slot<DevU>(Nic, kSlotSwRadioGet);
  return fn != nullptr && Nic->cvn_dev != nullptr && fn(Nic->cvn_dev) != 0;
}

VOID Hw11SetSwRadioState(PNIC Nic, BOOLEAN On) {
  auto fn = Slot<DevSetByte>(Nic, kSlotSwRadioSet);
  // `On` is reduced to exactly 1 or 0, so the slot does not see other nonzero BOOLEAN values.
  if (fn != nullptr && Nic->cvn_dev != nullptr) fn(Nic->cvn_dev, On ? 1 : 0);
}

VOID Hw11Pause(PNIC Nic) {
  auto fn = Slot<DevV>(Nic, kSlotPause);
  if (fn != nullptr) fn(Nic->cvn_dev);
}

// The softc is told of the removal first and the halt slot runs afterwards. A `Device` of 0 skips
// only the notice; the halt is still called.
VOID Hw11OnSurpriseRemoval(PNIC Nic, ULONG Device) {
  auto removed = Slot<ScnV>(Nic, kSlotSurpriseRemoved);
  if (removed != nullptr && Device != 0) removed(Scn(Nic));
  auto halt = Slot<DevV>(Nic, kSlotHalt);
  if (halt != nullptr) halt(Nic->cvn_dev);
}

// Builds the record in a zeroed local and copies it out in one piece. The buffer length argument
// is unnamed and not consulted, so `Identity` must have room for HW11_HW_IDENTITY_SIZE bytes.
// `sc_osdev` must be set, as the four PCI ids are read from it.
NDIS_STATUS Hw11GetHwIdentity(PNIC Nic, PUCHAR Identity, ULONG, PULONG Length) {
  UCHAR id[HW11_HW_IDENTITY_SIZE] = {};
  auto fn = Slot<DevUU>(Nic, kSlotIdentity);
  // With an empty slot every queried field becomes 0 and the request still succeeds.
  auto value = [&](ULONG which) { return fn != nullptr ? fn(Nic->cvn_dev, which) : 0; };
  PNIC_DEV dev = Nic->sc_osdev;
  const USHORT ids[4] = {dev->VendorId, dev->DeviceId, dev->SubsystemVendorId, dev->SubsystemId};
  RtlCopyMemory(id, ids, 8);
  // The second answer fills the low four bits: 0x12 and 0x3 give 0x123. The cast keeps 16 bits, so
  // higher bits of the first answer are dropped.
  const USHORT hw = (USHORT)((value(0) << 4) | value(1));
  const USHORT v2 = (USHORT)value(2), v3 = (USHORT)value(3), v4 = (USHORT)value(4);
  const ULONG v5a = value(5), v5b = value(5);
  RtlCopyMemory(id + 8, &hw, 2);
  RtlCopyMemory(id + 10, &v2, 2);
  RtlCopyMemory(id + 12, &v3, 2);
  RtlCopyMemory(id + 14, &v4, 2);
  RtlCopyMemory(id + 16, &v5a, 4);
  RtlCopyMemory(id + 20, &v5b, 4);
  // The 16-bit revision is widened first, because 4 bytes are copied from it. It ends at byte 32,
  // which is the least size the record may have.
  const ULONG zero = 0, revision = Nic->IdentityRevision;
  RtlCopyMemory(id + 24, &zero, 4);
  RtlCopyMemory(id + 28, &revision, 4);
  RtlCopyMemory(Identity, id, sizeof(id));
  *Length = HW11_HW_IDENTITY_SIZE;
  return NDIS_STATUS_SUCCESS;
}

VOID Hw11QueryFirmwareVersion(PNIC Nic) {
  PNIC_DEV dev = Nic->sc_osdev;
  NIC_LOG("%s: wknxsWlanVersion = %x, wknxsCrmVersionString = %s, wknxsWlanVersionString = %s\n",
          "Hw11QueryFirmwareVersion", dev->FirmwareVersion, dev->FirmwareVersionText[0], dev->FirmwareVersionText[1]);
}

// ----- Counters and vendor requests ---------------------------------------------------------------------------------

BOOLEAN Hw11GetDeviceCounters(PNIC Nic, PULONGLONG Pair1, PULONGLONG Pair2, PULONGLONG Fifth, PULONGLONG) {
  // The outputs are written only after the slot reports success, so on FALSE the caller's
  // variables keep their old values.
  auto fn = Slot<ScnCounters>(Nic, kSlotCounters);
  ULONGLONG c[5] = {};
  if (fn == nullptr || fn(Scn(Nic), c) == 0) return FALSE;
  Pair1[0] = c[0];
  Pair1[1] = c[1];
  Pair2[0] = c[2];
  Pair2[1] = c[3];
  *Fifth = c[4];
  return TRUE;
}

// Adds six counters of each of 12 queues onto `Statistics` without clearing it, so the caller must
// initialise the array. A queue without a record is skipped, and an empty slot leaves the sums as
// they were.
VOID Hw11SumTxQueueStats(PNIC Nic, PULONGLONG Statistics) {
  auto fn = Slot<DevPU>(Nic, kSlotQueueStats);
  if (fn == nullptr) return;
  for (ULONG q = 0; q < 12; q++) {
    auto* record = (const ULONGLONG*)fn(Nic->cvn_dev, q);
    if (record == nullptr) continue;
    for (ULONG i = 0; i < 6; i++) Statistics[i] += record[i];
  }
}

PVOID Hw11PrivateCounterQuery(PNIC Nic) {
  auto fn = Slot<DevP>(Nic, kSlotPrivateCounter);
  return fn != nullptr ? fn(Nic->cvn_dev) : nullptr;
}
PVOID Hw11PrivateOid52Query(PNIC Nic) {
  auto fn = Slot<DevP>(Nic, kSlotOid52);
  return fn != nullptr ? fn(Nic->cvn_dev) : nullptr;
}

namespace {
// Common path of the four parameter requests. `Result` decides whether the slot's status reaches
// the caller: sets 1 and 2 pass false and report success whatever the slot returned, sets 3 and 4
// pass true. An empty slot counts as success in both cases.
NDIS_STATUS Call5(PNIC Nic, ULONG Index, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E, bool Result) {
  auto fn = Slot<Dev5>(Nic, Index);
  if (fn == nullptr) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS s = fn(Nic->cvn_dev, A, B, C, D, E);
  return Result ? s : NDIS_STATUS_SUCCESS;
}
}  // namespace

NDIS_STATUS Hw11PrivateOidParamSet1(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E) {
  return Call5(Nic, kSlotParamSet1, A, B, C, D, E, false);
}
NDIS_STATUS Hw11PrivateOidParamSet2(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E) {
  return Call5(Nic, kSlotParamSet2, A, B, C, D, E, false);
}
NDIS_STATUS Hw11PrivateOidParamSet3(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E) {
  return Call5(Nic, kSlotParamSet3, A, B, C, D, E, true);
}
NDIS_STATUS Hw11PrivateOidParamSet4(PNIC Nic, ULONG A, ULONG B, ULONG C, ULONG D, ULONG E) {
  return Call5(Nic, kSlotParamSet4, A, B, C, D, E, true);
}

NDIS_STATUS Hw11SetDiagMode(PNIC Nic, ULONG Mode, ULONG A, ULONG B, ULONG C) {
  auto fn = Slot<DevDiag>(Nic, kSlotDiag);
  // An empty slot is reported as success here, whereas `Hw11SetVendorKeyParam` answers not
  // supported in the same case.
  return fn != nullptr ? fn(Nic->cvn_dev, Mode, A, B, C) : NDIS_STATUS_SUCCESS;
}

// No filter contents are passed, only the device handle. The slot returns nothing, so the status
// is success even when the slot is empty.
NDIS_STATUS Hw11SetMulticastFilter(PNIC Nic) {
  auto fn = Slot<DevV>(Nic, kSlotMulticast);
  if (fn != nullptr) fn(Nic->cvn_dev);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Hw11SetPromiscuousMode(PNIC Nic) {
  auto fn = Slot<DevV>(Nic, kSlotPromiscuous);
  if (fn != nullptr) fn(Nic->cvn_dev);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11SetVendorKeyParam(PNIC Nic, ULONG Kind, PVOID Data) {
  auto fn = Slot<DevVendorKey>(Nic, kSlotVendorKey);
  return fn != nullptr ? fn(Nic->cvn_dev, Kind, Data) : NDIS_STATUS_NOT_SUPPORTED;
}

// The gate slot is asked first and the operation runs only when it answers nonzero. The slot's own
// result is nonzero for success, the reverse of NDIS_STATUS_SUCCESS being 0, so it is translated
// and must not be returned directly.
NDIS_STATUS Hw11WfdPrivateOid1(PNIC Nic, ULONG A, ULONG B, ULONG Length, PVOID Data) {
  auto gate = Slot<DevU>(Nic, kSlotWfd12);
  auto fn = Slot<DevWfd1>(Nic, kSlotWfd1);
  if (gate == nullptr || fn == nullptr || gate(Nic->cvn_dev) == 0) return NDIS_STATUS_NOT_SUPPORTED;
  return fn(Nic->cvn_dev, A, B, Length, Data) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// `*Flag` is cleared before any exit, so it is defined even for not supported. A zero answer from
// the slot is a valid result, Flag 0 with success, and not a failure.
NDIS_STATUS Hw11WfdPrivateOid2(PNIC Nic, ULONG Value, PULONG Flag) {
  *Flag = 0;
  auto gate = Slot<DevU>(Nic, kSlotWfd12);
  auto fn = Slot<DevUU>(Nic, kSlotWfd2);
  if (gate == nullptr || fn == nullptr || gate(Nic->cvn_dev) == 0) return NDIS_STATUS_NOT_SUPPORTED;
  if (fn(Nic->cvn_dev, Value) != 0) *Flag = 1;
  return NDIS_STATUS_SUCCESS;
}

// Requests 3 and 4 have no gate; the presence of the slot alone decides whether they are
// supported.
NDIS_STATUS Hw11WfdPrivateOid3(PNIC Nic, PVOID Buffer) {
  auto fn = Slot<DevWfdP>(Nic, kSlotWfd3);
  if (fn == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
  return fn(Nic->cvn_dev, Buffer) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS Hw11WfdPrivateOid4(PNIC Nic) {
  auto fn = Slot<DevU>(Nic, kSlotWfd4);
  if (fn == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
  return fn(Nic->cvn_dev) != 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Works like request 2 but with a gate slot of its own, so one can be supported while the other is
// not.
NDIS_STATUS Hw11WfdPrivateOid5(PNIC Nic, PULONG Flag) {
  *Flag = 0;
  auto gate = Slot<DevU>(Nic, kSlotWfd5a);
  auto fn = Slot<DevU>(Nic, kSlotWfd5b);
  if (gate == nullptr || fn == nullptr || gate(Nic->cvn_dev) == 0) return NDIS_STATUS_NOT_SUPPORTED;
  if (fn(Nic->cvn_dev) != 0) *Flag = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11TxWbuf(PNIC Nic, PVOID Wbuf) {
  // The static table leaves this slot empty: the request fails instead of calling nothing.
  auto fn = Slot<DevTxWbuf>(Nic, kSlotTxWbuf);
  return fn != nullptr ? fn(Nic->cvn_dev, Wbuf) : NDIS_STATUS_NOT_SUPPORTED;
}

ULONG Hw11ReleaseTxResources(PNIC Nic) {
  auto fn = Slot<DevU>(Nic, kSlotReleaseTx);
  return fn != nullptr ? fn(Nic->cvn_dev) : 0;
}

// ----- Packet log ------------------------------------------------------------------------------------------------------

NDIS_STATUS Hw11PktlogStart(PNIC Nic) {
  // All packet-log slots are called through one five-argument shape, so arguments a request does
  // not use are passed as 0. The pointer-sized result is narrowed to a status.
  auto fn = Slot<ScnRead>(Nic, kSlotPktlogStart);
  return fn != nullptr ? (NDIS_STATUS)fn(Scn(Nic), 0, 0, 0, 0) : NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS Hw11PktlogStop(PNIC Nic) {
  auto fn = Slot<ScnRead>(Nic, kSlotPktlogStop);
  return fn != nullptr ? (NDIS_STATUS)fn(Scn(Nic), 0, 0, 0, 0) : NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS Hw11PktlogSetSize(PNIC Nic, ULONG Size) {
  auto fn = Slot<ScnRead>(Nic, kSlotPktlogSize);
  return fn != nullptr ? (NDIS_STATUS)fn(Scn(Nic), Size, 0, 0, 0) : NDIS_STATUS_NOT_SUPPORTED;
}
// The slot takes `Needed` before `Written`, the opposite of this method's parameter order. Both
// travel as integers, so the compiler would not notice a swap.
NDIS_STATUS Hw11PktlogReadHeader(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  auto fn = Slot<ScnRead>(Nic, kSlotPktlogHeader);
  return fn != nullptr ? (NDIS_STATUS)fn(Scn(Nic), (ULONG_PTR)Buffer, Length, (ULONG_PTR)Needed, (ULONG_PTR)Written)
                       : NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS Hw11PktlogReadData(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  auto fn = Slot<ScnRead>(Nic, kSlotPktlogData);
  return fn != nullptr ? (NDIS_STATUS)fn(Scn(Nic), (ULONG_PTR)Buffer, Length, (ULONG_PTR)Needed, (ULONG_PTR)Written)
                       : NDIS_STATUS_NOT_SUPPORTED;
}

// Reads the header and then the data right behind it into one buffer. With Length 100 and a
// 12-byte header, the data read gets 88 bytes at offset 12; if it fails and needs 200, `*Needed`
// becomes 212.
NDIS_STATUS Hw11PktlogRead(PNIC Nic, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  ULONG headerWritten = 0, headerNeeded = 0;
  *Written = 0;
  *Needed = 0;
  // On failure `*Needed` covers the header alone, since the data has not been asked yet. A retry
  // with exactly that size can therefore still fail at the data.
  NDIS_STATUS status = Hw11PktlogReadHeader(Nic, Buffer, Length, &headerWritten, &headerNeeded);
  if (status != NDIS_STATUS_SUCCESS) {
    *Needed = headerNeeded;
    return status;
  }
  ULONG dataWritten = 0, dataNeeded = 0;
  // Avoids an unsigned wrap, which would hand the data read a huge length.
  const ULONG rest = Length > headerWritten ? Length - headerWritten : 0;
  status = Hw11PktlogReadData(Nic, (PUCHAR)Buffer + headerWritten, rest, &dataWritten, &dataNeeded);
  *Written = headerWritten + dataWritten;
  if (status != NDIS_STATUS_SUCCESS) *Needed = headerWritten + dataNeeded;
  return status;
}

// ----- Radio accessors -----------------------------------------------------------------------------------------------

namespace {
// The radio's RSSI of the vap's BSS peer with the flags, or the all-ones answer without a peer.
LONG BssRssi(struct ieee80211_vap* Vap, ULONG Flags) {
  // The lookup returns the peer with a reference that must be given back, so the value is fetched
  // before `ieee80211_free_node`. A radio without the callback gives the same -1 as a missing
  // peer.
  ieee80211_node* bss = ieee80211_ref_bss_node(Vap);
  if (bss == nullptr) return -1;
  ieee80211_radio* ic = Vap->iv_ic;
  LONG rssi = ic->ic_node_getrssi != nullptr ? ic->ic_node_getrssi(bss, -1, Flags) : -1;
  ieee80211_free_node(bss);
  return rssi;
}
ULONG BssRate(struct ieee80211_vap* Vap, ULONG Kind, bool* HasPeer = nullptr, bool* IsHt = nullptr,
              USHORT* HtCap = nullptr) {
  // `HasPeer` is set in both cases, but `IsHt` and `HtCap` are written only when there is a peer,
  // so callers initialise them. The node's fields are copied before its reference is released, as
  // the node may go away after that.
  ieee80211_node* bss = ieee80211_ref_bss_node(Vap);
  if (HasPeer != nullptr) *HasPeer = bss != nullptr;
  if (bss == nullptr) return 0;
  ieee80211_radio* ic = Vap->iv_ic;
  const ULONG rate = ic->ic_node_getrate != nullptr ? (ULONG)ic->ic_node_getrate(bss, Kind) : 0;
  if (IsHt != nullptr) *IsHt = (bss->ni_flags & IEEE80211_NODE_HT) != 0;
  if (HtCap != nullptr) *HtCap = bss->ni_htcap;
  ieee80211_free_node(bss);
  return rate;
}
}  // namespace

LONG Hw11GetBssRssi(struct ieee80211_vap* Vap) {
  if (Vap == nullptr) return HW11_RSSI_NONE;
  LONG r = BssRssi(Vap, 8);
  // Turns the helper's -1 into the public "no value" constant, so a real reading of -1 would be
  // reported as none too.
  return r == -1 ? HW11_RSSI_NONE : r;
}
LONG Hw11GetBssDataRssi(struct ieee80211_vap* Vap) {
  if (Vap == nullptr) return HW11_RSSI_NONE;
  LONG r = BssRssi(Vap, 1);
  return r == -1 ? HW11_RSSI_NONE : r;
}
// Only a null vap gives HW11_RSSI_NONE here; the helper's -1 for a missing peer is passed on
// untranslated, unlike in the two methods above.
LONG Hw11GetBssRxRssi(struct ieee80211_vap* Vap) { return Vap != nullptr ? BssRssi(Vap, 2) : HW11_RSSI_NONE; }

// The second argument selects the rate: 0 current transmit, 1 current receive, 2 last transmit, 3
// last receive. The answer is 0 without a peer.
ULONG Hw11GetCurrentRxRate(struct ieee80211_vap* Vap) { return BssRate(Vap, 1); }

ULONG Hw11GetCurrentTxRate(struct ieee80211_vap* Vap) {
  bool peer = false, ht = false;
  USHORT htcap = 0;
  const ULONG rate = BssRate(Vap, 0, &peer, &ht, &htcap);
  // Without a peer the rate is 0 and must leave here: the table lookup would round it up to 1000
  // and report a rate for a link that does not exist.
  if (!peer || !Vap->iv_rate_snap) return rate;
  return Hw11BuildSupportedRates(ht, htcap, rate);
}

ULONG Hw11GetLastRxRate(struct ieee80211_vap* Vap) { return BssRate(Vap, 3); }
ULONG Hw11GetLastTxRate(struct ieee80211_vap* Vap) { return BssRate(Vap, 2); }

ULONG Hw11GetChannelLoad(PNIC Nic, struct ieee80211_vap* Vap, ULONG) {
  auto fn = Slot<DevChanLoad>(Nic, kSlotChannelLoad);
  if (fn == nullptr || Vap == nullptr) return 0;
  ieee80211_node* bss = ieee80211_ref_bss_node(Vap);
  ieee80211_channel* chan = bss != nullptr ? bss->ni_chan : nullptr;
  // The slot is called even without a peer, then with a null channel. The reference is held across
  // the call because the channel pointer was taken from the node.
  ULONG load = fn(Nic->cvn_dev, chan);
  if (bss != nullptr) ieee80211_free_node(bss);
  return load;
}

ULONG Hw11GetChannelWidthClass(struct ieee80211_radio* Radio) {
  if (Radio == nullptr || Radio->ic_get_chan_width == nullptr || Radio->ic_curchan == nullptr) return 0;
  return (ULONG)Radio->ic_get_chan_width(Radio->ic_curchan);
}

// The callback's return value is what ends up in `*Value`, over anything it stored through the
// pointer it was given. A missing radio or callback gives 0, and the status is success in every
// case.
NDIS_STATUS Hw11QueryRadioParam(struct ieee80211_radio* Radio, PULONG Value, ULONG A, ULONG B, ULONG C, ULONG D) {
  *Value = Radio != nullptr && Radio->ic_query_radio_param != nullptr
               ? (ULONG)Radio->ic_query_radio_param(Radio, Value, A, B, C, D)
               : 0;
  return NDIS_STATUS_SUCCESS;
}

namespace {
// The RF and LED requests need the whole chain down to the offload device.
ol_cvn_softc* ChainScn(PNIC Nic) {
  // Any missing link yields null, and the radio and LED requests then do nothing, so they can be
  // made while the device is only partly set up.
  if (Nic == nullptr || Nic->sc_osdev == nullptr || Nic->sc_osdev->offload_hif == nullptr) return nullptr;
  return Nic->sc_osdev->offload_hif->scn;
}
}  // namespace

VOID Hw11RadioOn(PNIC Nic) {
  if (ol_cvn_softc* scn = ChainScn(Nic)) ol_cvn_set_rf_state(scn, 1);
}
VOID Hw11RadioOff(PNIC Nic) {
  if (ol_cvn_softc* scn = ChainScn(Nic)) ol_cvn_set_rf_state(scn, 0);
}
VOID Hw11LedOn(PNIC Nic) {
  if (ol_cvn_softc* scn = ChainScn(Nic)) ol_cvn_set_led_state(scn, 1);
}
VOID Hw11LedOff(PNIC Nic) {
  if (ol_cvn_softc* scn = ChainScn(Nic)) ol_cvn_set_led_state(scn, 0);
}

VOID Hw11RFKillCfg(PNIC Nic) {
  ol_cvn_softc* scn = ChainScn(Nic);
  if (scn == nullptr) return;
  NIC_LOG("%s: Hardware RF kill is enabled.\n", "Hw11RFKillCfg");
  // The handler is registered before the wait below, so that the event has a receiver when it
  // arrives.
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_RFKILL_STATE_CHANGE_EVENTID, wmi_hw_rfkill_event_handler,
                                     nullptr);
  // The switch's state comes back in the firmware's RF-kill event, which the wait takes in silently.
  ol_cvn_wait_rfkill_state(scn, 16, 0, 1);
}

// ----- Small helpers -------------------------------------------------------------------------------------------------

NDIS_STATUS Hw11ClearVapStatsTable(struct ieee80211_vap* Vap) {
  // Clears the first eight ULONGs of every row and then restarts the index at the first row. `Vap`
  // must not be null.
  for (ULONG i = 0; i < IEEE80211_VAP_STATS_ENTRIES; i++) RtlZeroMemory(Vap->iv_stats_table[i], 8 * sizeof(ULONG));
  Vap->iv_stats_index = 0;
  return NDIS_STATUS_SUCCESS;
}

// `Command` is both input and output: the answer is written over the request, limited to the same
// `Length`. The method sleeps, so it must be called at PASSIVE_LEVEL.
NDIS_STATUS Hw11SendUtfCommand(PNIC Nic, PUCHAR Command, ULONG Length) {
  ol_cvn_softc* scn = Scn(Nic);
  if (scn == nullptr) return NDIS_STATUS_FAILURE;
  // The send discards an answer not yet read; a complete answer waiting is its length (0: none yet).
  if (ol_cvn_utf_send(scn, Command, Length) != 0) return NDIS_STATUS_FAILURE;
  NdisMSleep(10 * 1000);
  // Together with the first sleep this waits for about 1.01 seconds at most, a little longer with
  // timer granularity. The acquire read keeps later reads of the answer from moving ahead of the
  // length check. A timeout is not tested here; the fetch below decides the status.
  for (ULONG poll = 0; poll < 100 && ReadAcquire(&scn->utf_response_len) == 0; poll++) NdisMSleep(10 * 1000);
  return ol_cvn_utf_get_response(scn, Command, Length) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS Hw11SetGpioOutput(PNIC Nic, ULONG Value) {
  ol_cvn_softc* scn = Scn(Nic);
  if (scn == nullptr) return NDIS_STATUS_FAILURE;
  // The level is inverted: a `Value` of 0 sends 1, and any other value sends 0.
  return wmi_unified_gpio_output(scn->wmi_handle, 1, Value == 0 ? 1 : 0) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Returns the characters written without the terminator, or 0 when the text did not fit. With Size
// 4, "abc" returns 3, while "abcd" leaves "abc" in the buffer and returns 0. An empty result also
// returns 0, so 0 alone does not prove a failure.
ULONG MpSnprintf(PCHAR Buffer, ULONG Size, PCSTR Format, ...) {
  // Sizes from 0x80000000 up are refused because the formatted length comes back as a signed int.
  if (Buffer == nullptr || Size == 0 || Size >= 0x80000000u) return 0;
  va_list ap;
  va_start(ap, Format);
  int n = std::vsnprintf(Buffer, Size, Format, ap);
  va_end(ap);
  // A result cut short has no room for its terminator in the caller's sense.
  if (n < 0 || (ULONG)n >= Size) {
    Buffer[Size - 1] = '\0';
    return 0;
  }
  return (ULONG)n;
}

// Raises to DISPATCH_LEVEL and drops straight back, which lets DPCs pending on this processor run
// at the lowering. The caller must be at or below DISPATCH_LEVEL, as KeRaiseIrql cannot be used to
// lower the level.
NDIS_STATUS Hw11IrqlBarrier() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeLowerIrql(old);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11AllocateMacAddr(PNIC Nic, UCHAR Address[6]) {
  // Cleared first so that the caller has defined bytes even when there is no radio to ask. An
  // address obtained here is given back with `Hw11FreeMacAddr`.
  RtlZeroMemory(Address, 6);
  auto* ic = (ieee80211_radio*)Hw11GetScn(Nic);
  if (ic == nullptr || wlan_vap_alloc_mac_addr(ic, Address) != 0) {
    NIC_LOG("%s: mac address pre allocation failed \n", "Hw11AllocateMacAddr");
    return NDIS_STATUS_RESOURCES;
  }
  NIC_LOG("%s: mac address pre allocated=%02x:%02x:%02x:%02x:%02x:%02x\n", "Hw11AllocateMacAddr", Address[0],
          Address[1], Address[2], Address[3], Address[4], Address[5]);
  return NDIS_STATUS_SUCCESS;
}

VOID Hw11FreeMacAddr(PNIC Nic, const UCHAR Address[6]) {
  auto* ic = (ieee80211_radio*)Hw11GetScn(Nic);
  if (ic != nullptr) wlan_vap_free_mac_addr(ic, Address);
}

// ----- Supported-rate tables -------------------------------------------------------------------------------------------

namespace {
// Rates in kbit/s, ascending: the 12 legacy rates merged with the 802.11n rates of MCS 0 to 23.
const ULONG kLegacy[] = {1000, 2000, 5500, 6000, 9000, 11000, 12000, 18000, 24000, 36000, 48000, 54000};
// Rates that several MCS values share, or that equal a legacy rate, appear once. The search needs
// strictly ascending order, so a new rate must go in at its place and the counts below must
// follow.
const ULONG kHt20Lgi[] = {1000,  2000,  5500,  6000,  6500,   9000,   11000,  12000,  13000,
                          18000, 19500, 24000, 26000, 36000,  39000,  48000,  52000,  54000,
                          58500, 65000, 78000, 104000, 117000, 130000, 156000, 175500, 195000};
const ULONG kHt20Sgi[] = {1000,  2000,  5500,  6000,  7200,   9000,   11000,  12000,  14400,
                          18000, 21700, 24000, 28900, 36000,  43300,  48000,  54000,  57800,
                          65000, 72200, 86700, 115600, 130000, 144400, 173300, 195000, 216700};
// One entry shorter than the other three 802.11n tables, because the 54000 of this mode is also a
// legacy rate.
const ULONG kHt40Lgi[] = {1000,  2000,  5500,  6000,   9000,   11000,  12000,  13500,  18000,
                          24000, 27000, 36000, 40500,  48000,  54000,  81000,  108000, 121500,
                          135000, 162000, 216000, 243000, 270000, 324000, 364500, 405000};
const ULONG kHt40Sgi[] = {1000,  2000,  5500,  6000,   9000,   11000,  12000,  15000,  18000,
                          24000, 30000, 36000, 45000,  48000,  54000,  60000,  90000,  120000,
                          135000, 150000, 180000, 240000, 270000, 300000, 360000, 405000, 450000};
// `Hw11BuildSupportedRates` uses the counts 27 and 26 as literals; these checks stop the build
// when a table changes without them.
static_assert(sizeof(kHt20Lgi) / 4 == 27 && sizeof(kHt20Sgi) / 4 == 27, "20 MHz tables");
static_assert(sizeof(kHt40Lgi) / 4 == 26 && sizeof(kHt40Sgi) / 4 == 27, "40 MHz tables");
}  // namespace

// Binary search for the first entry not below `Rate`, or the last entry when all are below. For
// 7000 in `kLegacy`, the bounds go from 0 and 11 to 0 and 5, 2 and 5, 3 and 5, then 3 and 4; entry
// 3 is 6000, so index 4 (9000) is returned. The table must be ascending.
ULONG Hw11FindRateIndex(ULONG Count, const ULONG* Table, ULONG Rate) {
  // A count of 0 also returns index 0, so the caller must not use the result on an empty table.
  if (Count <= 1) return 0;
  // The indexes are bytes, which limits a table to 256 entries. The sum of the two is computed as
  // int and cannot overflow.
  UCHAR low = 0, high = (UCHAR)(Count - 1);
  for (;;) {
    const UCHAR mid = (UCHAR)((low + high) / 2);
    if (Table[mid] < Rate) {
      low = mid;
    } else {
      high = mid;
      if (Table[mid] == Rate) return mid;
    }
    // The loop has to stop at neighbouring bounds: `mid` would then equal `low`, and an entry
    // below the rate would leave both bounds unchanged for ever.
    if (low == high - 1 || low >= high) break;
  }
  // A rate at or below the first entry narrows the search to entries 0 and 1: the first one not below it is 0.
  if (Table[low] >= Rate) return low;
  return high;
}

// Returns a single rate, the given one rounded up to the next entry of the table that fits the
// peer, or the table's top rate if it is higher. Bit 0x2 selects the 40 MHz tables, then 0x20 (20
// MHz) or 0x40 (40 MHz) the short guard interval. Capabilities 0x62 with 140000 select `kHt40Sgi`
// and give 150000.
ULONG Hw11BuildSupportedRates(BOOLEAN IsHt, USHORT HtCapabilities, ULONG Rate) {
  const ULONG* table;
  ULONG count;
  if (!IsHt) {
    table = kLegacy;
    count = sizeof(kLegacy) / 4;
  } else if ((HtCapabilities & 0x2u) == 0) {
    const bool sgi = (HtCapabilities & 0x20u) != 0;
    table = sgi ? kHt20Sgi : kHt20Lgi;
    count = 27;
  } else {
    const bool sgi = (HtCapabilities & 0x40u) != 0;
    table = sgi ? kHt40Sgi : kHt40Lgi;
    count = sgi ? 27 : 26;
  }
  return table[Hw11FindRateIndex(count, table, Rate)];
}
