// IHV extension requests: unwrapping the envelope (or the short form), the driver's private OIDs served here (NAN
// messages, packet log, group-owner power save, the Wi-Fi Direct channel list), forwarding every other inner
// request to the query, set and method handlers after the port's OID-table check; completion of requests that were
// pended or cloned on their way; the driver-version read; the per-port packet-filter masks.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/radio.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_handlers.h"
#include "wdi/oid_entry.h"

namespace {

// Envelope layout as the code below uses it: the type in bytes 0 to 3, the inner OID in bytes 4 to
// 7, the count of bytes handled written back to bytes 16 to 19, the bytes needed to 20 to 23, and
// the inner data from byte 24.
#define MP_IHV_ENVELOPE_SIZE 24u
#define MP_IHV_TYPE_QUERY 0u
#define MP_IHV_TYPE_SET 1u
#define MP_IHV_TYPE_METHOD 2u
#define OID_CVN_NAN_REQUEST 0xFF01010Fu
#define OID_CVN_PKTLOG_START 0xFF500001u
#define OID_CVN_PKTLOG_READ 0xFF500002u
#define OID_CVN_P2P_GO_OPPPS 0xFFA50004u
#define OID_CVN_P2P_GO_CTWINDOW 0xFFA50005u
#define OID_CVN_P2P_GO_NOA 0xFFA50006u
#define OID_CVN_WFD_CHANNEL_LIST 0xFFA50032u
#define MP_PKTLOG_HEADER_SIZE 12u
#define MP_PKTLOG_MIN_OUTPUT 16u
#define MP_HEX_DUMP_LIMIT 100

// Requests that carry key material: their buffers never reach the debug print.
bool CarriesKeys(ULONG Oid) { return Oid == 0xFF30000Au || Oid == 0xFF80000Au || Oid == 0x0E01018Cu || Oid == 0x0E01018Bu; }

// A port without a Scn counts as not disabled.
bool P2pDisabled(PMP_PORT Port) {
  return Port->Scn != nullptr && Port->Scn->ic_radio_config.p2p_disabled != 0;
}

// One non-zero entry is enough. The answer picks the path twice: MpNicSpecificExtension then goes
// through MpForwardOidRequests instead of ServeDirectly, and MpCompleteAdapterPendingOid completes
// through MpOidRequestComplete.
bool ServesForwardedRequest(PMP_PORT Port) { return Port->ForwardedRequest[0] != 0 || Port->ForwardedRequest[1] != 0; }

// The packet-log read: a 12-byte object header, then what the NIC layer's read fills.
NDIS_STATUS ReadPktlog(PMP_PORT Port, PUCHAR Data, ULONG Output, PULONG Written, PULONG Needed) {
  if (Data == nullptr) return NDIS_STATUS_FAILURE;
  // The minimum is the 12-byte header plus 4 bytes for the read behind it. The check also keeps
  // the subtraction of the header size below from wrapping.
  if (Output < MP_PKTLOG_MIN_OUTPUT) {
    *Written = 0;
    *Needed = MP_PKTLOG_MIN_OUTPUT;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Bytes 4 to 11 of the header stay zero; only the first four are filled in below.
  RtlZeroMemory(Data, MP_PKTLOG_HEADER_SIZE);
  Data[0] = 0x80;
  Data[1] = 1;
  USHORT size = 16;
  std::memcpy(Data + 2, &size, 2);
  ULONG written = 0, needed = 0;
  NDIS_STATUS status = Hw11PktlogRead((PNIC)Port->Adapter->pNic, Data + MP_PKTLOG_HEADER_SIZE,
                                      Output - MP_PKTLOG_HEADER_SIZE, &written, &needed);
  *Written = written + MP_PKTLOG_HEADER_SIZE;
  // A log that does not fit is still a success for the caller: the part that was read is
  // delivered, and Needed tells the full size with the header. If the read asks for 100 bytes,
  // Needed becomes 112.
  if (status == NDIS_STATUS_BUFFER_OVERFLOW) {
    *Needed = needed + MP_PKTLOG_HEADER_SIZE;
    return NDIS_STATUS_SUCCESS;
  }
  return status;
}

// Accepts only a set with data, so the short form, which makes this OID a query, is refused. The
// counts already include the envelope and the caller adds nothing to them: with 10 bytes of input
// and the output forced to 0, Read is 34 and Written is 24.
NDIS_STATUS NanRequest(PMP_PORT Port, ULONG Type, PUCHAR Data, ULONG Input, ULONG Output, PULONG Read,
                       PULONG Written) {
  PCSTR fn = "MpNicSpecificExtension";
  if (Type != MP_IHV_TYPE_SET || Data == nullptr || Input == 0) return NDIS_STATUS_INVALID_PARAMETER;
  PVOID message = MpNanAllocMsg(Port->Adapter, Data, Input);
  if (message == nullptr) {
    MpLogPrint(0, "MP", nullptr, "%s, [NaN]alloc memory fail\n", fn);
    return NDIS_STATUS_RESOURCES;
  }
  // The message has to be in the queue before the push, or the push would not find it.
  MpNanQueueRequest(Port->Adapter, message);
  MpNanPushQueue(Port->Adapter);
  *Read = Input + MP_IHV_ENVELOPE_SIZE;
  *Written = Output + MP_IHV_ENVELOPE_SIZE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS GoPowerSave(PMP_PORT Port, ULONG Oid, PUCHAR Data, ULONG Input, PULONG Read, PULONG Needed) {
  PADAPTER adapter = Port->Adapter;
  // Refused only when both conditions hold: an enabled P2P device is enough to serve the request
  // even if the radio configuration disables P2P.
  if (adapter->P2pDevEnabled == 0 && P2pDisabled(Port)) return NDIS_STATUS_NOT_SUPPORTED;
  switch (Oid) {
    case OID_CVN_P2P_GO_OPPPS:
      MP_LOG(MP_DBG_P2P_GO, 1, "OID_CVN_P2P_GO_OPPPS, InputBufferLength=%d\n", Input);
      return MpCvnP2PSetOppPs(Port, Data, Input, Read, Needed);
    case OID_CVN_P2P_GO_CTWINDOW:
      MP_LOG(MP_DBG_P2P_GO, 1, "OID_CVN_P2P_GO_CTWINDOW, InputBufferLength=%d\n", Input);
      return MpCvnP2PSetCtWindow(Port, Data, Input, Read, Needed);
    // The caller passes three OIDs only, so what is left here is OID_CVN_P2P_GO_NOA.
    default:
      MP_LOG(MP_DBG_P2P_GO, 1, "OID_CVN_P2P_GO_NOA, InputBufferLength=%d\n", Input);
      return MpCvnP2PSetNoa(Port, Data, Input, Read, Needed);
  }
}

// The inner request through the handler of its type, on the port itself (no forwarding).
NDIS_STATUS ServeDirectly(PMP_PORT Port, ULONG Type, ULONG Oid, PUCHAR Data, ULONG Input, ULONG Output,
                          ULONG EnvelopeSize, PULONG Written, PULONG Read, PULONG Needed) {
  switch (Type) {
    case MP_IHV_TYPE_QUERY:
      return MpQueryInformationBuffer(Port, Oid, Data, Output, Written, Needed);
    case MP_IHV_TYPE_SET: {
      // The port holds the envelope size only while the set handler runs. It must go back to 0
      // afterwards, or a later set that came without an envelope would find a stale size.
      Port->IhvHeaderSize = EnvelopeSize;
      NDIS_STATUS s = MpSetInformationBuffer(Port, Oid, Data, Input, Read, Needed);
      Port->IhvHeaderSize = 0;
      return s;
    }
    case MP_IHV_TYPE_METHOD:
      return MpQuerySetInformationBuffer(Port, Oid, Data, Input, Output, 0, Written, Read, Needed);
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

}  // namespace

// Unwraps the request, serves the inner OID in place in Buffer, then corrects the counts so that
// they are measured from the start of Buffer again. The early refusals return before the three
// counts are stored, so a caller has to initialise them, as WdiPropertyIhvRequestHdlr does.
NDIS_STATUS MpNicSpecificExtension(struct _MP_PORT* Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                                   PULONG BytesWritten, PULONG BytesRead, PULONG BytesNeeded) {
  PCSTR fn = "MpNicSpecificExtension";
  MP_LOG(MP_DBG_OID, 2, "*********** OID_DOT11_NIC_SPECIFIC_EXTENSION handler *********\n");
  MP_LOG(MP_DBG_OID, 2, "%s: InputBufferLength = %d\n", fn, InputLength);
  if (Buffer == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: InformationBuffer is NULL\n", fn);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (Port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: Port is NULL\n", fn);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Four bytes are the smallest request: an OID in the short form without data.
  if (InputLength < 4) return NDIS_STATUS_INVALID_PARAMETER;
  auto* buffer = static_cast<PUCHAR>(Buffer);

  // Unwrap: the envelope (24 bytes or more) or the short form (an OID and its data).
  const bool envelope = InputLength >= MP_IHV_ENVELOPE_SIZE;
  // The envelope size stays 0 for the short form, so the additions further down change nothing
  // there.
  ULONG type, oid, input, output, envelopeSize = 0;
  PUCHAR data;
  if (envelope) {
    std::memcpy(&type, buffer, 4);
    std::memcpy(&oid, buffer + 4, 4);
    input = InputLength > MP_IHV_ENVELOPE_SIZE ? InputLength - MP_IHV_ENVELOPE_SIZE : 0;
    // For a method with OutputLength 100, the answer room is 76 bytes at offset 24 and the
    // envelope size is 24. With OutputLength 20, the room is first taken as 20, but nothing of the
    // caller's output lies behind offset 24, so it is cut to 0 and the envelope size becomes 24
    // after all.
    if (type == MP_IHV_TYPE_METHOD) {
      output = OutputLength;
      if (OutputLength > MP_IHV_ENVELOPE_SIZE) {
        output = OutputLength - MP_IHV_ENVELOPE_SIZE;
        envelopeSize = MP_IHV_ENVELOPE_SIZE;
      }
      data = (input != 0 || output != 0) ? buffer + MP_IHV_ENVELOPE_SIZE : buffer;
      // An answer room that was not cut by the envelope still starts behind it and must end inside the caller's
      // output (the input may run further, but nothing past the output is the caller's answer).
      const ULONG start = (ULONG)(data - buffer);
      const ULONG behind = OutputLength > start ? OutputLength - start : 0;
      if (output > behind) {
        output = behind;
        // The room was measured behind the envelope: the counts the inner request gives count from there, and
        // the envelope is added to them, or a refusal would name a need the caller has already met.
        envelopeSize = MP_IHV_ENVELOPE_SIZE;
      }
    } else {
      output = OutputLength > MP_IHV_ENVELOPE_SIZE ? OutputLength - MP_IHV_ENVELOPE_SIZE : 0;
      envelopeSize = MP_IHV_ENVELOPE_SIZE;
      // A query answers into the same place its input came from, so an envelope of exactly 24
      // bytes leaves no data pointer, and the default case below refuses it.
      data = input != 0 ? buffer + MP_IHV_ENVELOPE_SIZE : nullptr;
    }
    if (oid == OID_CVN_NAN_REQUEST && type == MP_IHV_TYPE_SET && output != 0) {
      MP_LOG(MP_DBG_OID, 1, "%s: warning CvnNdisRequestSet outputbufferlen %d force set to 0!", fn, output);
      output = 0;
    }
  } else {
    // The OID must be read before the move overwrites it. The data then starts at the front of the
    // buffer, where the answer goes too: with InputLength 12 and OutputLength 100, 8 bytes of
    // input are moved and 96 bytes of output remain.
    std::memcpy(&oid, buffer, 4);
    input = InputLength - 4;
    output = OutputLength > 4 ? OutputLength - 4 : 0;
    std::memmove(buffer, buffer + 4, input);
    data = buffer;
    // The short form has no type field, so the OID decides: two OIDs are sets, all others queries,
    // and a method cannot be expressed.
    type = (oid == 0xFF500003u || oid == 0xFF500005u) ? MP_IHV_TYPE_SET : MP_IHV_TYPE_QUERY;
  }
  MP_LOG(MP_DBG_OID, 2, "%s: IHV oid = 0x%x\n", fn, oid);
  if (!CarriesKeys(oid)) Mp11HexDump(buffer, (LONG)InputLength);

  ULONG written = 0, read = 0, needed = 0;
  NDIS_STATUS status;
  // The type is checked only here, after unwrapping; an unknown one was unwrapped like a query or
  // set and reaches no handler.
  if (envelope && type > MP_IHV_TYPE_METHOD) {
    status = NDIS_STATUS_NOT_SUPPORTED;
  } else {
    switch (oid) {
      case OID_DOT11_NIC_SPECIFIC_EXTENSION:
        status = NDIS_STATUS_INVALID_PARAMETER;  // no nesting
        break;
      case OID_CVN_NAN_REQUEST:
        status = NanRequest(Port, type, data, input, output, &read, &written);
        break;
      case OID_CVN_PKTLOG_START:
        status = Hw11PktlogStart((PNIC)Port->Adapter->pNic);
        break;
      case OID_CVN_PKTLOG_READ:
        status = ReadPktlog(Port, data, output, &written, &needed);
        break;
      case OID_CVN_P2P_GO_OPPPS:
      case OID_CVN_P2P_GO_CTWINDOW:
      case OID_CVN_P2P_GO_NOA:
        status = GoPowerSave(Port, oid, data, input, &read, &needed);
        break;
      case OID_CVN_WFD_CHANNEL_LIST:
        if (P2pDisabled(Port)) {
          MP_LOG(MP_DBG_OID, 1, "Registry key p2pDisable is set to 0.");
          status = NDIS_STATUS_NOT_SUPPORTED;
          break;
        }
        status = MpQueryP2pWfdChannelList(Port->Adapter, data, output, &written, &needed);
        // A zero count stays zero instead of turning into 24, so that "nothing written" can still
        // be told from an answer. WdiPropertyIhvRequestHdlr relies on this when it tests for a
        // non-zero count.
        if (written != 0) written += envelopeSize;
        if (needed != 0) needed += envelopeSize;
        break;
      default:
        // The flag is raised before the request is served, so that the handlers called below can
        // already see it.
        if (oid == OID_DOT11_CURRENT_OPERATION_MODE && Port->PortType == EXTSTA_PORT &&
            Port->Adapter->ThirdPortEnabled && Port->OperationMode == 0)
          Port->Adapter->ThirdPortRequest = 1;
        if (data == nullptr) {
          status = NDIS_STATUS_INVALID_PARAMETER;
          break;
        }
        // The envelope's answer is given when this call returns: a request the driver would answer later (a reset)
        // could never be carried back, so it is refused before it starts.
        if (MpOidCompletesLater(oid)) {
          MP_LOG(MP_DBG_OID, 1, "NIC Specific Extended OID Request cannot be pended.\n");
          status = NDIS_STATUS_NOT_SUPPORTED;
          break;
        }
        // Both paths give counts measured from the inner data; the envelope is added once, below,
        // for either of them.
        if (!ServesForwardedRequest(Port))
          status = ServeDirectly(Port, type, oid, data, input, output, envelopeSize, &written, &read, &needed);
        else
          status = MpForwardOidRequests(Port, oid, type, data, input, output, &written, &needed, &read);
        if (written != 0) written += envelopeSize;
        if (read != 0) read += envelopeSize;
        if (needed != 0) needed += envelopeSize;
        break;
    }
  }
  // A list that did not fit counts as success when there is room for more than 12 bytes, so the
  // partial list is delivered. With any other failure, or an overflow at exactly 12 bytes, the
  // four bytes at offset 8 are cleared, the need is reset to 0 and the status stays as it was. The
  // write ends at byte 12, hence the lower limit on the output.
  if (oid == OID_DOT11_ENUM_BSS_LIST && data != nullptr) {
    if (status == NDIS_STATUS_BUFFER_OVERFLOW && output > 12) {
      status = NDIS_STATUS_SUCCESS;
    } else if (status != NDIS_STATUS_SUCCESS && output >= 12) {
      ULONG zero = 0;
      std::memcpy(data + 8, &zero, 4);
      needed = 0;
    }
  }
  // Both results go into the envelope in front of the data, so they do not overwrite an answer at
  // offset 24. A query that wrote 40 bytes reports 64 here, the envelope included. The short form
  // has no place for them and reports through the parameters alone.
  if (envelope && type <= MP_IHV_TYPE_METHOD) {
    ULONG done = type == MP_IHV_TYPE_QUERY ? written : read;
    std::memcpy(buffer + 16, &done, 4);
    std::memcpy(buffer + 20, &needed, 4);
  }
  if (data != nullptr && !CarriesKeys(oid))
    Mp11HexDump(data, (LONG)(input < MP_HEX_DUMP_LIMIT ? input : MP_HEX_DUMP_LIMIT));
  if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_OID, 1, "%s: IHV oid = 0x%x returns Err=0x%x\n", fn, oid, status);
  *BytesWritten = written;
  *BytesRead = read;
  *BytesNeeded = needed;
  return status;
}

// Rebuilds the inner request as an NDIS request on the stack, lets the port check it, runs the
// handler of its type and copies the counts back. The refusals before the request is built leave
// the counts untouched, so the caller must have set them.
NDIS_STATUS MpForwardOidRequests(struct _MP_PORT* Port, ULONG Oid, ULONG RequestType, PVOID Buffer, ULONG InputLength,
                                 ULONG OutputLength, PULONG BytesWritten, PULONG BytesNeeded, PULONG BytesRead) {
  PCSTR fn = "MpForwardOidRequests";
  PADAPTER adapter = Port->Adapter;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    MP_LOG(MP_DBG_OID, 1, "%s: NdisRequest failed as surprise removal is in progress\n", fn);
    return NDIS_STATUS_FAILURE;
  }
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY)) {
    MP_LOG(MP_DBG_OID, 1, "NdisRequest failed as target recovery is in progress\n");
    return NDIS_STATUS_FAILURE;
  }
  if (Oid == OID_DOT11_CREATE_MAC || Oid == OID_DOT11_DELETE_MAC) {
    MP_LOG(MP_DBG_OID, 1, "%s: IHV oid = 0x%x not allowed\n", fn, Oid);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // This has to come before the type is translated below, where whatever is neither query nor set
  // becomes a method.
  if (RequestType > MP_IHV_TYPE_METHOD) {
    MP_LOG(MP_DBG_OID, 1, "%s: requestType=0x%x not allowed\n", fn, RequestType);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // The request lives only until this function returns, so it suits only work that finishes within
  // the call. MpNicSpecificExtension therefore turns away OIDs that complete later before it calls
  // here.
  NDIS_OID_REQUEST request{};
  request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, sizeof(NDIS_OID_REQUEST)};
  request.PortNumber = Port->PortNumber;
  request.RequestType = RequestType == MP_IHV_TYPE_QUERY  ? NdisRequestQueryInformation
                        : RequestType == MP_IHV_TYPE_SET ? NdisRequestSetInformation
                                                         : NdisRequestMethod;
  // The query, set and method members share one union and begin with the same OID and buffer
  // fields, so filling them through the method member serves all three types.
  auto& m = request.DATA.METHOD_INFORMATION;
  m.Oid = Oid;
  m.InformationBuffer = Buffer;
  if (RequestType == MP_IHV_TYPE_METHOD) {
    m.InputBufferLength = InputLength;
    m.OutputBufferLength = OutputLength;
  } else {
    // The set member has its length in the same place as the query member, so this one assignment
    // covers both; only the value differs, the room for a query and the input for a set.
    request.DATA.QUERY_INFORMATION.InformationBufferLength =
        RequestType == MP_IHV_TYPE_QUERY ? OutputLength : InputLength;
  }
  NDIS_STATUS status = Port11ValidateOidRequest(Port, &request);
  // The places of the counts differ between a method and the other two types, so they are read
  // through the member that matches. A count the type does not have, such as the bytes read of a
  // query, keeps the caller's value.
  auto copyCounts = [&] {
    switch (request.RequestType) {
      case NdisRequestQueryInformation:
        *BytesWritten = request.DATA.QUERY_INFORMATION.BytesWritten;
        *BytesNeeded = request.DATA.QUERY_INFORMATION.BytesNeeded;
        break;
      case NdisRequestSetInformation:
        *BytesRead = request.DATA.SET_INFORMATION.BytesRead;
        *BytesNeeded = request.DATA.SET_INFORMATION.BytesNeeded;
        break;
      default:
        *BytesWritten = m.BytesWritten;
        *BytesRead = m.BytesRead;
        *BytesNeeded = m.BytesNeeded;
        break;
    }
  };
  if (status != NDIS_STATUS_SUCCESS) {
    // Counts are copied on a refusal too, so that a need recorded by the check reaches the caller.
    copyCounts();
    MP_LOG(MP_DBG_OID, 1, "Preprocessing of NDIS_OID_REQUEST failed. Status = 0x%08x\n", status);
    return status;
  }
  switch (request.RequestType) {
    case NdisRequestQueryInformation: status = MpQueryInformation(Port, &request); break;
    case NdisRequestSetInformation: status = MpSetInformation(Port, &request); break;
    default: status = MpQuerySetInformation(Port, &request); break;
  }
  copyCounts();
  if (status == NDIS_STATUS_PENDING) {
    MP_LOG(MP_DBG_OID, 1, "NIC Specific Extended OID Request cannot be pended.\n");
    return status;
  }
  if (status == NDIS_STATUS_INVALID_PORT) return status;
  PMP_PORT owner = Port;
  // For this OID the port is looked up again by the number now in the request, which the handlers
  // received by pointer. The lookup may give null, hence the test below.
  if (Oid == OID_DOT11_CURRENT_OPERATION_MODE) owner = (PMP_PORT)MpAdapterPort(adapter, request.PortNumber);
  // The request ends with this function, so the port must not keep a pointer to it.
  if (owner != nullptr) owner->PendingOidRequest = nullptr;
  return status;
}

// Completes a request towards the platform. For a clone, the results are first carried over to the
// source request and the port's queue is moved on, because the platform knows only its own request
// and not the copy.
VOID MpOidRequestComplete(struct _MP_PORT* Port, NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST Request,
                          NDIS_STATUS Status) {
  PCSTR fn = "MpOidRequestComplete";
  PNDIS_OID_REQUEST complete = Request;
  // This is address arithmetic only. Whether the request really sits inside a clone is decided by
  // the two marks below; without both, it is completed as it stands.
  PMP_OID_CLONE clone = CONTAINING_RECORD(Request, MP_OID_CLONE, Request);
  PADAPTER adapter = Port != nullptr ? Port->Adapter : nullptr;
  if (clone->Marks[0] == MP_OID_CLONE_MARK && clone->Marks[1] == MP_OID_CLONE_MARK) {
    if (Port == nullptr) {
      MP_LOG(MP_DBG_OID, 1, "%s: An adapter OID Req Completed\n", fn);
      return;
    }
    MP_LOG(MP_DBG_OID, 1, "%s: An Port OID Req Completed\n", fn);
    complete = clone->Source;
    // The results must be copied before the queue is touched: removing the head frees that copy,
    // and with it the data if the head is the request being completed.
    if (complete != nullptr) complete->DATA = Request->DATA;
    PNDIS_OID_REQUEST queued = MpWdiPortQueuedRequest(Port);
    if (queued != nullptr) {
      MpWdiPortRemoveQueuedRequest(Port);
      NDIS_STATUS next = MpProcessQueuedNdisReq(Port, NDIS_STATUS_SUCCESS);
      if (next == NDIS_STATUS_PENDING) return;
    }
  }
  // A clone without a source has nothing to complete towards the platform, though the queue was
  // still moved on above.
  if (complete == nullptr) return;
  // Logging comes before completion, because the request belongs to the platform again once it is
  // completed.
  if (adapter != nullptr) MPLogOidCompletionStatus(adapter, Status, complete, 0);
  NdisMOidRequestComplete(MiniportAdapterHandle, complete, Status);
}

// Routes a finished request by its port and OID. Without a port it goes straight back to the
// platform; a port that serves a forwarded request goes through MpOidRequestComplete, which
// resolves clones; two private OIDs go to the adapter's completion callback and not to the
// platform; the rest are completed directly.
VOID MpCompleteAdapterPendingOid(PADAPTER Adapter, NDIS_STATUS Status, PNDIS_OID_REQUEST Request) {
  PCSTR fn = "MpCompleteAdapterPendingOid";
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn);
  // The number is checked against the limit before the lookup, so an out-of-range port is handled
  // like one that does not exist.
  PMP_PORT port = Request->PortNumber < MP_MAX_PORTS ? (PMP_PORT)MpAdapterPort(Adapter, Request->PortNumber) : nullptr;
  ULONG oid = NdisOidOfRequest(Request);
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "Unable to find Port corresponding to PortNumber %d\n", Request->PortNumber);
    MPLogOidCompletionStatus(Adapter, Status, Request, 0);
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Request, Status);
  } else if (ServesForwardedRequest(port)) {
    MpOidRequestComplete(port, Adapter->MiniportAdapterHandle, Request, Status);
  } else if (oid != 0xFF800001u && oid != 0xFF800002u) {
    MPLogOidCompletionStatus(Adapter, Status, Request, 0);
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Request, Status);
  } else if (Adapter->PrivateOidCompletion != nullptr) {
    MPLogOidCompletionStatus(Adapter, Status, Request, 0);
    Adapter->PrivateOidCompletion(Request, Status, Adapter);
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn);
}

