// The device port's queries on an opened adapter: the discovered devices in device-entry form (age limit, a full
// buffer, entries without probe-response IEs), the BSS entries reported while discovery runs, the channel list,
// the channel check and the operating channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "ports/nic_accessors.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;
namespace kernel = vk::kernel;
using Bytes = std::vector<UCHAR>;

// These tests feed hand-made beacons and probe responses into the device port's scan table, or set
// port and vap state by hand, and then check what the port's queries return and what it indicates
// to the platform. Hear() builds a frame with Frame() and stores it through the device's vap;
// Enumerate() reads the table back as raw bytes, which U32() and U64() pick apart at fixed
// offsets. Indications are taken from the simulated platform, parsed, compared and released with
// the same allocator. State carries over within a test, so the order of frames, clock steps and
// flag changes matters.
class WfdQueries : public vk::ports_test::StationAndDevicePorts {
 protected:
  // A beacon or probe response of the transmitter 02:00:00:00:0C:last: SSID "DIRECT-xy", rates, DS channel 6.
  static Bytes Frame(UCHAR subtype, UCHAR last) {
    // 24 bytes of management header plus 12 fixed bytes (timestamp 8, beacon interval 2,
    // capabilities 2); the elements therefore start at offset 36.
    Bytes f(36, 0);
    f[0] = subtype;
    const UCHAR ta[6] = {0x02, 0, 0, 0, 0x0C, last};
    std::memcpy(f.data() + 10, ta, 6);
    // The same address serves as transmitter (offset 10) and BSSID (offset 16), so the last byte
    // identifies the sender in the results.
    std::memcpy(f.data() + 16, ta, 6);
    // Eight different timestamp bytes, 1 to 8, make a wrong byte order or offset visible in the
    // TSF check.
    for (int i = 0; i < 8; i++) f[24 + i] = (UCHAR)(i + 1);
    f[32] = 100;
    f[34] = 0x21;
    // Three elements: 2+9 bytes of SSID, 2+4 of rates and 2+1 of DS channel, 20 in all. kIes must
    // follow a change here.
    const Bytes ies = {0, 9, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y', 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 6};
    f.insert(f.end(), ies.begin(), ies.end());
    return f;
  }
  void Hear(UCHAR subtype, UCHAR last, LONG rssi = 40) {
    const Bytes f = Frame(subtype, last);
    ieee80211_channel* chan = ieee80211_find_dot11_channel(device_->Scn, 6, 0);
    // A failed ASSERT returns from Hear() alone, not from the calling test; it keeps a null
    // channel out of the scan table.
    ASSERT_NE(chan, nullptr);
    ieee80211_scan_table_update(device_->Vap, f.data(), (ULONG)f.size(), subtype, rssi, chan);
  }
  static ULONG U32(const Bytes& b, size_t at) {
    ULONG v;
    // Copying avoids an unaligned read, as the offsets in the byte buffer need not suit the type.
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  static ULONGLONG U64(const Bytes& b, size_t at) {
    ULONGLONG v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  NDIS_STATUS Enumerate(Bytes& out) {
    ULONG written = 0, needed = 0;
    // The counts returned through the pointers are dropped; the tests read the sizes from the
    // array header in the buffer, written at offset 4 and needed at offset 8.
    return Port11EnumerateBSSList(device_, out.data(), (ULONG)out.size(), &written, &needed);
  }
};

constexpr size_t kIes = 20;  // the elements of Frame()
constexpr size_t kEntry = 12;  // the first entry behind the array header

TEST_F(WfdQueries, DeviceEntriesCarryTheirFramesIesAndTimesAndLeaveOutWhatIsTooOld) {
  Hear(0x80, 1, 40);
  kernel::AdvanceMs(500);
  // The same transmitter again, 500 ms later and as a probe response: it joins the beacon's entry
  // rather than making a second one, so that entry carries both element blocks.
  Hear(0x50, 1, 40);
  Hear(0x80, 2, 30);  // a beacon only
  Bytes out(4096);
  ASSERT_EQ(Enumerate(out), NDIS_STATUS_SUCCESS);
  // With 20 bytes of elements, one is 96 + 40 = 136 and two is 96 + 20 = 116, together 252.
  const ULONG one = 96 + 2 * kIes, two = 96 + kIes;
  EXPECT_EQ(U32(out, 8), one + two) << "bytes needed";
  ASSERT_EQ(U32(out, 4), one + two) << "bytes written";
  // Find each transmitter's entry.
  size_t both = 0, beaconOnly = 0;
  // The order of entries is left open, so the walk goes by the BSSID at offset 28. If transmitter
  // 1 comes first, the entries start at 12 and 148 and the walk ends at 264.
  for (size_t at = kEntry; at < kEntry + one + two;) {
    const UCHAR last = out[at + 28 + 5];
    (last == 1 ? both : beaconOnly) = at;
    at += last == 1 ? one : two;
  }
  // Zero can mean "not found" because no entry starts before offset 12.
  ASSERT_NE(both, 0u);
  ASSERT_NE(beaconOnly, 0u);
  EXPECT_EQ(U32(out, both + 4), 2437u) << "channel 6";
  EXPECT_EQ(U32(out, both + 24), 1u) << "infrastructure";
  // The stored signal is relative to the noise floor, so the entry's value is 40 plus that floor,
  // while offset 40 holds the plain 40.
  EXPECT_EQ((LONG)U32(out, both + 36), 40 + Hw11GetNoiseFloor((PNIC)Adapter()->pNic));
  EXPECT_EQ(U32(out, both + 40), 40u);
  EXPECT_EQ(U64(out, both + 48), 0x0807060504030201ull) << "TSF";
  EXPECT_EQ(U32(out, both + 76), 96u) << "beacon IEs right behind the entry";
  EXPECT_EQ(U32(out, both + 80), kIes);
  EXPECT_EQ(U32(out, both + 84), 96u + kIes) << "probe-response IEs behind them";
  EXPECT_EQ(U32(out, both + 88), kIes);
  // The times count units of 100 ns, so 500 ms is 500 * 10000 = 5,000,000.
  EXPECT_EQ(U64(out, both + 56) + 500 * 10000ull, U64(out, both + 64)) << "the beacon was heard 500 ms earlier";
  EXPECT_EQ(std::memcmp(out.data() + both + 96, Frame(0x80, 1).data() + 36, kIes), 0);
  for (size_t f : {84, 88, 64}) EXPECT_EQ(U32(out, beaconOnly + f), 0u) << "no probe response: field " << f;

  // A buffer with room for exactly one entry: the first is written, the total covers both.
  Bytes small(12 + one);
  // Whichever entry comes first, one fits: the 136-byte entry fills the space, and the 116-byte
  // one leaves 20 bytes, too few for the other.
  EXPECT_EQ(Enumerate(small), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(U32(small, 8), one + two);
  EXPECT_TRUE(U32(small, 4) == one || U32(small, 4) == two);

  // 80 s later neither is listed.
  kernel::AdvanceMs(80000);
  // The buffer still holds the first listing, so the zeros below show that the header is rewritten
  // even for an empty list.
  ASSERT_EQ(Enumerate(out), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(U32(out, 4), 0u);
  EXPECT_EQ(U32(out, 8), 0u);
}

TEST_F(WfdQueries, ScanEntriesAreReportedOnlyWhileDiscoveryRuns) {
  Hear(0x50, 3);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u);
  Dev()->BackgroundDiscoverActive = 1;
  // The transmitter is already in the scan table from the first call; with the flag set, hearing
  // it again is still reported.
  Hear(0x50, 3);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 1u);
  const auto seen = wdi_->Indications().back();
  EXPECT_EQ(seen.header.PortId, 1);
  WDI_BSS_LIST_PARAMETERS list{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)seen.body.size(), seen.body.data(),
                            &WdiDriverAllocator, &list),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(list.EntryCount, 1u);
  EXPECT_EQ(list.Entries[0].Bssid[5], 3);
  EXPECT_EQ(list.Entries[0].Channel.ChannelNumber, 6u);
  WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &WdiDriverAllocator, &list);
  Dev()->BackgroundDiscoverActive = 0;
}

TEST_F(WfdQueries, ChannelListChannelChecksAndTheOperatingChannel) {
  ULONG written = 0, needed = 0;
  Bytes buffer(256);
  // One byte short of 256: nothing is written, but the needed size is returned.
  EXPECT_EQ(P2pWfdGetChannelList(device_, buffer.data(), 255, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 256u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(P2pWfdGetChannelList(station_, buffer.data(), 256, &written, &needed), NDIS_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(P2pWfdGetChannelList(device_, buffer.data(), 256, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 256u);
  p2p_chan_list mine{};
  ASSERT_EQ(wlan_p2p_prot_get_chanlist(Dev()->P2pProtHandle, &mine), 0);
  // The list is the engine's own structure byte for byte; sizeof(mine) must not exceed the
  // 256-byte buffer.
  EXPECT_EQ(std::memcmp(buffer.data(), &mine, sizeof(mine)), 0);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_GT(mine.reg_classes, 0u);

  EXPECT_EQ(P2pWfdChannelIsSupported(nullptr, 6), 1u);
  // Channel 6 passes before it is marked unsafe, so the later refusal comes from the mark.
  EXPECT_EQ(P2pWfdChannelIsSupported(device_, 6), 1u);
  EXPECT_EQ(P2pWfdChannelIsSupported(device_, 200), 0u);
  EXPECT_TRUE(Logged(peer_, "unsupported chan=200"));
  const UCHAR unsafe[] = {6};
  P2pWfdSetUnsafeChannels(device_, unsafe, 1, 1, FALSE);
  EXPECT_EQ(P2pWfdChannelIsSupported(device_, 6), 0u);
  EXPECT_TRUE(Logged(peer_, "unsafe chan=6"));

  // The channel is the last of the five bytes.
  const UCHAR setting[5] = {0, 0, 0, 0, 11};
  EXPECT_EQ(P2pWfd11SetOperatingChannel(device_, setting, sizeof(setting)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(device_->Scn->WfdOpChan, 11);
  const UCHAR bad[5] = {0, 0, 0, 0, 14};
  EXPECT_NE(P2pWfd11SetOperatingChannel(device_, bad, sizeof(bad)), NDIS_STATUS_SUCCESS);
  // A refused setting leaves the earlier channel 11 in place.
  EXPECT_EQ(device_->Scn->WfdOpChan, 11);
}

// The device port's channel attributes: the engine's channel list, the radio's operating and listen channels, and
// always 4 as the country's third octet.
TEST_F(WfdQueries, OperatingChannelAttributesCarryTheEnginesListAndTheGlobalClassTable) {
  WfdIndicateOpchanAttributes(device_);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES), 1u);
  const auto seen = wdi_->Indications().back();
  EXPECT_EQ(seen.header.PortId, 1);
  EXPECT_EQ(seen.header.TransactionId, 0u);
  WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS p{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, (ULONG)seen.body.size(),
                            seen.body.data(), &WdiDriverAllocator, &p),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p.OperatingChannel.CountryString[2], 4);
  EXPECT_EQ(p.ListenChannel.CountryString[2], 4);
  EXPECT_EQ(p.ChannelList.CountryString[2], 4);
  EXPECT_EQ(p.ListenChannel.OperatingClass, 81);
  EXPECT_EQ(p.ListenChannel.ChannelNumber, (ULONG)device_->Scn->ic_p2p_listen_chan);
  EXPECT_EQ(p.OperatingChannel.ChannelNumber, (ULONG)device_->Scn->WfdOpChan);
  p2p_chan_list mine{};
  ASSERT_EQ(wlan_p2p_prot_get_chanlist(Dev()->P2pProtHandle, &mine), 0);
  // ASSERT, not EXPECT, because this count bounds the loop that indexes both lists; the channel
  // count below does the same for the inner loop.
  ASSERT_EQ(p.ChannelList.EntryCount, (ULONG)mine.reg_classes);
  for (ULONG i = 0; i < p.ChannelList.EntryCount; i++) {
    const auto& e = p.ChannelList.Entries[i];
    EXPECT_EQ(e.OperatingClass, mine.reg_class[i].reg_class);
    ASSERT_EQ(e.ChannelCount, mine.reg_class[i].channels);
    for (ULONG k = 0; k < e.ChannelCount; k++) EXPECT_EQ(e.Channels[k], mine.reg_class[i].channel[k]);
  }
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, &WdiDriverAllocator, &p);
  // The caller's country changes too.
  UCHAR country[3] = {'U', 'S', ' '};
  P2PWdiIndicateOpchanAttributes(device_, country, 6, 81, 6, 81, &mine);
  EXPECT_EQ(country[2], 4);
}

// The first group-channel indication after a switch names the vap's kind and clears the mark; the next one is 1.
TEST_F(WfdQueries, GroupOperatingChannelSwitchKindFollowsTheVapsMarkOnce) {
  // Returns the switch kind of the one indication sent, or 99 if the call did not add exactly one.
  // Checks inside are EXPECTs, since a fatal ASSERT cannot return from a lambda with a value.
  auto kind = [&](PMP_PORT port) -> ULONG {
    const size_t before = Count(NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL);
    WfdIndicateGroupOpChan(port);
    if (Count(NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL) != before + 1) return 99;
    const auto seen = wdi_->Indications().back();
    WDI_P2P_GROUP_OPERATING_CHANNEL_PARAMETERS p{};
    EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_GROUP_OPERATING_CHANNEL, (ULONG)seen.body.size(),
                              seen.body.data(), &WdiDriverAllocator, &p),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.Channel.ChannelNumber, (ULONG)port->Vap->iv_bsschan->ic_ieee);
    // Copied out before the cleanup releases the parsed message.
    const ULONG switchKind = p.SwitchKind;
    WdiCleanupMessage(WDI_MSG_INDICATION_P2P_GROUP_OPERATING_CHANNEL, &WdiDriverAllocator, &p);
    return switchKind;
  };
  station_->Vap->iv_flags_ext |= IEEE80211_FEXT_SWITCH_EVENT_PENDING;
  EXPECT_EQ(kind(station_), 2u) << "a station vap";
  EXPECT_EQ(station_->Vap->iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING, 0u);
  EXPECT_EQ(kind(station_), 1u);
  // Kind 3 below depends on the device's vap being in host-AP mode.
  ASSERT_EQ(device_->Vap->iv_opmode, (ULONG)IEEE80211_M_HOSTAP);
  device_->Vap->iv_flags_ext |= IEEE80211_FEXT_SWITCH_EVENT_PENDING;
  EXPECT_EQ(kind(device_), 3u) << "a host-AP vap";
  // Without the group's channel nothing is sent.
  ieee80211_channel* bss = station_->Vap->iv_bsschan;
  station_->Vap->iv_bsschan = nullptr;
  EXPECT_EQ(kind(station_), 99u);
  station_->Vap->iv_bsschan = bss;
  EXPECT_TRUE(Logged(peer_, "wlan_p2p_prot_client_get_chan_info ret=0xc0000001"));
}

// The end of a channel switch sets the mark under the vap's lock; the indication takes it under the same lock, so a
// mark set meanwhile is neither lost nor torn with the word's other bits.
TEST_F(WfdQueries, GroupOperatingChannelTakesTheSwitchMarkUnderTheVapsLock) {
  ieee80211_vap* vap = device_->Vap;
  const WDI_P2P_CHANNEL chan{0, {'U', 'S', ' '}, 81, 6};
  // Taken before the thread starts, so the indication cannot reach the mark first.
  NdisAcquireSpinLock(&vap->iv_lock);  // a switch's end, about to set the mark
  std::atomic<bool> sent{false};
  kernel::Thread indicate([&] {
    P2PWdiIndicateGroupOperatingChannel(device_, &chan);
    sent = true;
  });
  // Ends when the thread spins on the lock or when the call has finished; without the second
  // condition, a call that ignored the lock would leave this loop running forever.
  while (!sent && kernel::ThreadsSpinningOn(&vap->iv_lock.SpinLock) == 0) {
  }
  EXPECT_FALSE(sent) << "the mark was taken without the vap's lock";
  // Set while the indication waits. Had it read the flags before taking the lock, it would have
  // missed this mark and left it set for the last check to find.
  vap->iv_flags_ext |= IEEE80211_FEXT_SWITCH_EVENT_PENDING;
  NdisReleaseSpinLock(&vap->iv_lock);
  {
    const kernel::ExternalWaitScope joining;
    indicate.join();
  }
  EXPECT_EQ(vap->iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING, 0u) << "the mark set under the lock stayed";
}

}  // namespace
