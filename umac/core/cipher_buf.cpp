/*
 * Does the byte accounting for buffer chains by moving `data` and `len` inside a fixed store, so
 * no call allocates, frees or relinks a buffer.
 */
#include "umac/core/cipher_buf.h"

#include <cstring>

ULONG cipher_buf_headroom(const cipher_buf* b) { return (ULONG)(b->data - b->head); }

// Needs headroom plus `len` to stay within `size`, or the unsigned result wraps; size 100,
// headroom 20 and len 50 leave 30.
ULONG cipher_buf_tailroom(const cipher_buf* b) { return b->size - (ULONG)(b->data - b->head) - b->len; }

ULONG cipher_buf_length(const cipher_buf* b) {
  ULONG n = 0;
  for (; b != nullptr; b = b->next) n += b->len;
  return n;
}

cipher_buf* cipher_buf_last(cipher_buf* b) {
  while (b->next != nullptr) b = b->next;
  return b;
}

UCHAR* cipher_buf_push(cipher_buf* b, ULONG n) {
  if (cipher_buf_headroom(b) < n) return nullptr;
  b->data -= n;
  b->len += n;
  return b->data;
}

UCHAR* cipher_buf_pull(cipher_buf* b, ULONG n) {
  if (b->len < n) return nullptr;
  b->data += n;
  b->len -= n;
  return b->data;
}

UCHAR* cipher_buf_put(cipher_buf* b, ULONG n) {
  cipher_buf* last = cipher_buf_last(b);
  if (cipher_buf_tailroom(last) < n) return nullptr;
  UCHAR* p = last->data + last->len;
  last->len += n;
  return p;
}

BOOLEAN cipher_buf_trim(cipher_buf* b, ULONG n) {
  // Checking the whole chain first keeps a failed trim free of changes and guarantees the loop
  // finds bytes to take.
  if (cipher_buf_length(b) < n) return FALSE;
  // Take the bytes from the end of the chain, emptying trailing buffers as needed.
  while (n > 0) {
    // Emptied buffers stay linked, so each pass looks for the last non-empty one: trimming 6 from
    // lengths 10 and 4 leaves 8 and 0.
    cipher_buf* last = b;
    for (cipher_buf* p = b; p != nullptr; p = p->next)
      if (p->len > 0) last = p;
    ULONG take = last->len < n ? last->len : n;
    last->len -= take;
    n -= take;
  }
  return TRUE;
}

ULONG cipher_buf_copy_out(const cipher_buf* b, ULONG offset, ULONG length, UCHAR* out) {
  // Using `>=` also skips empty buffers and leaves `offset` below `len`, so the subtraction below
  // cannot wrap.
  while (b != nullptr && offset >= b->len) {
    offset -= b->len;
    b = b->next;
  }
  ULONG copied = 0;
  while (b != nullptr && copied < length) {
    ULONG take = b->len - offset;
    if (take > length - copied) take = length - copied;
    if (take > 0) std::memcpy(out + copied, b->data + offset, take);
    copied += take;
    offset = 0;
    b = b->next;
  }
  return copied;
}

