// The platform's side of the WDI data path.
#include "sim/host/datapath_platform.h"

#include <chrono>
#include <cstring>

#include "core/adapter_lifecycle.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "sim/host/wdi_peer.h"
#include "offload/ol_vap.h"
#include "offload/wmi_vdev.h"
#include "umac/core/ccmp.h"
#include "umac/core/node.h"
#include "umac/core/tkip.h"

namespace vk::host {

namespace {
constexpr ULONG kPoolTag = VK_TAG('P', 'l', 'a', 't');
// Splits the 16-bit frame ids in two: below it an id is an index into entries_, from it upwards it
// names an injected frame. The number of data frames must therefore not exceed 0x8000.
constexpr uint16_t kMgmtIdBase = 0x8000;
constexpr ULONG kTransferFailed = WDI_TxFrameStatus_TransferFailed;
constexpr ULONG kPortTypeAccessPoint = 2;

// The handle is the this pointer that Initialize gave the driver; every static callback gets back
// to its object through it.
DataPathPlatform* Self(NDIS_HANDLE h) { return (DataPathPlatform*)h; }
}  // namespace

// Builds each data frame once, with its buffer, bus mapping, MDL and NET_BUFFER_LIST. Queue and
// ReleaseData then only pass entries in and out of free_, so sending a frame allocates nothing
// unless it is split into parts.
DataPathPlatform::DataPathPlatform(const DataPathOptions& options) : options_(options) {
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  params.fAllocateNetBuffer = TRUE;
  params.PoolTag = kPoolTag;
  pool_ = NdisAllocateNetBufferListPool(nullptr, &params);
  NET_BUFFER_POOL_PARAMETERS nb_params = {};
  nb_params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  nb_params.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
  nb_params.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
  nb_params.PoolTag = kPoolTag;
  nb_pool_ = NdisAllocateNetBufferPool(nullptr, &nb_params);
  entries_.resize(options_.frames);
  for (uint32_t i = 0; i < options_.frames; i++) {
    Entry& e = entries_[i];
    e.buffer = new uint8_t[options_.frame_bytes];
    e.bus = dma::Map(e.buffer, options_.frame_bytes);
    e.mdl = NdisAllocateMdl(nullptr, e.buffer, options_.frame_bytes);
    e.nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, e.mdl, 0, 0);
    // Indices are pushed in descending order because Queue takes from the back: with four frames
    // the list is 3, 2, 1, 0 and the first frame queued gets id 0.
    free_.push_back(options_.frames - 1 - i);
  }
  rx_md_.resize(options_.rx_metadata);
  // The free list holds pointers into rx_md_, so that vector must not be resized after this point.
  for (auto& md : rx_md_) rx_md_free_.push_back(&md);
}

// Undoes the constructor from the outside in: the list before the MDL it refers to, the mapping
// before the buffer, and the pools after the lists taken from them. Extra parts of a split frame
// are not freed here but by FreeParts when the frame is released.
DataPathPlatform::~DataPathPlatform() {
  for (Entry& e : entries_) {
    if (e.nbl != nullptr) NdisFreeNetBufferList(e.nbl);
    if (e.mdl != nullptr) NdisFreeMdl(e.mdl);
    if (e.bus != 0) dma::Unmap(e.bus);
    delete[] e.buffer;
  }
  if (pool_ != nullptr) NdisFreeNetBufferListPool(pool_);
  if (nb_pool_ != nullptr) NdisFreeNetBufferPool(nb_pool_);
}

// ----- The data path ---------------------------------------------------------------------------------------------------

