// wbuf handles: the per-type operations tables, their slot routines and the type-independent helpers.
#include "core/wbuf.h"

#include <atomic>

#include "core/log.h"
#include "core/nbuf.h"

namespace {

constexpr ULONG kTxComponent = 0x10;  // transmit and management messages
constexpr ULONG kRxComponent = 0x08;  // receive messages

// Wrapped in do/while so that it acts as one statement after an if. The message arguments are
// evaluated only when the component's bit is on.
#define WBUF_LOG(component, ...)                                                         \
  do {                                                                                   \
    if (MpDebugComponents() & (component)) MpLogPrint(1, "MP", nullptr, __VA_ARGS__); \
  } while (0)

// Installed while other threads (the completion thread, the data path's) free and map buffers: published with a
// release store and read with an acquire load, so a reader sees either no table or a whole one.
std::atomic<const wbuf_owner_services*> g_services{nullptr};
// While this is null, the general table serves every type.
std::atomic<const wbuf_owner_services*> g_data_path_services{nullptr};

const wbuf_owner_services* GeneralServices() { return g_services.load(std::memory_order_acquire); }

// The table that serves a type: the data path's for its transmit records and receive fragments when installed.
const wbuf_owner_services* Services(ULONG type) {
  // Loaded once into a local, so the null test and the returned pointer refer to the same table
  // even if another thread installs a new one in between.
  const wbuf_owner_services* dp = g_data_path_services.load(std::memory_order_acquire);
  if (dp != nullptr && (type == WBUF_TX_DATA || type == WBUF_TX_INTERNAL || type == WBUF_RX || type == WBUF_RX_COPY)) {
    return dp;
  }
  return GeneralServices();
}

// The record behind the buffer, as its owner describes it; FALSE without one.
bool OwnerBuffer(wbuf_t buf, wbuf_owner_buffer* out) {
  *out = {};
  // The lookup goes by buf->type, so the type must be set before this is called. The output is
  // zeroed first, which leaves callers a size of 0 and null pointers when there is no owner or no
  // table.
  const wbuf_owner_services* s = Services(buf->type);
  return buf->owner != nullptr && s != nullptr && s->owner_buffer != nullptr &&
         s->owner_buffer(buf->type, buf->owner, out);
}

// Relies on type and owner still being in the record; wbuf_reset keeps both, so resetting first is
// fine.
VOID ReleaseOwner(wbuf_t buf) {
  const wbuf_owner_services* s = Services(buf->type);
  if (s != nullptr && s->owner_release != nullptr) s->owner_release(buf);
}

// Points an MDL at [va, va + length).
VOID DescribeMdl(PMDL mdl, PUCHAR va, ULONG length) {
  if (mdl == nullptr) return;
  // An MDL stores its start as a page plus an offset: with 4 KiB pages, address 0x12345678 gives
  // StartVa 0x12345000 and ByteOffset 0x678.
  mdl->StartVa = PAGE_ALIGN(va);
  mdl->ByteOffset = BYTE_OFFSET(va);
  mdl->ByteCount = length;
  // The mapped address is valid only while the flag is set, so it is moved only then.
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) mdl->MappedSystemVa = va;
}

// Makes the record's MDL and NET_BUFFER describe the buffer's data and length.
VOID FollowData(wbuf_t buf, const wbuf_owner_buffer& ob) {
  // The MDL is made to start at buf->data itself, which is why the NET_BUFFER offsets below are
  // set to zero and its current MDL goes back to the first in the chain.
  DescribeMdl(ob.mdl, buf->data, buf->length);
  if (ob.net_buffer != nullptr) {
    ob.net_buffer->DataLength = buf->length;
    ob.net_buffer->DataOffset = 0;
    ob.net_buffer->CurrentMdlOffset = 0;
    ob.net_buffer->CurrentMdl = ob.net_buffer->MdlChain;
  }
}

}  // namespace

