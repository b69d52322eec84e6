// Frame summaries for diagnosis: one line per transmitted or received frame of interest, recognised by the LLC/SNAP
// header behind its 802.11 header. Every field is read only when the frame holds it.
#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"
#include "datapath/ol_txrx.h"

namespace {

// Enough for a DHCP message's options to begin: up to 32 bytes of 802.11 header, 8 of LLC/SNAP, 60 of IPv4, 8 of UDP
// and the 240 fixed bytes of DHCP, with room for the options in front of the message type.
constexpr ULONG kMaxLogBytes = 512;
// LogFrame compares these six bytes alone; the EtherType is the two bytes behind them and picks
// the decoder.
constexpr UCHAR kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

using namespace byte_order;

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define IP_FMT "%d.%d.%d.%d"
#define IP_ARGS(p) (p)[0], (p)[1], (p)[2], (p)[3]

// The 802.11 header's length: 24, two more with QoS data, six more with four addresses.
ULONG HeaderLength(const UCHAR* wh) {
  // The first test takes type bits "data" together with the QoS subtype bit, so 0x88 passes. The
  // second asks for To DS and From DS both set, which is the four-address form. With both, the
  // header is 24 + 2 + 6 = 32 bytes.
  ULONG len = 24;
  if ((wh[0] & 0x0C) == 0x08 && (wh[0] & 0x80)) len += 2;
  if ((wh[1] & 0x03) == 0x03) len += 6;
  return len;
}

// `n` is the number of bytes captured, not the packet's length, so every read below is checked
// against it, while the printed lengths come from the packet's own headers.
VOID LogIp(PCSTR dir, const UCHAR* ip, ULONG n, bool rx) {
  if (n < 20) return;
  // The low nibble counts 32-bit words: 5 gives the minimum of 20 bytes, and options raise it to
  // at most 60.
  ULONG ihl = (ip[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > n) return;
  const UCHAR* l4 = ip + ihl;
  ULONG l4n = n - ihl;
  switch (ip[9]) {
    case 6:
      if (l4n >= 20) {
        ULONG doff = (l4[12] >> 4) * 4;
        ULONG total = Be16(ip + 2);
        // Computed from the IP total length because the copy may be cut short: total 1500 with two
        // 20-byte headers gives 1460. Inconsistent lengths give 0 instead of wrapping.
        ULONG payload = total > ihl + doff ? total - ihl - doff : 0;
        MpLogPrint(0, "OL", nullptr, "%s TCP " IP_FMT ":%d -> " IP_FMT ":%d seq %u ack %u flags 0x%02x len %d\n", dir,
                   IP_ARGS(ip + 12), Be16(l4), IP_ARGS(ip + 16), Be16(l4 + 2), Be32(l4 + 4), Be32(l4 + 8), l4[13],
                   payload);
      }
      break;
    case 17:
      if (l4n >= 8) {
        ULONG sport = Be16(l4), dport = Be16(l4 + 2);
        const UCHAR* app = l4 + 8;
        ULONG appn = l4n - 8;
        if ((dport == 67 || dport == 68) && appn >= 240) {
          ULONG type = 0;
          // The bound keeps code, length and first value byte inside the copy. Code 0 is one byte
          // of padding without a length, and 0xFF ends the list. A type option at 240 with length
          // 1 has its value at 242, and the walk goes on at 243.
          for (ULONG o = 240; o + 2 < appn && app[o] != 0xFF;) {
            if (app[o] == 0) {
              o++;
              continue;
            }
            if (app[o] == 53 && app[o + 1] >= 1) type = app[o + 2];
            o += 2 + app[o + 1];
          }
          // Indexed by the DHCP message type; 0 (no type option found) and anything from 8 up
          // print "?".
          static PCSTR const kDhcp[] = {"?", "discover", "offer", "request", "decline", "ack", "nak", "release"};
          MpLogPrint(0, "OL", nullptr, "%s DHCP %s client " MAC_FMT "\n", dir, type < 8 ? kDhcp[type] : "?",
                     MAC_ARGS(app + 28));
        } else if ((dport == 53 && !rx) || (sport == 53 && rx)) {
          // Only a sent query or a received response gets this line; port 53 traffic the other way
          // round falls through to the plain UDP line.
          MpLogPrint(0, "OL", nullptr, "%s DNS %s\n", dir, rx ? "response" : "query");
        } else {
          MpLogPrint(0, "OL", nullptr, "%s UDP " IP_FMT ":%d -> " IP_FMT ":%d len %d\n", dir, IP_ARGS(ip + 12), sport,
                     IP_ARGS(ip + 16), dport, Be16(l4 + 4));
        }
      }
      break;
    case 1:
      // Other ICMP types print nothing, since identifier and sequence number belong to the echo
      // messages.
      if (l4n >= 8 && (l4[0] == 0 || l4[0] == 8)) {
        MpLogPrint(0, "OL", nullptr, "%s ICMP echo %s " IP_FMT " -> " IP_FMT " id %d seq %d\n", dir,
                   l4[0] == 8 ? "request" : "reply", IP_ARGS(ip + 12), IP_ARGS(ip + 16), Be16(l4 + 4), Be16(l4 + 6));
      }
      break;
    default:
      break;
  }
}

VOID LogFrame(PCSTR dir, const UCHAR* f, ULONG n, bool rx) {
  if (n < 24) return;
  ULONG hdr = HeaderLength(f);
  // Frames without this header, encrypted ones among them, still get a line with their addresses.
  // The + 8 ensures that the EtherType can be read too.
  if (n < hdr + 8 || std::memcmp(f + hdr, kSnap, 6) != 0) {
    MpLogPrint(0, "OL", nullptr, "%s SA " MAC_FMT " DA " MAC_FMT "\n", dir, MAC_ARGS(f + 10), MAC_ARGS(f + 4));
    return;
  }
  const UCHAR* body = f + hdr + 8;
  ULONG bn = n - hdr - 8;
  switch (Be16(f + hdr + 6)) {
    case 0x888E:
      MpLogPrint(0, "OL", nullptr, "%s EAPOL len %d\n", dir, bn);
      break;
    case 0x0806:
      // 28 bytes is a full ARP body for Ethernet and IPv4: operation at 6, sender MAC at 8, sender
      // IP at 14, target IP at 24.
      if (bn >= 28) {
        MpLogPrint(0, "OL", nullptr, "%s ARP %s " MAC_FMT " " IP_FMT " -> " IP_FMT "\n", dir,
                   Be16(body + 6) == 1 ? "request" : "response", MAC_ARGS(body + 8), IP_ARGS(body + 14),
                   IP_ARGS(body + 24));
      }
      break;
    case 0x0800:
      LogIp(dir, body, bn, rx);
      break;
    default:
      MpLogPrint(0, "OL", nullptr, "%s SA " MAC_FMT " DA " MAC_FMT "\n", dir, MAC_ARGS(f + 10), MAC_ARGS(f + 4));
      break;
  }
}

// The first bytes of the NET_BUFFER's data, copied flat; their count.
ULONG Head(PNET_BUFFER nb, UCHAR* out) {
  if (nb == nullptr) return 0;
  ULONG want = NET_BUFFER_DATA_LENGTH(nb) < kMaxLogBytes ? NET_BUFFER_DATA_LENGTH(nb) : kMaxLogBytes;
  // The data may begin inside the current MDL, so the offset is used up before the first copy and
  // is 0 for the MDLs after it.
  ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb), got = 0;
  for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr && got < want; m = m->Next) {
    auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(m, NormalPagePriority);
    // A failed mapping ends the copy early; the shorter count makes the decoders skip what is
    // absent.
    if (va == nullptr) break;
    ULONG count = MmGetMdlByteCount(m);
    if (skip >= count) {
      skip -= count;
      continue;
    }
    // The smaller of what this MDL still holds and what is still wanted: offset 10 in a 100-byte
    // MDL with 512 wanted takes 90.
    ULONG take = count - skip < want - got ? count - skip : want - got;
    std::memcpy(out + got, va + skip, take);
    got += take;
    skip = 0;
  }
  return got;
}

}  // namespace

VOID MpTxLogFrame(PADAPTER adapter, PNET_BUFFER nb, ULONG direction) {
  // Checked before the copy, so frames cost next to nothing while printing is off. A null
  // NET_BUFFER yields 0 bytes, for which LogFrame prints nothing.
  if (adapter == nullptr || !adapter->DataProtocolPrint) return;
  UCHAR head[kMaxLogBytes];
  ULONG n = Head(nb, head);
  LogFrame(direction == 0 ? "TX" : "RX", head, n, direction != 0);
}

VOID TalRxLogFrame(PADAPTER adapter, PNET_BUFFER nb) { MpTxLogFrame(adapter, nb, 1); }
