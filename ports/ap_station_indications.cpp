// The access point's stations as the platform sees them: authentication and association requests indicated with
// the association device context, the platform's decision sent back through the MLME and its completion, and the
// stations that leave.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/ap.h"
#include "ports/port_security.h"
#include "ports/port_services.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

// Turns MLME events about an access point's stations into platform indications and carries the
// platform's answers back. An association request is packed with its frame bodies into a device
// context and indicated; the answer brings that context to Ap11SendAssocResp, which copies it,
// lists it in the port's PendingResponses under ResponseLock and sends the frame. The frame's
// completion, or Ap11EndPendingAssocResponses, takes it off the list, and CompleteResponse reports
// and frees it. Departures go up twice, as a dot11 record and as a WDI message. The variadic
// handlers need their arguments in exactly the order and types read here.
#define STA_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr ULONG kPoolTag = VK_TAG('C', 'v', 'n', '8');
// Length of an 802.11 management header: 2 + 2 + 3 * 6 + 2 = 24 bytes. Frames are passed up
// without it.
constexpr ULONG kApIndHdrLen = 24;
// Upper limit for one body in the context; request, response and beacon each get this much room.
constexpr ULONG kBodyRoom = 2346;
constexpr ULONG kContextHeader = 64;
constexpr ULONG kContextFixed = kContextHeader + 4;  // the header and the PHY id
constexpr NDIS_STATUS kIncomingAssocStarted = (NDIS_STATUS)0x4003000D;
constexpr NDIS_STATUS kIncomingAssocCompletion = (NDIS_STATUS)0x4003000F;
constexpr NDIS_STATUS kDot11Disassociation = (NDIS_STATUS)0x40030008;
// These two WDI reasons decide in ApWdiIndicateDisassociation whether a frame is attached, and in
// which field.
constexpr ULONG kWdiReasonDeauth = 13;
constexpr ULONG kWdiReasonDisassoc = 14;

// The association device context: the platform's incoming-association completion record, bodies behind it.
namespace ctx {
// Byte positions in the context header. The peer takes bytes 4 to 9 and the status starts at 12,
// so bytes 10 and 11 stay zero padding.
constexpr ULONG kPeer = 4, kStatus = 12, kErrorSource = 16, kReassocReq = 17, kReassocResp = 18;
// The offset fields count from the start of the context, not from the end of its header, so a
// valid one is at least 64.
constexpr ULONG kReqOffset = 20, kReqSize = 24, kRespOffset = 28, kRespSize = 32, kAuth = 36, kUcast = 40,
                kMcast = 44, kPhyOffset = 48, kPhySize = 52, kBeaconOffset = 56, kBeaconSize = 60;
}  // namespace ctx

// Copied bytewise because a value behind the bodies can be unaligned: after a 101-byte request and
// a 60-byte response the PHY id sits at 64 + 161 = 225.
void ApIndPut32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
ULONG ApIndGet32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

// The buffer holds 6 * 2 digits, 5 colons and the terminator, 18 in all. It belongs to the caller
// and is returned so that the call fits inside a log argument list.
const char* MacText(const UCHAR* m, char out[18]) {
  std::snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return out;
}

// The context header: object type, revision, size 64, the peer, status and error source, the reassociation flags.
void FillContextHeader(UCHAR* c, const UCHAR* peer, ULONG status, UCHAR source, UCHAR reassoc) {
  c[0] = 0x80;
  c[1] = 1;
  // The size is a two-byte field, low byte first: 64, then 0. It covers the header alone, not the
  // PHY id or the bodies behind it.
  c[2] = (UCHAR)kContextHeader;
  c[3] = 0;
  std::memcpy(c + ctx::kPeer, peer, 6);
  ApIndPut32(c + ctx::kStatus, status);
  c[ctx::kErrorSource] = source;
  // One flag fills both fields, as the response is of the same kind as the request.
  c[ctx::kReassocReq] = reassoc;
  c[ctx::kReassocResp] = reassoc;
}

