// The regulatory domains' pulse tables, until offload control hands them in (see dfs_seams.h).
#include "dfs/dfs_seams.h"

#include "dfs/dfs.h"

// ---------------------------------------------------------------------------------------------------------------
// seam: filled by offload control. The regulatory domains' radar tables, in the order offload control keeps them.
// Fields: pulses, duration, min PRF, max PRF, pattern, PRI variation, threshold, min dur, max dur, RSSI threshold,
// PRI offset, RSSI margin, PRI-window rule, pulse id.
static radar_pulse_type dfs_fcc_radars[] = {
    {18, 1, 700, 700, 0, 6, 5, 0, 1, 18, 0, 3, 1, 0},
    {18, 1, 350, 350, 0, 6, 5, 0, 1, 18, 0, 3, 0, 0},
    {9, 1, 3003, 3003, 1, 7, 5, 0, 1, 18, 0, 0, 1, 1},
    {23, 5, 4347, 6666, 0, 18, 11, 0, 7, 22, 0, 3, 0, 2},
    {18, 10, 2000, 5000, 0, 23, 8, 6, 13, 22, 0, 3, 0, 5},
    {16, 15, 2000, 5000, 0, 25, 7, 11, 23, 22, 0, 3, 0, 11},
};
static radar_bin5_type dfs_fcc_bin5pulses[] = {{4, 28, 105, 12, 22, 5}};

static radar_pulse_type dfs_etsi_radars[] = {
    {30, 2, 300, 400, 2, 30, 3, 0, 5, 15, 0, 0, 1, 31},
    {30, 2, 400, 1200, 2, 30, 7, 0, 5, 15, 0, 0, 0, 32},
    {10, 5, 200, 400, 0, 24, 5, 0, 8, 15, 0, 0, 2, 33},
    {10, 5, 400, 600, 0, 24, 5, 0, 8, 15, 0, 0, 2, 37},
    {10, 5, 600, 800, 0, 24, 5, 0, 8, 15, 0, 0, 2, 38},
    {10, 5, 800, 1000, 0, 24, 5, 0, 8, 15, 0, 0, 2, 39},
    {15, 15, 200, 1600, 0, 24, 8, 0, 18, 24, 0, 0, 0, 34},
    {25, 15, 2300, 4000, 0, 24, 10, 0, 18, 24, 0, 0, 0, 35},
    {20, 30, 2000, 4000, 0, 24, 6, 19, 33, 24, 0, 0, 0, 36},
};

// MKK4: three types of its own, then the FCC types unchanged.
static radar_pulse_type dfs_mkk4_own_radars[] = {
    {18, 1, 720, 720, 0, 6, 6, 0, 1, 18, 0, 3, 0, 17},
    {18, 4, 250, 250, 0, 10, 5, 1, 6, 18, 0, 3, 0, 18},
    {18, 5, 260, 260, 0, 10, 6, 1, 6, 18, 0, 3, 1, 19},
};
static radar_pulse_type dfs_mkk4_radars[3 + 6];
static radar_bin5_type dfs_jpn_bin5pulses[] = {{5, 28, 105, 12, 22, 5}};

VOID dfs_seam_build_radar_info(ULONG domain, dfs_radar_info* info) {
  RtlZeroMemory(info, sizeof(*info));
  switch (domain) {
    case DFS_DOMAIN_FCC:
      info->dr_domain = DFS_DOMAIN_FCC;
      info->dr_numradars = sizeof(dfs_fcc_radars) / sizeof(dfs_fcc_radars[0]);
      info->dr_radars = dfs_fcc_radars;
      info->dr_numb5radars = 1;
      info->dr_b5radars = dfs_fcc_bin5pulses;
      break;
    case DFS_DOMAIN_ETSI:
      info->dr_domain = DFS_DOMAIN_ETSI;
      info->dr_numradars = sizeof(dfs_etsi_radars) / sizeof(dfs_etsi_radars[0]);
      info->dr_radars = dfs_etsi_radars;
      break;
    case DFS_DOMAIN_MKK4:
      RtlCopyMemory(dfs_mkk4_radars, dfs_mkk4_own_radars, sizeof(dfs_mkk4_own_radars));
      RtlCopyMemory(dfs_mkk4_radars + 3, dfs_fcc_radars, sizeof(dfs_fcc_radars));
      info->dr_domain = DFS_DOMAIN_MKK4;
      info->dr_numradars = sizeof(dfs_mkk4_radars) / sizeof(dfs_mkk4_radars[0]);
      info->dr_radars = dfs_mkk4_radars;
      info->dr_numb5radars = 1;
      info->dr_b5radars = dfs_jpn_bin5pulses;
      break;
    default:
      info->dr_domain = DFS_DOMAIN_NONE;
      break;
  }
}
