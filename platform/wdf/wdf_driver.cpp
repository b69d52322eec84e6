// Framework objects and the framework driver object.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/wdf.h"

namespace vk::wdf {
namespace {

constexpr uint32_t kDriverKind = 1;

std::recursive_mutex g_lock;

// The live objects, looked up by every call that takes a handle: an open-addressing table of atomic slots that
// lookups read without a lock, changed only with g_lock held. A removed object leaves a tombstone, which a later
// insert may take; tombstones at the end of a run go back to empty, so that a lookup of a dead handle stops soon.
// Neither keeps a lookup from reaching a live object: nothing between a live object's home slot and its own slot is
// ever emptied. A table whose slots run short (live objects and tombstones) is replaced by a larger or cleaner one;
// the old one stays readable, since a lookup may still be in it.
struct LiveTable {
  size_t mask;
  size_t live;  // under g_lock
  size_t used;  // live objects and tombstones, under g_lock
  std::atomic<ObjectBase*>* slots;
  LiveTable* older;  // the table this one replaced, kept for lookups that may still read it
};
ObjectBase* const kTombstone = reinterpret_cast<ObjectBase*>(uintptr_t{1});
constexpr size_t kFirstTableSize = 4096;
std::atomic<LiveTable*> g_table{nullptr};

size_t HomeSlot(const ObjectBase* o, size_t mask) {
  return (size_t)((((uintptr_t)o >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

LiveTable* NewTable(size_t size) {
  auto* t = new LiveTable{size - 1, 0, 0, new std::atomic<ObjectBase*>[size], nullptr};
  for (size_t i = 0; i < size; i++) t->slots[i].store(nullptr, std::memory_order_relaxed);
  return t;
}

// Under g_lock.
LiveTable* WritableTable() {
  LiveTable* t = g_table.load(std::memory_order_relaxed);
  if (!t) {
    t = NewTable(kFirstTableSize);
    g_table.store(t, std::memory_order_release);
  }
  return t;
}

void InsertLocked(LiveTable* t, ObjectBase* o) {
  for (size_t i = HomeSlot(o, t->mask);; i = (i + 1) & t->mask) {
    ObjectBase* v = t->slots[i].load(std::memory_order_relaxed);
    if (v == nullptr || v == kTombstone) {
      t->slots[i].store(o, std::memory_order_release);
      t->live++;
      if (v == nullptr) t->used++;
      return;
    }
  }
}

void Remember(ObjectBase* o) {
  LiveTable* t = WritableTable();
  if ((t->used + 1) * 4 > (t->mask + 1) * 3) {
    // At most a quarter live in the new table: it is twice the size when more than that is live now.
    size_t size = t->mask + 1;
    while ((t->live + 1) * 4 > size) size *= 2;
    LiveTable* next = NewTable(size);
    next->older = t;
    for (size_t i = 0; i <= t->mask; i++) {
      ObjectBase* v = t->slots[i].load(std::memory_order_relaxed);
      if (v && v != kTombstone) InsertLocked(next, v);
    }
    g_table.store(next, std::memory_order_release);  // `t` stays readable for lookups that are in it
    t = next;
  }
  InsertLocked(t, o);
}

void Forget(ObjectBase* o) {
  LiveTable* t = g_table.load(std::memory_order_relaxed);
  if (!t) return;
  for (size_t i = HomeSlot(o, t->mask);; i = (i + 1) & t->mask) {
    ObjectBase* v = t->slots[i].load(std::memory_order_relaxed);
    if (v == nullptr) return;
    if (v != o) continue;
    t->live--;
    if (t->slots[(i + 1) & t->mask].load(std::memory_order_relaxed) != nullptr) {
      t->slots[i].store(kTombstone, std::memory_order_release);
      return;
    }
    // The end of a run: this slot and the tombstones just before it are needed by no lookup.
    for (;;) {
      t->slots[i].store(nullptr, std::memory_order_release);
      t->used--;
      i = (i - 1) & t->mask;
      if (t->slots[i].load(std::memory_order_relaxed) != kTombstone) return;
    }
  }
}

bool Live(const ObjectBase* o) {
  LiveTable* t = g_table.load(std::memory_order_acquire);
  if (!t) return false;
  for (size_t i = HomeSlot(o, t->mask);; i = (i + 1) & t->mask) {
    ObjectBase* v = t->slots[i].load(std::memory_order_acquire);
    if (v == o) return true;
    if (v == nullptr) return false;
  }
}

// Under g_lock: calls f for every live object until it returns true.
template <typename F>
void ForEachLive(F f) {
  LiveTable* t = g_table.load(std::memory_order_relaxed);
  if (!t) return;
  for (size_t i = 0; i <= t->mask; i++) {
    ObjectBase* v = t->slots[i].load(std::memory_order_relaxed);
    if (v && v != kTombstone && f(v)) return;
  }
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
  if (!Live(o) || (kind != 0 && o->kind != kind)) return nullptr;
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
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  LiveTable* t = g_table.load(std::memory_order_relaxed);
  return t ? t->live : 0;
}

void FailNextDriverCreate(NTSTATUS status) { g_failDriverCreate = status; }

void ImageUnloaded() {
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  // Roots first; their children go with them.
  for (bool found = true; found;) {
    found = false;
    ObjectBase* root = nullptr;
    ForEachLive([&](ObjectBase* o) {
      if (o->parent) return false;
      root = o;
      return true;
    });
    if (root) {
      DeleteTree(root);
      found = true;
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
  auto* o = reinterpret_cast<ObjectBase*>(Object);
  if (InterlockedDecrement(&o->refs) != 0) return;
  // The last reference: only this call sees the count reach zero.
  std::lock_guard<std::recursive_mutex> lk(g_lock);
  Forget(o);  // a live object whose last reference goes is gone too
  if (o->destroy) o->destroy(Object);
  delete o;
}

PVOID WdfObjectGetContext(WDFOBJECT Object) {
  ObjectBase* o = FromHandle(Object, 0);
  return o ? o->context : nullptr;
}
