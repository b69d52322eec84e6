// OID logging: the arrival line of the query, set and method dispatchers, the request and completion lines of
// the OID entry with the adapter's ring of the last 200 non-direct requests, a MAC-address line and a hex dump.
#include <cstdio>

#include "core/config.h"
#include "core/log.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

#define OID_LOG(...) MP_LOG(MP_DBG_OID, 1, __VA_ARGS__)

// Byte counts seen from the driver: in is what the caller supplies, out is the room it offers for
// the answer.
struct Lengths {
  ULONG in, out;
};

// Arrival lengths by request type; false for a type the log does not know.
bool ArrivalLengths(const NDIS_OID_REQUEST* r, Lengths* l) {
  switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
      *l = {0, r->DATA.QUERY_INFORMATION.InformationBufferLength};
      return true;
    case NdisRequestSetInformation:
      *l = {r->DATA.SET_INFORMATION.InformationBufferLength, 0};
      return true;
    case NdisRequestMethod:
      *l = {r->DATA.METHOD_INFORMATION.InputBufferLength, r->DATA.METHOD_INFORMATION.OutputBufferLength};
      return true;
    default:
      return false;
  }
}

void SplitUptime(ULONG* seconds, ULONG* millis) {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  // The uptime is in milliseconds and is cut to 32 bits, so the printed time starts again from
  // zero after about 49.7 days. An uptime of 12345 ms is split into 12 and 345 and printed as
  // 12.345.
  ULONG ms = (ULONG)up.QuadPart;
  *seconds = ms / 1000;
  *millis = ms % 1000;
}

}  // namespace

// Without an adapter or its configuration the level is 3, so early requests are logged in the long
// form. In MpLogOidRequest 0 logs nothing, 1 gives the type only, 2 adds uptime and port, 3 and
// above add the buffer, and from 10 on the OIDs whose log flag is cleared appear too.
ULONG MpOidDebugLevel(PADAPTER Adapter) {
  if (Adapter == nullptr || Adapter->pStaticConfig == nullptr) return 3;
  return static_cast<PMpStaticConfiguration>(Adapter->pStaticConfig)->Group6.oidDebugLevel;
}

VOID MpLogOidRequest(struct _MP_PORT* Port, ULONG Oid, ULONG Kind, PVOID InformationBuffer, ULONG BufferLength) {
  ULONG level = MpOidDebugLevel(MpWdiPortAdapter(Port));
  if (level == 0) return;
  // Starts at 1 so that an OID for which the lookup leaves the flag alone is still logged.
  UCHAR logFlag = 1;
  PCSTR name = MpOidToString(Oid, &logFlag);
  if (level < 10 && logFlag == 0) return;
  // Tested here as well so that the uptime is not read and split for a line that would be dropped.
  if (!(MpDebugComponents() & MP_DBG_OID)) return;
  PCSTR kind = Kind ? "Set" : "Get";
  ULONG port = MpWdiPortNumber(Port);
  ULONG s = 0, ms = 0;
  if (level >= 3) {
    SplitUptime(&s, &ms);
    if (name) {
      OID_LOG("%d.%03d | Port=%u %s OID: pBuf = 0x%08p, Len = %04d, Type = %s (0x%x)\n", s, ms, port, kind,
              InformationBuffer, BufferLength, name, Oid);
    } else {
      OID_LOG("%d.%03d | Port=%u %s OID: pBuf = 0x%08p, Len = %04d, Type = %08x\n", s, ms, port, kind,
              InformationBuffer, BufferLength, Oid);
    }
  } else if (level == 2) {
    SplitUptime(&s, &ms);
    if (name) {
      OID_LOG("%d.%03d | Port=%u %s OID: Type = %s (0x%x)\n", s, ms, port, kind, name, Oid);
    } else {
      OID_LOG("%d.%03d | Port=%u %s OID: Type = %08x\n", s, ms, port, kind, Oid);
    }
  } else {
    if (name) {
      OID_LOG("%s OID: Type = %s (0x%x)\n", kind, name, Oid);
    } else {
      OID_LOG("%s OID: Type = %08x\n", kind, Oid);
    }
  }
}

VOID MPLogOidData(PADAPTER Adapter, PNDIS_OID_REQUEST Request, ULONG Direct) {
  if (Adapter == nullptr || Request == nullptr) return;
  Lengths l;
  // The length fields sit in a union selected by the request type, so an unknown type is turned
  // away before the OID is read or a ring entry is written.
  if (!ArrivalLengths(Request, &l)) {
    OID_LOG("%s: requestType=0x%x not support\n", "MPLogOidData", (ULONG)Request->RequestType);
    return;
  }
  ULONG oid = NdisOidOfRequest(Request);
  PCSTR name = MpOidToString(oid, nullptr);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  // Direct requests get a log line but no ring entry. The completion uses the same condition; if
  // the two differed, results would land in entries that no arrival had filled.
  if (!Direct && state != nullptr) {
    // Requests arrive on the platform's threads while pended ones complete on work items: the ring is kept under
    // the lock of the adapter's other diagnostic history.
    NdisAcquireSpinLock(&state->WdiCmdHistoryLock);
    // The index is read but not moved here. MPLogOidCompletionStatus writes its results into
    // whichever entry is current at that time and then moves on.
    ULONG index = state->ndisOidLogIndex;
    if (index < MP_OID_LOG_COUNT) {
      MP_OID_LOG_ENTRY& e = state->ndisOidLogList[index];
      // Interrupt time counts 100-nanosecond units since boot and does not jump when the wall
      // clock is set.
      e.Time = KeQueryInterruptTime();
      e.RequestType = (ULONG)Request->RequestType;
      e.Oid = oid;
      e.Port = Request->PortNumber;
      e.InputLength = l.in;
      e.OutputLength = l.out;
    } else {
      OID_LOG("ndisOidLogList index is not in range 0 -- %d \n", MP_OID_LOG_COUNT);
    }
    NdisReleaseSpinLock(&state->WdiCmdHistoryLock);
  }
  if (name) {
    OID_LOG("isDirectRequest:%d, requestType=0x%x, Port:%d, OID:0x%x, OidName:%s, inputBufferLen:%d, "
            "outputBufferLen:%d\n",
            Direct, (ULONG)Request->RequestType, Request->PortNumber, oid, name, l.in, l.out);
  } else {
    OID_LOG("isDirectRequest:%d, requestType=0x%x, Port:%d, OID:0x%x, inputBufferLen:%d,outputBufferLen:%d\n",
            Direct, (ULONG)Request->RequestType, Request->PortNumber, oid, l.in, l.out);
  }
}

