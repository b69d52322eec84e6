// Bus-data stand-in: one configuration space per adapter handle, kept by the test.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ndis/sim_ndis_bus.h"

namespace {
// Keeps an array of configuration bytes for each adapter handle and lets a driver read and write
// it. A test installs or removes the bytes, and the four driver calls go through Access, which
// cuts each transfer to what the array holds. The lock covers the whole map, and each entry point
// takes it once, since it is not recursive.
std::mutex g_lock;
// Built on first use, so it is ready even for a call made during static initialization. Callers
// hold g_lock.
std::map<NDIS_HANDLE, std::vector<uint8_t>>& Spaces() {
  static std::map<NDIS_HANDLE, std::vector<uint8_t>> spaces;
  return spaces;
}
}  // namespace

namespace vk::ndis {
void SetPciConfigSpace(NDIS_HANDLE adapterHandle, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(g_lock);
  // An empty array removes the adapter, so later accesses copy 0 bytes.
  if (bytes.empty()) {
    Spaces().erase(adapterHandle);
    return;
  }
  std::vector<uint8_t> kept(bytes.begin(),
                            bytes.begin() + std::min<size_t>(bytes.size(), PCI_CONFIGURATION_SPACE_SIZE));
  Spaces()[adapterHandle] = kept;
}
std::vector<uint8_t> GetPciConfigSpace(NDIS_HANDLE adapterHandle) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Spaces().find(adapterHandle);
  return it == Spaces().end() ? std::vector<uint8_t>() : it->second;
}
void ClearPciConfigSpaces() {
  std::lock_guard<std::mutex> guard(g_lock);
  Spaces().clear();
}
}  // namespace vk::ndis

namespace {
// Copies between the adapter's space and the caller's buffer; the bytes copied.
ULONG Access(NDIS_HANDLE handle, ULONG whichSpace, ULONG offset, PVOID buffer, ULONG length, bool write) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (whichSpace != PCI_WHICHSPACE_CONFIG || buffer == nullptr) return 0;
  auto it = Spaces().find(handle);
  // The offset is checked first because the unsigned subtraction below would wrap for an offset
  // beyond the end.
  if (it == Spaces().end() || offset >= it->second.size()) return 0;
  // With 256 bytes kept, a request for 16 at offset 250 copies 6.
  ULONG n = (ULONG)std::min<size_t>(length, it->second.size() - offset);
  if (write) {
    std::memcpy(it->second.data() + offset, buffer, n);
  } else {
    std::memcpy(buffer, it->second.data() + offset, n);
  }
  return n;
}
}  // namespace

ULONG NdisMGetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length) {
  return Access(NdisMiniportHandle, WhichSpace, Offset, Buffer, Length, false);
}

ULONG NdisMSetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer, ULONG Length) {
  return Access(NdisMiniportHandle, WhichSpace, Offset, Buffer, Length, true);
}

ULONG NdisReadPciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG, ULONG Offset, PVOID Buffer, ULONG Length) {
  return Access(NdisAdapterHandle, PCI_WHICHSPACE_CONFIG, Offset, Buffer, Length, false);
}

ULONG NdisWritePciSlotInformation(NDIS_HANDLE NdisAdapterHandle, ULONG, ULONG Offset, PVOID Buffer, ULONG Length) {
  return Access(NdisAdapterHandle, PCI_WHICHSPACE_CONFIG, Offset, Buffer, Length, true);
}
