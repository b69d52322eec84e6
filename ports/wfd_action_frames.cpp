// The device port's action frames: the platform's send tasks (GO negotiation, invitation and provision discovery
// requests and responses, generic action frames) become requests for the P2P protocol engine; the port keeps them
// in one queue and hands them to the engine one at a time; the end of each transmission becomes the completion
// indication of its task; frames the engine received are indicated to the platform with the engine's request
// context, which comes back in the response task.
#include <cstring>

#include "core/log.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/osdev.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "wdi/adapter_indications.h"
#include "wdi/wdi_control.h"

// The request: what the engine reads, the queue links, then the element buffer (vendor IEs, Wi-Fi Display IEs,
// session information) and the copies of the target device's blobs.
struct _WFD_TX_PARAM {
  p2p_act_frame_req Req;  // first: the engine hands back its address as the request
  // Both links are null while a request is outside the queue. wlan_p2p_prot_free_act_frame takes a
  // null PrevNext as "not queued", so code that unlinks a request must clear them.
  PWFD_TX_PARAM Next;
  PWFD_TX_PARAM* PrevNext;  // the previous element's Next (or the queue's First)
};

// The engine's transmit report is the port's transmit event.
static_assert(offsetof(WFD_TX_EVENT, FrameType) == offsetof(tx_event_info, frame_type));
static_assert(offsetof(WFD_TX_EVENT, u) == offsetof(tx_event_info, u));
static_assert(offsetof(WFD_TX_EVENT, Request) == offsetof(tx_event_info, request));
// IeOffset is turned into a pointer by IndicateSendComplete, counted from FrameType. A shift in
// either layout would make it read elements from the wrong place, so a mismatch stops the build.
static_assert(offsetof(WFD_TX_EVENT, u.Frame.IeOffset) == offsetof(tx_event_info, u.frame.ie_offset));
static_assert(offsetof(WFD_TX_EVENT, u.Discovery.IeLength) == offsetof(tx_event_info, u.req.ie_len));
static_assert(sizeof(WFD_TX_EVENT) == sizeof(tx_event_info));

namespace {

#define AF_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

// Answered for a frame type the builders cannot map, and for a provision discovery response that
// comes without a request context.
constexpr NDIS_STATUS kGenericFailure = (NDIS_STATUS)0x3FFFFFF3;  // the 802.11 stack's generic failure
// wlan_p2p_prot_cmpl_act_frame puts this in the Status of P2P frames it completes itself. Generic
// action frames report a non-zero Result instead.
constexpr ULONG kNotSent = 0xC0000001;                             // a request completed without a transmission

// Chooses between the engine's two send entries in the queue's loop. Types not listed here, the GO
// negotiation confirm and the generic response among them, go out through the reply entry.
bool IsEngineRequest(ULONG Type) {
  return Type == P2P_ACT_FRAME_GO_NEG_REQ || Type == P2P_ACT_FRAME_PROV_DISC_REQ ||
         Type == P2P_ACT_FRAME_INVITE_REQ || Type == P2P_ACT_FRAME_GEN_ACTION_REQ;
}

// The Wi-Fi Display IE kind of each frame type (provision discovery responses and generic frames carry none).
ULONG WfdKind(ULONG Type) {
  // Of the types that end in the default case, the provision discovery response still asks
  // P2pWfdGetWfdIeBuffer, with kind 0. Generic frames never ask, as SendGenericAction builds no
  // element blobs.
  switch (Type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: return 0x20;
    case P2P_ACT_FRAME_GO_NEG_RESP: return 0x40;
    case P2P_ACT_FRAME_GO_NEG_CONF: return 0x80;
    case P2P_ACT_FRAME_INVITE_REQ: return 0x100;
    case P2P_ACT_FRAME_INVITE_RESP: return 0x200;
    case P2P_ACT_FRAME_PROV_DISC_REQ: return 0x400;
    default: return 0;
  }
}

// Lets the engine free the request context of a reply, then frees the request.
VOID FreeRequest(PMP_PORT Port, PWFD_TX_PARAM Request) {
  // Uses the engine handle stored when the request was built, not the device's present one. The
  // context must go first, because the pointer to it lives inside the request that the next line
  // frees.
  if (Request->Req.prot != nullptr) wlan_p2p_prot_free_req_context(Request->Req.prot, &Request->Req);
  ieee80211_osdev_free(P2pWfdOsDev(Port), Request);
}

// ActionFrameLock guards the queue's First and Last, the links of the queued requests and
// ActiveActionFrame. It is released before an engine call, a completion or a free, so none of
// those runs with it held; keep it so when adding steps.
VOID LockQueue(PP2P_WFD_DEVICE Dev) { NdisAcquireSpinLock(&Dev->ActionFrameLock); }
VOID UnlockQueue(PP2P_WFD_DEVICE Dev) { NdisReleaseSpinLock(&Dev->ActionFrameLock); }

// Takes the head out of the queue (under the lock), or null.
PWFD_TX_PARAM PopHead(PP2P_WFD_DEVICE Dev) {
  // The caller holds the lock. The popped request belongs to the caller, who must make it the
  // active one or complete and free it.
  PWFD_TX_PARAM head = Dev->ActionFrameQueue.First;
  if (head == nullptr) return nullptr;
  Dev->ActionFrameQueue.First = head->Next;
  // Last holds the address of the final Next field, or of First when the queue is empty. Taking
  // the sole element therefore has to point Last back at First; otherwise the next append would
  // write into a request that has already left the queue.
  if (head->Next != nullptr)
    head->Next->PrevNext = &Dev->ActionFrameQueue.First;
  else
    Dev->ActionFrameQueue.Last = &Dev->ActionFrameQueue.First;
  // Cleared so that wlan_p2p_prot_free_act_frame does not try to unlink this request a second time
  // through stale neighbours.
  head->Next = nullptr;
  head->PrevNext = nullptr;
  return head;
}

// ----- Building a request -----------------------------------------------------------------------------------------

// The blobs a request carries behind its fields, laid out in one allocation.
struct RequestBlobs {
  // The pointers are borrowed, from the parsed task or the caller's body, and need to stay valid
  // until AllocateRequest has copied them. A blob left at its default length of 0 takes no room in
  // the request.
  const UCHAR* VendorIes = nullptr;
  ULONG VendorIesLength = 0;
  PUCHAR Wfd = nullptr;  // the radio allocator's; freed by the caller
  ULONG WfdLength = 0;
  const UCHAR* Session = nullptr;
  ULONG SessionLength = 0;
  const WDI_P2P_TARGET_DEVICE* Target = nullptr;
  const UCHAR* Payload = nullptr;  // a generic frame's body
  ULONG PayloadLength = 0;
};

// One zeroed request with the blobs copied behind it: IE buffer (vendor, Wi-Fi Display, session), target blobs,
// generic payload. Null when it cannot be had.
PWFD_TX_PARAM AllocateRequest(PMP_PORT Port, ULONG Type, const RequestBlobs& b) {
  // The sum is made in 64 bits because the lengths are 32-bit values that could wrap. A vendor
  // length of 0xFFFFFFFF plus one more octet would be 0 in 32 bits and give a tiny buffer; here it
  // is 0x100000000 or more and is refused below.
  ULONGLONG size = sizeof(WFD_TX_PARAM) + (ULONGLONG)b.VendorIesLength + b.WfdLength + b.SessionLength +
                   b.PayloadLength;
  if (b.Target != nullptr) size += (ULONGLONG)b.Target->BeaconIesLength + b.Target->ProbeResponseIesLength;
  if (size > 0xFFFFFFFFull) return nullptr;
  // The fill steps rely on the zeroing: present words, group IDs and pointers that a task does not
  // give are never written and stay 0 or null.
  auto* r = (PWFD_TX_PARAM)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), (ULONG)size);
  if (r == nullptr) return nullptr;
  r->Req.frame_type = Type;
  // Kept in the request so that FreeRequest can release the context through the same engine that
  // the request was built for.
  r->Req.prot = P2pWfdDevice(Port)->P2pProtHandle;
  // The blobs start right behind the structure, where IeBuffer looks for them. With 10 vendor
  // octets, 6 of Wi-Fi Display and 4 of session information they lie at offsets 0, 10 and 16. The
  // builders compute the session's address from this order, so it must not change.
  PUCHAR at = (PUCHAR)(r + 1);
  // Appends a blob and returns where it starts. With length 0 it neither reads p nor moves on, so
  // a null pointer is allowed for an empty blob. There is no bounds check here: what is put must
  // match what was added to size above.
  auto put = [&at](const UCHAR* p, ULONG n) {
    const UCHAR* start = at;
    if (n != 0) {
      std::memcpy(at, p, n);
      at += n;
    }
    return start;
  };
  put(b.VendorIes, b.VendorIesLength);
  put(b.Wfd, b.WfdLength);
  put(b.Session, b.SessionLength);
  if (b.Target != nullptr) {
    // The target's blobs follow the session information and are not part of the element length
    // that the builders work out, so they are reached through attr_a and attr_b alone.
    p2p_act_target_dev& t = r->Req.target;
    const WDI_P2P_TARGET_DEVICE& d = *b.Target;
    std::memcpy(t.addr, d.DeviceAddress, 6);
    // The parsed task goes when the handler returns: the request keeps its own copies.
    t.attr_a_len = d.BeaconIesLength;
    // An empty blob gets a null pointer instead of the current position, which would be the start
    // of whatever is put next.
    t.attr_a = d.BeaconIesLength != 0 ? put(d.BeaconIes, d.BeaconIesLength) : nullptr;
    t.attr_b_len = d.ProbeResponseIesLength;
    t.attr_b = d.ProbeResponseIesLength != 0 ? put(d.ProbeResponseIes, d.ProbeResponseIesLength) : nullptr;
    // The size is that of the engine's array, so the task's Values array has to be at least as
    // long.
    std::memcpy(t.values, d.Values, sizeof(t.values));
    // For a GO negotiation request, BuildRequest may replace this afterwards with the negotiation
    // channel of the task.
    t.listen_chan = d.ListenChannel;
    t.value32 = d.Value;
    t.value64 = d.Value64;
    t.value32b = d.LastValue;
  }
  // A generic frame has no element, session or target blobs, so its body lands at the very start
  // of the buffer. SendGenericAction counts on that when it takes IeBuffer as the payload.
  put(b.Payload, b.PayloadLength);
  return r;
}

