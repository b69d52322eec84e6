// The protocol offloads the firmware runs while the host sleeps: ARP and neighbour-solicitation answers and the
// group-key rekey, kept in the WoW record, installed around a WoW sleep, and the firmware's GTK status with the
// refreshed integrity group key it brings back.
#include <cstring>

#include "datapath/ol_txrx.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/ol_wow.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_ids.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "umac/core/cmac.h"

namespace {

using namespace ol_wow_detail;

// Windows status codes that share a return value with 1 for sent and 0 for not sent. Both are
// non-zero, so a non-zero result alone does not prove that a command went out.
constexpr ULONG kNoBuffer = 0xC000009Au;
constexpr ULONG kInvalidParameter = 0xC000000Du;
constexpr ULONG kTagArrayStruc = 18;
// Byte layout of the ARP/NS command: a 12-byte fixed part, an array header at 12, two 80-byte NS
// tuples from 16 to 176, a second array header at 176, then two 24-byte ARP tuples from 180 to
// 228. The tables are packed end to end, so changing one size moves everything after it.
constexpr ULONG kArpNsLength = 228, kNsTupleAt = 16, kNsTupleSize = 80, kArpTupleAt = 180, kArpTupleSize = 24;
// Bits of a tuple's flags word. The MAC and remote bits are set separately from the valid bit, so
// a tuple can be valid while leaving either address unspecified.
constexpr ULONG kTupleValid = 1, kTupleMacValid = 2, kTupleRemoteValid = 4;
constexpr ULONG kStationOpmode = 3;
// State-flag bits 5 and 6: the vap does not take the group key. Bit 7 is left out: it marks every station vap,
// so testing it too would pass over the very vaps whose keys the firmware renewed.
constexpr ULONG kVapSkipFlags = 0x60u;

bool AllZero(const UCHAR* p, ULONG n) {
  for (ULONG i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}
ULONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  // The millisecond count is cut to 32 bits. Unsigned subtraction of two readings still gives the
  // right interval across a wrap, so compare differences and not the readings themselves.
  return (ULONG)t.QuadPart;
}

// Every station vdev of the data path whose vap takes the group key, in list order, by id. The ids are taken under
// the lock the vdevs' creation and deletion take (a vdev may be deleted as soon as it is let go); the vaps are looked
// up afterwards, outside it.
template <class F>
void ForEachKeyVdev(ol_cvn_softc* scn, F f) {
  ol_txrx_pdev* pdev = scn->txrx_pdev;
  if (pdev == nullptr) return;
  constexpr ULONG kMaxIds = 256;  // vdev ids are one octet
  UCHAR ids[kMaxIds];
  ULONG n = 0;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  // The bound on n keeps the walk inside ids even if the list holds more station vdevs than the
  // array has room for; the surplus is passed over.
  for (PLIST_ENTRY e = pdev->vdev_list.Flink; e != &pdev->vdev_list && n < kMaxIds; e = e->Flink) {
    auto* vdev = CONTAINING_RECORD(e, ol_txrx_vdev, vdev_list_elem);
    if (vdev->opmode == kStationOpmode) ids[n++] = vdev->vdev_id;
  }
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  for (ULONG i = 0; i < n; i++) {
    ieee80211_vap* vap = ol_cvn_get_vap_by_vdev_id(&scn->radio, ids[i]);
    // The vap may have gone since the lock was released, so a failed lookup skips that id and the
    // walk goes on.
    if (vap == nullptr || (ieee80211_vap_flags_ext2(vap) & kVapSkipFlags) != 0) continue;
    // The callback steers the walk: false ends it at this vap, true moves on to the next.
    if (!f(ids[i], vap)) return;
  }
}

// The empty ARP/NS table: every tuple keeps its header and all-zero fields.
void EmptyArpNs(WmiCmd& cmd) {
  // A TLV length leaves out its own 4-byte header: the 12-byte fixed part says 8, an 80-byte NS
  // tuple 76 and a 24-byte ARP tuple 20. The array headers count the whole tuples behind them, 160
  // and 48 bytes.
  cmd.Put(0, Tlv(0x7B, 8));
  cmd.Put(12, Tlv(kTagArrayStruc, 2 * kNsTupleSize));
  for (ULONG i = 0; i < 2; i++) cmd.Put(kNsTupleAt + i * kNsTupleSize, Tlv(0x7D, kNsTupleSize - 4));
  cmd.Put(176, Tlv(kTagArrayStruc, 2 * kArpTupleSize));
  for (ULONG i = 0; i < 2; i++) cmd.Put(kArpTupleAt + i * kArpTupleSize, Tlv(0x7C, kArpTupleSize - 4));
}

// Builds and sends one GTK offload command for the vdev that ol_wow_get_gtk_vdev picks. Returns 1
// when sent, 0 when the send fails and kNoBuffer when no buffer could be had. With null keys the
// key and counter fields are not filled in, which is how the disable and status requests use it.
ULONG GtkCommand(ol_cvn_softc* scn, ULONG flags, const ol_wow_info* keys, PCSTR fn) {
  WmiCmd cmd(scn->wmi_handle, 52);
  if (!cmd.ok()) {
    OL_LOG("%s:(WOW) GTK buf alloc failed\n", fn);
    return kNoBuffer;
  }
  cmd.Put(0, Tlv(0x5B, 48));
  cmd.Put(4, ol_wow_get_gtk_vdev(scn));
  cmd.Put(8, flags);
  if (keys != nullptr) {
    // The command wants the KEK ahead of the KCK, the reverse of their order in the WoW record, so
    // the two cannot be copied as one block. The fields run 12 to 28, 28 to 44 and 44 to 52, which
    // fills the buffer exactly.
    cmd.PutBytes(12, keys->kek, 16);
    cmd.PutBytes(28, keys->kck, 16);
    cmd.PutBytes(44, &keys->replay_counter, 8);
  }
  return cmd.Send(WMI_GTK_OFFLOAD_CMDID) == 0 ? 1 : 0;
}

}  // namespace

