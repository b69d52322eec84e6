// WDI indications the port layer sends through WDI control: received action frames and the end of a send-action
// task.
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_entry.h"

// The peer address is required, while the channel and the frame are optional: the indication still
// goes out without them. It answers no task, which is why the request id is null.
VOID WdiIndicateActionFrame(struct _MP_PORT* Port, const UCHAR PeerAddress[6], const UCHAR* Frame, ULONG FrameLength,
                            const struct ieee80211_channel* Channel) {
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (adapter == nullptr || PeerAddress == nullptr) return;
  WDI_ACTION_FRAME_RECEIVED_PARAMETERS params;
  // A missing channel leaves its fields unset below, so they must start as zero.
  RtlZeroMemory(&params, sizeof(params));
  RtlCopyMemory(params.PeerMacAddress, PeerAddress, sizeof(params.PeerMacAddress));
  if (Channel != nullptr) {
    params.Channel.ChannelNumber = wlan_channel_ieee(Channel);
    params.Channel.BandId = (ULONG)MpChan2WdiWifiBandId(Channel);
  } else {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d channel is NULL\n", "WdiIndicateActionFrame", __LINE__);
  }
  params.Frame = const_cast<PUCHAR>(Frame);
  // A null frame forces the length to zero, so the generator is not told to read bytes that do not
  // exist.
  params.FrameLength = Frame != nullptr ? FrameLength : 0;
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  if (WdiGenerateMessage(WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED, &params, WDI_MESSAGE_HEADER_SIZE,
                         &WdiDriverAllocator, &length, &buffer) != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d failed to generate indication parameters\n", "WdiIndicateActionFrame",
           __LINE__);
    return;
  }
  // The generator left room for the header at the front of the buffer; the port id and status are
  // filled in there before sending.
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  header->PortId = (USHORT)MpWdiPortNumber(Port);
  header->Status = NDIS_STATUS_SUCCESS;
  WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
}

VOID WdiIndicateSendActionStatus(struct _MP_PORT* Port, NDIS_STATUS StatusCode, NDIS_STATUS Status) {
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", "WdiIndicateSendActionStatus");
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (s != nullptr && adapter != nullptr) {
    // Works on a copy, so the saved header keeps the values of the command. The request id and
    // header are those stored by the last send on this port.
    WDI_MESSAGE_HEADER header = s->SendActionHeader;
    header.Status = Status;
    WdiIndicateStatus(adapter, StatusCode, s->SendActionRequestId, &header, sizeof(header));
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", "WdiIndicateSendActionStatus");
}