// The address is valid as long as the request is; the pointers the engine reads out of the request
// lead into this same allocation, so none of them needs a free of its own.
const UCHAR* IeBuffer(PWFD_TX_PARAM r) { return (const UCHAR*)(r + 1); }

VOID CopyGroupId(p2p_group_id* To, const WDI_P2P_GROUP_ID& From) {
  std::memcpy(To->dev_addr, From.DeviceAddress, 6);
  // An SSID longer than the engine's array is cut to the array's size and not refused, and
  // ssid_len then gives the shortened length. This keeps both the copy and later readers of
  // ssid_len inside the array.
  To->ssid_len = From.SsidLength <= sizeof(To->ssid) ? From.SsidLength : (ULONG)sizeof(To->ssid);
  if (To->ssid_len != 0) std::memcpy(To->ssid, From.Ssid, To->ssid_len);
}

VOID CopyService(p2p_act_service_attrs* To, const WDI_P2P_SERVICE_ATTRIBUTES& s) {
  To->status = s.Status;
  std::memcpy(To->intended_if_addr, s.IntendedInterfaceAddress, 6);
  To->conn_capab = s.ConnectionCapability;
  To->feature_capab = s.FeatureCapability;
  To->adv_id = s.AdvertisementId;
  std::memcpy(To->service_mac, s.ServiceAddress, 6);
  To->session_id = s.SessionId;
  std::memcpy(To->session_mac, s.SessionAddress, 6);
  To->go_config_timeout = s.GoConfigTimeout;
  To->client_config_timeout = s.ClientConfigTimeout;
  To->persistent = s.UsePersistentGroup;
  To->follow_on = s.FollowOnProvisionDiscovery;
}

// The fields every frame part has: the peer, the dialog token, the send time-out and the elements.
template <typename Part>
VOID FillHead(Part& q, const UCHAR* Peer, UCHAR Token, ULONG SendTimeout, const UCHAR* Ie, ULONG IeLength) {
  // Works on any of the engine's frame parts that share these field names. The element pointer is
  // stored, not copied, so Ie has to point into the request itself and not into the parsed task.
  std::memcpy(q.peer_addr, Peer, 6);
  q.dialog_token = Token;
  q.send_timeout = SendTimeout;
  // Without elements the address would be that of the next blob or the end of the allocation, so
  // null is handed over with the zero length.
  q.ie = IeLength != 0 ? Ie : nullptr;
  q.ie_len = IeLength;
}

// A group ID the task gave, with its present word.
template <typename Part>
VOID SetGroupId(Part& q, bool Present, const WDI_P2P_GROUP_ID& From) {
  // An absent group ID leaves the part as allocated: zero address, zero SSID length and a present
  // word of 0.
  if (!Present) return;
  CopyGroupId(&q.group_id, From);
  q.group_id_present = 1;
}

VOID LogService(PCSTR Function, const p2p_act_service_attrs& s) {
  AF_LOG(1,
         "%s: privi_service_attri : status = %d, connectioncapability = %d, featurecapability = %d,advertisementId = "
         "%d, sessionId = %d, goConfigtimeout = %d, cliConfigTimeout = %d, usePersistentGroup = %d, "
         "followonProvisionDiscovery = %d\n",
         Function, s.status, s.conn_capab, s.feature_capab, s.adv_id, s.session_id, s.go_config_timeout,
         s.client_config_timeout, s.persistent, s.follow_on);
}

// Bit i of a record's present word: its optional field i is there.
bool Has(ULONG Present, ULONG Bit) { return (Present & (1u << Bit)) != 0; }
// Optional rows of the task records, by their index among the rows.
constexpr ULONG kReqTargetBit = 5, kReqVendorBit = 9;
constexpr ULONG kRespContextBit = 5, kRespVendorBit = 10;
// The bits from here on index the nested information records, which have Present words of their
// own. The target, vendor and context bits above are tested against the outer task record, so the
// two groups must not be mixed.
constexpr ULONG kNegChannelBit = 6;
constexpr ULONG kInvBssidBit = 3, kInvOpChanBit = 4;  // of the invitation request and response alike
// The provision discovery request and response place these optional fields alike, so both builders
// test the same bits.
constexpr ULONG kPdGroupIdBit = 1, kPdServiceBit = 2, kPdPersistentBit = 3, kPdSessionBit = 4;
constexpr ULONG kNegRespGroupIdBit = 7;
constexpr ULONG kConfGroupIdBit = 2, kConfOpChanBit = 3;

// The intent byte (GO intent shifted left by one, the tie breaker in bit 0), the configuration time-outs, the
// intended interface address and the group capability of a GO negotiation request or response.
template <typename Part, typename Info>
VOID FillNegotiation(Part& q, const Info& g) {
  // Intent 7 with tie breaker 1 gives 7 << 1 | 1 = 15 (0x0F); intent 15 with tie breaker 0 gives
  // 30 (0x1E). The mask keeps a tie breaker value above 1 from spilling into the intent bits.
  q.intent = (UCHAR)(g.GoIntent << 1 | (g.TieBreaker & 1));
  q.go_config_timeout = g.GoConfigTimeout;
  q.client_config_timeout = g.ClientConfigTimeout;
  std::memcpy(q.intended_if_addr, g.IntendedInterfaceAddress, 6);
  q.group_capab = g.GroupCapability;
}

