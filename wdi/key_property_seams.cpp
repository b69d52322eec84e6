// seam: filled by the desired-list and cipher setters of WDI control (the multicast and privacy-exemption
// setters). Weak so that the real setters replace them at link time; delete this file when they land.
#include <mutex>

#include "core/seam_recorder.h"
#include "wdi/key_properties.h"
#include "wdi/seam_control.h"

namespace vk::seams::wdi {
namespace {
std::mutex g_lists_mutex;
ListCalls g_lists;
}  // namespace
ListCalls LastListCalls() {
  std::lock_guard<std::mutex> lock(g_lists_mutex);
  return g_lists;
}
}  // namespace vk::seams::wdi

__attribute__((weak)) NDIS_STATUS MpWdiSetPrivacyExemptionList(struct _MP_PORT*,
                                                               const ieee80211_privacy_exemption* Entries,
                                                               ULONG Count) {
  {
    std::lock_guard<std::mutex> lock(vk::seams::wdi::g_lists_mutex);
    vk::seams::wdi::g_lists.exemptions.assign(Entries, Entries + Count);
  }
  return MpSeamCall("MpWdiSetPrivacyExemptionList", NDIS_STATUS_SUCCESS);
}
__attribute__((weak)) NDIS_STATUS MpWdiSetMulticastList(struct _MP_PORT*, const UCHAR* Addresses, ULONG Count) {
  {
    std::lock_guard<std::mutex> lock(vk::seams::wdi::g_lists_mutex);
    vk::seams::wdi::g_lists.multicast.assign(Addresses, Addresses + 6 * (size_t)Count);
  }
  return MpSeamCall("MpWdiSetMulticastList", NDIS_STATUS_SUCCESS);
}