ULONG ol_wow_get_gtk_vdev(ol_cvn_softc* scn) {
  // Signed, so that -1 for "none found" stays distinct from vdev id 0, which is a valid answer.
  LONG found = -1;
  ForEachKeyVdev(scn, [&](UCHAR vdev_id, ieee80211_vap*) {
    found = vdev_id;
    // Stops the walk, so the first matching station vdev in list order wins.
    return false;
  });
  if (found >= 0) return (ULONG)found;
  OL_LOG("(WOW) GTK offload can not get the correct vdev id and Use the default id 0 replaced.\n");
  return 0;
}

// Forgets the keys, id and counter handed down by the host. The status fields brought back by the
// firmware, including the integrity group key, are left as they are.
VOID ol_wowoffload_clear_gtk_info(ol_cvn_softc* scn) {
  ol_wow_info* w = Info(scn);
  if (w == nullptr) return;
  OL_LOG("(WOW) clear GTK key info\n");
  w->gtk_valid = 0;
  w->gtk_id = 0;
  // Key material is wiped with the secure variant because the compiler may drop an ordinary memset
  // whose result is not read.
  RtlSecureZeroMemory(w->kck, sizeof(w->kck));
  RtlSecureZeroMemory(w->kek, sizeof(w->kek));
  w->replay_counter = 0;
}

// ARP, NS and GTK entries share one id space here: the tables are searched in that order and the
// first match is removed, one entry per call. Returns 1 when something was removed, otherwise 0.
LONG_PTR ol_wowoffload_remove_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG id = Arg<ULONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) return 0;
  for (ol_wow_arp_entry& e : w->arp) {
    // A cleared slot has id 0, so the valid test keeps an empty slot from matching a request for
    // id 0.
    if (e.valid && e.id == id) {
      std::memset(&e, 0, sizeof(e));
      OL_LOG("(WOW) Remove ARP offload id:%08X\n", id);
      return 1;
    }
  }
  for (ol_wow_ns_entry& e : w->ns) {
    if (e.valid && e.id == id) {
      std::memset(&e, 0, sizeof(e));
      OL_LOG("(WOW) Remove NS offload id:%08X\n", id);
      return 1;
    }
  }
  if (w->gtk_id == id) {
    ol_wowoffload_clear_gtk_info(scn);
    OL_LOG("(WOW) Remove GTK offload id:%08X\n", id);
    return 1;
  }
  return 0;
}

