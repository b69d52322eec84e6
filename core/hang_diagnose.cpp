// Hang diagnosis: when a WDI command does not complete in time the platform asks the driver what it knows before it
// resets the device. The adapter is frozen, the hanging commands are moved aside, the firmware's minidump is copied
// out of target memory into the platform's buffer, the host-side dumps are written once, and the adapter is marked
// removed so that nothing touches the chip before the reset. The moved commands are completed when the removal
// follows.
#include "core/hang_diagnose.h"

#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "datapath/ol_txrx.h"
#include "platform/dma/register_window.h"
#include "ports/nic.h"
#include "transport/pcie.h"
#include "transport/pcie_neighbours.h"
#include "wdi/wdi_control.h"

namespace {

constexpr ULONG kHangStatus = 0xC0000001u;
constexpr ULONG kMinidumpAddressItem = 0x118;
constexpr ULONG kRegisterSpaceOffset = 0x300000;  // a target address A is at A - 0x300000 of the register window
constexpr ULONG kHeaderBytes = 12;
constexpr ULONG kDumpTypeHostOnly = 1, kDumpTypeFirmware = 2;

// The completion indication of a hanging task, by its OID (0: none).
ULONG HangingTaskIndication(ULONG oid) {
  static const struct {
    ULONG oid, code;
  } kCodes[] = {
      {0xE4400001, 0x4005005F}, {0xE4400002, 0x40050060}, {0xE4400004, 0x4005003C}, {0xE4400005, 0x4005003D},
      {0xE4400006, 0x40050040}, {0xE4400007, 0x4005003F}, {0xE4400008, 0x40050015}, {0xE4400009, 0x40050041},
      {0xE440000A, 0x40050042}, {0xE440000B, 0x40050016}, {0xE440000C, 0x40050044}, {0xE440000D, 0x40050045},
      {0xE440000E, 0x40050046}, {0xE440000F, 0x40050047}, {0xE4400011, 0x40050049}, {0xE440005A, 0x4005005B},
      {0xE4400064, 0x40050065}, {0xE4400066, 0x4005006A}, {0xE4400069, 0x4005006B},
  };
  for (const auto& c : kCodes) {
    if (c.oid == oid) return c.code;
  }
  return 0;
}

void LogTimestamp(const char* edge) {
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  ExSystemTimeToLocalTime(&now, &local);
  TIME_FIELDS t;
  RtlTimeToTimeFields(&local, &t);
  MpLogPrint(0, "MP", nullptr, "%s %s.  Timestamp: %04d-%02d-%02d %02d:%02d:%02d.%03d\n", edge,
             "MPWdiAdapterHangDiagnose", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds);
}

// Moves an occupied pending slot aside under its lock; the dispatcher and the indications see the mark.
void MoveToHanging(PWDI_PENDING_CMD pending, PWDI_PENDING_CMD hanging, PNDIS_SPIN_LOCK lock, const char* format) {
  NdisAcquireSpinLock(lock);
  if (pending->RowIndex != 0) {
    MpLogPrint(0, "MP", nullptr, format, "MPWdiAdapterHangDiagnose", pending->RowIndex);
    *hanging = *pending;
    pending->MovedToHanging = 1;
  }
  NdisReleaseSpinLock(lock);
}

// A word of target memory through the register window, or false when the address lies outside it (the address
// comes from the target, which may be the party that failed).
bool ReadTargetWord(PNIC_DEV osdev, ULONG address, ULONG* value) {
  if (osdev == nullptr || osdev->RegisterBase == nullptr || address < kRegisterSpaceOffset) return false;
  const ULONG offset = address - kRegisterSpaceOffset;
  if ((offset & 3) != 0 || offset >= osdev->RegisterLength || osdev->RegisterLength - offset < 4) return false;
  KeMemoryBarrier();
  *value = READ_REGISTER_ULONG(osdev->RegisterBase + offset / 4);
  return true;
}

bool NoMinidump(ULONG address) {
  return address == 0xFFFFFFFFu || address == 0xDEADBEEFu || address == 0xDEADC0DEu || address == 0;
}

// Copies the firmware minidump into the platform's buffer after its header. Answers the dump type and the length
// reported; fails (0xC0000001) only when the copy buffer cannot be had.
NDIS_STATUS CopyMinidump(PADAPTER a, ol_cvn_softc* scn, ULONG buffer_size, PUCHAR buffer, ULONG* type,
                         ULONG* length) {
  PNIC_DEV osdev = a->pNic != nullptr ? ((PNIC)a->pNic)->sc_osdev : nullptr;
  ULONG address = 0xFFFFFFFFu, total = 0;
  const ULONG item = WlanTargetRegBaseAddr(scn->target_type, kMinidumpAddressItem);
  const bool readable = ReadTargetWord(osdev, item, &address);
  // An address the register window does not reach is no minidump either: the target may be what failed.
  if (!readable || NoMinidump(address) || !ReadTargetWord(osdev, address, &total)) {
    MpLogPrint(0, "MP", nullptr, "%s: skip fwdump hi_minidump_addr: %X\n", "MPWdiAdapterHangDiagnose", address);
    MpLogPrint(0, "MP", nullptr, "%s: generate host dump", "MPWdiAdapterHangDiagnose");
    *type = kDumpTypeHostOnly;
    *length = 0;
    return NDIS_STATUS_SUCCESS;
  }
  MpLogPrint(0, "MP", nullptr, "%s: hi_minidump_addr: %X\n", "MPWdiAdapterHangDiagnose", address);
  MpLogPrint(0, "MP", nullptr, "%s: fw_minidump_len: 0x%X\n", "MPWdiAdapterHangDiagnose", total);
  *type = kDumpTypeFirmware;
  // A minidump longer than the platform's buffer is cut at its end (the header reports what was copied), so no
  // more than fits is read: the length comes from the target and may be anything.
  const ULONG room = buffer_size > kHeaderBytes ? buffer_size - kHeaderBytes : 0;
  *length = total < room ? total : room;
  if (*length == 0) return NDIS_STATUS_SUCCESS;
  auto* copy = (PUCHAR)yvs_amem_alloc(osdev->AmemInstance, *length, nullptr);
  if (copy == nullptr) {
    MpLogPrint(0, "MP", nullptr, "%s: Unable to allocate logBuffer.\n", "MPWdiAdapterHangDiagnose");
    *length = 0;
    return kHangStatus;
  }
  RtlZeroMemory(copy, *length);
  // Word by word from after the length word; what lies beyond the window stays zero.
  for (ULONG at = 0; at < *length; at += 4) {
    ULONG word = 0;
    if (!ReadTargetWord(osdev, address + 4 + at, &word)) break;
    RtlCopyMemory(copy + at, &word, *length - at < 4 ? *length - at : 4);
  }
  RtlCopyMemory(buffer + kHeaderBytes, copy, *length);
  yvs_amem_free(osdev->AmemInstance, copy);
  return NDIS_STATUS_SUCCESS;
}

void WriteHostDumps(PADAPTER a) {
  if (MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED)) {
    const ULONG s = (ULONG)ReadAcquire(&a->AdapterStatus);
    MpLogPrint(0, "MP", nullptr, "%s: Already dumped %x,%x or in surprise remove %x, skip!\n",
               "MPWdiAdapterHangDiagnose", s & MP_ADAPTER_DUMPED, s & MP_ADAPTER_DUMP_RUNNING,
               s & MP_ADAPTER_SURPRISE_REMOVED);
    return;
  }
  MpAdapterSetStatus(a, MP_ADAPTER_DUMP_RUNNING);
  KeWaitForSingleObject(&a->DumpMutex, Executive, KernelMode, FALSE, nullptr);
  ol_cvn_dump_target_ext(a, 0, TRUE);
  ol_cvn_dump_ce_reg(a, TRUE);
  KeReleaseMutex(&a->DumpMutex, FALSE);
  MpAdapterClearStatus(a, MP_ADAPTER_DUMP_RUNNING);
  MpAdapterSetStatus(a, MP_ADAPTER_DUMPED);
}

}  // namespace