// ----- Management slots ------------------------------------------------------------------------------------------------

ULONG ManagementAddress(wbuf_t buf, bool* found) {
  wbuf_owner_buffer ob;
  *found = OwnerBuffer(buf, &ob);
  if (!*found) {
    WBUF_LOG(kTxComponent, "%s, pTxMMPDU is NULL\n", "wbuf_mgmt_map_sg");
    return 0;
  }
  return (ULONG)(buf->data - buf->head) + ob.bus_address;
}

// On failure the old dma_addr is left as it was.
NDIS_STATUS wbuf_mgmt_map_sg(wbuf_t buf) {
  bool found = false;
  ULONG address = ManagementAddress(buf, &found);
  if (!found) return NDIS_STATUS_INVALID_DATA;
  buf->dma_addr = address;
  return NDIS_STATUS_SUCCESS;
}

// Returns the address as well as storing it; without an owner it returns 0 and stores nothing.
ULONG wbuf_beacon_map_single(wbuf_t buf) {
  bool found = false;
  ULONG address = ManagementAddress(buf, &found);
  if (found) buf->dma_addr = address;
  return address;
}

// Hands out the address wbuf_init stored, which is the start of the buffer; wbuf_rx_pull does not
// move it.
ULONG wbuf_rx_dma_address(wbuf_t buf) { return buf->dma_addr; }

VOID wbuf_mgmt_free(wbuf_t buf) {
  // A management buffer is out of its pool with one reference per holder (the stack and, while it sends the
  // frame, the data path); the last one gives the record back. A free without a reference would hand the record to
  // the pool twice: it is refused.
  LONG left = InterlockedDecrement(&buf->nbuf.refcnt);
  if (left > 0) return;
  if (left < 0) {
    InterlockedIncrement(&buf->nbuf.refcnt);
    WBUF_LOG(kTxComponent, "%s, buffer %p is not in use\n", "wbuf_mgmt_free", (PVOID)buf);
    return;
  }
  // wbuf_reset filters the flags with its own mask, so the ones a management buffer keeps are
  // saved first and written back afterwards. The reset also zeroes the reference count, which is
  // the state in which a further free is refused.
  ULONG kept = buf->flags & WBUF_FLAGS_KEPT_BY_MGMT_FREE;
  wbuf_reset(buf);
  buf->flags = kept;
  ReleaseOwner(buf);
}

// ----- Transmit (types 0 and 5) --------------------------------------------------------------------------------

VOID wbuf_tx_free(wbuf_t buf) {
  // The completion reads the error mark (a failed frame completes with its failure), which the reset clears.
  const wbuf_owner_services* s = GeneralServices();
  // The completion goes to the general table even when a data path table is installed; only the
  // release below picks its table by type.
  if (buf->owner != nullptr && s != nullptr && s->tx_complete != nullptr) s->tx_complete(buf);
  // The owner completes its record with the frame's outcome too: the failure mark outlives the reset.
  const ULONG error = buf->error;
  wbuf_reset(buf);
  buf->error = error;
  ReleaseOwner(buf);
}

// The mapping itself is the owner's work; this only checks that an owner and its routine exist.
NDIS_STATUS wbuf_tx_map_sg(wbuf_t buf) {
  const wbuf_owner_services* s = Services(buf->type);
  if (buf->owner == nullptr || s == nullptr || s->tx_map_sg == nullptr) {
    WBUF_LOG(kTxComponent, "%s, pMpTxd is NULL\n", "wbuf_tx_map_sg");
    return NDIS_STATUS_INVALID_DATA;
  }
  WBUF_LOG(kTxComponent, "Scatter Gather Tx MSDU %p\n", buf->owner);
  return s->tx_map_sg(buf);
}

