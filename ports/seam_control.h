// Test controls of the port-layer and NIC seams (ports/nic_seams.cpp, ports/role_seams.cpp, ports/mlme_seams.cpp).
// Results of single calls are programmed through core/seam_recorder.h by the seam's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel/kernel.h"

struct _MP_PORT;

namespace vk::seams::roles {

// State of the stand-in roles that later station work keeps in its record: whether the platform enabled fast
// transition; what the key setters left: the keys-pending mark and the number of installed-key notices to the
// fast-transition state.
void SetFtEnabled(struct _MP_PORT* Port, bool Enabled);
bool KeysPending(struct _MP_PORT* Port);
ULONG FtKeyNotices(struct _MP_PORT* Port);

}  // namespace vk::seams::roles

struct ieee80211_vap;
struct ieee80211_scan_entry;
namespace vk::seams::mlme {

// The candidate list the MLME stand-in gives the vap until the list is freed (the caller keeps the entries alive).
void SetCandidates(ieee80211_vap* Vap, std::vector<ieee80211_scan_entry*> Entries);

}  // namespace vk::seams::mlme
