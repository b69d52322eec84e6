// The protocol group-owner side.
#include "umac/p2p/p2p_prot_go.h"

#include <cstdarg>
#include <cstring>

#include "umac/core/node.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/p2p/p2p_base.h"
#include "umac/p2p/p2pbuf.h"

#define PGO_PRINT(pg, ...) IEEE80211_DPRINTF((pg)->vap, P2P_PROT_CAT, __VA_ARGS__)
#define PGO_PRINT_CAT(vap, cat, ...) IEEE80211_DPRINTF((vap), (cat), __VA_ARGS__)

namespace {

constexpr size_t kProtGoHdr = 24;
constexpr uint8_t kCatFrames = 63;
constexpr uint8_t kCatDisc = 19;
constexpr uint32_t kDiscFrameMax = 2347;

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]
#define MAC_FMT_X "%x:%x:%x:%x:%x:%x"

// A GO Discoverability Request on the air. The record is the request's until one of two things answers it: the
// send's completion, or the group owner's deletion (a deleted vap's frames complete unheard). Both take the record
// off the list of requests on the air first, under the list's own lock, so whichever comes second finds nothing.
// The completion names its record by a number, not by its address: the record may be gone by then.
struct go_disc_tx {
  go_disc_tx* next;
  uint64_t id;
  ieee80211_vap* vap;
  NIC_DEV* osdev;
  uint32_t size;
  uint32_t len;
  uint8_t body[kDiscFrameMax];
  p2p_dev_disc_request* req;
};

// The list outlives every group owner and protocol side (their records can outlive them); zero is its free state.
NDIS_SPIN_LOCK g_disc_lock;
go_disc_tx* g_disc_on_air;
uint64_t g_disc_next_id;

// Takes the record with that id off the list; null when it was answered already.
go_disc_tx* take_disc(uint64_t id) {
  NdisAcquireSpinLock(&g_disc_lock);
  go_disc_tx** link = &g_disc_on_air;
  while (*link != nullptr && (*link)->id != id) link = &(*link)->next;
  go_disc_tx* rec = *link;
  if (rec != nullptr) *link = rec->next;
  NdisReleaseSpinLock(&g_disc_lock);
  return rec;
}

void finish_disc(go_disc_tx* rec, int failed) {
  p2p_prot_finish_dev_disc_req(rec->req, failed);
  ieee80211_osdev_free(rec->osdev, rec);
}

void free_member(NIC_DEV* osdev, p2p_prot_go_member* m) {
  if (m->info != nullptr) ieee80211_osdev_free(osdev, m->info);
  ieee80211_osdev_free(osdev, m);
}

p2p_prot_go_member* find_member(ieee80211_p2p_prot_go* pg, const uint8_t* mac) {
  for (p2p_prot_go_member* m = pg->members; m != nullptr; m = m->next) {
    if (memcmp(m->if_addr, mac, 6) == 0) return m;
  }
  return nullptr;
}

// The MLME table: only the two (re)association indications, (arg, MAC address, status, request frame, prepared
// response frame); the request from its 802.11 header on.
void indication(bool reassoc, void* arg, va_list ap) {
  const auto* mac = va_arg(ap, const UCHAR*);
  const auto status = static_cast<uint16_t>(va_arg(ap, ULONG));
  const auto* request = va_arg(ap, mgmt_buf*);
  if (request == nullptr) return;
  reassoc_indication(static_cast<ieee80211_p2p_prot_go*>(arg), mac, status, request->data,
                     static_cast<uint32_t>(request->length), reassoc ? 1 : 0);
}
void prot_go_assoc_indication(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  indication(false, arg, ap);
  va_end(ap);
}
void prot_go_reassoc_indication(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  indication(true, arg, ap);
  va_end(ap);
}

ieee80211_mlme_event_table make_table() {
  ieee80211_mlme_event_table t{};
  t.mlme_assoc_indication = prot_go_assoc_indication;
  t.mlme_reassoc_indication = prot_go_reassoc_indication;
  return t;
}
const ieee80211_mlme_event_table kMlmeTable = make_table();