// The owner makes room in its own buffer first. The wbuf's data and length move only after it
// agreed, so both views stay equal when it refuses and null is returned.
PUCHAR wbuf_tx_push(wbuf_t buf, ULONG n) {
  const wbuf_owner_services* s = Services(buf->type);
  if (buf->owner == nullptr || s == nullptr || s->tx_retreat == nullptr || !s->tx_retreat(buf, n)) return nullptr;
  buf->data -= n;
  buf->length += n;
  return buf->data;
}

// The requested size is ignored; the owner's trailer routine decides what is added.
NDIS_STATUS wbuf_tx_alloc_mdl(wbuf_t buf, ULONG) {
  const wbuf_owner_services* s = Services(buf->type);
  if (buf->owner == nullptr || s == nullptr || s->tx_trailer == nullptr) return NDIS_STATUS_RESOURCES;
  return s->tx_trailer(buf);
}

// Returns the number of bytes the owner copied, or 0 when there is no owner, no routine or nothing
// to copy.
ULONG wbuf_tx_copy(wbuf_t buf, ULONG offset, ULONG length, PVOID dest) {
  const wbuf_owner_services* s = Services(buf->type);
  if (buf->owner == nullptr || s == nullptr || s->tx_copy == nullptr || length == 0) return 0;
  return s->tx_copy(buf, dest, offset, length);
}

VOID wbuf_tx_internal_init(wbuf_t buf, ULONG n) {
  wbuf_owner_buffer ob;
  if (!OwnerBuffer(buf, &ob)) {
    WBUF_LOG(kTxComponent, "%s, pTxd is NULL\n", "wbuf_tx_internal_init");
    return;
  }
  // Here n is head room, not a length: the data starts n bytes into the buffer, or at its very end
  // when n is larger than the buffer, and the frame starts out empty.
  buf->data = buf->head + (n <= buf->size ? n : buf->size);
  buf->length = 0;
  FollowData(buf, ob);
  if (ob.mdl != nullptr) KeFlushIoBuffers(ob.mdl, FALSE, TRUE);
}

// Grows the frame at the front by n bytes through wbuf_flat_push, then brings the owner's MDL and
// NET_BUFFER in line. A refused push changes nothing and returns null.
PUCHAR wbuf_pull_update(wbuf_t buf, ULONG n) {
  PUCHAR data = wbuf_flat_push(buf, n);
  wbuf_owner_buffer ob;
  if (data != nullptr && OwnerBuffer(buf, &ob)) FollowData(buf, ob);
  return data;
}

// Grows the frame at the tail; the owner's descriptors follow only when wbuf_flat_put found room.
NDIS_STATUS wbuf_push_update(wbuf_t buf, ULONG n) {
  NDIS_STATUS status = wbuf_flat_put(buf, n);
  wbuf_owner_buffer ob;
  if (status == NDIS_STATUS_SUCCESS && OwnerBuffer(buf, &ob)) FollowData(buf, ob);
  return status;
}

VOID wbuf_tx_internal_free(wbuf_t buf) {
  // A pooled buffer goes back through its own free routine and must not also be released to an
  // owner.
  if (yvf_nbuf_is_pooled(buf)) {
    __yvf_nbuf_free(buf);
    return;
  }
  wbuf_reset(buf);
  ReleaseOwner(buf);
}

// ----- Receive (types 3 and 4) ---------------------------------------------------------------------------------

VOID wbuf_rx_init(wbuf_t buf, ULONG n) {
  wbuf_owner_buffer ob;
  if (!OwnerBuffer(buf, &ob)) {
    WBUF_LOG(kRxComponent, "%s, pMpFragment is NULL\n", "wbuf_rx_init");
    return;
  }
  buf->data = buf->head;
  // Caps the length at the buffer size: 3000 bytes reported for a 2048-byte buffer become 2048. A
  // size of 0 counts as unknown and switches the cap off.
  buf->length = (buf->size != 0 && n > buf->size) ? buf->size : n;
  buf->next = nullptr;
  // Clears every flag, including those wbuf_reset would keep.
  buf->flags = 0;
  FollowData(buf, ob);
  // Makes what the device wrote visible to the processor. A copy buffer is filled by the processor
  // in wbuf_copy, so it needs no flush.
  if (buf->type != WBUF_RX_COPY && ob.mdl != nullptr) KeFlushIoBuffers(ob.mdl, TRUE, TRUE);
}

