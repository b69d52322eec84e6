// Where the first byte of a buffer's frame lies, for plain and pooled network buffers alike.
#pragma once

#include "core/wbuf.h"

// The frame's first byte; null only when a pooled buffer's memory cannot be mapped (or it has no net buffer).
// No lock, no allocation; an MDL is mapped at most once.
PUCHAR wbuf_header(wbuf_t buf);
