// The NAN message relay: the firmware runs neighbour awareness networking; the driver only carries its opaque
// messages. Requests from the platform queue on the adapter and go out one WMI command each, with a bound on how
// many may be outstanding; messages from the firmware come back as one WMI event each and go up as NDIS
// media-specific status indications.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_softc.h"
#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "transport/hif_pci.h"

#define NAN_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kNanTag = VK_TAG('C', 'v', 'n', 'M');
constexpr ULONG kIndicationBufferSize = 2304;
constexpr ULONG kIndicationHeader = 16;
constexpr ULONG kIndicationTrailer = 4;  // the indication covers four bytes behind the message
constexpr ULONG kCommandHeader = 12;
constexpr ULONG kTlvLengthWord = 0x01010004u;
constexpr ULONG kTlvByteArray = 0x00110000u;
constexpr ULONG kMaxMessage = 0xFFFCu;  // the rounded length is kept in 16 bits
constexpr NDIS_STATUS kStatusNanIndication = (NDIS_STATUS)0x40010012L;
constexpr NDIS_STATUS kStatusNoNanService = (NDIS_STATUS)0xC0000184L;
// The chip vendor's OUI in the indication header.
constexpr UCHAR kVendorOui[3] = {0x00, 0x03, 0x7F};

typedef struct _NAN_REQUEST {
  LIST_ENTRY Link;
  PVOID Cookie;  // the WMI buffer of its command, null until sent
  ULONG Length;
  UCHAR Message[1];
} NAN_REQUEST, *PNAN_REQUEST;

PNAN_REQUEST RequestOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, NAN_REQUEST, Link); }

void put32(PUCHAR p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = (UCHAR)(v >> (8 * i));
}
USHORT get16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }

// The message id of a NAN message (bits 4-15 of its first 16-bit word), 0 when too short to tell.
ULONG MessageId(const UCHAR* m, ULONG n) { return n >= 2 ? (ULONG)(get16(m) >> 4) : 0; }

ol_cvn_softc* Softc(PADAPTER Adapter) {
  PNIC nic = Adapter != nullptr ? (PNIC)Adapter->pNic : nullptr;
  if (nic == nullptr || nic->sc_osdev == nullptr || nic->sc_osdev->offload_hif == nullptr) return nullptr;
  return nic->sc_osdev->offload_hif->scn;
}

void FreeRequest(PNAN_REQUEST r) { MpFreeMemory(r); }

VOID MpNanRequestSendComplete(wbuf* Cookie, PVOID Context, LONG Status);

}  // namespace

int wmi_unified_nan_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
NDIS_STATUS MpNanPushMsg(PADAPTER Adapter, PVOID Request);
NDIS_STATUS MpNanIndicateRawMsg(PADAPTER Adapter, const UCHAR* Message, ULONG Length);

NDIS_STATUS MpNanInit(PADAPTER Adapter) {
  ol_cvn_softc* scn = Softc(Adapter);
  if (scn == nullptr || scn->wmi_handle == nullptr) {
    NAN_LOG(0, "%s:NULL ptr detected\n", "MpNanInit");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (scn->service_ready != 0 && (scn->nan_word & 1) != 0) {
    NAN_LOG(0, "%s:NO NAN Service is available\n", "MpNanInit");
    return kStatusNoNanService;
  }
  Adapter->NanIndicationBuffer = (PUCHAR)MpAllocateMemory(Adapter->MiniportAdapterHandle, kIndicationBufferSize,
                                                          kNanTag, 16, "MpNanInit", __LINE__, 0);
  if (Adapter->NanIndicationBuffer == nullptr) {
    NAN_LOG(0, "%s: Failed to allocate %d bytes for NanIndictBuf\n", "MpNanInit", kIndicationBufferSize);
    return NDIS_STATUS_RESOURCES;
  }
  InitializeListHead(&Adapter->NanRequestList);
  KeInitializeSpinLock(&Adapter->NanRequestLock);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_NAN_EVENTID, wmi_unified_nan_event_handler, Adapter);
  InitializeListHead(&Adapter->NanOutstandingList);
  KeInitializeSpinLock(&Adapter->NanOutstandingLock);
  InterlockedExchange(&Adapter->NanOutstandingReqs, 0);
  InterlockedExchange(&Adapter->NanPushInProgress, 0);
  Adapter->NanEnabled = 1;
  return NDIS_STATUS_SUCCESS;
}

VOID MpNanDeInit(PADAPTER Adapter) {
  if (!Adapter->NanEnabled) return;
  Adapter->NanEnabled = 0;
  ol_cvn_softc* scn = Softc(Adapter);
  if (scn == nullptr || scn->wmi_handle == nullptr)
    NAN_LOG(0, "%s:NULL ptr detected\n", "MpNanDeInit");
  else
    wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_NAN_EVENTID);
  while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&Adapter->NanRequestList, &Adapter->NanRequestLock))
    FreeRequest(RequestOf(e));
  // Requests still out when the firmware channel went away never complete: they go with the relay.
  while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&Adapter->NanOutstandingList, &Adapter->NanOutstandingLock))
    FreeRequest(RequestOf(e));
  MpFreeMemory(Adapter->NanIndicationBuffer);
  Adapter->NanIndicationBuffer = nullptr;
}

