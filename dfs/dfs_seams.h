// What radar detection still takes from a neighbour that is not built yet.
#pragma once

#include "platform/kernel/kernel.h"

struct dfs_radar_info;

// ---------------------------------------------------------------------------------------------------------------
// The regulatory domains' pulse tables and the radar-info record offload control builds from them.
// seam: filled by offload control (its radar configure step keeps these tables and hands one in).
inline constexpr ULONG DFS_DOMAIN_NONE = 0;
inline constexpr ULONG DFS_DOMAIN_FCC = 1;
inline constexpr ULONG DFS_DOMAIN_ETSI = 2;
inline constexpr ULONG DFS_DOMAIN_MKK4 = 3;
// Fills `info` (zeroed first) for a domain: FCC 6 + 1 long-pulse type, ETSI 9, MKK4 9 + 1; any other value
// gives domain 0 and no tables.
VOID dfs_seam_build_radar_info(ULONG domain, dfs_radar_info* info);
