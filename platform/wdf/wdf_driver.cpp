// Framework objects and the framework driver object.
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/wdf/wdf.h"

namespace vk::wdf {
namespace {

constexpr uint32_t kDriverKind = 1;

std::recursive_mutex g_lock;
// The live objects, looked up by every call that takes a handle. They are spread over shards with a lock each, so
// that lookups of different objects do not queue behind one another or behind the framework's own work; a shard is
// changed only with g_lock held as well.
struct LiveShard {
  std::mutex lock;
  std::unordered_set<ObjectBase*> objects;
};
constexpr size_t kLiveShards = 64;
LiveShard g_live[kLiveShards];
LiveShard& ShardOf(const ObjectBase* o) {
  return g_live[(((uintptr_t)o >> 4) * 0x9E3779B97F4A7C15ull) >> 58];  // the top 6 bits of a multiplicative hash
}

void Remember(ObjectBase* o) {
  LiveShard& sh = ShardOf(o);
  std::lock_guard<std::mutex> g(sh.lock);
  sh.objects.insert(o);
}
void Forget(ObjectBase* o) {
  LiveShard& sh = ShardOf(o);
  std::lock_guard<std::mutex> g(sh.lock);
  sh.objects.erase(o);
}
NTSTATUS g_failDriverCreate = STATUS_SUCCESS;
uint32_t g_unloadCalls = 0;
DriverCreateRecord g_lastCreate{};

struct Driver : ObjectBase {
  PDRIVER_OBJECT wdm = nullptr;
  std::u16string registryPath;
  WDF_DRIVER_CONFIG config{};
};
Driver* g_driver = nullptr;

void DeleteTree(ObjectBase* o) {
  // Children go first, as the framework does.
  while (!IsListEmpty(&o->children)) {
    ObjectBase* child = CONTAINING_RECORD(o->children.Flink, ObjectLink, entry)->owner;
    DeleteTree(child);
  }
  if (o->cleanup) o->cleanup(reinterpret_cast<WDFOBJECT>(o));
  if (o->parent) RemoveEntryList(&o->siblingLink.entry);
  o->parent = nullptr;
  o->deleted = true;
  Forget(o);
  if (InterlockedDecrement(&o->refs) == 0) {
    if (o->destroy) o->destroy(reinterpret_cast<WDFOBJECT>(o));
    delete o;
  }
}

}  // namespace

ObjectBase::~ObjectBase() {
  if (context) ExFreePool(context);
}

void InitObject(ObjectBase* o, uint32_t kind, PWDF_OBJECT_ATTRIBUTES attributes, ObjectBase* defaultParent) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  o->kind = kind;
  InitializeListHead(&o->children);
  InitializeListHead(&o->siblingLink.entry);
  o->siblingLink.owner = o;
  ObjectBase* parent = defaultParent;
  if (attributes) {
    o->cleanup = attributes->EvtCleanupCallback;
    o->destroy = attributes->EvtDestroyCallback;
    if (attributes->ParentObject) parent = reinterpret_cast<ObjectBase*>(attributes->ParentObject);
    size_t ctx = attributes->ContextSizeOverride ? attributes->ContextSizeOverride : attributes->ContextSize;
    if (ctx) o->context = ExAllocatePool2(POOL_FLAG_NON_PAGED, ctx, VK_TAG('W', 'd', 'f', 'C'));
  }
  if (parent) {
    o->parent = parent;
    InsertTailList(&parent->children, &o->siblingLink.entry);
  }
  Remember(o);
}

ObjectBase* FromHandle(WDFOBJECT h, uint32_t kind) {
  auto* o = reinterpret_cast<ObjectBase*>(h);
  if (!o) return nullptr;  // an optional handle left out (a request formatted without memory, say)
  LiveShard& sh = ShardOf(o);
  std::lock_guard<std::mutex> g(sh.lock);
  if (!sh.objects.count(o) || (kind != 0 && o->kind != kind)) return nullptr;
  return o;
}

void Reset() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_failDriverCreate = STATUS_SUCCESS;
  g_unloadCalls = 0;
  g_lastCreate = {};
  g_driver = nullptr;
}

size_t LiveObjects() {
  size_t n = 0;
  for (LiveShard& sh : g_live) {
    std::lock_guard<std::mutex> g(sh.lock);
    n += sh.objects.size();
  }
  return n;
}

void FailNextDriverCreate(NTSTATUS status) { g_failDriverCreate = status; }

