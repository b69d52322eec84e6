// Wi-Fi Direct discovery on an opened adapter with a station port (0) and the device port (1): the discover
// task's parameter record, the task through the engine to its completion (also when aborted), the listen state and
// background discovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/wfd_device.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/osdev.h"
#include "umac/core/radio.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;
namespace kernel = vk::kernel;

constexpr ULONG kListenStateOid = 0xE440001A, kBgStartOid = 0xE4400077, kBgStopOid = 0xE4400078;

// A channel-list attribute: groups of sub-lists of channels, each group with its two words.
struct Channels {
  // groups owns the channel numbers, subs points into groups and records points into subs. An
  // object must therefore outlive every message built from its records, and a copy would still
  // point into the original's vectors.
  std::vector<std::vector<std::vector<ULONG>>> groups;
  std::vector<std::vector<WDI_P2P_CHANNEL_SUBLIST>> subs;
  std::vector<WDI_P2P_CHANNEL_GROUP> records;
  explicit Channels(std::vector<std::vector<std::vector<ULONG>>> g) : groups(std::move(g)) {
    for (size_t i = 0; i < groups.size(); i++) {
      subs.emplace_back();
      for (auto& s : groups[i]) subs.back().push_back({s.data(), (ULONG)s.size()});
    }
    // Every sub-list vector has its final size by now, so the data pointers taken here stay valid.
    // Group 0 gets the words 100 and 30, group 1 gets 101 and 31, so a test can tell whose words
    // it sees.
    for (size_t i = 0; i < groups.size(); i++)
      records.push_back({0, 100 + (ULONG)i, 30 + (ULONG)i, subs[i].data(), (ULONG)subs[i].size()});
  }
};

class WfdDiscovery : public vk::ports_test::StationAndDevicePorts {
 protected:
  // Reads the handle afresh at each call, so it yields null while a test has cleared it. Such
  // tests save the pointer first.
  ieee80211_p2p_prot* Prot() { return Dev()->P2pProtHandle; }
};

