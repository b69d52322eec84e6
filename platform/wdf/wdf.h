// The kernel-mode driver framework, as far as our drivers use it, implemented on the host. Object handles are
// opaque; every framework object can be deleted with WdfObjectDelete. Further framework areas live in files
// beside this one, named after what they hold.
#pragma once

#include <string>

#include "platform/kernel/kernel.h"

#define DECLARE_WDF_HANDLE(h) typedef struct h##__* h
DECLARE_WDF_HANDLE(WDFOBJECT);
DECLARE_WDF_HANDLE(WDFDRIVER);
DECLARE_WDF_HANDLE(WDFDEVICE);
DECLARE_WDF_HANDLE(WDFQUEUE);
DECLARE_WDF_HANDLE(WDFREQUEST);
DECLARE_WDF_HANDLE(WDFIOTARGET);
DECLARE_WDF_HANDLE(WDFMEMORY);
DECLARE_WDF_HANDLE(WDFKEY);
DECLARE_WDF_HANDLE(WDFSTRING);
DECLARE_WDF_HANDLE(WDFWORKITEM);
DECLARE_WDF_HANDLE(WDFTIMER);
DECLARE_WDF_HANDLE(WDFSPINLOCK);
DECLARE_WDF_HANDLE(WDFWAITLOCK);
DECLARE_WDF_HANDLE(WDFCOLLECTION);
DECLARE_WDF_HANDLE(WDFFILEOBJECT);
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef enum _WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid = 0, WdfExecutionLevelInheritFromParent, WdfExecutionLevelPassive, WdfExecutionLevelDispatch } WDF_EXECUTION_LEVEL;
typedef enum _WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInvalid = 0, WdfSynchronizationScopeInheritFromParent, WdfSynchronizationScopeDevice, WdfSynchronizationScopeQueue, WdfSynchronizationScopeNone } WDF_SYNCHRONIZATION_SCOPE;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  EVT_WDF_OBJECT_CONTEXT_CLEANUP* EvtCleanupCallback;
  EVT_WDF_OBJECT_CONTEXT_DESTROY* EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  size_t ContextSize;  // bytes of caller context kept with the object (the stand-in's form of a context type)
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  std::memset(a, 0, sizeof(*a));
  a->Size = sizeof(*a);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

// ----- Driver --------------------------------------------------------------------------------------------------
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);

typedef enum _WDF_DRIVER_INIT_FLAGS {
  WdfDriverInitNonPnpDriver = 0x00000001,
  WdfDriverInitNoDispatchOverride = 0x00000002,
  WdfVerifyOn = 0x00000004,
  WdfVerifierOn = 0x00000008,
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  EVT_WDF_DRIVER_DEVICE_ADD* EvtDriverDeviceAdd;
  EVT_WDF_DRIVER_UNLOAD* EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, EVT_WDF_DRIVER_DEVICE_ADD* EvtDriverDeviceAdd) {
  std::memset(Config, 0, sizeof(*Config));
  Config->Size = 32;  // the framework's size of this record on the platform
  Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
VOID WdfDriverMiniportUnload(WDFDRIVER Driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);
WDFDRIVER WdfGetDriver();

// ----- Objects -------------------------------------------------------------------------------------------------
VOID WdfObjectDelete(WDFOBJECT Object);
VOID WdfObjectReference(WDFOBJECT Object);
VOID WdfObjectDereference(WDFOBJECT Object);
// The caller context kept with an object (ContextSize bytes, zeroed), or null when it has none.
PVOID WdfObjectGetContext(WDFOBJECT Object);

// Framework objects are built on this base by the stand-in's files; driver code never sees it.
namespace vk::wdf {

struct ObjectBase;
struct ObjectLink {
  LIST_ENTRY entry;
  ObjectBase* owner;
};

struct ObjectBase {
  virtual ~ObjectBase();
  // Waits, outside the framework's lock, for what must end before the object goes (a work item's run).
  virtual void Quiesce() {}
  ObjectBase* parent = nullptr;
  LIST_ENTRY children;  // links of the objects parented to this one
  ObjectLink siblingLink;
  EVT_WDF_OBJECT_CONTEXT_CLEANUP* cleanup = nullptr;
  EVT_WDF_OBJECT_CONTEXT_DESTROY* destroy = nullptr;
  volatile LONG refs = 1;
  bool deleted = false;
  void* context = nullptr;
  uint32_t kind = 0;  // one value per object type, set by the type's creator
};

// Links a new object under its parent (or none) and gives it the caller's attributes.
void InitObject(ObjectBase* o, uint32_t kind, PWDF_OBJECT_ATTRIBUTES attributes, ObjectBase* defaultParent);
// Validated downcast: null when the handle is not a live object of that kind.
ObjectBase* FromHandle(WDFOBJECT h, uint32_t kind);
template <typename H>
WDFOBJECT AsObject(H h) { return reinterpret_cast<WDFOBJECT>(h); }

// Test controls.
void Reset();
size_t LiveObjects();
void FailNextDriverCreate(NTSTATUS status);
// The driver image is unloaded: the framework deletes what is left of its objects (after a failed entry, say).
void ImageUnloaded();
uint32_t MiniportUnloadCalls();
struct DriverCreateRecord {
  ULONG configSize;
  bool hasDeviceAdd;
  bool hasUnload;
  ULONG initFlags;
  ULONG poolTag;
  bool hadAttributes;
};
DriverCreateRecord LastDriverCreate();
// The registry path the driver was created with (the framework keeps it for the parameters key).
std::u16string DriverRegistryPath(WDFDRIVER Driver);

}  // namespace vk::wdf
