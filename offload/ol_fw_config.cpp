// The platform's adjustment of the firmware resource configuration before the init command: chain masks, interface
// and peer counts and the client-count policy from the registry, then a dump of the whole configuration.
#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"

namespace {

// A version outside this list makes the callback return early, with 14 peers and without the
// registry's peer limit, the client policy or the dump.
BOOLEAN KnownVersion(ULONG v) {
  switch (v) {
    case 0x5000000u: case 0x5000001u: case 0x5000003u: case 0x5010000u:
    case 0x5020000u: case 0x5020001u: case 0x5030000u: case 0x1000000u:
      return TRUE;
    default:
      return FALSE;
  }
}

// Turns the registry's client number into a peer count: 1 gives 33, 2 to 7 are raised to 8, 8 to
// 34 pass unchanged and larger numbers are capped at 35. The caller skips 0, and it later divides
// by the result, which is at least 8.
ULONG SupportedClients(ULONG n) {
  if (n == 1) return 33;
  if (n <= 7) return 8;
  if (n <= 34) return n;
  return 35;
}

VOID Dump(const char* fn, const wmi_resource_config& c) {
  OL_LOG("%s FW Configuration dump\n", fn);
  OL_LOG("num_vdevs=0x%x, num_peers=0x%x\n", c.num_vdevs, c.num_peers);
  OL_LOG("num_offload_peers=0x%x, num_offload_reorder_buffs=0x%x\n", c.num_offload_peers, c.num_offload_reorder_buffs);
  OL_LOG("num_peer_keys=0x%x, num_tids=0x%x\n", c.num_peer_keys, c.num_tids);
  OL_LOG("ast_skid_limit=0x%x, tx_chain_mask=0x%x\n", c.ast_skid_limit, c.tx_chain_mask);
  OL_LOG("rx_chain_mask=0x%x, rx_timeout_pri=0x%x,%x,%x,%x\n", c.rx_chain_mask, c.rx_timeout_pri[0],
         c.rx_timeout_pri[1], c.rx_timeout_pri[2], c.rx_timeout_pri[3]);
  OL_LOG("rx_decap_mode=0x%x, scan_max_pending_req=0x%x\n", c.rx_decap_mode, c.scan_max_pending_req);
  OL_LOG("bmiss_offload_max_vdev=0x%x, roam_offload_max_vdev=0x%x\n", c.bmiss_offload_max_vdev,
         c.roam_offload_max_vdev);
  OL_LOG("roam_offload_max_ap_profiles=0x%x, num_mcast_groups=0x%x\n", c.roam_offload_max_ap_profiles,
         c.num_mcast_groups);
  OL_LOG("num_mcast_table_elems=0x%x, mcast2ucast_mode=0x%x\n", c.num_mcast_table_elems, c.mcast2ucast_mode);
  OL_LOG("tx_dbg_log_size=0x%x, num_wds_entries=0x%x\n", c.tx_dbg_log_size, c.num_wds_entries);
  OL_LOG("dma_burst_size=0x%x, mac_aggr_delim=0x%x\n", c.dma_burst_size, c.mac_aggr_delim);
  OL_LOG("rx_skip_defrag_timeout_dup_detection_check=0x%x, vow_config=0x%x\n",
         c.rx_skip_defrag_timeout_dup_detection_check, c.vow_config);
  OL_LOG("gtk_offload_max_vdev=0x%x, num_msdu_desc=0x%x\n", c.gtk_offload_max_vdev, c.num_msdu_desc);
  OL_LOG("max_frag_entries=0x%x, num_tdls_vdevs=0x%x\n", c.max_frag_entries, c.num_tdls_vdevs);
  OL_LOG("num_tdls_conn_table_entries=0x%x, beacon_tx_offload_max_vdev=0x%x\n", c.num_tdls_conn_table_entries,
         c.beacon_tx_offload_max_vdev);
  OL_LOG("num_multicast_filter_entries=0x%x, num_wow_filters=0x%x\n", c.num_multicast_filter_entries,
         c.num_wow_filters);
  OL_LOG("num_keep_alive_pattern=0x%x, keep_alive_pattern_size=0x%x\n", c.num_keep_alive_pattern,
         c.keep_alive_pattern_size);
}

}  // namespace