void ImageUnloaded() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Roots first; their children go with them.
  for (bool found = true; found;) {
    found = false;
    for (LiveShard& sh : g_live) {
      ObjectBase* root = nullptr;
      {
        std::lock_guard<std::mutex> g(sh.lock);
        for (ObjectBase* o : sh.objects)
          if (!o->parent) {
            root = o;
            break;
          }
      }
      if (root) {
        DeleteTree(root);
        found = true;
        break;
      }
    }
  }
  g_driver = nullptr;
}
uint32_t MiniportUnloadCalls() { return g_unloadCalls; }
DriverCreateRecord LastDriverCreate() { return g_lastCreate; }

}  // namespace vk::wdf

using namespace vk::wdf;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  if (!DriverConfig) return STATUS_INVALID_PARAMETER;
  g_lastCreate = DriverCreateRecord{DriverConfig->Size, DriverConfig->EvtDriverDeviceAdd != nullptr,
                                    DriverConfig->EvtDriverUnload != nullptr, DriverConfig->DriverInitFlags,
                                    DriverConfig->DriverPoolTag, DriverAttributes != nullptr};
  if (g_failDriverCreate != STATUS_SUCCESS) {
    NTSTATUS s = g_failDriverCreate;
    g_failDriverCreate = STATUS_SUCCESS;
    return s;
  }
  if (DriverConfig->Size != 32) return STATUS_INFO_LENGTH_MISMATCH;
  auto* d = new vk::wdf::Driver();
  InitObject(d, kDriverKind, DriverAttributes, nullptr);
  d->wdm = DriverObject;
  d->config = *DriverConfig;
  if (RegistryPath && RegistryPath->Buffer) {
    d->registryPath.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
  }
  g_driver = d;
  if (Driver) *Driver = reinterpret_cast<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

VOID WdfDriverMiniportUnload(WDFDRIVER Driver) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  g_unloadCalls++;
  ObjectBase* o = FromHandle(AsObject(Driver), kDriverKind);
  if (!o) return;
  if (g_driver == o) g_driver = nullptr;
  DeleteTree(o);
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
  auto* o = static_cast<vk::wdf::Driver*>(FromHandle(AsObject(Driver), kDriverKind));
  return o ? o->wdm : nullptr;
}

WDFDRIVER WdfGetDriver() { return reinterpret_cast<WDFDRIVER>(g_driver); }

namespace vk::wdf {
std::u16string DriverRegistryPath(WDFDRIVER Driver) {
  auto* o = static_cast<vk::wdf::Driver*>(FromHandle(AsObject(Driver), kDriverKind));
  return o ? o->registryPath : std::u16string();
}
}  // namespace vk::wdf

namespace {
void CollectTree(ObjectBase* o, std::vector<ObjectBase*>* out) {
  InterlockedIncrement(&o->refs);
  out->push_back(o);
  for (PLIST_ENTRY e = o->children.Flink; e != &o->children; e = e->Flink) {
    CollectTree(CONTAINING_RECORD(e, ObjectLink, entry)->owner, out);
  }
}
}  // namespace

VOID WdfObjectDelete(WDFOBJECT Object) {
  // What the tree runs (work items) ends first, without the lock that its runs may need.
  std::vector<ObjectBase*> tree;
  {
    std::lock_guard<std::recursive_mutex> lk(g_lock);
    ObjectBase* o = FromHandle(Object, 0);
    if (o) CollectTree(o, &tree);
  }
  for (ObjectBase* o : tree) o->Quiesce();
  for (ObjectBase* o : tree) WdfObjectDereference(reinterpret_cast<WDFOBJECT>(o));
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  ObjectBase* o = FromHandle(Object, 0);
  if (o) DeleteTree(o);
}

VOID WdfObjectReference(WDFOBJECT Object) {
  ObjectBase* o = FromHandle(Object, 0);
  if (o) InterlockedIncrement(&o->refs);
}

VOID WdfObjectDereference(WDFOBJECT Object) {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  auto* o = reinterpret_cast<ObjectBase*>(Object);
  if (InterlockedDecrement(&o->refs) == 0) {
    Forget(o);  // a live object whose last reference goes is gone too
    if (o->destroy) o->destroy(Object);
    delete o;
  }
}

PVOID WdfObjectGetContext(WDFOBJECT Object) {
  ObjectBase* o = FromHandle(Object, 0);
  return o ? o->context : nullptr;
}
