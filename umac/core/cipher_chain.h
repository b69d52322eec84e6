// Walking a byte range of a buffer chain for the software ciphers. Ranges are checked against the chain before
// any byte is touched; a block that straddles two buffers is gathered into a small stack block and scattered
// back, so the common single-buffer frame is processed in place.
#pragma once

#include "umac/core/crypto.h"

struct cipher_chain_cursor {
  cipher_buf* b;
  ULONG off;
};

// Positions the cursor `offset` bytes into the chain; FALSE when the chain is shorter.
inline BOOLEAN cipher_chain_seek(cipher_chain_cursor* c, cipher_buf* chain, ULONG offset) {
  cipher_buf* b = chain;
  while (b != nullptr && offset > b->len) {
    offset -= b->len;
    b = b->next;
  }
  if (b == nullptr) return FALSE;
  c->b = b;
  c->off = offset;
  return TRUE;
}

// Calls fn(p, n) for consecutive spans of the range [offset, offset + length), spans as long as the buffers allow.
// FALSE (after the spans that were there) when the chain ends early.
template <typename F>
BOOLEAN cipher_chain_for_each_span(cipher_buf* chain, ULONG offset, ULONG length, F&& fn) {
  cipher_chain_cursor c;
  if (!cipher_chain_seek(&c, chain, offset)) return length == 0;
  while (length > 0) {
    while (c.b != nullptr && c.off == c.b->len) {
      c.b = c.b->next;
      c.off = 0;
    }
    if (c.b == nullptr) return FALSE;
    ULONG n = c.b->len - c.off;
    if (n > length) n = length;
    fn(c.b->data + c.off, n);
    c.off += n;
    length -= n;
  }
  return TRUE;
}

// Calls fn(block, n) for consecutive blocks of up to `bs` bytes (bs <= 16) of the range; every block but the last
// has bs bytes. A block that crosses a buffer boundary is handed over as a copy and written back afterwards.
// The caller has checked that the chain holds the range.
template <typename F>
void cipher_chain_for_each_block(cipher_buf* chain, ULONG offset, ULONG length, ULONG bs, F&& fn) {
  cipher_chain_cursor c;
  if (!cipher_chain_seek(&c, chain, offset)) return;
  while (length > 0) {
    while (c.b != nullptr && c.off == c.b->len) {
      c.b = c.b->next;
      c.off = 0;
    }
    if (c.b == nullptr) return;
    ULONG n = length < bs ? length : bs;
    if (c.b->len - c.off >= n) {
      fn(c.b->data + c.off, n);
      c.off += n;
    } else {
      UCHAR tmp[16];
      cipher_chain_cursor start = c;
      ULONG got = 0;
      while (got < n && c.b != nullptr) {
        ULONG take = c.b->len - c.off;
        if (take > n - got) take = n - got;
        if (take > 0) std::memcpy(tmp + got, c.b->data + c.off, take);
        got += take;
        c.off += take;
        if (c.off == c.b->len && got < n) {
          c.b = c.b->next;
          c.off = 0;
        }
      }
      if (got < n) return;
      fn(tmp, n);
      // Scatter the block back over the buffers it came from.
      cipher_chain_cursor w = start;
      ULONG put = 0;
      while (put < n) {
        while (w.off == w.b->len) {
          w.b = w.b->next;
          w.off = 0;
        }
        ULONG take = w.b->len - w.off;
        if (take > n - put) take = n - put;
        if (take > 0) std::memcpy(w.b->data + w.off, tmp + put, take);
        put += take;
        w.off += take;
      }
    }
    length -= n;
  }
}