// Overwrites selected fields of the block in place; the others keep what the caller put there. A
// missing registry group is replaced by a fallback at each use.
VOID ol_cvn_win_update_fw_config_cb(ol_cvn_softc* scn, ol_fw_config_block* block) {
  const char* fn = "ol_cvn_win_update_fw_config_cb";
  wmi_resource_config& c = block->config;
  auto* g0 = (const MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  auto* g3 = (const MpConfigGroup3*)ol_cvn_config_group(scn, MP_REG_GROUP_PROTOCOL);
  auto* g4 = (const MpConfigGroup4*)ol_cvn_config_group(scn, MP_REG_GROUP_NIC);
  // Without the NIC group both masks fall back to 7, three chains. A configured mask of 0 leaves
  // the block's own mask in place.
  const ULONG tx_mask = g4 != nullptr ? g4->txChainMask : 7;
  const ULONG rx_mask = g4 != nullptr ? g4->rxChainMask : 7;
  if (tx_mask != 0) c.tx_chain_mask = tx_mask;
  if (rx_mask != 0) c.rx_chain_mask = rx_mask;
  c.num_vdevs = 6;
  c.num_peers = 14;
  c.num_offload_peers = 14;
  c.num_offload_reorder_buffs = 8;
  c.num_vdevs = g4 != nullptr ? g4->VapNumber : 4;
  if (!KnownVersion(scn->target_version)) return;

  c.num_peers = g0 != nullptr ? g0->MaxNumPeers : 8;
  // Needs both the firmware's service bit and the registry switch; a missing protocol group counts
  // as switched on. Otherwise the field keeps its incoming value.
  const ULONG beacon_service = WMI_SERVICE_IS_SET(block->service_bitmap, WMI_SERVICE_BEACON_OFFLOAD);
  if (beacon_service && (g3 == nullptr || g3->EnableBeaconTxOffload)) c.beacon_tx_offload_max_vdev = 2;
  c.num_multicast_filter_entries = 0;
  c.num_wow_filters = 22;
  c.gtk_offload_max_vdev = 2;
  // 0 leaves MaxNumPeers and the incoming key and TID counts alone; a missing global group acts as
  // 1, so 33 clients.
  const ULONG n = g0 != nullptr ? g0->ApplyFWConfigWithClientNum : 1;
  if (n != 0) {
    const ULONG count = SupportedClients(n);
    OL_LOG("%s ApplyFWConfigWithClientNum = %d, supportClientNum = %d\n", fn, n, count);
    // These two versions take only a fixed TID count and keep MaxNumPeers as the peer count.
    if (scn->target_version == 0x5000000u || scn->target_version == 0x5000001u) {
      c.num_tids = 36;
    } else {
      c.num_peers = count;
      c.num_peer_keys = 2;
      // Two TIDs per peer with a floor of 36: 33 clients give 66, 8 clients give 36.
      c.num_tids = 2 * count > 36 ? 2 * count : 36;
      // Applies to counts 8 to 15 only: 8 gives (4 + 32) / 8 = 4 keys per peer, 12 gives 38 / 12 =
      // 3, 15 gives 39 / 15 = 2.
      if (2 * count < 32) c.num_peer_keys = (count / 2 + 32) / count;
    }
  }
  OL_LOG("%s:fw service bit: %d, config beacon tx offload num_vdevs = %d\n", fn, beacon_service,
         c.beacon_tx_offload_max_vdev);
  OL_LOG("%s config num_vdevs = %d, num_peers = %d\n", fn, c.num_vdevs, c.num_peers);
  Dump(fn, c);
}