// Count is written only when the value was read. A version longer than the limit still returns
// success: Count then exceeds MP_DRIVER_VERSION_CHARS and Characters is left alone, so the caller
// must compare the two. No terminator is appended to the copied characters.
NDIS_STATUS MpQueryDriverVersion(NDIS_HANDLE MiniportAdapterHandle, PWSTR Characters, PULONG Count) {
  NDIS_HANDLE config = nullptr;
  NDIS_STATUS status = MpOpenConfiguration(MiniportAdapterHandle, &config);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(0x2u, 1, "Unable to Open Configuration. Will revert to defaults for all values\n");
    return status;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"DriverVersion");
  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  NdisReadConfiguration(&status, &value, config, &name, NdisParameterString);
  if (status == NDIS_STATUS_SUCCESS && value != nullptr) {
    // The string length is in bytes. A value "1.0" stored with its terminator has length 8, which
    // gives 4 characters here and 3 after the loop below.
    ULONG length = value->ParameterData.StringData.Length / sizeof(WCHAR);
    const PWSTR text = value->ParameterData.StringData.Buffer;
    while (length != 0 && text[length - 1] == 0) length--;  // the terminator is not counted
    // The characters go out only when they fit the caller's 20; the count tells the caller either way.
    if (length <= MP_DRIVER_VERSION_CHARS && Characters != nullptr)
      RtlCopyMemory(Characters, text, length * sizeof(WCHAR));
    *Count = length;
  }
  // The value read belongs to the configuration handle and goes away with it, so the characters
  // are copied before the close.
  NdisCloseConfiguration(config);
  return status;
}

