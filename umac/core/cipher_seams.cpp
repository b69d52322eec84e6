// seam: stand-ins for the services of other Parts that the software ciphers call (cipher framework, node table,
// vap debug printers, driver log, tracked memory, wbuf slots). Each routine is replaced by the real one when its
// subsystem lands; the ciphers call only the names declared in cipher_seams.h.
#include "umac/core/cipher_seams.h"

#include <cstdio>

#include "platform/ndis/ndis.h"

namespace {
// A pool block must be freed under the tag it was allocated with, so the allocator and the free
// routine share this one.
constexpr ULONG kCryptoTag = VK_TAG('C', 'r', 'y', 'p');
}

// ----- frame buffer view (seam: wbuf slots push, pull, put, trim, copy out) ------------------------------------
ULONG cipher_buf_headroom(const cipher_buf* b) { return (ULONG)(b->data - b->head); }

// A store of 100 bytes with 20 in front of the data and 50 of data leaves 30. The arithmetic is
// unsigned, so it relies on the data staying inside the store.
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

// Only the last buffer is tried, even if an earlier one has room. The added bytes hold whatever
// the store held, so the caller has to write them.
UCHAR* cipher_buf_put(cipher_buf* b, ULONG n) {
  cipher_buf* last = cipher_buf_last(b);
  if (cipher_buf_tailroom(last) < n) return nullptr;
  UCHAR* p = last->data + last->len;
  last->len += n;
  return p;
}

BOOLEAN cipher_buf_trim(cipher_buf* b, ULONG n) {
  // Tested before anything is changed; it also guarantees that the loop finds a non-empty buffer
  // on each pass and so ends.
  if (cipher_buf_length(b) < n) return FALSE;
  // Take the bytes from the end of the chain, emptying trailing buffers as needed.
  while (n > 0) {
    // Picks the last buffer that still has bytes. Trimming 5 from buffers of 10, 3 and 0 bytes
    // empties the second, then leaves 8 in the first; emptied buffers stay linked.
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
  // Skips whole buffers until the offset falls inside one: with buffers of 10 and 20 bytes, offset
  // 12 becomes 2 in the second. An offset at or past the end of the chain leaves no buffer, and 0
  // is returned.
  while (b != nullptr && offset >= b->len) {
    offset -= b->len;
    b = b->next;
  }
  ULONG copied = 0;
  while (b != nullptr && copied < length) {
    // Cannot wrap: the loop above left the offset below this buffer's length, and it is 0 for the
    // buffers after it.
    ULONG take = b->len - offset;
    if (take > length - copied) take = length - copied;
    if (take > 0) std::memcpy(out + copied, b->data + offset, take);
    copied += take;
    offset = 0;
    b = b->next;
  }
  return copied;
}

// ----- cipher framework ----------------------------------------------------------------------------------------
int ieee80211_cipher_nop_ok(ieee80211_key*, cipher_buf*, int, int) { return 1; }
int ieee80211_cipher_nop_ok(ieee80211_key*, cipher_buf*, int, int, ieee80211_rx_status*) { return 1; }

int ieee80211_hdrsize(const void* frame) {
  const UCHAR* wh = (const UCHAR*)frame;
  int size = ieee80211_is_4addr(wh) ? 30 : 24;
  if (ieee80211_is_qos_data(wh)) size += 2;
  return size;
}

int ieee80211_crypto_hdrspace(const ieee80211_radio* ic, const void* frame) {
  int size = ieee80211_hdrsize(frame);
  // Rounds up to a multiple of 4: 26 becomes 28 and 30 becomes 32, while 24 stays. A null radio
  // means no padding.
  if (ic != nullptr && (ic->ic_state_flags & IEEE80211_RADIO_STATE_HDR_PAD) != 0) size = (size + 3) & ~3;
  return size;
}

void ieee80211_crypto_register(ieee80211_radio* ic, const ieee80211_cipher* cip) {
  if (cip == nullptr || cip->cip_cipher >= IEEE80211_CIPHER_MAX) return;
  // The first template registered for an id keeps the slot; a different one is ignored without any
  // report to the caller.
  if (ic->ic_ciphers[cip->cip_cipher] == nullptr || ic->ic_ciphers[cip->cip_cipher] == cip)
    ic->ic_ciphers[cip->cip_cipher] = cip;
}

void ieee80211_crypto_unregister(ieee80211_radio* ic, const ieee80211_cipher* cip) {
  if (cip == nullptr || cip->cip_cipher >= IEEE80211_CIPHER_MAX) return;
  // Only the template that holds the slot can empty it, so one whose registration was ignored does
  // not remove the other.
  if (ic->ic_ciphers[cip->cip_cipher] == nullptr || ic->ic_ciphers[cip->cip_cipher] == cip)
    ic->ic_ciphers[cip->cip_cipher] = nullptr;
}

void ieee80211_notify_michael_failure(ieee80211_vap* vap, const UCHAR* frame, USHORT keyix) {
  for (int i = 0; i < IEEE80211_MAX_MISC_EVENT_HANDLERS; ++i) {
    const ieee80211_misc_event_table* t = vap->iv_misc_event_tables[i];
    // Slots may be empty anywhere in the table, so the scan goes on past them. Each handler gets
    // the argument stored at its own index.
    if (t != nullptr && t->misc_michael_failure != nullptr)
      t->misc_michael_failure(vap->iv_misc_event_args[i], frame, keyix);
  }
}

void ieee80211_notify_replay_failure(ieee80211_vap* vap, const UCHAR* frame, const ieee80211_key* key,
                                     ULONGLONG counter) {
  for (int i = 0; i < IEEE80211_MAX_MISC_EVENT_HANDLERS; ++i) {
    const ieee80211_misc_event_table* t = vap->iv_misc_event_tables[i];
    if (t != nullptr && t->misc_replay_failure != nullptr)
      t->misc_replay_failure(vap->iv_misc_event_args[i], frame, key->wk_keyix, counter);
  }
}

// ----- tracked memory ------------------------------------------------------------------------------------------
void* ieee80211_crypto_alloc(ieee80211_radio*, SIZE_T size) {
  // Non-paged memory can be touched at DISPATCH_LEVEL. Without the raise-on-failure flag a failed
  // allocation returns null, which callers have to test.
  return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kCryptoTag);
}

