// Michael, the TKIP message integrity code, over a frame held in a buffer chain.
#pragma once

#include "umac/core/crypto.h"

#define MICHAEL_MIC_LEN 8
#define MICHAEL_STATUS_ERROR ((NTSTATUS)0x3FFFFFF3L)

struct tkip_ctx;

// MIC over the Michael header of the frame at the chain's front (destination, source, priority, 3 zero bytes)
// and `data_len` bytes starting `data_off` bytes into the chain. 0, or 0x3FFFFFF3 when the chain ends early or
// the first buffer does not hold the 802.11 header.
NTSTATUS michael_mic(tkip_ctx* ctx, const UCHAR* key, cipher_buf* buf, ULONG data_off, SIZE_T data_len,
                     UCHAR mic[MICHAEL_MIC_LEN]);

// The bare Michael function over contiguous bytes (no header): for tests and tools.
void michael_raw(const UCHAR key[8], const UCHAR* data, SIZE_T len, UCHAR mic[MICHAEL_MIC_LEN]);
