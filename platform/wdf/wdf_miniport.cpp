// Framework miniport devices over NDIS-created device objects, with their local I/O targets.
#include "platform/wdf/wdf_miniport.h"

#include <atomic>

#include "platform/wdf/sim_wdf_miniport.h"

namespace vk::wdf {
namespace {

// Builds framework device objects over device objects the caller already has and hands out opaque
// handles to them. Creation makes two linked objects, the device under the driver and its target
// under the device, and the lookup functions turn a handle back into its object through FromHandle
// with the kind constant given to InitObject. The stored device object pointers are plain copies
// with no reference taken here. Creation and the device destructor together keep the live count,
// while the created count only grows.
constexpr uint32_t kMiniportDevice = 40;
constexpr uint32_t kLocalTarget = 41;

std::atomic<NTSTATUS> g_failCreate{STATUS_SUCCESS};
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_created{0};

struct LocalTarget : ObjectBase {
  PDEVICE_OBJECT lower = nullptr;
};

struct MiniportDevice : ObjectBase {
  // Pairs with the increment at the end of creation, which every constructed device reaches.
  ~MiniportDevice() override { g_live--; }
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  LocalTarget* target = nullptr;  // a child: deleted with the device
};

}  // namespace

void FailNextMiniportCreate(NTSTATUS status) { g_failCreate = status; }
size_t LiveMiniportDevices() { return g_live; }
size_t MiniportDevicesCreated() { return g_created; }

PDEVICE_OBJECT IoTargetDeviceObject(WDFIOTARGET target) {
  auto* t = static_cast<LocalTarget*>(FromHandle(AsObject(target), kLocalTarget));
  return t ? t->lower : nullptr;
}

}  // namespace vk::wdf

using namespace vk::wdf;

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device) {
  *Device = nullptr;
  // The exchange makes an injected failure one-shot: the next call consumes it, even one with bad
  // arguments, and the call after that runs normally. A success status injects nothing.
  NTSTATUS fail = g_failCreate.exchange(STATUS_SUCCESS);
  if (!NT_SUCCESS(fail)) return fail;
  ObjectBase* driver = FromHandle(AsObject(Driver), 0);
  if (driver == nullptr || DeviceObject == nullptr || AttachedDeviceObject == nullptr || Pdo == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* d = new MiniportDevice();
  InitObject(d, kMiniportDevice, Attributes, driver);
  d->fdo = DeviceObject;
  d->pdo = Pdo;
  auto* t = new LocalTarget();
  // Parented to the device, not the driver, so the target cannot outlive the device that points to
  // it.
  InitObject(t, kLocalTarget, nullptr, d);
  t->lower = AttachedDeviceObject;
  d->target = t;
  g_live++;
  g_created++;
  *Device = reinterpret_cast<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
  auto* d = static_cast<MiniportDevice*>(FromHandle(AsObject(Device), kMiniportDevice));
  return d ? d->fdo : nullptr;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
  auto* d = static_cast<MiniportDevice*>(FromHandle(AsObject(Device), kMiniportDevice));
  return d ? reinterpret_cast<WDFIOTARGET>(d->target) : nullptr;
}