// Removes n bytes from the front. Taking exactly the whole length is allowed and leaves an empty
// buffer; taking more is refused with nothing changed.
PUCHAR wbuf_rx_pull(wbuf_t buf, ULONG n) {
  if (n > buf->length) return nullptr;
  buf->data += n;
  buf->length -= n;
  wbuf_owner_buffer ob;
  if (OwnerBuffer(buf, &ob)) FollowData(buf, ob);
  return buf->data;
}

// The start of the data does not move, so only the byte counts are corrected. Trimming by the
// length or more leaves 0.
VOID wbuf_rx_trim(wbuf_t buf, ULONG n) {
  buf->length = n < buf->length ? buf->length - n : 0;
  wbuf_owner_buffer ob;
  if (OwnerBuffer(buf, &ob)) {
    if (ob.mdl != nullptr) ob.mdl->ByteCount = buf->length;
    if (ob.net_buffer != nullptr) ob.net_buffer->DataLength = buf->length;
  }
}

// Appends at the end of the chain and links the MDLs in the same order, so both chains describe
// one frame. The owner records of both buffers are looked up before anything is linked, so a
// failure leaves the chain unchanged.
VOID wbuf_rx_concat(wbuf_t buf, wbuf_t added) {
  wbuf_t last = buf;
  while (last->next != nullptr) last = last->next;
  wbuf_owner_buffer lastOb, addedOb;
  if (!OwnerBuffer(last, &lastOb)) {
    WBUF_LOG(kRxComponent, "%s, pMpLastFragment is NULL\n", "wbuf_rx_concat");
    return;
  }
  if (!OwnerBuffer(added, &addedOb)) {
    WBUF_LOG(kRxComponent, "%s, pMpFragment is NULL\n", "wbuf_rx_concat");
    return;
  }
  last->next = added;
  if (lastOb.mdl != nullptr) lastOb.mdl->Next = addedOb.mdl;
}

VOID wbuf_rx_release(wbuf_t buf) {
  while (buf != nullptr) {
    // Read first, because wbuf_reset clears the link.
    wbuf_t next = buf->next;
    wbuf_owner_buffer ob;
    if (OwnerBuffer(buf, &ob)) {
      // Pulls and trims have narrowed the MDL, so it is set back to the whole buffer and cut off
      // from the next fragment before the record is released.
      DescribeMdl(ob.mdl, buf->head, buf->size);
      if (ob.mdl != nullptr) ob.mdl->Next = nullptr;
    }
    wbuf_reset(buf);
    ReleaseOwner(buf);
    buf = next;
  }
}

// Returns each copy without a reset or an MDL repair; wbuf_rx_init sets data, length, next and
// flags again when the record is reused.
VOID wbuf_rx_copy_release(wbuf_t buf) {
  while (buf != nullptr) {
    wbuf_t next = buf->next;
    buf->next = nullptr;
    ReleaseOwner(buf);
    buf = next;
  }
}