NDIS_STATUS DataPathPlatform::Initialize(PVOID adapter_context) {
  // The driver must have registered its WDI handlers first, otherwise this fails before anything
  // is set.
  auto reg = ndis::CurrentRegistration();
  if (!reg || reg->wdi.TalTxRxInitializeHandler == nullptr) return NDIS_STATUS_FAILURE;
  adapter_ = adapter_context;
  api_ = {};
  api_.Header.Type = NDIS_OBJECT_TYPE_WDI_DATA_API;
  api_.Header.Revision = 1;
  api_.Header.Size = NDIS_SIZEOF_WDI_DATA_API_REVISION_1;
  api_.TxDequeueIndication = Dequeue;
  api_.TxTransferCompleteIndication = TransferComplete;
  api_.TxSendCompleteIndication = SendComplete;
  api_.TxSendPauseIndication = PauseInd;
  api_.TxSendRestartIndication = RestartInd;
  api_.TxInjectFrameIndication = Inject;
  api_.PeerCreateIndication = PeerCreate;
  api_.PeerDeleteIndication = PeerDelete;
  api_.RxInorderDataIndication = RxIndication;
  api_.RxFlushConfirm = RxFlushConfirm;
  api_.AllocateFrameMetadata = AllocateMetadata;
  api_.FreeFrameMetadata = FreeMetadata;
  ULONG status_word = 0xFFFFFFFFu;
  // Hands over this object as the platform handle and gets back the driver's context_ and
  // handlers_. The other calls into the driver use those two without checking them, so this call
  // has to succeed before any of them.
  return reg->wdi.TalTxRxInitializeHandler(adapter_context, this, &api_, &context_, &handlers_, &status_word);
}

NDIS_STATUS DataPathPlatform::Start(USHORT* descriptors) {
  WDI_TXRX_START_PARAMETERS params = {};
  params.PortSlots = options_.port_slots;
  return handlers_.TalTxRxStartHandler(context_, &params, descriptors);
}

void DataPathPlatform::Stop() { handlers_.TalTxRxStopHandler(context_); }

// The deinitialize handler belongs to the registration, not to handlers_, so the registration is
// looked up again; without one the call does nothing.
void DataPathPlatform::Deinitialize() {
  auto reg = ndis::CurrentRegistration();
  if (reg && reg->wdi.TalTxRxDeinitializeHandler != nullptr) reg->wdi.TalTxRxDeinitializeHandler(context_);
}

// ----- Ports ---------------------------------------------------------------------------------------------------------

StationPort* DataPathPlatform::CreateStationPort(ULONG number, const uint8_t bssid[6]) {
  ol_txrx_pdev* dp = pdev();
  if (adapter_ == nullptr || dp == nullptr || number >= MP_MAX_PORTS) return nullptr;
  ieee80211_radio* ic = &dp->ctrl_pdev->radio;
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_MACADDR, nullptr, nullptr);
  if (vap == nullptr) return nullptr;
  ieee80211_node* bss = ieee80211_alloc_node(&ic->ic_sta, vap, bssid);
  // Either failure undoes what was made so far: the node, if there is one, then the vap.
  if (bss == nullptr || ol_cvn_vap(vap)->txrx_vdev == nullptr) {
    if (bss != nullptr) ieee80211_free_node(bss);
    wlan_vap_delete(vap);
    ieee80211_vap_detach(vap);
    return nullptr;
  }
  std::memcpy(bss->ni_bssid, bssid, 6);
  ieee80211_node_set_bss(vap, bss);  // the vap holds the node now
  StationPort* out = AddPort(number, vap);
  if (out != nullptr) {
    // Tells DeletePort to tear down the vap as well. A port made directly through AddPort leaves
    // its vap to the caller.
    out->owns_vap = true;
    ResumeReceive();  // the association is complete: as after a connect completion
  }
  return out;
}

ULONG DataPathPlatform::InstallPairwiseKey(ULONG number, const uint8_t peer_mac[6], const uint8_t* tk, bool tkip) {
  return InstallKey(number, peer_mac, tk, false, 5, tkip);
}

// The material must be 32 bytes for TKIP and 16 for CCMP, as nothing here checks its length.
// Returns the result of the WMI send, or WMI_SEND_NO_BUFFER when the port or the data path does
// not exist.
ULONG DataPathPlatform::InstallKey(ULONG number, const uint8_t peer_mac[6], const uint8_t* material, bool group,
                                   uint8_t key_ix, bool tkip, uint64_t rsc) {
  StationPort* p = port(number);
  ol_txrx_pdev* dp = pdev();
  if (p == nullptr || dp == nullptr || p->vdev == nullptr) return WMI_SEND_NO_BUFFER;
  ieee80211_key key = {};
  // Stays 16 for TKIP too: the Michael keys follow the key in wk_key but are not counted in its
  // length.
  key.wk_keylen = 16;
  // A group key is installed for receive only, a pairwise key for both directions.
  key.wk_flags = group ? (KEY_FLAG_RX | KEY_FLAG_GROUP) : (KEY_FLAG_TX | KEY_FLAG_RX);
  key.wk_keyix = key_ix;
  key.wk_cipher = tkip ? &ieee80211_cipher_tkip : &ieee80211_cipher_ccmp;
  std::memcpy(key.wk_key, material, tkip ? 32 : 16);  // TKIP: the key, then the two Michael keys
  // Every receive counter starts from the same rsc, whichever one a frame will be checked against.
  for (ULONGLONG& r : key.wk_keyrsc) r = rsc;
  return wmi_unified_vdev_install_key_send(dp->ctrl_pdev->wmi_handle, p->vdev->vdev_id, &key, peer_mac, 0, 0);
}