namespace {

// Stores an ARP or NS entry under the id: any entry with the id is removed first; 1 stored, 0 when the table is
// full (the old entry is gone all the same).
template <class Entry, size_t N, class Fill>
LONG_PTR SetOffloadEntry(void* p, va_list& ap, Entry (ol_wow_info::*table)[N], PCSTR fn, PCSTR missing, PCSTR added,
                         Fill fill) {
  const ULONG id = Arg<ULONG>(ap);
  const auto* record = Arg<const UCHAR*>(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) {
    OL_LOG(missing, fn);
    return 0;
  }
  if (record == nullptr) return 0;
  // The removal searches all the offload kinds, so storing an ARP entry under an id held by an NS
  // or GTK entry drops that one. The cast matters: Arg reads every variadic word at pointer width,
  // so the id has to be passed at that width.
  ol_wowoffload_remove_info(scn, (ULONG_PTR)id);
  for (Entry& e : w->*table) {
    if (e.valid) continue;
    OL_LOG(added, id);
    e.valid = 1;
    e.id = id;
    fill(e, record);
    return 1;
  }
  return 0;
}

}  // namespace

LONG_PTR ol_wowoffload_set_arp_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const LONG_PTR r = SetOffloadEntry(p, ap, &ol_wow_info::arp, "ol_wowoffload_set_arp_info",
                                     "%s: scn->scn_wowInfo is NULL", "(WOW) Add ARP offload id:%08X\n",
                                     [](ol_wow_arp_entry& e, const UCHAR* r) {
                                       // The first four bytes of the caller's record are not read.
                                       // The three fields then end at 18, which is
                                       // OL_WOW_ARP_RECORD_SIZE.
                                       std::memcpy(e.remote_ipv4, r + 4, 4);
                                       std::memcpy(e.host_ipv4, r + 8, 4);
                                       std::memcpy(e.mac, r + 12, 6);
                                     });
  va_end(ap);
  return r;
}

LONG_PTR ol_wowoffload_set_ns_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const LONG_PTR r = SetOffloadEntry(p, ap, &ol_wow_info::ns, "ol_wowoffload_set_ns_info", "%s: wowInfo is NULL",
                                     "(WOW) Add NS offload id:%08X\n", [](ol_wow_ns_entry& e, const UCHAR* r) {
                                       // Here too the first four bytes are skipped, and the second
                                       // target address ends at 58 + 16 = 74, which is
                                       // OL_WOW_NS_RECORD_SIZE.
                                       std::memcpy(e.remote_ipv6, r + 4, 16);
                                       std::memcpy(e.solicited_node_ipv6, r + 20, 16);
                                       std::memcpy(e.mac, r + 36, 6);
                                       std::memcpy(e.target_ipv6[0], r + 42, 16);
                                       std::memcpy(e.target_ipv6[1], r + 58, 16);
                                     });
  va_end(ap);
  return r;
}

LONG_PTR ol_wowoffload_add_gtk_info(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG id = Arg<ULONG>(ap);
  const auto* kck = Arg<const UCHAR*>(ap);
  const auto* kek = Arg<const UCHAR*>(ap);
  const auto replay = Arg<ULONGLONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  // Checked before the removal below, so a call with a missing key leaves the present entry
  // untouched.
  if (w == nullptr || kck == nullptr || kek == nullptr) return 0;
  ol_wowoffload_remove_info(scn, (ULONG_PTR)id);
  OL_LOG("(WOW) Add GTK offload id:%08X\n", id);
  // There is a single GTK slot, so keys added under a new id replace those stored under another
  // id.
  std::memcpy(w->kck, kck, 16);
  std::memcpy(w->kek, kek, 16);
  w->replay_counter = replay;
  w->gtk_valid = 1;
  w->gtk_id = id;
  return 1;
}

