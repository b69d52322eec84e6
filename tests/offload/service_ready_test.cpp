// The service-ready side of the bring-up on its own: host memory granted in chunks as memory allows, at most 32 of
// them, and the resource-configuration hook's registry policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "offload/ol_softc.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"

namespace {

class ServiceReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    adapter_ = std::make_unique<ADAPTER>();
    config_ = std::make_unique<MpStaticConfiguration>();
    MpConfigGroup0& g0 = config_->Group0;
    g0.MaxNumPeers = 8;
    g0.ApplyFWConfigWithClientNum = 1;
    config_->Group3.EnableBeaconTxOffload = 1;
    config_->Group4.txChainMask = 7;
    config_->Group4.rxChainMask = 7;
    config_->Group4.VapNumber = 4;
    adapter_->pStaticConfig = config_.get();
    dev_.NdisHandle = &dev_;
    dev_.Adapter = adapter_.get();
    scn_ = (ol_cvn_softc*)std::calloc(1, sizeof(ol_cvn_softc));
    scn_->sc_osdev = &dev_;
  }
  void TearDown() override {
    ol_cvn_fw_mem_free(scn_);
    vk::dma::SetContiguousLimit(0);
    std::free(scn_);
  }
  static bool Logged(const std::string& s) { return vk::kernel::DebugOutputContains(s); }

  DebugSettingsGuard settings_;
  std::unique_ptr<ADAPTER> adapter_;
  std::unique_ptr<MpStaticConfiguration> config_;
  NIC_DEV dev_ = {};
  ol_cvn_softc* scn_ = nullptr;
};

TEST_F(ServiceReadyTest, MemoryIsGrantedInChunksHalvedWhenShortAndAtMostThirtyTwo) {
  // Three units of 4096 where at most 8192 contiguous bytes can be had: 1 unit (3 halved), then 2.
  vk::dma::SetContiguousLimit(8192);
  ol_cvn_fw_mem_request(scn_, 7, 3, 4096);
  ASSERT_EQ(scn_->num_mem_chunks, 2u);
  EXPECT_EQ(scn_->mem_chunks[0].len, 4096u);
  EXPECT_EQ(scn_->mem_chunks[1].len, 8192u);
  EXPECT_EQ(scn_->mem_chunks[1].req_id, 7u);
  EXPECT_NE(vk::dma::Resolve(scn_->mem_chunks[1].paddr, 8192), nullptr);
  // A unit that never fits gets nothing and says so; the unit size is rounded up to 4.
  ol_cvn_fw_mem_request(scn_, 8, 2, 9001);
  EXPECT_TRUE(Logged("FAILED TO ALLOCATED memory unit len 9004 units requested 2 units allocated 0"));
  EXPECT_EQ(scn_->num_mem_chunks, 2u);
  vk::dma::SetContiguousLimit(0);
  // Chunks accumulate up to 32; the request that reaches the limit says how much it got.
  for (ULONG i = 0; i < 40; i++) ol_cvn_fw_mem_request(scn_, 100 + i, 1, 256);
  EXPECT_EQ(scn_->num_mem_chunks, 32u);
  EXPECT_TRUE(Logged("RWACHED MAX CHUNK LIMIT for memory units 1 unit len 256 requested by FW, only allocated 1"));
  EXPECT_EQ(scn_->mem_chunks[31].req_id, 129u);
  EXPECT_EQ(ol_cvn_fw_mem_chunk_alloc(scn_, 1, 5, 0, 256), 0u);
  EXPECT_EQ(ol_cvn_fw_mem_chunk_alloc(scn_, 1, 5, 4, 0), 0u);
}

// A request beyond 4 GiB (0x100010 units of 4096) where the platform gives at most 64 KiB at a time: every try
// over 32 bits is skipped without asking the platform for a truncated size, each chunk holds whole units that the
// platform really mapped, and the 32nd chunk ends the grant.
TEST_F(ServiceReadyTest, ARequestBeyondFourGiBIsGrantedOnlyWhatThePlatformGivesUpToThirtyTwoChunks) {
  vk::dma::SetContiguousLimit(65536);
  ol_cvn_fw_mem_request(scn_, 9, 0x100010, 4096);
  ASSERT_EQ(scn_->num_mem_chunks, 32u);
  ULONG units = 0;
  for (ULONG i = 0; i < 32; i++) {
    SCOPED_TRACE(i);
    const ol_host_mem_chunk& c = scn_->mem_chunks[i];
    EXPECT_GT(c.len, 0u);
    EXPECT_LE(c.len, 65536u);
    EXPECT_EQ(c.len % 4096, 0u);
    EXPECT_EQ(c.req_id, 9u);
    EXPECT_NE(vk::dma::Resolve(c.paddr, c.len), nullptr);
    units += c.len / 4096;
  }
  EXPECT_TRUE(Logged("RWACHED MAX CHUNK LIMIT for memory units 1048592 unit len 4096 requested by FW, only allocated " +
                     std::to_string(units) + " "));
}

