// Packets as chains of chunks, and the version-1 wire header codec.
#include "ipcrouter/ipc_router.h"

namespace {

// Builds packets as linked chunks of non-paged memory and converts message headers to and from the
// version-1 and version-3 wire layouts. Payload goes on at the tail, then an encoder prepends the
// header, in the first chunk's headroom when it fits. On receipt a decoder reads the header off
// the front, leaving the payload as the packet. An empty packet is a null pointer, so functions
// that may replace the first chunk take its address. Nothing here locks, so a chain must be
// changed by one thread at a time.
volatile LONG g_bad_markers = 0;

constexpr ULONG kInlineCapacity = 128;

// One allocation: chunk header then its buffer of (headroom + n) rounded up to 4.
IPCR_CHUNK* ChunkAlloc(ULONG headroom, ULONG n) {
  // The 64-bit sum cannot wrap. Rounding becomes tail room: headroom 0 and n 5 give size 8, so
  // capacity is 8 and a later append can use the 3 spare bytes.
  ULONG64 size = ((ULONG64)headroom + n + 3) & ~3ULL;
  if (size > 0x7FFFFFFF) return nullptr;
  auto* c = (IPCR_CHUNK*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IPCR_CHUNK) + (SIZE_T)size, IPCR_POOL_TAG);
  if (!c) return nullptr;
  RtlZeroMemory(c, sizeof(IPCR_CHUNK));
  c->base = (PUCHAR)(c + 1);
  c->data = c->base + headroom;
  c->capacity = (ULONG)size - headroom;
  c->data_len = 0;
  c->marker = IPCR_CHUNK_MARKER;
  return c;
}

VOID ChunkFree(IPCR_CHUNK* c) {
  if (c->marker != IPCR_CHUNK_MARKER) InterlockedIncrement(&g_bad_markers);
  c->marker = 0;
  // The callback gets base, not data, because reads and prepends move data away from the start of
  // the buffer.
  if (c->release) c->release(c->base, c->release_arg);
  ExFreePoolWithTag(c, IPCR_POOL_TAG);
}


}  // namespace

PVOID IpcrAlloc(SIZE_T size) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, size, IPCR_POOL_TAG);
  if (p) RtlZeroMemory(p, size);
  return p;
}
VOID IpcrFree(PVOID p) {
  if (p) ExFreePoolWithTag(p, IPCR_POOL_TAG);
}

VOID IpcrRuntimeError(const char* unit, ULONG line) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "TRACE: Run-time error! %s:%u\n", unit, line);
}

IPCR_PACKET ipc_router_pkt_new() {
  IPCR_CHUNK* c = ChunkAlloc(16, kInlineCapacity);
  return c;
}

IPCR_PACKET ipc_router_pkt_new_with_header_room() { return ChunkAlloc(32, kInlineCapacity); }

// Takes over the buffer without copying; ChunkFree hands it to release. On null the buffer is
// still the caller's. Capacity equals length, so an append always starts a new chunk.
IPCR_PACKET ipc_router_pkt_wrap(PUCHAR buffer, ULONG length, IPCR_CHUNK_RELEASE* release, PVOID arg) {
  auto* c = (IPCR_CHUNK*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IPCR_CHUNK), IPCR_POOL_TAG);
  if (!c) return nullptr;
  RtlZeroMemory(c, sizeof(IPCR_CHUNK));
  c->base = c->data = buffer;
  c->data_len = c->capacity = length;
  c->release = release;
  c->release_arg = arg;
  c->marker = IPCR_CHUNK_MARKER;
  return c;
}

ULONG ipc_router_pkt_length(IPCR_PACKET pkt) {
  ULONG64 sum = 0;
  for (IPCR_CHUNK* c = pkt; c; c = c->next) sum += c->data_len;
  // Saturates instead of wrapping, so an oversized chain cannot pass for a short one in the
  // callers' length checks.
  return sum > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (ULONG)sum;
}

