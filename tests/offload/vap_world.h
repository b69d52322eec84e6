// Test fixture of the vap road: the adapter opened against the simulated world (bring-up to WMI ready, radio
// attached, offload control's vap, node, key and resource-manager slots filled), with helpers to create and delete
// vaps through the 802.11 core, to read what the firmware was sent and to let the host handle what it answered.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "offload/ol_vap.h"
#include "offload/wmi_ids.h"
#include "sim/chip/wmi_peer.h"
#include "platform/kernel/sim_control.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/platform_peer.h"
#include "tests/ports/mgmt_buffer_pool.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"

class VapWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peer_.Load(), STATUS_SUCCESS);
    MpSetDebugBypassEtw(1);  // the driver's log lines go to the debugger, where the tests read them
    vk::kernel::RegistrySetString(vk::host::PlatformPeer::kAdapterKey, u"CountryName", u"US");
    BeforeAllocate();
    ASSERT_EQ(peer_.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.OpenAdapter(), NDIS_STATUS_SUCCESS);
    scn_ = ol_cvn_softc_of((PADAPTER)peer_.AdapterContext());
    ASSERT_NE(scn_, nullptr);
    ic_ = &scn_->radio;
    Mark();
  }
  // Registry values a test wants before the adapter reads its configuration.
  virtual void BeforeAllocate() {}
  void TearDown() override {
    StopDataPath();
    EXPECT_EQ(peer_.CloseAdapter(), NDIS_STATUS_SUCCESS);
    peer_.FreeAdapter();
    peer_.Unload();
    EXPECT_FALSE(Logged("LEAK"));  // the leak report at unload is empty
  }
  bool Logged(const std::string& fragment) {
    for (const auto& l : peer_.TraceLines())
      if (l.find(fragment) != std::string::npos) return true;
    return vk::kernel::DebugOutputContains(fragment);
  }

  // Every management buffer of the adapter's pools is back on its free list (nothing the stack built, sent or
  // received is still held).
  bool AllMgmtBuffersBack() {
    Settle();
    auto* a = (PADAPTER)peer_.AdapterContext();
    return MgmtBuffersFree(a) == a->TotalTxMMPDUs + a->TotalRxMMPDUs;
  }
  // The firmware, once everything the host sent has reached it and its answers have been handled.
  vk::firmware::WmiFirmware& wmi() {
    Settle();
    return peer_.world().wmi();
  }
  // What the host handles of the firmware's answers is handled before this returns.
  void Settle() {
    for (int i = 0; i < 3; i++) {
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  void Mark() { mark_ = wmi().Commands().size(); }
  // Commands of `id` sent since the last mark (their TLV blocks, after the WMI header).
  std::vector<std::vector<uint8_t>> Sent(uint32_t id) {
    std::vector<std::vector<uint8_t>> out;
    auto all = wmi().Commands();
    for (size_t i = mark_; i < all.size(); i++)
      if (all[i].id == id) out.push_back(all[i].tlvs);
    return out;
  }
  static uint32_t Word(const std::vector<uint8_t>& t, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= t.size()) std::memcpy(&v, t.data() + offset, 4);
    return v;
  }

  ieee80211_vap* CreateVap(ULONG opmode, ULONG flags = IEEE80211_CLONE_MACADDR) {
    return wlan_vap_create(ic_, opmode, 0, flags, nullptr, nullptr);
  }
  void DeleteVap(ieee80211_vap* vap) {
    if (dp_ != nullptr) {
      for (ULONG n = 0; n < MP_MAX_PORTS; n++) {
        if (dp_->port(n) != nullptr && dp_->port(n)->vap == vap) dp_->DeletePort(n);
      }
    }
    wlan_vap_delete(vap);
    ieee80211_vap_detach(vap);
  }
  // A node of the vap's table for `mac` (the caller's reference).
  ieee80211_node* AddNode(ieee80211_vap* vap, const UCHAR* mac) { return ieee80211_alloc_node(&ic_->ic_sta, vap, mac); }
  void RemoveNode(ieee80211_node* ni) {
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
  }
  // The data-path device's ports, and the peers still on them (a peer goes once the firmware has unmapped it).
  // Counted under the lock the lists change under: the firmware's unmap events reach the data path on its own thread.
  size_t DataPathPorts() {
    Settle();
    ol_txrx_pdev* pdev = scn_->txrx_pdev;
    size_t n = 0;
    NdisAcquireSpinLock(&pdev->peer_ref_mutex);
    for (PLIST_ENTRY v = pdev->vdev_list.Flink; v != &pdev->vdev_list; v = v->Flink) n++;
    NdisReleaseSpinLock(&pdev->peer_ref_mutex);
    return n;
  }
  size_t DataPathPeers() {
    Settle();
    ol_txrx_pdev* pdev = scn_->txrx_pdev;
    size_t n = 0;
    NdisAcquireSpinLock(&pdev->peer_ref_mutex);
    for (PLIST_ENTRY v = pdev->vdev_list.Flink; v != &pdev->vdev_list; v = v->Flink) {
      auto* vdev = CONTAINING_RECORD(v, ol_txrx_vdev, vdev_list_elem);
      for (PLIST_ENTRY p = vdev->peer_list.Flink; p != &vdev->peer_list; p = p->Flink) n++;
    }
    NdisReleaseSpinLock(&pdev->peer_ref_mutex);
    return n;
  }
  // The platform's data path, started: a vap's management frames go to the firmware through it, once the vap has a
  // port there (AddPort).
  void StartDataPath() {
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
  }
  // A data-path port for the vap, at the first free number (DeleteVap deletes it first).
  void AddPort(ieee80211_vap* vap) {
    ASSERT_NE(dp_, nullptr);
    ULONG n = 0;
    while (n < MP_MAX_PORTS && dp_->port(n) != nullptr) n++;
    ASSERT_NE(dp_->AddPort(n, vap), nullptr);
  }
  void StopDataPath() {
    if (dp_ == nullptr) return;
    for (ULONG n = 0; n < MP_MAX_PORTS; n++) dp_->DeletePort(n);
    Settle();
    dp_->Stop();
    dp_->Deinitialize();
    dp_.reset();
  }
  ieee80211_channel* Chan(ULONG freq) { return ieee80211_find_channel(ic_, freq, IEEE80211_CHAN_A); }
  ieee80211_resmgr* Rm() { return ic_->ic_resmgr; }

  vk::host::PlatformPeer peer_;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  ol_cvn_softc* scn_ = nullptr;
  ieee80211_radio* ic_ = nullptr;
  size_t mark_ = 0;
};
