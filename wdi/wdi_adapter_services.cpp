// Adapter services of WDI control: the radio state handed to the platform firmware, the readiness wait of the
// dispatcher, scan claims on the status word and the firmware-stall indication.
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/acpi/acpi.h"
#include "platform/wdf/wdf_miniport.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

NDIS_STATUS MpSyncRadioStateToAcpi(PADAPTER Adapter) {
  ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER input;
  input.Signature = ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE;
  input.MethodName[0] = 'W';
  input.MethodName[1] = 'L';
  input.MethodName[2] = 'M';
  input.MethodName[3] = 'R';
  input.IntegerArgument = Adapter->RadioOn;
  UCHAR output[sizeof(ACPI_EVAL_OUTPUT_BUFFER)] = {};
  WDFIOTARGET target = WdfDeviceGetIoTarget(static_cast<WDFDEVICE>(Adapter->WdfDevice));
  MP_LOG(MP_DBG_OID, 1, "Sync Radio State: 0x%x to ACPI\n", Adapter->RadioOn);
  WDF_MEMORY_DESCRIPTOR in;
  WDF_MEMORY_DESCRIPTOR out;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, &input, sizeof(input));
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, sizeof(output));
  NTSTATUS status = WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_ACPI_EVAL_METHOD, &in, &out, nullptr,
                                                      nullptr);
  if (!NT_SUCCESS(status)) MP_LOG(MP_DBG_OID, 1, "ACPI ioctl failed! \n");
  return status;
}

NDIS_STATUS MpWaitForAdapterStatusReady(PADAPTER Adapter, ULONG Mask) {
  if (!MpAdapterTestStatus(Adapter, Mask)) return NDIS_STATUS_SUCCESS;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    MP_LOG(MP_DBG_OID, 1, "%s, current interrupt level is dispatch level\n", "MpWaitForAdapterStatusReady");
    return NDIS_STATUS_FAILURE;
  }
  // A stuck reset or recovery must not hold the platform's OID thread for ever: the wait is bounded.
  ULONG steps = 0;
  while (MpAdapterTestStatus(Adapter, Mask)) {
    if (steps == MP_ADAPTER_READY_WAIT_STEPS) {
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "MpWaitForAdapterStatusReady", __LINE__);
      return NDIS_STATUS_FAILURE;
    }
    NdisMSleep(10000);
    steps++;
  }
  if (steps != 0) {
    MP_LOG(MP_DBG_OID, 1, "%s waiting for flag %08x become available.\n", "MpWaitForAdapterStatusReady", Mask);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetScanInProgress(PADAPTER Adapter, ULONG Restricted) {
  ULONG claim = Restricted ? MP_ADAPTER_RESTRICTED_SCAN_CLAIMED : MP_ADAPTER_SCAN_CLAIMED;
  ULONG previous = MpAdapterSetStatus(Adapter, claim);
  if ((previous & MP_ADAPTER_SCAN_BITS) == 0) {
    MpAdapterSetStatus(Adapter, MP_ADAPTER_SCAN_RUNNING);
    return NDIS_STATUS_SUCCESS;
  }
  // Another scan owns the radio: undo exactly the claim this call made, and only if it was not set before.
  if ((previous & claim) == 0) MpAdapterClearStatus(Adapter, claim);
  return (NDIS_STATUS)0xC0232001L;
}

NDIS_STATUS MpWdiIndicateFwStall(PADAPTER Adapter) {
  auto* header = static_cast<PWDI_MESSAGE_HEADER>(MpAllocateMemory(
      Adapter->MiniportAdapterHandle, sizeof(WDI_MESSAGE_HEADER), VK_TAG('C', 'v', 'n', 'M'), 16, __func__, __LINE__, 0));
  if (header == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "MpWdiIndicateFwStall", __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  RtlZeroMemory(header, sizeof(*header));
  header->PortId = WDI_PORT_ID_ADAPTER;
  WdiIndicateStatus(Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, nullptr, header,
                    sizeof(*header));
  MpFreeMemory(header);
  return NDIS_STATUS_SUCCESS;
}