NDIS_STATUS MpHandleUnsupportedRequest(PADAPTER, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }

// Brings the port's bit in both adapter masks in line with its current packet filter, setting or
// clearing it each time. It has to run again after the filter changes, or the masks keep the old
// state.
VOID MpUpdatePacketFilterMasks(struct _MP_PORT* Port) {
  PADAPTER adapter = Port->Adapter;
  // Masking the number keeps the shift within 32 bits. Numbers 32 apart share a bit: port 33 gives
  // the same value, 2, as port 1.
  const ULONG bit = 1u << (Port->PortNumber & 31);
  const ULONG filter = Port->PacketFilter;
  LOCK_STATE_EX state;
  // The masks are shared by the adapter's ports and changed by read-modify-write, so without the
  // write lock two ports updating at once could lose one of the changes.
  NdisAcquireRWLockWrite(adapter->PortListLock, &state, 0);
  // One matching bit of the constant is enough to set the port's bit; it is cleared only when none
  // of them is in the filter. The second mask works the same way.
  if (filter & 0x2200020u)
    adapter->PromiscuousPortMask |= bit;
  else
    adapter->PromiscuousPortMask &= ~bit;
  if (filter & 0x100004u)
    adapter->AllMulticastPortMask |= bit;
  else
    adapter->AllMulticastPortMask &= ~bit;
  NdisReleaseRWLock(adapter->PortListLock, &state);
}