StationPort* DataPathPlatform::AddPort(ULONG number, ieee80211_vap* vap) {
  auto* a = (PADAPTER)adapter_;
  ol_txrx_pdev* dp = pdev();
  // A number must be free both in ports_ and in the adapter's PortList, because the entry there
  // would otherwise be overwritten. The vap needs its data path vdev already, since the port
  // records it.
  if (a == nullptr || dp == nullptr || vap == nullptr || number >= MP_MAX_PORTS || ports_.count(number) != 0 ||
      a->PortList[number] != nullptr || ol_cvn_vap(vap)->txrx_vdev == nullptr) {
    return nullptr;
  }
  auto sp = std::make_unique<StationPort>();
  // Zeroing the whole structure also leaves owns_vap false, which is what a caller's own vap
  // needs.
  std::memset((void*)sp.get(), 0, sizeof(StationPort));
  sp->number = number;
  sp->vap = vap;
  sp->vdev = ol_cvn_vap(vap)->txrx_vdev;
  MP_PORT_DATAPATH& v = sp->view();
  v.PortType = vap->iv_opmode == IEEE80211_M_HOSTAP ? kPortTypeAccessPoint : MP_PORT_TYPE_EXTSTA;
  v.PortNumber = number;
  v.PortState = MP_PORT_STATE_OPERATIONAL;
  std::memcpy(v.MacAddress, vap->iv_myaddr, 6);
  v.Radio = vap->iv_ic;
  v.Vap = vap;
  v.Adapter = a;
  // The platform sets the receive filter of a port it brought up: directed, multicast and broadcast data.
  sp->port.Adapter = a;
  sp->port.PacketFilter = (LONG)WdiPeer::kPortPacketFilter;
  NdisAllocateSpinLock(&v.MonitorLock);
  // The port is filled in and listed before the driver is told of it, since the add-port handler
  // receives nothing but the number.
  a->PortList[number] = &sp->port;
  MpInitializeVapTxrx(&sp->port, vap);
  handlers_.TalTxRxAddPortHandler(context_, (WDI_PORT_ID)number);
  // The raw pointer is taken before ownership moves into ports_; it stays valid until DeletePort
  // erases the entry.
  StationPort* out = sp.get();
  ports_[number] = std::move(sp);
  return out;
}

StationPort* DataPathPlatform::port(ULONG number) {
  auto it = ports_.find(number);
  return it != ports_.end() ? it->second.get() : nullptr;
}

// The driver hears of the removal first, while the port is still in place. The view is freed last,
// after the vdev and the vap have been dealt with, because sp is used up to then. An unknown
// number is ignored.
void DataPathPlatform::DeletePort(ULONG number) {
  StationPort* sp = port(number);
  if (sp == nullptr) return;
  handlers_.TalTxRxDeletePortHandler(context_, (WDI_PORT_ID)number);
  ((PADAPTER)adapter_)->PortList[number] = nullptr;
  // A vap the test keeps can outlive this port: its vdev, while it still exists, must not go on reaching the view
  // freed below. (The driver may have deleted the vap already: the vdev is looked up, not trusted.)
  if (!sp->owns_vap && pdev() != nullptr) {
    ol_txrx_pdev* dp = pdev();
    // Held for the whole walk so that the vdev found cannot leave the list between the comparison
    // and the write.
    NdisAcquireSpinLock(&dp->peer_ref_mutex);
    for (PLIST_ENTRY e = dp->vdev_list.Flink; e != nullptr && e != &dp->vdev_list; e = e->Flink) {
      auto* vdev = CONTAINING_RECORD(e, ol_txrx_vdev, vdev_list_elem);
      // The pointer is cleared only if it still leads to this port, so a vdev that has since been
      // attached elsewhere keeps its link.
      if (vdev == sp->vdev && vdev->osif_vdev == &sp->port) vdev->osif_vdev = nullptr;
    }
    NdisReleaseSpinLock(&dp->peer_ref_mutex);
  }
  if (sp->owns_vap) {
    ieee80211_vap_release_bss_node(sp->vap);
    wlan_vap_delete(sp->vap);
    ieee80211_vap_detach(sp->vap);
  }
  ports_.erase(number);
}