// Capability, Device Info and Group Info, under the lock.
void add_group_attrs(ieee80211_p2p_prot_go* pg, p2pbuf* b) {
  NdisAcquireSpinLock(&pg->lock);
  p2pbuf_add_capability(b, pg->dev_capab, pg->group_capab);
  p2pbuf_add_device_info(b, pg->dev_addr, pg->device_name, pg->device_name_len, pg->config_methods,
                         pg->pri_dev_type, pg->num_sec_dev_types, pg->sec_dev_types);
  p2pbuf_add_group_info(b, pg);
  NdisReleaseSpinLock(&pg->lock);
}

// Builds the element into a fresh buffer of room octets, extra attributes appended; null when it does not fit.
uint8_t* build_probe_resp_ie(ieee80211_p2p_prot_go* pg, uint32_t room, const uint8_t* attrs, uint16_t attrs_len,
                             uint16_t* out_len) {
  auto* area = static_cast<uint8_t*>(ieee80211_osdev_zalloc(pg->osdev, room));
  if (area == nullptr) {
    PGO_PRINT(pg, "Error, mem alloc failed. len=%d.\n", room);
    return nullptr;
  }
  p2pbuf b;
  p2pbuf_init(&b, area, room);
  uint8_t* len_ptr = p2pbuf_add_ie_hdr(&b);
  add_group_attrs(pg, &b);
  if (attrs_len != 0 && b.remaining >= attrs_len && !p2pbuf_overflowed(&b)) {
    memcpy(b.pos, attrs, attrs_len);
    b.pos += attrs_len;
    b.remaining -= attrs_len;
  } else if (attrs_len != 0) {
    b.overflow = 1;
  }
  uint32_t total = 0;
  p2pbuf_update_ie_hdr(&b, len_ptr, &total);
  // A split element can need more room than the buffer has; the whole element is then withheld.
  if (p2pbuf_overflowed(&b) || p2pbuf_len(&b) > 0xFFFF) {
    PGO_PRINT(pg, "Error, P2P element does not fit. len=%d.\n", room);
    ieee80211_osdev_free(pg->osdev, area);
    return nullptr;
  }
  *out_len = static_cast<uint16_t>(p2pbuf_len(&b));
  return area;
}

void go_disc_complete(ieee80211_vap* vap, mgmt_buf* /*buf*/, void* arg, const UCHAR* /*a1*/, const UCHAR* /*a2*/,
                      const UCHAR* /*a3*/, ULONG flags) {
  if (flags == 0) {
    PGO_PRINT_CAT(vap, kCatFrames, "Sussessful - go discoverability frame\n");
  } else {
    PGO_PRINT_CAT(vap, kCatFrames, "Error, tx_flags %x - go discoverability frame\n", static_cast<uint32_t>(flags));
  }
  go_disc_tx* rec = take_disc(reinterpret_cast<ULONG_PTR>(arg));
  // Only a request the client acknowledged can have made it discoverable: the requester hears the real outcome.
  if (rec != nullptr) finish_disc(rec, flags != 0 ? 1 : 0);
}

