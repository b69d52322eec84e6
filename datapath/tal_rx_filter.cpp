// Two per-frame steps of TAL receive: the port's packet filter (which received frames the platform sees) and the
// checksum information indicated with each frame, taken from the target's verdicts or checked in software.
//
// Frames are native Wi-Fi: a 24-byte 802.11 header and a 6-byte SNAP header, so the EtherType is at byte 30 and
// an IPv4 header at byte 32. A field the frame is too short to hold is not there.
#include <cstring>

#include "core/log.h"
#include "datapath/htt_rx.h"
#include "datapath/tal_rx.h"
#include "umac/core/vap.h"

namespace {

// Packet-filter bits.
constexpr ULONG kDirected = 0x1, kMulticast = 0x2, kAllMulticast = 0x4, kBroadcast = 0x8;
constexpr ULONG kPromiscuous = 0x20, kAllLocal = 0x10000;
constexpr ULONG kMgmtDirected = 0x20000, kMgmtBroadcast = 0x40000, kMgmtMulticast = 0x80000;
constexpr ULONG kMgmtAllMulticast = 0x100000, kMgmtPromiscuous = 0x200000;
constexpr ULONG kCtrlDirected = 0x800000, kCtrlBroadcast = 0x1000000, kCtrlPromiscuous = 0x2000000;
constexpr ULONG kVapFlagProtectedOnly = 1u << 25;
constexpr ULONG kOpmodeNoProbeRequests = 4, kOpmodeMonitor = 8;

// The L4 header is taken at a fixed offset: 32 + 20 = 52, an IPv4 header without options.
constexpr ULONG kEtherTypeAt = 30, kIpAt = 32, kIpHeader = 20, kL4At = kIpAt + kIpHeader;

// Checksum words.
constexpr ULONG kCsumStart = 7, kCsumTcpGood = 14, kCsumUdpGood = 21, kCsumFragmentGood = 56;
constexpr ULONG kCsumIpFailed = 0x4, kCsumIpGood = 0x20;

// Joins two bytes in network order, so 08 00 reads as 0x0800. It checks no length; callers make
// sure both bytes are inside the frame.
USHORT Be16(const UCHAR* p) { return (USHORT)(p[0] << 8 | p[1]); }

// The count is clamped to the slots the view has, and slots past the count are not read because
// they may hold stale bytes. An empty list matches nothing.
bool InList(const tal_rx_filter_view* v, const UCHAR* a) {
  ULONG n = v->mcast_count < TAL_RX_MCAST_MAX ? v->mcast_count : TAL_RX_MCAST_MAX;
  for (ULONG i = 0; i < n; i++) {
    if (std::memcmp(v->mcast[i], a, 6) == 0) return true;
  }
  return false;
}

// `index` counts 4-byte words, so index 8 reads bytes 32 to 35 of the frame's receive descriptor.
// The copy avoids any demand on its alignment.
ULONG DescWord(yvf_nbuf_t msdu, ULONG index) {
  ULONG w;
  std::memcpy(&w, (const UCHAR*)htt_rx_msdu_desc_retrieve(nullptr, msdu) + index * 4, 4);
  return w;
}

}  // namespace

// Nonzero means the platform sees the frame, 0 means it is dropped. Ten bytes is the least that
// holds the receiver address, at bytes 4 to 9.
ULONG tal_rx_filter_decide(const tal_rx_filter_view* v, const UCHAR* d, ULONG length) {
  if (d == nullptr || length < 10) return 0;
  ULONG f = v->packet_filter;
  const UCHAR* a1 = d + 4;
  static const UCHAR kAllOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool broadcast = std::memcmp(a1, kAllOnes, 6) == 0;
  // An all-ones address also has the group bit set. Taking broadcast out first keeps the two
  // classes apart, so a multicast filter bit alone does not let broadcasts through.
  bool group = !broadcast && (a1[0] & 1);
  bool directed = std::memcmp(a1, v->own_addr, 6) == 0;
  // The frame type is bits 2 and 3 of the first byte: 0x08 gives 2 (data), 0xB4 gives 1 (control),
  // 0x40 gives 0 (management).
  ULONG type = (d[0] >> 2) & 3;
  switch (type) {
    case 0: {  // management
      // Subtype 4 is a probe request. This test comes before the filter bits, so even the
      // promiscuous bit does not bring one up in this mode.
      if (v->opmode == kOpmodeNoProbeRequests && (d[0] & 0xF0) == 0x40) return 0;
      // The all-multicast bit takes a group address as it is; the plain multicast bit also needs
      // the address in the port's list.
      return (f & kMgmtPromiscuous) || (directed && (f & kMgmtDirected)) ||
             (group && ((f & kMgmtAllMulticast) || ((f & kMgmtMulticast) && InList(v, a1)))) ||
             (broadcast && (f & kMgmtBroadcast));
    }
    case 1:  // control
      return (f & kCtrlPromiscuous) || (broadcast && (f & kCtrlBroadcast)) || (directed && (f & kCtrlDirected));
    case 2: {  // data
      if (v->state_a == 1 && v->state_b == 1) return 0;
      // A frame the target decrypted reaches the host with its Protected bit cleared; it crossed the air protected
      // all the same.
      bool protected_frame = (d[1] & 0x40) != 0 || v->decrypted != 0;
      // Data subtypes with this bit carry no payload (0x48 is a null frame), so there is no
      // EtherType to judge them by.
      bool null_data = (d[0] & 0x40) != 0;
      if (!protected_frame && !null_data && (v->vap_flags & kVapFlagProtectedOnly)) {
        // On a protected-only vap a clear frame passes if it is 802.1X (0x888E) or WAPI (0x88B4),
        // which set up the keys. A frame under 32 bytes has no EtherType, reads as 0 and is
        // dropped.
        USHORT et = length >= kEtherTypeAt + 2 ? Be16(d + kEtherTypeAt) : 0;
        if (et != 0x888E && et != 0x88B4) return 0;
      }
      // For data the promiscuous bits count in monitor mode alone; in other modes the frame still
      // has to pass the address tests below.
      if ((f & (kPromiscuous | kAllLocal)) && v->opmode == kOpmodeMonitor) return 1;
      return (directed && (f & kDirected)) ||
             (group && ((f & kAllMulticast) || ((f & kMulticast) && InList(v, a1)))) ||
             (broadcast && (f & kBroadcast));
    }
    default:
      return 0;
  }
}

