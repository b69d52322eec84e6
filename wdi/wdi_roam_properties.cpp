// Port-bound properties that serve roaming and off-channel work: the platform's fast-transition reassociation
// parameters, the neighbour report that becomes the station's roaming channel list, and the end of the port's
// current listen or post-action-frame dwell.
#include "core/adapter.h"
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_handlers.h"

namespace {
// The station port of the command, or null (logged) when the port is missing or of another type.
PMP_PORT StationPort(PWDI_PENDING_CMD Cmd, PCSTR Function, ULONG Line) {
  auto port = (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  if (port != nullptr && port->PortType == EXTSTA_PORT) return port;
  MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", Function, Line);
  return nullptr;
}
}  // namespace

NDIS_STATUS WdiPropertySetFTParams(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetFTParams";
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn);
  NDIS_STATUS status = NDIS_STATUS_INVALID_PORT;
  if (PMP_PORT port = StationPort(Cmd, fn, __LINE__)) {
    WDI_FT_PARAMETERS params;
    status = WdiCmdParseBody(Cmd, WDI_MSG_SET_FAST_BSS_TRANSITION_PARAMETERS, &params, fn, __LINE__);
    if (status == NDIS_STATUS_SUCCESS) {
      status = Sta11UpdateFTReAssocBssParams(port, params.MobilityDomainIe, params.MobilityDomainIeLength,
                                             params.FastTransitionIe, params.FastTransitionIeLength, params.RsnIe,
                                             params.RsnIeLength, params.Bssid, (NDIS_STATUS)params.Status);
      WdiCleanupMessage(WDI_MSG_SET_FAST_BSS_TRANSITION_PARAMETERS, &WdiDriverAllocator, &params);
    }
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn);
  return status;
}

NDIS_STATUS WdiPropertySetNeighborReportEntries(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetNeighborReportEntries";
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn);
  ULONG freqs[STA_ROAM_CHANNELS_MAX] = {};
  NDIS_STATUS status = NDIS_STATUS_INVALID_PORT;
  if (PMP_PORT port = StationPort(Cmd, fn, __LINE__)) {
    WDI_NEIGHBOR_REPORT_PARAMETERS report;
    status = WdiCmdParseBody(Cmd, WDI_MSG_SET_NEIGHBOR_REPORT_ENTRIES, &report, fn, __LINE__);
    if (status == NDIS_STATUS_SUCCESS) {
      // Entries beyond what the list holds are dropped: the station reads at most that many.
      const ULONG n = report.EntryCount < STA_ROAM_CHANNELS_MAX ? report.EntryCount : STA_ROAM_CHANNELS_MAX;
      for (ULONG i = 0; i < n; i++) {
        freqs[i] = ieee80211_ieee2mhz(report.Entries[i].ChannelNumber, 0);
        MP_LOG(MP_DBG_OID, 0, "WDI %s: channel:%d,hz:%d\n", fn, (int)report.Entries[i].ChannelNumber, (int)freqs[i]);
      }
      WdiCleanupMessage(WDI_MSG_SET_NEIGHBOR_REPORT_ENTRIES, &WdiDriverAllocator, &report);
      status = Sta11SetRoamChannelList(StaFromPort(port), freqs);
    }
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn);
  return status;
}

NDIS_STATUS WdiPropertySetEndDwellTime(PWDI_PENDING_CMD Cmd) {
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", "WdiPropertySetEndDwellTime");
  auto port = (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  NDIS_STATUS status;
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "Invalid port number passed to send action frame %d\n", (int)Cmd->Header.PortId);
    status = NDIS_STATUS_INVALID_PORT;
  } else {
    status = Port11EndDwellTime(port);
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", "WdiPropertySetEndDwellTime");
  return status;
}