NTSTATUS send_go_disc(ieee80211_vap* vap, NIC_DEV* osdev, const uint8_t* da, p2p_dev_disc_request* req) {
  auto* rec = static_cast<go_disc_tx*>(ieee80211_osdev_zalloc(osdev, sizeof(go_disc_tx)));
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  rec->size = sizeof(go_disc_tx);
  rec->osdev = osdev;
  rec->vap = vap;
  uint8_t* p = rec->body;
  *p++ = 0x7F;
  memcpy(p, P2P_OUI, 3);
  p += 3;
  *p++ = P2P_OUI_TYPE;
  *p++ = 3;  // GO Discoverability Request
  *p++ = 0;  // dialog token
  rec->len = static_cast<uint32_t>(p - rec->body);
  rec->req = req;
  NdisAcquireSpinLock(&g_disc_lock);
  const uint64_t id = ++g_disc_next_id;
  rec->id = id;
  rec->next = g_disc_on_air;
  g_disc_on_air = rec;
  NdisReleaseSpinLock(&g_disc_lock);
  // A refused send never completes: the record comes back here, and the caller answers the request.
  const NTSTATUS st = ieee80211_vap_send_action_frame(vap, da, vap->iv_myaddr, nullptr, rec->body, rec->len,
                                                      go_disc_complete, reinterpret_cast<void*>(ULONG_PTR{id}));
  if (st != STATUS_SUCCESS) {
    PGO_PRINT_CAT(vap, kCatFrames, "%s: Error=%d from ieee80211_vap_send_action_frame\n", __func__,
                  static_cast<int>(st));
    go_disc_tx* back = take_disc(id);
    if (back != nullptr) ieee80211_osdev_free(back->osdev, back);
  }
  return st;
}

// The first group owner's vap of the radio, and a use of its group owner opened while the iteration holds the vap.
struct find_go {
  ieee80211_vap* vap;
  ieee80211_p2p_go_use use;
};
void find_go_vap(void* arg, ieee80211_vap* vap) {
  auto* f = static_cast<find_go*>(arg);
  if (f->vap == nullptr && vap->iv_opmode == IEEE80211_M_HOSTAP && (vap->iv_create_flags & IEEE80211_P2PGO_VAP)) {
    f->vap = vap;
    f->use.open(vap);
  }
}

}  // namespace

int p2pbuf_add_group_info(p2pbuf* buf, ieee80211_p2p_prot_go* pg) {
  if (pg->members == nullptr) return 0;
  if (buf->overflow || buf->remaining < 3) {
    buf->overflow = 1;
    return -1;
  }
  uint8_t* attr = buf->pos;
  attr[0] = P2P_ATTR_GROUP_INFO;
  buf->pos += 3;
  buf->remaining -= 3;
  for (const p2p_prot_go_member* m = pg->members; m != nullptr; m = m->next) {
    // A descriptor's length is one octet: an info that cannot be described is left out.
    if (m->info == nullptr || m->info_len < 6 || m->info_len + 7 > 0xFF) continue;
    const uint64_t need = m->info_len + 8;
    if (buf->remaining < need) continue;
    uint8_t* p = buf->pos;
    *p++ = static_cast<uint8_t>(m->info_len + 7);
    memcpy(p, m->info, 6);
    p += 6;
    memcpy(p, m->if_addr, 6);
    p += 6;
    *p++ = m->dev_capab;
    memcpy(p, m->info + 6, m->info_len - 6);
    p += m->info_len - 6;
    buf->remaining -= static_cast<uint64_t>(p - buf->pos);
    buf->pos = p;
  }
  const auto len = static_cast<uint16_t>(buf->pos - attr - 3);
  attr[1] = static_cast<uint8_t>(len);
  attr[2] = static_cast<uint8_t>(len >> 8);
  return 0;
}