// Callers rely on the zeroes: a refused request's context keeps its offsets and sizes at zero, and
// a response context without a task header keeps an empty one. Returns null when the allocation
// fails; the caller frees with MpFreeMemory.
UCHAR* AllocZeroed(ULONG size) {
  auto* p = static_cast<UCHAR*>(MpAllocateMemory(nullptr, size, kPoolTag, 16, __func__, __LINE__, 0));
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// The platform's authentication-algorithm and cipher numbers for what the node negotiated.
ULONG AuthAlgorithmOf(const ieee80211_rsnparms& rsn) {
  // The order of the tests decides when several bits are set. With bit 1 of the key-management set
  // on, a mode set of 0x40 gives 7, but 0x42 gives 1 because bit 1 is tested before bit 6. An
  // empty set, as for a peer not found, also gives 1.
  const ULONG a = rsn.rsn_authmodeset;
  const bool psk = (rsn.rsn_keymgmtset & 0x2) != 0;
  auto bit = [a](int n) { return (a & (1u << n)) != 0; };
  if (bit(5) && !bit(1) && !bit(3) && !bit(2) && psk) return 3;
  if (bit(1) || bit(3)) return 1;
  if (bit(2)) return 2;
  if (bit(6)) return psk ? 7 : 6;
  if (bit(7)) return 6;
  return 1;
}
// The first match wins, so a set with several ciphers reports one: 0x0A has bits 3 and 1 and gives
// 4. No known bit gives 0.
ULONG CipherOf(ULONG bits) {
  if (bits & (1u << 3)) return 4;
  if (bits & (1u << 1)) return 2;
  if (bits & (1u << 0)) return 0x101;
  return 0;
}

// Copies a frame's body (without its 802.11 header) into the context at `at`, at most `room` bytes; its size.
ULONG CopyBody(UCHAR* at, const mgmt_buf* frame, ULONG room) {
  // A missing frame, or one that is header only, counts as an empty body. The test also keeps the
  // unsigned subtraction below from wrapping.
  if (frame == nullptr || frame->length <= kApIndHdrLen) return 0;
  ULONG n = frame->length - kApIndHdrLen;
  // For example, a 2400-byte frame has a 2376-byte body, which is cut to a room of 2346.
  if (n > room) {
    // A body beyond its room would spill over the next one: it is cut (and the cut logged).
    STA_LOG(1, "Association body of %u bytes cut to %u\n", n, room);
    n = room;
  }
  std::memcpy(at, frame->data + kApIndHdrLen, n);
  return n;
}

// Search record handed through the station iterator's void pointer. It starts zeroed, so a peer
// that is not in the list leaves rsn empty. Each callback has its own rule for setting
// found_associated.
struct PeerLookup {
  const UCHAR* mac;
  bool found_associated;
  ieee80211_rsnparms rsn;
};

// Common path for the WDI indications: generates the message with room for the header in front,
// fills the header, indicates and frees the buffer. Saved is the header of the task being
// completed, or null for an unsolicited indication. If generation fails, nothing is indicated and
// the error is returned.
NDIS_STATUS SendIndication(PMP_PORT Port, ULONG MessageId, const VOID* Params, NDIS_STATUS HeaderStatus,
                           PVOID RequestId, const WDI_MESSAGE_HEADER* Saved, PCSTR Function) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  const NDIS_STATUS s =
      WdiGenerateMessage(MessageId, Params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer);
  if (s != NDIS_STATUS_SUCCESS) {
    STA_LOG(1, "[ERROR] WDI %s: Failed to generate indication buffer, status=0x%08x \n", Function, s);
    return s;
  }
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  // The saved header is copied first, since it would otherwise overwrite the port and status set
  // next.
  if (Saved != nullptr) *header = *Saved;
  header->PortId = (USHORT)MpWdiPortNumber(Port);
  header->Status = HeaderStatus;
  // The status code is the message id put into the low bits of 0x40050000.
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)(0x40050000u | MessageId), RequestId, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  return NDIS_STATUS_SUCCESS;
}

// The dot11 form of a departure: a 24-byte record with its type, revision and size in front, the
// peer at 4 and the reason at 12. The other bytes stay zero.
VOID IndicateDisassociationRecord(PMP_PORT Port, const UCHAR* Peer, ULONG Reason) {
  UCHAR record[24] = {0x80, 1, 24, 0};
  std::memcpy(record + 4, Peer, 6);
  ApIndPut32(record + 12, Reason);
  Mp11IndicateDot11Status(Port, kDot11Disassociation, nullptr, record, sizeof(record));
}

// The response context: the port, the peer the answer goes to and a private copy of the platform's device context;
// chained in the port's pending answers until its completion.
struct ResponseContext {
  // Link of the pending list, read and written under the port's ResponseLock while the entry is
  // listed.
  ResponseContext* Next;
  PMP_PORT Port;
  // The platform's task that sent the answer: its completion names that task (another may be pending by then).
  WDI_MESSAGE_HEADER TaskHeader;
  PVOID RequestId;
  UCHAR Peer[6];
  // Number of bytes copied into Context. Each read of the copy is bounded by it.
  ULONG Length;
  // First byte of a variable tail; the allocation adds the device context's length behind the
  // structure.
  UCHAR Context[1];
};

