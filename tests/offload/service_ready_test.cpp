// The service-ready side of the bring-up on its own: host memory granted in chunks as memory allows, at most 32 of
// them, and the resource-configuration hook's registry policy.
#include <gtest/gtest.h>

#include <cstdlib>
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
    MPGlobalDebugLevel = 2;
    DebugBypassETW = 1;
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

}  // namespace