// Takes the port's state once so that a run of frames can be judged against it. Without a vap the
// address comes from the port, and flags and mode stay 0, which turns off the protected-only and
// monitor rules.
VOID tal_rx_filter_view_of(PMP_PORT_DATAPATH port, tal_rx_filter_view* view) {
  tal_rx_filter_view& v = *view;
  // Every field but the multicast slots, of which only the `mcast_count` the port layer fills are read: the view is
  // taken once per delivery, and zeroing the whole list was most of its stores.
  v.packet_filter = v.mcast_count = 0;
  v.state_a = v.state_b = 0;
  std::memset(v.own_addr, 0, sizeof(v.own_addr));
  v.vap_flags = v.opmode = v.decrypted = 0;
  MpPortRxFilterState(port, &v.packet_filter, v.mcast, TAL_RX_MCAST_MAX, &v.mcast_count, &v.state_a, &v.state_b);
  ieee80211_vap* vap = port->Vap;
  if (vap != nullptr) {
    std::memcpy(v.own_addr, vap->iv_myaddr, 6);
    v.vap_flags = vap->iv_flags;
    v.opmode = vap->iv_opmode;
  } else {
    std::memcpy(v.own_addr, port->MacAddress, 6);
  }
}

// The view is shared by the frames of a delivery, but `decrypted` belongs to one frame. It must be
// rewritten before each decision, or a clear frame could pass as protected on its predecessor's
// verdict.
ULONG tal_rx_packet_filter_check(tal_rx_filter_view* view, yvf_nbuf_t msdu) {
  view->decrypted = htt_rx_mpdu_is_encrypted(nullptr, htt_rx_msdu_desc_retrieve(nullptr, msdu));
  return tal_rx_filter_decide(view, yvf_nbuf_data(msdu), yvf_nbuf_len(msdu));
}

// Returns 1 when the TCP or UDP checksum matches. A 0 covers both a mismatch and a frame that
// could not be checked, such as a short or non-IPv4 one.
ULONG total_checksum(const UCHAR* d, ULONG length) {
  if (d == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: pData is null\n", "total_checksum");
    return 0;
  }
  if (length < kL4At || Be16(d + kEtherTypeAt) != 0x0800) {
    MpLogPrint(0, "OL", nullptr, "%s: NOT IP PACKET\n", "total_checksum");
    return 0;
  }
  const UCHAR* ip = d + kIpAt;
  ULONG field;
  switch (ip[9]) {
    case 17:
      // The checksum field sits 6 bytes into a UDP header and 16 bytes into a TCP header.
      field = 6;
      break;
    case 6:
      field = 16;
      break;
    case 1:
      return 0;
    default:
      MpLogPrint(0, "OL", nullptr, "%s: Unknown IP packet\n", "total_checksum");
      return 0;
  }
  // A total length of 60 gives 40 L4 bytes, so the frame must have 52 + 40 = 92. A total length
  // below 20 wraps this subtraction; the test that follows rejects it before the value is used.
  ULONG l4_len = (ULONG)Be16(ip + 2) - kIpHeader;
  // The L4 bytes must lie inside the frame, its checksum field inside them.
  if (Be16(ip + 2) < kIpHeader || l4_len >= length || kL4At + l4_len > length || field + 2 > l4_len) {
    MpLogPrint(0, "OL", nullptr, "%s: Tcp length(%d) is bigger than packet bytes(%d)\n", "total_checksum", l4_len,
               length);
    return 0;
  }
  const UCHAR* l4 = d + kL4At;
  // The sum starts with the pseudo-header: source and destination address, protocol and L4 length.
  ULONG sum = Be16(ip + 12) + Be16(ip + 14) + Be16(ip + 16) + Be16(ip + 18) + ip[9] + l4_len;
  // Leaving the checksum field out equals summing it as zero. Both possible offsets are even, so
  // the field always falls on one whole word of this loop.
  for (ULONG i = 0; i + 1 < l4_len; i += 2) {
    if (i != field) sum += Be16(l4 + i);
  }
  // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (l4_len & 1) sum += (ULONG)l4[l4_len - 1] << 8;
  // One fold can leave a carry, so it is done twice: 0x1FFFF becomes 0x10000, then 1.
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  USHORT computed = (USHORT)~sum;
  if (computed == 0) computed = 0xFFFF;
  if (computed == Be16(l4 + field)) return 1;
  MpLogPrint(0, "OL", nullptr, "Total_checksum fail!\n");
  return 0;
}