// A body of the context, when its offset and size lie inside the copied length (the platform hands the context
// back: nothing in it is trusted beyond the bytes it came with).
const UCHAR* ContextBody(const ResponseContext* rc, ULONG offset_at, ULONG size_at, ULONG* size) {
  *size = 0;
  // A context shorter than its header has no readable offset and size fields.
  if (rc->Length < kContextHeader) return nullptr;
  const ULONG off = ApIndGet32(rc->Context + offset_at), n = ApIndGet32(rc->Context + size_at);
  // The offset is checked before it is subtracted, so neither test can wrap. With a length of 200
  // and an offset of 180, a size of 20 passes and 30 is refused. Offsets below 64 would point into
  // the header.
  if (n == 0 || off < kContextHeader || off > rc->Length || n > rc->Length - off) return nullptr;
  *size = n;
  // The pointer leads into rc itself and is valid only until rc is freed.
  return rc->Context + off;
}

// Puts the entry at the head of the list. The lock is needed because completions and the ending of
// the port's answers change the same list.
VOID AddPendingResponse(ResponseContext* rc) {
  PMP_PORT Port = rc->Port;
  NdisAcquireSpinLock(&Port->ResponseLock);
  rc->Next = static_cast<ResponseContext*>(Port->PendingResponses);
  Port->PendingResponses = rc;
  NdisReleaseSpinLock(&Port->ResponseLock);
}

// Walks the links rather than the entries, so removing the head needs no special case. An entry
// that is not listed leaves the list unchanged.
VOID RemovePendingResponse(ResponseContext* rc) {
  PMP_PORT Port = rc->Port;
  NdisAcquireSpinLock(&Port->ResponseLock);
  for (auto** at = reinterpret_cast<ResponseContext**>(&Port->PendingResponses); *at != nullptr; at = &(*at)->Next) {
    if (*at == rc) {
      *at = rc->Next;
      // The walk must stop here: the link has already moved on to the next entry.
      break;
    }
  }
  NdisReleaseSpinLock(&Port->ResponseLock);
}

// The platform hears how its answer went; the context is freed.
VOID CompleteResponse(ResponseContext* rc, ULONG TxStatus) {
  static const char kFn[] = "Ap11AssocRsqCompletion";
  PMP_PORT Port = rc->Port;
  // The fixed fields of the context as far as the platform handed them back; the rest reads as zero.
  UCHAR c[kContextHeader] = {};
  // At most the header's size is copied, so a short context neither overruns c nor is read past
  // its end.
  std::memcpy(c, rc->Context, rc->Length < kContextHeader ? rc->Length : kContextHeader);
  WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS params{};
  params.Present = 0xFFFFFFFFu;
  std::memcpy(params.PeerMacAddress, rc->Peer, 6);
  params.ReassociationRequest = c[ctx::kReassocReq];
  params.ReassociationResponse = c[ctx::kReassocResp];
  params.AuthAlgorithm = ApIndGet32(c + ctx::kAuth);
  params.UnicastCipher = ApIndGet32(c + ctx::kUcast);
  params.MulticastCipher = ApIndGet32(c + ctx::kMcast);
  ULONG n = 0;
  // ContextBody sets n to zero before checking, so a missing or refused body is reported as null
  // with length 0 and never inherits the length of another.
  params.ResponseFrame = const_cast<PUCHAR>(ContextBody(rc, ctx::kRespOffset, ctx::kRespSize, &n));
  params.ResponseFrameLength = n;
  params.BeaconFrame = const_cast<PUCHAR>(ContextBody(rc, ctx::kBeaconOffset, ctx::kBeaconSize, &n));
  params.BeaconFrameLength = n;
  ULONG phy_type = 0;
  ULONG phy_size = 0;
  if (const UCHAR* phy = ContextBody(rc, ctx::kPhyOffset, ctx::kPhySize, &phy_size); phy != nullptr && phy_size >= 4) {
    const ULONG id = ApIndGet32(phy);
    PADAPTER adapter = Port->Adapter;
    // The PHY id comes from the returned context, so it is checked against both the adapter's
    // count and the table size before it is used as an index. An id out of range reports type 0.
    if (id < adapter->NumPhyTypes && id < MP_MAX_PHY_TYPES) phy_type = adapter->PhyType[id];
    params.ActivePhyTypes = &phy_type;
    params.ActivePhyTypeCount = 1;
  }
  // The parameters point into rc and at the local phy_type, so the message has to be generated
  // before either goes away. Any nonzero TxStatus is reported as a failure.
  SendIndication(Port, WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &params,
                 TxStatus != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS, rc->RequestId, &rc->TaskHeader, kFn);
  if (Port->Vap != nullptr) wlan_node_clear_assoc_pending(Port->Vap, rc->Peer);
  // Freed last, because the body pointers, the task header and the peer above all live in rc.
  MpFreeMemory(rc);
}