ULONG ipc_router_pkt_append(IPCR_PACKET* pkt, const void* bytes, ULONG n) {
  if (!pkt || !bytes || n == 0) return 0;
  const UCHAR* src = (const UCHAR*)bytes;
  ULONG left = n;
  IPCR_CHUNK* last = *pkt;
  if (!last) {
    IPCR_CHUNK* c = ChunkAlloc(0, n);
    if (!c) return 0;
    RtlCopyMemory(c->data, src, n);
    c->data_len = n;
    *pkt = c;
    return n;
  }
  while (last->next) last = last->next;
  // Capacity counts from data to the end of the buffer, so this is the free tail. With capacity
  // 128, data_len 100 and n 50, 28 bytes go here and 22 into a new chunk.
  ULONG room = last->capacity - last->data_len;
  ULONG take = room < left ? room : left;
  if (take) {
    // Fill the tail room only when the rest fits in one new chunk; a failed allocation leaves the packet as it was.
    IPCR_CHUNK* rest = nullptr;
    if (left > take) {
      rest = ChunkAlloc(0, left - take);
      if (!rest) return 0;
    }
    RtlCopyMemory(last->data + last->data_len, src, take);
    last->data_len += take;
    if (rest) {
      RtlCopyMemory(rest->data, src + take, left - take);
      rest->data_len = left - take;
      last->next = rest;
    }
    return n;
  }
  IPCR_CHUNK* c = ChunkAlloc(0, left);
  if (!c) return 0;
  RtlCopyMemory(c->data, src, left);
  c->data_len = left;
  last->next = c;
  return n;
}

ULONG ipc_router_pkt_prepend(IPCR_PACKET* pkt, const void* bytes, ULONG n) {
  if (!pkt || !bytes || n == 0) return 0;
  IPCR_CHUNK* first = *pkt;
  // Bytes already read off the front count as headroom too. When the gap is too small, the new
  // bytes get a chunk of their own and the old first chunk is left untouched.
  if (first && (ULONG)(first->data - first->base) >= n) {
    first->data -= n;
    first->data_len += n;
    // Capacity grows with the step back so that the tail room stays the same.
    first->capacity += n;
    RtlCopyMemory(first->data, bytes, n);
    return n;
  }
  IPCR_CHUNK* c = ChunkAlloc(0, n);
  if (!c) return 0;
  RtlCopyMemory(c->data, bytes, n);
  c->data_len = n;
  c->next = first;
  *pkt = c;
  return n;
}

// Consumes bytes from the front and returns how many were copied, fewer than n if the packet runs
// out. Drained chunks are freed, so pointers into them die, and *pkt becomes null once everything
// is read.
ULONG ipc_router_pkt_read(IPCR_PACKET* pkt, void* dst, ULONG n) {
  if (!pkt || !dst) return 0;
  PUCHAR out = (PUCHAR)dst;
  ULONG done = 0;
  while (*pkt && done < n) {
    IPCR_CHUNK* c = *pkt;
    ULONG take = c->data_len < n - done ? c->data_len : n - done;
    RtlCopyMemory(out + done, c->data, take);
    c->data += take;
    c->data_len -= take;
    c->capacity -= take;
    done += take;
    if (c->data_len == 0) {
      *pkt = c->next;
      ChunkFree(c);
    }
  }
  return done;
}

// Looks at one chunk only: null can mean that the bytes are split across chunks, not that the
// packet is too short. Linearize gives a copy in one chunk.
PVOID ipc_router_pkt_peek(IPCR_CHUNK* chunk, ULONG n) {
  if (!chunk || chunk->data_len < n) return nullptr;
  return chunk->data;
}