// ----- Transmit ---------------------------------------------------------------------------------------------------------

NDIS_STATUS DataPathPlatform::Queue(uint16_t port, const uint8_t* frame, size_t length, uint8_t ext_tid,
                                    uint16_t* frame_id, uint32_t checksum_request, uint32_t parts) {
  // More parts than bytes would give slices of length zero, so that is refused together with empty
  // and oversized frames.
  if (length == 0 || length > options_.frame_bytes || parts == 0 || parts > kMaxParts || parts > length) {
    return NDIS_STATUS_INVALID_LENGTH;
  }
  uint32_t idx;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (free_.empty()) return NDIS_STATUS_RESOURCES;
    idx = free_.back();
    free_.pop_back();
    // From here on completions for this id are accepted; for an entry that is not busy they count
    // as stray.
    entries_[idx].busy = true;
    entries_[idx].releasing = false;
    entries_[idx].outcome = FrameOutcome{(uint16_t)idx};
  }
  Entry& e = entries_[idx];
  std::memcpy(e.buffer, frame, length);
  // The last slice takes the remainder: 1000 bytes in three parts become 333, 333 and 334. The
  // entry's own MDL is shortened to the first slice, and the later slices get MDLs and NET_BUFFERs
  // of their own.
  size_t part = length / parts;
  e.mdl->ByteCount = (ULONG)(parts == 1 ? length : part);
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(e.nbl);
  nb->DataLength = e.mdl->ByteCount;
  nb->DataOffset = 0;
  // The list is reused, so position, length and links are set afresh for each frame and nothing of
  // the previous use remains.
  nb->CurrentMdl = nb->MdlChain;
  nb->CurrentMdlOffset = 0;
  nb->Next = nullptr;
  // Further NET_BUFFERs, each over its own slice of the frame.
  PNET_BUFFER last = nb;
  for (uint32_t i = 1; i < parts; i++) {
    size_t at = i * part, n = i + 1 == parts ? length - at : part;
    e.extra_mdl[i] = NdisAllocateMdl(nullptr, e.buffer + at, (UINT)n);
    e.extra_nb[i] = e.extra_mdl[i] != nullptr ? NdisAllocateNetBuffer(nb_pool_, e.extra_mdl[i], 0, n) : nullptr;
    if (e.extra_nb[i] == nullptr) break;
    last->Next = e.extra_nb[i];
    last = e.extra_nb[i];
  }
  NET_BUFFER_LIST_NEXT_NBL(e.nbl) = nullptr;
  NET_BUFFER_LIST_MINIPORT_RESERVED(e.nbl)[0] = nullptr;
  NET_BUFFER_LIST_MINIPORT_RESERVED(e.nbl)[1] = nullptr;
  NET_BUFFER_LIST_INFO(e.nbl, TcpIpChecksumNetBufferListInfo) = (PVOID)(ULONG_PTR)checksum_request;
  // The metadata lives in the entry, so it outlasts this call. TransferComplete reads the frame id
  // back from it.
  e.md = {};
  e.md.pNBL = e.nbl;
  e.md.PortId = port;
  e.md.FrameID = (uint16_t)idx;
  e.md.ExTid = ext_tid;
  WDI_SET_FRAME_METADATA(e.nbl, &e.md);
  // Starts as a failure, so a handler that leaves the status untouched counts as having refused
  // the frame.
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  handlers_.TxTargetDescInitHandler(context_, e.nbl, &status);
  // A refused frame loses its extra parts and returns to free_ without being counted, so
  // WaitReleased does not wait for it.
  if (status != NDIS_STATUS_SUCCESS) FreeParts(e);
  std::lock_guard<std::mutex> lk(lock_);
  if (status != NDIS_STATUS_SUCCESS) {
    e.busy = false;
    free_.push_back(idx);
    return status;
  }
  // Accepted means queued, not sent: the frame joins the tail of the data chain and stays there
  // until Send makes the driver dequeue it.
  accepted_++;
  if (data_tail_ != nullptr) {
    NET_BUFFER_LIST_NEXT_NBL(data_tail_) = e.nbl;
  } else {
    data_head_ = e.nbl;
  }
  data_tail_ = e.nbl;
  if (frame_id != nullptr) *frame_id = (uint16_t)idx;
  return NDIS_STATUS_SUCCESS;
}