namespace {

// ----- Tables ----------------------------------------------------------------------------------------------------

const wbuf_ops kTxDataOps = {nullptr,        nullptr,          wbuf_tx_free,      wbuf_tx_map_sg,   wbuf_noop,
                             nullptr,        nullptr,          wbuf_tx_push,      nullptr,          wbuf_tx_alloc_mdl,
                             nullptr,        nullptr,          wbuf_tx_copy,      wbuf_hdr_refresh};
// Management frames use the flat routines, which leave the owner's MDL alone; the device address
// is computed from data and head at mapping time.
const wbuf_ops kMgmtOps = {nullptr,         nullptr,         wbuf_mgmt_free,  wbuf_mgmt_map_sg, wbuf_noop,
                           wbuf_beacon_map_single, wbuf_noop, wbuf_flat_push, nullptr,         wbuf_flat_put,
                           wbuf_flat_trim,  nullptr,         wbuf_chain_copy, nullptr};
// Beacons are mapped only through the single-address slot and have no copy routine.
const wbuf_ops kBeaconOps = {nullptr,        nullptr,   wbuf_mgmt_free, nullptr,        nullptr,
                             wbuf_beacon_map_single, wbuf_noop, wbuf_flat_push, nullptr, wbuf_flat_put,
                             wbuf_flat_trim, nullptr,   nullptr,        nullptr};
// There is no free entry for received fragments, so wbuf_free falls back to their chain release.
const wbuf_ops kRxOps = {wbuf_rx_init,  wbuf_rx_release, nullptr,         nullptr,         nullptr,
                         wbuf_rx_dma_address, wbuf_noop, nullptr,       wbuf_rx_pull,    wbuf_flat_put,
                         wbuf_rx_trim,  wbuf_rx_concat,  wbuf_chain_copy, nullptr};
// Copies have no mapping entries at all, as they only hold data for the processor.
const wbuf_ops kRxCopyOps = {wbuf_rx_init, wbuf_rx_copy_release, nullptr, nullptr,        nullptr,
                             nullptr,      nullptr,              nullptr, wbuf_rx_pull,   wbuf_flat_put,
                             wbuf_rx_trim, wbuf_rx_concat,       wbuf_chain_copy, nullptr};
// The same routine fills the chain release and free slots. The push and put slots hold the
// variants that also update the owner's descriptors.
const wbuf_ops kTxInternalOps = {wbuf_tx_internal_init, wbuf_tx_internal_free, wbuf_tx_internal_free,
                                 wbuf_tx_map_sg,        wbuf_noop,             nullptr,
                                 nullptr,               wbuf_pull_update,      nullptr,
                                 wbuf_push_update,      nullptr,               nullptr,
                                 nullptr,               wbuf_hdr_refresh};
const wbuf_ops kMgmtWmiOps = {nullptr,        wbuf_mgmt_free, wbuf_mgmt_free, wbuf_mgmt_map_sg, wbuf_noop,
                              wbuf_beacon_map_single, wbuf_noop, wbuf_flat_push, nullptr,      wbuf_flat_put,
                              wbuf_flat_trim, nullptr,        nullptr,        nullptr};

}  // namespace

// Indexed by the buffer type, so the order has to match the type values. Type 6 has no table:
// wbuf_init leaves its ops null, and callers must test for that as wbuf_free does.
const wbuf_ops* const wbuf_ops_table[WBUF_TYPE_COUNT] = {&kTxDataOps, &kMgmtOps,       &kBeaconOps, &kRxOps,
                                                         &kRxCopyOps, &kTxInternalOps, nullptr,     &kMgmtWmiOps};

// Only the pointer is stored, so the table must stay valid for as long as buffers use it.
VOID wbuf_set_owner_services(const wbuf_owner_services* services) {
  g_services.store(services, std::memory_order_release);
}
// Passing null sends the data path's types back to the general table.
VOID wbuf_set_data_path_owner_services(const wbuf_owner_services* services) {
  g_data_path_services.store(services, std::memory_order_release);
}
// Returns the general table only, even when a data path table is installed.
const wbuf_owner_services* wbuf_get_owner_services() { return GeneralServices(); }

// ----- Shared slot routines --------------------------------------------------------------------------------------

VOID wbuf_noop(wbuf_t) {}

// With data 32 bytes behind head, a push of 26 succeeds and leaves 6 bytes of room, while a push
// of 40 returns null with nothing changed.
PUCHAR wbuf_flat_push(wbuf_t buf, ULONG n) {
  // Without that much room in front the header would land before the buffer.
  if (buf->head == nullptr || buf->data < buf->head || (ULONG)(buf->data - buf->head) < n) return nullptr;
  buf->data -= n;
  buf->length += n;
  return buf->data;
}