// The MLME's completion callback; arg is the response context passed to wlan_mlme_assoc_resp.
VOID Ap11AssocRsqCompletion(ieee80211_vap*, mgmt_buf*, void* arg, const UCHAR*, const UCHAR*, const UCHAR*,
                            ULONG TxStatus) {
  auto* rc = static_cast<ResponseContext*>(arg);
  if (rc == nullptr) return;
  // Taken off the list before it is freed, so that the list does not keep a pointer to released
  // memory.
  RemovePendingResponse(rc);
  CompleteResponse(rc, TxStatus);
}

}  // namespace

// ----- Association device context ----------------------------------------------------------------------------------

NDIS_STATUS ApAllocAssocCompletePara(PMP_PORT Port, ULONG RequestSize, ULONG ResponseSize, ULONG BeaconSize,
                                     PUCHAR* Buffer, PULONG Length) {
  // With all three rooms at 2346 this is 68 + 7038 = 7106 bytes; with none it is the 68-byte fixed
  // part that a failed authentication uses.
  const ULONG size = kContextFixed + RequestSize + ResponseSize + BeaconSize;
  *Buffer = AllocZeroed(size);
  if (*Buffer == nullptr) {
    STA_LOG(1, "Port(%u): Unable to allocate %u bytes for association complete parameters.\n", Port->PortNumber,
            size);
    return NDIS_STATUS_RESOURCES;
  }
  *Length = size;
  return NDIS_STATUS_SUCCESS;
}

