// Multi-node harness: routers in one process, each with its own database, joined through the simulated channel
// driver "\Device\RMX" by shared-memory transports (line, star or loop topologies by port names and edges).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipcrouter/ipc_transport_smem.h"
#include "ipcrouter/ipcr_socket.h"
#include "platform/wdf/sim_wdf_io.h"
#include "sim/peers/ipc_rmx_channel.h"
#include "tests/ipcrouter/router_harness.h"

namespace ipcr_test {

struct SmemNode {
  IPC_ROUTER* r;
  std::vector<IPCR_TRANSPORT_CONFIG*> configs;
  explicit SmemNode(ULONG id) : r(new IPC_ROUTER()) {
    ipc_router_start(r, id);
    ipcr_socket_layer_init(r);
  }
  // `remote`: the node the configuration names for the channel port (none when 0xFFFFFFFF).
  IPCR_TRANSPORT* Join(const char* port, ULONG edge, ULONG fifo = 64 * 1024, ULONG remote = 0xFFFFFFFFu) {
    auto* cfg = (IPCR_TRANSPORT_CONFIG*)IpcrAlloc(sizeof(IPCR_TRANSPORT_CONFIG));
    // The name fills at most its 20 bytes, with no terminator when it is that long.
    RtlZeroMemory(cfg->port_name, sizeof(cfg->port_name));
    std::memcpy(cfg->port_name, port, strnlen(port, sizeof(cfg->port_name)));
    cfg->edge = edge;
    cfg->fifo_size = fifo;
    cfg->remote_node_named = remote != 0xFFFFFFFFu;
    cfg->remote_node = remote;
    cfg->router = r;
    configs.push_back(cfg);
    IPCR_TRANSPORT* t = ipcr_smem_create_transport(r, cfg);
    cfg->transport_created = t != nullptr;
    return t;
  }
  void Stop() {
    if (!r) return;
    ipc_router_stop(r);
    vk::kernel::Settle();
    ipcr_socket_layer_free(r);
    for (auto* c : configs) IpcrFree(c);
    configs.clear();
    delete r;
    r = nullptr;
  }
  ~SmemNode() { Stop(); }
};

class SmemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::wdf::ResetIo();
    channel_ = vk::sim::RmxChannel::Install();
  }
  void TearDown() override {
    for (auto& p : ports_) {
      IpcrCurrentScope scope(p.second);
      p.first->Close();
      vk::kernel::Settle();
    }
    for (auto& n : nodes_) n->Stop();
    nodes_.clear();
    ports_.clear();  // only now: receive threads may tell these ports about removals until their node stops
    vk::kernel::Settle();
    vk::sim::RmxChannel::Uninstall();
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('W', 'M', 'd', 'l')), 0u);
  }
  SmemNode* AddNode(ULONG id) {
    nodes_.push_back(std::make_unique<SmemNode>(id));
    return nodes_.back().get();
  }
  Port* OpenPort(SmemNode* n) {
    auto p = std::make_unique<Port>();
    EXPECT_EQ(p->Open(n->r), (ULONG)IPCR_OK);
    ports_.emplace_back(std::move(p), n->r);
    return ports_.back().first.get();
  }
  vk::sim::RmxChannel* channel_ = nullptr;
  std::vector<std::unique_ptr<SmemNode>> nodes_;
  std::vector<std::pair<std::unique_ptr<Port>, IPC_ROUTER*>> ports_;
};

}  // namespace ipcr_test