TEST_F(WfdDiscovery, TheParameterRecordFlattensEveryChannelInOrderAndMapsTheTypes) {
  // Two groups of two sub-lists with three channels each make 2 x 2 x 3 = 12 channels. As USHORTs
  // they fill the 24 bytes that the SSID offset below relies on.
  Channels ch({{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {10, 11, 12}}});
  UCHAR ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
  WDI_SSID_ENTRY ssids[1] = {{ssid, sizeof(ssid)}};
  // Two service hashes of six bytes each, hence a count of 2 for 12 bytes.
  UCHAR hashes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  UCHAR ies[3] = {0xDD, 0x01, 0x00};
  WDI_P2P_DISCOVER_PARAMETERS msg{};
  msg.DiscoverType = 4;
  msg.ScanType = 2;
  msg.ServiceDiscoveryType = 3;
  // Any value other than 0 or 1 would do here: the record must hold a plain 1, not the 7.
  msg.ForceScan = 7;
  msg.ScanRepeatCount = 2;
  msg.TimeBetweenScans = 250;
  msg.ActiveDwellTime = 30;
  msg.PassiveDwellTime = 110;
  msg.TimeLimit = 9000;
  msg.ChannelGroups = ch.records.data();
  msg.ChannelGroupCount = 2;
  msg.Ssids = ssids;
  msg.SsidCount = 1;
  msg.ServiceNameHashes = hashes;
  msg.ServiceNameHashCount = 2;
  msg.VendorIes = ies;
  msg.VendorIesLength = sizeof(ies);
  PP2P_DISCOVER_SCAN_PARAM p = P2PWdiParseDiscoverParams(device_, &msg);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<USHORT>(p->Channels, p->Channels + p->ChannelCount),
            (std::vector<USHORT>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The record keeps the words of group 0; those of group 1 would read 101 and 31.
  EXPECT_EQ(p->GroupWords[0], 100u);
  EXPECT_EQ(p->GroupWords[1], 30u);
  // The types are translated, not copied: discovery type 4 becomes the social-channel scan and
  // scan type 2 becomes 1. Service discovery type 3 is logged as unsupported, and the record still
  // carries 2 for it.
  EXPECT_EQ(p->DiscoveryType, (ULONG)disc_type_scan_social_channels);
  EXPECT_EQ(p->ScanType, 1u);
  EXPECT_EQ(p->ServiceDiscoveryType, 2u);
  EXPECT_TRUE(Logged(peer_, "ServiceDiscoveryType == 3 not supported,ignored"));
  EXPECT_EQ(p->ForceScan, 1u);
  EXPECT_EQ(p->Timeout, 9000u);
  ASSERT_EQ(p->SsidCount, 1);
  ULONG len = 0;
  // An SSID entry starts with a four-byte length, followed by the name. Ssids is a byte pointer,
  // so the length is copied out rather than read through a cast.
  std::memcpy(&len, p->Ssids, 4);
  EXPECT_EQ(len, sizeof(ssid));
  EXPECT_EQ(std::memcmp(p->Ssids + 4, ssid, sizeof(ssid)), 0);
  EXPECT_EQ(p->ServiceNameHashCount, 2);
  EXPECT_EQ(std::memcmp(p->ServiceNameHashes, hashes, 12), 0);
  ASSERT_EQ(p->VendorIesLength, sizeof(ies));
  EXPECT_EQ(std::memcmp(p->VendorIes, ies, sizeof(ies)), 0);
  // The lists follow the fixed part in the order channels, SSIDs, hashes, IEs.
  EXPECT_EQ((PUCHAR)p->Channels, (PUCHAR)(p + 1));
  EXPECT_EQ(p->Ssids, (PUCHAR)p->Channels + 24);
  // One SSID entry takes 36 bytes, 4 for the length and 32 for the longest possible name, even
  // though this name has only 7.
  EXPECT_EQ(p->ServiceNameHashes, p->Ssids + 36);
  EXPECT_EQ(p->VendorIes, p->ServiceNameHashes + 12);
  // The caller owns the record. Its lists lie in the same block behind the fixed part, so this
  // single free releases them too.
  ieee80211_osdev_free(device_->Scn->ic_osdev, p);

  // Nothing but the types: null lists, both absences logged; types outside the tables map to 0.
  const struct {
    // Scan types 1, 2 and 3 map to 0, 1 and 2, so a mapped 0 can mean either type 1 or an unknown
    // type such as 9. Discovery types 1 to 3 keep their value.
    ULONG discovery, scan, mapped_discovery, mapped_scan;
  } types[] = {{1, 1, 1, 0}, {2, 3, 2, 2}, {3, 9, 3, 0}, {0, 0, 0, 0}};
  for (const auto& t : types) {
    WDI_P2P_DISCOVER_PARAMETERS bare{};
    bare.DiscoverType = t.discovery;
    bare.ScanType = t.scan;
    p = P2PWdiParseDiscoverParams(device_, &bare);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->DiscoveryType, t.mapped_discovery) << t.discovery;
    EXPECT_EQ(p->ScanType, t.mapped_scan) << t.scan;
    EXPECT_EQ(p->Channels, nullptr);
    EXPECT_EQ(p->Ssids, nullptr);
    EXPECT_EQ(p->ServiceNameHashes, nullptr);
    EXPECT_EQ(p->VendorIes, nullptr);
    ieee80211_osdev_free(device_->Scn->ic_osdev, p);
  }
  EXPECT_TRUE(Logged(peer_, "no channel list"));
  EXPECT_TRUE(Logged(peer_, "pSsid == NULL"));
  EXPECT_TRUE(Logged(peer_, "DiscoveryType == 0 unknown"));
}

