// Buffer data accessor.
#include "umac/mgmt/wbuf_header.h"

namespace {
constexpr ULONG kMapPriority = 0x40000010u;  // normal priority, no-execute mapping
}

PUCHAR wbuf_header(wbuf_t buf) {
  if (buf->nbuf.pool == nullptr) return buf->data;
  auto* nbl = (PNET_BUFFER_LIST)buf->owner;
  PNET_BUFFER nb = nbl != nullptr ? nbl->FirstNetBuffer : nullptr;
  PMDL mdl = nb != nullptr ? nb->MdlChain : nullptr;
  if (mdl == nullptr) return nullptr;
  PVOID va;
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    va = mdl->MappedSystemVa;
  } else {
    // The mapping stays with the MDL (later calls find it mapped) until its owner frees it.
    va = MmGetSystemAddressForMdlSafe(mdl, kMapPriority);
  }
  return va != nullptr ? (PUCHAR)va + nb->DataOffset : nullptr;
}