// Sends the whole ARP/NS table in one command, built from the WoW record. A kind whose flag is
// clear, or which has no valid entries, goes out as empty tuples, so the command is sent even with
// nothing to offload. Returns 1 when sent, 0 when the send fails, or one of the two status codes.
LONG_PTR ol_wowoffload_install_arp_ns_info_to_target(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG flags = Arg<ULONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) {
    OL_LOG("%s: wowInfo is NULL", "ol_wowoffload_install_arp_ns_info_to_target");
    return kInvalidParameter;
  }
  WmiCmd cmd(scn->wmi_handle, kArpNsLength);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", "ol_wowoffload_install_arp_ns_info_to_target");
    return kNoBuffer;
  }
  EmptyArpNs(cmd);
  bool ns_filled = false, arp_filled = false;
  for (ULONG i = 0; i < OL_WOW_OFFLOAD_ENTRIES; i++) {
    const ol_wow_ns_entry& e = w->ns[i];
    if (!(flags & OL_WOW_FLAG_NS_OFFLOAD) || !e.valid) continue;
    // Entry i goes to tuple i without closing gaps: the second NS entry starts at 16 + 80 = 96
    // even when the first is unused.
    const ULONG at = kNsTupleAt + i * kNsTupleSize;
    ULONG f = kTupleValid;
    cmd.PutBytes(at + 8, e.target_ipv6[0], 16);
    cmd.PutBytes(at + 24, e.target_ipv6[1], 16);
    cmd.PutBytes(at + 40, e.solicited_node_ipv6, 16);
    cmd.PutBytes(at + 56, e.remote_ipv6, 16);
    // An all-zero remote address means none was given, so its bit stays clear; the MAC address
    // below is treated the same way.
    if (!AllZero(e.remote_ipv6, 16)) f |= kTupleRemoteValid;
    const UCHAR* t0 = e.target_ipv6[0];
    const UCHAR* t1 = e.target_ipv6[1];
    OL_LOG("NS offload enabled [%d][0]: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", i,
           t0[0], t0[1], t0[2], t0[3], t0[4], t0[5], t0[6], t0[7], t0[8], t0[9], t0[10], t0[11], t0[12], t0[13], t0[14],
           t0[15]);
    OL_LOG("                   [%d][1]: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", i,
           t1[0], t1[1], t1[2], t1[3], t1[4], t1[5], t1[6], t1[7], t1[8], t1[9], t1[10], t1[11], t1[12], t1[13], t1[14],
           t1[15]);
    cmd.PutBytes(at + 72, e.mac, 6);
    if (!AllZero(e.mac, 6)) f |= kTupleMacValid;
    // Written last because the flags word is only complete once both optional addresses have been
    // examined.
    cmd.Put(at + 4, f);
    ns_filled = true;
  }
  for (ULONG i = 0; i < OL_WOW_OFFLOAD_ENTRIES; i++) {
    const ol_wow_arp_entry& e = w->arp[i];
    if (!(flags & OL_WOW_FLAG_ARP_OFFLOAD) || !e.valid) continue;
    // The second ARP tuple starts at 180 + 24 = 204 and ends at 228, the end of the buffer. Inside
    // a tuple the host address at 8 comes before the remote at 12, the reverse of the WoW record.
    const ULONG at = kArpTupleAt + i * kArpTupleSize;
    ULONG f = kTupleValid;
    cmd.PutBytes(at + 12, e.remote_ipv4, 4);
    if (!AllZero(e.remote_ipv4, 4)) f |= kTupleRemoteValid;
    cmd.PutBytes(at + 8, e.host_ipv4, 4);
    OL_LOG("ARP offload enabled [%d]: %d.%d.%d.%d\n", i, e.host_ipv4[0], e.host_ipv4[1], e.host_ipv4[2],
           e.host_ipv4[3]);
    cmd.PutBytes(at + 16, e.mac, 6);
    if (!AllZero(e.mac, 6)) f |= kTupleMacValid;
    cmd.Put(at + 4, f);
    arp_filled = true;
  }
  if (!arp_filled) OL_LOG("ARP offload disabled\n");
  if (!ns_filled) OL_LOG("NS offload disabled\n");
  return cmd.Send(WMI_SET_ARP_NS_OFFLOAD_CMDID) == 0 ? 1 : 0;
}

LONG_PTR ol_wowoffload_install_gtk_info_to_target(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const LONG disable = Arg<LONG>(ap);
  va_end(ap);
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  // Enabling needs stored keys. Without a WoW record or a valid GTK entry, a request to enable
  // falls through and sends the disable command instead.
  if (disable == 0 && w != nullptr && w->gtk_valid) {
    OL_LOG("WOW(GTK) install the rekey info with replay counter: %u %u.\n", (ULONG)w->replay_counter,
           (ULONG)(w->replay_counter >> 32));
    return GtkCommand(scn, OL_GTK_OFFLOAD_ENABLE, w, "ol_wowoffload_install_gtk_info_to_target");
  }
  return GtkCommand(scn, OL_GTK_OFFLOAD_DISABLE, nullptr, "ol_wowoffload_install_gtk_info_to_target");
}

