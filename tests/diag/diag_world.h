// The diagnostics' world in tests: an adapter with its configuration at the registry defaults, the NIC and its OS
// record with a mapped register window (a register map that records every access), the host-interface state and an
// offload device whose WMI channel runs over HTC and the scripted target, and the data-path device of the seam.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/os_services.h"
#include "platform/ndis/sim_ndis.h"
#include "core/seam_recorder.h"
#include "diag/seam_control.h"
#include "platform/dma/sim_register_window.h"
#include "ports/nic.h"
#include "tests/diag/diag_fixture.h"
#include "tests/transport/firmware_channel_fixture.h"
#include "transport/hif_pci.h"

namespace diagtest {

inline void FillDefaults(MpStaticConfiguration* config) {
  for (const MpRegGroup& g : MpRegGroups) {
    for (ULONG i = 0; i < g.Count; i++) {
      const MpRegEntry& e = g.Table[i];
      if (e.Type != MP_REG_INTEGER && e.Type != MP_REG_HEX_INTEGER) continue;
      PUCHAR field = (PUCHAR)config + g.Offset + e.FieldOffset;
      for (ULONG b = 0; b < e.Size && b < 4; b++) field[b] = (UCHAR)(e.Default >> (8 * b));
    }
  }
}

// Registers of the mapped window: values a test places, every access in order. Bit 0 of the channel-information
// control register clears itself once it has been read back after being set (the capture completes).
class RegisterMap {
 public:
  static constexpr ULONG kSize = 0x80000;
  struct Access {
    bool write;
    ULONG offset;
    ULONG value;
    bool operator==(const Access& o) const { return write == o.write && offset == o.offset && value == o.value; }
  };
  RegisterMap() {
    base_ = vk::dma::MapRegisterWindow(
        kSize, [this](uint32_t off) { return Read(off); }, [this](uint32_t off, uint32_t v) { Write(off, v); });
  }
  ~RegisterMap() { vk::dma::UnmapRegisterWindow(base_); }
  volatile ULONG* base() const { return base_; }
  void Set(ULONG offset, ULONG value) {
    std::lock_guard<std::mutex> lk(lock_);
    regs_[offset] = value;
  }
  ULONG Get(ULONG offset) {
    std::lock_guard<std::mutex> lk(lock_);
    return regs_.count(offset) ? regs_[offset] : 0;
  }
  std::vector<Access> accesses() {
    std::lock_guard<std::mutex> lk(lock_);
    return accesses_;
  }
  void ClearAccesses() {
    std::lock_guard<std::mutex> lk(lock_);
    accesses_.clear();
  }
  bool self_clearing_capture = false;

 private:
  uint32_t Read(uint32_t off) {
    std::lock_guard<std::mutex> lk(lock_);
    ULONG v = regs_.count(off) ? regs_[off] : 0;
    accesses_.push_back({false, off, v});
    return v;
  }
  void Write(uint32_t off, uint32_t v) {
    std::lock_guard<std::mutex> lk(lock_);
    if (self_clearing_capture && off == 0x1A370) v &= ~1u;
    regs_[off] = v;
    accesses_.push_back({true, off, v});
  }
  volatile ULONG* base_;
  std::mutex lock_;
  std::map<ULONG, ULONG> regs_;
  std::vector<Access> accesses_;
};

class DiagWorld : public FirmwareChannelTest {
 protected:
  void SetUp() override {
    vk::ndis::Reset();
    FirmwareChannelTest::SetUp();
    MPGlobalDebugLevel = 3;
    // On the adapter list with its work-item dispatcher and deferred-call thread (timers and work items).
    MpOsGlobalsInit();
    adapter_->MiniportAdapterHandle = &handle_;
    MpAdapterListAdd(adapter_.get());
    ASSERT_EQ(MpWorkItemThreadStart(adapter_.get()), STATUS_SUCCESS);
    ASSERT_EQ(MpDeferThreadStart(adapter_.get()), STATUS_SUCCESS);
    vk::seams::Reset();
    vk::seams::diag::ResetPortLayer();
    vk::seams::diag::ResetDataPath();
    vk::seams::diag::ResetOffload();
    FillDefaults(config_.get());
    adapter_->DevicePowerState = MP_DEVICE_POWER_D0;
    adapter_->MiniportState = MP_MINIPORT_STATE_RUNNING;
    KeInitializeMutex(&adapter_->DumpMutex, 0);
    KeInitializeMutex(&adapter_->AdapterMutex, 0);
    KeInitializeMutex(&adapter_->PortMutex, 0);
    nic_ = {};
    nicdev_ = {};
    hifsc_ = {};
    adapter_->pNic = &nic_;
    nic_.sc_osdev = &nicdev_;
    nicdev_.NdisHandle = &handle_;
    nicdev_.Adapter = adapter_.get();
    nicdev_.RegisterBase = regs_.base();
    nicdev_.RegisterLength = RegisterMap::kSize;
    nicdev_.DeviceId = 0x3E;
    nicdev_.RevisionId = 0x30;
    nicdev_.offload_hif = &hifsc_;
    hifsc_.mem = regs_.base();
    hifsc_.os_dev = &nicdev_;
    scn_ = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    hifsc_.scn = scn_;
    scn_->sc_osdev = &nicdev_;
    scn_->hif_sc = &hifsc_;
    KeInitializeSpinLock(&scn_->wmi_log_cache.lock);
    pdev_ = vk::seams::diag::NewPdev();
    scn_->txrx_pdev = pdev_;
    // The target gives back the credits of every command, so commands never wait for them.
    for (UCHAR ep = 1; ep < 8; ep++) target_->return_credits[ep] = true;
    BringUp();
    wmi_->scn = scn_;
    scn_->wmi_handle = wmi_;
    hif_->SetAutoComplete(true);
  }

  void TearDown() override {
    MpDeferThreadStop(adapter_.get());
    MpWorkItemThreadStop(adapter_.get());
    MpAdapterListRemove(adapter_.get());
    MpTimerFreeAll();
    if (scn_ != nullptr) {
      scn_->wmi_handle = nullptr;
      free(scn_);
    }
    FirmwareChannelTest::TearDown();
  }

  std::vector<vk::chip::WmiCommand> Commands(ULONG id) { return vk::chip::WmiCapture(*target_).Commands(id); }
  std::vector<vk::chip::WmiCommand> AllCommands() { return vk::chip::WmiCapture(*target_).Commands(); }
  // The TLV block of a command as 32-bit words.
  static std::vector<ULONG> Words(const vk::chip::WmiCommand& c) {
    std::vector<ULONG> w(c.tlv_block.size() / 4);
    std::memcpy(w.data(), c.tlv_block.data(), w.size() * 4);
    return w;
  }
  // Delivers an event through HTC and the WMI channel, as the firmware sends it.
  int Event(ULONG id, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> block = vk::chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, bytes);
    return vk::chip::WmiEventInjector(*target_).Inject(id, block);
  }

  MpConfigGroup0* g0() { return &config_->Group0; }
  RegisterMap regs_;
  NIC nic_;
  NIC_DEV nicdev_;
  hif_sc hifsc_;
  ol_cvn_softc* scn_ = nullptr;
  PVOID pdev_ = nullptr;
  UCHAR handle_ = 0;
};

}  // namespace diagtest