// ----- Attach and detach --------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_prot_go_attach(ieee80211_p2p_go* go) {
  ieee80211_vap* vap = go->vap;
  if (go->prot_go != nullptr) {
    PGO_PRINT_CAT(vap, P2P_PROT_CAT, "Error, already attached. handle=%p\n", static_cast<void*>(go->prot_go));
    return STATUS_INVALID_PARAMETER;
  }
  NIC_DEV* osdev = go->ic->ic_osdev;
  auto* pg = static_cast<ieee80211_p2p_prot_go*>(ieee80211_osdev_zalloc(osdev, sizeof(ieee80211_p2p_prot_go)));
  if (pg == nullptr) {
    PGO_PRINT_CAT(vap, P2P_PROT_CAT, "Unable to alloc memory. size=%d\n", static_cast<int>(sizeof(*pg)));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(pg, 0, sizeof(*pg));
  pg->osdev = osdev;
  pg->vap = vap;
  pg->go = go;
  pg->group_capab = P2P_GROUP_CAPAB_GROUP_OWNER;
  NdisAllocateSpinLock(&pg->lock);
  int rc = ieee80211_vap_register_mlme_events(vap, pg, &kMlmeTable);
  if (rc != 0) {
    PGO_PRINT(pg, "wlan_vap_register_mlme_event_handlers ret error=0x%x\n", rc);
  } else if ((rc = ieee80211_mlme_register_event_handler(vap, prot_go_mlme_event_callback, pg)) != 0) {
    PGO_PRINT_CAT(vap, 31, "ERROR, ieee80211_mlme_register_evet_handler failed\n");
    ieee80211_vap_unregister_mlme_events(vap, pg, &kMlmeTable);
  }
  if (rc != 0) {
    NdisFreeSpinLock(&pg->lock);
    ieee80211_osdev_free(osdev, pg);
    return STATUS_INVALID_PARAMETER;
  }
  // The group owner's lock guards its link to the side: the receive path follows it (probe requests, device
  // discoverability) while the port layer attaches and detaches.
  NdisAcquireSpinLock(&go->lock);
  go->prot_go = pg;
  NdisReleaseSpinLock(&go->lock);
  return STATUS_SUCCESS;
}

void wlan_p2p_prot_go_detach(ieee80211_p2p_go* go) {
  ieee80211_p2p_prot_go* pg = go->prot_go;
  if (pg == nullptr) {
    PGO_PRINT_CAT(go->vap, P2P_PROT_CAT, "Error, not attached. Nothing to do\n");
    return;
  }
  // Nothing that can still reach the side may find freed memory: the MLME's handlers go first, then the group
  // owner's link, and only then what they read.
  int rc = ieee80211_vap_unregister_mlme_events(pg->vap, pg, &kMlmeTable);
  if (rc != 0) PGO_PRINT(pg, "Error, wlan_vap_unregister_mlme_event_handlers ret error=0x%x\n", rc);
  rc = ieee80211_mlme_unregister_event_handler(pg->vap, prot_go_mlme_event_callback, pg);
  if (rc != 0) PGO_PRINT(pg, "Error, wlan_mlme_unregister_event_handlers ret error=0x%x\n", rc);
  NdisAcquireSpinLock(&go->lock);
  go->prot_go = nullptr;
  NdisReleaseSpinLock(&go->lock);
  if (p2p_prot_go_detach_hook != nullptr) p2p_prot_go_detach_hook(pg);
  NdisAcquireSpinLock(&pg->lock);
  p2p_prot_go_member* m = pg->members;
  pg->members = nullptr;
  uint8_t* sec = pg->sec_dev_types;
  pg->sec_dev_types = nullptr;
  pg->num_sec_dev_types = 0;
  NdisReleaseSpinLock(&pg->lock);
  if (sec != nullptr) ieee80211_osdev_free(pg->osdev, sec);
  while (m != nullptr) {
    p2p_prot_go_member* next = m->next;
    free_member(pg->osdev, m);
    m = next;
  }
  NdisFreeSpinLock(&pg->lock);
  ieee80211_osdev_free(pg->osdev, pg);
}

namespace {

// Takes off the list every record `mine` names and answers each as failed (the requester hears once).
template <typename Mine>
void fail_go_disc(Mine mine, const char* why) {
  go_disc_tx* taken = nullptr;
  NdisAcquireSpinLock(&g_disc_lock);
  for (go_disc_tx** link = &g_disc_on_air; *link != nullptr;) {
    go_disc_tx* rec = *link;
    if (!mine(rec)) {
      link = &rec->next;
      continue;
    }
    *link = rec->next;
    rec->next = taken;
    taken = rec;
  }
  NdisReleaseSpinLock(&g_disc_lock);
  while (taken != nullptr) {
    go_disc_tx* next = taken->next;
    IEEE80211_DPRINTF(taken->vap, kCatDisc, "GO disc to p2p client unanswered: %s\n", why);
    finish_disc(taken, 1);
    taken = next;
  }
}

}  // namespace

