// The ciphers' view of a frame: a chain of buffers, each with a backing store [head, head + size) and its bytes at
// [data, data + len). Push takes room in front of the first buffer, put at the end of the last; pull and trim give
// bytes back. The ciphers never read or write outside [data, data + len) of a buffer without first taking the
// room with one of these calls. The receive and management transmit paths describe their wbuf chains this way.
#pragma once

#include "platform/kernel/kernel.h"

struct cipher_buf {
  UCHAR* head;
  UCHAR* data;
  ULONG size;
  ULONG len;
  cipher_buf* next;
};

ULONG cipher_buf_headroom(const cipher_buf* b);
ULONG cipher_buf_tailroom(const cipher_buf* b);   // free bytes behind the data of this one buffer
ULONG cipher_buf_length(const cipher_buf* b);     // bytes of the whole chain
cipher_buf* cipher_buf_last(cipher_buf* b);
UCHAR* cipher_buf_push(cipher_buf* b, ULONG n);   // null (nothing changed) without the room
UCHAR* cipher_buf_pull(cipher_buf* b, ULONG n);   // null (nothing changed) when the first buffer is shorter
UCHAR* cipher_buf_put(cipher_buf* b, ULONG n);    // on the last buffer; returns the added bytes, null without room
BOOLEAN cipher_buf_trim(cipher_buf* b, ULONG n);  // from the end of the chain; FALSE (nothing changed) when short
// Copies up to `length` bytes starting `offset` bytes into the chain; returns the bytes copied.
ULONG cipher_buf_copy_out(const cipher_buf* b, ULONG offset, ULONG length, UCHAR* out);