// Asks the firmware for its GTK status and waits for wowoffload_gtk_status_event to store it in
// the WoW record. Returns 1 when the status has arrived, 0 without a valid GTK entry, on a failed
// send or on timeout, and kNoBuffer when no buffer could be had. It sleeps, so it must run at
// passive level.
LONG_PTR ol_wowoffload_get_gtk_info_from_target(void* p, ...) {
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr || !w->gtk_valid) return 0;
  // Cleared before the request goes out: the event handler ignores a status while the flag is set,
  // and a flag left from an earlier status would end the wait at once. Clearing it after the send
  // could wipe out a quick answer.
  __atomic_store_n(&w->rekey_info_received, 0u, __ATOMIC_RELEASE);
  const ULONG sent = GtkCommand(scn, OL_GTK_OFFLOAD_REQUEST_STATUS, nullptr, "ol_wowoffload_get_gtk_info_from_target");
  if (sent == kNoBuffer) return kNoBuffer;
  if (sent == 0) {
    OL_LOG("(WOW) GTK Send offload request status wmi failed.\n");
    return 0;
  }
  const ULONG start = UptimeMs();
  NdisMSleep(1000);
  // NdisMSleep takes microseconds, so this polls about once a millisecond until more than 200 ms
  // have passed. The acquire load pairs with the handler's release store, so the status fields are
  // visible once the flag reads 1.
  while (__atomic_load_n(&w->rekey_info_received, __ATOMIC_ACQUIRE) == 0) {
    NdisMSleep(1000);
    if (UptimeMs() - start > OL_WOW_GTK_STATUS_WAIT_MS) {
      OL_LOG("(WOW) GTK offload get time out to wait the staus event from target.\n");
      __atomic_store_n(&w->rekey_info_received, 0u, __ATOMIC_RELEASE);
      return 0;
    }
  }
  OL_LOG("(WOW) GTK Send offload request status wmi got within time frame.\n");
  __atomic_store_n(&w->rekey_info_received, 0u, __ATOMIC_RELEASE);
  return 1;
}