void p2p_prot_go_flush_go_disc(ieee80211_vap* vap) {
  fail_go_disc([vap](const go_disc_tx* rec) { return rec->vap == vap; }, "the group owner goes");
}

void p2p_prot_go_flush_dev_disc(ieee80211_p2p_prot* prot) {
  fail_go_disc([prot](const go_disc_tx* rec) { return p2p_dev_disc_req_prot(rec->req) == prot; },
               "the P2P device goes");
}

void (*p2p_prot_go_detach_hook)(ieee80211_p2p_prot_go* pg) = nullptr;

// ----- Parameters ---------------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_prot_go_set_param(ieee80211_p2p_go* go, uint32_t id, uint16_t value) {
  ieee80211_p2p_prot_go* pg = go->prot_go;
  if (pg == nullptr) {
    PGO_PRINT_CAT(go->vap, P2P_PROT_CAT, "Error, protocol module not attached.\n");
    return STATUS_INVALID_PARAMETER;
  }
  bool beacon = false;
  NdisAcquireSpinLock(&pg->lock);
  switch (id) {
    case WLAN_P2P_GO_CONFIG_METHODS:
      pg->config_methods = value;
      break;
    case WLAN_P2P_GO_DEVICE_CAPABILITY:
      pg->dev_capab = static_cast<uint8_t>(value);
      beacon = true;
      break;
    case WLAN_P2P_GO_GROUP_CAPABILITY:
      pg->group_capab = static_cast<uint8_t>(value | P2P_GROUP_CAPAB_GROUP_OWNER);
      beacon = true;
      break;
    case WLAN_P2P_GO_DEVICE_CAPABILITY_AUX:
      pg->dev_capab_aux = static_cast<uint8_t>(value);
      NdisReleaseSpinLock(&pg->lock);
      return STATUS_SUCCESS;
    case WLAN_P2P_GO_MAX_GROUP_LIMIT:
      pg->max_group_limit = static_cast<uint8_t>(value);
      NdisReleaseSpinLock(&pg->lock);
      return STATUS_SUCCESS;
    default:
      NdisReleaseSpinLock(&pg->lock);
      return STATUS_INVALID_PARAMETER;
  }
  NdisReleaseSpinLock(&pg->lock);
  wlan_p2p_prot_GO_update_probe_resp_ie(pg);
  if (beacon) wlan_p2p_prot_go_update_beacon_ie(pg);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_go_set_param_array(ieee80211_p2p_go* go, uint32_t id, uint8_t* buf, uint32_t len) {
  ieee80211_p2p_prot_go* pg = go->prot_go;
  if (pg == nullptr) {
    PGO_PRINT_CAT(go->vap, P2P_PROT_CAT, "Error, protocol module not attached.\n");
    return STATUS_INVALID_PARAMETER;
  }
  bool beacon = false;
  uint8_t* old = nullptr;
  NdisAcquireSpinLock(&pg->lock);
  switch (id) {
    case WLAN_P2P_GO_PRIMARY_DEVICE_TYPE:
      // The record holds one device type; a longer buffer is not copied past it.
      memcpy(pg->pri_dev_type, buf, len < sizeof(pg->pri_dev_type) ? len : sizeof(pg->pri_dev_type));
      break;
    case WLAN_P2P_GO_SECONDARY_DEVICE_TYPES:
      old = pg->sec_dev_types;
      pg->sec_dev_types = buf;
      pg->num_sec_dev_types = buf != nullptr ? static_cast<uint8_t>(len / 8 > 0xFF ? 0xFF : len / 8) : 0;
      break;
    case WLAN_P2P_GO_DEVICE_NAME: {
      // A device name is at most 32 octets; a longer one is cut there.
      const uint32_t n = buf == nullptr ? 0 : (len > P2P_MAX_DEVICE_NAME ? P2P_MAX_DEVICE_NAME : len);
      if (n != 0) memcpy(pg->device_name, buf, n);
      pg->device_name[n] = '\0';
      pg->device_name_len = n;
      break;
    }
    case WLAN_P2P_GO_DEVICE_ADDRESS:
      if (buf != nullptr && len >= 6) memcpy(pg->dev_addr, buf, 6);
      beacon = true;
      break;
    default:
      NdisReleaseSpinLock(&pg->lock);
      return STATUS_SUCCESS;
  }
  NdisReleaseSpinLock(&pg->lock);
  if (old != nullptr) ieee80211_osdev_free(pg->osdev, old);
  wlan_p2p_prot_GO_update_probe_resp_ie(pg);
  if (beacon) wlan_p2p_prot_go_update_beacon_ie(pg);
  return STATUS_SUCCESS;
}