// Builds the context that travels up with an association request and comes back with its answer.
// On success the caller owns *Context and frees it; on failure both buffers are released here and
// the outputs are left alone. *Length is the part in use, not the allocated room. The port's vap
// must exist.
NDIS_STATUS Ap11AssocPreDevCtxt(PMP_PORT Port, const UCHAR* Peer, ULONG Status, mgmt_buf* Request,
                                mgmt_buf* Response, UCHAR Reassoc, PUCHAR* Context, PULONG Length) {
  PUCHAR c = nullptr;
  ULONG room = 0;
  if (ApAllocAssocCompletePara(Port, kBodyRoom, kBodyRoom, kBodyRoom, &c, &room) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_RESOURCES;
  // Room for the whole stored beacon (header included): its body then fits the context's room.
  PUCHAR beacon = AllocZeroed(IEEE80211_BEACON_COPY_SIZE);
  if (beacon == nullptr) {
    STA_LOG(1, "Cannot alloc memory for beacon frame copy. size=%d\n", (int)IEEE80211_BEACON_COPY_SIZE);
    MpFreeMemory(c);
    return NDIS_STATUS_RESOURCES;
  }
  ULONG beacon_len = 0;
  const ULONG got = wlan_get_stored_beacon(Port->Vap, IEEE80211_BEACON_COPY_SIZE, &beacon_len, beacon);
  // The value 0x3FFFFFFF is let through, as a request can be indicated without a beacon; any other
  // nonzero result gives up.
  if (got != 0 && got != 0x3FFFFFFFu) {
    STA_LOG(1, "Cannot copy beacon frame. status=%d, size=%d\n", (int)got, (int)beacon_len);
    MpFreeMemory(beacon);
    MpFreeMemory(c);
    return NDIS_STATUS_RESOURCES;
  }
  if (got != 0) beacon_len = 0;  // no beacon stored yet
  FillContextHeader(c, Peer, Status, 0, Reassoc);
  // A refused request's context is the fixed part alone: no bodies, every offset and size zero.
  ULONG length = kContextFixed;
  if (Status == 0) {
    // The bodies are packed without gaps. A 100-byte request lies at 64, a 60-byte response at
    // 164, the PHY id at 224 and a 200-byte beacon body at 228, for a used length of 428.
    ULONG at = kContextHeader;
    const ULONG req = CopyBody(c + at, Request, kBodyRoom);
    ApIndPut32(c + ctx::kReqOffset, at);
    ApIndPut32(c + ctx::kReqSize, req);
    at += req;
    const ULONG resp = CopyBody(c + at, Response, kBodyRoom);
    ApIndPut32(c + ctx::kRespOffset, at);
    ApIndPut32(c + ctx::kRespSize, resp);
    at += resp;
    ApIndPut32(c + ctx::kPhyOffset, at);
    ApIndPut32(c + ctx::kPhySize, 4);
    // CompleteResponse reads this id back and uses it as an index into the adapter's PHY types.
    ApIndPut32(c + at, Mp11PhyModeToPhyId(Port->Adapter, Port->Vap->iv_cur_mode));
    at += 4;
    // A beacon no longer than its header gives an empty body instead of a wrapped length.
    const ULONG body = beacon_len > kApIndHdrLen ? beacon_len - kApIndHdrLen : 0;
    ApIndPut32(c + ctx::kBeaconOffset, at);
    ApIndPut32(c + ctx::kBeaconSize, body);
    std::memcpy(c + at, beacon + kApIndHdrLen, body);
    at += body;
    PeerLookup look{Peer, false, {}};
    // Finds what the peer negotiated. If no station matches, the zeroed rsn gives authentication
    // number 1 and cipher 0 below.
    wlan_iterate_station_list(
        Port->Vap,
        [](void* arg, ieee80211_node* ni) {
          auto* l = static_cast<PeerLookup*>(arg);
          if (std::memcmp(ni->ni_macaddr, l->mac, 6) == 0) {
            l->found_associated = true;
            l->rsn = ni->ni_rsn;
          }
        },
        &look);
    ApIndPut32(c + ctx::kAuth, AuthAlgorithmOf(look.rsn));
    ApIndPut32(c + ctx::kUcast, CipherOf(look.rsn.rsn_ucastcipherset));
    ApIndPut32(c + ctx::kMcast, CipherOf(look.rsn.rsn_mcastcipherset));
    length = at;
  }
  MpFreeMemory(beacon);
  *Context = c;
  *Length = length;
  return NDIS_STATUS_SUCCESS;
}

// ----- Handlers of the MLME and misc slots ---------------------------------------------------------------------------

void Ap11AuthIndication(void* Record, ...) {
  // A successful authentication is not indicated by itself, as the association request follows it.
  // A failed one is indicated as an incoming association that starts and ends at once, with a
  // header-only context.
  auto Port = static_cast<PMP_PORT>(Record);
  va_list args;
  va_start(args, Record);
  const UCHAR* peer = va_arg(args, const UCHAR*);
  const ULONG status = va_arg(args, ULONG);
  va_end(args);
  char text[18];
  if (status == 0) {
    PeerLookup look{peer, false, {}};
    wlan_iterate_station_list(
        Port->Vap,
        [](void* arg, ieee80211_node* ni) {
          auto* l = static_cast<PeerLookup*>(arg);
          // Unlike the search in Ap11AssocPreDevCtxt, this one counts only a node that holds an
          // association id; one that is merely authenticating does not match.
          if (ni->ni_associd != 0 && std::memcmp(ni->ni_macaddr, l->mac, 6) == 0) l->found_associated = true;
        },
        &look);
    if (look.found_associated) {
      STA_LOG(1, "[%s] Recv Auth but already auth. Send Deauth indication to OS.\n", MacText(peer, text));
      // The platform still holds the earlier association, so its end is indicated before the
      // station associates again.
      Ap11DeauthIndication(Record, peer, 2, 0);
    } else {
      STA_LOG(2, "[%s] Authentication response SUCCESS\n", MacText(peer, text));
    }
    return;
  }
  STA_LOG(1, "[%s] Authentication failed by access point with status %d\n", MacText(peer, text), (int)status);
  ULONG code = 0;
  UCHAR source = 0;
  // Translates the 802.11 status: 17 becomes NDIS_STATUS_RESOURCES with error source 0, while 13
  // is passed on as 13 with source 1.
  if (status == 12 || status == 17 || status == 37) {
    code = (ULONG)NDIS_STATUS_RESOURCES;
  } else if (status == 13 || status == 14) {
    code = status;
    source = 1;
  }
  PUCHAR c = nullptr;
  ULONG length = 0;
  if (ApAllocAssocCompletePara(Port, 0, 0, 0, &c, &length) != NDIS_STATUS_SUCCESS) {
    STA_LOG(1, "Port(%u): Unable to allocate association completion parameters.\n", Port->PortNumber);
    return;
  }
  UCHAR started[10] = {0x80, 1, 10, 0};
  std::memcpy(started + 4, peer, 6);
  // The start record goes first, so that the completion has an incoming association to end.
  Mp11IndicateDot11Status(Port, kIncomingAssocStarted, nullptr, started, sizeof(started));
  FillContextHeader(c, peer, code, source, 0);
  Mp11IndicateDot11Status(Port, kIncomingAssocCompletion, nullptr, c, length);
  MpFreeMemory(c);
}

VOID Ap11AssocReassocIndication(PMP_PORT Port, const UCHAR* Peer, ULONG Status, mgmt_buf* Request,
                                mgmt_buf* Response, UCHAR Reassoc) {
  static const char kFn[] = "Ap11AssocReassocIndication";
  wlan_node_set_assoc_status(Port->Vap, Peer, 0, 0);
  PUCHAR c = nullptr;
  ULONG length = 0;
  // A nonzero Status still produces a context, though one with its fixed part only, and the
  // indication's header then carries a failure.
  if (Ap11AssocPreDevCtxt(Port, Peer, Status, Request, Response, Reassoc, &c, &length) != NDIS_STATUS_SUCCESS) {
    STA_LOG(1, "%s:%d can't get AssocdevCtxt\n", kFn, __LINE__);
    return;
  }
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS params{};
  params.Present = 0xFFFFFFFFu;
  std::memcpy(params.PeerMacAddress, Peer, 6);
  params.Reassociation = Reassoc;
  // Points into the frame rather than copying it, so the request must stay valid until
  // SendIndication returns.
  params.RequestFrame = (Request != nullptr && Request->length > kApIndHdrLen) ? Request->data + kApIndHdrLen : nullptr;
  params.RequestFrameLength = params.RequestFrame != nullptr ? Request->length - kApIndHdrLen : 0;
  params.DeviceContext = c;
  params.DeviceContextLength = length;
  SendIndication(Port, WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &params,
                 Status != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS, nullptr, nullptr, kFn);
  // This context is needed only for the indication; the copy kept for the answer is made later, in
  // SendAssocRespOnVap.
  MpFreeMemory(c);
}

namespace {
// Shared reader for both association slots. It uses up the caller's argument list, which may then
// only be ended with va_end.
void AssocFromSlot(void* Record, va_list args, UCHAR Reassoc) {
  const UCHAR* peer = va_arg(args, const UCHAR*);
  const ULONG status = va_arg(args, ULONG);
  mgmt_buf* request = va_arg(args, mgmt_buf*);
  mgmt_buf* response = va_arg(args, mgmt_buf*);
  Ap11AssocReassocIndication(static_cast<PMP_PORT>(Record), peer, status, request, response, Reassoc);
}
}  // namespace

void Ap11AssocIndication(void* Record, ...) {
  va_list args;
  va_start(args, Record);
  AssocFromSlot(Record, args, 0);
  va_end(args);
}

void Ap11ReassocIndication(void* Record, ...) {
  va_list args;
  va_start(args, Record);
  AssocFromSlot(Record, args, 1);
  va_end(args);
}

namespace {
// The answer sent on the port's vap and listed until its completion (under the adapter's port mutex).
NDIS_STATUS SendAssocRespOnVap(PMP_PORT Port, const UCHAR* Peer, UCHAR Reassoc, UCHAR Accept, USHORT ReasonCode,
                               UCHAR P2pStatus, const UCHAR* ResponseIes, ULONG ResponseIesLength,
                               const UCHAR* DeviceContext, ULONG DeviceContextLength,
                               const WDI_MESSAGE_HEADER* TaskHeader, PVOID RequestId) {
  // Checked under the port mutex, so the vap cannot be taken away by a suspend between this test
  // and the send.
  if (Port->Vap == nullptr) {
    STA_LOG(1, "Port(%u): no vap to answer the station on\n", Port->PortNumber);
    return NDIS_STATUS_INVALID_PORT_STATE;
  }
  auto* rc = reinterpret_cast<ResponseContext*>(AllocZeroed(sizeof(ResponseContext) + DeviceContextLength));
  if (rc == nullptr) return NDIS_STATUS_RESOURCES;
  rc->Port = Port;
  // Kept by value, because the completion may run after the caller's header is gone.
  if (TaskHeader != nullptr) rc->TaskHeader = *TaskHeader;
  rc->RequestId = RequestId;
  // The completion reports for the peer the answer went to, whatever the platform's context says.
  std::memcpy(rc->Peer, Peer, 6);
  rc->Length = DeviceContextLength;
  std::memcpy(rc->Context, DeviceContext, DeviceContextLength);
  // Pending before the frame exists: its completion may come before the MLME returns.
  AddPendingResponse(rc);
  // ReasonCode counts only for a refusal: an accepted station is answered with status 0 whatever
  // it holds.
  const NTSTATUS s = wlan_mlme_assoc_resp(Port->Vap, Peer, Accept ? 0 : ReasonCode, Reassoc, P2pStatus, ResponseIes,
                                          ResponseIesLength, Ap11AssocRsqCompletion, rc);
  // Without a frame under way nothing completes: the context is ours to free.
  if (s != 0) {
    RemovePendingResponse(rc);
    MpFreeMemory(rc);
  }
  return (NDIS_STATUS)s;
}
}  // namespace

NDIS_STATUS Ap11SendAssocResp(PMP_PORT Port, const UCHAR* Peer, UCHAR Reassoc, UCHAR Accept, USHORT ReasonCode,
                              UCHAR P2pStatus, const UCHAR* ResponseIes, ULONG ResponseIesLength,
                              const UCHAR* DeviceContext, ULONG DeviceContextLength,
                              const WDI_MESSAGE_HEADER* TaskHeader, PVOID RequestId) {
  // Only an absent context is refused. One shorter than its header is accepted, and the completion
  // then reads the absent fields as zero and finds no bodies.
  if (DeviceContext == nullptr || DeviceContextLength == 0) {
    STA_LOG(1, "[ERROR] WDI %s: invalid device ctx\n", "Ap11SendAssocResp");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // A D3 or a recovery suspends the port under the adapter's port mutex: the vap ends there, and so do the answers
  // still waiting for their completion. The answer is sent and listed under the same mutex, so it either goes out
  // on the vap before its end (and ends with it) or finds no vap.
  PADAPTER adapter = Port->Adapter;
  // Waits without a timeout, so the caller must be at an IRQL where blocking is allowed and must
  // release the mutex from this same thread.
  KeWaitForSingleObject(&adapter->PortMutex, Executive, KernelMode, FALSE, nullptr);
  const NDIS_STATUS s = SendAssocRespOnVap(Port, Peer, Reassoc, Accept, ReasonCode, P2pStatus, ResponseIes,
                                           ResponseIesLength, DeviceContext, DeviceContextLength, TaskHeader, RequestId);
  KeReleaseMutex(&adapter->PortMutex, FALSE);
  return s;
}

// Ends the answers still waiting for a completion by reporting each as failed. The whole list is
// detached under the lock and worked through outside it, so the spin lock is not held while
// indications go up.
VOID Ap11EndPendingAssocResponses(PMP_PORT Port) {
  NdisAcquireSpinLock(&Port->ResponseLock);
  auto* rc = static_cast<ResponseContext*>(Port->PendingResponses);
  Port->PendingResponses = nullptr;
  NdisReleaseSpinLock(&Port->ResponseLock);
  while (rc != nullptr) {
    // Read first, since CompleteResponse frees rc.
    ResponseContext* next = rc->Next;
    // Any nonzero value would do: it makes the completion report a failure.
    CompleteResponse(rc, 1);
    rc = next;
  }
}

// ----- Stations that leave -------------------------------------------------------------------------------------------

VOID ApWdiIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG Reason, mgmt_buf* Frame) {
  static const char kFn[] = "ApWdiIndicateDisassociation";
  STA_LOG(2, "==> %s \n", kFn);
  STA_LOG(2, "[INFO] WDI %s:%d, reason(%d), wbuf : %p\n", kFn, __LINE__, (int)Reason, (void*)Frame);
  WDI_DISASSOCIATION_PARAMETERS params{};
  // The low two bits are set for the peer and the reason. A deauthentication frame makes the value
  // 0x7, a disassociation frame 0xB.
  params.Present = 0x3;
  std::memcpy(params.PeerMacAddress, Peer, 6);
  params.Reason = Reason;
  // Reason is a WDI value here. A frame is attached only for the two reasons above; with another
  // reason it is left out.
  if (Frame != nullptr && Frame->length > kApIndHdrLen) {
    if (Reason == kWdiReasonDeauth) {
      params.DeauthFrame = Frame->data + kApIndHdrLen;
      params.DeauthFrameLength = Frame->length - kApIndHdrLen;
      params.Present |= 1u << 2;
    } else if (Reason == kWdiReasonDisassoc) {
      params.DisassociationFrame = Frame->data + kApIndHdrLen;
      params.DisassociationFrameLength = Frame->length - kApIndHdrLen;
      params.Present |= 1u << 3;
    }
  }
  const NDIS_STATUS s = SendIndication(Port, WDI_MSG_INDICATION_DISASSOCIATION, &params, NDIS_STATUS_SUCCESS, nullptr,
                                       nullptr, kFn);
  STA_LOG(2, "%s: Port=%d Status=%lu\n", kFn, (int)Port->PortNumber, (unsigned long)s);
  STA_LOG(2, "<== %s \n", kFn);
}

void Ap11DeauthIndication(void* Record, const UCHAR* Peer, USHORT Reason, ULONG) {
  auto Port = static_cast<PMP_PORT>(Record);
  IndicateDisassociationRecord(Port, Peer, Reason);
  // The marker 0x10000 tells the conversion that this is a deauthentication reason: 2 goes in as
  // 0x10002. The dot11 record above carries the bare 2.
  ApWdiIndicateDisassociation(Port, Peer, Dot11ToWdiAssociationStatus(0x10000u | Reason), nullptr);
  STA_LOG(1, "Port(%u): Station %02X-%02X-%02X-%02X-%02X-%02X disassociated due to reason 0x%8x.\n",
          Port->PortNumber, Peer[0], Peer[1], Peer[2], Peer[3], Peer[4], Peer[5], (unsigned)Reason);
}

void Ap11DisassocIndication(void* Record, ...) {
  auto Port = static_cast<PMP_PORT>(Record);
  va_list args;
  va_start(args, Record);
  const UCHAR* peer = va_arg(args, const UCHAR*);
  const ULONG reason = va_arg(args, ULONG);
  mgmt_buf* frame = va_arg(args, mgmt_buf*);
  va_end(args);
  IndicateDisassociationRecord(Port, peer, reason);
  // Disassociation reasons use the marker 0x20000, and the mask keeps higher bits of reason from
  // disturbing it: 8 goes in as 0x20008.
  ApWdiIndicateDisassociation(Port, peer, Dot11ToWdiAssociationStatus(0x20000u | (reason & 0xFFFF)), frame);
  STA_LOG(1, "Port(%u): Station %02X-%02X-%02X-%02X-%02X-%02X disassociated due to reason 0x%08x.\n",
          Port->PortNumber, peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], (unsigned)reason);
}