// Carries an extension request that arrived as a WDI message: parses the body, copies the payload
// into a work buffer, runs MpNicSpecificExtension on it, and wraps what was written into a
// response message. The parsed parameters, the work buffer and the generated message are each
// released here.
NDIS_STATUS WdiPropertyIhvRequestHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyIhvRequestHdlr";
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn);
  MP_LOG(MP_DBG_OID, 1, "[INFO] WDI %s:%d\n", fn, __LINE__);
  PMP_PORT port = (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", fn, __LINE__, Cmd->Header.PortId);
    return NDIS_STATUS_INVALID_PORT;
  }
  auto& m = Cmd->Request->DATA.METHOD_INFORMATION;
  // Room behind the WDI header and the answer's TLV header.
  const ULONG overhead = WDI_MESSAGE_HEADER_SIZE + WDI_TLV_HEADER_SIZE;
  // This also keeps the subtraction below from wrapping. An output of exactly the overhead passes,
  // with a room of 0.
  if (m.OutputBufferLength < overhead) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  const ULONG room = m.OutputBufferLength - overhead;
  WDI_IHV_REQUEST_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_IHV_REQUEST, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // An empty request is a success without an answer. The parsed parameters still have to be
  // released, as on each exit after a successful parse.
  if (params.Data == nullptr || params.DataLength == 0) {
    WdiCleanupMessage(WDI_MSG_IHV_REQUEST, &WdiDriverAllocator, &params);
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_SUCCESS;
  }
  // The request is read from and answered into one buffer: large enough for the longer of the two, so that a
  // request longer than the answer room cannot run past it.
  const ULONG requestLength = params.DataLength;
  // With a request of 200 bytes and a room of 100, the buffer is 200 bytes, while the extension is
  // still told that only 100 may be used for output.
  const ULONG size = requestLength > room ? requestLength : room;
  auto* work = static_cast<PUCHAR>(
      MpAllocateMemory(Cmd->Adapter->MiniportAdapterHandle, size, MP_PORT_TAG, 16, fn, __LINE__, 0));
  if (work == nullptr) {
    WdiCleanupMessage(WDI_MSG_IHV_REQUEST, &WdiDriverAllocator, &params);
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", fn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  // Clearing the whole buffer keeps old memory contents out of the part behind the request, which
  // may travel back with the answer.
  RtlZeroMemory(work, size);
  RtlCopyMemory(work, params.Data, requestLength);
  // The payload has its own copy now, so the parsed parameters can go before the extension runs;
  // they must not be used after this.
  WdiCleanupMessage(WDI_MSG_IHV_REQUEST, &WdiDriverAllocator, &params);

  ULONG written = 0, read = 0, needed = 0;
  status = MpNicSpecificExtension(port, work, requestLength, room, &written, &read, &needed);
  if (status == NDIS_STATUS_SUCCESS && written != 0) {
    // The answer starts at the front of the work buffer, so an enveloped query returns its
    // envelope as well. The length is capped at the buffer size, so that the message generator
    // never reads past it.
    WDI_IHV_REQUEST_PARAMETERS answer{work, written < size ? written : size};
    ULONG length = 0;
    UCHAR* buffer = nullptr;
    status = WdiGenerateMessage(WDI_MSG_IHV_REQUEST, &answer, 0, &WdiDriverAllocator, &length, &buffer);
    if (status == NDIS_STATUS_SUCCESS) {
      status = WdiCmdFillResponse(Cmd, Cmd->Request, buffer, length);
      // The generated message is freed whether or not filling the response succeeded.
      WdiFreeGenerated(&WdiDriverAllocator, buffer);
    }
  } else if (status == NDIS_STATUS_BUFFER_TOO_SHORT || status == NDIS_STATUS_BUFFER_OVERFLOW) {
    m.BytesNeeded += needed;
  }
  // The result also goes into the header of the message, after the response was filled in, so that
  // it holds the final status. The exits above return without writing it.
  if (m.InformationBuffer != nullptr && m.OutputBufferLength >= WDI_MESSAGE_HEADER_SIZE)
    static_cast<PWDI_MESSAGE_HEADER>(m.InformationBuffer)->Status = status;
  MpFreeMemory(work);
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn);
  return status;
}
