// The soft-AP roads' fixture: an opened adapter with the platform's WDI side and data path, a station port beside a
// soft-AP port, stations of the simulated air and the platform's authenticator; helpers for the platform's start-AP
// and association-response tasks, the beacons on the air and the data both ways between a station and the platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_security.h"
#include "sim/air/station.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_authenticator.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap.h"
#include "wdi/wdi_control.h"

namespace vk::ports_test {

constexpr ULONG kStartApComplete = 0x40050046u;
constexpr ULONG kAssocRequestReceived = 0x40050037u;
constexpr ULONG kAssocResponseComplete = 0x40050049u;
constexpr ULONG kDisassociation = 0x40050033u;
constexpr ULONG kStopApComplete = 0x40050047u;

class SoftApFixture : public WdiAdapter {
 protected:
  using WdiAdapter::WdiAdapter;
  static constexpr USHORT kApPort = 1;

  void SetUp() override {
    WdiAdapter::SetUp();
    ASSERT_NE(CreateStationPort(), nullptr);
    // No task of the platform makes a soft-AP port: it is given to the port base as its type.
    ap_ = AddPort(Adapter(), kApPort, EXTAP_PORT);
    ASSERT_NE(ap_, nullptr);
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    authenticator_.reset();
    stations_.clear();
    Run(20);
    if (ap_ != nullptr) RemovePort(Adapter(), ap_);
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    dp_->Stop();
    dp_->Deinitialize();
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    RunWorld(ms, 10, [this] {
      if (authenticator_) authenticator_->Poll();
    });
  }
  vk::air::Mac Bssid() {
    vk::air::Mac m;
    std::memcpy(m.data(), ap_->Vap->iv_myaddr, 6);
    return m;
  }
  // The indications of a code so far.
  std::vector<vk::host::WdiIndicationSeen> Seen(ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (const auto& i : wdi_->Indications())
      if (i.code == code) out.push_back(i);
    return out;
  }
  // Runs until `n` indications of the code came (at most `limit_ms`).
  void RunUntilCount(ULONG code, size_t n, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Count(code) < n; t += 10) Run(10);
  }
  // The platform's start-AP task for an open network (open system, no cipher); what the task answered.
  NDIS_STATUS StartOpenAp(const std::string& ssid, ULONG period) {
    return StartApTask(kApPort, ssid, period, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  }
  // The access point's port handed to the data path, then the platform's open start (beacon period 100) taken and
  // completed once, successfully, within `limit_ms`.
  void StartOpenApWithDataPath(const std::string& ssid, ULONG limit_ms) {
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
    dp_->ResumeReceive();
    ASSERT_EQ(StartOpenAp(ssid, 100), NDIS_STATUS_SUCCESS);
    RunUntilCount(kStartApComplete, 1, limit_ms);
    auto started = Seen(kStartApComplete);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].header.Status, NDIS_STATUS_SUCCESS);
  }
  // The adapter's registry before it opens: the soft AP configured on channel 6 in phy mode `phy_mode`.
  static void ConfigureApOnChannel6(ULONG phy_mode) {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApPhyMode", phy_mode);
  }
  // The platform's answer to the station's association request (the last one indicated for it): accepted, with
  // the device context handed back, as a standard or a `direct` request; the task answers `answered`. The elements
  // of the request (for the authenticator).
  vk::air::Bytes Accept(const vk::air::Mac& station, NDIS_STATUS answered = NDIS_STATUS_SUCCESS, bool direct = false) {
    vk::air::Bytes ies;
    auto seen = Seen(kAssocRequestReceived);
    // The last request of the station (an earlier one was answered already).
    auto last = seen.end();
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
      if (WdiParseMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, (ULONG)it->body.size(), it->body.data(),
                          &vk::host::WdiPeerAllocator, &req) != NDIS_STATUS_SUCCESS)
        continue;
      if (std::memcmp(req.PeerMacAddress, station.data(), 6) == 0) last = it;
      WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &vk::host::WdiPeerAllocator, &req);
    }
    if (last != seen.end()) {
      const auto& i = *last;
      WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
      if (WdiParseMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &req) != NDIS_STATUS_SUCCESS)
        return ies;
      const ULONG fixed = req.Reassociation ? 10 : 4;
      ies.assign(req.RequestFrame + std::min(fixed, req.RequestFrameLength), req.RequestFrame + req.RequestFrameLength);
      WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
      std::memcpy(answer.PeerMacAddress, station.data(), 6);
      answer.AcceptRequest = 1;
      answer.Reassociation = req.Reassociation;
      answer.Present = 0x4 | 0x10;  // the reassociation flag, the device context
      answer.DeviceContext = req.DeviceContext;
      answer.DeviceContextLength = req.DeviceContextLength;
      EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, kApPort, &answer, direct).status,
                answered);
      WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &vk::host::WdiPeerAllocator, &req);
    }
    return ies;
  }
  // A station of the air on the access point's channel (open when `passphrase` is empty), not capable of management
  // frame protection unless `tweak` changes that or more of its configuration.
  vk::air::Station& AddStation(uint8_t last, const std::string& passphrase,
                               const std::function<void(vk::air::StationConfig&)>& tweak = nullptr) {
    vk::air::StationConfig sc;
    sc.address = {0x02, 0x00, 0x00, 0x00, 0x5A, last};
    sc.passphrase = passphrase;
    sc.channel = vk::air::Channel::Of((uint8_t)ChannelNumber());
    sc.mfp_capable = false;
    if (tweak) tweak(sc);
    stations_.push_back(std::make_unique<vk::air::Station>(peer_.world().air(), sc));
    return *stations_.back();
  }
  // A station of the air probes, joins and is accepted by the platform's association-response task; the elements of
  // its request. Without an authenticator the station is connected once the association completes.
  vk::air::Bytes Associate(vk::air::Station& s, const std::string& ssid) {
    const size_t n = Count(kAssocRequestReceived) + 1;
    s.Probe(ssid);
    Run(50);
    s.Connect(Bssid());
    RunUntilCount(kAssocRequestReceived, n, 500);
    EXPECT_EQ(Count(kAssocRequestReceived), n) << s.Failure();
    vk::air::Bytes ies = Accept(s.address());
    RunUntilCount(kAssocResponseComplete, n, 500);
    EXPECT_EQ(Count(kAssocResponseComplete), n);
    if (Count(kAssocResponseComplete) == n)
      EXPECT_EQ(Seen(kAssocResponseComplete)[n - 1].header.Status, NDIS_STATUS_SUCCESS);
    return ies;
  }
  // The vdevs of the firmware's peers under the access point's own address, one entry per peer.
  std::vector<uint32_t> OwnPeerVdevs() {
    std::vector<uint32_t> out;
    for (const auto& p : peer_.world().wmi().Peers())
      if (std::memcmp(p.mac, ap_->Vap->iv_myaddr, 6) == 0) out.push_back(p.vdev_id);
    return out;
  }
  // The firmware's access-point vdevs under the access point's own address.
  std::vector<uint32_t> ApVdevs() {
    std::vector<uint32_t> out;
    for (const auto& [id, v] : peer_.world().wmi().Vdevs())
      if (v.type == 1 && std::memcmp(v.mac, ap_->Vap->iv_myaddr, 6) == 0) out.push_back(id);
    return out;
  }
  ULONG ChannelNumber() {
    ieee80211_channel* c = ap_->Vap->iv_bsschan;
    return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
  }
  // Beacons of the access point that crossed the air so far (with the channel each went out on when asked).
  std::vector<vk::air::Bytes> Beacons(std::vector<int>* channels = nullptr) {
    std::vector<vk::air::Bytes> out;
    const vk::air::Mac bssid = Bssid();
    for (const auto& r : peer_.world().air().History()) {
      auto v = vk::air::ParseFrame(r.mpdu);
      if (v && v->type == 0 && v->subtype == 8 && v->a2 == bssid) {
        out.push_back(r.mpdu);
        if (channels != nullptr) channels->push_back(r.channel.number);
      }
    }
    return out;
  }
  // One frame each way between the station and the platform: the station's frame reaches the platform's data path
  // on the access point's port once, and the platform's frame reaches the station once, protected as `sealed` says.
  void ExchangeData(vk::air::Station& s, bool sealed) {
    const vk::air::Mac address = s.address();
    SCOPED_TRACE(vk::air::MacToString(address));
    const vk::air::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    dp_->ClearReceived();
    const size_t before = s.Received().size();
    s.SendData(0x88B5, hello);
    Run(50);
    size_t up = 0;
    for (const auto& f : dp_->Received()) {
      auto v = vk::air::ParseFrame(f.bytes);
      up += f.port == kApPort && v && v->a2 == address && f.bytes.size() == 24 + 8 + hello.size();
    }
    EXPECT_EQ(up, 1u);
    vk::air::Bytes down = vk::air::DataHeader(false, 0, address, Bssid(), Bssid(), 0, vk::air::kFcFromDs);
    vk::air::Bytes body = vk::air::LlcSnap(0x88B5, hello);
    down.insert(down.end(), body.begin(), body.end());
    ASSERT_EQ(dp_->Queue(kApPort, down.data(), down.size()), NDIS_STATUS_SUCCESS);
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased());
    Run(50);
    auto got = s.Received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().was_protected, sealed);
    EXPECT_EQ(got.back().payload, hello);
  }

  PMP_PORT ap_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::host::OsAuthenticator> authenticator_;
  std::vector<std::unique_ptr<vk::air::Station>> stations_;
};

}  // namespace vk::ports_test
