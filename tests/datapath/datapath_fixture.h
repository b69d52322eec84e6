// The data path against the simulated world: the adapter brought up, the platform's data path initialised and
// started, a station port 0 associated with an access point whose peer the firmware has mapped. Frames and helpers
// for the data-path suites.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "datapath/dp_neighbours.h"
#include "offload/ol_softc.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_dma.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/platform_peer.h"
#include "transport/hif_pci.h"
#include "transport/htc.h"

namespace vk::test {

inline const uint8_t kStaMac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};  // the radio's address: the first vap's
inline const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const uint8_t kGateway[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// An IPv4/UDP frame from the station to `to` through the access point, as the platform hands it over: an 802.11
// data header (to the distribution system) and an LLC/SNAP header; `length` bytes in all (at least 64).
inline std::vector<uint8_t> DataFrame(size_t length, const uint8_t to[6] = kGateway, uint8_t fill = 0x5A) {
  if (length < 64) length = 64;
  std::vector<uint8_t> f(length, fill);
  f[0] = 0x08;  // data
  f[1] = 0x01;  // to DS
  f[2] = f[3] = 0;
  std::memcpy(&f[4], kBssid, 6);
  std::memcpy(&f[10], kStaMac, 6);
  std::memcpy(&f[16], to, 6);
  f[22] = f[23] = 0;
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  std::memcpy(&f[24], snap, 8);
  uint8_t* ip = &f[32];
  size_t ip_len = length - 32;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[2] = (uint8_t)(ip_len >> 8);
  ip[3] = (uint8_t)ip_len;
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t src[4] = {192, 168, 1, 20}, dst[4] = {192, 168, 1, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t)ip[i] << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = (uint8_t)(~sum >> 8);
  ip[11] = (uint8_t)~sum;
  uint8_t* udp = ip + 20;
  size_t udp_len = ip_len - 20;
  udp[0] = 0x30;
  udp[1] = 0x39;  // 12345
  udp[2] = 0x00;
  udp[3] = 0x07;  // echo
  udp[4] = (uint8_t)(udp_len >> 8);
  udp[5] = (uint8_t)udp_len;
  udp[6] = udp[7] = 0;  // no checksum
  return f;
}

// A QoS data frame of the access point to the station (from the distribution system): LLC/SNAP, `ether_type`,
// then `payload` bytes whose first is `mark`.
inline std::vector<uint8_t> ApFrame(uint16_t seq, uint8_t tid, uint8_t mark, uint16_t ether_type = 0x0800,
                                    size_t payload = 40) {
  std::vector<uint8_t> f(26 + 8 + payload, 0);
  f[0] = 0x88;  // QoS data
  f[1] = 0x02;  // from DS
  std::memcpy(&f[4], kStaMac, 6);
  std::memcpy(&f[10], kBssid, 6);
  std::memcpy(&f[16], kGateway, 6);
  f[22] = (uint8_t)(seq << 4);
  f[23] = (uint8_t)(seq >> 4);
  f[24] = tid;
  const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
  std::memcpy(&f[26], snap, 6);
  f[32] = (uint8_t)(ether_type >> 8);
  f[33] = (uint8_t)ether_type;
  f[34] = mark;
  return f;
}

// Interposes on one of the platform's callbacks (R (*)(A...)): the platform's own runs, then `once` the first time
// (on whatever thread the driver calls from). `Tag` keeps the uses apart.
template <typename Tag, typename R, typename... A>
struct CallbackTap {
  static inline R (*original)(A...) = nullptr;
  static inline std::function<void()> once;
  static R Call(A... args) {
    original(args...);
    if (once) {
      auto then = std::move(once);
      once = nullptr;
      then();
    }
  }
};

struct DataPathSetup {
  host::PeerOptions peer;
  host::DataPathOptions dp;
  std::vector<std::pair<std::u16string, uint32_t>> registry;  // adapter values set before allocation
  bool station = true;
  // The firmware's frames go through its radio on the simulated air (for suites with peers on the air) instead of
  // being acknowledged at once and captured.
  bool on_air = false;
};

class DataPathTest : public ::testing::Test {
 protected:
  void Bring(const DataPathSetup& setup = {}) {
    // The suites measure the host's data path: the firmware's frames are acknowledged at once and captured, with no
    // access point on the air to answer them.
    closed_ = false;
    host::PeerOptions options = setup.peer;
    options.world.htt_capture_air = !setup.on_air;
    peer_ = std::make_unique<host::PlatformPeer>(options);
    mapped_ = dma::MappedRanges();
    ndis::ResetSgDma();
    ASSERT_EQ(peer_->Load(), STATUS_SUCCESS);
    for (const auto& [name, value] : setup.registry) {
      kernel::RegistrySetDword(host::PlatformPeer::kAdapterKey, name, value);
    }
    ASSERT_EQ(peer_->AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
    dp_ = std::make_unique<host::DataPathPlatform>(setup.dp);
    ASSERT_EQ(dp_->Initialize(peer_->AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(&descriptors_), NDIS_STATUS_SUCCESS);
    if (setup.station) {
      host::StationPort* port = dp_->CreateStationPort(0, kBssid);
      ASSERT_NE(port, nullptr);
      ASSERT_EQ(0, std::memcmp(port->view().MacAddress, kStaMac, 6));
      Settle();
      ASSERT_NE(ap_peer(), nullptr);
      ASSERT_NE(ap_peer()->peer_ids[0], 0xFFFF);  // the firmware mapped the access point's peer
    }
  }

  // The platform's order down to the adapter's close: what is in flight aborted, the port deleted, the data path
  // stopped and de-initialised, the adapter closed. Returns the simulated time the close itself took.
  uint64_t CloseInPlatformOrder() {
    if (dp_) {
      // The port layer aborts what is in flight before it deletes a port.
      if (dp_->in_flight() != 0) {
        dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
        EXPECT_TRUE(dp_->WaitReleased());
      }
      if (dp_->port(0) != nullptr) {
        dp_->DeletePort(0);
        Settle();  // the firmware's unmap frees the access point's peer
      }
      dp_->Stop();
      dp_->Deinitialize();
    }
    uint64_t start = kernel::Now100ns();
    peer_->CloseAdapter();
    closed_ = true;
    return kernel::Now100ns() - start;
  }

  // Everything down in the platform's order; the unload reports no leak and the bus space is as it was.
  void TearDown() override {
    if (!peer_) return;
    if (!closed_) CloseInPlatformOrder();
    peer_->FreeAdapter();
    peer_->Unload();
    EXPECT_FALSE(Logged("LEAK"));
    for (const auto& l : peer_->TraceLines()) {
      if (l.find("LEAK") != std::string::npos) ADD_FAILURE() << l;
    }
    EXPECT_EQ(ndis::GetSgDmaCounts().outstanding, 0u);
    dp_.reset();
    peer_.reset();
    EXPECT_EQ(dma::MappedRanges(), mapped_);
  }

  bool Logged(const std::string& fragment) {
    for (const auto& l : peer_->TraceLines()) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return kernel::DebugOutputContains(fragment);
  }
  // What the host sent has reached the firmware, and what it answered has been handled.
  void Settle() {
    peer_->world().chip().Flush();
    kernel::Settle();
  }
  firmware::HttFirmware& fw() { return peer_->world().htt(); }
  firmware::WmiFirmware& wmi() { return peer_->world().wmi(); }
  firmware::CaptureAir& air() { return peer_->world().htt_air(); }
  PADAPTER adapter() { return (PADAPTER)peer_->AdapterContext(); }
  ol_txrx_pdev* pdev() { return dp_->pdev(); }
  ol_txrx_vdev* vdev() { return dp_->port(0)->vdev; }
  ol_txrx_peer* ap_peer() { return ol_txrx_peer_lookup_addr(pdev(), kBssid); }
  // Receive buffers the transport's pipes have handed up and not yet replaced (they refill in batches): free in the
  // pool meanwhile.
  size_t TransportRefillsOwed() {
    hif_device* hif = pdev()->htt_pdev->htc_pdev->hif_dev;
    LONG owed = 0;
    for (ULONG i = 0; i < HIF_PIPE_COUNT; i++) {
      const LONG needed = ReadAcquire(&hif->pipe_info[i].recv_bufs_needed);
      if (needed > 0) owed += needed;
    }
    return (size_t)owed;
  }
  // Queues frames on port 0 and lets the driver send them.
  void SendFrames(size_t count, size_t length = 100) {
    auto f = DataFrame(length);
    for (size_t i = 0; i < count; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS) << i;
    dp_->Send();
  }

  std::unique_ptr<host::PlatformPeer> peer_;
  std::unique_ptr<host::DataPathPlatform> dp_;
  USHORT descriptors_ = 0;
  size_t mapped_ = 0;
  bool closed_ = false;
};

}  // namespace vk::test