PVOID MpNanAllocMsg(PADAPTER Adapter, const VOID* Data, ULONG Length) {
  // The platform's message goes into a command whose length field holds 16 bits: a longer one cannot be carried.
  // Without the relay (the firmware offers no NAN) there is nowhere to queue it.
  if (!Adapter->NanEnabled || Data == nullptr || Length == 0 || Length > kMaxMessage) return nullptr;
  auto r = (PNAN_REQUEST)MpAllocateMemory(Adapter->MiniportAdapterHandle,
                                          (ULONG)(FIELD_OFFSET(NAN_REQUEST, Message) + Length), kNanTag, 16,
                                          "MpNanAllocMsg", __LINE__, 0);
  if (r == nullptr) {
    NAN_LOG(0, "%s: Unable to allocate indication buffer.\n", "MpNanAllocMsg");
    return nullptr;
  }
  r->Cookie = nullptr;
  r->Length = Length;
  std::memcpy(r->Message, Data, Length);
  return r;
}

VOID MpNanQueueRequest(PADAPTER Adapter, PVOID Request) {
  ExInterlockedInsertTailList(&Adapter->NanRequestList, &((PNAN_REQUEST)Request)->Link, &Adapter->NanRequestLock);
}

namespace {
bool HasRoom(PADAPTER Adapter) {
  const ULONG limit = Adapter->NaNMaxReqs;
  return limit == 0 || limit > (ULONG)ReadAcquire(&Adapter->NanOutstandingReqs);
}
bool HasQueued(PADAPTER Adapter) {
  KIRQL irql;
  KeAcquireSpinLock(&Adapter->NanRequestLock, &irql);
  const bool queued = !IsListEmpty(&Adapter->NanRequestList);
  KeReleaseSpinLock(&Adapter->NanRequestLock, irql);
  return queued;
}
}  // namespace

VOID MpNanPushQueue(PADAPTER Adapter) {
  // One pusher at a time; a caller that finds the push taken leaves the work to the pusher. A completion or a new
  // request that arrives while the pusher is on its way out would be left behind, so the pusher looks again after
  // it let go and pushes on when there is room and work.
  if (!Adapter->NanEnabled) return;
  do {
    if (InterlockedCompareExchange(&Adapter->NanPushInProgress, 1, 0) != 0) return;
    NAN_LOG(1, "%s: NanOutstandingReqs = %u\n", "MpNanPushQueue", (ULONG)ReadAcquire(&Adapter->NanOutstandingReqs));
    ULONG pushed = 0;
    bool failed = false;
    while (HasRoom(Adapter)) {
      PLIST_ENTRY e = ExInterlockedRemoveHeadList(&Adapter->NanRequestList, &Adapter->NanRequestLock);
      if (e == nullptr) break;
      if (MpNanPushMsg(Adapter, RequestOf(e)) != NDIS_STATUS_SUCCESS) {
        ExInterlockedInsertHeadList(&Adapter->NanRequestList, e, &Adapter->NanRequestLock);
        failed = true;
        break;
      }
      pushed++;
    }
    InterlockedExchange(&Adapter->NanPushInProgress, 0);
    NAN_LOG(1, "%s: %u NaN message has been push to WMI\n", "MpNanPushQueue", pushed);
    if (failed) return;
  } while (HasRoom(Adapter) && HasQueued(Adapter));
}

