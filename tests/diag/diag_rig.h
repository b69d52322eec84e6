// The diagnostics' world, shared by the tests and the fuzz targets: an adapter on the adapter list (work-item and
// deferred-call threads) with its configuration at the registry defaults, the NIC and its OS record with a mapped
// register window (a register map that records every access), the host-interface state, and an offload device whose
// WMI channel runs over HTC and the scripted target, with its data-path device (its event lists, pointing at the
// packet-log device as the offload attach leaves it). OpenDevice adds the
// diagnostic control device registered for the adapter, a packet log attached to the offload device, one port, and
// a tool-side client that has opened the device as an administrator.
#pragma once

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "diag/dbglog.h"
#include "diag/mp_dev.h"
#include "diag/pktlog.h"
#include "diag/utf_relay.h"
#include "offload/ol_firmware.h"
#include "offload/ol_radio.h"
#include "offload/wmi_unified.h"
#include "platform/dma/sim_register_window.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "ports/nic.h"
#include "ports/port.h"
#include "sim/chip/hif_stand_in.h"
#include "sim/chip/htc_target_script.h"
#include "sim/chip/mgmt_buffer_stand_in.h"
#include "sim/chip/wmi_peer.h"
#include "tools/diag_client.h"
#include "transport/hif_pci.h"
#include "transport/htc.h"
#include "wdi/wdi_control.h"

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
  // Runs after each read, outside the map's lock (what another caller does between two reads).
  std::function<void(ULONG offset)> after_read;

 private:
  uint32_t Read(uint32_t off) {
    ULONG v;
    {
      std::lock_guard<std::mutex> lk(lock_);
      v = regs_.count(off) ? regs_[off] : 0;
      accesses_.push_back({false, off, v});
    }
    if (after_read) after_read(off);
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

const UCHAR kMac[6] = {0x02, 0, 0, 0, 0, 0x20};

// The radio's CTL-download slot as offload control fills it: the file name is the slot's one word.
inline LONG_PTR DownloadCtlSlot(void* radio, ...) {
  va_list ap;
  va_start(ap, radio);
  const char* name = va_arg(ap, const char*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_download_ctl_bin((ol_cvn_softc*)radio, name);
}

class DiagRig {
 public:
  // The world up to the WMI channel; false when a step failed (what was made is undone by Stop).
  bool Start() {
    vk::ndis::Reset();
    vk::kernel::Reset();
    MpSetDebugLevel(3);
    MpSetDebugBypassEtw(1);
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &handle_record_, nullptr, nullptr, nullptr);
    adapter_ = std::make_unique<ADAPTER>();
    config_ = std::make_unique<MpStaticConfiguration>();
    FillDefaults(config_.get());
    config_->Group7.CmdHistoryLog = 1;
    adapter_->pStaticConfig = config_.get();
    saved_global_ = MpGlobalAdapter;
    MpGlobalAdapter = adapter_.get();
    mgmt_ = std::make_unique<vk::chip::MgmtBufferStandIn>(128);
    mgmt_->SetAdapter(adapter_.get());
    hif_ = std::make_unique<vk::chip::HifStandIn>(64);
    // Both OS devices of the rig take their network buffers from the stand-in's pool.
    mgmt_->SetNbufPool(hif_->pool());
    nicdev_.NbufPool = hif_->pool();
    target_ = std::make_unique<vk::chip::HtcTargetScript>(*hif_);
    wmi_cookie_pool_init(nullptr);
    // On the adapter list with its work-item dispatcher and deferred-call thread (timers and work items).
    MpOsGlobalsInit();
    adapter_->MiniportAdapterHandle = &handle_;
    MpAdapterListAdd(adapter_.get());
    listed_ = true;
    if (MpWorkItemThreadStart(adapter_.get()) != STATUS_SUCCESS) return false;
    if (MpDeferThreadStart(adapter_.get()) != STATUS_SUCCESS) return false;
    adapter_->DevicePowerState = MP_DEVICE_POWER_D0;
    adapter_->MiniportState = MP_MINIPORT_STATE_RUNNING;
    KeInitializeMutex(&adapter_->DumpMutex, 0);
    KeInitializeMutex(&adapter_->AdapterMutex, 0);
    KeInitializeMutex(&adapter_->PortMutex, 0);
    // The port list's lock, as the adapter's allocation makes it (the port lookups read the list under it).
    adapter_->PortListLock = NdisAllocateRWLock(&handle_);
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
    // The radio's slots the diagnostics reach, filled with offload control's routines as its device attach does.
    scn_->radio.ic_set_txpower = ol_cvn_set_txpower;
    scn_->radio.ic_set_chan_time_quota = ol_cvn_set_chan_time_quota;
    scn_->radio.ic_download_ctl_bin = DownloadCtlSlot;
    pdev_ = (ol_txrx_pdev*)ol_txrx_pdev_alloc(scn_, &nicdev_);
    if (pdev_ == nullptr) return false;
    ol_txrx_pdev_init_locks(pdev_);
    if (wdi_event_attach(pdev_) != 0) return false;
    scn_->txrx_pdev = pdev_;
    pdev_->pl_dev = pktlog_dev_get(scn_);
    // The target gives back the credits of every command, so commands never wait for them.
    for (UCHAR ep = 1; ep < 8; ep++) target_->return_credits[ep] = true;
    // HTC and WMI as the offload attach brings them up: the data service (no credit flow), the WMI control service.
    htc_ = HTCCreate(hif_->device(), &init_info_, mgmt_->osdev());
    if (htc_ == nullptr || HTCWaitTarget(htc_) != A_OK) return false;
    HTCServiceConnectReq htt = {};
    htt.ServiceID = HTT_DATA_MSG_SVC;
    htt.ConnectionFlags = HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL;
    htt.MaxSendQueueDepth = 64;
    htt.EpCallbacks.EpTxComplete = [](PVOID, HTC_PACKET*) {};
    htt.EpCallbacks.EpRecv = [](PVOID, HTC_PACKET* p) { __yvf_nbuf_free(p->pNetBuf); };
    HTCServiceConnectResp resp = {};
    if (HTCConnectService(htc_, &htt, &resp) != A_OK) return false;
    wmi_ = wmi_unified_attach(scn_, mgmt_->osdev());
    if (wmi_ == nullptr || wmi_unified_connect_htc_service(wmi_, htc_) != 0) return false;
    if (HTCStart(htc_) != A_OK) return false;
    hif_->CompleteAll();
    hif_->ClearSent();
    target_->frames.clear();
    wmi_->scn = scn_;
    scn_->wmi_handle = wmi_;
    hif_->SetAutoComplete(true);
    return true;
  }

  void Stop() {
    if (adapter_ != nullptr && adapter_->PortListLock != nullptr) {
      NdisFreeRWLock(adapter_->PortListLock);
      adapter_->PortListLock = nullptr;
    }
    if (listed_) {
      MpDeferThreadStop(adapter_.get());
      MpWorkItemThreadStop(adapter_.get());
      MpAdapterListRemove(adapter_.get());
      MpTimerFreeAll();
      listed_ = false;
    }
    if (scn_ != nullptr) {
      ReleaseDiagnostics();
      if (pdev_ != nullptr) {
        if (pdev_->wdi_event_list != nullptr) wdi_event_detach(pdev_);
        ol_txrx_pdev_free(pdev_);
        pdev_ = nullptr;
      }
      scn_->wmi_handle = nullptr;
      free(scn_);
      scn_ = nullptr;
    }
    if (wmi_ != nullptr) wmi_unified_free(wmi_);
    wmi_ = nullptr;
    if (htc_ != nullptr) HTCDestroy(htc_);
    htc_ = nullptr;
    target_.reset();
    hif_.reset();
    mgmt_.reset();
    FreePorts();
    MpGlobalAdapter = saved_global_;
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // What the device's teardown releases of the diagnostics: the log cache, the test-mode answer, the database.
  void ReleaseDiagnostics() {
    fwlog_cache_close(scn_);
    ol_cvn_utf_release(scn_);
    KIRQL irql;
    diag_lock_acquire(&irql);
    ol_cvn_free_dbfile();
    diag_lock_release(irql);
    diag_reset_fw_db_version();
  }

  // The diagnostic device, the packet log and a port; false when a step failed (CloseDevice undoes what was made).
  bool OpenDevice() {
    KeInitializeMutex(&cntl_, 0);
    wdi_ = std::make_unique<WDI_ADAPTER_STATE>();
    adapter_->pWdiState = wdi_.get();
    vap_ = (ieee80211_vap*)calloc(1, sizeof(ieee80211_vap));
    vap_->iv_ic = &scn_->radio;
    port_ = NewPort(EXTSTA_PORT, kMac, vap_);
    adapter_->PortList[0] = reinterpret_cast<struct _MP_PORT*>(port_);
    pktlog_tables_install();
    scn_->pl_dev = pktlog_dev_get(scn_);
    pktlog_dev_set_scn(scn_);
    if (g_pktlog_attach_ops->attach(scn_) != STATUS_SUCCESS) return false;
    pktlog_attached_ = true;
    if (MPRegisterDevice(nullptr, adapter_.get(), &cntl_) != NDIS_STATUS_SUCCESS) return false;
    registered_ = true;
    return client_.Open() == STATUS_SUCCESS;
  }

  void CloseDevice() {
    client_.Close();
    if (registered_) MPDeregisterDevice(adapter_.get(), &cntl_);
    registered_ = false;
    if (pktlog_attached_) g_pktlog_attach_ops->detach(scn_);
    pktlog_attached_ = false;
    adapter_->PortList[0] = nullptr;
    adapter_->pWdiState = nullptr;
    free(vap_);
    vap_ = nullptr;
    FreePorts();
  }

  // An operational port record of the type with the address and vap (freed at CloseDevice or Stop).
  PMP_PORT NewPort(ULONG type, const UCHAR mac[6], ieee80211_vap* vap) {
    auto* p = (PMP_PORT)calloc(1, sizeof(MP_PORT));
    p->PortType = type;
    p->PortState = MP_PORT_STATE_OP;
    std::memcpy(p->CurrentMacAddress, mac, 6);
    p->Vap = vap;
    KeInitializeMutex(&p->PortMutex, 0);
    ports_.push_back(p);
    return p;
  }
  void FreePorts() {
    for (PMP_PORT p : ports_) free(p);
    ports_.clear();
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

  std::unique_ptr<ADAPTER> adapter_;
  std::unique_ptr<MpStaticConfiguration> config_;
  std::unique_ptr<vk::chip::MgmtBufferStandIn> mgmt_;
  std::unique_ptr<vk::chip::HifStandIn> hif_;
  std::unique_ptr<vk::chip::HtcTargetScript> target_;
  HTCInitInfo init_info_ = {};
  HTCTargetState* htc_ = nullptr;
  wmi_handle* wmi_ = nullptr;
  RegisterMap regs_;
  NIC nic_ = {};
  NIC_DEV nicdev_ = {};
  hif_sc hifsc_ = {};
  ol_cvn_softc* scn_ = nullptr;
  ol_txrx_pdev* pdev_ = nullptr;
  UCHAR handle_ = 0;
  // The device's part.
  KMUTEX cntl_;
  std::unique_ptr<WDI_ADAPTER_STATE> wdi_;
  ieee80211_vap* vap_ = nullptr;
  PMP_PORT port_ = nullptr;
  vk::tools::DiagClient client_;

 private:
  struct {
    NDIS_HANDLE handle;
  } handle_record_ = {&handle_record_};
  PADAPTER saved_global_ = nullptr;
  bool listed_ = false;
  bool pktlog_attached_ = false;
  bool registered_ = false;
  std::vector<PMP_PORT> ports_;
};

}  // namespace diagtest