// The discover task runs on the engine until the platform aborts it; the completion carries the task's header and
// the engine's status, and ends the task. A later background cycle sends a header with only the port number.
TEST_F(WfdDiscovery, TheDiscoverTaskEndsWithItsOwnHeaderAndBackgroundCyclesWithThePortsAlone) {
  Channels ch({{{1, 6, 11}}});
  WDI_P2P_DISCOVER_PARAMETERS msg{};
  msg.DiscoverType = 3;
  msg.ScanType = 1;
  // Far longer than the 50 ms the test lets pass, so the time limit cannot be what ends the task.
  msg.TimeLimit = 60000;
  msg.ChannelGroups = ch.records.data();
  msg.ChannelGroupCount = 1;
  const vk::host::WdiAnswer started = wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, 1, &msg);
  ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(wdi_->TaskOutstanding());
  EXPECT_EQ(Dev()->DiscoverActive, 1);
  // The port keeps the request's header while the task runs, because the completion has to name
  // the same transaction.
  EXPECT_EQ(Dev()->DiscoverTaskHeader.TransactionId, started.header.TransactionId);
  kernel::AdvanceMs(50);
  kernel::Settle();
  EXPECT_TRUE(wdi_->TaskOutstanding()) << "runs until its time limit or an abort";

  EXPECT_EQ(vk::ports_test::AbortDiscoverAndSettle(*wdi_, started.header.TransactionId, 1), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wdi_->TaskOutstanding()) << "the abort ends the task with its completion";
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), 1u);
  // The count asserted just before guarantees that the list is not empty and that an indication of
  // this kind has arrived.
  const auto done = wdi_->Indications().back();
  EXPECT_EQ(done.header.TransactionId, started.header.TransactionId);
  EXPECT_EQ(done.header.PortId, 1);
  EXPECT_EQ(Dev()->DiscoverActive, 0);

  // The event goes straight to the port's handler, with no discover task running. The completion
  // therefore has transaction 0 instead of the earlier task's number, while the port number is
  // still 1.
  const p2p_prot_event_disc cycle{P2P_WFD_EVENT_BG_DISC_SCAN_COMPLETE, 0};
  P2pWfdDevEventHandler(device_, &cycle);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), 2u);
  EXPECT_EQ(wdi_->Indications().back().header.TransactionId, 0u);
  EXPECT_EQ(wdi_->Indications().back().header.PortId, 1);
}

// Each cause of refusal has its own status: wrong port type, missing parameters, no engine object.
// The final checks cover all three, since none of them may leave the port marked as discovering.
TEST_F(WfdDiscovery, DiscoverRefusalsLeaveNoTaskRunning) {
  WDI_P2P_DISCOVER_PARAMETERS msg{};
  msg.DiscoverType = 3;
  msg.ScanType = 1;
  // Not a Wi-Fi Direct port.
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, 0, &msg).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_TRUE(Logged(peer_, "Invalid Port type"));
  // A message without its required types.
  EXPECT_EQ(wdi_->Send(OID_WDI_TASK_P2P_DISCOVER, 1).status, NDIS_STATUS_INVALID_PARAMETER);
  // A port without its engine object (as while suspended) is not discovering.
  ieee80211_p2p_prot* prot = Prot();
  // Only non-fatal checks stand between here and the restore, so a failing one cannot leave the
  // port without its engine object at teardown.
  Dev()->P2pProtHandle = nullptr;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, 1, &msg).status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Logged(peer_, "P2pProtHandle is NULL"));
  Dev()->P2pProtHandle = prot;
  EXPECT_EQ(Dev()->DiscoverActive, 0);
  EXPECT_FALSE(wdi_->TaskOutstanding());
}

