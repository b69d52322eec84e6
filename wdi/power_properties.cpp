// The adapter-wide power and configuration properties: the platform's device power state (with the wake events it
// selects for the low-power period) and the adapter configuration it hands down.
#include <cstring>

#include "core/device_power.h"
#include "core/log.h"
#include "platform/ndis/ndis.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_handlers.h"

namespace {

ULONGLONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

}  // namespace

NDIS_STATUS WdiPropertySetPowerHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetPowerHdlr";
  PADAPTER a = Cmd->Adapter;
  MP_LOG(MP_DBG_OID, 0, "==> %s \n", fn);
  KeWaitForSingleObject(&a->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  WDI_SET_POWER_STATE_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_POWER_STATE, &params, fn, __LINE__);
  if (status == NDIS_STATUS_SUCCESS) {
    ULONG state = 0;
    if (params.PowerState == MP_DEVICE_POWER_D0) {
      state = MP_DEVICE_POWER_D0;
    } else if (params.PowerState == MP_DEVICE_POWER_D2 || params.PowerState == MP_DEVICE_POWER_D3) {
      state = params.PowerState;
      MpWdiEnableWakeEvents(a, &params);
    }
    // The period runs from the request that left D0 to the return: a D0 while at D0, a repeated low-power request
    // and a state the device does not enter neither record nor restart it.
    const ULONGLONG now = UptimeMs();
    if (state == MP_DEVICE_POWER_D0) {
      if (a->LowPowerEntryUptime != 0) a->LastLowPowerDuration = now - a->LowPowerEntryUptime;
      a->LowPowerEntryUptime = 0;
    } else if (state != 0 && a->LowPowerEntryUptime == 0) {
      a->LowPowerEntryUptime = now;
    }
    status = MpWdiSetPower(a, state);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s: MpWdiEnableWakeEvents failed \n", fn);
    WdiCleanupMessage(WDI_MSG_SET_POWER_STATE, &WdiDriverAllocator, &params);
  }
  KeReleaseMutex(&a->PortConfigMutex, FALSE);
  MP_LOG(MP_DBG_OID, 0, "<== %s \n", fn);
  return status;
}

NDIS_STATUS WdiPropertySetAdapterConfigHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAdapterConfigHdlr";
  PADAPTER a = Cmd->Adapter;
  WDI_ADAPTER_CONFIGURATION_PARAMETERS params;
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status = WdiParseMessage(WDI_MSG_SET_ADAPTER_CONFIGURATION, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (params.Present & 0x1u) {
    std::memcpy(a->ConfigMacAddress, params.MacAddress, sizeof(a->ConfigMacAddress));
    MP_LOG(MP_DBG_OID, 0, "%s: MacAddress configured by UE \n", fn);
  }
  if (params.Present & 0x2u) {
    a->ConfigThreshold = params.Threshold;
    MP_LOG(MP_DBG_OID, 0, "%s: Threshold configured by UE %d \n", fn, params.Threshold);
  }
  if (params.Present & 0x4u) {
    a->ConfigGoResetPolicy = params.GoResetPolicy;
    MP_LOG(MP_DBG_OID, 0, "%s: GO reset policy configured by UE \n", fn);
  }
  if (params.Present & 0x8u) {
    // The record has room for three ids: a longer list keeps its first three.
    const ULONG n = params.DisallowedBandCount < MP_DISALLOWED_BAND_IDS ? params.DisallowedBandCount
                                                                        : MP_DISALLOWED_BAND_IDS;
    RtlZeroMemory(a->DisallowedBandIds, sizeof(a->DisallowedBandIds));
    if (n != 0) std::memcpy(a->DisallowedBandIds, params.DisallowedBands, n * sizeof(ULONG));
    MP_LOG(MP_DBG_OID, 0, "%s:Disallowed band ids configured by UE \n", fn);
  }
  if (params.Present & 0x10u) {
    a->NloMode = params.NloScanMode;
    MP_LOG(MP_DBG_OID, 0, "%s: NloScanMode configured by UE \n", fn);
  }
  WdiCleanupMessage(WDI_MSG_SET_ADAPTER_CONFIGURATION, &WdiDriverAllocator, &params);
  return NDIS_STATUS_SUCCESS;
}
