// Internals of the user-mode stand-in shared by its source files: the objects behind handles.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/user/sim_user.h"

namespace vk::user::detail {

enum class ObjKind : uint32_t { Event = 0x45564E54, Thread = 0x54485244, File = 0x46494C45 };

struct Object {
  ObjKind kind;
  std::atomic<int> refs{1};
  explicit Object(ObjKind k) : kind(k) {}
  virtual ~Object() = default;
  // The dispatcher object a wait on the handle waits for (null: not waitable).
  virtual PVOID Waitable() { return nullptr; }
};

void AddRef(Object* o);
void Release(Object* o);
// The object behind a handle, or null for a handle that is not one of ours.
Object* FromHandle(HANDLE h);

// Cancels the file's requests, closes it on its device and drops the handle's reference.
void CloseFileObject(Object* o);

// Per-thread last error (set by every failing call).
void SetError(DWORD e);

// Resets of the stand-in's parts (sim_user Reset).
void ResetDevices();
void ResetServices();
void ResetModulesAndProviders();
void ResetTracing();
void ResetThreadpool();

// Device names compare without regard to case.
std::u16string Fold(const std::u16string& s);

}  // namespace vk::user::detail