// The source packet is left intact and still has to be freed by its owner.
IPCR_PACKET ipc_router_pkt_linearize(IPCR_PACKET pkt) {
  ULONG len = ipc_router_pkt_length(pkt);
  IPCR_CHUNK* c = ChunkAlloc(32, len < kInlineCapacity ? kInlineCapacity : len);
  if (!c) return nullptr;
  for (IPCR_CHUNK* s = pkt; s; s = s->next) {
    RtlCopyMemory(c->data + c->data_len, s->data, s->data_len);
    c->data_len += s->data_len;
  }
  return c;
}

VOID ipc_router_pkt_free(IPCR_PACKET* pkt) {
  if (!pkt) return;
  IPCR_CHUNK* c = *pkt;
  while (c) {
    IPCR_CHUNK* next = c->next;
    ChunkFree(c);
    c = next;
  }
  *pkt = nullptr;
}

LONG ipc_router_pkt_bad_markers() { return g_bad_markers; }

// ----- Version-1 wire header -----------------------------------------------------------------------------------
ULONG ipcr_header_v1_encode(const IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  UCHAR raw[IPCR_HEADER_V1_SIZE];
  IpcrPutLe32(raw + 0, 1);
  IpcrPutLe32(raw + 4, hdr->type);
  IpcrPutLe32(raw + 8, hdr->src_node);
  IpcrPutLe32(raw + 12, hdr->src_port);
  IpcrPutLe32(raw + 16, hdr->confirm_rx);
  IpcrPutLe32(raw + 20, hdr->size);
  IpcrPutLe32(raw + 24, hdr->dst_node);
  IpcrPutLe32(raw + 28, hdr->dst_port);
  return ipc_router_pkt_prepend(pkt, raw, sizeof(raw)) == sizeof(raw) ? IPCR_OK : IPCR_ERR_NOMEM;
}

ULONG ipcr_header_v1_decode(IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  // The version is a little-endian word, so its low byte comes first, where version 3 also keeps
  // its number. One byte is enough to reject the other format before anything is consumed.
  if (!pkt || !*pkt || (*pkt)->data_len == 0 || (*pkt)->data[0] != 1) return IPCR_ERR_FAILED;
  if (ipc_router_pkt_length(*pkt) < IPCR_HEADER_V1_SIZE) return IPCR_ERR_NOMEM;
  UCHAR raw[IPCR_HEADER_V1_SIZE];
  ipc_router_pkt_read(pkt, raw, sizeof(raw));
  hdr->version = IpcrGetLe32(raw + 0);
  hdr->type = IpcrGetLe32(raw + 4);
  hdr->src_node = IpcrGetLe32(raw + 8);
  hdr->src_port = IpcrGetLe32(raw + 12);
  hdr->confirm_rx = IpcrGetLe32(raw + 16);
  hdr->size = IpcrGetLe32(raw + 20);
  hdr->dst_node = IpcrGetLe32(raw + 24);
  hdr->dst_port = IpcrGetLe32(raw + 28);
  return IPCR_OK;
}

const IPCR_CODEC ipcr_codec_v1 = {ipcr_header_v1_encode, ipcr_header_v1_decode};

// ----- Version-3 wire header -----------------------------------------------------------------------------------
namespace {
inline VOID PutLe16(PUCHAR p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
}
inline ULONG GetLe16(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8); }
constexpr ULONG kV3FlagConfirm = 1, kV3FlagOptional = 2;
constexpr ULONG kOptNameDestination = 8;
}  // namespace