// The WDI states 16, 24, 8 and 0 become the engine's 1, 2, 3 and 0. State 5 is refused, which
// leaves the engine at the 0 set by the row before.
TEST_F(WfdDiscovery, ListenStatesMapToTheEnginesAndSetTheCycleOnlyWhenItHoldsTheActiveTime) {
  const struct {
    ULONG wdi, cycle, active;
    NDIS_STATUS status;
    ULONG state;                       // engine parameter 20 after it
    uint16_t interval, period;         // the engine's listen cycle after it
  } cases[] = {
      {16, 500, 100, NDIS_STATUS_SUCCESS, 1, 500, 100},
      {24, 400, 150, NDIS_STATUS_SUCCESS, 2, 400, 150},
      {8, 500, 0, NDIS_STATUS_SUCCESS, 3, 400, 150},    // passive without an active time: no cycle
      {16, 100, 200, NDIS_STATUS_SUCCESS, 1, 400, 150},  // active time above the cycle: no cycle
      {0, 0, 0, NDIS_STATUS_SUCCESS, 0, 400, 150},
      {5, 500, 100, NDIS_STATUS_INVALID_DATA, 0, 400, 150},
  };
  // The rows share one port and their order matters. The second row sets the cycle to 400/150, and
  // the later rows expect just these values because none of them may change the cycle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wdi);
    WDI_LISTEN_STATE_PARAMETERS msg{};
    // Bits 2 and 3 mark the cycle time and the active time as present; the channel message further
    // down uses bit 1.
    msg.Present = (1u << 2) | (1u << 3);
    msg.ListenState = c.wdi;
    msg.ListenCycleTime = c.cycle;
    msg.ListenActiveTime = c.active;
    EXPECT_EQ(wdi_->SendMessage(kListenStateOid, 1, &msg).status, c.status);
    // Pending work has to finish before the engine's fields are read.
    kernel::Settle();
    EXPECT_EQ(Prot()->listen_state, c.state);
    EXPECT_EQ(Prot()->listen_interval, c.interval);
    EXPECT_EQ(Prot()->listen_period, c.period);
  }
  EXPECT_TRUE(Logged(peer_, "passive listen state, but listen cycle 500, avtive time: 0"));
  // A listen channel comes with the state.
  WDI_LISTEN_STATE_PARAMETERS msg{};
  msg.Present = 1u << 1;
  msg.ListenState = 16;
  // The second member is the channel number, the 11 that the radio must show as its listen
  // channel.
  msg.Channel = {3, 11, 0};
  EXPECT_EQ(wdi_->SendMessage(kListenStateOid, 1, &msg).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(device_->Scn->ic_p2p_listen_chan, 11);
  // Only the device port has a listen state, and only while it has its engine object.
  EXPECT_EQ(wdi_->SendMessage(kListenStateOid, 0, &msg).status, NDIS_STATUS_INVALID_PORT);
  ieee80211_p2p_prot* prot = Prot();
  Dev()->P2pProtHandle = nullptr;
  EXPECT_EQ(wdi_->SendMessage(kListenStateOid, 1, &msg).status, NDIS_STATUS_FAILURE);
  Dev()->P2pProtHandle = prot;
}

TEST_F(WfdDiscovery, BackgroundDiscoveryRunsOnlyOnTheDevicePort) {
  // One group with sub-lists of one and two channels, which gives the 3 channels expected in the
  // log and in the engine.
  Channels ch({{{1}, {6, 11}}});
  UCHAR filter[6] = {0x02, 0, 0, 0, 0xD0, 0x01};
  WDI_BACKGROUND_DISCOVERY_PARAMETERS bg{};
  bg.Present = 0x3;
  bg.ChannelGroups = ch.records.data();
  bg.ChannelGroupCount = 1;
  bg.DeviceFilters = filter;
  bg.DeviceFilterCount = 1;
  bg.DiscoverType = 3;
  bg.ServiceDiscoveryType = 1;
  bg.DeviceVisibilityTimeout = 2000;
  // The station port refuses with a general failure, not with the invalid-port status that the
  // discover task and the listen state return. The start is logged even though it fails.
  EXPECT_EQ(wdi_->SendMessage(kBgStartOid, 0, &bg).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(wdi_->Send(kBgStopOid, 0).status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Logged(peer_, "p2pWfdStartBackgroundDiscovery:"));
  EXPECT_TRUE(Logged(peer_, "p2p_prot_start_bg_disc_scan return failed!"));
  EXPECT_TRUE(Logged(peer_, "p2pWfdStopBackgroundDiscovery return failed!"));

  EXPECT_EQ(wdi_->SendMessage(kBgStartOid, 1, &bg).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Dev()->BackgroundDiscoverActive, 1);
  // The durations 30 and 100 are the two words of channel group 0, as nothing else in the message
  // carries them. The timeout is the message's own 2000.
  EXPECT_TRUE(Logged(peer_, "listen_active_duration :30, listen_cycle_duration :100, dev_visibility_timeout :2000"));
  EXPECT_TRUE(Logged(peer_, "num_in_chan_list :3, num_in_device_filter_list :1, num_in_hash_list :0"));
  kernel::Settle();
  // The engine's record is looked at only after the work has settled, and a null pointer ends the
  // test here before the counts are read through it.
  ASSERT_NE(Prot()->bg_disc_info, nullptr);
  EXPECT_EQ(Prot()->bg_disc_info->num_chans, 3u);
  EXPECT_EQ(Prot()->bg_disc_info->num_dev_addrs, 1u);
  EXPECT_EQ(wdi_->Send(kBgStopOid, 1).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Dev()->BackgroundDiscoverActive, 0);
}

}  // namespace