TEST_F(ServiceReadyTest, TheHookAppliesTheRegistryAndTheClientPolicyByVersion) {
  struct Case {
    const char* name;
    ULONG version;
    ULONG clients;
    ULONG tx_mask;
    ULONG vdevs, peers, keys, tids, wow, tx_chain;
  };
  const Case cases[] = {
      {"defaults on 0x5020000", 0x5020000, 1, 7, 4, 33, 2, 66, 22, 7},
      {"ten clients on 0x5030000", 0x5030000, 10, 7, 4, 10, 3, 36, 22, 7},
      {"no client policy", 0x5020000, 0, 7, 4, 8, 4, 64, 22, 7},
      {"twelve clients on 0x5000001", 0x5000001, 12, 7, 4, 8, 4, 36, 22, 7},
      {"an unknown version", 0x4100016C, 1, 7, 4, 14, 4, 64, 0, 7},
      {"tx chain mask 0 keeps the firmware's", 0x5020000, 1, 0, 4, 33, 2, 66, 22, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    scn_->target_version = c.version;
    config_->Group0.ApplyFWConfigWithClientNum = c.clients;
    config_->Group4.txChainMask = c.tx_mask;
    ol_fw_config_block block = {};
    ol_cvn_init_resource_config(&block.config);
    block.config.tx_chain_mask = 3;
    ol_cvn_win_update_fw_config_cb(scn_, &block);
    const wmi_resource_config& r = block.config;
    EXPECT_EQ(r.num_vdevs, c.vdevs);
    EXPECT_EQ(r.num_peers, c.peers);
    EXPECT_EQ(r.num_peer_keys, c.keys);
    EXPECT_EQ(r.num_tids, c.tids);
    EXPECT_EQ(r.num_wow_filters, c.wow);
    EXPECT_EQ(r.tx_chain_mask, c.tx_chain);
    EXPECT_EQ(r.num_offload_peers, 14u);
    // Only a known version logs the configuration.
    EXPECT_EQ(Logged("ol_cvn_win_update_fw_config_cb FW Configuration dump"), c.version != 0x4100016Cu);
  }
  // Beacon offload needs the firmware's service bit and the registry.
  scn_->target_version = 0x5020000;
  ol_fw_config_block block = {};
  block.service_bitmap[0] = 1;
  ol_cvn_win_update_fw_config_cb(scn_, &block);
  EXPECT_EQ(block.config.beacon_tx_offload_max_vdev, 2u);
  block.config.beacon_tx_offload_max_vdev = 0;
  config_->Group3.EnableBeaconTxOffload = 0;
  ol_cvn_win_update_fw_config_cb(scn_, &block);
  EXPECT_EQ(block.config.beacon_tx_offload_max_vdev, 0u);
}

// The firmware's HT flags become the radio's HT capability information in its over-the-air layout: transmit STBC
// 0x0080, receive STBC 0x0300, LDPC 0x0001, short GI 40 0x0040 always and 0x0020 for short GI 20 (the radio's
// short-GI flags 1 and 2 follow them), SM power save 0x000C (0x0004 when dynamic).
TEST_F(ServiceReadyTest, TheFirmwaresHtFlagsBecomeTheRadiosHtCapabilities) {
  struct Case {
    const char* name;
    ULONG ht_flags;
    ULONG vht_cap;
    bool vht;
    ULONG htcap;
    ULONG sgi;
  };
  const Case cases[] = {
      {"no HT", 0x0, 0, false, 0x0000, 0},
      {"HT", 0x1, 0, false, 0x104E, 1},
      {"short GI 20", 0x3, 0, false, 0x106E, 3},
      {"dynamic SM power save", 0x5, 0, false, 0x1046, 1},
      {"transmit STBC", 0x9, 0, false, 0x10CE, 1},
      {"receive STBC, three streams", 0x31, 0, false, 0x134E, 1},
      {"LDPC", 0x41, 0, false, 0x104F, 1},
      {"all of them", 0x7F, 0, false, 0x13E7, 3},
      {"VHT with a maximum MPDU length", 0x1, 0x1, true, 0x184E, 1},
      {"VHT without", 0x1, 0x0, true, 0x104E, 1},
  };
  UCHAR fixed[WMI_SRDY_FIXED_BYTES] = {};
  ULONG bitmap[32] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset((void*)&scn_->radio, 0, sizeof(scn_->radio));
    std::memcpy(fixed + WMI_SRDY_HT_CAP, &c.ht_flags, 4);
    std::memcpy(fixed + WMI_SRDY_VHT_CAP, &c.vht_cap, 4);
    bitmap[WMI_SERVICE_11AC / 32] = c.vht ? 1u << (WMI_SERVICE_11AC % 32) : 0;
    ol_cvn_service_ready_caps(scn_, fixed, bitmap);
    EXPECT_EQ(scn_->radio.ic_htcap, c.htcap);
    EXPECT_EQ(scn_->radio.ic_sgi_enable, c.sgi);
  }
}

}  // namespace
