// The platform's receive side of the WDI data path: metadata records for the driver's received frames, the
// in-order indication that takes an entry's frames (recording them) and gives them back at once or on request,
// the indication status written back, and flush confirms.
#include <algorithm>
#include <cstring>

#include "sim/host/datapath_platform.h"

namespace vk::host {

namespace {
// Driver callbacks arrive as static functions whose handle is the platform object itself. An
// indication pulls a chain of frames from the driver, records it under lock_, then returns it at
// once or parks it in held_ for ReturnHeld. Calls into the driver's handlers are made with lock_
// released, because the mutex is not recursive and the metadata callbacks take it too.
DataPathPlatform* RxSelf(NDIS_HANDLE h) { return (DataPathPlatform*)h; }

// Copies one NET_BUFFER's data out of its MDL chain. The offset applies to the first MDL only:
// with offset 10, length 100 and MDLs of 60 and 80 bytes, it takes 50 bytes from each. An MDL
// without a mapping adds no bytes but still uses up its share of the length.
std::vector<uint8_t> Bytes(PNET_BUFFER nb) {
  std::vector<uint8_t> out;
  ULONG offset = nb->CurrentMdlOffset, left = nb->DataLength;
  for (PMDL m = nb->CurrentMdl; m != nullptr && left > 0; m = m->Next) {
    auto* va = (const uint8_t*)MmGetSystemAddressForMdlSafe(m, 0);
    ULONG take = m->ByteCount > offset ? std::min(m->ByteCount - offset, left) : 0;
    if (va != nullptr) out.insert(out.end(), va + offset, va + offset + take);
    left -= take;
    offset = 0;
  }
  return out;
}
}  // namespace

void DataPathPlatform::ResumeReceive() { handlers_.RxResumeHandler(context_); }

// Affects later indications only; turning it off leaves chains already held until ReturnHeld.
void DataPathPlatform::HoldReceived(bool hold) {
  std::lock_guard<std::mutex> lk(lock_);
  hold_ = hold;
}

size_t DataPathPlatform::ReturnHeld() {
  std::vector<PNET_BUFFER_LIST> held;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The swap empties held_ under the lock, so each chain is returned once even if two callers
    // race.
    held.swap(held_);
  }
  for (PNET_BUFFER_LIST chain : held) handlers_.RxReturnFramesHandler(context_, chain);
  // Counts chains, not frames: one held indication of three frames gives 1.
  return held.size();
}

void DataPathPlatform::SetIndicationStatus(NDIS_STATUS status) {
  std::lock_guard<std::mutex> lk(lock_);
  ind_status_ = status;
}

std::vector<ReceivedFrame> DataPathPlatform::Received() {
  std::lock_guard<std::mutex> lk(lock_);
  return received_frames_;
}

// Drops the records only; the frame and indication counts run on.
void DataPathPlatform::ClearReceived() {
  std::lock_guard<std::mutex> lk(lock_);
  received_frames_.clear();
}

uint64_t DataPathPlatform::received() {
  std::lock_guard<std::mutex> lk(lock_);
  return received_;
}

uint64_t DataPathPlatform::indications() {
  std::lock_guard<std::mutex> lk(lock_);
  return indications_;
}

uint64_t DataPathPlatform::flush_confirms() {
  std::lock_guard<std::mutex> lk(lock_);
  return flush_confirms_;
}

size_t DataPathPlatform::rx_metadata_in_use() {
  std::lock_guard<std::mutex> lk(lock_);
  return rx_md_.size() - rx_md_free_.size();
}

VOID DataPathPlatform::RxIndication(NDIS_HANDLE h, ULONG flags, WDI_PORT_ID port, UCHAR tid, ULONG,
                                    PNDIS_STATUS status) {
  DataPathPlatform* p = RxSelf(h);
  PNET_BUFFER_LIST chain = nullptr;
  p->handlers_.RxGetMpdusHandler(p->context_, port, tid, &chain);
  bool hold;
  {
    std::lock_guard<std::mutex> lk(p->lock_);
    // Counted even when the chain is empty, and before the loop, so that all frames of one chain
    // share its number.
    p->indications_++;
    for (PNET_BUFFER_LIST l = chain; l != nullptr; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
      p->received_++;
      if (!p->options_.record_frames) continue;
      ReceivedFrame f;
      f.port = port;
      f.tid = tid;
      f.flags = flags;
      f.indication = p->indications_;
      f.checksum = (uintptr_t)NET_BUFFER_LIST_INFO(l, TcpIpChecksumNetBufferListInfo);
      f.bytes = Bytes(NET_BUFFER_LIST_FIRST_NB(l));
      p->received_frames_.push_back(std::move(f));
    }
    // One reading of hold_ decides both keeping and returning, so a concurrent HoldReceived cannot
    // make a chain be both or neither.
    hold = p->hold_;
    if (hold && chain != nullptr) p->held_.push_back(chain);
    *status = p->ind_status_;
  }
  if (!hold && chain != nullptr) p->handlers_.RxReturnFramesHandler(p->context_, chain);
}

VOID DataPathPlatform::RxFlushConfirm(NDIS_HANDLE h) {
  DataPathPlatform* p = RxSelf(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  p->flush_confirms_++;
}

PWDI_FRAME_METADATA DataPathPlatform::AllocateMetadata(NDIS_HANDLE h) {
  DataPathPlatform* p = RxSelf(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  // An exhausted pool gives null; it never grows.
  if (p->rx_md_free_.empty()) return nullptr;
  PWDI_FRAME_METADATA md = p->rx_md_free_.back();
  p->rx_md_free_.pop_back();
  *md = {};
  return md;
}

// Takes a whole chain linked by pNext; AllocateMetadata clears the stale link when a record is
// reused.
VOID DataPathPlatform::FreeMetadata(NDIS_HANDLE h, PWDI_FRAME_METADATA list) {
  DataPathPlatform* p = RxSelf(h);
  std::lock_guard<std::mutex> lk(p->lock_);
  while (list != nullptr) {
    PWDI_FRAME_METADATA next = list->pNext;
    p->rx_md_free_.push_back(list);
    list = next;
  }
}

}  // namespace vk::host
