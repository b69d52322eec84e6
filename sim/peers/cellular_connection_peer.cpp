// The simulated cellular connection manager.
#include "sim/peers/cellular_connection_peer.h"

namespace vk::sim {

// Stands in for the platform's connection manager from construction to destruction. Tests script
// the answers through the setters and read back the recorded calls; a single lock covers both,
// since the platform may call from another thread.
CellularConnectionPeer::CellularConnectionPeer() { vk::user::SetCellularProvider(this); }
CellularConnectionPeer::~CellularConnectionPeer() { vk::user::SetCellularProvider(nullptr); }

void CellularConnectionPeer::SetActivateAnswer(BOOL result, const std::u16string& description, DWORD kind,
                                               ULONG64 handle) {
  // The four values change together, so an activation never sees a mix of two scripts.
  std::lock_guard<std::mutex> g(lock_);
  activateResult_ = result;
  description_ = description;
  kind_ = kind;
  handle_ = handle;
}

void CellularConnectionPeer::SetDeactivateResult(BOOL result) {
  std::lock_guard<std::mutex> g(lock_);
  deactivateResult_ = result;
}

std::vector<std::u16string> CellularConnectionPeer::Activated() {
  std::lock_guard<std::mutex> g(lock_);
  return activated_;
}

std::vector<ULONG64> CellularConnectionPeer::Deactivated() {
  std::lock_guard<std::mutex> g(lock_);
  return deactivated_;
}

BOOL CellularConnectionPeer::Activate(LPCWSTR name, WCHAR description[65], DWORD* kind, ULONG64* handle) {
  std::lock_guard<std::mutex> g(lock_);
  // Recorded before the result is looked at, so refused activations count too. On refusal the
  // outputs stay untouched.
  activated_.push_back(name);
  if (!activateResult_) return activateResult_;
  // The caller's buffer holds 65 characters. A 70-character description is cut to 64, with the
  // terminator at index 64.
  size_t n = std::min<size_t>(description_.size(), 64);
  std::memcpy(description, description_.data(), n * sizeof(WCHAR));
  description[n] = 0;
  *kind = kind_;
  *handle = handle_;
  return activateResult_;
}

BOOL CellularConnectionPeer::Deactivate(ULONG64 handle) {
  std::lock_guard<std::mutex> g(lock_);
  deactivated_.push_back(handle);
  return deactivateResult_;
}

}  // namespace vk::sim