NDIS_STATUS wbuf_flat_put(wbuf_t buf, ULONG n) {
  if (buf->head != nullptr && buf->size != 0) {
    ULONG used = (ULONG)(buf->data - buf->head) + buf->length;
    // Compares n with the remaining room rather than adding, so a huge n cannot wrap. With size
    // 2048, data at offset 64 and length 1900, 84 bytes remain and a put of 100 is refused. A
    // buffer without head or size skips this check.
    if (used > buf->size || n > buf->size - used) return NDIS_STATUS_RESOURCES;
  }
  buf->length += n;
  return NDIS_STATUS_SUCCESS;
}

// Shortens the tail, stopping at 0 when n is the length or more.
VOID wbuf_flat_trim(wbuf_t buf, ULONG n) { buf->length = n < buf->length ? buf->length - n : 0; }

ULONG wbuf_chain_copy(wbuf_t buf, ULONG offset, ULONG length, PVOID dest) {
  if (length == 0) return 0;
  // Skips the buffers that lie wholly before the offset. With lengths 100 and 50, offset 120 and
  // length 40, the copy starts 20 bytes into the second buffer and returns 30, because the chain
  // ends there.
  while (buf != nullptr && offset >= buf->length) {
    offset -= buf->length;
    buf = buf->next;
  }
  ULONG copied = 0;
  // The offset applies only to the first buffer copied; the loop step sets it to 0 for the rest.
  for (; buf != nullptr && copied < length; buf = buf->next, offset = 0) {
    ULONG n = buf->length - offset;
    if (n > length - copied) n = length - copied;
    RtlCopyMemory((PUCHAR)dest + copied, buf->data + offset, n);
    copied += n;
  }
  return copied;
}

// Copies at most WBUF_HDR_COPY_SIZE bytes of the current frame start when the refresh flag is set.
// The flag stays set, so each call copies again; the data pointer is returned either way.
PUCHAR wbuf_hdr_refresh(wbuf_t buf) {
  if ((buf->flags & WBUF_FLAG_HDR_REFRESH) && buf->hdr_copy != nullptr && buf->data != nullptr) {
    ULONG n = buf->length < WBUF_HDR_COPY_SIZE ? buf->length : WBUF_HDR_COPY_SIZE;
    RtlCopyMemory(buf->hdr_copy, buf->data, n);
  }
  return buf->data;
}

// ----- Helpers ---------------------------------------------------------------------------------------------------

VOID wbuf_init(wbuf_t buf, ULONG type, ULONG size, PVOID owner) {
  buf->type = type;
  buf->ops = type < WBUF_TYPE_COUNT ? wbuf_ops_table[type] : nullptr;
  // A transmit data buffer gets only its type and ops here; its owner and size are left as they
  // are.
  if (type == WBUF_TX_DATA || type == WBUF_NONE || type >= WBUF_TYPE_COUNT) return;
  buf->owner = owner;
  buf->size = size;
  wbuf_owner_buffer ob;
  if (OwnerBuffer(buf, &ob)) {
    buf->head = ob.buffer;
    // Receive buffers take their device address once, here; the management types compute theirs at
    // mapping time.
    if (type == WBUF_RX) buf->dma_addr = ob.bus_address;
  }
}

// Clears what belongs to one frame. Type, ops, owner, head, size and dma_addr survive, because the
// release that follows still needs the owner and the next use needs the buffer. Zeroing nbuf also
// clears the reference count.
VOID wbuf_reset(wbuf_t buf) {
  buf->data = nullptr;
  buf->length = 0;
  buf->wb_class = 0;
  buf->error = 0;
  buf->linked = nullptr;
  buf->flags &= WBUF_FLAGS_KEPT_BY_RESET;
  buf->next = nullptr;
  buf->send_complete = nullptr;
  buf->send_complete_arg = nullptr;
  buf->ni = nullptr;
  buf->ac = 0;
  buf->tid = 0;
  buf->user_priority = 0;
  buf->failed = 0;
  buf->complete = nullptr;
  buf->complete_arg = nullptr;
  RtlZeroMemory(&buf->nbuf, sizeof(buf->nbuf));
}