// Reports a disassociation that the platform asked for. No frame is passed on, and the status
// appears only in the log.
void Ap11DisassocComplete(void* Record, ...) {
  auto Port = static_cast<PMP_PORT>(Record);
  va_list args;
  va_start(args, Record);
  const UCHAR* peer = va_arg(args, const UCHAR*);
  const ULONG reason = va_arg(args, ULONG);
  const ULONG status = va_arg(args, ULONG);
  va_end(args);
  IndicateDisassociationRecord(Port, peer, reason);
  ApWdiIndicateDisassociation(Port, peer, reason, nullptr);
  STA_LOG(1, "Port(%u): Station %02X-%02X-%02X-%02X-%02X-%02X disassociated by OS, reason = %u, status = %u\n",
          Port->PortNumber, peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], (unsigned)reason, (unsigned)status);
}

// Takes just the transmitter's address and wraps it in an otherwise zeroed header, so callers
// without the received frame can report a failure too.
VOID Ap11IndicateMicFailure(PMP_PORT Port, const UCHAR* Peer, ULONG KeyIndex, BOOLEAN KeyIndexValid) {
  // The MIC-failure indication reads the transmitter at offset 10 of a frame header.
  UCHAR header[kApIndHdrLen] = {};
  std::memcpy(header + 10, Peer, 6);
  Port11WdiIndicateMicFail(Port, header, KeyIndex, KeyIndexValid);
}

void Ap11NotifyMichaelFailure(void* Record, const UCHAR* Frame, USHORT KeyIndex) {
  auto Port = static_cast<PMP_PORT>(Record);
  MP_LOG(0x8u, 1, "MIC failure detected!\n");
  // The transmitter address starts at byte 10 of the 802.11 header, so Frame needs at least 16
  // bytes. Key indexes 0 to 3 pass through; 5, for example, is reported as index 0 marked not
  // valid.
  Ap11IndicateMicFailure(Port, Frame + 10, KeyIndex < 4 ? KeyIndex : 0, KeyIndex < 4);
}
