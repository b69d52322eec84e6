// The driver's private query OIDs (0xFF000000 and up) for its tools, and the small queries they share with the
// standard side: channel lists with their properties and noise floors, the current channel, the country, device and
// vap parameters, register reads, the BSS and peer lists, packet log, vendor key parameters, coexistence channel,
// maximum rates, the captured probe-request element, the Wi-Fi Direct vendor queries and the power-management
// revision wrappers. Short buffers answer with the length needed.
#include <cstring>

#include "core/fw_statistics.h"
#include "core/log.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "platform/ndis/ndis_bus.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/power_save.h"
#include "umac/core/radio.h"
#include "umac/core/radio_ops.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/p2p/p2p_chan_list.h"
#include "umac/p2p/p2p_prot.h"
#include "ports/wfd_device.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"

namespace {

#define NDIS_STATUS_DOT11_POWER_STATE_OFF ((NDIS_STATUS)0xC0232002L)
// QueryParam14 reports this parameter shifted right by one bit, while FillLinkSummary reports it
// unshifted, so the two answers differ by that factor for the same vap.
#define MP_VAP_PARAM_14 14u
#define MP_VAP_PARAM_WMM_PS 32u
#define MP_VAP_PARAM_WMM_PS_BYTE 33u
#define MP_DEVICE_PARAM_28 28u
#define MP_DEVICE_PARAM_TX_STREAMS 1u
#define MP_DEVICE_PARAM_RX_STREAMS 2u
#define MP_REGISTER_TARGET_CONTROL 0x4088u
#define MP_CHANNEL_LIST_TAG VK_TAG('C', 'v', 'n', '1')
// Compared with the adapter's PhyType entries. Several phymodes can map to one PHY of this type,
// so code that meets it goes through PhyIdOfMode instead of taking a single phymode.
#define MP_PHY_TYPE_HT 7u
#define MP_PCI_CONFIG_SPACE 0u

// One private query: the buffer and its counts, with the conventions of the query handler.
struct Query {
  PMP_PORT port;
  PUCHAR buffer;
  // MpQueryPrivateInformation stores 0 here when the buffer is null, so a length test on this
  // field also refuses a null buffer.
  ULONG length;
  PULONG written;
  PULONG needed;

