// The management-frame pool stand-in.
#include "sim/chip/mgmt_buffer_stand_in.h"

#include <cstring>

#include "platform/dma/sim_dma.h"

namespace vk::chip {

namespace {
// The owner services are plain functions with no pointer to their pool, so they find it here; the
// instance constructed last is the one that serves.
MgmtBufferStandIn* g_current = nullptr;
}

MgmtBufferStandIn::MgmtBufferStandIn(ULONG count) {
  for (ULONG i = 0; i < count; i++) {
    auto record = std::make_unique<Record>();
    std::memset(record.get(), 0, sizeof(Record));
    // Reachable by bus address, so that a buffer sent over the simulated chip's copy engines can be read.
    record->bus_address = vk::dma::Map(record->buffer, kBufferSize);
    // free_ holds bare pointers into records_; the unique_ptr elements keep each record at a fixed
    // address while the vector grows.
    free_.push_back(record.get());
    records_.push_back(std::move(record));
  }
  services_.owner_alloc = OwnerAlloc;
  services_.owner_release = OwnerRelease;
  services_.owner_buffer = OwnerBuffer;
  // Read before the replacement goes in, since the destructor hands this pointer back.
  saved_ = wbuf_get_owner_services();
  wbuf_set_owner_services(&services_);
  g_current = this;
}

MgmtBufferStandIn::~MgmtBufferStandIn() {
  for (auto& record : records_) {
    if (record->bus_address != 0) vk::dma::Unmap(record->bus_address);
  }
  wbuf_set_owner_services(saved_);
  if (g_current == this) g_current = nullptr;
}

PVOID MgmtBufferStandIn::OwnerAlloc(PVOID, ULONG type, ULONG length, wbuf_t* record) {
  MgmtBufferStandIn* self = g_current;
  if (self == nullptr) return nullptr;
  // Buffers are released on the interrupt-service thread when the copy engines complete them.
  std::lock_guard<std::mutex> lk(self->lock_);
  // An empty pool or an oversized request fails before fail_ is looked at, so it uses up none of
  // the failures ordered with FailNext.
  if (self->free_.empty() || length > kBufferSize) return nullptr;
  if (self->fail_ > 0) {
    self->fail_--;
    return nullptr;
  }
  Record* r = self->free_.back();
  self->free_.pop_back();
  // Clears the wbuf header alone; the data bytes keep what the last user left.
  std::memset(&r->w, 0, sizeof(r->w));
  r->in_use = true;
  self->outstanding_++;
  self->allocations_++;
  *record = &r->w;
  (void)type;
  return r;
}

VOID MgmtBufferStandIn::OwnerRelease(wbuf_t buf) {
  MgmtBufferStandIn* self = g_current;
  if (self == nullptr || buf == nullptr || buf->owner == nullptr) return;
  std::lock_guard<std::mutex> lk(self->lock_);
  auto* r = (Record*)buf->owner;
  // A second release is counted but not pushed: two entries in free_ would hand one buffer to two
  // callers.
  if (!r->in_use) {
    self->double_releases_++;
    return;
  }
  r->in_use = false;
  self->outstanding_--;
  self->free_.push_back(r);
}

BOOLEAN MgmtBufferStandIn::OwnerBuffer(ULONG, PVOID owner, wbuf_owner_buffer* out) {
  auto* r = (Record*)owner;
  out->buffer = r->buffer;
  out->size = kBufferSize;
  out->bus_address = r->bus_address;
  out->mdl = nullptr;
  out->net_buffer = nullptr;
  return TRUE;
}

}  // namespace vk::chip