// Makes a hidden 4-byte trailer part of the frame again, for example 1500 bytes become 1504.
// Clearing the flag ensures this happens once. The owner's counts are raised by the same 4 bytes
// and its start addresses stay put.
VOID wbuf_trim_trailer(wbuf_t buf) {
  if (!(buf->flags & WBUF_FLAG_TRAILER_HIDDEN)) return;
  buf->length += 4;
  buf->flags &= ~WBUF_FLAG_TRAILER_HIDDEN;
  wbuf_owner_buffer ob;
  if (OwnerBuffer(buf, &ob)) {
    if (ob.mdl != nullptr) ob.mdl->ByteCount += 4;
    if (ob.net_buffer != nullptr) ob.net_buffer->DataLength += 4;
  }
}

namespace {

// Binds a record the owner handed out to its type and places the data behind the type's head room; null (the record
// given back) when the frame would not fit.
wbuf_t TakeRecord(wbuf_t buf, PVOID owner, ULONG type, ULONG length, ULONG headroom) {
  wbuf_owner_buffer ob;
  ob.size = 0;
  buf->owner = owner;
  // The type has to be in place before the lookup, which picks the services table by it.
  buf->type = type;
  OwnerBuffer(buf, &ob);
  wbuf_init(buf, type, ob.size, owner);
  // A frame that cannot fit behind the headroom would be written past the record's buffer.
  if (buf->head == nullptr || buf->size < headroom || length > buf->size - headroom) {
    ReleaseOwner(buf);
    return nullptr;
  }
  buf->data = buf->head + headroom;
  // The frame starts empty; length was only a fit test, and the caller adds its bytes afterwards.
  buf->length = 0;
  // A management buffer is marked out of its pool until its free slot gives it back (wbuf_reset clears the mark).
  if (type == WBUF_TX_MGMT || type == WBUF_TX_BEACON || type == WBUF_TX_MGMT_WMI) buf->nbuf.refcnt = 1;
  return buf;
}

}  // namespace

// Takes a management record from a separate owner routine and places the data at the very start,
// without the head room wbuf_alloc reserves.
wbuf_t wbuf_alloc_received(PVOID holder, ULONG length) {
  if (holder == nullptr) return nullptr;
  const wbuf_owner_services* s = Services(WBUF_TX_MGMT);
  if (s == nullptr || s->owner_alloc_received == nullptr) return nullptr;
  wbuf_t buf = nullptr;
  PVOID owner = s->owner_alloc_received(((PVOID*)holder)[1], length, &buf);
  if (owner == nullptr || buf == nullptr) return nullptr;
  return TakeRecord(buf, owner, WBUF_TX_MGMT, length, 0);
}

VOID wbuf_free(wbuf_t buf) {
  while (buf != nullptr) {
    wbuf_t next = buf->next;
    // Cut before the release: a chain release would otherwise free the rest of the list, and this
    // loop would then free it again.
    buf->next = nullptr;
    if (buf->ops != nullptr && buf->ops->free != nullptr) {
      buf->ops->free(buf);
    } else if (buf->ops != nullptr && buf->ops->release_chain != nullptr) {
      buf->ops->release_chain(buf);
    }
    buf = next;
  }
}