ULONG ipcr_header_v3_encode(const IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  UCHAR raw[IPCR_HEADER_V3_SIZE + 12] = {};
  // The fixed header has 16 bits for each destination field. For a name-data message to node
  // 0x12345, both fields are set to 0xFFFF and the real values follow in a 12-byte option.
  bool wide = hdr->type == IPCR_MSG_NAME_DATA && (hdr->dst_node > 0xFFFF || hdr->dst_port > 0xFFFF);
  raw[0] = 3;
  raw[1] = (UCHAR)hdr->type;
  PutLe16(raw + 2, (hdr->confirm_rx ? kV3FlagConfirm : 0) | (wide ? kV3FlagOptional : 0));
  IpcrPutLe32(raw + 4, hdr->size);
  PutLe16(raw + 8, hdr->src_node);
  PutLe16(raw + 10, hdr->src_port);
  PutLe16(raw + 12, wide ? 0xFFFF : hdr->dst_node);
  PutLe16(raw + 14, wide ? 0xFFFF : hdr->dst_port);
  ULONG n = IPCR_HEADER_V3_SIZE;
  if (wide) {
    raw[16] = 3;  // length in 4-byte words
    raw[17] = (UCHAR)kOptNameDestination;
    // Bit 0 of this word would announce another option; zero ends the list.
    PutLe16(raw + 18, 0);
    IpcrPutLe32(raw + 20, hdr->dst_node);
    IpcrPutLe32(raw + 24, hdr->dst_port);
    n += 12;
  }
  return ipc_router_pkt_prepend(pkt, raw, n) == n ? IPCR_OK : IPCR_ERR_NOMEM;
}

ULONG ipcr_header_v3_decode(IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  if (!pkt || !*pkt || (*pkt)->data_len == 0 || (*pkt)->data[0] != 3) return IPCR_ERR_FAILED;
  if (ipc_router_pkt_length(*pkt) < IPCR_HEADER_V3_SIZE) return IPCR_ERR_NOMEM;
  UCHAR raw[IPCR_HEADER_V3_SIZE];
  ipc_router_pkt_read(pkt, raw, sizeof(raw));
  ULONG flags = GetLe16(raw + 2);
  hdr->version = 3;
  hdr->type = raw[1];
  hdr->confirm_rx = flags & kV3FlagConfirm;
  hdr->size = IpcrGetLe32(raw + 4);
  hdr->src_node = GetLe16(raw + 8);
  hdr->src_port = GetLe16(raw + 10);
  hdr->dst_node = GetLe16(raw + 12);
  hdr->dst_port = GetLe16(raw + 14);
  // From here the fixed header is consumed and hdr is filled, so an error in an option leaves both
  // changed.
  bool more = (flags & kV3FlagOptional) != 0;
  while (more) {
    UCHAR head[4];
    if (ipc_router_pkt_length(*pkt) < sizeof(head)) return IPCR_ERR_NOMEM;
    ipc_router_pkt_read(pkt, head, sizeof(head));
    ULONG words = head[0];
    // Zero words would make rest wrap below zero. Rejecting it also means each pass consumes at
    // least 4 bytes, so the loop ends.
    if (words == 0) return IPCR_ERR_OPTHDR;
    ULONG rest = words * 4 - 4;
    if (ipc_router_pkt_length(*pkt) < rest) return IPCR_ERR_NOMEM;
    // Needing 3 words guarantees the 8 address bytes are inside this option. With words 5, rest is
    // 16; the address takes 8 and the other 8 are skipped below.
    if (head[1] == kOptNameDestination && hdr->type == IPCR_MSG_NAME_DATA && words >= 3) {
      UCHAR dst[8];
      ipc_router_pkt_read(pkt, dst, sizeof(dst));
      hdr->dst_node = IpcrGetLe32(dst);
      hdr->dst_port = IpcrGetLe32(dst + 4);
      rest -= 8;
    }
    UCHAR skip[64];
    // Unknown options and trailing bytes are read and dropped in pieces of up to 64 bytes, so the
    // next option or the payload starts at the right place. The longest option, 255 words, leaves
    // 1016 bytes to skip.
    while (rest) {
      ULONG n = rest < sizeof(skip) ? rest : (ULONG)sizeof(skip);
      ipc_router_pkt_read(pkt, skip, n);
      rest -= n;
    }
    more = (GetLe16(head + 2) & 1) != 0;
  }
  return IPCR_OK;
}

const IPCR_CODEC ipcr_codec_v3 = {ipcr_header_v3_encode, ipcr_header_v3_decode};
