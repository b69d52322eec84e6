// seam: filled by the restart/dump service client. Each stand-in records its call (core/seam_recorder.h) and
// returns the result a test programmed for it; it keeps what its client registered so that a test can play the
// service's callbacks.
#include <cstring>
#include <mutex>

#include "core/seam_recorder.h"
#include "diag/seam_control.h"

namespace vk::seams::diag {
namespace {
std::mutex g_lock;
std::optional<ClientRegistration> g_client;
std::optional<SXR_STATE_REPORT> g_state;
PDEVICE_OBJECT g_initDevice = nullptr;
}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_client.reset();
  g_state.reset();
  g_initDevice = nullptr;
}

std::optional<ClientRegistration> LastClientInit() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_client;
}

std::optional<SXR_STATE_REPORT> LastState() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_state;
}

PDEVICE_OBJECT LastInitEntryDevice() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_initDevice;
}

void ServiceReportsState(ULONG stateId, PVOID stateRecord) {
  std::optional<ClientRegistration> c = LastClientInit();
  if (c && c->callbacks.AppsStateNotificationCallback) c->callbacks.AppsStateNotificationCallback(c->context, stateId, stateRecord);
}

void ServiceReleasesMemory() {
  std::optional<ClientRegistration> c = LastClientInit();
  if (c && c->callbacks.MemoryReleaseCallback) c->callbacks.MemoryReleaseCallback(c->context);
}

}  // namespace vk::seams::diag

using namespace vk::seams::diag;


// seam: filled by the restart/dump service client
LONG SxrInitEntry(PDEVICE_OBJECT DeviceObject, ULONG) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_initDevice = DeviceObject;
  return MpSeamCall("SxrInitEntry", 0);
}

// seam: filled by the restart/dump service client
LONG SxrClientInit(const GUID* ClientGuid, PCSTR Name, PCSTR Text, const SXR_CLIENT_CALLBACKS* Callbacks,
                   ULONG SegmentPhysicalAddress, ULONG SegmentPages, PVOID Context) {
  LONG status = MpSeamCall("SxrClientInit", 0);
  if (status != 0 && status != SXR_STATUS_ALREADY_DONE) return status;
  std::lock_guard<std::mutex> lk(g_lock);
  ClientRegistration r{};
  r.guid = *ClientGuid;
  r.name.assign(Name, strnlen(Name, SXR_CLIENT_NAME_SIZE));
  r.text = Text;
  r.callbacks = *Callbacks;
  r.physicalAddress = SegmentPhysicalAddress;
  r.pages = SegmentPages;
  r.context = Context;
  g_client = r;
  return status;
}

// seam: filled by the restart/dump service client
LONG SxrSendState(const SXR_STATE_REPORT* Report) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_state = *Report;
  return MpSeamCall("SxrSendState", 0);
}

// seam: filled by the restart/dump service client
LONG SxrClientDeinit(const GUID*) {
  LONG status = MpSeamCall("SxrClientDeinit", 0);
  std::lock_guard<std::mutex> lk(g_lock);
  g_client.reset();
  return status;
}

// seam: filled by the restart/dump service client
LONG SxrDeinit() { return MpSeamCall("SxrDeinit", 0); }
// seam: filled by the restart/dump service client
LONG SxrDumpStart(const GUID*, PULONG Value, ULONG) {
  if (Value) *Value = 0;
  return MpSeamCall("SxrDumpStart", 0);
}
// seam: filled by the restart/dump service client
LONG SxrDumpAddDumpData(const GUID*, PVOID, ULONG, ULONG, ULONG) { return MpSeamCall("SxrDumpAddDumpData", 0); }
// seam: filled by the restart/dump service client
LONG SxrDumpStop(const GUID*, ULONG) { return MpSeamCall("SxrDumpStop", 0); }