// The configuration time-outs, group BSSID and operating channel of an invitation request or response.
template <typename Part, typename Info>
VOID FillInvitation(Part& q, const Info& g) {
  q.go_config_timeout = g.GoConfigTimeout;
  q.client_config_timeout = g.ClientConfigTimeout;
  // Field and present word are set together; without the bit both stay zero from the allocation.
  if (Has(g.Present, kInvBssidBit)) {
    std::memcpy(q.group_bssid, g.GroupBssid, 6);
    q.group_bssid_present = 1;
  }
  if (Has(g.Present, kInvOpChanBit)) {
    q.op_reg_class = g.OperatingChannel.OperatingClass;
    // Narrowed to one octet, the same way BuildRequest narrows the number when it looks the
    // channel up, so the pair that passed the lookup is the pair that is sent.
    q.op_chan = (UCHAR)g.OperatingChannel.ChannelNumber;
    q.op_chan_present = 1;
  }
}

// Queues a built request. A failure logs with the peer and answers 0xC000009A; the queue released the request.
NDIS_STATUS QueueBuilt(PMP_PORT Port, PWFD_TX_PARAM r, const UCHAR Peer[6], PCSTR Function, bool Response) {
  // The address is copied before the queue gets the request, so the failure log needs neither the
  // request nor the caller's pointer.
  UCHAR peer[6];
  std::memcpy(peer, Peer, 6);
  // The request must not be touched after this call: a failure has freed it, and after a success
  // the queue or the engine holds it. Success may mean no more than "waiting behind the active
  // frame"; the outcome on the air arrives later as a completion indication.
  NDIS_STATUS st = wlan_p2p_prot_queue_and_send_act_frame(Port, r);
  if (st == NDIS_STATUS_SUCCESS) return st;
  if (Response)
    AF_LOG(0, "%s: wlan_p2p_prot_queue_and_send_act_frame(GO_NEG_RESP_FR) returns err=%d\n", Function, st);
  else
    AF_LOG(0, "%s: wlan_p2p_prot_queue_and_send_act_frame to %x:%x:%x:%x:%x:%x returns err=0x%x\n", Function, peer[0],
           peer[1], peer[2], peer[3], peer[4], peer[5], st);
  // The engine's own error code appears in the log alone; callers see this one status for every
  // failure to queue or start.
  return NDIS_STATUS_RESOURCES;
}

