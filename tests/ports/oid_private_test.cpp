// The private query OIDs on an opened adapter's station port: one row per OID (and per length that matters) with the
// status, bytes written and bytes needed; the records whose contents the driver computes; the channel routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/ol_txrx.h"
#include "offload/ol_softc.h"
#include "tests/ports/oid_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/core/mgmt_state.h"
#include "wdi/oid_handlers.h"
#include "wdi/oid_entry.h"

namespace {

using vk::ports_test::Query;
using OidPrivate = vk::ports_test::OidPort;

using Row = vk::ports_test::OidRow;

TEST_F(OidPrivate, EveryPrivateQueryAnswersItsLengths) {
  constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS, kShort = NDIS_STATUS_INVALID_LENGTH,
                        kOverflow = NDIS_STATUS_BUFFER_OVERFLOW, kUnsupported = NDIS_STATUS_NOT_SUPPORTED;
  const ULONG radioChannels = port_->Scn->ic_channel_count;
  const Row rows[] = {
      {"BSS receive RSSI", 0xFF000003, 4, kOk, 4, 0},
      {"BSS receive RSSI short", 0xFF000003, 3, kShort, 0, 4},
      {"transmit rate", 0xFF000009, 4, kOk, 4, 0},
      {"data RSSI", 0xFF00000A, 4, kOk, 4, 0},
      {"receive rate", 0xFF000011, 4, kOk, 4, 0},
      {"current channel short", 0xFF000013, 7, kOverflow, 0, 8},
      {"power-save mode", 0xFF000016, 4, kOk, 4, 0},
      {"hardware identity short", 0xFF00001D, 31, kOverflow, 0, 32},
      {"country short", 0xFF00001F, 3, kOverflow, 0, 4},
      {"country", 0xFF00001F, 4, kOk, 4, 4},
      {"noise floors short", 0xFF000020, 30, kShort, 0, 31},
      {"vap parameter 14 halved", 0xFF000023, 4, kOk, 4, 0},
      {"vap parameter 14 short", 0xFF000023, 3, kShort, 0, 4},
      {"roaming policy short", 0xFF00003F, 3, kShort, 0, 4},
      {"roaming policy", 0xFF00003F, 4, kOk, 4, 4},
      {"tellux short", 0xFF000040, 7, kShort, 0, 8},
      {"tellux", 0xFF000040, 8, kOk, 8, 8},
      {"channel statistics short", 0xFF000042, 11, kOverflow, 0, 12},
      {"channel statistics", 0xFF000042, 12, kOk, 12, 0},
      {"station scan setting", 0xFF000047, 4, kOk, 4, 0},
      {"device parameter 28 short", 0xFF00004A, 3, kShort, 0, 4},
      {"device parameter 28", 0xFF00004A, 4, kOk, 4, 0},
      {"private counters short", 0xFF000050, 15, kOverflow, 0, 16},
      {"private counters", 0xFF000050, 16, kOk, 16, 0},
      {"private statistics short", 0xFF000052, 187, kOverflow, 0, 188},
      {"private statistics", 0xFF000052, 188, kOk, 188, 0},
      {"BSS RSSI record short", 0xFF000061, 20, kOverflow, 0, 28},
      {"BSS RSSI record", 0xFF000061, 28, kOk, 28, 0},
      {"BSS list short", 0xFF000081, 11, kOverflow, 0, 16},
      {"peer list short", 0xFF000082, 47, kOverflow, 0, 48},
      {"peer list", 0xFF000082, 48, kOk, 48, 0},
      {"scan request short (the length given counts as read)", 0xFF000080, 16, kShort, 16, 60},
      {"start the event recorder", 0xFF000101, 0, kOk, 0, 0},
      {"stop the event recorder", 0xFF000102, 0, kOk, 0, 0},
      {"extended AP channels short", 0xFF01010E, 8, kShort, 0, (radioChannels + 1) * 8},
      {"signal levels short", 0xFF100018, 55, kOverflow, 0, 56},
      {"signal levels", 0xFF100018, 56, kOk, 56, 0},
      {"WMM power save short", 0xFF100102, 0, kOverflow, 0, 1},
      {"WMM power save", 0xFF100102, 1, kOk, 1, 0},
      {"WMM power-save byte", 0xFF100103, 1, kOk, 1, 0},
      {"RSSI with noise floor", 0xFF210004, 4, kOk, 4, 0},
      {"IHV extension shorter than an OID", 0xFF220000, 3, NDIS_STATUS_INVALID_PARAMETER, 0, 0},
      {"packet-log start", 0xFF500000, 0, kOk, 0, 0},
      {"packet-log stop", 0xFF500010, 0, kOk, 0, 0},
      {"register read shorter than its range", 0xFF5000F0, 7, kShort, 0, 0},
      {"register blocks, none listed", 0xFF5000F2, 0, kOk, 0, 0},
      {"accepted empty", 0xFF400020, 16, kOk, 0, 0},
      {"packet-log size short", 0xFF500003, 3, kOverflow, 0, 4},
      {"wrapped channels short", 0xFF500004, 15, kShort, 0, 16},
      {"wrapped channels, radar excluded", 0xFF50000C, 15, kShort, 0, 16},
      {"diagnostic mode through the set side", 0xFF500005, 3, kShort, 0, 4},
      {"station statistics short", 0xFF500009, 199, kOverflow, 0, 200},
      {"station statistics", 0xFF500009, 200, kOk, 200, 0},
      {"access-point management flag on", 0xFF500014, 0, kOk, 0, 0},
      {"access-point management flag off", 0xFF500015, 0, kOk, 0, 0},
      {"link summary short", 0xFF50000A, radioChannels + 97, kOverflow, 0, radioChannels + 98},
      {"link summary", 0xFF50000A, radioChannels + 98, kOk, radioChannels + 98, 0},
      {"adapter counters short", 0xFF500006, 15, kOverflow, 0, 16},
      {"adapter counters", 0xFF500006, 16, kOk, 16, 0},
      {"PCI configuration read", 0xFF50000B, 64, kOk, 0, 0},
      {"tool handle short", 0xFF600001, 7, kOverflow, 0, 8},
      {"tool handle", 0xFF600001, 8, kOk, 0, 0},
      {"vendor key 11 short", 0xFF700001, 3, kOverflow, 0, 4},
      {"vendor key 12 short", 0xFF700002, 3, kOverflow, 0, 4},
      {"vendor key 14 short", 0xFF700003, 16, kOverflow, 0, 20},
      {"vendor key 13 short", 0xFF700004, 7, kOverflow, 0, 8},
      {"vendor key 15 short", 0xFF700005, 15, kOverflow, 0, 16},
      {"coexistence channel short", 0xFF700007, 3, kOverflow, 0, 4},
      {"vendor key 17 short", 0xFF700008, 15, kOverflow, 0, 16},
      {"vendor key 16 short", 0xFF700009, 7, kOverflow, 0, 8},
      {"maximum rates short", 0xFF800003, 15, kShort, 0, 16},
      {"maximum rates", 0xFF800003, 16, kOk, 16, 0},
      {"preferred channel list with the radio on", 0xFF800004, 0, kOk, 0, 0},
      {"PHY types as the dot11 query", 0xFF800009, 7, kShort, 0, 8},
      {"RSN element without one: the output length", 0xFF80000F, 16, kOverflow, 0, 16},
      {"NIC power state short", 0xFFB00005, 0, kOverflow, 0, 1},
      {"NIC power state", 0xFFB00005, 1, kOk, 1, 0},
      {"counters zero", 0xFF80000E, 16, kOk, 0, 0},
      {"captured element without a capture", 0xFFA30010, 16, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"WFD vendor 1 short", 0xFFA31001, 11, kOverflow, 0, 92},
      {"WFD vendor 2 short", 0xFFA31002, 7, kOverflow, 0, 8},
      {"WFD vendor 3 short", 0xFFA31003, 5, kOverflow, 0, 6},
      {"WFD vendor 5 short", 0xFFA31005, 3, kOverflow, 0, 4},
      {"GPIO outside a test mode", 0xFFB00004, 4, kUnsupported, 0, 0},
      {"GPIO short", 0xFFB00004, 3, kOverflow, 0, 4},
      {"target register read", 0xFFB00006, 4, kOk, 4, 0},
      {"target register write outside a test mode", 0xFFB00007, 4, kUnsupported, 0, 0},
      {"clear the vap statistics", 0xFFB00009, 4, kOk, 4, 0},
      {"an unlisted private OID", 0xFF7FFFFF, 16, NDIS_STATUS_INVALID_OID, 0, 0},
  };
  vk::ports_test::ExpectQueryRows(port_, rows);
  EXPECT_EQ(Adapter()->FwEventRecording, 0);
}

// Starting the packet log subscribes it to the data path's events: the data path's own record is left as it was
// (a subscription written over the record's first fields, its TAL context, left the close reading a wild adapter
// pointer).
TEST_F(OidPrivate, StartingThePacketLogLeavesTheDataPathRecordWhole) {
  ol_cvn_softc* scn = ol_cvn_softc_of(Adapter());
  ASSERT_NE(scn, nullptr);
  ol_txrx_pdev* pdev = scn->txrx_pdev;
  ASSERT_NE(pdev, nullptr);
  vk::kernel::Settle();
  std::vector<UCHAR> before((const UCHAR*)pdev, (const UCHAR*)pdev + 64);
  for (ULONG start : {0xFF500000u, 0xFF500010u, 0xFF500000u}) {
    Query q(start, 0);
    EXPECT_EQ(MpQueryInformation(port_, &q.request), NDIS_STATUS_SUCCESS) << std::hex << start;
    vk::kernel::Settle();
    EXPECT_EQ(std::vector<UCHAR>((const UCHAR*)pdev, (const UCHAR*)pdev + 64), before) << std::hex << start;
  }
}

TEST_F(OidPrivate, RecordsTheDriverComputes) {
  // The tool handle is a token, never the adapter's address.
  Query handle(0xFF600001, 8);
  ASSERT_EQ(MpQueryInformation(port_, &handle.request), NDIS_STATUS_SUCCESS);
  ULONGLONG token;
  std::memcpy(&token, handle.buffer.data(), 8);
  EXPECT_NE(token, (ULONGLONG)(ULONG_PTR)Adapter());

  // Maximum rates from the PHY list and the stream counts.
  Query rates(0xFF800003, 16);
  ASSERT_EQ(MpQueryInformation(port_, &rates.request), NDIS_STATUS_SUCCESS);
  bool ht = false;
  for (ULONG i = 0; i < Adapter()->NumPhyTypes; i++) ht |= Adapter()->PhyType[i] == 7;
  if (ht) EXPECT_TRUE(rates.U32(0) == 130 || rates.U32(0) % 150 == 0) << rates.U32(0);

  // The radio's defaults through its getter slots: a short buffer is told 40; words 5, 6 and 9 stay 0.
  Query shortConfig(0xFF000051, 39);
  EXPECT_EQ(MpQueryInformation(port_, &shortConfig.request), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortConfig.Needed(), 40u);
  EXPECT_TRUE(shortConfig.TailIntact(39));
  Query config(0xFF000051, 48);
  ASSERT_EQ(MpQueryInformation(port_, &config.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(config.Written(), 40u);
  ieee80211_radio* ic = port_->Scn;
  EXPECT_EQ(config.U32(4), (ULONG)ic->ic_get_chan_ext_offset(ic));
  EXPECT_EQ(config.U32(8), ic->ic_get_protmode(ic));
  EXPECT_EQ(config.U32(16), (ULONG)ic->ic_get_chan_width(ic->ic_curchan));
  EXPECT_EQ(config.U32(28), ic->ic_get_dev_param_15(ic));
  for (ULONG word : {0u, 3u, 5u, 6u, 8u, 9u}) EXPECT_EQ(config.U32(word * 4), 0u) << word;
  EXPECT_TRUE(config.TailIntact(40));
  // Half the vap's parameter 14.
  Query param(0xFF000023, 4);
  ASSERT_EQ(MpQueryInformation(port_, &param.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(param.U32(), wlan_get_param(port_->Vap, 14) >> 1);

  // The peer list is empty after being read once.
  port_->Vap->iv_peer_count = 1;
  port_->Vap->iv_peers[0][0] = 0x02;
  Query peers(0xFF000082, 48);
  ASSERT_EQ(MpQueryInformation(port_, &peers.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peers.buffer[0], 0x02);
  EXPECT_EQ(port_->Vap->iv_peer_count, 0);
  Query again(0xFF000082, 48);
  ASSERT_EQ(MpQueryInformation(port_, &again.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(again.buffer[0], 0);

  // The event recorder's flag.
  Query start(0xFF000101, 0);
  MpQueryInformation(port_, &start.request);
  EXPECT_EQ(Adapter()->FwEventRecording, 1);

  // A register of the target read through a request that must hold both offsets.
  ULONG written = 0, needed = 0;
  UCHAR shortRequest[4] = {};
  EXPECT_EQ(MpCvnQueryRegister(port_, shortRequest, 4, &written, &needed), NDIS_STATUS_INVALID_LENGTH);

  // The suppressed BSS list reports the header only; the reported one is the station's (empty before a scan).
  Query suppressed(0xFF500012, 64);
  EXPECT_EQ(MpQueryInformation(port_, &suppressed.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(suppressed.Written(), 12u);
  EXPECT_EQ(suppressed.buffer[0], 0x80);
  EXPECT_EQ(port_->BssListSuppressed, 1u);
  Query reported(0xFF500013, 64);
  EXPECT_EQ(MpQueryInformation(port_, &reported.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port_->BssListSuppressed, 0u);
  EXPECT_EQ(reported.Written(), 12u);
  EXPECT_EQ(reported.buffer[0], 0x80);
}

// The link summary of a station that is not associated: the PHY part and the channels only.
TEST_F(OidPrivate, LinkSummaryOfAnUnassociatedStation) {
  const ULONG channels = port_->Scn->ic_channel_count;
  Query q(0xFF50000A, channels + 98);
  ASSERT_EQ(MpQueryInformation(port_, &q.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.U32(15), channels);
  EXPECT_EQ(q.U32(19), 0u);  // no signal quality without a link
  EXPECT_EQ(q.buffer[10], 0);
  ULONG phys = Adapter()->NumPhyTypes < 14 ? Adapter()->NumPhyTypes : 14;
  EXPECT_EQ(q.U32(38), phys);
  for (ULONG i = 0; i < channels; i++) EXPECT_EQ(q.buffer[98 + i], port_->Scn->ic_channels[i].ic_ieee) << i;
}

// The power-management wrappers read the caller's object header: the strict ones refuse another type and ask for
// their row's length; 0xFFA31007 answers 0 whatever it meets.
TEST_F(OidPrivate, PowerManagementWrappersReadTheObjectHeader) {
  struct Case {
    ULONG oid;
    UCHAR type, revision;
    USHORT size;
    ULONG length;
    NDIS_STATUS status;
    ULONG needed;
  };
  const Case cases[] = {
      {0xFFA3100C, 0x81, 1, 52, 60, NDIS_STATUS_INVALID_DATA, 0},
      {0xFFA31007, 0x81, 1, 52, 60, NDIS_STATUS_SUCCESS, 0},
      {0xFFA3100C, 0x80, 1, 52, 59, NDIS_STATUS_BUFFER_OVERFLOW, 60},
      {0xFFA31007, 0x80, 1, 52, 59, NDIS_STATUS_SUCCESS, 60},
      {0xFFA3100C, 0x80, 3, 52, 60, NDIS_STATUS_SUCCESS, 0},  // an unlisted pair
      {0xFFA3100E, 0x80, 2, 20, 19, NDIS_STATUS_BUFFER_OVERFLOW, 20},
      {0xFFA3100F, 0x80, 1, 240, 239, NDIS_STATUS_BUFFER_OVERFLOW, 240},
      {0xFFA31010, 0x80, 2, 196, 195, NDIS_STATUS_BUFFER_OVERFLOW, 196},
      {0xFFA3100C, 0x80, 1, 52, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
  };
  for (const Case& c : cases) {
    Query q(c.oid, c.length);
    if (c.length >= 4) {
      q.buffer[0] = c.type;
      q.buffer[1] = c.revision;
      std::memcpy(q.buffer.data() + 2, &c.size, 2);
    }
    EXPECT_EQ(MpQueryInformation(port_, &q.request), c.status) << std::hex << c.oid << " " << c.length;
    EXPECT_EQ(q.Needed(), c.needed) << std::hex << c.oid << " " << c.length;
    EXPECT_TRUE(q.TailIntact(c.length));
  }
  // A revision-2 parameters request is answered as revision 1 and turned back.
  Query params(0xFFA3100E, 20);
  params.buffer[0] = 0x80;
  params.buffer[1] = 2;
  params.buffer[2] = 20;
  params.buffer[3] = 0;
  MpQueryInformation(port_, &params.request);
  EXPECT_EQ(params.buffer[1], 2);
  EXPECT_EQ(params.buffer[2], 20);
}

TEST_F(OidPrivate, ChannelInformationRoutines) {
  ULONG written = 0, needed = 0;
  // A 10-byte answer is empty and successful.
  std::vector<UCHAR> small(10, 0xEE);
  EXPECT_EQ(MpQueryChanInfo(port_, 0, 0, small.data(), 10, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(small, std::vector<UCHAR>(10, 0));
  EXPECT_EQ(written, 0u);

  // Room for all the radio's channels: their count, (count + 1) x 8 written.
  const ULONG radio = port_->Scn->ic_channel_count;
  std::vector<UCHAR> all((radio + 1) * 8, 0);
  ASSERT_EQ(MpQueryChanInfo(port_, 0, 0, all.data(), (ULONG)all.size(), &written, &needed), NDIS_STATUS_SUCCESS);
  ULONG count;
  std::memcpy(&count, all.data() + 4, 4);
  EXPECT_GT(count, 0u);
  EXPECT_EQ(written, (count + 1) * 8);
  // Too little room: the radio's need.
  std::vector<UCHAR> tight(24, 0);
  written = needed = 0;
  if (count > 2) {
    EXPECT_EQ(MpQueryChanInfo(port_, 0, 0, tight.data(), 24, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, (radio + 1) * 8);
  }
  if (count > 4) {
    // The wrapped form turns the short inner answer into success with the need and the header.
    std::vector<UCHAR> wrapped(40, 0);
    written = needed = 0;
    EXPECT_EQ(MpCvnQueryChanInfo(port_, 0, 0, wrapped.data(), 40, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(needed, (radio + 1) * 8 + 12);
    EXPECT_EQ(wrapped[0], 0x80);
  }

  // Noise floors: count x 12 + 4.
  std::vector<UCHAR> noise(radio * 12 + 4, 0);
  ASSERT_EQ(MpQueryChanNFInfo(port_, noise.data(), (ULONG)noise.size(), &written, &needed), NDIS_STATUS_SUCCESS);
  std::memcpy(&count, noise.data(), 4);
  EXPECT_EQ(written, count * 12 + 4);

  // The access point's list skips restricted channels; the BSS channel's position counts them.
  std::vector<UCHAR> ap((radio + 1) * 8, 0);
  ASSERT_EQ(MpCvnQueryExtApChanList(port_, ap.data(), (ULONG)ap.size(), &written, &needed), NDIS_STATUS_SUCCESS);
  ULONG entries;
  std::memcpy(&entries, ap.data() + 4, 4);
  EXPECT_LE(entries, count);
  EXPECT_EQ(written, (entries + 1) * 8);
  EXPECT_EQ(MpCvnQueryExtApChanList(port_, nullptr, 16, &written, &needed), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(MpCvnQueryExtApChanList(port_, ap.data(), 16, nullptr, &needed), NDIS_STATUS_INVALID_PARAMETER);
}

// The station statistics record: the vap's error counters and the PHY sums where its layout puts them, the same
// PHY sum the standard transmit counter answers, and no link fields while the station is not associated.
TEST_F(OidPrivate, StationStatisticsRecordLaysOutTheCounters) {
  ieee80211_vap* vap = port_->Vap;
  ULONGLONG* unicast = wlan_get_stats_ptr(vap, 0);
  ULONGLONG* multicast = wlan_get_stats_ptr(vap, 1);
  ASSERT_NE(unicast, nullptr);
  ASSERT_NE(multicast, nullptr);
  unicast[24] = 11;
  unicast[25] = 12;
  multicast[24] = 21;
  multicast[25] = 22;
  for (ULONG mode = 1; mode < MP_PHYMODE_COUNT; mode++) {
    ieee80211_phy_stats* s = wlan_get_phy_stats(port_->Scn, mode);
    s->tx_frames = mode;
    s->rx_frames = 100 + mode;
    s->tx_failed = 1;
  }
  Query xmitOk(0x00020101, 4);
  ASSERT_EQ(MpQueryInformation(port_, &xmitOk.request), NDIS_STATUS_SUCCESS);
  Query rcvOk(0x00020102, 4);
  ASSERT_EQ(MpQueryInformation(port_, &rcvOk.request), NDIS_STATUS_SUCCESS);

  Query q(0xFF500009, 256);
  ASSERT_EQ(MpQueryInformation(port_, &q.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.Written(), 200u);
  EXPECT_TRUE(q.TailIntact(200));
  MP_STATION_STATISTICS st;
  std::memcpy(&st, q.buffer.data(), sizeof(st));
  EXPECT_EQ(st.VapTxErrors[0], 11u);
  EXPECT_EQ(st.VapRxErrors[0], 12u);
  EXPECT_EQ(st.VapTxErrors[1], 21u);
  EXPECT_EQ(st.VapRxErrors[1], 22u);
  EXPECT_GT(st.PhyTxFrames, 0u);
  EXPECT_EQ((ULONG)st.PhyTxFrames, xmitOk.U32());
  EXPECT_EQ((ULONG)st.PhyRxFrames, rcvOk.U32());
  EXPECT_EQ(st.RxRate, 0u);  // not associated: no rate and no link counters
  for (ULONGLONG c : st.LinkCounters) EXPECT_EQ(c, 0u);
  EXPECT_EQ(st.Reserved1, 0u);
}

// The radio's access-point management flag: set by one query, cleared by the other; an IBSS vap's beacons then
// present an ESS (the beacon tests show what the flag changes).
TEST_F(OidPrivate, AccessPointManagementFlagIsSetAndCleared) {
  ieee80211_radio* ic = port_->Scn;
  ic->ic_ibss_as_ap = 0;
  Query on(0xFF500014, 0);
  EXPECT_EQ(MpQueryInformation(port_, &on.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_ibss_as_ap, 1);
  Query again(0xFF500014, 0);
  EXPECT_EQ(MpQueryInformation(port_, &again.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_ibss_as_ap, 1);
  Query off(0xFF500015, 0);
  EXPECT_EQ(MpQueryInformation(port_, &off.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_ibss_as_ap, 0);
}

// The capture record is the vap's own: the set makes it (zeroed) and arms it, what the probe-request path captured
// is read once, and a short query is told the element's length.
TEST_F(OidPrivate, CapturedVendorElementIsTheVapsRecordAndIsReadOnce) {
  ieee80211_vap* vap = port_->Vap;
  ASSERT_EQ(vap->iv_probereq_capture, nullptr);
  const UCHAR oui[3] = {0x00, 0x50, 0xF2};
  NDIS_OID_REQUEST set{};
  set.RequestType = NdisRequestSetInformation;
  set.DATA.SET_INFORMATION.Oid = 0xFFA30010;
  set.DATA.SET_INFORMATION.InformationBuffer = (PVOID)oui;
  set.DATA.SET_INFORMATION.InformationBufferLength = 3;
  ASSERT_EQ(MpSetInformation(port_, &set), NDIS_STATUS_SUCCESS);
  ieee80211_probereq_capture* capture = vap->iv_probereq_capture;
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->enable, 1u);
  EXPECT_EQ(std::memcmp(capture->oui, oui, 3), 0);
  EXPECT_EQ(capture->len, 0);

  // What the probe-request path leaves: a 7-byte vendor element.
  const UCHAR element[7] = {0xDD, 5, 0x00, 0x50, 0xF2, 0x04, 0x10};
  std::memcpy(capture->buf, element, sizeof(element));
  capture->len = sizeof(element);
  Query shortQuery(0xFFA30010, 6);
  EXPECT_EQ(MpQueryInformation(port_, &shortQuery.request), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortQuery.Needed(), 7u);
  EXPECT_TRUE(shortQuery.TailIntact(6));
  Query q(0xFFA30010, 16);
  ASSERT_EQ(MpQueryInformation(port_, &q.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.Written(), 7u);
  EXPECT_EQ(std::memcmp(q.buffer.data(), element, 7), 0);
  Query once(0xFFA30010, 16);
  EXPECT_EQ(MpQueryInformation(port_, &once.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(once.Written(), 0u);
  // A second set keeps the same record and clears what it held.
  capture->len = 7;
  ASSERT_EQ(MpSetInformation(port_, &set), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_probereq_capture, capture);
  EXPECT_EQ(capture->len, 0);
}

}  // namespace