// Only the management, receive copy and internal transmit types can be allocated here; others
// return null. The second pointer of the holder is what the owner's allocator receives as the
// adapter.
wbuf_t wbuf_alloc(PVOID holder, ULONG type, ULONG length) {
  if (holder == nullptr) return nullptr;
  if (type != WBUF_TX_MGMT && type != WBUF_TX_BEACON && type != WBUF_TX_MGMT_WMI && type != WBUF_RX_COPY &&
      type != WBUF_TX_INTERNAL) {
    return nullptr;
  }
  const wbuf_owner_services* s = Services(type);
  if (s == nullptr || s->owner_alloc == nullptr) return nullptr;
  PVOID adapter = ((PVOID*)holder)[1];
  wbuf_t buf = nullptr;
  PVOID owner = s->owner_alloc(adapter, type, length, &buf);
  if (owner == nullptr || buf == nullptr) return nullptr;
  bool management = type == WBUF_TX_MGMT || type == WBUF_TX_BEACON || type == WBUF_TX_MGMT_WMI;
  return TakeRecord(buf, owner, type, length, management ? WBUF_MGMT_HEADROOM : 0);
}

wbuf_t wbuf_copy(PVOID holder, wbuf_t src) {
  if (src == nullptr) return nullptr;
  // A pooled source keeps its length in the nbuf, any other in the wbuf itself.
  ULONG length = yvf_nbuf_is_pooled(src) ? yvf_nbuf_len(src) : src->length;
  wbuf_t copy = wbuf_alloc(holder, WBUF_RX_COPY, length);
  if (copy == nullptr) return nullptr;
  if (yvf_nbuf_is_pooled(copy)) {
    MmGetSystemAddressForMdlSafe(NET_BUFFER_FIRST_MDL(yvf_nbuf_net_buffer(copy)), NormalPagePriority);
    yvf_nbuf_set_len(copy, length);
  } else if (copy->ops != nullptr && copy->ops->init != nullptr) {
    copy->ops->init(copy, length);
  }
  ULONG copied = 0;
  if (yvf_nbuf_is_pooled(src)) {
    // The whole length fits, because TakeRecord refused any record with a smaller buffer.
    RtlCopyMemory(copy->data, yvf_nbuf_data(src), length);
    copied = length;
  } else if (src->ops != nullptr && src->ops->copy_out != nullptr) {
    copied = src->ops->copy_out(src, 0, length, copy->data);
  }
  // A short copy, or a length that init had to cap, counts as failure: the new buffer is released
  // and null returned, so no caller receives a partial frame.
  if (copied < length || copy->length < length) {
    if (copy->ops != nullptr && copy->ops->release_chain != nullptr) {
      copy->ops->release_chain(copy);
    } else {
      ReleaseOwner(copy);
    }
    return nullptr;
  }
  return copy;
}

// Only the low three bits are returned, so a value of 9 comes back as 1. A buffer without an owner
// or routine gives 0, the same as a real 0.
ULONG wbuf_get_tid(wbuf_t buf) {
  const wbuf_owner_services* s = Services(buf->type);
  ULONG tid = 0, priority = 0;
  if (buf->owner == nullptr || s == nullptr || s->tx_tid_priority == nullptr || !s->tx_tid_priority(buf, &tid, &priority)) {
    return 0;
  }
  return tid & 7u;
}

// Asks the owner the same question as wbuf_get_tid but returns the priority, unmasked; 0 also
// stands for failure.
ULONG wbuf_classify(wbuf_t buf) {
  const wbuf_owner_services* s = Services(buf->type);
  ULONG tid = 0, priority = 0;
  if (buf->owner == nullptr || s == nullptr || s->tx_tid_priority == nullptr || !s->tx_tid_priority(buf, &tid, &priority)) {
    WBUF_LOG(kTxComponent, "%s, pTxd is NULL\n", "wbuf_classify");
    return 0;
  }
  return priority;
}

VOID wbuf_SetWMMInfo(wbuf_t buf, ULONG value) {
  if (buf->owner == nullptr) WBUF_LOG(kTxComponent, "%s, pTxd is NULL\n", "wbuf_SetWMMInfo");
}