// Turns the checksum verdict into the word stored with the frame's NET_BUFFER_LIST. Without a list
// or an adapter nothing is written.
VOID tal_rx_fill_out_oobdata(ol_txrx_pdev* pdev, yvf_nbuf_t msdu) {
  auto* nbl = (PNET_BUFFER_LIST)msdu->owner;
  PADAPTER a = pdev->tal.adapter;
  if (nbl == nullptr || a == nullptr) return;
  bool frag, ip_failed, l4_good, ipv6;
  ULONG proto;
  // The verdict has two sources with different layouts: this flag byte when its offload flag is
  // set, otherwise words 8 and 1 of the receive descriptor. Both branches yield the same five
  // values.
  UCHAR ob = msdu->nbuf.rx_flags;
  bool firmware = (ob & HTT_RX_OFFLOAD_FLAG) != 0;
  if (firmware) {
    frag = ob & 0x20;
    ip_failed = ob & 0x2;
    l4_good = !(ob & 0x1);
    ipv6 = ob & 0x4;
    proto = (ob >> 3) & 3;
  } else {
    ULONG w8 = DescWord(msdu, 8), w1 = DescWord(msdu, 1);
    frag = (w8 >> 14) & 1;
    ipv6 = (w8 >> 11) & 1;
    proto = (w8 >> 12) & 3;
    ip_failed = (w1 >> 19) & 1;
    l4_good = !((w1 >> 18) & 1);
  }
  // One number names protocol and IP version: 1 is TCP and 2 is UDP over IPv4, 16 and 32 are the
  // same over IPv6. Fragments and other protocols give 0.
  ULONG cls = frag ? 0 : (proto == 1 ? 1u : proto == 2 ? 2u : 0u) * (ipv6 ? 16u : 1u);
  const UCHAR* d = yvf_nbuf_data(msdu);
  ULONG len = yvf_nbuf_len(msdu);
  ULONG value = kCsumStart;
  if (frag) {
    if (total_checksum(d, len)) {
      value = kCsumFragmentGood;
    } else {
      MpLogPrint(0, "OL", nullptr, "%s: FRAGMENTATION CHECKSUM ERROR\n", "tal_rx_fill_out_oobdata");
    }
  } else if (cls == 1 && a->TxCsumTcpIpv4 == 1) {
    if (l4_good) {
      value = kCsumTcpGood;
    } else {
      MpLogPrint(0, "OL", nullptr, "%s: FW CHECKSUM ERROR!is_offload %d\n", "tal_rx_fill_out_oobdata", firmware);
      // A failed verdict on TCP over IPv4 is checked again in software, and a match overrules it.
      // The other classes take the verdict as it stands.
      if (total_checksum(d, len)) {
        value = kCsumTcpGood;
      } else {
        MpLogPrint(0, "OL", nullptr, "%s: HOST CHECKSUM ERROR\n", "tal_rx_fill_out_oobdata");
      }
    }
  } else if (cls == 2 && a->TxCsumUdpIpv4 == 1) {
    value = l4_good ? kCsumUdpGood : kCsumStart;
  } else if (cls == 16 && a->TxCsumTcpIpv6 == 1) {
    value = l4_good ? kCsumTcpGood : kCsumStart;
  } else if (cls == 32 && a->TxCsumUdpIpv6 == 1) {
    value = l4_good ? kCsumUdpGood : kCsumStart;
  }
  // The IP header result goes on last because the L4 values already hold bits of it. With a good
  // header 14 becomes 10 and then 42; with a failed one it stays 14.
  if (a->TxCsumIpv4Header == 1 && a->TxCsumIpv4Offload == 1) {
    value = ip_failed ? value | kCsumIpFailed : (value & ~kCsumIpFailed) | kCsumIpGood;
  }
  // The list's info slot is pointer-sized, but it carries the value itself and not an address.
  NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = (PVOID)(ULONG_PTR)value;
}