// ----- Elements -----------------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_prot_GO_update_probe_resp_ie(ieee80211_p2p_prot_go* pg) {
  if (pg == nullptr) return STATUS_UNSUCCESSFUL;
  uint16_t len = 0;
  uint8_t* ie = build_probe_resp_ie(pg, P2P_PROT_GO_IE_ROOM, nullptr, 0, &len);
  if (ie == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ieee80211_p2p_go_store_proberesp_p2p_ie(pg->go, ie, len);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_GO_get_probe_resp_ie_with_attributes(ieee80211_p2p_go* go, const uint8_t* attrs,
                                                           uint16_t attrs_len, uint8_t** ie, uint16_t* ie_len) {
  if (go == nullptr) {
    ieee80211_dprintf_nv(1, P2P_PROT_CAT, __func__, "p2p_go_handle is NULL\n");
    return STATUS_INVALID_PARAMETER;
  }
  // Called on the receive path: the side is read under the group owner's lock, which its detach takes to unlink it.
  NdisAcquireSpinLock(&go->lock);
  ieee80211_p2p_prot_go* pg = go->prot_go;
  if (pg == nullptr) {
    NdisReleaseSpinLock(&go->lock);
    PGO_PRINT_CAT(go->vap, P2P_PROT_CAT, "h_prot_go is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }
  // The room is a 16-bit size; extra attributes that would overflow it cannot be carried.
  const uint16_t extra = attrs != nullptr ? attrs_len : 0;
  const uint32_t room = P2P_PROT_GO_IE_ROOM + static_cast<uint32_t>(extra);
  uint8_t* out = room <= 0xFFFF ? build_probe_resp_ie(pg, room, attrs, extra, ie_len) : nullptr;
  NdisReleaseSpinLock(&go->lock);
  if (room > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *ie = out;
  return STATUS_SUCCESS;
}

void wlan_p2p_prot_go_update_beacon_ie(ieee80211_p2p_prot_go* pg) {
  auto* area = static_cast<uint8_t*>(ieee80211_osdev_zalloc(pg->osdev, P2P_PROT_GO_BEACON_ATTRS));
  if (area == nullptr) {
    PGO_PRINT(pg, "Unable to alloc memory. size=%d\n", P2P_PROT_GO_BEACON_ATTRS);
    return;
  }
  static const uint8_t kZero[6] = {};
  p2pbuf b;
  p2pbuf_init(&b, area, P2P_PROT_GO_BEACON_ATTRS);
  NdisAcquireSpinLock(&pg->lock);
  p2pbuf_add_capability(&b, pg->dev_capab, pg->group_capab);
  const bool no_addr = memcmp(pg->dev_addr, kZero, 6) == 0;
  if (!no_addr) p2pbuf_add_device_id(&b, pg->dev_addr);
  NdisReleaseSpinLock(&pg->lock);
  if (no_addr) PGO_PRINT(pg, "P2P Device Address is all zero and not initialized.\n");
  wlan_p2p_go_set_p2p_ie(pg->go, area, p2pbuf_len(&b));
  PGO_PRINT(pg, "GO Protocol module: Beacon P2P sub-attributes update.\n");
}

// ----- Membership ---------------------------------------------------------------------------------------------------

void prot_go_mlme_event_callback(ieee80211_vap* vap, ieee80211_mlme_event* event, void* arg) {
  auto* pg = static_cast<ieee80211_p2p_prot_go*>(arg);
  const ULONG type = event->type;
  ieee80211_node* ni = event->ni;
  if (type != MLME_EVENT_NODE_JOIN && type != MLME_EVENT_NODE_LEAVE) return;
  const uint8_t* mac = ni != nullptr ? ni->ni_macaddr : nullptr;
  if (mac == nullptr) {
    ieee80211_dprintf_nv(1, P2P_PROT_CAT, __func__, "mac_addr is NULL\n");
    return;
  }
  if (memcmp(mac, vap->iv_myaddr, 6) == 0) return;
  NdisAcquireSpinLock(&pg->lock);
  if (type == MLME_EVENT_NODE_JOIN) {
    p2p_prot_go_member* m = find_member(pg, mac);
    if (m != nullptr) {
      NdisReleaseSpinLock(&pg->lock);
      PGO_PRINT(pg, "Warning: member exists! " MAC_FMT_X ". member=%p\n", MAC_ARGS(mac), static_cast<void*>(m));
      return;
    }
    m = static_cast<p2p_prot_go_member*>(ieee80211_osdev_zalloc(pg->osdev, sizeof(p2p_prot_go_member)));
    if (m == nullptr) {
      NdisReleaseSpinLock(&pg->lock);
      ieee80211_dprintf_nv(1, P2P_PROT_CAT, "prot_go_create_member", "OS_MALLOC failed, size=%d\n",
                           static_cast<int>(sizeof(p2p_prot_go_member)));
      return;
    }
    memset(m, 0, sizeof(*m));
    memcpy(m->if_addr, mac, 6);
    m->next = pg->members;
    pg->members = m;
    NdisReleaseSpinLock(&pg->lock);
    PGO_PRINT(pg, "Create new member " MAC_FMT_X ". member=%p\n", MAC_ARGS(mac), static_cast<void*>(m));
  } else {
    p2p_prot_go_member** link = &pg->members;
    while (*link != nullptr && memcmp((*link)->if_addr, mac, 6) != 0) link = &(*link)->next;
    p2p_prot_go_member* m = *link;
    if (m != nullptr) *link = m->next;
    NdisReleaseSpinLock(&pg->lock);
    if (m == nullptr) {
      PGO_PRINT(pg, "Error=0x%x in Removing member " MAC_FMT_X ".\n", 0xC000000Du, MAC_ARGS(mac));
      return;
    }
    free_member(pg->osdev, m);
    PGO_PRINT(pg, "Removed member " MAC_FMT_X ".\n", MAC_ARGS(mac));
  }
  wlan_p2p_prot_GO_update_probe_resp_ie(pg);
}

void reassoc_indication(ieee80211_p2p_prot_go* pg, const uint8_t* mac, uint16_t status, const uint8_t* frame,
                        uint32_t frame_len, int reassoc) {
  if (status != 0 || mac == nullptr || frame == nullptr) return;
  const uint32_t at = kProtGoHdr + (reassoc ? 10u : 4u);
  if (frame_len < at) {
    if (reassoc) {
      PGO_PRINT(pg, "Invalid Reassoc frame. len=%d too short.\n", frame_len);
    } else {
      PGO_PRINT(pg, "Invalid Assoc frame. len=%d too short.\n", frame_len);
    }
    return;
  }
  ieee80211_p2p_parsed_ie parsed{};
  if (ieee80211_p2p_parse_ies(pg->osdev, pg->vap, frame + at, frame_len - at, &parsed) != 0) {
    PGO_PRINT(pg, "Invalid Assoc/Reassoc frame. Ignored.\n");
    ieee80211_p2p_parse_free(&parsed);
    return;
  }
  if (parsed.p2p_device_info == nullptr) {
    PGO_PRINT(pg, "Error: no p2p device info in Assoc/Reassoc frame. Ignored.\n");
    ieee80211_p2p_parse_free(&parsed);
    return;
  }
  const uint64_t len = parsed.p2p_device_info_len;
  NdisAcquireSpinLock(&pg->lock);
  p2p_prot_go_member* m = find_member(pg, mac);
  if (m == nullptr) {
    NdisReleaseSpinLock(&pg->lock);
    PGO_PRINT(pg, "Error: member don't exists! " MAC_FMT_X ".\n", MAC_ARGS(mac));
    ieee80211_p2p_parse_free(&parsed);
    return;
  }
  m->dev_capab = parsed.capability != nullptr ? parsed.capability[0] : 0;
  if (m->info == nullptr || m->info_len < len) {
    if (m->info != nullptr) ieee80211_osdev_free(pg->osdev, m->info);
    m->info = static_cast<uint8_t*>(ieee80211_osdev_zalloc(pg->osdev, static_cast<ULONG>(len)));
    m->info_len = 0;
  }
  if (m->info == nullptr) {
    NdisReleaseSpinLock(&pg->lock);
    PGO_PRINT(pg, "Unable to alloc memory for client info. size=%d\n", static_cast<int>(len));
  } else {
    memcpy(m->info, parsed.p2p_device_info, len);
    m->info_len = len;
    NdisReleaseSpinLock(&pg->lock);
  }
  ieee80211_p2p_parse_free(&parsed);
  wlan_p2p_prot_GO_update_probe_resp_ie(pg);
}

// ----- Device discoverability ---------------------------------------------------------------------------------------

int p2p_prot_go_handle_device_discoverability_req(ieee80211_radio* ic, const uint8_t* dev_addr,
                                                  p2p_dev_disc_request* req) {
  find_go f{};
  wlan_iterate_vap_list(ic, find_go_vap, &f);
  ieee80211_p2p_go* go = f.use.get();
  // The side is read under the group owner's lock (its detach unlinks it under that lock); what the send needs is
  // copied out.
  ieee80211_p2p_prot_go* pg = nullptr;
  ieee80211_vap* vap = nullptr;
  NIC_DEV* osdev = nullptr;
  uint8_t if_addr[6];
  bool found = false;
  if (go != nullptr) {
    NdisAcquireSpinLock(&go->lock);
    pg = go->prot_go;
    if (pg != nullptr) {
      vap = pg->vap;
      osdev = pg->osdev;
      NdisAcquireSpinLock(&pg->lock);
      for (const p2p_prot_go_member* m = pg->members; m != nullptr; m = m->next) {
        if (m->info != nullptr && m->info_len >= 6 && memcmp(m->info, dev_addr, 6) == 0) {
          memcpy(if_addr, m->if_addr, 6);
          found = true;
          break;
        }
      }
      NdisReleaseSpinLock(&pg->lock);
    }
    NdisReleaseSpinLock(&go->lock);
  }
  if (pg == nullptr) {
    IEEE80211_IC_DPRINTF(ic, kCatDisc, "No found GO!\n");
    return -1;
  }
  if (!found) {
    IEEE80211_IC_DPRINTF(ic, kCatDisc, "No found p2p device " MAC_FMT "\n", MAC_ARGS(dev_addr));
    return -1;
  }
  // Sent inside the use of the group owner: its deletion, which silences the frames still on the air from its vap,
  // first waits for the use, so the request is on the list its flush answers, or never sent.
  const NTSTATUS st = send_go_disc(vap, osdev, if_addr, req);
  f.use.close();
  if (st != STATUS_SUCCESS) {
    IEEE80211_IC_DPRINTF(ic, kCatDisc, "Failed of sending GO disc to p2p client " MAC_FMT "\n", MAC_ARGS(if_addr));
    return -1;
  }
  IEEE80211_IC_DPRINTF(ic, kCatDisc, "Sending GO disc to p2p client " MAC_FMT "\n", MAC_ARGS(if_addr));
  return 0;
}