ULONG WlanTargetRegBaseAddr(ULONG target_type, ULONG offset) {
  switch (target_type) {
    case 3: return 0x540600u + offset;
    case 5: case 6: case 7: case 8: case 11: case 12: case 13: return 0x400800u + offset;
    default: return 0x500400u + offset;
  }
}

NDIS_STATUS MPWdiAdapterHangDiagnose(NDIS_HANDLE, WDI_DIAG_LEVEL DiagLevel, PULONG BufferSize, PUCHAR Buffer) {
  PADAPTER a = MpGlobalAdapter;
  if (a == nullptr) return NDIS_STATUS_SUCCESS;
  TalTxRxResetEvent(a);
  while (ReadAcquire(&a->HangCheckInFlight) != 0) {
    NdisMSleep(1000);
    MP_LOG(MP_DBG_GENERAL, 0, "%s: wait for MPHangDetect to finish... \n", "MPWdiAdapterHangDiagnose");
  }
  PNIC nic = (PNIC)a->pNic;
  hif_sc* sc = nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->offload_hif : nullptr;
  if (sc != nullptr) ol_config_ce_interrupt(sc, FALSE);
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  MpAdapterSetStatus(a, MP_ADAPTER_PLR_PENDING);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  LogTimestamp("enter");

  MpLogPrint(0, "MP", nullptr, "%s: move hang cmd to hang slot \n", "MPWdiAdapterHangDiagnose");
  if (PWDI_ADAPTER_STATE state = MpWdiState(a)) {
    MoveToHanging(&state->PendingPropertyCmd, &state->HangingPropertyCmd, &state->PendingPropertyLock,
                  "%s:property cmd hang index:%d \n");
    MoveToHanging(&state->PendingTaskCmd, &state->HangingTaskCmd, &state->PendingTaskLock,
                  "%s:task cmd hang index:%d \n");
  }
  const ULONG buffer_size = BufferSize != nullptr ? *BufferSize : 0;
  MpLogPrint(0, "MP", nullptr, "%s: DiagnoseLevel:%d BufferSize:%d", "MPWdiAdapterHangDiagnose", DiagLevel,
             buffer_size);
  if (DiagLevel == 0) {
    MpLogPrint(0, "MP", nullptr, "exit %s\n", "MPWdiAdapterHangDiagnose");
    return NDIS_STATUS_SUCCESS;
  }
  if (MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE)) {
    MpLogPrint(0, "MP", nullptr, "%s: MP_ADAPTER_PS_D3_POWEROFF_STATE flag is set, skip accessing FW.\n",
               "MPWdiAdapterHangDiagnose");
    return NDIS_STATUS_SUCCESS;
  }

  ULONG type = kDumpTypeHostOnly, length = 0;
  ol_cvn_softc* scn = sc != nullptr ? sc->scn : nullptr;
  if (scn != nullptr && Buffer != nullptr) {
    pcie_keep_awake awake(sc);
    NDIS_STATUS status = CopyMinidump(a, scn, buffer_size, Buffer, &type, &length);
    if (status != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "exit %s\n", "MPWdiAdapterHangDiagnose");
      return status;
    }
  }
  if (Buffer != nullptr && buffer_size >= kHeaderBytes) {
    ULONG word0 = 0;
    RtlCopyMemory(&word0, Buffer, 4);
    word0 |= 0x4FEu | (type << 8);
    const USHORT one = 1, nine = 9;
    RtlCopyMemory(Buffer, &word0, 4);
    RtlCopyMemory(Buffer + 4, &one, 2);
    RtlCopyMemory(Buffer + 6, &nine, 2);
    RtlCopyMemory(Buffer + 8, &length, 4);
  }

  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  const bool host_dumps =
      DiagLevel == 2 || DiagLevel == 3 || (DiagLevel == 1 && g0 != nullptr && g0->RetrieveFWDumpInDiagLevel1);
  if (host_dumps) WriteHostDumps(a);

  if (BufferSize != nullptr) *BufferSize = kHeaderBytes + length;
  MpLogPrint(0, "MP", nullptr, "exit %s pOutputSize:%d\n", "MPWdiAdapterHangDiagnose", kHeaderBytes + length);
  MpAdapterSetStatus(a, MP_ADAPTER_SURPRISE_REMOVED);
  NdisMSleep(100 * 1000);
  LogTimestamp("exit");
  return NDIS_STATUS_SUCCESS;
}

VOID MPWdiCompleteHangingCommand(PADAPTER Adapter) {
  MP_LOG(MP_DBG_GENERAL, 0, "%s: enter.\n", "MPWdiCompleteHangingCommand");
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state != nullptr) {
    if (state->HangingPropertyCmd.RowIndex != 0) {
      WdiCmdCompleteHangingCmd(Adapter, &state->HangingPropertyCmd, kHangStatus);
    }
    PWDI_PENDING_CMD task = &state->HangingTaskCmd;
    if (task->RowIndex != 0) {
      const LONG progress = ReadAcquire(&task->Progress);
      if ((progress & WDI_PROGRESS_HANDLER_RETURNED) == 0) WdiCmdCompleteHangingCmd(Adapter, task, kHangStatus);
      if ((progress & WDI_PROGRESS_TASK_FINISHED) == 0) {
        WDI_MESSAGE_HEADER header = task->Header;
        header.Status = kHangStatus;
        WdiIndicateHangingStatus(Adapter, (NDIS_STATUS)HangingTaskIndication(task->Oid), task->RequestId, &header,
                                 sizeof(header));
      }
    }
  }
  MP_LOG(MP_DBG_GENERAL, 0, "%s: exit.\n", "MPWdiCompleteHangingCommand");
}