// Everything that can be refused without memory is checked first: frame type, engine, operating
// channel. Those exits have nothing to release. After them come the Wi-Fi Display elements, the
// single allocation, the fields of the frame's part, and the queue, which takes the request over.
NDIS_STATUS BuildRequest(PMP_PORT Port, const WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS& m) {
  static const char kFn[] = "P2pWfdSendReqActionFrame";
  ULONG type;
  switch (m.FrameType) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST: type = P2P_ACT_FRAME_GO_NEG_REQ; break;
    case WDI_P2P_ACTION_FRAME_INVITATION_REQUEST: type = P2P_ACT_FRAME_INVITE_REQ; break;
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST: type = P2P_ACT_FRAME_PROV_DISC_REQ; break;
    default: return kGenericFailure;
  }
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  if (prot == nullptr) return NDIS_STATUS_RESOURCES;
  const WDI_P2P_INVITATION_REQUEST_INFO& inv = m.Invitation;
  // An operating channel the task names must be in the engine's channel list for its operating
  // class. An invitation that names none skips the check and is sent without the channel field.
  if (type == P2P_ACT_FRAME_INVITE_REQ && Has(inv.Present, kInvOpChanBit) &&
      !wlan_p2p_prot_class_chan_in_chanlist(prot, inv.OperatingChannel.OperatingClass,
                                            (uint8_t)inv.OperatingChannel.ChannelNumber)) {
    AF_LOG(0, "%s: Channel invalid, regclass %d,channel %d\n", kFn, inv.OperatingChannel.OperatingClass,
           inv.OperatingChannel.ChannelNumber);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  RequestBlobs b;
  b.Wfd = P2pWfdGetWfdIeBuffer(Port, WfdKind(type), &b.WfdLength);
  // A null buffer has two meanings: with length 0 there are no Wi-Fi Display elements for this
  // frame, which is fine; with another length the elements exist but could not be had, and the
  // frame is not sent without them.
  if (b.Wfd == nullptr && b.WfdLength != 0) {
    AF_LOG(0, "[ERROR] WDI %s:%d wfdbuf == NULL && wfdbuf_len != 0\n", kFn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  // Without the bit the vendor length stays 0, so the blob is left out and the record's pointer is
  // not read.
  if (Has(m.Present, kReqVendorBit)) {
    b.VendorIes = m.VendorIes;
    b.VendorIesLength = m.VendorIesLength;
  }
  const WDI_P2P_PROVISION_DISCOVERY_REQUEST_INFO& pd = m.ProvisionDiscovery;
  if (type == P2P_ACT_FRAME_PROV_DISC_REQ && Has(pd.Present, kPdSessionBit)) {
    b.Session = pd.SessionInformation;
    b.SessionLength = pd.SessionInformationLength;
  }
  // Without a target the request's target part stays zero, apart from a listen channel that the
  // negotiation channel may set below.
  if (Has(m.Present, kReqTargetBit)) b.Target = &m.TargetDevice;
  // The session information is a 16-bit length to the engine.
  PWFD_TX_PARAM r = b.SessionLength <= 0xFFFF ? AllocateRequest(Port, type, b) : nullptr;
  // Released on both outcomes: a successful AllocateRequest has copied the elements and a failed
  // one has no use for them.
  ieee80211_osdev_free(P2pWfdOsDev(Port), b.Wfd);
  if (r == nullptr) {
    AF_LOG(0, "[ERROR] WDI %s:%d tx_param == NULL\n", kFn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  r->Req.post_ack_dwell_ms = m.PostAckDwellTime;
  // The parts below get pointers into the request, not the task's own pointers, which die when the
  // handler returns.
  const UCHAR* ie = IeBuffer(r);
  // The engine's extra elements: the session information (provision discovery only) is their last octets.
  const ULONG ieLen = b.VendorIesLength + b.WfdLength + b.SessionLength;
  const UCHAR* p = m.PeerDeviceAddress;
  if (type == P2P_ACT_FRAME_GO_NEG_REQ) {
    const WDI_P2P_GO_NEGOTIATION_REQUEST_INFO& g = m.GoNegotiation;
    p2p_act_go_neg_req& q = r->Req.u.go_neg_req;
    FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
    FillNegotiation(q, g);
    // Comes after the allocation because AllocateRequest writes the target's listen channel; the
    // task's explicit negotiation channel then wins. If the target says 1 and the task says 11,
    // the engine gets 11.
    if (Has(g.Present, kNegChannelBit)) {
      AF_LOG(1, "%s: Overwrite neg_req channelNum %d to %d\n", kFn, r->Req.target.listen_chan, g.NegotiationChannel);
      r->Req.target.listen_chan = g.NegotiationChannel;
    }
    const UCHAR* a = g.IntendedInterfaceAddress;
    AF_LOG(1,
           "%s:WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST IntendedInterfaceAddress=%x:%x:%x:%x:%x:%x, Intent=%d, "
           "TieBreaker=%d, GroupCapability=0x%x, uSendTimeout = %d\n",
           kFn, a[0], a[1], a[2], a[3], a[4], a[5], g.GoIntent, g.TieBreaker, g.GroupCapability, m.SendTimeout);
  } else if (type == P2P_ACT_FRAME_INVITE_REQ) {
    p2p_act_invite_req& q = r->Req.u.invite_req;
    FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
    q.invitation_flags = inv.InvitationFlags;
    FillInvitation(q, inv);
    // Copied without a present test: the group ID of an invitation request is not one of the
    // optional fields tested here.
    CopyGroupId(&q.group_id, inv.GroupId);
    AF_LOG(1, "%s:WDI_P2P_ACTION_FRAME_INVITATION_REQUEST PeerDeviceAddress=%x:%x:%x:%x:%x:%x, uSendTimeout=%d\n",
           kFn, p[0], p[1], p[2], p[3], p[4], p[5], m.SendTimeout);
  } else {
    p2p_act_prov_disc_req& q = r->Req.u.prov_disc_req;
    FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
    q.group_capab = pd.GroupCapability;
    SetGroupId(q, Has(pd.Present, kPdGroupIdBit), pd.GroupId);
    if (Has(pd.Present, kPdServiceBit)) {
      q.service_attrs_present = 1;
      CopyService(&q.service, pd.ServiceAttributes);
      LogService(kFn, q.service);
    }
    // There is no present word for this group ID. When the task gives none, the engine sees the
    // zeroes of the allocation, with an SSID length of 0.
    if (Has(pd.Present, kPdPersistentBit)) CopyGroupId(&q.persistent_group_id, pd.PersistentGroupId);
    // The cast loses nothing because longer session information was refused before the allocation.
    // 0x10000 octets would otherwise be announced as 0.
    q.session_info_len = (uint16_t)b.SessionLength;
    // With 10 vendor, 6 Wi-Fi Display and 4 session octets, ieLen is 20 and this is ie + 16,
    // exactly where AllocateRequest put the session information. The octets are thus reachable
    // twice, as the tail of the elements and through this pointer.
    q.session_info = b.SessionLength != 0 ? ie + ieLen - b.SessionLength : nullptr;
    AF_LOG(1,
           "%s:WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST PeerDeviceAddress=%x:%x:%x:%x:%x:%x, bUseGroupID=%d, "
           "uSendTimeout=%d, GroupCapability=0x%x\n",
           kFn, p[0], p[1], p[2], p[3], p[4], p[5], q.group_id_present, m.SendTimeout, q.group_capab);
    if (q.service_attrs_present)
      AF_LOG(1, "%s: add_ie_buf_len %d ieLen %d wfdBufLen %d sessionInfoLen %d pPersistentGroupId %d persistentSsidLen %d \n",
             kFn, ieLen, b.VendorIesLength, b.WfdLength, b.SessionLength,
             Has(pd.Present, kPdPersistentBit) ? 1 : 0, q.persistent_group_id.ssid_len);
  }
  AF_LOG(1, "%s: postack_dwelltime: %d\n", kFn, r->Req.post_ack_dwell_ms);
  // The peer address passed on is the parsed task's, which RunSendTask keeps until this function
  // has returned.
  return QueueBuilt(Port, r, p, kFn, false);
}

// Unlike a request, a reply carries the context of the frame it answers. The context belongs to
// this function until a request holds it in req_context; from then on FreeRequest lets the engine
// release it. Every exit in between has to free it here.
NDIS_STATUS BuildResponse(PMP_PORT Port, const WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS& m) {
  static const char kFn[] = "P2pWfdSendRespActionFrame";
  ULONG type;
  PCSTR tag;
  switch (m.FrameType) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE: type = P2P_ACT_FRAME_GO_NEG_RESP; tag = "GO_NEG_RESP_FR"; break;
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM: type = P2P_ACT_FRAME_GO_NEG_CONF; tag = "GO_NEG_CONF_FR"; break;
    case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE: type = P2P_ACT_FRAME_INVITE_RESP; tag = "INVIT_RESP"; break;
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE: type = P2P_ACT_FRAME_PROV_DISC_RESP; tag = "PROV_RESP"; break;
    default:
      AF_LOG(0, "[ERROR] WDI :%s:%d, unkown frame type:%d\n", kFn, __LINE__, m.FrameType);
      return kGenericFailure;
  }
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  if (prot == nullptr) return NDIS_STATUS_RESOURCES;
  rx_context* ctx = nullptr;
  if (Has(m.Present, kRespContextBit)) {
    // The bytes are the image WdiIndicateRxP2pActionFrame attached when the frame was received;
    // the engine rebuilds its receive context from them.
    ctx = wlan_p2p_prot_unmarshal_req_context(prot, m.RequestContext, m.RequestContextLength);
    if (ctx == nullptr) {
      AF_LOG(0, "%s: request_context alloc failed, returns status =%d.\n", kFn, NDIS_STATUS_RESOURCES);
      return NDIS_STATUS_RESOURCES;
    }
  } else if (type == P2P_ACT_FRAME_PROV_DISC_RESP) {
    // A provision discovery response is refused without a context. The other three replies go on
    // with a null req_context.
    AF_LOG(0, "%s: request_context NULL\n", kFn);
    return kGenericFailure;
  }
  RequestBlobs b;
  // From here on there is no early return: the element buffer and the context are both held, and
  // failures leave r null so that the shared exit below can release them.
  b.Wfd = P2pWfdGetWfdIeBuffer(Port, WfdKind(type), &b.WfdLength);
  if (Has(m.Present, kRespVendorBit)) {
    b.VendorIes = m.VendorIes;
    b.VendorIesLength = m.VendorIesLength;
  }
  const WDI_P2P_PROVISION_DISCOVERY_RESPONSE_INFO& pd = m.ProvisionDiscovery;
  if (type == P2P_ACT_FRAME_PROV_DISC_RESP && Has(pd.Present, kPdSessionBit)) {
    b.Session = pd.SessionInformation;
    b.SessionLength = pd.SessionInformationLength;
  }
  PWFD_TX_PARAM r = nullptr;
  // Same rule as for requests, null with a length means the elements could not be had, but here it
  // falls through to the cleanup instead of returning.
  if (b.Wfd == nullptr && b.WfdLength != 0) {
    if (type == P2P_ACT_FRAME_GO_NEG_RESP)
      AF_LOG(0, "%s:  (SEND_GO_NEG_RESP)wfdBuf == NULL && wfdBufLen != 0 \n", kFn);
    else if (type == P2P_ACT_FRAME_GO_NEG_CONF)
      AF_LOG(0, "%s:  (SEND_GO_NEG_CONF) returns error status %x\n", kFn, NDIS_STATUS_RESOURCES);
    else
      AF_LOG(0, "%s:  (%s) returns error status %x\n", kFn, tag, NDIS_STATUS_RESOURCES);
  } else {
    r = b.SessionLength <= 0xFFFF ? AllocateRequest(Port, type, b) : nullptr;
    if (r == nullptr) {
      if (type == P2P_ACT_FRAME_GO_NEG_RESP)
        AF_LOG(0, "%s:  (GO_NEG_RESP_FR) tx_param alloc fail\n", kFn);
      else
        AF_LOG(0, "%s:  (%s) returns error status %x\n", kFn, tag, NDIS_STATUS_RESOURCES);
    }
  }
  // Done before r is looked at, so the success path and the failure path both give the element
  // buffer back.
  ieee80211_osdev_free(P2pWfdOsDev(Port), b.Wfd);
  if (r == nullptr) {
    // No request was built to own the context, so it is released directly through the engine.
    if (ctx != nullptr) p2p_prot_free_rx_context(prot, ctx);
    return NDIS_STATUS_RESOURCES;
  }
  r->Req.post_ack_dwell_ms = m.PostAckDwellTime;
  const UCHAR* ie = IeBuffer(r);
  // The engine's extra elements: the session information (provision discovery only) is their last octets.
  const ULONG ieLen = b.VendorIesLength + b.WfdLength + b.SessionLength;
  const UCHAR* p = m.PeerDeviceAddress;
  PCSTR name = nullptr;
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_RESP: {
      const WDI_P2P_GO_NEGOTIATION_RESPONSE_INFO& g = m.GoNegotiationResponse;
      p2p_act_go_neg_resp& q = r->Req.u.go_neg_resp;
      FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
      // Here the request takes over the context. A new reply type has to store it too, or the
      // context would be lost when the request is freed.
      q.req_context = ctx;
      q.status = g.Status;
      FillNegotiation(q, g);
      SetGroupId(q, Has(g.Present, kNegRespGroupIdBit), g.GroupId);
      name = "WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE";
      break;
    }
    case P2P_ACT_FRAME_GO_NEG_CONF: {
      const WDI_P2P_GO_NEGOTIATION_CONFIRM_INFO& g = m.GoNegotiationConfirm;
      p2p_act_go_neg_conf& q = r->Req.u.go_neg_conf;
      FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
      q.req_context = ctx;
      q.status = g.Status;
      q.group_capab = g.GroupCapability;
      SetGroupId(q, Has(g.Present, kConfGroupIdBit), g.GroupId);
      if (Has(g.Present, kConfOpChanBit)) {
        q.op_chan_present = 1;
        q.op_chan_first = g.OperatingChannel.CountryString[0];
      }
      name = "WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM";
      break;
    }
    case P2P_ACT_FRAME_INVITE_RESP: {
      const WDI_P2P_INVITATION_RESPONSE_INFO& g = m.InvitationResponse;
      p2p_act_invite_resp& q = r->Req.u.invite_resp;
      FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
      q.req_context = ctx;
      q.status = g.Status;
      FillInvitation(q, g);
      name = "WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE";
      break;
    }
    // Provision discovery response: the first switch has already turned away the types that are
    // not among the four handled here.
    default: {
      p2p_act_prov_disc_resp& q = r->Req.u.prov_disc_resp;
      FillHead(q, p, m.DialogToken, m.SendTimeout, ie, ieLen);
      q.group_capab = pd.GroupCapability;
      q.req_context = ctx;
      if (Has(pd.Present, kPdServiceBit)) {
        q.service_attrs_present = 1;
        CopyService(&q.service, pd.ServiceAttributes);
      }
      SetGroupId(q, Has(pd.Present, kPdGroupIdBit), pd.GroupId);
      if (Has(pd.Present, kPdPersistentBit)) CopyGroupId(&q.persistent_group_id, pd.PersistentGroupId);
      q.session_info_len = (uint16_t)b.SessionLength;
      // The session information is found from the end of the elements, as for the request.
      q.session_info = b.SessionLength != 0 ? ie + ieLen - b.SessionLength : nullptr;
      name = "WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE";
      break;
    }
  }
  AF_LOG(1, "%s:%s PeerDeviceAddress=%x:%x:%x:%x:%x:%x, uSendTimeout=%d\n", kFn, name, p[0], p[1], p[2], p[3], p[4],
         p[5], m.SendTimeout);
  // These logs read the request and so must come before QueueBuilt, after which it may already be
  // freed.
  if (type == P2P_ACT_FRAME_PROV_DISC_RESP) {
    const p2p_act_prov_disc_resp& q = r->Req.u.prov_disc_resp;
    if (q.service_attrs_present) LogService(kFn, q.service);
    AF_LOG(1, "%s: add_ie_buf_len %d vendorIeLen %d wfdBufLen %d sessionEleLen %d pPerGrpId %d ssidLen %d \n", kFn,
           ieLen, b.VendorIesLength, b.WfdLength, b.SessionLength,
           Has(pd.Present, kPdPersistentBit) ? 1 : 0, q.persistent_group_id.ssid_len);
  }
  AF_LOG(1, "%s: postack_dwelltime: %d\n", kFn, r->Req.post_ack_dwell_ms);
  return QueueBuilt(Port, r, p, kFn, true);
}

// Shared by the generic request and response; Type decides which engine entry sends the frame and
// which completion status its sender gets. The body is copied, so the caller may release it after
// the return.
NDIS_STATUS SendGenericAction(PMP_PORT Port, ULONG Type, PCSTR Function, ULONG Channel, const UCHAR* Peer,
                              ULONG SendTimeout, ULONG DwellTime, const UCHAR* Body, ULONG BodyLength) {
  // Tested before P2pWfdDevice is used, as the queue and the engine handle belong to the device
  // role.
  if (Port->PortType != WFDDEV_PORT) {
    AF_LOG(0, "Error %s: port->PortType(%d) != WFDDEV_PORT \n", Function, Port->PortType);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (BodyLength == 0 || Body == nullptr || Peer == nullptr) {
    AF_LOG(0, "Error %s: bodyLength(%d) <= 0 \n", Function, BodyLength);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Channel 0 names no channel (it would turn into a frequency below the band): refused at once rather than
  // sent nowhere until the request's time runs out.
  if (Channel == 0) {
    AF_LOG(0, "Error %s: no channel to send on\n", Function);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  RequestBlobs b;
  b.Payload = Body;
  b.PayloadLength = BodyLength;
  // A missing engine and a failed allocation share one exit and one status.
  PWFD_TX_PARAM r = P2pWfdDevice(Port)->P2pProtHandle != nullptr ? AllocateRequest(Port, Type, b) : nullptr;
  if (r == nullptr) {
    AF_LOG(0, "%s: tx_param alloc failed!\n", Function);
    return NDIS_STATUS_RESOURCES;
  }
  r->Req.post_ack_dwell_ms = DwellTime;
  p2p_act_gen_action& g = r->Req.u.gen_action;
  std::memcpy(g.peer_addr, Peer, 6);
  g.send_timeout = SendTimeout;
  // The dwell time is given twice, in the field that all requests have and in the generic part's
  // own.
  g.dwell_time = DwellTime;
  // The engine is told a frequency, not a channel number. Without a radio object no conversion is
  // possible and the frequency stays 0.
  g.freq = Port->Scn != nullptr ? wlan_ieee2freq(Port->Scn, Channel) : 0;
  g.payload = IeBuffer(r);
  g.payload_len = BodyLength;
  AF_LOG(1, "%s: PeerDeviceAddress=%x:%x:%x:%x:%x:%x, uSendTimeout=%d, chan %d Payload len %d DwellTime %d\n",
         Function, Peer[0], Peer[1], Peer[2], Peer[3], Peer[4], Peer[5], SendTimeout, Channel, BodyLength, DwellTime);
  // As in QueueBuilt, the request is gone or handed over after this call, so the logs that follow
  // use the arguments and the status alone.
  NDIS_STATUS st = wlan_p2p_prot_queue_and_send_act_frame(Port, r);
  if (st != NDIS_STATUS_SUCCESS) {
    AF_LOG(0, "%s: wlan_p2p_prot_queue_and_send_act_frame err=%d.status %x\n", Function, st, st);
    return NDIS_STATUS_RESOURCES;
  }
  AF_LOG(1, "%s: wlan_p2p_prot_queue_and_send_act_frame returns success\n", Function);
  return NDIS_STATUS_SUCCESS;
}

// ----- Completions and received frames --------------------------------------------------------------------------

// The completion of a P2P send task: the peer, the token and the frame's elements, under the task's own header.
VOID IndicateSendComplete(PMP_PORT Port, ULONG MessageId, ULONG StatusCode, const UCHAR Peer[6], UCHAR Token,
                          ULONG Status, const WFD_TX_EVENT* Event, ULONG IeOffset, ULONG IeLength, PCSTR Function) {
  // StatusCode is the indication's own code, while Status is the frame's outcome and travels in
  // the message header. The two must not be exchanged.
  WDI_P2P_SEND_ACTION_FRAME_COMPLETE_PARAMETERS p{};
  std::memcpy(p.PeerDeviceAddress, Peer, 6);
  p.DialogToken = Token;
  // Both are 0 in events made by wlan_p2p_prot_cmpl_act_frame, since a frame that was not sent has
  // no elements to report; the optional field is then left out.
  if (IeOffset != 0 && IeLength != 0) {
    p.Present = 1u << 2;
    // The offset counts from FrameType, not from the start of the event. An IeOffset of 64 with a
    // length of 20 covers octets 64 to 83 behind the first octet of FrameType, so the event and
    // its elements have to be one contiguous block.
    p.Frame = (PUCHAR)((const UCHAR*)&Event->FrameType + IeOffset);
    p.FrameLength = IeLength;
  }
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  if (WdiGenerateMessage(MessageId, &p, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer) !=
      NDIS_STATUS_SUCCESS) {
    // When the message cannot be generated, the task gets no completion from here; the log entry
    // is the one trace.
    AF_LOG(0, "[ERROR] WDI %s:%d\n", Function, __LINE__);
    return;
  }
  // The header and the request ID come from the port's state and not from the event, so the
  // completion goes to whichever send task is saved there at this moment.
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  auto* header = (PWDI_MESSAGE_HEADER)buffer;
  *header = s->SendActionHeader;
  // Has to follow the header copy, which would overwrite it with the status saved from the task.
  header->Status = (NDIS_STATUS)Status;
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)StatusCode, s->SendActionRequestId, buffer, length);
  // The message stays this function's property throughout and is released as soon as the
  // indication call returns.
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
}

// The arm of the event's union depends on the frame type: GO negotiation requests report in
// u.Frame, provision discovery and invitation requests in u.Discovery.
// wlan_p2p_prot_cmpl_act_frame fills the same arms, and a change must be made in both places.
VOID WdiP2pSendRequestActionComplete(PMP_PORT Port, const WFD_TX_EVENT* e) {
  if (e->FrameType == P2P_ACT_FRAME_GO_NEG_REQ)
    IndicateSendComplete(Port, WDI_MSG_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                         NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE, e->u.Frame.PeerAddress,
                         e->u.Frame.DialogToken, e->u.Frame.Status, e, e->u.Frame.IeOffset, e->u.Frame.IeLength,
                         "WdiP2pSendRequestActionComplete");
  else if (e->FrameType == P2P_ACT_FRAME_PROV_DISC_REQ || e->FrameType == P2P_ACT_FRAME_INVITE_REQ)
    IndicateSendComplete(Port, WDI_MSG_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                         NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                         e->u.Discovery.PeerAddress, e->u.Discovery.DialogToken, e->u.Discovery.Status, e,
                         e->u.Discovery.IeOffset, e->u.Discovery.IeLength, "WdiP2pSendRequestActionComplete");
}

// All four replies report in u.Frame, the provision discovery and invitation responses included,
// although their requests use u.Discovery.
VOID WdiP2pSendResponseActionComplete(PMP_PORT Port, const WFD_TX_EVENT* e) {
  switch (e->FrameType) {
    case P2P_ACT_FRAME_GO_NEG_RESP:
    case P2P_ACT_FRAME_GO_NEG_CONF:
    case P2P_ACT_FRAME_PROV_DISC_RESP:
    case P2P_ACT_FRAME_INVITE_RESP:
      IndicateSendComplete(Port, WDI_MSG_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                           NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE, e->u.Frame.PeerAddress,
                           e->u.Frame.DialogToken, e->u.Frame.Status, e, e->u.Frame.IeOffset, e->u.Frame.IeLength,
                           "WdiP2pSendResponseActionComplete");
      break;
    default:
      break;
  }
}

// Context is the engine's receive context, or null for a frame that needs no answer. It crosses to
// the platform as a flat byte image, and BuildResponse turns that image back into a context when
// the response task arrives.
VOID WdiIndicateRxP2pActionFrame(PMP_PORT Port, UCHAR WdiType, UCHAR Token, const UCHAR Peer[6], const UCHAR* Ies,
                                 ULONG IeLength, const rx_context* Context) {
  static const char kFn[] = "WdiIndicateRxP2pActionFrame";
  WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS p{};
  p.FrameType = WdiType;
  p.DialogToken = Token;
  std::memcpy(p.PeerDeviceAddress, Peer, 6);
  // The elements are lent to the message generator, not copied here; the received frame has to
  // stay in place until the message exists.
  if (Ies != nullptr && IeLength != 0) {
    p.Present |= 1u << 3;
    p.Ies = (PUCHAR)Ies;
    p.IesLength = IeLength;
  }
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  uint8_t* image = nullptr;
  uint32_t imageLength = 0;
  if (Context != nullptr && prot != nullptr) {
    image = wlan_p2p_prot_marshal_req_context(prot, Context, &imageLength);
    // A context that cannot be marshalled does not stop the indication: the frame is still
    // reported, without the context field.
    if (image != nullptr && imageLength != 0) {
      p.Present |= 1u << 4;
      p.RequestContext = image;
      p.RequestContextLength = imageLength;
    }
  }
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  if (WdiGenerateMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &p, WDI_MESSAGE_HEADER_SIZE,
                         &WdiDriverAllocator, &length, &buffer) != NDIS_STATUS_SUCCESS) {
    AF_LOG(0, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
  } else {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    *header = WDI_MESSAGE_HEADER{};
    // The frame answers no task, so the header is blank but for the port, and the indication below
    // carries a null request ID.
    header->PortId = (USHORT)Port->PortNumber;
    WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, nullptr,
                      buffer, length);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  // Freed last because p.RequestContext points at the image while the message is generated. An
  // image exists only if prot was not null, so reading prot->osdev is sound here.
  if (image != nullptr) ieee80211_osdev_free(prot->osdev, image);
}

// A generic frame has no dialog token or context to hand on. It takes the general action frame
// indication with its source, body and channel.
VOID WdiP2pIndicateRxGenActionFrame(PMP_PORT Port, const p2p_rx_ind_gen& g) {
  AF_LOG(1, "%s: ie_buf %p ie_len %d \n", "WdiP2pIndicateRxGenActionFrame", (const void*)g.body, g.body_len);
  WdiIndicateActionFrame(Port, g.src_addr, g.body, g.body_len, g.chan);
}

// Parses a send task's message, builds and queues its request, and frees the parsed message.
template <typename Record>
NDIS_STATUS RunSendTask(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd, ULONG MessageId, PCSTR Function,
                        NDIS_STATUS (*Build)(PMP_PORT, const Record&)) {
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  Record m;
  // A failed parse returns without the cleanup call below, which is paired with a successful
  // parse.
  if (WdiParseMessage(MessageId, length, body, &WdiDriverAllocator, &m) != NDIS_STATUS_SUCCESS) {
    AF_LOG(0, "[ERROR] WDI %s:%d \n", Function, __LINE__);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // The request may still wait in the queue when Build returns, and the parsed record is released
  // right afterwards. Build must therefore copy whatever the request keeps, which AllocateRequest
  // and the fill helpers do.
  NDIS_STATUS status = Build(Port, m);
  WdiCleanupMessage(MessageId, &WdiDriverAllocator, &m);
  return status;
}

}  // namespace

// ----- Tasks ------------------------------------------------------------------------------------------------------
NDIS_STATUS P2pWfdSendReqActionFrame(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd) {
  return RunSendTask<WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS>(Port, Cmd, WDI_MSG_TASK_P2P_SEND_REQUEST_ACTION_FRAME,
                                                                   "P2pWfdSendReqActionFrame", BuildRequest);
}

NDIS_STATUS P2pWfdSendRespActionFrame(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd) {
  return RunSendTask<WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS>(
      Port, Cmd, WDI_MSG_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, "P2pWfdSendRespActionFrame", BuildResponse);
}

// The unnamed argument is ignored. The result tells whether the frame was accepted; its
// transmission is reported later through WdiIndicateSendActionStatus.
NDIS_STATUS WdiP2pSendGenActionReq(PMP_PORT Port, ULONG, ULONG Channel, const UCHAR* PeerAddress, ULONG SendTimeout,
                                   ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength) {
  return SendGenericAction(Port, P2P_ACT_FRAME_GEN_ACTION_REQ, "WdiP2pSendGenActionReq", Channel, PeerAddress,
                           SendTimeout, PostAckDwellTime, Body, BodyLength);
}

// Differs from the request in its type alone, which routes it through the engine's reply entry and
// gives it the response's completion status.
NDIS_STATUS WdiP2pSendGenActionResp(PMP_PORT Port, ULONG, ULONG Channel, const UCHAR* PeerAddress, ULONG SendTimeout,
                                    ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength) {
  return SendGenericAction(Port, P2P_ACT_FRAME_GEN_ACTION_RESP, "WdiP2pSendGenActionResp", Channel, PeerAddress,
                           SendTimeout, PostAckDwellTime, Body, BodyLength);
}

// ----- The queue --------------------------------------------------------------------------------------------------
NDIS_STATUS wlan_p2p_prot_queue_and_send_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request) {
  // Adds Request, then starts the next frame if none is active. A null Request adds nothing and
  // just runs the send loop. That matters after a transmission: wlan_p2p_prot_free_act_frame
  // empties the active slot but does not start the next frame.
  static const char kFn[] = "wlan_p2p_prot_queue_and_send_act_frame";
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  if (Request != nullptr) {
    LockQueue(dev);
    Request->Next = nullptr;
    // Last is the address of the link that ends the queue, so the store below serves both cases:
    // in an empty queue it writes First, otherwise the Next of the last request. No test for an
    // empty queue is needed.
    Request->PrevNext = dev->ActionFrameQueue.Last;
    *dev->ActionFrameQueue.Last = Request;
    dev->ActionFrameQueue.Last = &Request->Next;
    UnlockQueue(dev);
    AF_LOG(2, "%s: add an act frame type %d tx_param %p\n", kFn, Request->Req.frame_type, (PVOID)Request);
  }
  // Remembers the failure of the caller's own request while the loop goes on to start others.
  NDIS_STATUS failure = NDIS_STATUS_SUCCESS;
  // The loop repeats only after a frame failed to start. It ends when a frame is active, the queue
  // is empty or the engine has accepted one. Example: A waits and B is added; A fails, is
  // completed as not sent and freed; B is accepted and the caller gets success.
  for (;;) {
    LockQueue(dev);
    PWFD_TX_PARAM next = nullptr;
    // One frame at a time: while one is active, next stays null and the function returns, leaving
    // the new request in the queue.
    if (dev->ActiveActionFrame != nullptr) {
      AF_LOG(2, "%s: *******current active act frame type %d tx_param %p *******\n", kFn,
             dev->ActiveActionFrame->Req.frame_type, (PVOID)dev->ActiveActionFrame);
    } else if ((next = PopHead(dev)) != nullptr) {
      // The slot is claimed under the same lock as the removal, so two callers cannot both find it
      // empty and start two frames.
      dev->ActiveActionFrame = next;
    }
    // Released before the engine is called, because the failure path below takes the lock again in
    // wlan_p2p_prot_free_act_frame.
    UnlockQueue(dev);
    if (next == nullptr) return failure;
    AF_LOG(2, "%s: send an act frame type %d tx_param %p\n", kFn, next->Req.frame_type, (PVOID)next);
    ieee80211_p2p_prot* prot = dev->P2pProtHandle;
    NTSTATUS st;
    // Without an engine each waiting request fails in turn, so the loop drains the queue instead
    // of leaving tasks waiting.
    if (prot == nullptr)
      st = (NTSTATUS)NDIS_STATUS_FAILURE;
    else if (IsEngineRequest(next->Req.frame_type))
      st = wlan_p2p_prot_tx_action_request_fr(prot, &next->Req);
    else
      st = wlan_p2p_prot_tx_action_reply_fr(prot, &next->Req);
    // The engine has accepted the frame, and next must not be touched any more. The value returned
    // still tells the caller if its own request failed in an earlier round.
    if (st == 0) return failure;
    // The caller learns of its own failure from the return value, so no completion is indicated
    // for it. Tasks of other requests were already told success and wait for an indication, which
    // has to be sent for them.
    if (next == Request)
      failure = (NDIS_STATUS)st;
    else
      wlan_p2p_prot_cmpl_act_frame(Port, next);
    // Besides freeing the request this empties the active slot; without it the next round would
    // find a frame active and stop.
    wlan_p2p_prot_free_act_frame(Port, next);
  }
}

// Accepts a request in any of three states: active, still queued, or in neither place. In each
// case it is freed, so the caller must hold the last use of it. It indicates nothing; a completion
// has to be sent before.
VOID wlan_p2p_prot_free_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request) {
  static const char kFn[] = "wlan_p2p_prot_free_act_frame";
  if (Request == nullptr) return;
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  AF_LOG(2, "%s: free act frame type %d tx_param %p\n", kFn, Request->Req.frame_type, (PVOID)Request);
  bool found = false;
  LockQueue(dev);
  if (dev->ActiveActionFrame == Request) {
    dev->ActiveActionFrame = nullptr;
    found = true;
  } else if (Request->PrevNext != nullptr) {
    *Request->PrevNext = Request->Next;
    // When the request was the last one, Last moves back to the link that led to it, which is
    // First if the queue is now empty.
    if (Request->Next != nullptr)
      Request->Next->PrevNext = Request->PrevNext;
    else
      dev->ActionFrameQueue.Last = Request->PrevNext;
    found = true;
  }
  UnlockQueue(dev);
  if (!found) AF_LOG(2, "%s: free act frame type %d tx_param %p, not found in queue\n", kFn, Request->Req.frame_type,
                     (PVOID)Request);
  // Runs for a request that was not found as well; the log entry above is the sole difference.
  FreeRequest(Port, Request);
}

// Empties the waiting queue and leaves the active frame alone. Each request is taken out under the
// lock and completed after its release, so a request added meanwhile is flushed too.
VOID wlan_p2p_prot_flush_act_frame(PMP_PORT Port) {
  PP2P_WFD_DEVICE dev = P2pWfdDevice(Port);
  AF_LOG(1, "%s: flush all act frames\n", "wlan_p2p_prot_flush_act_frame");
  for (;;) {
    LockQueue(dev);
    PWFD_TX_PARAM head = PopHead(dev);
    UnlockQueue(dev);
    if (head == nullptr) return;
    // The completion reads the peer and the token out of the request, so it must precede the free.
    wlan_p2p_prot_cmpl_act_frame(Port, head);
    // PopHead has already unlinked the request, so it is freed directly without the search in
    // wlan_p2p_prot_free_act_frame.
    FreeRequest(Port, head);
  }
}

// Makes the transmit event the engine would have reported, for a request that never reached the
// air, and feeds it to the ordinary handler. The waiting task thus gets its completion by the same
// path as a sent frame. The request itself is neither unlinked nor freed.
VOID wlan_p2p_prot_cmpl_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request) {
  static const char kFn[] = "wlan_p2p_prot_cmpl_act_frame";
  WFD_TX_EVENT e{};
  e.Kind = P2P_WFD_EVENT_TX_COMPLETE;
  e.FrameType = Request->Req.frame_type;
  e.Request = Request;
  const p2p_act_frame_req& q = Request->Req;
  // Two fillers, because the event's union has one arm for GO negotiation frames and replies and
  // another for provision discovery and invitation requests. The handler picks the arm by frame
  // type, so each case below has to use the matching one.
  auto frame = [&e](const uint8_t* peer, uint8_t token) {
    std::memcpy(e.u.Frame.PeerAddress, peer, 6);
    e.u.Frame.DialogToken = token;
    e.u.Frame.Status = kNotSent;
  };
  auto discovery = [&e](const uint8_t* peer, uint8_t token) {
    std::memcpy(e.u.Discovery.PeerAddress, peer, 6);
    e.u.Discovery.DialogToken = token;
    e.u.Discovery.Status = kNotSent;
  };
  switch (q.frame_type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: frame(q.u.go_neg_req.peer_addr, q.u.go_neg_req.dialog_token); break;
    case P2P_ACT_FRAME_GO_NEG_RESP: frame(q.u.go_neg_resp.peer_addr, q.u.go_neg_resp.dialog_token); break;
    case P2P_ACT_FRAME_GO_NEG_CONF: frame(q.u.go_neg_conf.peer_addr, q.u.go_neg_conf.dialog_token); break;
    case P2P_ACT_FRAME_PROV_DISC_RESP: frame(q.u.prov_disc_resp.peer_addr, q.u.prov_disc_resp.dialog_token); break;
    case P2P_ACT_FRAME_INVITE_RESP: frame(q.u.invite_resp.peer_addr, q.u.invite_resp.dialog_token); break;
    case P2P_ACT_FRAME_PROV_DISC_REQ: discovery(q.u.prov_disc_req.peer_addr, q.u.prov_disc_req.dialog_token); break;
    case P2P_ACT_FRAME_INVITE_REQ: discovery(q.u.invite_req.peer_addr, q.u.invite_req.dialog_token); break;
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    // Any non-zero Result becomes NDIS_STATUS_FAILURE in EventHandlerTxComplete.
    case P2P_ACT_FRAME_GEN_ACTION_RESP: e.u.Generic.Result = 1; break;
    // The event is still passed on; the handler does not know the type either, so it logs and
    // indicates nothing.
    default: AF_LOG(0, "%s: Unsupported frame type. frtype=%d\n", kFn, q.frame_type); break;
  }
  AF_LOG(2, "%s: cmpl pending act frame type %d tx_param %p\n", kFn, q.frame_type, (PVOID)Request);
  EventHandlerTxComplete(Port, &e);
}