// The driver fetches the frames itself: its send handler calls back into Dequeue, which reads
// dequeue_mgmt_ to choose the chain. send_lock_ keeps an injected send from switching that flag
// meanwhile. lock_ is dropped before the handler runs because Dequeue takes it and the mutex is
// not recursive.
void DataPathPlatform::Send() {
  std::lock_guard<std::mutex> send(send_lock_);
  {
    std::lock_guard<std::mutex> lk(lock_);
    dequeue_mgmt_ = false;
  }
  handlers_.TxDataSendHandler(context_, 0, 0, 0, 0);
}

void DataPathPlatform::Abort(uint16_t port, uint16_t peer) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  handlers_.TxAbortHandler(context_, port, peer, &status);
}

// Gives up the entire chain in one go and ignores the other arguments, so one call empties the
// queue and the next gets a null list.
VOID DataPathPlatform::Dequeue(NDIS_HANDLE h, ULONG, UCHAR, USHORT, PNET_BUFFER_LIST* out) {
  DataPathPlatform* p = Self(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  if (p->dequeue_mgmt_) {
    *out = p->mgmt_head_;
    p->mgmt_head_ = p->mgmt_tail_ = nullptr;
  } else {
    *out = p->data_head_;
    p->data_head_ = p->data_tail_ = nullptr;
  }
}

// Records one completion and returns true exactly once, when the frame can be released. That takes
// a transfer and a send completion in either order, or a failed transfer alone, for which no send
// completion is awaited. A repeated completion counts as stray but still overwrites the status.
// The caller holds lock_ and must release the frame when told to.
bool DataPathPlatform::NoteLocked(FrameOutcome& o, bool* releasing, bool transfer, ULONG status) {
  if (transfer) {
    if (o.transfers++ > 0) stray_++;
    o.transfer_status = status;
  } else {
    if (o.sends++ > 0) stray_++;
    o.send_status = status;
  }
  bool done = o.transfers > 0 && (o.sends > 0 || o.transfer_status == kTransferFailed);
  if (!done || *releasing) return false;
  *releasing = true;
  return true;
}

VOID DataPathPlatform::TransferComplete(NDIS_HANDLE h, ULONG status, PNET_BUFFER_LIST list) {
  DataPathPlatform* p = Self(h);
  while (list != nullptr) {
    PNET_BUFFER_LIST nbl = list;
    // The link is read before the frame is released, since afterwards the list can be queued again
    // or freed by the driver.
    list = NET_BUFFER_LIST_NEXT_NBL(nbl);
    PWDI_FRAME_METADATA md = WDI_FRAME_METADATA_FROM_NBL(nbl);
    Entry* data = nullptr;
    Injected* inj = nullptr;
    bool release = false;
    {
      std::lock_guard<std::mutex> lk(p->lock_);
      // The id only picks the kind of frame; the list pointer must match too. Metadata that names
      // an idle entry or another list makes the completion stray.
      if (md != nullptr && md->FrameID >= kMgmtIdBase) {
        auto it = p->injected_.find(nbl);
        if (it != p->injected_.end()) {
          inj = it->second.get();
          release = p->NoteLocked(inj->outcome, &inj->releasing, true, status);
        } else {
          p->stray_++;
        }
      } else if (md != nullptr && md->FrameID < p->entries_.size() && p->entries_[md->FrameID].busy &&
                 p->entries_[md->FrameID].nbl == nbl) {
        data = &p->entries_[md->FrameID];
        release = p->NoteLocked(data->outcome, &data->releasing, true, status);
      } else {
        p->stray_++;
      }
    }
    // Releasing happens outside lock_: both functions call the driver and take the lock
    // themselves.
    if (release && data != nullptr) p->ReleaseData(*data);
    if (release && inj != nullptr) p->ReleaseInjected(nbl);
  }
}

// The driver names frames here by id alone, without lists, so injected frames are found through
// injected_by_id_ and then injected_. Each id is handled on its own, and an unknown one does not
// stop the rest.
VOID DataPathPlatform::SendComplete(NDIS_HANDLE h, ULONG status, USHORT count, PUSHORT ids, ULONG) {
  DataPathPlatform* p = Self(h);
  if (p->options_.record_frames) {
    std::lock_guard<std::mutex> lk(p->lock_);
    p->send_calls_.push_back(count);
  }
  for (USHORT i = 0; i < count; i++) {
    uint16_t id = ids[i];
    Entry* data = nullptr;
    Injected* inj = nullptr;
    PNET_BUFFER_LIST inj_nbl = nullptr;
    bool release = false;
    {
      std::lock_guard<std::mutex> lk(p->lock_);
      if (id >= kMgmtIdBase) {
        auto it = p->injected_by_id_.find(id);
        auto rec = it != p->injected_by_id_.end() ? p->injected_.find(it->second) : p->injected_.end();
        if (rec != p->injected_.end()) {
          inj_nbl = rec->first;
          inj = rec->second.get();
          release = p->NoteLocked(inj->outcome, &inj->releasing, false, status);
        } else {
          p->stray_++;
        }
      } else if (id < p->entries_.size() && p->entries_[id].busy) {
        data = &p->entries_[id];
        release = p->NoteLocked(data->outcome, &data->releasing, false, status);
      } else {
        p->stray_++;
      }
    }
    if (release && data != nullptr) p->ReleaseData(*data);
    if (release && inj != nullptr) p->ReleaseInjected(inj_nbl);
  }
}

void DataPathPlatform::FreeParts(Entry& e) {
  // Unlinks the extra buffers before they are freed, so the reused list does not point at them.
  // Slot 0 is unused because the first buffer belongs to the entry, and the nulled slots make a
  // second call harmless.
  NET_BUFFER_LIST_FIRST_NB(e.nbl)->Next = nullptr;
  for (uint32_t i = 1; i < kMaxParts; i++) {
    if (e.extra_nb[i] != nullptr) NdisFreeNetBuffer(e.extra_nb[i]);
    if (e.extra_mdl[i] != nullptr) NdisFreeMdl(e.extra_mdl[i]);
    e.extra_nb[i] = nullptr;
    e.extra_mdl[i] = nullptr;
  }
}

// The driver lets go of its descriptor while the list is still whole; only then are the parts
// freed. Once the index is back in free_ and the lock is dropped, Queue may hand the entry out
// again, so nothing may touch it after that.
void DataPathPlatform::ReleaseData(Entry& e) {
  handlers_.TxTargetDescDeInitHandler(context_, e.nbl);
  FreeParts(e);
  std::lock_guard<std::mutex> lk(lock_);
  if (options_.record_frames) outcomes_.push_back(e.outcome);
  released_++;
  e.busy = false;
  e.releasing = false;
  free_.push_back((uint32_t)(&e - entries_.data()));
  NotifyIfIdleLocked();
}

// Takes an injected frame's record out of the books (the caller holds the lock). Before the list goes back to the
// driver: its send-complete handler frees the list, and the driver may inject a new frame in the same memory at once
// (a retry sent from the completion, or from another thread), whose record must not be the one taken out here.
std::unique_ptr<DataPathPlatform::Injected> DataPathPlatform::TakeInjectedLocked(PNET_BUFFER_LIST nbl) {
  auto it = injected_.find(nbl);
  if (it == injected_.end()) return nullptr;
  std::unique_ptr<Injected> inj = std::move(it->second);
  injected_.erase(it);
  // Both maps go together, so a late completion finds the frame neither by list nor by id and
  // counts as stray.
  injected_by_id_.erase(inj->outcome.frame_id);
  return inj;
}

void DataPathPlatform::ReleaseInjected(PNET_BUFFER_LIST nbl) {
  std::unique_ptr<Injected> inj;
  {
    std::lock_guard<std::mutex> lk(lock_);
    inj = TakeInjectedLocked(nbl);
  }
  if (inj == nullptr) return;  // released once only (the note that decided it marked the record)
  // The descriptor goes first: the send-complete handler frees the list. The record (the list's metadata) lives
  // until both handlers are done with it.
  handlers_.TxTargetDescDeInitHandler(context_, nbl);
  // The driver is told of success only if both recorded statuses are zero.
  NDIS_STATUS status = inj->outcome.send_status == 0 && inj->outcome.transfer_status == 0 ? NDIS_STATUS_SUCCESS
                                                                                         : NDIS_STATUS_FAILURE;
  handlers_.TxTalSendCompleteHandler(context_, nbl, status);
  std::lock_guard<std::mutex> lk(lock_);
  if (options_.record_frames) outcomes_.push_back(inj->outcome);
  // Counted after the driver has its list back, so when WaitReleased succeeds the send-complete
  // handlers of all accepted injected frames have returned.
  released_++;
  NotifyIfIdleLocked();
}

// The one thing waited for on idle_ is every accepted frame released: a release that leaves frames in flight wakes
// nobody (a wake per frame would switch the waiting thread in and out once per frame, as no host platform does).
void DataPathPlatform::NotifyIfIdleLocked() {
  if (released_ == accepted_) idle_.NotifyAll();
}

// Takes a frame from the driver, books it under a new id and sends it at once on the calling
// thread. The list remains the driver's: it goes back through the send-complete handler, here if
// the descriptor is refused and otherwise from ReleaseInjected.
VOID DataPathPlatform::Inject(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid,
                              PNET_BUFFER_LIST list, ULONG, ULONG, ULONG, ULONG) {
  DataPathPlatform* p = Self(h);
  Injected* inj;
  {
    std::lock_guard<std::mutex> lk(p->lock_);
    auto owned = std::make_unique<Injected>();
    inj = owned.get();
    uint16_t id = p->next_mgmt_id_++;
    // After 0xFFFF the 16-bit counter becomes 0, which would run into the data ids, so it restarts
    // at the base.
    if (p->next_mgmt_id_ == 0) p->next_mgmt_id_ = kMgmtIdBase;
    inj->md.pNBL = list;
    inj->md.PortId = port;
    inj->md.PeerId = peer;
    inj->md.ExTid = tid;
    inj->md.FrameID = id;
    inj->outcome.frame_id = id;
    inj->outcome.mgmt = true;
    // Booked before the driver sees the frame, because a completion can arrive while the send
    // handler is still running.
    p->injected_[list] = std::move(owned);
    p->injected_by_id_[id] = list;
    p->injected_count_++;
  }
  WDI_SET_FRAME_METADATA(list, &inj->md);
  NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  p->handlers_.TxTargetDescInitHandler(p->context_, list, &status);
  if (status != NDIS_STATUS_SUCCESS) {
    // The platform gives the frame back at once (its record out of the books first, as in ReleaseInjected).
    std::unique_ptr<Injected> taken;
    {
      std::lock_guard<std::mutex> lk(p->lock_);
      taken = p->TakeInjectedLocked(list);
    }
    p->handlers_.TxTalSendCompleteHandler(p->context_, list, status);
    return;
  }
  std::lock_guard<std::mutex> send(p->send_lock_);
  {
    std::lock_guard<std::mutex> lk(p->lock_);
    // Counted only once the descriptor was accepted; a refused frame shows up in injected() but
    // not in accepted().
    p->accepted_++;
    // The management chain holds just this frame, which Dequeue hands over during the send handler
    // below. send_lock_ keeps two injected frames from overwriting each other here.
    p->mgmt_head_ = p->mgmt_tail_ = list;
    p->dequeue_mgmt_ = true;
  }
  p->handlers_.TxTalSendHandler(p->context_, port, peer, tid, 0xFFFF);
  std::lock_guard<std::mutex> lk(p->lock_);
  p->dequeue_mgmt_ = false;
}

bool DataPathPlatform::WaitReleased(uint32_t ms) {
  std::unique_lock<std::mutex> lk(lock_);
  // The wait is given in units of 100 ns, so 50 ms is 500,000. Frames queued but never sent count
  // as accepted too, so call Send first or this runs into its time limit.
  return idle_.WaitFor(lk, ms * 10000ull, [&] { return released_ == accepted_; });
}

std::vector<FrameOutcome> DataPathPlatform::Outcomes() {
  std::lock_guard<std::mutex> lk(lock_);
  return outcomes_;
}
uint64_t DataPathPlatform::accepted() {
  std::lock_guard<std::mutex> lk(lock_);
  return accepted_;
}
uint64_t DataPathPlatform::released() {
  std::lock_guard<std::mutex> lk(lock_);
  return released_;
}
// Includes frames that are still waiting in the data chain for Send.
uint64_t DataPathPlatform::in_flight() {
  std::lock_guard<std::mutex> lk(lock_);
  return accepted_ - released_;
}
uint64_t DataPathPlatform::stray_completions() {
  std::lock_guard<std::mutex> lk(lock_);
  return stray_;
}
uint64_t DataPathPlatform::injected() {
  std::lock_guard<std::mutex> lk(lock_);
  return injected_count_;
}
// Clears the recorded lists only; the accepted, released and stray counters run on, as
// WaitReleased compares the first two.
void DataPathPlatform::ClearOutcomes() {
  std::lock_guard<std::mutex> lk(lock_);
  outcomes_.clear();
  send_calls_.clear();
}
std::vector<uint16_t> DataPathPlatform::SendCallSizes() {
  std::lock_guard<std::mutex> lk(lock_);
  return send_calls_;
}

// ----- Peers and pauses ------------------------------------------------------------------------------------------------

VOID DataPathPlatform::PeerCreate(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONGLONG mac) {
  DataPathPlatform* p = Self(h);
  PeerRecord r{port, peer, {}, false};
  // The address sits in the first six bytes of the 64-bit value as it lies in memory.
  std::memcpy(r.mac, &mac, 6);
  std::lock_guard<std::mutex> lk(p->lock_);
  p->peers_.push_back(r);
}

// The record is marked, not removed, so Peers() keeps the history. Skipping records already marked
// lets a port and peer id pair be used again: the deletion then applies to the newer one.
VOID DataPathPlatform::PeerDelete(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, PNDIS_STATUS status) {
  DataPathPlatform* p = Self(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  for (PeerRecord& r : p->peers_) {
    if (r.port == port && r.peer == peer && !r.deleted) {
      r.deleted = true;
      break;
    }
  }
  if (p->options_.sync_delete_confirm) {
    *status = NDIS_STATUS_SUCCESS;
  } else {
    *status = NDIS_STATUS_PENDING;
    // A pending answer obliges the test to call ConfirmDelete later; until then the pair is listed
    // in PendingDeletes().
    p->pending_deletes_.push_back({port, peer});
  }
}

void DataPathPlatform::ConfirmDelete(uint16_t port, uint16_t peer) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (auto it = pending_deletes_.begin(); it != pending_deletes_.end(); ++it) {
      if (it->first == port && it->second == peer) {
        pending_deletes_.erase(it);
        break;
      }
    }
  }
  // Called without lock_, and also when no such deletion was pending: the search above only tidies
  // the list.
  handlers_.TalTxRxPeerDeleteConfirmHandler(context_, port, peer);
}

std::vector<PeerRecord> DataPathPlatform::Peers() {
  std::lock_guard<std::mutex> lk(lock_);
  return peers_;
}

std::vector<std::pair<uint16_t, uint16_t>> DataPathPlatform::PendingDeletes() {
  std::lock_guard<std::mutex> lk(lock_);
  return pending_deletes_;
}

// Pauses and restarts go into one list in the order they arrive, told apart by the first field.
// They are only recorded: Queue and Send do not hold frames back for them.
VOID DataPathPlatform::PauseInd(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG mask, ULONG reason) {
  DataPathPlatform* p = Self(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  p->pauses_.push_back({true, port, peer, mask, reason});
}

VOID DataPathPlatform::RestartInd(NDIS_HANDLE h, WDI_PORT_ID port, WDI_PEER_ID peer, ULONG mask, ULONG reason) {
  DataPathPlatform* p = Self(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  p->pauses_.push_back({false, port, peer, mask, reason});
}

std::vector<PauseRecord> DataPathPlatform::Pauses() {
  std::lock_guard<std::mutex> lk(lock_);
  return pauses_;
}

}  // namespace vk::host
