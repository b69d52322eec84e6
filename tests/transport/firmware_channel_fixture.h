// Test fixture of the firmware channel: the adapter with its firmware-log configuration, the allocator, the WMI
// message buffers, the host-interface stand-in with the scripted HTC target, and a bring-up of HTC and WMI as the
// offload attach runs it (control service, HTT data service, WMI control service, setup complete).
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "tests/core/debug_settings_guard.h"
#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/hif_stand_in.h"
#include "sim/chip/htc_target_script.h"
#include "sim/chip/mgmt_buffer_stand_in.h"
#include "sim/chip/wmi_peer.h"
#include "transport/htc.h"

class FirmwareChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &handleRecord_, nullptr, nullptr, nullptr);
    adapter_ = std::make_unique<ADAPTER>();
    config_ = std::make_unique<MpStaticConfiguration>();
    config_->Group7.CmdHistoryLog = 1;
    adapter_->pStaticConfig = config_.get();
    savedAdapter_ = MpGlobalAdapter;
    MpGlobalAdapter = adapter_.get();
    mgmt_ = std::make_unique<vk::chip::MgmtBufferStandIn>(1100);
    mgmt_->SetAdapter(adapter_.get());
    hif_ = std::make_unique<vk::chip::HifStandIn>(256);
    mgmt_->SetNbufPool(hif_->pool());
    target_ = std::make_unique<vk::chip::HtcTargetScript>(*hif_);
    wmi_cookie_pool_init(nullptr);
  }

  void TearDown() override {
    if (wmi_ != nullptr) wmi_unified_free(wmi_);
    if (htc_ != nullptr) HTCDestroy(htc_);
    target_.reset();
    hif_.reset();
    mgmt_.reset();
    MpGlobalAdapter = savedAdapter_;
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  PVOID osdev() { return mgmt_->osdev(); }
  ol_cvn_softc* scn() { return scn_.get(); }

  // HTC created and the target waited for; A_OK or the failure.
  int StartHtc() {
    htc_ = HTCCreate(hif_->device(), &initInfo_, osdev());
    if (htc_ == nullptr) return A_ERROR;
    return HTCWaitTarget(htc_);
  }

  // A data-service connection as the HTT attach makes it (no credit flow).
  int ConnectHtt(HTCServiceConnectResp* resp) {
    HTCServiceConnectReq req = {};
    req.ServiceID = HTT_DATA_MSG_SVC;
    req.ConnectionFlags = HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL;
    req.MaxSendQueueDepth = 64;
    req.EpCallbacks.pContext = this;
    req.EpCallbacks.EpTxComplete = [](PVOID ctx, HTC_PACKET* p) { ((FirmwareChannelTest*)ctx)->httCompleted_.push_back(p); };
    req.EpCallbacks.EpRecv = [](PVOID ctx, HTC_PACKET* p) {
      auto* self = (FirmwareChannelTest*)ctx;
      self->httReceived_.emplace_back(p->pBuffer, p->pBuffer + p->ActualLength);
      __yvf_nbuf_free(p->pNetBuf);
    };
    return HTCConnectService(htc_, &req, resp);
  }

  // The whole bring-up; every step must succeed.
  void BringUp() {
    ASSERT_EQ(StartHtc(), A_OK);
    HTCServiceConnectResp resp = {};
    ASSERT_EQ(ConnectHtt(&resp), A_OK);
    wmi_ = wmi_unified_attach(scn(), osdev());
    ASSERT_NE(wmi_, nullptr);
    ASSERT_EQ(wmi_unified_connect_htc_service(wmi_, htc_), 0u);
    wmi_cookie_pool_init(nullptr);
    ASSERT_EQ(HTCStart(htc_), A_OK);
    // The control messages of the bring-up complete; tests start with nothing sent.
    hif_->CompleteAll();
    hif_->ClearSent();
    target_->frames.clear();
  }

  // A command buffer holding `block`.
  wmi_buf_t Command(const std::vector<uint8_t>& block) {
    wmi_buf_t buf = wmi_buf_alloc(wmi_, (ULONG)block.size());
    if (buf != nullptr && !block.empty()) std::memcpy(buf->data, block.data(), block.size());
    return buf;
  }

  static bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }

  // Text as the platform's formatter writes it (for pointers in expected log lines).
  static std::string Formatted(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    VkVsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
  }

  HTCInitInfo initInfo_ = {};
  std::unique_ptr<ADAPTER> adapter_;
  std::unique_ptr<MpStaticConfiguration> config_;
  std::unique_ptr<vk::chip::MgmtBufferStandIn> mgmt_;
  std::unique_ptr<vk::chip::HifStandIn> hif_;
  std::unique_ptr<vk::chip::HtcTargetScript> target_;
  HTCTargetState* htc_ = nullptr;
  wmi_handle* wmi_ = nullptr;
  std::vector<HTC_PACKET*> httCompleted_;
  std::vector<std::vector<uint8_t>> httReceived_;

 private:
  struct {
    NDIS_HANDLE handle;
  } handleRecord_ = {&handleRecord_};
  // A device record without a host interface of its own: the target clock reads 0.
  std::unique_ptr<ol_cvn_softc> scn_ = std::make_unique<ol_cvn_softc>();
  PADAPTER savedAdapter_ = nullptr;
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};