  // Needs N: a shorter buffer gets N and 0x80000005.
  bool Short(ULONG size) const {
    // A null buffer counts as short whatever the length says. The result is true when the caller
    // must stop; the status is left to the caller, which in these queries returns
    // NDIS_STATUS_BUFFER_OVERFLOW.
    if (buffer != nullptr && length >= size) return false;
    *needed = size;
    return true;
  }
  // Copy 4: a 32-bit value through the common copy step.
  NDIS_STATUS Copy4(ULONG value) const {
    // A short buffer here gives NDIS_STATUS_INVALID_LENGTH, not the overflow status that goes with
    // Short, so swapping one helper for the other changes what the tools see.
    if (buffer == nullptr || length < 4) {
      *needed = 4;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(buffer, &value, 4);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
  }
  // Makes no length check of its own: the caller must have established that at + 4 bytes are
  // there, usually through Short.
  ULONG U32(ULONG at = 0) const {
    ULONG v;
    std::memcpy(&v, buffer + at, 4);
    return v;
  }
  // Copies bytes instead of storing through a pointer because some records are packed: the link
  // summary puts words at offsets 6, 11 and 19. The caller must have checked the room.
  void Put32(ULONG at, ULONG v) const { std::memcpy(buffer + at, &v, 4); }
  PADAPTER Adapter() const { return port->Adapter; }
  PNIC Nic() const { return (PNIC)port->Adapter->pNic; }
};

// A channel entry of the answers: frequency (u16), IEEE number, maximum regulatory power, flags (u32).
void PutChannel(PUCHAR Out, const ieee80211_channel* Channel) {
  // An entry takes 8 bytes: 2 + 1 + 1 + 4. The local variable fixes the frequency at two bytes
  // whatever the field's own width; channel 6 at 2437 MHz (0x0985) starts with the bytes 85 09 06.
  USHORT frequency = Channel->ic_freq;
  std::memcpy(Out, &frequency, 2);
  Out[2] = Channel->ic_ieee;
  Out[3] = (UCHAR)Channel->ic_maxregpower;
  std::memcpy(Out + 4, &Channel->ic_flags, 4);
}

// The radio's channel list read into tracked memory of `Capacity` references; null when it cannot be had.
struct ChannelList {
  // Stays null for a zero capacity, a missing radio or a failed allocation. The users of this type
  // answer all three with NDIS_STATUS_RESOURCES.
  ieee80211_channel** list = nullptr;
  // Signed on purpose: a negative value is a failed read of the list, which the users test before
  // looping and turn into the length the radio's list would need.
  NTSTATUS count = 0;
  ChannelList(PADAPTER Adapter, ieee80211_radio* Radio, ULONG Capacity, PCSTR Function, ULONG Line) {
    if (Capacity == 0 || Radio == nullptr) return;
    // Capacity counts references, not bytes. The caller's function name and line are passed
    // through so that the allocation carries them and not this constructor's.
    list = static_cast<ieee80211_channel**>(MpAllocateMemory(Adapter->MiniportAdapterHandle,
                                                             Capacity * sizeof(ieee80211_channel*),
                                                             MP_CHANNEL_LIST_TAG, 16, Function, Line, 0));
    if (list != nullptr) count = wlan_get_channel_list(Radio, 0, list, Capacity);
  }
  // Releases the array of references; the channels they point at are not freed here. Because this
  // runs at scope exit, the users can return early without a free of their own.
  ~ChannelList() {
    if (list != nullptr) MpFreeMemory(list);
  }
  // A copy would hold the same array, and the two destructors would free it twice.
  ChannelList(const ChannelList&) = delete;
  ChannelList& operator=(const ChannelList&) = delete;
};

// The radio's defaults through its getter slots, ten words: 0 (a slot that answers 0), the current channel's
// secondary-channel offset (1 above, -1 below, 0 none), the protection mode, device parameter 14, the current
// channel's width class (2 for 80 MHz, 1 for 40, 0 for 20), two zero words, device parameters 15 and 16, and 0.
NDIS_STATUS QueryRadioConfigRecord(const Query& q) {
  if (q.Short(40)) return NDIS_STATUS_BUFFER_OVERFLOW;
  // Clearing first supplies the constant zeros: words 0, 5, 6 and 9 are not written below, and a
  // getter slot that is null leaves its word at 0. Without a radio the answer is ten zero words
  // and success.
  RtlZeroMemory(q.buffer, 40);
  if (ieee80211_radio* ic = q.port->Scn) {
    // The offset is signed, so a secondary channel below (-1) reaches the caller as 0xFFFFFFFF.
    if (ic->ic_get_chan_ext_offset != nullptr) q.Put32(4, (ULONG)ic->ic_get_chan_ext_offset(ic));
    if (ic->ic_get_protmode != nullptr) q.Put32(8, ic->ic_get_protmode(ic));
    if (ic->ic_get_dev_param_14 != nullptr) q.Put32(12, ic->ic_get_dev_param_14(ic));
    // Unlike its neighbours this slot takes a channel, not the radio, so the current channel must
    // exist too.
    if (ic->ic_get_chan_width != nullptr && ic->ic_curchan != nullptr)
      q.Put32(16, (ULONG)ic->ic_get_chan_width(ic->ic_curchan));
    if (ic->ic_get_dev_param_15 != nullptr) q.Put32(28, ic->ic_get_dev_param_15(ic));
    if (ic->ic_get_dev_param_16 != nullptr) q.Put32(32, ic->ic_get_dev_param_16(ic));
  }
  *q.written = 40;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryCurrentChannel(const Query& q) {
  if (q.Short(8)) return NDIS_STATUS_BUFFER_OVERFLOW;
  ieee80211_channel* c = q.port->Vap != nullptr ? wlan_get_current_channel(q.port->Vap, 0) : nullptr;
  // IEEE80211_CHAN_ANY is a marker, not a channel that can be read, so it has to be ruled out
  // before PutChannel dereferences the pointer.
  if (c == nullptr || c == IEEE80211_CHAN_ANY) return NDIS_STATUS_FAILURE;
  PutChannel(q.buffer, c);
  *q.written = 8;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryChannelStats(const Query& q) {
  if (q.Short(12)) return NDIS_STATUS_BUFFER_OVERFLOW;
  *q.written = 12;
  if (q.port->Vap != nullptr) wlan_get_channel_stats(q.port->Vap, q.buffer, q.buffer + 4, q.buffer + 8, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryPeerList(const Query& q) {
  ieee80211_vap* vap = q.port->Vap;
  if (vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // Comes before the length test, so a retry after a short buffer collects again. That matters
  // because the list is cleared below on the short path as well as after a copy.
  Port11CollectPeerAddresses(q.port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (q.Short(48)) {
    status = NDIS_STATUS_BUFFER_OVERFLOW;
  } else {
    std::memcpy(q.buffer, vap->iv_peers, 48);
    *q.written = 48;
  }
  // Read once: the list starts again empty.
  RtlZeroMemory(vap->iv_peers, sizeof(vap->iv_peers));
  // The count is reset together with the array; a stale count would describe entries that have
  // just been zeroed.
  vap->iv_peer_count = 0;
  return status;
}

NDIS_STATUS QueryBssList(const Query& q) {
  // A plain query has one buffer for both directions, so its length is given as input and as
  // output length. The enumeration reads no input.
  return MpEnumerateBssList(q.port, q.buffer, q.length, q.length, q.written, q.needed);
}

// Whether the port is a station with a connection (the link fields of the summary and the statistics need one).
bool StationAssociated(const Query& q) {
  UCHAR peer[6];
  // The address itself is dropped; what counts is whether there is one. A true result also
  // guarantees a vap, and both callers rely on that: they use the vap without a further null test
  // once this has returned true.
  return q.port->Vap != nullptr && q.port->PortType == EXTSTA_PORT && PortGetConnectedPeerAddress(q.port, peer);
}

// The station statistics record: counters of the NIC, the vap, the PHYs and the transmit queues, and the link's.
NDIS_STATUS FillStationStatistics(const Query& q) {
  if (q.Short(sizeof(MP_STATION_STATISTICS))) return NDIS_STATUS_BUFFER_OVERFLOW;
  // Built in a zeroed local and copied out in one go at the end, so the 64-bit counters are
  // aligned whatever the caller's buffer is, and sources that are missing stay 0.
  MP_STATION_STATISTICS st{};
  PADAPTER a = q.Adapter();
  PNIC nic = q.Nic();
  ieee80211_vap* vap = q.port->Vap;
  ieee80211_radio* ic = q.port->Scn;
  if (nic != nullptr) {
    ULONGLONG unused = 0;
    // The first two pointers are the starts of pairs, elements 0-1 and 2-3; the third is the
    // single element 4. On failure the whole array is cleared, so a partly filled set of counters
    // is not reported.
    if (!Hw11GetDeviceCounters(nic, &st.DeviceCounters[0], &st.DeviceCounters[2], &st.DeviceCounters[4], &unused))
      RtlZeroMemory(st.DeviceCounters, sizeof(st.DeviceCounters));
  }
  if (vap != nullptr) {
    for (ULONG multicast = 0; multicast < 2; multicast++) {
      const ULONGLONG* block = wlan_get_stats_ptr(vap, multicast);
      if (block == nullptr) continue;
      // The indexes count 64-bit words of the vap's statistics block, bytes 192 and 200, and
      // depend on that block's layout. Loop index 0 is unicast and 1 is multicast, the order the
      // record uses.
      st.VapTxErrors[multicast] = block[24];
      st.VapRxErrors[multicast] = block[25];
    }
  }
  if (ic != nullptr) {
    auto add = [&](ULONG mode) {
      const ieee80211_phy_stats* s = wlan_get_phy_stats(ic, mode);
      if (s == nullptr) return;
      // Adds instead of assigning, since add runs once per contributing phymode and the record
      // wants the sum over the adapter's PHYs.
      st.PhyTxFrames += s->tx_frames;
      st.PhyTxFailed += s->tx_failed;
      st.PhyTxRetried += s->tx_retried;
      st.PhyRxFrames += s->rx_frames;
    };
    // An HT PHY counts every phymode that maps to it, any other PHY its own phymode.
    for (ULONG phy = 0; phy < a->NumPhyTypes && phy < MP_MAX_PHY_TYPES; phy++) {
      // If PHY 2 is of the HT type and phymodes 5 and 7 both have PhyIdOfMode 2, both are added
      // for it. A phymode has a single PHY id, so two HT PHYs cannot count the same phymode twice.
      if (a->PhyType[phy] == MP_PHY_TYPE_HT) {
        for (ULONG mode = 0; mode < MP_PHYMODE_COUNT; mode++)
          if (a->PhyIdOfMode[mode] == phy) add(mode);
      } else {
        add(a->PhyModeOfPhy[phy]);
      }
    }
  }
  if (nic != nullptr) Hw11SumTxQueueStats(nic, st.TxQueue);
  if (StationAssociated(q)) {
    ULONG rate = Hw11GetCurrentRxRate(vap);
    // The unit is judged by size alone: 65000 is taken as kbit/s and becomes 65, while 130 is
    // kept. Exactly 1000 is still kept as it is.
    st.RxRate = rate > 1000 ? rate / 1000 : rate;
    StaCopyLinkCounters(q.port, st.LinkCounters);
  }
  std::memcpy(q.buffer, &st, sizeof(st));
  *q.written = sizeof(st);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryParam14(const Query& q) {
  if (q.buffer == nullptr || q.length < 4) {
    *q.needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Drops the lowest bit: a parameter of 9 is reported as 4. A port without a vap reports 0 and
  // still succeeds.
  ULONG value = q.port->Vap != nullptr ? wlan_get_param(q.port->Vap, MP_VAP_PARAM_14) >> 1 : 0;
  q.Put32(0, value);
  *q.written = 4;
  return NDIS_STATUS_SUCCESS;
}

// The channel noise floors behind an object header.
NDIS_STATUS QueryChannelNoise(const Query& q) {
  // With 31 bytes the inner query gets 19, enough for its 4-byte count and one 12-byte entry. Its
  // path for smaller buffers, which succeeds without writing a count, is therefore not reached
  // from here.
  if (q.buffer == nullptr || q.length < 31) {
    *q.needed = 31;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Clears the 12-byte header first, so byte 3, the upper half of the 16-bit size, is 0 and bytes
  // 2-3 read as 16.
  RtlZeroMemory(q.buffer, 12);
  q.buffer[0] = 0x80;
  q.buffer[1] = 1;
  q.buffer[2] = 16;
  ULONG innerWritten = 0, innerNeeded = 0;
  // The inner query gets counts of its own because the outer ones must include the 12 header
  // bytes. Both start at 0, since the inner query does not set them on each of its paths.
  NDIS_STATUS s = MpQueryChanNFInfo(q.port, q.buffer + 12, q.length - 12, &innerWritten, &innerNeeded);
  // The header words hold the inner counts without the header: one channel gives 16 here and 28 in
  // the written count returned to the caller.
  q.Put32(4, innerWritten);
  q.Put32(8, innerNeeded);
  *q.written = innerWritten + 12;
  if (innerNeeded != 0) *q.needed = innerNeeded + 12;
  // The inner status goes out unchanged, so a list that does not fit fails the query.
  // MpCvnQueryChanInfo, with the same header, turns that case into success.
  return s;
}

// The private statistics record: output word w from the NIC's record word s.
NDIS_STATUS QueryPrivateStatistics(const Query& q) {
  // Pairs of 32-bit word indexes, output word first: {2, 79} puts record word 79 at byte 8. The
  // highest output word is 46, ending at byte 188, which is the size checked below; a pair beyond
  // it needs that size raised in step. The source record must have at least 99 words, as index 98
  // is read.
  static const UCHAR kMap[][2] = {{2, 79},  {3, 76},  {4, 78},  {5, 80},  {6, 77},  {7, 85},  {9, 73},  {10, 75},
                                  {11, 69}, {12, 74}, {13, 84}, {14, 89}, {15, 88}, {16, 86}, {17, 87}, {20, 34},
                                  {21, 6},  {22, 24}, {23, 41}, {24, 22}, {26, 7},  {27, 42}, {28, 8},  {30, 0},
                                  {32, 5},  {33, 98}, {37, 33}, {39, 30}, {40, 2},  {41, 31}, {45, 39}, {46, 32}};
  if (q.Short(188)) return NDIS_STATUS_BUFFER_OVERFLOW;
  // Output words without a row in the table stay 0, and so does the whole record when the NIC has
  // none to give; the query succeeds either way.
  RtlZeroMemory(q.buffer, 188);
  const auto* record = static_cast<const ULONG*>(Hw11PrivateOid52Query(q.Nic()));
  if (record != nullptr)
    for (const auto& m : kMap) q.Put32(m[0] * 4u, record[m[1]]);
  *q.written = 188;
  return NDIS_STATUS_SUCCESS;
}

// One 16-byte answer in two forms. With Adapter false the last word alone is filled, from the
// NIC's record; with true, three of the four words come from the adapter's own counters and one
// from the NIC's.
NDIS_STATUS QueryPrivateCounters(const Query& q, bool Adapter) {
  if (q.Short(16)) return NDIS_STATUS_BUFFER_OVERFLOW;
  RtlZeroMemory(q.buffer, 16);
  const auto* record = static_cast<const ULONG*>(Hw11PrivateCounterQuery(q.Nic()));
  if (!Adapter) {
    if (record != nullptr) q.Put32(12, record[13]);
  } else {
    if (record != nullptr) q.Put32(4, record[1]);
    PADAPTER a = q.Adapter();
    // These three are the adapter's own counts and do not depend on the NIC's record, so they are
    // reported even when that record is null.
    q.Put32(0, a->StallPeriods);
    q.Put32(8, a->HangResetCount);
    q.Put32(12, a->NdisResetRequests);
  }
  *q.written = 16;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QuerySignalLevels(const Query& q) {
  // Output word i takes record byte kOrder[i]: word 3 takes byte 0, word 7 takes byte 8 and word
  // 10 takes byte 7. The table is a permutation of 0 to 13, so no byte is lost or repeated.
  static const UCHAR kOrder[14] = {1, 2, 3, 0, 4, 5, 6, 8, 9, 10, 7, 11, 12, 13};
  if (q.Short(56)) return NDIS_STATUS_BUFFER_OVERFLOW;
  const auto* record = static_cast<const CHAR*>(Hw11PrivateCounterQuery(q.Nic()));
  // The step through LONG extends the sign: a byte of -60 becomes 0xFFFFFFC4, not 0x000000C4.
  if (record != nullptr)
    for (ULONG i = 0; i < 14; i++) q.Put32(i * 4, (ULONG)(LONG)record[kOrder[i]]);
  *q.written = 56;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryCoexChannel(const Query& q) {
  if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
  // Written before the search, so a caller that gets the failure status finds 0 in the buffer and
  // not its own old contents.
  q.Put32(0, 0);
  PADAPTER a = q.Adapter();
  ULONG word = 0;
  ieee80211_channel* c = nullptr;
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    auto* p = (PMP_PORT)MpAdapterPort(a, i);
    // The first port in index order whose vap is ready wins, which need not be the port the query
    // came in on.
    if (p == nullptr || p->Vap == nullptr || !ieee80211_vap_ready_is_set(p->Vap)) continue;
    // Bit 31 tells the caller that a ready vap was found. It stays set even if that vap has no
    // usable BSS channel and the fallback below supplies the frequency.
    word = 0x80000000u;
    c = wlan_get_bss_channel(p->Vap);
    break;
  }
  // Falls back to the asking port's current channel when no vap is ready, or when the ready one
  // gave null or the marker value.
  if ((c == nullptr || c == IEEE80211_CHAN_ANY) && q.port->Vap != nullptr) c = wlan_get_current_channel(q.port->Vap, 0);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (c != nullptr && c != IEEE80211_CHAN_ANY) {
    const auto* g0 = (const MpConfigGroup0*)MpGetConfigGroup(a, 0);
    const ULONG side = g0 != nullptr ? g0->btCoexAFHSideBand : 0;
    // The width is half the channel's width plus the configured side band: 10 MHz for a 20 MHz
    // channel, 20 for a 40 MHz one. For the wide case the centre moves 10 MHz towards the
    // secondary channel.
    ULONG centre = c->ic_freq, width = side + 10;
    if (c->ic_flags & IEEE80211_CHAN_HT40PLUS) {
      centre += 10;
      width = side + 20;
    } else if (c->ic_flags & IEEE80211_CHAN_HT40MINUS) {
      centre -= 10;
      width = side + 20;
    }
    // The centre sits in the low 17 bits and the width in bits 17 to 30. Channel 6 (2437) with its
    // secondary above and a side band of 2 gives centre 2447 and width 22; with the ready bit the
    // word is 0x802C098F.
    word |= centre | (width << 17);
    q.Put32(0, word);
    *q.written = 4;
    status = NDIS_STATUS_SUCCESS;
  }
  MP_LOG(MP_DBG_OID, 1, "OID_CVN_COEX_CUR_CHANNEL: Port=0x%x channelInfo = 0x%x\n", q.port->PortNumber, word);
  return status;
}

NDIS_STATUS QueryMaxRates(const Query& q) {
  if (q.buffer == nullptr || q.length < 16) {
    *q.needed = 16;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PADAPTER a = q.Adapter();
  ieee80211_radio* ic = q.port->Scn;
  // Without a radio one stream is assumed in both directions, so the answer still holds a usable
  // rate.
  const ULONG tx = ic != nullptr ? wlan_get_device_param(ic, MP_DEVICE_PARAM_TX_STREAMS) : 1;
  const ULONG rx = ic != nullptr ? wlan_get_device_param(ic, MP_DEVICE_PARAM_RX_STREAMS) : 1;
  bool ht = false, ofdm = false;
  for (ULONG i = 0; i < a->NumPhyTypes && i < MP_MAX_PHY_TYPES; i++) {
    ht |= a->PhyType[i] == MP_PHY_TYPE_HT;
    ofdm |= a->PhyType[i] == 4 || a->PhyType[i] == 6;
  }
  auto rate = [&](ULONG streams) -> ULONG {
    // In Mbit/s, by stream count: 0 or 1 gives 130, 2 gives 300, 3 gives 450. An HT PHY takes
    // precedence over the other types; without one the stream count does not change the rate.
    if (ht) return streams <= 1 ? 130 : 150 * streams;
    return ofdm ? 54 : 11;
  };
  RtlZeroMemory(q.buffer, 16);
  q.Put32(0, rate(tx));
  // The answer is two 8-byte halves, transmit then receive: a 32-bit rate, a stream count in one
  // byte and three bytes left at 0 by the clearing above.
  q.buffer[4] = (UCHAR)tx;
  q.Put32(8, rate(rx));
  q.buffer[12] = (UCHAR)rx;
  *q.written = 16;
  return NDIS_STATUS_SUCCESS;
}

// The first port's captured probe-request vendor element; read once.
NDIS_STATUS QueryCapturedElement(const Query& q) {
  ieee80211_probereq_capture* capture = nullptr;
  for (ULONG i = 0; i < MP_MAX_PORTS && capture == nullptr; i++) {
    auto* p = (PMP_PORT)MpAdapterPort(q.Adapter(), i);
    // FALSE keeps the lookup from creating a record, so a query on ports that never captured
    // leaves them as they were. The search ends at the first port that has a record, whatever its
    // length.
    if (p != nullptr && p->Vap != nullptr) capture = MpVapVendorIeCapture(p->Vap, FALSE);
  }
  if (capture == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // The record is left alone here, so a caller that learns the length from a short try can still
  // fetch the element with a second one.
  if (q.buffer == nullptr || q.length < capture->len) {
    *q.needed = capture->len;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(q.buffer, capture->buf, capture->len);
  *q.written = capture->len;
  // Consumes the element by its length alone; the record stays with the vap for the next capture.
  // Reading again before then returns 0 bytes.
  capture->len = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryWfdVendor(const Query& q, ULONG Oid) {
  *q.written = 0;
  *q.needed = 0;
  PNIC nic = q.Nic();
  NDIS_STATUS s;
  switch (Oid) {
    case 0xFFA31001: {
      // The request is three words of head and up to 80 bytes of data. The needed length is given
      // as the maximum, 12 + 80 = 92, because the data length cannot be read from a head that is
      // not there.
      if (q.buffer == nullptr || q.length < 12) {
        *q.needed = 92;
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      ULONG length = q.U32(8);
      // Must come before the sum below: a length of 0xFFFFFFF8 plus 12 would wrap to 4 and pass
      // the buffer test.
      if (length > 80) return NDIS_STATUS_NOT_SUPPORTED;
      if (12 + length > q.length) {
        *q.needed = 92;
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      s = Hw11WfdPrivateOid1(nic, q.U32(0), q.U32(4), length, q.buffer + 12);
      break;
    }
    case 0xFFA31002:
      if (q.Short(8)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // Word 0 is the input and word 1 receives the output. The written count covers both, and is
      // set on success alone.
      s = Hw11WfdPrivateOid2(nic, q.U32(0), (PULONG)(q.buffer + 4));
      if (s == NDIS_STATUS_SUCCESS) *q.written = 8;
      break;
    case 0xFFA31003:
      if (q.Short(6)) return NDIS_STATUS_BUFFER_OVERFLOW;
      s = Hw11WfdPrivateOid3(nic, q.buffer);
      break;
    case 0xFFA31004:
      s = Hw11WfdPrivateOid4(nic);
      break;
    // The dispatcher sends five OIDs here, so this branch stands for 0xFFA31005.
    default:
      if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      s = Hw11WfdPrivateOid5(nic, (PULONG)q.buffer);
      if (s == NDIS_STATUS_SUCCESS) *q.written = 4;
      break;
  }
  // Failure codes of the NIC layer are folded into one status, so callers cannot tell the reasons
  // apart.
  return s == NDIS_STATUS_SUCCESS ? s : NDIS_STATUS_NOT_SUPPORTED;
}

// A vendor key parameter of the NIC layer: the buffer needs `Size` bytes.
NDIS_STATUS QueryVendorKey(const Query& q, ULONG Kind, ULONG Size) {
  // The NIC call below is given no length, so this test is what keeps it within the buffer. Size
  // must match what Kind uses.
  if (q.Short(Size)) return NDIS_STATUS_BUFFER_OVERFLOW;
  return Hw11SetVendorKeyParam(q.Nic(), Kind, q.buffer);
}

// The link summary: the PHY part, the radio's channel count and its channels' numbers always; the station's link
// fields, vap parameter 14, the current channel, the signal quality and the channel availability while the
// station is associated.
NDIS_STATUS FillLinkSummary(const Query& q) {
  ieee80211_radio* ic = q.port->Scn;
  if (ic == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  // The cap bounds both the answer's size and the copy loop at the end, so the loop stays within
  // IEEE80211_CHAN_MAX entries.
  const ULONG channels = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  // The fixed part is 98 bytes: PHY words start at 42 and 14 of them end at 98, where one byte per
  // channel follows. A radio with 37 channels needs 135 bytes.
  const ULONG size = channels + 98;
  if (q.Short(size)) return NDIS_STATUS_BUFFER_OVERFLOW;
  RtlZeroMemory(q.buffer, size);
  *q.written = size;
  PADAPTER a = q.Adapter();
  ieee80211_vap* vap = q.port->Vap;
  if (StationAssociated(q)) {
    StaFillLinkInfo(q.port, q.buffer, size);
    // Reported unshifted here. The offsets in this record are packed, so most of its words are
    // unaligned and go through Put32.
    q.Put32(6, wlan_get_param(vap, MP_VAP_PARAM_14));
    ieee80211_channel* c = wlan_get_current_channel(vap, 0);
    if (c != nullptr && c != IEEE80211_CHAN_ANY) {
      q.buffer[10] = c->ic_ieee;
      q.Put32(11, c->ic_freq);
      LONG noise = wlan_get_channel_noise(vap, c->ic_freq, c->ic_flags);
      if (noise >= 0) noise = -95;  // the radio could not tell
      // Two points per dB above the default noise floor: a signal of 40 with noise -95 gives 80,
      // and with noise -90 it gives 90. A signal of 60 with noise -95 gives 120, which the next
      // line cuts to 100.
      LONG quality = 2 * (Hw11GetBssDataRssi(vap) + noise + 95);
      q.Put32(19, (ULONG)(quality < 0 ? 0 : quality > 100 ? 100 : quality));
    }
    // Availability is the complement of the load: a load of 30 gives 70. The subtraction is
    // signed, so a load above 100 is cut to 0 and does not wrap.
    LONG available = 100 - (LONG)Hw11GetChannelLoad(q.Nic(), vap, Hw11GetCurrentTxRate(vap));
    q.Put32(23, (ULONG)(available < 0 ? 0 : available > 100 ? 100 : available));
  }
  q.Put32(15, channels);
  const ULONG phys = a->NumPhyTypes < 14 ? a->NumPhyTypes : 14;  // the PHY words end where the channel numbers start
  q.Put32(38, phys);
  for (ULONG i = 0; i < phys; i++) {
    // Other PHYs are reported by their index. An HT PHY is reported by the lowest phymode mapped
    // to it, and keeps its index if none is.
    ULONG id = i;
    if (a->PhyType[i] == MP_PHY_TYPE_HT)
      for (ULONG m = 0; m < MP_PHYMODE_COUNT; m++)
        if (a->PhyIdOfMode[m] == i) {
          id = m;
          break;
        }
    q.Put32(42 + i * 4, id);
  }
  for (ULONG i = 0; i < channels; i++) q.buffer[98 + i] = ic->ic_channels[i].ic_ieee;
  return NDIS_STATUS_SUCCESS;
}

// The power-management revision wrappers: the NDIS object header at the start of the caller's buffer (type, revision,
// size) picks the standard request answered, a revision-2 request turned into a revision-1 one and back. 0xFFA31007
// answers every row and never fails; the other four answer their own rows strictly.
#define OID_PM_PARAMETERS 0xFD010109u
#define OID_PM_WOL_PATTERN_LIST 0xFD01010Cu
#define OID_PM_GET_PROTOCOL_OFFLOAD 0xFD01010Eu
// Works in place: the caller's buffer is the request, the buffer of the inner query and the
// answer. The steps are to check the header, pick a row by revision and size, check the length the
// row needs, run the inner request, then restore the caller's header.
NDIS_STATUS QueryPmRevision(const Query& q, ULONG Oid) {
  // In this mode a short buffer, a wrong type byte or a failing inner request still returns
  // success; a caller has to look at the counts and the data.
  const bool lenient = Oid == 0xFFA31007u;
  if (q.buffer == nullptr || q.length < 4) {
    *q.needed = 4;
    return lenient ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (q.buffer[0] != 0x80) return lenient ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
  const UCHAR revision = q.buffer[1];
  USHORT size;
  std::memcpy(&size, q.buffer + 2, 2);
  enum Row { kNone, kCaps1, kCaps2, kParams1, kParams2, kOffloads, kPatterns1, kPatterns2, kWakeEvents } row = kNone;
  ULONG needed = 0;
  // The eight revision and size pairs used here are distinct, so at most one row can match even
  // when the lenient OID is allowed to try them all. A new row must keep that true, or the later
  // one would win.
  auto pick = [&](ULONG wrapper, UCHAR rev, USHORT sz, ULONG need, Row r) {
    if ((lenient || Oid == wrapper) && revision == rev && size == sz) {
      row = r;
      needed = need;
    }
  };
  // The needed length can exceed the size in the header: a revision-1 request of 52 bytes still
  // requires a 60-byte buffer, and the 16-byte parameters request requires 20.
  pick(0xFFA3100C, 1, 52, 60, kCaps1);
  pick(0xFFA3100C, 2, 60, 60, kCaps2);
  pick(0xFFA3100E, 1, 16, 20, kParams1);
  pick(0xFFA3100E, 2, 20, 20, kParams2);
  pick(0xFFA3100F, 1, 240, 240, kOffloads);
  pick(0xFFA31010, 1, 196, 196, kPatterns1);
  pick(0xFFA31010, 2, 196, 196, kPatterns2);
  // This row has no wrapper OID of its own; the lenient OID is the one way to reach it.
  if (lenient && revision == 2 && size == 16) {
    row = kWakeEvents;
    needed = 16;
  }
  // A well-formed header that matches no row is answered with success, an untouched buffer and
  // untouched counts.
  if (row == kNone) return NDIS_STATUS_SUCCESS;
  if (q.length < needed) {
    *q.needed = needed;
    return lenient ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // Rewrites the first four bytes and nothing else, so the body passes between the revisions
  // unchanged.
  auto header = [&](UCHAR rev, USHORT sz) {
    q.buffer[0] = 0x80;
    q.buffer[1] = rev;
    std::memcpy(q.buffer + 2, &sz, 2);
  };
  // The inner query receives the caller's count pointers directly, so its counts are the ones the
  // caller sees.
  auto recurse = [&](ULONG inner) { return MpQueryInformationBuffer(q.port, inner, q.buffer, q.length, q.written, q.needed); };
  MP_WAKE_EVENTS_RECORD events{};
  NDIS_STATUS s = NDIS_STATUS_SUCCESS;
  switch (row) {
    case kCaps1:
      s = Hw11QueryPMCapabilities(q.Nic(), q.buffer);
      break;
    case kCaps2:
      // The inner call must see a revision-1 header of size 52. The caller's revision and size go
      // back on afterwards, before the part that revision 2 adds is filled in.
      header(1, 52);
      s = Hw11QueryPMCapabilities(q.Nic(), q.buffer);
      header(2, 60);
      Hw11InitWakeEventsRecord(&events, 1);
      Hw11QueryWlanWakeEvents(q.Nic(), &events);
      // Fills bytes 52 to 59, the difference between the 52-byte and the 60-byte form.
      std::memcpy(q.buffer + 52, &events.Flags[1], 8);  // the flags and event words
      break;
    case kParams1:
      s = recurse(OID_PM_PARAMETERS);
      break;
    case kParams2:
      header(1, 16);
      s = recurse(OID_PM_PARAMETERS);
      header(2, 20);
      Hw11InitWakeEventsRecord(&events, 2);
      Hw11QueryWlanWakeEvents(q.Nic(), &events);
      // Fills bytes 16 to 19, the difference between the 16-byte and the 20-byte form.
      std::memcpy(q.buffer + 16, &events.Flags[2], 4);  // the event word
      break;
    case kOffloads: {
      ULONG read = 0;
      // This one goes through the method handler, with the same length for input and output. The
      // read count has no place in a query's answer and is dropped.
      s = MpQuerySetInformationBuffer(q.port, OID_PM_GET_PROTOCOL_OFFLOAD, q.buffer, q.length, q.length, 0, q.written,
                                      &read, q.needed);
      break;
    }
    case kPatterns1:
      s = recurse(OID_PM_WOL_PATTERN_LIST);
      break;
    case kPatterns2:
      // Both revisions are 196 bytes long, so the revision byte is the only thing that changes on
      // the way in and back.
      header(1, 196);
      s = recurse(OID_PM_WOL_PATTERN_LIST);
      header(2, 196);
      break;
    default:
      // Reached for the wake-events row. The record is written straight over the caller's buffer,
      // which the length check above has shown to hold at least 16 bytes.
      Hw11QueryWlanWakeEvents(q.Nic(), reinterpret_cast<MP_WAKE_EVENTS_RECORD*>(q.buffer));
      break;
  }
  return lenient ? NDIS_STATUS_SUCCESS : s;
}

// Hardware writes and the target's GPIO are test-mode tools: outside a test mode the driver refuses them.
bool TestMode(const Query& q) { return q.Adapter()->DriverMode != 0; }

}  // namespace

// The BSS-list query: the port's BSS list behind an object header in the output. Nothing while a target recovery
// runs; a station port that asked not to report entries answers the header alone.
NDIS_STATUS MpEnumerateBssList(struct _MP_PORT* Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                               PULONG Written, PULONG Needed) {
  (void)InputLength;  // the request carries nothing the enumeration reads
  auto* out = static_cast<PUCHAR>(Buffer);
  // Tested before the buffer, so during a recovery even a short buffer gets success, and neither
  // the buffer nor the counts are touched.
  if (MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_TARGET_RECOVERY)) return NDIS_STATUS_SUCCESS;
  if (out == nullptr || OutputLength < 12) {
    *Needed = 16;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  RtlZeroMemory(out, 12);
  out[0] = 0x80;
  out[1] = 1;
  out[2] = 16;
  // The flag is set by private query 0xFF500012 and cleared by 0xFF500013. It stays with the port
  // between queries, so it also affects BSS-list requests that arrive by other routes.
  if (Port->PortType == EXTSTA_PORT && Port->BssListSuppressed) {
    *Written = 12;
    return NDIS_STATUS_SUCCESS;
  }
  // The enumeration gets the whole buffer with the header already in place, and sets the two
  // counts itself.
  return Port11EnumerateBSSList(Port, out, OutputLength, Written, Needed);
}

NDIS_STATUS MpQueryChanInfo(struct _MP_PORT* Port, ULONG ExcludedA, ULONG ExcludedB, PVOID Buffer, ULONG Length,
                            PULONG Written, PULONG Needed) {
  auto* out = static_cast<PUCHAR>(Buffer);
  if (out != nullptr) RtlZeroMemory(out, Length);
  // Too small for the 8-byte head and one entry is not an error here: success, with the counts
  // untouched. MpCvnQueryChanInfo depends on this: with 16 to 27 bytes its inner count stays 0 and
  // the header goes out alone.
  if (out == nullptr || Length < 16) return NDIS_STATUS_SUCCESS;
  // The first 8 bytes hold the index and the count; the rest is divided into 8-byte entries and a
  // remainder is unused. A length of 100 leaves room for 11.
  ChannelList channels(Port->Adapter, Port->Scn, (Length - 8) / 8, "MpQueryChanInfo", __LINE__);
  if (channels.list == nullptr) return NDIS_STATUS_RESOURCES;
  // The needed length counts the radio's whole list before filtering, plus one more unit of 8 for
  // the head: 37 channels ask for 304 bytes.
  if (channels.count < 0) {
    *Needed = (Port->Scn->ic_channel_count + 1) * 8;
    *Written = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ieee80211_channel* current = Port->Vap != nullptr ? wlan_get_current_channel(Port->Vap, 0) : nullptr;
  // The index keeps this value when there is no vap, or when the current channel is filtered out
  // or not in the list.
  ULONG index = 0xFFFFFFFFu, count = 0;
  for (LONG i = 0; i < channels.count; i++) {
    const ieee80211_channel* c = channels.list[i];
    if ((c->ic_flags & ExcludedA) != 0 || (c->ic_extflags & ExcludedB) != 0) continue;
    // Taken before the count goes up, so it is a position among the entries written. With three
    // channels, the first excluded and the third current, the index is 1 and the count 2.
    if (c == current) index = count;
    PutChannel(out + 8 + count * 8, c);
    count++;
  }
  std::memcpy(out, &index, 4);
  std::memcpy(out + 4, &count, 4);
  *Written = (count + 1) * 8;
  return NDIS_STATUS_SUCCESS;
}

// The bands, phymodes and Wi-Fi Direct channels the device can be given: a 120-byte head (band count and flags,
// phymode count, channel count, 25 phymodes) and an 8-byte entry per channel that the Wi-Fi Direct device may use.
NDIS_STATUS MpQuerySupportChannelPhymode(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                         PULONG Needed) {
  static const char kFn[] = "MpQuerySupportChannelPhymode";
  // The head equals 15 entries of 8 bytes, which is where the 15 in the length sums comes from: 13
  // channels need (13 + 15) * 8 = 224 bytes.
  constexpr ULONG kHead = 120, kEntry = 8, kMaxChannels = 255;
  auto* out = static_cast<PUCHAR>(Buffer);
  if (out != nullptr) RtlZeroMemory(out, Length);
  *Needed = 0;
  if (out == nullptr || Length < kHead) return NDIS_STATUS_SUCCESS;
  PADAPTER adapter = Port->Adapter;
  ieee80211_radio* ic = Port->Scn;

  const UCHAR bands = adapter->BandCapability;
  // A capability of 1 means the 2.4 GHz band alone and 2 the 5 GHz band alone; other values, 0
  // included, are treated as both. So 1 gives count 1 with flags 1 and 0, and 3 gives count 2 with
  // both flags set.
  const USHORT bandCount = (bands == 1 || bands == 2) ? 1 : 2;
  const ULONG allow2g = bands != 2 ? 1 : 0, allow5g = bands != 1 ? 1 : 0;
  std::memcpy(out, &bandCount, 2);
  std::memcpy(out + 4, &allow2g, 4);
  std::memcpy(out + 8, &allow5g, 4);

  ULONG modes[MP_PHYMODE_COUNT] = {};
  ULONG modeCount = 0;
  NTSTATUS status = ic != nullptr ? wlan_get_supported_phymodes(ic, modes, &modeCount, MP_PHYMODE_COUNT)
                                  : (NTSTATUS)NDIS_STATUS_FAILURE;
  if (status != STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 1, "Failed to initialize PHY types.\n");
    return status;
  }
  // The count comes back from the radio layer and bounds the reads of the local array below, so it
  // is held to the array's size.
  if (modeCount > MP_PHYMODE_COUNT) modeCount = MP_PHYMODE_COUNT;
  const USHORT modes16 = (USHORT)modeCount;
  std::memcpy(out + 12, &modes16, 2);
  for (ULONG i = 0; i < modeCount; i++) {
    MP_LOG(MP_DBG_OID, 2, "%s: phymode = %d \n", kFn, modes[i]);
    // Phymodes start at byte 20; 25 of them end at byte 120, where the channel entries begin.
    std::memcpy(out + 20 + i * 4, &modes[i], 4);
  }

  ieee80211_channel** list = static_cast<ieee80211_channel**>(
      MpAllocateMemory(adapter->MiniportAdapterHandle, kMaxChannels * sizeof(ieee80211_channel*),
                       VK_TAG('C', 'v', 'n', 'M'), 16, kFn, __LINE__, 0));
  if (list == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: Error: failed to alloc chan_list\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  // A non-null engine must be given back with P2pWfdReleaseDeviceEngine on every later path.
  // Unlike the ChannelList users, this routine also frees its array by hand, so a new early return
  // needs both steps.
  ieee80211_p2p_prot* prot = P2pWfdTryDeviceEngine(adapter);
  if (prot == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: Error: Can't find wfdDevPort \n", kFn);
    MpFreeMemory(list);
    return NDIS_STATUS_RESOURCES;
  }
  const NTSTATUS listed = wlan_get_channel_list(ic, 0, list, kMaxChannels);
  // An empty list is treated as a failure too, unlike in the other channel queries, which test for
  // a negative count alone.
  if (listed <= 0) {
    MP_LOG(MP_DBG_OID, 1, "%s: Error: wlan_get_channel_list failed \n", kFn);
    *Needed = (ic->ic_channel_count + 15) * kEntry;
    *Written = 0;
    MpFreeMemory(list);
    P2pWfdReleaseDeviceEngine(adapter);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  UCHAR country[3] = {};
  wlan_get_country_iso(ic, (CHAR*)country);
  // Set after the country was read, so that whatever the read left in the third byte is replaced
  // before the class lookup uses it.
  country[2] = P2P_COUNTRY_GLOBAL_CLASSES;
  // Entries beyond the buffer are counted, not written: the caller learns the length the whole answer needs.
  const ULONG room = (Length - kHead) / kEntry;
  // Indexed by channel number, so a number the radio lists several times appears once in the
  // answer.
  bool taken[256] = {};
  ULONG entries = 0;
  for (LONG i = 0; i < listed && i < (LONG)kMaxChannels; i++) {
    const ieee80211_channel* c = list[i];
    if (c == nullptr || taken[c->ic_ieee]) continue;
    const bool band = ((c->ic_flags & IEEE80211_CHAN_2GHZ) != 0 && allow2g) ||
                      ((c->ic_flags & IEEE80211_CHAN_5GHZ) != 0 && allow5g);
    // The class and number are discarded; the conversion is run to find out whether the channel
    // has an operating class at all.
    UCHAR regClass = 0, number = 0;
    if (!band || !p2p_prot_is_usable_chan(c, 0) || !p2p_prot_is_valid_channel(prot, c->ic_ieee) ||
        p2p_ieee_chan_to_reg_class(c, country, &regClass, &number) != 0)
      continue;
    // Marked only after the tests have passed, so an unsuitable entry does not block a later one
    // with the same channel number.
    taken[c->ic_ieee] = true;
    MP_LOG(MP_DBG_OID, 2, "%s: frequency= %d, channelNum=%d\n", kFn, c->ic_freq, c->ic_ieee);
    if (entries < room) {
      const ULONG freq = c->ic_freq;
      std::memcpy(out + kHead + entries * kEntry, &freq, 4);
      // Bytes 5 to 7 of the entry stay 0 from the clearing at the start.
      out[kHead + entries * kEntry + 4] = c->ic_ieee;
    }
    entries++;
  }
  P2pWfdReleaseDeviceEngine(adapter);
  MpFreeMemory(list);
  // A partial list is not handed out: the buffer is cleared again and the full length is asked
  // for. With 144 bytes there is room for 3 entries; if 5 qualify, 160 bytes are needed.
  if (entries > room) {
    RtlZeroMemory(out, Length);
    *Needed = (entries + 15) * kEntry;
    *Written = 0;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(out + 16, &entries, 4);
  *Written = (entries + 15) * kEntry;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryChanNFInfo(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  auto* out = static_cast<PUCHAR>(Buffer);
  if (out != nullptr) RtlZeroMemory(out, Length);
  // The layout is a 4-byte count and 12-byte entries, so 16 bytes is the least that yields
  // anything; less is a success without an answer.
  if (out == nullptr || Length < 4 || (Length - 4) / 12 == 0) return NDIS_STATUS_SUCCESS;
  ChannelList channels(Port->Adapter, Port->Scn, (Length - 4) / 12, "MpQueryChanNFInfo", __LINE__);
  if (channels.list == nullptr) return NDIS_STATUS_RESOURCES;
  if (channels.count < 0) {
    *Needed = Port->Scn->ic_channel_count * 12 + 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  for (LONG i = 0; i < channels.count; i++) {
    const ieee80211_channel* c = channels.list[i];
    // The first 8 bytes are the common channel entry, the next 2 the noise floor, and the last 2
    // stay 0.
    PUCHAR e = out + 4 + i * 12;
    PutChannel(e, c);
    // Kept as a signed 16-bit value: -95 is stored as 0xFFA1. A port without a vap reports 0 for
    // its channels.
    SHORT noise = Port->Vap != nullptr ? (SHORT)wlan_get_channel_noise(Port->Vap, c->ic_freq, c->ic_flags) : 0;
    std::memcpy(e + 8, &noise, 2);
  }
  ULONG count = (ULONG)channels.count;
  std::memcpy(out, &count, 4);
  *Written = count * 12 + 4;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpCvnQueryChanInfo(struct _MP_PORT* Port, ULONG ExcludedA, ULONG ExcludedB, PVOID Buffer, ULONG Length,
                               PULONG Written, PULONG Needed) {
  auto* out = static_cast<PUCHAR>(Buffer);
  if (out == nullptr || Length < 16) {
    *Written = 0;
    *Needed = 16;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *Needed = 0;
  RtlZeroMemory(out, 12);
  out[0] = 0x80;
  out[1] = 1;
  out[2] = 16;
  ULONG innerWritten = 0, innerNeeded = 0;
  NDIS_STATUS s = MpQueryChanInfo(Port, ExcludedA, ExcludedB, out + 12, Length - 12, &innerWritten, &innerNeeded);
  // The header carries the inner counts, the caller's count pointers the same values plus 12.
  std::memcpy(out + 4, &innerWritten, 4);
  std::memcpy(out + 8, &innerNeeded, 4);
  *Written = innerWritten + 12;
  // A list that does not fit is reported as success: the caller has to compare the needed length
  // in the header, or the needed count, to notice that it must retry with a larger buffer.
  if (s == NDIS_STATUS_BUFFER_OVERFLOW || s == NDIS_STATUS_INVALID_LENGTH) {
    *Needed = innerNeeded + 12;
    return NDIS_STATUS_SUCCESS;
  }
  return s;
}

// ----- Private sets: traffic streams and the application element ------------------------------------------------------
NDIS_STATUS MpCvnSetAddTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  // Nothing is checked here; the buffer, its length and both count pointers go to the station
  // routine as they came. The three sets that follow work the same way.
  NDIS_STATUS status = Sta11SendADDTS(Port, Buffer, Length, Read, Needed);
  MP_LOG(MP_DBG_OID, 1, "MpCvnSetAddTspecSend Status=%08X\n", status);
  return status;
}

NDIS_STATUS MpCvnSetDelTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  return Sta11SendDELTS(Port, Buffer, Length, Read, Needed);
}

NDIS_STATUS MpCvnSetWmmacAddTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                      PULONG Needed) {
  NDIS_STATUS status = Sta11WmmacSendADDTS(Port, Buffer, Length, Read, Needed);
  MP_LOG(MP_DBG_OID, 1, "MpCvnSetWmmacAddTspecSend Status=%08X\n", status);
  return status;
}

NDIS_STATUS MpCvnSetWmmacDelTspecSend(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                      PULONG Needed) {
  NDIS_STATUS status = Sta11WmmacSendDELTS(Port, Buffer, Length, Read, Needed);
  MP_LOG(MP_DBG_OID, 1, "MpCvnSetWmmacDelTspecSend Status=%08X\n", status);
  return status;
}

// The caller's element for beacons (frame type 1), probe responses (2) or another frame type: bytes 0 to 5 are not
// read, byte 6 is the frame type, byte 7 the element's length, the element follows. A request whose element does
// not lie within the buffer is refused with the length it would need.
NDIS_STATUS MpCvnSetAppIe(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  constexpr ULONG kHead = 8;
  constexpr ULONG kBeacon = 1, kProbeResponse = 2;
  *Read = 0;
  *Needed = 0;
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  const auto* in = static_cast<const UCHAR*>(Buffer);
  // The order of the tests matters: byte 7 is read only once the 8-byte head is known to be there.
  // A 10-byte request whose byte 7 says 5 is refused with 13 needed.
  if (in == nullptr || Length < kHead || Length < kHead + in[7]) {
    *Needed = kHead + (in != nullptr && Length >= kHead ? in[7] : 0);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The port's own handle, beside the one its role keeps for the association request.
  PVOID& handle = Port->AppIeHandles[1];
  if (handle == nullptr) handle = wlan_mlme_app_ie_create(vap);
  if (handle == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  const ULONG frameType = in[6];
  NDIS_STATUS status = NDIS_STATUS_INVALID_DATA;
  if (wlan_mlme_app_ie_set(handle, frameType, in + kHead, in[7]) == STATUS_SUCCESS) {
    // The head and the element's first byte; an empty element has none, and no more is counted than was given.
    *Read = Length < kHead + 1 ? Length : kHead + 1;
    status = NDIS_STATUS_SUCCESS;
  }
  // The stored element reaches the air through the frame templates, so the matching one is rebuilt
  // at once. Both updates take the BSS node and are skipped when there is none.
  if (vap->iv_bss != nullptr) {
    if (frameType == kBeacon) ieee80211_beacon_template_update(vap->iv_bss);
    if (frameType == kProbeResponse) ieee80211_prb_rsp_template_update(vap->iv_bss);
  }
  return status;
}

NDIS_STATUS MpCvnQueryCountryIso(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  *Written = 0;
  *Needed = 4;
  if (Buffer == nullptr || Length < 4) return NDIS_STATUS_BUFFER_OVERFLOW;
  // One byte longer than the code copied from it; three characters go out and the terminator is
  // written separately.
  CHAR iso[4] = {};
  int s = Port->Scn != nullptr ? wlan_get_country_iso(Port->Scn, iso) : (int)NDIS_STATUS_FAILURE;
  if (s == 0) {
    std::memcpy(Buffer, iso, 3);
    static_cast<PUCHAR>(Buffer)[3] = 0;
    *Written = 4;
  }
  // A non-zero result of the country lookup is returned as the status as it is, with the written
  // count still 0 and the needed count 4.
  return (NDIS_STATUS)s;
}

NDIS_STATUS MpCvnQueryDeviceParam(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  if (Buffer == nullptr || Length < 4) {
    *Written = 0;
    *Needed = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *Needed = 0;
  // Without a radio the value is 0 and the query still succeeds.
  ULONG value = Port->Scn != nullptr ? wlan_get_device_param(Port->Scn, MP_DEVICE_PARAM_28) : 0;
  std::memcpy(Buffer, &value, 4);
  *Written = 4;
  return NDIS_STATUS_SUCCESS;
}

// Register reads take both offsets from the request: it must hold them (8 bytes).
NDIS_STATUS MpCvnQueryRegister(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG) {
  if (Buffer == nullptr || Length < 8) return NDIS_STATUS_INVALID_LENGTH;
  ULONG range[2];
  // The same buffer holds the request and receives the answer, so the two offsets are copied out
  // before anything is written back.
  std::memcpy(range, Buffer, 8);
  ULONG value = Hw11ReadRegister((PNIC)Port->Adapter->pNic, range[0], range[1]);
  // A value of 0 is answered with a written count of 0 and the buffer as the caller sent it; the
  // status is success in both cases.
  if (value != 0) {
    std::memcpy(Buffer, &value, 4);
    *Written = 4;
  } else {
    *Written = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpCvnQueryExtApChanList(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                    PULONG Needed) {
  PCSTR fn = "MpCvnQueryExtApChanList";
  MpLogPrint(1, "MP", nullptr, "%s: call entered\n", fn);
  if (Written == nullptr) {
    MpLogPrint(1, "MP", nullptr, "%s: pBytesWritten is NULL\n", fn);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (Needed == nullptr) {
    MpLogPrint(1, "MP", nullptr, "%s: pBytesNeeded is NULL\n", fn);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  *Written = 0;
  *Needed = 0;
  if (Buffer == nullptr || Length == 0) return NDIS_STATUS_INVALID_DATA;
  auto* out = static_cast<PUCHAR>(Buffer);
  RtlZeroMemory(out, Length);
  ieee80211_radio* ic = Port->Scn;
  // A buffer without room for one entry is answered with the length the radio's list needs.
  if (Length < 16 || ic == nullptr) {
    *Needed = ((ic != nullptr ? ic->ic_channel_count : 0) + 1) * 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // As in MpQueryChanInfo, 8 bytes go to the two head words and the rest to 8-byte entries.
  ChannelList channels(Port->Adapter, ic, (Length - 8) / 8, fn, __LINE__);
  if (channels.list == nullptr) return NDIS_STATUS_RESOURCES;
  if (channels.count < 0) {
    *Needed = (ic->ic_channel_count + 1) * 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  LONG position = -1;
  ieee80211_channel* bss = Port->Vap != nullptr ? wlan_get_bss_channel(Port->Vap) : nullptr;
  ULONG count = 0;
  for (LONG p = 0; p < channels.count; p++) {
    const ieee80211_channel* c = channels.list[p];
    // Leaves out channels on which an access point may not simply start sending. The radar mark is
    // looked for in two places, the flags and the extended flags, and either one is enough.
    if (wlan_channel_is_passive(c, 1) || wlan_channel_is_legacy_5170(c) || wlan_channel_is_dfs(c) ||
        wlan_channel_is_dfs_flagext(c)) {
      MpLogPrint(1, "MP", nullptr, "%s: Skip the restricted channel %d\n", fn, c->ic_freq);
      continue;
    }
    // Uses the count of kept channels, not the list position, so skipped channels leave no gaps.
    PutChannel(out + 8 + count * 8, c);
    MpLogPrint(1, "MP", nullptr, "%s: added channel freq=%d, chanNum=%u, chanMaxPower=%u, flags=0x%x\n", fn,
               c->ic_freq, c->ic_ieee, (UCHAR)c->ic_maxregpower, c->ic_flags);
    if (c == bss) position = p;
    count++;
  }
  std::memcpy(out, &position, 4);
  std::memcpy(out + 4, &count, 4);
  *Written = (count + 1) * 8;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateInformation(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Written,
                                      PULONG Needed) {
  // With a null buffer the length becomes 0, and the cases below pass q.length on, so the routines
  // they call see an empty buffer, not a null one with a length.
  const Query q{Port, static_cast<PUCHAR>(Buffer), Buffer != nullptr ? Length : 0, Written, Needed};
  ieee80211_vap* vap = Port->Vap;
  PADAPTER adapter = Port->Adapter;
  switch (Oid) {
    case 0xFF000003: return q.Copy4(vap != nullptr ? (ULONG)Hw11GetBssRxRssi(vap) : 0);
    case 0xFF000009: {
      ULONG rate = Port11GetLastXmitRate(Port);
      // Bit 31 is masked for the log line alone; the caller receives the word as it came, with
      // that bit.
      MP_LOG(MP_DBG_OID, 1, "Query OID_CVN_XMIT_DATA_RATE returns rate=%d Mbps\n\n", rate & 0x7FFFFFFFu);
      return q.Copy4(rate);
    }
    case 0xFF00000A: return q.Copy4(vap != nullptr ? (ULONG)Hw11GetBssDataRssi(vap) : 0);
    case 0xFF000011: {
      ULONG rate = Port11GetLastRcvRate(Port);
      MP_LOG(MP_DBG_OID, 1, "Query OID_CVN_RCV_DATA_RATE returns rate=%d Mbps\n\n", rate & 0x7FFFFFFFu);
      return q.Copy4(rate);
    }
    case 0xFF000013: return QueryCurrentChannel(q);
    case 0xFF000016: return q.Copy4(vap != nullptr ? (ULONG)wlan_get_powersave(vap) : 0);
    case 0xFF00001D: {
      if (q.Short(HW11_HW_IDENTITY_SIZE)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // Starts as the room available and comes back as the length to report, which is stored
      // whatever the status.
      ULONG length = q.length;
      NDIS_STATUS s = Hw11GetHwIdentity(q.Nic(), q.buffer, q.length, &length);
      *Written = length;
      return s;
    }
    case 0xFF00001F: return MpCvnQueryCountryIso(Port, Buffer, q.length, Written, Needed);
    case 0xFF000020: return QueryChannelNoise(q);
    case 0xFF000023: return QueryParam14(q);
    case 0xFF00003F: {
      if (q.buffer == nullptr || q.length < 4) {
        MP_LOG(MP_DBG_OID, 1, "Bad Buf Len. Given=%d, Reqd=%d.\n", q.length, 4);
        *Needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *Needed = 4;
      // The needed count has been set to 4 on the success path as well, so here it is not a sign
      // of a short buffer.
      ULONG policy = 0;
      if (NDIS_STATUS s = Sta11GetRoamingPolicy(Port, &policy); s != NDIS_STATUS_SUCCESS) return s;
      q.Put32(0, policy);
      *Written = 4;
      MP_LOG(MP_DBG_OID, 1, "MpQueryRoamingPolicy succeed. RoamingPolicy=%d\n", policy);
      return NDIS_STATUS_SUCCESS;
    }
    case 0xFF000040: {
      if (q.buffer == nullptr || q.length < 8) {
        MP_LOG(MP_DBG_OID, 1, "Bad Buf Len. Given=%d, Reqd=%d.\n", q.length, 8);
        *Needed = 8;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      *Needed = 8;
      ULONG supported = 0, enabled = 0;
      NDIS_STATUS s = Sta11GetTelluxStatus(Port, &supported, &enabled);
      if (s == NDIS_STATUS_SUCCESS) {
        // Both values are reduced to 0 or 1, so the caller does not see the station layer's raw
        // numbers.
        q.Put32(0, supported != 0);
        q.Put32(4, enabled != 0);
        *Written = 8;
      }
      MP_LOG(MP_DBG_OID, 1, "MpQueryTelluxStatus succeed. CurrentState=%d\n", enabled);
      return s;
    }
    case 0xFF000042: return QueryChannelStats(q);
    case 0xFF000047:
      if (Port->PortType != EXTSTA_PORT) return NDIS_STATUS_INVALID_DEVICE_STATE;
      if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // The setting belongs to the adapter, so every station port reports the same value.
      q.Put32(0, adapter->StaScanSetting);
      *Written = 4;
      return NDIS_STATUS_SUCCESS;
    case 0xFF00004A: return MpCvnQueryDeviceParam(Port, Buffer, q.length, Written, Needed);
    case 0xFF000050: return QueryPrivateCounters(q, false);
    case 0xFF000051: return QueryRadioConfigRecord(q);
    case 0xFF000052: return QueryPrivateStatistics(q);
    case 0xFF000061:
      if (q.Short(28)) return NDIS_STATUS_BUFFER_OVERFLOW;
      q.Put32(0, vap != nullptr ? (ULONG)Hw11GetBssRssi(vap) : 0);
      *Written = 28;
      return NDIS_STATUS_SUCCESS;
    case 0xFF000080: return MpScanRequest(Port, Buffer, q.length, Written, Needed, 0);
    case 0xFF000081: return QueryBssList(q);
    case 0xFF000082: return QueryPeerList(q);
    case 0xFF000100: return MpGetFwDbgLogRecords(adapter, q.buffer, q.length, Written, Needed);
    case 0xFF000101:
      MP_LOG(MP_DBG_OID, 1, "OID_KTMOS_START_DBGLOG==>\n");
      // A query with a side effect: it needs no buffer and returns no data. 0xFF000102 is its
      // counterpart.
      adapter->FwEventRecording = 1;
      return NDIS_STATUS_SUCCESS;
    case 0xFF000102:
      MP_LOG(MP_DBG_OID, 1, "OID_KTMOS_STOP_DBGLOG==>\n");
      adapter->FwEventRecording = 0;
      return NDIS_STATUS_SUCCESS;
    case 0xFF01010E: return MpCvnQueryExtApChanList(Port, Buffer, q.length, Written, Needed);
    case 0xFF100018: return QuerySignalLevels(q);
    case 0xFF100102:
    case 0xFF100103:
      if (q.Short(1)) return NDIS_STATUS_BUFFER_OVERFLOW;
      q.buffer[0] = vap != nullptr ? (UCHAR)wlan_get_param(vap, Oid == 0xFF100102 ? MP_VAP_PARAM_WMM_PS
                                                                                  : MP_VAP_PARAM_WMM_PS_BYTE)
                                   : 0;
      *Written = 1;
      return NDIS_STATUS_SUCCESS;
    case 0xFF210004:
      // The two are added as signed numbers before the cast: 40 and -95 give -55, sent as
      // 0xFFFFFFC9. Without a vap the answer is the noise floor by itself.
      return q.Copy4((ULONG)((vap != nullptr ? Hw11GetBssDataRssi(vap) : 0) + Hw11GetNoiseFloor(q.Nic())));
    case 0xFF220000:
      return MpNicSpecificExtension(Port, Buffer, q.length, q.length, Written, Written, Needed);
    case 0xFF400020: return NDIS_STATUS_SUCCESS;
    case 0xFF500000: return Hw11PktlogStart(q.Nic());
    case 0xFF500001: return Hw11PktlogReadHeader(q.Nic(), Buffer, q.length, Written, Needed);
    case 0xFF500002: return Hw11PktlogReadData(q.Nic(), Buffer, q.length, Written, Needed);
    case 0xFF500003:
      if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // The buffer is input here: its first word is the size to set, and no data goes back.
      return Hw11PktlogSetSize(q.Nic(), q.U32());
    case 0xFF500004: return MpCvnQueryChanInfo(Port, 0, 0, Buffer, q.length, Written, Needed);
    // Differs from 0xFF500004 in the second exclusion word: channels with bit 4 (value 16) of
    // their extended flags are left out.
    case 0xFF50000C: return MpCvnQueryChanInfo(Port, 0, 16, Buffer, q.length, Written, Needed);
    case 0xFF500005: {
      // The request is handed to the set handler under the same OID. A query has no read count to
      // report, so that one stays local.
      ULONG read = 0;
      return MpSetInformationBuffer(Port, Oid, Buffer, q.length, &read, Needed);
    }
    case 0xFF500006: return QueryPrivateCounters(q, true);
    case 0xFF500009: return FillStationStatistics(q);
    case 0xFF50000A: return FillLinkSummary(q);
    case 0xFF50000B:
      // An empty buffer is skipped, not refused; otherwise the read starts at offset 0 and takes
      // as many bytes as the buffer has.
      if (q.buffer != nullptr && q.length != 0)
        NdisMGetBusData(adapter->MiniportAdapterHandle, MP_PCI_CONFIG_SPACE, 0, q.buffer, q.length);
      return NDIS_STATUS_SUCCESS;
    case 0xFF500010: return Hw11PktlogStop(q.Nic());
    case 0xFF500012:
    case 0xFF500013:
      // The flag is stored before the list is queried, so it already shapes this answer: on a
      // station port 0xFF500012 returns the header alone and 0xFF500013 the list.
      Port->BssListSuppressed = Oid == 0xFF500012 ? 1 : 0;
      return QueryBssList(q);
    case 0xFF500014:
    case 0xFF500015:
      // The radio's access-point management flag: an IBSS vap then answers, authenticates and associates as an
      // access point would.
      if (Port->Scn != nullptr) Port->Scn->ic_ibss_as_ap = Oid == 0xFF500014 ? 1 : 0;
      return NDIS_STATUS_SUCCESS;
    case 0xFF5000F0: return MpCvnQueryRegister(Port, Buffer, q.length, Written, Needed);
    case 0xFF5000F2: return Hw11ReadRegisterBlocks(q.Nic(), q.buffer, q.length, Written);
    case 0xFF600001: {
      // An opaque handle for the tools: a token of the adapter, never its address.
      if (q.Short(8)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // The upper 16 bits are fixed and the lower 48 come from the allocation time: an uptime of
      // 0x12345 gives 0x564B000000012345. The mask keeps a large uptime out of the fixed part.
      ULONGLONG token = 0x564B000000000000ull | (adapter->AllocationUptime & 0xFFFFFFFFFFFFull);
      std::memcpy(q.buffer, &token, 8);
      return NDIS_STATUS_SUCCESS;
    }
    case 0xFF700001: return QueryVendorKey(q, 11, 4);
    case 0xFF700002: return QueryVendorKey(q, 12, 4);
    // The kind numbers do not follow the order of the OIDs: this one is kind 14 and the next kind
    // 13, and 0xFF700008 and 0xFF700009 are swapped in the same way.
    case 0xFF700003: return QueryVendorKey(q, 14, 20);
    case 0xFF700004: return QueryVendorKey(q, 13, 8);
    case 0xFF700005: return QueryVendorKey(q, 15, 16);
    case 0xFF700007: return QueryCoexChannel(q);
    case 0xFF700008: return QueryVendorKey(q, 17, 16);
    case 0xFF700009: return QueryVendorKey(q, 16, 8);
    case 0xFF800003: return QueryMaxRates(q);
    case 0xFF800004:
      if (!Hw11GetSwRadioState(q.Nic())) {
        MP_LOG(0x100u, 1, "MpPreferredChannelList:Nic is currently turned off\n");
        return NDIS_STATUS_DOT11_POWER_STATE_OFF;
      }
      return NDIS_STATUS_SUCCESS;
    case 0xFF80000E:
      *Written = 0;
      *Needed = 0;
      return NDIS_STATUS_SUCCESS;
    case 0xFF80000F: {
      if (vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
      // The element is built into the caller's buffer, whose second byte gives its room: it must lie within it.
      if (q.buffer == nullptr || q.length < 2 || (ULONG)q.buffer[1] + 2 > q.length) {
        *Needed = q.length;
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      NDIS_STATUS s = (NDIS_STATUS)wlan_get_rsn_ie(vap, q.buffer);
      // Counts the caller's whole buffer, not the length of the element.
      if (s == NDIS_STATUS_SUCCESS) *Written = q.length;
      if (s == NDIS_STATUS_BUFFER_OVERFLOW) *Needed = q.length;
      return s;
    }
    case 0xFFA30010: return QueryCapturedElement(q);
    case 0xFFA31001:
    case 0xFFA31002:
    case 0xFFA31003:
    case 0xFFA31004:
    case 0xFFA31005:
      return QueryWfdVendor(q, Oid);
    case 0xFFA31007:
    case 0xFFA3100C:
    case 0xFFA3100E:
    case 0xFFA3100F:
    case 0xFFA31010:
      return QueryPmRevision(q, Oid);
    case 0xFFA31020:
      MP_LOG(MP_DBG_OID, 1, "QUERY QUERY_SUPPORT_CHANNEL_PHYMODE\n");
      return MpQuerySupportChannelPhymode(Port, Buffer, q.length, Written, Needed);
    case 0xFFB00004:
      if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      // Tested after the length, so a short buffer learns its needed size in either mode, and
      // before the write, which must not happen outside a test mode.
      if (!TestMode(q)) return NDIS_STATUS_NOT_SUPPORTED;
      {
        ULONG value = q.U32();
        NDIS_STATUS s = Hw11SetGpioOutput(q.Nic(), value);
        // A failed write does not fail the query: the status code is returned as the data word in
        // place of the value, and the caller has to compare the two.
        return q.Copy4(s == NDIS_STATUS_SUCCESS ? value : (ULONG)s);
      }
    // Reading this register is allowed in every mode; writing it, in the next case, needs a test
    // mode.
    case 0xFFB00006: return q.Copy4(Hw11ReadRegister32(q.Nic(), MP_REGISTER_TARGET_CONTROL));
    case 0xFFB00007:
      if (q.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      if (!TestMode(q)) return NDIS_STATUS_NOT_SUPPORTED;
      return q.Copy4(Hw11WriteRegister32(q.Nic(), MP_REGISTER_TARGET_CONTROL, q.U32()));
    // Another query with a side effect: it clears the vap's statistics table and returns the
    // routine's result as its data.
    case 0xFFB00009: return q.Copy4(vap != nullptr ? (ULONG)Hw11ClearVapStatsTable(vap) : 0);
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}
