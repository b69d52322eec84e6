// The cellular connection manager, simulated: activations answer with a scripted result, description, kind and
// handle; every call is recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/user/sim_user.h"

namespace vk::sim {

class CellularConnectionPeer : public vk::user::CellularProvider {
 public:
  CellularConnectionPeer();   // installs itself as the platform's connection manager
  ~CellularConnectionPeer() override;

  void SetActivateAnswer(BOOL result, const std::u16string& description, DWORD kind, ULONG64 handle);
  void SetDeactivateResult(BOOL result);
  std::vector<std::u16string> Activated();
  std::vector<ULONG64> Deactivated();

  BOOL Activate(LPCWSTR name, WCHAR description[65], DWORD* kind, ULONG64* handle) override;
  BOOL Deactivate(ULONG64 handle) override;

 private:
  std::mutex lock_;
  BOOL activateResult_ = TRUE;
  std::u16string description_ = u"cellular";
  DWORD kind_ = 0;
  ULONG64 handle_ = 0x1234;
  BOOL deactivateResult_ = TRUE;
  std::vector<std::u16string> activated_;
  std::vector<ULONG64> deactivated_;
};

}  // namespace vk::sim