VOID MPLogOidCompletionStatus(PADAPTER Adapter, NDIS_STATUS Status, PNDIS_OID_REQUEST Request, ULONG Direct) {
  if (Adapter == nullptr || Request == nullptr) return;
  // A query has no bytes-read count and a set has no bytes-written count, so the one that does not
  // apply is logged as 0.
  ULONG written = 0, read = 0, needed = 0;
  switch (Request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
      written = Request->DATA.QUERY_INFORMATION.BytesWritten;
      needed = Request->DATA.QUERY_INFORMATION.BytesNeeded;
      break;
    case NdisRequestSetInformation:
      read = Request->DATA.SET_INFORMATION.BytesRead;
      needed = Request->DATA.SET_INFORMATION.BytesNeeded;
      break;
    case NdisRequestMethod:
      written = Request->DATA.METHOD_INFORMATION.BytesWritten;
      read = Request->DATA.METHOD_INFORMATION.BytesRead;
      needed = Request->DATA.METHOD_INFORMATION.BytesNeeded;
      break;
    default:
      OID_LOG("%s: requestType=0x%x not support\n", "MPLogOidCompletionStatus", (ULONG)Request->RequestType);
      // Leaving before the ring is touched matches the arrival side, which makes no entry for such
      // a type either, so the index stays in step.
      return;
  }
  ULONG oid = NdisOidOfRequest(Request);
  OID_LOG("isDirectRequest:%d,  OID:0x%x, ndisStatus:0x%x, BytesWritten:%d, BytesRead:%d, BytesNeeded:%d\n", Direct,
          oid, Status, written, read, needed);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (!Direct && state != nullptr) {
    NdisAcquireSpinLock(&state->WdiCmdHistoryLock);
    ULONG index = state->ndisOidLogIndex;
    if (index < MP_OID_LOG_COUNT) {
      MP_OID_LOG_ENTRY& e = state->ndisOidLogList[index];
      e.Status = (ULONG)Status;
      e.BytesWritten = written;
      e.BytesRead = read;
      e.BytesNeeded = needed;
    } else {
      OID_LOG("ndisOidLogList index is not in range 0 -- %d \n", MP_OID_LOG_COUNT);
    }
    // The modulo wraps the ring, from 199 back to 0. It also runs when the index was out of range
    // and brings it back: 250 becomes 51.
    state->ndisOidLogIndex = (index + 1) % MP_OID_LOG_COUNT;
    NdisReleaseSpinLock(&state->WdiCmdHistoryLock);
  }
}

// Reads six bytes from a non-null address; null is accepted and printed as such.
VOID MacAddressPrint(const UCHAR* Address) {
  if (Address != nullptr) {
    OID_LOG("[INFO] %s:%d, BSSID=%02X:%02X:%02X:%02X:%02X:%02X\n", "MacAddressPrint", __LINE__, Address[0], Address[1],
            Address[2], Address[3], Address[4], Address[5]);
  } else {
    OID_LOG("[INFO] %s:%d, BSSID=NULL\n", "MacAddressPrint", __LINE__);
  }
}

VOID Mp11HexDump(const UCHAR* Buffer, LONG Length) {
  if (Buffer == nullptr || Length <= 0) return;
  // Room for 16 bytes at three characters each plus the terminator, 49 in all. Before the
  // sixteenth byte 45 characters are used, which leaves exactly the four that its two digits,
  // space and terminator need.
  char line[16 * 3 + 1];
  ULONG used = 0;
  line[0] = '\0';
  for (LONG i = 0; i < Length; i++) {
    int n = std::snprintf(line + used, sizeof(line) - used, "%02X ", Buffer[i]);
    if (n != 3) return;  // a failed format ends the dump, pending line included
    used += 3;
    // The line is flushed on the sixteenth byte, before another one could overrun the buffer.
    if (i % 16 == 15) {
      MP_LOG(MP_DBG_OID, 2, "%s\n", line);
      used = 0;
      line[0] = '\0';
    }
  }
  // Prints the rest that did not fill a line. A length of 20 gives one line of 16 in the loop and
  // one of 4 here; a length of 32 is finished in the loop and prints nothing here.
  if (Length % 16 != 0) MP_LOG(MP_DBG_OID, 2, "%s\n", line);
}