NDIS_STATUS MpNanPushMsg(PADAPTER Adapter, PVOID Request) {
  auto r = (PNAN_REQUEST)Request;
  ol_cvn_softc* scn = Softc(Adapter);
  const USHORT rounded = (USHORT)((r->Length + 3) & ~3u);
  wmi_buf_t buf = scn != nullptr ? wmi_buf_alloc(scn->wmi_handle, kCommandHeader + rounded) : nullptr;
  if (buf == nullptr) {
    NAN_LOG(0, "%s:wmi_buf_alloc failed\n", "MpNanPushMsg");
    return NDIS_STATUS_FAILURE;
  }
  wmi_buf_set_send_complete(buf, MpNanRequestSendComplete, Adapter);
  r->Cookie = buf;
  ExInterlockedInsertTailList(&Adapter->NanOutstandingList, &r->Link, &Adapter->NanOutstandingLock);
  InterlockedIncrement(&Adapter->NanOutstandingReqs);
  PUCHAR cmd = buf->data;
  put32(cmd, kTlvLengthWord);
  put32(cmd + 4, r->Length);
  put32(cmd + 8, kTlvByteArray + rounded);
  std::memcpy(cmd + kCommandHeader, r->Message, r->Length);
  const ULONG rc = wmi_unified_cmd_send(scn->wmi_handle, buf, kCommandHeader + rounded, WMI_NAN_CMDID);
  if (rc != 0) {
    NAN_LOG(0, "%s:wmi_unified_cmd_send failed(%i)\n", "MpNanPushMsg", (int)rc);
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->NanOutstandingLock, &irql);
    RemoveEntryList(&r->Link);
    KeReleaseSpinLock(&Adapter->NanOutstandingLock, irql);
    InterlockedDecrement(&Adapter->NanOutstandingReqs);
    // The channel consumed the buffer with the refused command (it releases every buffer it is given).
    r->Cookie = nullptr;
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {
VOID MpNanRequestSendComplete(wbuf* Cookie, PVOID Context, LONG Status) {
  auto adapter = (PADAPTER)Context;
  PLIST_ENTRY e = ExInterlockedRemoveHeadList(&adapter->NanOutstandingList, &adapter->NanOutstandingLock);
  if (e == nullptr) {
    NAN_LOG(0, "%s: no Msg queued.\n", "MpNanRequestSendComplete");
    return;
  }
  InterlockedDecrement(&adapter->NanOutstandingReqs);
  PNAN_REQUEST r = RequestOf(e);
  const ULONG id = MessageId(r->Message, r->Length);
  if (r->Cookie != Cookie)
    NAN_LOG(0, "%s: cookie mismatch (%p, %p) for msg-id:%u!.\n", "MpNanRequestSendComplete", r->Cookie, (PVOID)Cookie,
            id);
  if (Status != 0)
    NAN_LOG(0, "%s: send-complete status=%x for msg-id:%u!.\n", "MpNanRequestSendComplete", (ULONG)Status, id);
  NAN_LOG(1, "%s: Msg(id:%u) complete.\n", "MpNanRequestSendComplete", id);
  FreeRequest(r);
  MpNanPushQueue(adapter);
}
}  // namespace

int wmi_unified_nan_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID context) {
  auto adapter = (PADAPTER)context;
  // The event's byte array (its second parameter) is the message.
  const wmitlv_param_entry* bytes = params != nullptr ? &params[1] : nullptr;
  if (adapter == nullptr || bytes == nullptr || bytes->data == nullptr) {
    NAN_LOG(0, "%s:Get NULL point message from FW\n", "wmi_unified_nan_event_handler");
    return -1;
  }
  const auto* m = (const UCHAR*)bytes->data;
  // The array is padded to a multiple of 4; the event's fixed part (its header word, then the length) says how
  // much of it is the message.
  ULONG n = bytes->count;
  if (params[0].data != nullptr && params[0].count != 0) {
    ULONG told;
    std::memcpy(&told, (const UCHAR*)params[0].data + 4, sizeof(told));
    if (told < n) n = told;
  }
  NAN_LOG(1, "%s: Ind-Msg(id:%u,handle:%u,trxid:%u) complete.\n", "wmi_unified_nan_event_handler", MessageId(m, n),
          n >= 6 ? (ULONG)get16(m + 4) : 0u, n >= 8 ? (ULONG)get16(m + 6) : 0u);
  const NDIS_STATUS status = MpNanIndicateRawMsg(adapter, m, n);
  if (status != NDIS_STATUS_SUCCESS) {
    NAN_LOG(0, "%s:MpNanIndicateRawMsg return %u\n", "wmi_unified_nan_event_handler", (ULONG)status);
    return -1;
  }
  return 0;
}

NDIS_STATUS MpNanIndicateRawMsg(PADAPTER Adapter, const UCHAR* Message, ULONG Length) {
  if (Length > kMaxMessage) return NDIS_STATUS_INVALID_LENGTH;
  const ULONG size = Length + kIndicationHeader + kIndicationTrailer;
  PUCHAR buffer = Adapter->NanIndicationBuffer;
  PUCHAR allocated = nullptr;
  if (size > kIndicationBufferSize || buffer == nullptr) {
    allocated = (PUCHAR)MpAllocateMemory(Adapter->MiniportAdapterHandle, size, kNanTag, 16, "MpNanIndicateRawMsg",
                                         __LINE__, 0);
    if (allocated == nullptr) {
      NAN_LOG(0, "%s: Unable to allocate indication buffer.\n", "MpNanIndicateRawMsg");
      return NDIS_STATUS_RESOURCES;
    }
    buffer = allocated;
  }
  put32(buffer, Length + 12);
  std::memcpy(buffer + 4, kVendorOui, 3);
  buffer[7] = 3;
  put32(buffer + 8, 0);
  put32(buffer + 12, Length);
  if (Length != 0) std::memcpy(buffer + kIndicationHeader, Message, Length);
  // The four bytes the indication covers behind the message are the platform's to read: never stale data.
  std::memset(buffer + kIndicationHeader + Length, 0, kIndicationTrailer);
  NDIS_STATUS_INDICATION ind;
  RtlZeroMemory(&ind, sizeof(ind));
  ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  ind.SourceHandle = Adapter->MiniportAdapterHandle;
  ind.PortNumber = Adapter->PortList[0] != nullptr ? Adapter->PortList[0]->PortNumber : 0;
  ind.StatusCode = kStatusNanIndication;
  ind.StatusBuffer = buffer;
  ind.StatusBufferSize = size;
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &ind);
  if (allocated != nullptr) MpFreeMemory(allocated);
  return NDIS_STATUS_SUCCESS;
}
