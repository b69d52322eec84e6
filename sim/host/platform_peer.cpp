// The platform's side of the Wi-Fi driver: loader, NDIS and the WDI layer that drives the adapter.
#include "sim/host/platform_peer.h"

#include <vector>

#include "core/adapter.h"
#include "core/driver_entry.h"
#include "core/log.h"
#include "platform/kernel/sim_physical_memory.h"
#include "platform/ndis/sim_ndis_device.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdf/wdf.h"

namespace vk::host {

const std::u16string PlatformPeer::kServiceKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
const std::u16string PlatformPeer::kAdapterKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0001";

namespace {
const char16_t kRegistryPath[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
// The platform has been up a while when the device arrives.
constexpr uint64_t kBootToDeviceMs = 20000;
// The driver's firmware-stall indication, and the diagnosis the platform asks for before it resets the device (a
// minidump and the host-side dumps) into a buffer of this size.
constexpr NDIS_STATUS kFirmwareStalled = (NDIS_STATUS)0x40050079L;
constexpr WDI_DIAG_LEVEL kResetDiagnoseLevel = 1;
constexpr ULONG kDiagnosisBytes = 64 * 1024;
PlatformPeer* g_peer = nullptr;  // the completion callbacks carry only the adapter handle
// Set on the thread that runs a platform reset: its own close and free must not wait for themselves.
thread_local bool t_inReset = false;
}  // namespace

PlatformPeer::PlatformPeer(PeerOptions options) : options_(options) {
  kernel::Reset(options_.clock);
  kernel::SetDebugEcho(options_.echoDebugger);
  ndis::Reset();
  ndis::ResetDevice();
  ndis::SetVersion(options_.ndisVersion);
  ndis::SetDriverConfigurationKey(kServiceKey);
  etw::Reset();
  wdf::Reset();
  kernel::ResetPhysicalMemory();
  kernel::ReservePhysicalRange(kDumpAreaAddress, kDumpAreaLength);
  kernel::RegistryCreateKey(kServiceKey);
  kernel::RegistryCreateKey(kAdapterKey);
  ndis::SetAdapterConfigurationKey(AdapterHandle(), kAdapterKey);
  ndis::ResetInterrupts();
  world_ = std::make_unique<sim::World>(AdapterHandle(), kAdapterKey, options_.world);
  if (options_.clock == kernel::ClockMode::Simulated) kernel::AdvanceMs(kBootToDeviceMs);
  driverObject_.Type = 4;
  driverObject_.Size = sizeof(DRIVER_OBJECT);
  RtlInitUnicodeString(&registryPath_, kRegistryPath);
  resources_ = {{CmResourceTypeInterrupt, 0, 0}, {CmResourceTypeMemory, 0xA0000000ull, 0x200000}};
  g_peer = this;
}

PlatformPeer::~PlatformPeer() {
  AnswerFirmwareStalls(false);
  if (loaded_ && ndis::CurrentRegistration()) {
    if (open_) CloseAdapter();
    if (adapterContext_) FreeAdapter();
    Unload();
  }
  kernel::SetDebugEcho(false);
  world_.reset();
  if (g_peer == this) g_peer = nullptr;
}

NTSTATUS PlatformPeer::Load() {
  // A freshly loaded image starts from its built-in settings.
  MpSetDebugLevel(MP_DEBUG_LEVEL_DEFAULT);
  MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT);
  MPGlobalDebugPrint = 0;
  MpSetDebugBypassEtw(0);
  MpBugCheckRecordsSinceLoad = 0;
  // The trace session is already running when the driver loads.
  if (options_.traceSession) etw::EnableOnRegister(MpEtwProviderGuid, options_.traceLevel, 0);
  NTSTATUS status = DriverEntry(&driverObject_, &registryPath_);
  loaded_ = NT_SUCCESS(status);
  // A failed entry unloads the image; the framework cleans up after it.
  if (!loaded_) wdf::ImageUnloaded();
  return status;
}

void PlatformPeer::Unload() {
  auto reg = ndis::CurrentRegistration();
  if (reg && reg->miniport.UnloadHandler) {
    reg->miniport.UnloadHandler(&driverObject_);
  } else {
    DriverUnload(&driverObject_);
  }
  loaded_ = false;
  wdf::ImageUnloaded();
}

VOID PlatformPeer::OpenComplete(NDIS_HANDLE, NDIS_STATUS status) {
  if (g_peer) g_peer->openCompletions_.push_back(status);
}

VOID PlatformPeer::CloseComplete(NDIS_HANDLE, NDIS_STATUS status) {
  if (g_peer) g_peer->closeCompletions_.push_back(status);
}

NDIS_STATUS PlatformPeer::AllocateAdapter() {
  auto reg = ndis::CurrentRegistration();
  if (!reg || adapterContext_ != nullptr) return NDIS_STATUS_FAILURE;  // no driver, or one adapter already
  // The resource list as the platform lays it out: a header and Count 20-byte descriptors.
  size_t count = resources_.size();
  std::vector<uint8_t> listBytes(sizeof(CM_PARTIAL_RESOURCE_LIST) +
                                 (count > 0 ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  auto* list = reinterpret_cast<PCM_PARTIAL_RESOURCE_LIST>(listBytes.data());
  list->Version = 1;
  list->Revision = 1;
  list->Count = (ULONG)count;
  for (size_t i = 0; i < count; i++) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->PartialDescriptors[i];
    d.Type = resources_[i].type;
    if (d.Type == CmResourceTypeInterrupt) {
      d.u.Interrupt.Vector = 0x40 + (ULONG)i;
    } else {
      d.u.Memory.Start.QuadPart = (LONGLONG)resources_[i].start;
      d.u.Memory.Length = resources_[i].length;
    }
  }
  NDIS_MINIPORT_INIT_PARAMETERS init{};
  init.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  init.Header.Revision = 1;
  init.Header.Size = sizeof(init);
  init.AllocatedResources = list;
  NDIS_WDI_INIT_PARAMETERS wdi{};
  wdi.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  wdi.Header.Revision = 1;
  wdi.Header.Size = sizeof(wdi);
  wdi.WdiVersion = options_.wdiVersion;
  wdi.OpenAdapterCompleteHandler = OpenComplete;
  wdi.CloseAdapterCompleteHandler = CloseComplete;
  attributes_ = {};
  NDIS_STATUS status = reg->wdi.AllocateAdapterHandler(AdapterHandle(), reg->driverContext, &init, &wdi,
                                                       reinterpret_cast<PNDIS_HANDLE>(&attributes_));
  adapterContext_ = status == NDIS_STATUS_SUCCESS ? attributes_.MiniportAdapterContext : nullptr;
  return status;
}

NDIS_STATUS PlatformPeer::OpenAdapter() {
  NDIS_STATUS status = ndis::CurrentRegistration()->wdi.OpenAdapterHandler(adapterContext_, nullptr);
  open_ = status == NDIS_STATUS_SUCCESS;
  return status;
}

NDIS_STATUS PlatformPeer::StartOperation() {
  return ndis::CurrentRegistration()->wdi.StartOperationHandler(adapterContext_);
}

void PlatformPeer::StopOperation() { ndis::CurrentRegistration()->wdi.StopOperationHandler(adapterContext_); }

void PlatformPeer::Pause() { ndis::CurrentRegistration()->wdi.PostMiniportPauseHandler(adapterContext_, nullptr); }

NDIS_STATUS PlatformPeer::Restart() {
  return ndis::CurrentRegistration()->wdi.PostMiniportRestartHandler(adapterContext_, nullptr);
}

void PlatformPeer::PnPEvent(ULONG event, std::optional<ULONG> payload) {
  ULONG value = payload.value_or(0);
  NET_DEVICE_PNP_EVENT e{};
  e.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  e.Header.Revision = 1;
  e.Header.Size = sizeof(e);
  e.DevicePnPEvent = event;
  e.InformationBuffer = payload ? &value : nullptr;
  e.InformationBufferLength = payload ? sizeof(value) : 0;
  ndis::CurrentRegistration()->miniport.DevicePnPEventNotifyHandler(adapterContext_, &e);
}

void PlatformPeer::Shutdown(NDIS_SHUTDOWN_ACTION action) {
  ndis::CurrentRegistration()->miniport.ShutdownHandlerEx(adapterContext_, action);
}

NDIS_STATUS PlatformPeer::CloseAdapter() {
  FinishQueuedReset();
  // The platform stops operation before it closes.
  StopOperation();
  NDIS_STATUS status = ndis::CurrentRegistration()->wdi.CloseAdapterHandler(adapterContext_, nullptr);
  open_ = false;
  return status;
}

void PlatformPeer::FreeAdapter() {
  FinishQueuedReset();
  ndis::CurrentRegistration()->wdi.FreeAdapterHandler(adapterContext_);
  adapterContext_ = nullptr;
}

void PlatformPeer::AnswerFirmwareStalls(bool on) {
  if (!on) {
    if (resetItem_ == nullptr) return;
    ndis::SetStatusReaction(nullptr);
    // A reset already queued runs to its end before its work item goes.
    FinishQueuedReset();
    IoFreeWorkItem(resetItem_);
    resetItem_ = nullptr;
    return;
  }
  if (resetItem_ != nullptr) return;
  resetItem_ = IoAllocateWorkItem(nullptr);
  if (resetItem_ == nullptr) return;
  ndis::SetStatusReaction([this](const ndis::StatusIndication& s) {
    if (s.adapter != AdapterHandle() || s.code != kFirmwareStalled) return;
    if (resetQueued_.exchange(true)) return;
    IoQueueWorkItem(resetItem_, ResetWorker, DelayedWorkQueue, this);
  });
}

// The platform does one thing at a time to a device: a close or free asked for while a reset is queued or running
// waits for that reset (its diagnosis sleeps on the clock) and then acts on the adapter the reset left.
void PlatformPeer::FinishQueuedReset() {
  if (t_inReset) return;
  while (resetQueued_.load()) {
    if (kernel::GetClockMode() == kernel::ClockMode::Simulated) kernel::AdvanceMs(10);
    kernel::Settle();
  }
}

VOID PlatformPeer::ResetWorker(PDEVICE_OBJECT, PVOID context) { static_cast<PlatformPeer*>(context)->PlatformReset(); }

void PlatformPeer::PlatformReset() {
  t_inReset = true;
  auto reg = ndis::CurrentRegistration();
  if (reg && open_ && adapterContext_ != nullptr) {
    std::vector<uint8_t> dump(kDiagnosisBytes, 0);
    ULONG size = kDiagnosisBytes;
    if (reg->wdi.AdapterHangDiagnoseHandler(adapterContext_, kResetDiagnoseLevel, &size, dump.data()) !=
        NDIS_STATUS_SUCCESS) {
      size = 0;
    }
    dump.resize(size < kDiagnosisBytes ? size : kDiagnosisBytes);
    {
      std::lock_guard<std::mutex> lk(diagnosisLock_);
      diagnosis_ = std::move(dump);
    }
    PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    CloseAdapter();
    FreeAdapter();
    if (AllocateAdapter() == NDIS_STATUS_SUCCESS) OpenAdapter();
    resets_++;
  }
  t_inReset = false;
  resetQueued_.store(false);
}

std::vector<std::string> PlatformPeer::TraceLines() const {
  std::vector<std::string> lines;
  for (const auto& e : etw::Events()) {
    if (IsEqualGUID(e.provider, MpEtwProviderGuid) && (e.descriptor.Id == 1 || e.descriptor.Id == 2)) {
      lines.push_back(e.Text());
    }
  }
  return lines;
}

}  // namespace vk::host
