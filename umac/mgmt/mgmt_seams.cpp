// Stand-ins for the services of the core records the management code keeps beside them (see mgmt_seams.h).
#include "umac/mgmt/mgmt_seams.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "umac/core/debug_print.h"
#include "umac/core/node.h"

namespace {
constexpr ULONG kPoolTag = 0x746D674Du;  // "Mgmt"
}

// seam: filled by the driver core's management-buffer pool (wbuf_alloc of the management type).
mgmt_buf* mgmt_buf_alloc(mgmt_radio* ic, ULONG headroom, ULONG room) {
  if (ic != nullptr && ic->ic_buf_fail != 0) return nullptr;
  if (headroom > MGMT_BUF_SIZE * 64 || room > MGMT_BUF_SIZE * 64) return nullptr;
  auto* b = (mgmt_buf*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(mgmt_buf), kPoolTag);
  if (b == nullptr) return nullptr;
  std::memset(b, 0, sizeof(*b));
  b->size = headroom + room;
  b->head = (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, b->size, kPoolTag);
  if (b->head == nullptr) {
    ExFreePoolWithTag(b, kPoolTag);
    return nullptr;
  }
  std::memset(b->head, 0, b->size);
  b->data = b->head + headroom;
  b->ic = ic;
  if (ic != nullptr) InterlockedIncrement(&ic->ic_bufs_out);
  return b;
}

void mgmt_buf_free(mgmt_buf* buf) {
  while (buf != nullptr) {
    mgmt_buf* next = buf->next;
    if (buf->ic != nullptr) InterlockedDecrement(&buf->ic->ic_bufs_out);
    ExFreePoolWithTag(buf->head, kPoolTag);
    ExFreePoolWithTag(buf, kPoolTag);
    buf = next;
  }
}

UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n) {
  if (buf == nullptr || buf->len < n) return nullptr;
  buf->data += n;
  buf->len -= n;
  return buf->data;
}

mgmt_node* mgmt_node_ref(mgmt_node* ni) {
  if (ni != nullptr) {
    InterlockedIncrement(&ni->ni_refcnt);
    if (ni->ni != nullptr) ieee80211_ref_node(ni->ni);
  }
  return ni;
}

void mgmt_node_free(mgmt_node* ni) {
  if (ni == nullptr) return;
  ieee80211_node* core = ni->ni;
  InterlockedDecrement(&ni->ni_refcnt);
  if (core != nullptr) ieee80211_free_node(core);
}

void mgmt_note_at(mgmt_vap* vap, ULONG category, const char* caller, const char* fmt, ...) {
  if (vap == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(vap->iv_last_note, sizeof(vap->iv_last_note), fmt, ap);
  va_end(ap);
  vap->iv_notes++;
  if (vap->vap != nullptr && ieee80211_msg_enabled(vap->vap->iv_debug, category))
    ieee80211_vap_dprintf(vap->vap, 1, category, caller, "%s", vap->iv_last_note);
}
