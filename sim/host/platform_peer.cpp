// The platform's side of the Wi-Fi driver: loader and NDIS.
#include "sim/host/platform_peer.h"

#include "core/driver_entry.h"
#include "core/log.h"

namespace vk::host {

const std::u16string PlatformPeer::kServiceKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";

namespace {
const char16_t kRegistryPath[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
}

PlatformPeer::PlatformPeer(PeerOptions options) : options_(options) {
  kernel::Reset(options_.clock);
  kernel::SetDebugEcho(options_.echoDebugger);
  ndis::Reset();
  ndis::SetVersion(options_.ndisVersion);
  ndis::SetDriverConfigurationKey(kServiceKey);
  etw::Reset();
  wdf::Reset();
  kernel::RegistryCreateKey(kServiceKey);
  driverObject_.Type = 4;
  driverObject_.Size = sizeof(DRIVER_OBJECT);
  RtlInitUnicodeString(&registryPath_, kRegistryPath);
}

PlatformPeer::~PlatformPeer() {
  if (loaded_ && ndis::CurrentRegistration()) Unload();
  kernel::SetDebugEcho(false);
}

NTSTATUS PlatformPeer::Load() {
  // A freshly loaded image starts from its built-in settings.
  MPGlobalDebugLevel = MP_DEBUG_LEVEL_DEFAULT;
  MPGlobalDebugComponents = MP_DEBUG_COMPONENTS_DEFAULT;
  MPGlobalDebugPrint = 0;
  DebugBypassETW = 0;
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