int wowoffload_gtk_status_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID) {
  if (params == nullptr || params->data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  ol_wow_info* w = Info(scn);
  // A missing WoW record counts as already received, so the test below turns the event away before
  // w is used.
  const ULONG received = w != nullptr ? __atomic_load_n(&w->rekey_info_received, __ATOMIC_ACQUIRE) : 1;
  if (length < OL_WOW_GTK_STATUS_SIZE || received != 0) {
    OL_LOG("%s: len: %d, sizeof(WMI_GTK_OFFLOAD_STATUS_EVENT_fixed_param): %d, rekey_info->rekey_info_received: %d",
           "wowoffload_gtk_status_event", length, OL_WOW_GTK_STATUS_SIZE, received);
    return 0;
  }
  const auto* s = (const UCHAR*)params->data;
  ULONG vdev_id, refreshes;
  // The fields are copied out bytewise because the event data is not assumed to be aligned.
  std::memcpy(&vdev_id, s + 4, 4);
  std::memcpy(&refreshes, s + 12, 4);
  std::memcpy(&w->status_replay_counter, s + 16, 8);
  w->igtk_keyix = s[24];
  // Clamped to the 32 bytes of igtk_key. A reported length of 40 is stored as 32, and the copy
  // below then ends at 32 + 32 = 64, still within the minimum length checked above.
  w->igtk_keylength = s[25] > OL_WOW_IGTK_KEY_MAX ? (UCHAR)OL_WOW_IGTK_KEY_MAX : s[25];
  ULONGLONG pn = 0;
  // The packet number is six bytes, lowest first, so the loop starts from the highest. Bytes 01 02
  // 00 00 00 00 give 2 after the second-last step, then (2 << 8) | 1 = 513.
  for (int i = 5; i >= 0; i--) pn = (pn << 8) | s[26 + i];
  w->igtk_pn = pn;
  // Clears the old key first, so a shorter new one is not followed by bytes of its predecessor.
  std::memset(w->igtk_key, 0, sizeof(w->igtk_key));
  std::memcpy(w->igtk_key, s + 32, w->igtk_keylength);
  // Set after all the status fields, since the waiting thread may read them as soon as it sees the
  // flag.
  __atomic_store_n(&w->rekey_info_received, 1u, __ATOMIC_RELEASE);
  OL_LOG("%s: ul_data->igtk_keyix: %d, ul_data->igtk_keylength: %d", "wowoffload_gtk_status_event", w->igtk_keyix,
         w->igtk_keylength);
  OL_LOG("(WOW) GTK got target status successfuly with replaycouter %d.", (ULONG)w->status_replay_counter);
  OL_LOG("Vdev %d refresh GTK %d times exchanges since last set operation.\n", vdev_id, refreshes);
  return 1;
}

LONG_PTR ol_wow_update_igtk(void* p, ...) {
  ol_cvn_softc* scn = Softc(p);
  ol_wow_info* w = Info(scn);
  if (w == nullptr) return 0;
  // Index and length must both be zero to mean no refresh; a key with index 0 and a non-zero
  // length is still handed on.
  if (w->igtk_keyix == 0 && w->igtk_keylength == 0) {
    OL_LOG("No igtk refresh in this wow!\n");
    return 0;
  }
  ForEachKeyVdev(scn, [&](UCHAR, ieee80211_vap* vap) {
    ieee80211_set_igtk_from_fw(vap, w->igtk_keyix, w->igtk_keylength, w->igtk_pn, 1, w->igtk_key);
    // Keeps the walk going, so each vap that takes the group key gets the new one, unlike the vdev
    // lookup, which stops at the first.
    return true;
  });
  return 0;
}

// The answer goes out through the caller's buffer and the return value is 0 in every case. Kinds 0
// and 1 write 8 bytes and kind 2 writes 4, so the buffer must match the kind; other kinds leave it
// untouched.
LONG_PTR ol_wowoffload_get_param(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  auto* out = Arg<PVOID>(ap);
  const LONG kind = Arg<LONG>(ap);
  va_end(ap);
  ol_wow_info* w = Info(Softc(p));
  if (out == nullptr) return 0;
  if (kind == 0) {
    const ULONGLONG v = w != nullptr ? w->status_replay_counter : 0;
    std::memcpy(out, &v, 8);
  } else if (kind == 1) {
    std::memset(out, 0, 8);
  } else if (kind == 2) {
    std::memset(out, 0, 4);
  }
  return 0;
}

// ----- Single-address ARP and NS offload commands -------------------------------------------------------------------

namespace {
// Sends a table with at most one address of each kind, always in the first tuple; a null pointer
// leaves that kind empty. The command carries both tables, so setting one address sends the other
// kind as empty. The result of the send is returned as it is, so 0 is success here, whereas
// ol_wowoffload_install_arp_ns_info_to_target returns 1.
ULONG SendSingleArpNs(ol_cvn_softc* scn, PCSTR fn, const UCHAR* ipv4, const UCHAR* ipv6) {
  WmiCmd cmd(scn->wmi_handle, kArpNsLength);
  if (!cmd.ok()) {
    OL_LOG("%s:buf alloc failed\n", fn);
    return kNoBuffer;
  }
  EmptyArpNs(cmd);
  if (ipv4 != nullptr) {
    cmd.Put(kArpTupleAt + 4, kTupleValid);
    cmd.PutBytes(kArpTupleAt + 8, ipv4, 4);
  }
  if (ipv6 != nullptr) {
    cmd.Put(kNsTupleAt + 4, kTupleValid);
    cmd.PutBytes(kNsTupleAt + 8, ipv6, 16);
  }
  return cmd.Send(WMI_SET_ARP_NS_OFFLOAD_CMDID);
}
}  // namespace

LONG_PTR ol_wow_enable_arp_offload(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const ULONG address = Arg<ULONG>(ap);
  va_end(ap);
  // Puts the most significant byte first whatever the host's byte order: 0x0A0B0C0D becomes 0A 0B
  // 0C 0D.
  const UCHAR wire[4] = {(UCHAR)(address >> 24), (UCHAR)(address >> 16), (UCHAR)(address >> 8), (UCHAR)address};
  return SendSingleArpNs(Softc(p), "ol_wow_enable_arp_offload", wire, nullptr);
}

LONG_PTR ol_wow_enable_ndp_offload(void* p, ...) {
  va_list ap;
  va_start(ap, p);
  const auto* address = Arg<const UCHAR*>(ap);
  va_end(ap);
  static const UCHAR kNone[16] = {};
  // A null pointer would tell SendSingleArpNs to leave the NS tuple out, so a missing address is
  // replaced by sixteen zero bytes and the tuple is still marked valid.
  return SendSingleArpNs(Softc(p), "ol_wow_enable_ndp_offload", nullptr, address != nullptr ? address : kNone);
}

LONG_PTR ol_wow_reset_arp_ndp(void* p, ...) {
  // With neither address given, the table goes out with no tuple marked valid. The entries in the
  // WoW record are not touched, so a later install can send them again.
  return SendSingleArpNs(Softc(p), "ol_wow_reset_arp_ndp", nullptr, nullptr);
}