void ieee80211_crypto_free(ieee80211_radio*, void* p) {
  if (p != nullptr) ExFreePoolWithTag(p, kCryptoTag);
}

// ----- node table ----------------------------------------------------------------------------------------------
ieee80211_node* ieee80211_crypto_find_node(ieee80211_radio* ic, const UCHAR* mac) {
  if (ic == nullptr) return nullptr;
  // Takes the first match; empty slots may lie between used ones.
  for (ieee80211_node* ni : ic->ic_seam_nodes)
    if (ni != nullptr && std::memcmp(ni->ni_macaddr, mac, IEEE80211_ADDR_LEN) == 0) return ni;
  return nullptr;
}

// The lookup above takes no reference, so there is nothing to drop here; callers still pair the
// two calls.
void ieee80211_crypto_free_node(ieee80211_node*) {}

void ieee80211_crypto_count_node(ieee80211_vap* vap, const UCHAR* wh, ULONG ieee80211_node_crypto_stats::*counter) {
  ieee80211_node* ni = ieee80211_crypto_find_node(vap->iv_ic, ieee80211_addr2(wh));
  // A sender that is not in the table is left uncounted.
  if (ni == nullptr) return;
  // The counter is a pointer to member, so the caller chooses which field of the node's statistics
  // goes up.
  ++(ni->ni_stats.*counter);
  ieee80211_crypto_free_node(ni);
}

// ----- vap debug printers and driver log -----------------------------------------------------------------------
namespace {
// Formats the caller's text first and prints the result through %s, so a percent sign in it is not
// taken as a format again. A null `mac` selects the line without an address. The caller keeps
// ownership of `ap` and ends it.
void crypto_vprint(ULONG level, const char* tag, const char* mac, const char* prefix, const char* fmt,
                   va_list ap) {
  char line[256];
  VkVsnprintf(line, sizeof(line), fmt, ap);
  if (mac != nullptr)
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, level, "%s:[%s] %s: %s", tag, mac, prefix, line);
  else
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, level, "%s: %s: %s", tag, prefix, line);
}
}  // namespace

// The vap and category go unused here, as the IEEE80211_DPRINTF macro has tested them before the
// call.
void crypto_seam_vap_dprintf(ieee80211_vap*, ULONG level, ULONG, const char* prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  crypto_vprint(level, "vap", nullptr, prefix, fmt, ap);
  va_end(ap);
}

void crypto_seam_vap_note_mac(ieee80211_vap*, ULONG level, ULONG, const char* prefix, const UCHAR* mac,
                            const char* fmt, ...) {
  // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  va_list ap;
  va_start(ap, fmt);
  crypto_vprint(level, "vap", text, prefix, fmt, ap);
  va_end(ap);
}

void ieee80211_crypto_log0(const char* prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  crypto_vprint(0, "MP", nullptr, prefix, fmt, ap);
  va_end(ap);
}

ULONG ieee80211_crypto_uptime_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  // Keeps the low 32 bits, so the value wraps after about 49.7 days. Elapsed time should be taken
  // by unsigned subtraction, which survives one wrap: 0x10 - 0xFFFFFFF0 gives 32 ms.
  return (ULONG)t.QuadPart;
}