VOID wlan_p2p_prot_abort_act_frame(PMP_PORT Port) {
  AF_LOG(1, "%s: abort act frames\n", "wlan_p2p_prot_abort_act_frame");
  // The waiting requests go before the active one is aborted, so that none of them is left to be
  // started when the active frame ends.
  wlan_p2p_prot_flush_act_frame(Port);
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  // The active request is not completed or freed here; that is left to the end of its transmission
  // in the engine.
  if (prot != nullptr) p2p_prot_abort_action_frame(prot);
}

// Answers success whether or not there was a frame to abort.
NDIS_STATUS P2pWfdAbortActionFrame(PMP_PORT Port) {
  wlan_p2p_prot_abort_act_frame(Port);
  return NDIS_STATUS_SUCCESS;
}

// ----- Engine events ----------------------------------------------------------------------------------------------
VOID EventHandlerTxComplete(PMP_PORT Port, const WFD_TX_EVENT* Event) {
  // Turns a transmit event into the indication its sender expects. Events come from the engine and
  // from wlan_p2p_prot_cmpl_act_frame alike. The request named in the event is not freed here and
  // the next queued frame is not started.
  switch (Event->FrameType) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
      WdiP2pSendRequestActionComplete(Port, Event);
      break;
    case P2P_ACT_FRAME_GO_NEG_RESP:
    case P2P_ACT_FRAME_GO_NEG_CONF:
    case P2P_ACT_FRAME_PROV_DISC_RESP:
    case P2P_ACT_FRAME_INVITE_RESP:
      WdiP2pSendResponseActionComplete(Port, Event);
      break;
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_RESP: {
      const bool req = Event->FrameType == P2P_ACT_FRAME_GEN_ACTION_REQ;
      // Generic frames report a plain result, with no peer, token or elements, so their completion
      // consists of a status alone.
      NDIS_STATUS st = Event->u.Generic.Result != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
      AF_LOG(1, "%s: ndisStatus 0x%x \n", req ? "WdiTxCompleteGenActionReq" : "WdiTxCompleteGenActionResp", st);
      WdiIndicateSendActionStatus(Port,
                                  req ? (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE
                                      : (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                                  st);
      break;
    }
    default:
      AF_LOG(0, "%s: Error: unhandled frame type, type=%d\n", "EventHandlerTxComplete", Event->FrameType);
      break;
  }
}

VOID EventHandlerRxActionFrInd(PMP_PORT Port, const void* Event) {
  const auto* ind = (const p2p_rx_frame_indication*)Event;
  // These two references just name arms of the union; which one holds data depends on frame_type,
  // and each case must read the arm that fits its type.
  const auto& f = ind->u.frame;
  const auto& r = ind->u.req;
  switch (ind->frame_type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_GO_NEG_RESP:
      // The engine's type number is passed on unchanged as the WDI type, so the two numberings
      // have to agree for these two frames. The response carries a context like the request,
      // because a confirm will answer it.
      WdiIndicateRxP2pActionFrame(Port, (UCHAR)ind->frame_type, f.dialog_token, f.src_addr, f.ie, f.ie_len,
                                  f.context);
      break;
    case P2P_ACT_FRAME_GO_NEG_CONF: {
      const auto& c = ind->u.conf;
      // A confirm ends the negotiation. With nothing left to answer, a null context is passed, as
      // for the provision discovery and invitation responses below.
      WdiIndicateRxP2pActionFrame(Port, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, c.dialog_token, c.src_addr, c.ie,
                                  c.ie_len, nullptr);
      break;
    }
    case P2P_ACT_FRAME_PROV_DISC_REQ:
      // The context goes up with the frame and is needed again: BuildResponse refuses a provision
      // discovery response that does not bring it back.
      WdiIndicateRxP2pActionFrame(Port, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST, r.dialog_token, r.src_addr,
                                  r.ie, r.ie_len, r.context);
      break;
    case P2P_ACT_FRAME_PROV_DISC_RESP:
      WdiIndicateRxP2pActionFrame(Port, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE, r.dialog_token, r.src_addr,
                                  r.ie, r.ie_len, nullptr);
      break;
    case P2P_ACT_FRAME_INVITE_REQ:
      WdiIndicateRxP2pActionFrame(Port, WDI_P2P_ACTION_FRAME_INVITATION_REQUEST, r.dialog_token, r.src_addr, r.ie,
                                  r.ie_len, r.context);
      break;
    case P2P_ACT_FRAME_INVITE_RESP:
      WdiIndicateRxP2pActionFrame(Port, WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE, r.dialog_token, r.src_addr, r.ie,
                                  r.ie_len, nullptr);
      break;
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
      WdiP2pIndicateRxGenActionFrame(Port, ind->u.gen);
      break;
    default:
      AF_LOG(0, "%s: Error: unhandled frame type, type=%d\n", "EventHandlerRxActionFrInd", ind->frame_type);
      break;
  }
}
