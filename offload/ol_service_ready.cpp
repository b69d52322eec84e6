// The service-ready side of the bring-up: the resource configuration's defaults, the host memory the firmware asks
// for, the radio capabilities the firmware reports and the init command that answers it.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_regdmn.h"
#include "offload/wmi_unified.h"
#include "platform/ndis/ndis_shared_memory.h"

namespace {

// Copying through memcpy lets a word go to any byte offset without an alignment requirement on the
// buffer.
VOID PutWord(PUCHAR p, ULONG offset, ULONG v) { std::memcpy(p + offset, &v, sizeof(v)); }

}  // namespace

// Run this before the capabilities and the init command are built: the first copies the chain
// masks from this structure, the second sends it whole and sizes per-peer memory from num_peers.
// Fields not set below stay 0.
VOID ol_cvn_init_resource_config(wmi_resource_config* c) {
  RtlZeroMemory(c, sizeof(*c));
  c->tlv_header = WMI_RESOURCE_CONFIG_TLV_HDR;
  c->num_vdevs = 6;
  c->num_peers = 38;
  c->num_peer_keys = 4;
  c->num_tids = 64;
  c->ast_skid_limit = 16;
  c->tx_chain_mask = 7;
  c->rx_chain_mask = 7;
  c->rx_timeout_pri[0] = c->rx_timeout_pri[1] = c->rx_timeout_pri[2] = 100;
  c->rx_timeout_pri[3] = 40;
  c->rx_decap_mode = 1;
  c->scan_max_pending_req = 4;
  c->bmiss_offload_max_vdev = 4;
  c->roam_offload_max_vdev = 4;
  c->roam_offload_max_ap_profiles = 8;
  c->tx_dbg_log_size = 1024;
  c->num_wds_entries = 32;
  c->gtk_offload_max_vdev = 4;
  c->num_msdu_desc = 1024;
  c->max_frag_entries = 10;
  c->num_tdls_vdevs = 1;
  c->num_tdls_conn_table_entries = 32;
}

// ----- Host memory ------------------------------------------------------------------------------------------------

ULONG ol_cvn_fw_mem_chunk_alloc(ol_cvn_softc* scn, ULONG req_id, ULONG index, ULONG units, ULONG unit_size) {
  // Returns the units actually granted, which may be fewer than asked for, or 0 when nothing was
  // allocated. NDIS shared memory must be allocated at PASSIVE_LEVEL, so the callers are bound to
  // that too.
  if (units == 0 || unit_size == 0 || index >= OL_MAX_MEM_CHUNKS) return 0;
  ol_host_mem_chunk& chunk = scn->mem_chunks[index];
  chunk.vaddr = nullptr;
  NDIS_HANDLE handle = scn->sc_osdev != nullptr ? scn->sc_osdev->NdisHandle : nullptr;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = 0;
  // Granted in part when memory is short: each failure halves the units asked for.
  while (units > 0) {
    // The product is taken in 64 bits so that a size beyond the ULONG length NDIS accepts is
    // noticed. Such a size is not tried; it is halved like a failed allocation.
    ULONGLONG bytes = (ULONGLONG)units * unit_size;
    if (bytes <= 0xFFFFFFFFull) NdisMAllocateSharedMemory(handle, (ULONG)bytes, FALSE, &chunk.vaddr, &pa);
    if (chunk.vaddr != nullptr) break;
    units /= 2;
  }
  if (units == 0) return 0;
  chunk.paddr = (ULONG)pa.QuadPart;
  // This cannot overflow, because only a size that passed the 32-bit check above can have been
  // allocated.
  chunk.len = units * unit_size;
  chunk.req_id = req_id;
  return units;
}

// Spreads one request over as many chunks as needed, all carrying the same req_id. For example, if
// 100 units fail but 50 succeed, the first chunk holds 50 and the next slot is tried with the
// remaining 50.
VOID ol_cvn_fw_mem_request(ol_cvn_softc* scn, ULONG req_id, ULONG units, ULONG unit_size) {
  // Rounds the unit up to a multiple of 4 bytes, so 5 becomes 8. Chunk lengths are then multiples
  // of 4 as well.
  unit_size = (unit_size + 3) & ~3u;
  // Starts after the chunks of earlier requests, so successive requests append to the same table.
  ULONG index = scn->num_mem_chunks;
  if (index >= OL_MAX_MEM_CHUNKS) return;
  ULONG left = units;
  ULONG granted = 0;
  while (left > 0) {
    ULONG got = ol_cvn_fw_mem_chunk_alloc(scn, req_id, index, left, unit_size);
    if (got == 0) {
      OL_LOG("FAILED TO ALLOCATED memory unit len %d units requested %d units allocated %d \n", unit_size, units,
             granted);
      // Chunks already granted are kept, and the request ends partly filled.
      break;
    }
    index++;
    left -= got;
    granted += got;
    if (index == OL_MAX_MEM_CHUNKS) {
      OL_LOG("RWACHED MAX CHUNK LIMIT for memory units %d unit len %d requested by FW, only allocated %d \n", units,
             unit_size, granted);
      break;
    }
  }
  // Published once at the end; it counts only slots that were filled, which the init command and
  // the free routine rely on.
  scn->num_mem_chunks = index;
}

VOID ol_cvn_fw_mem_free(ol_cvn_softc* scn) {
  NDIS_HANDLE handle = scn->sc_osdev != nullptr ? scn->sc_osdev->NdisHandle : nullptr;
  for (ULONG i = 0; i < scn->num_mem_chunks && i < OL_MAX_MEM_CHUNKS; i++) {
    ol_host_mem_chunk& chunk = scn->mem_chunks[i];
    if (chunk.vaddr == nullptr) continue;
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = chunk.paddr;
    // The length and the non-cached flag must match those of the allocation, which is why the
    // chunk keeps its final length.
    NdisMFreeSharedMemory(handle, chunk.len, FALSE, chunk.vaddr, pa);
    chunk.vaddr = nullptr;
  }
  // With the count back at 0, a later request fills the table from the first slot again.
  scn->num_mem_chunks = 0;
}

// ----- Capabilities -------------------------------------------------------------------------------------------------

VOID ol_cvn_dump_service_ready(const UCHAR* fixed, const ULONG* bitmap) {
  if (WMI_SERVICE_IS_SET(bitmap, WMI_SERVICE_11AC)) {
    OL_LOG("num_rf_chain : %08x\n", ol_read_u32(fixed, WMI_SRDY_RF_CHAINS));
    OL_LOG("ht_cap_info: : %08x\n", ol_read_u32(fixed, WMI_SRDY_HT_CAP));
    OL_LOG("vht_cap_info : %08x\n", ol_read_u32(fixed, WMI_SRDY_VHT_CAP));
    OL_LOG("vht_supp_mcs : %08x\n", ol_read_u32(fixed, WMI_SRDY_VHT_MCS));
  } else {
    OL_LOG("\n No WMI 11AC service event received\n");
  }
  OL_LOG("Firmware build version : %08x\n", ol_read_u32(fixed, WMI_SRDY_FW_BUILD));
}

VOID ol_cvn_service_ready_caps(ol_cvn_softc* scn, const UCHAR* fixed, const ULONG* bitmap) {
  ieee80211_radio* ic = &scn->radio;
  const ULONG ht = ol_read_u32(fixed, WMI_SRDY_HT_CAP);
  const UCHAR chains = (UCHAR)ol_read_u32(fixed, WMI_SRDY_RF_CHAINS);
  // A plain assignment that drops earlier bits, so it must come before the |= updates further
  // down.
  ic->ic_radio_caps = 0x2581C700u;
  if (WMI_SERVICE_IS_SET(bitmap, WMI_SERVICE_DYN_CHAIN)) {
    ic->ic_radio_caps = 0x6581C700u;
    ic->ic_radio_flags_ext.set(0x10u);
  }
  ic->ic_opmode = 2;
  scn->tx_setting_a = 3;
  scn->tx_setting_b = 2;
  scn->service_burst = (UCHAR)WMI_SERVICE_IS_SET(bitmap, WMI_SERVICE_BURST);
  ic->ic_radio_flags_ext2.set(0x8u);
  ic->ic_tx_streams_max = 2;
  ic->ic_rx_streams_max = 2;
  ic->ic_tx_chainmask = (UCHAR)scn->wlan_resource_config.tx_chain_mask;
  ic->ic_rx_chainmask = (UCHAR)scn->wlan_resource_config.rx_chain_mask;
  // One stream each way is the fallback; the reported chain count replaces it only when bit 0 of
  // the HT word is set.
  ic->ic_spatial_streams_tx = 1;
  ic->ic_spatial_streams_rx = 1;
  ULONG htcap = 0;
  ic->ic_htextcap = 0;
  if (ht & 0x1u) {
    htcap = (ht & 0x2u) ? 0x1062u : 0x1042u;
    // Both base values have bits 0x4 and 0x8 clear, so adding works like OR. Traced for ht = 0x3B:
    // 0x1062 + 0xC = 0x106E, and the STBC fields add 0x80 and 0x300, giving 0x13EE.
    htcap += (ht & 0x4u) ? 0x4u : 0xCu;
    ic->ic_mpdu_density = 6;
    ic->ic_ampdu_factor = 3;
    ic->ic_radio_caps |= 0x10u;
    ic->ic_radio_flags_ext.set(0x20000u);
    ic->ic_spatial_streams_tx = chains;
    ic->ic_spatial_streams_rx = chains;
  }
  // The firmware's flags are fields of their own: transmit STBC (one bit) and receive STBC (two) land in the
  // capability information's STBC fields, bit 7 and bits 8-9.
  htcap |= ((ht >> 3) & 0x1u) << 7;
  htcap |= ((ht >> 4) & 0x3u) << 8;
  if (ht & 0x40u) htcap |= 0x1u;
  // Tests the translated word, not the firmware's: 0x40 is in both base values, 0x20 only in the
  // one chosen by ht bit 0x2.
  if (htcap & 0x40u) ic->ic_sgi_enable |= 0x1u;
  if (htcap & 0x20u) ic->ic_sgi_enable |= 0x2u;
  ic->ic_vhtcap = 0;
  ic->ic_radio_flags.set(0x80000u);
  ic->ic_num_rf_chains = chains;
  if (WMI_SERVICE_IS_SET(bitmap, WMI_SERVICE_11AC)) {
    ic->ic_vhtcap = ol_read_u32(fixed, WMI_SRDY_VHT_CAP);
    if (ic->ic_vhtcap & 0x3u) {
      htcap |= 0x800u;
    } else {
      htcap &= ~0x800u;
    }
    ULONG factor = ic->ic_vhtcap >> 23;
    // Replaces the 3 set in the HT branch. Values above 3 are capped, so 7 becomes 3 while 2 stays
    // 2.
    ic->ic_ampdu_factor = (UCHAR)(factor > 3 ? 3 : factor);
    ol_cvn_set_vht_mcs_map(ic, (USHORT)ol_read_u32(fixed, WMI_SRDY_VHT_MCS), 0, 0xFFFCu);
  }
  ic->ic_htcap = htcap & 0xFFFFu;
  ic->ic_radio_caps |= 0x2000u;
  if (WMI_SERVICE_IS_SET(bitmap, WMI_SERVICE_SCAN_SCH)) ic->ic_radio_caps |= 0x100000u;
}

// ----- The init command ----------------------------------------------------------------------------------------------

ULONG ol_cvn_build_init_cmd(ol_cvn_softc* scn, PUCHAR buf, const UCHAR* fixed, const UCHAR* requests,
                            ULONG request_count) {
  PutWord(buf, 0, WMI_INIT_TLV_HDR);
  scn->wlan_resource_config.tlv_header = WMI_RESOURCE_CONFIG_TLV_HDR;
  std::memcpy(buf + 32, &scn->wlan_resource_config, sizeof(wmi_resource_config));
  PutWord(buf, 28, 0);
  for (ULONG i = 0; i < request_count; i++) {
    const UCHAR* req = requests + (SIZE_T)i * WMI_MEM_REQ_BYTES;
    ULONG req_id = ol_read_u32(req, 4), unit_size = ol_read_u32(req, 8);
    ULONG flags = ol_read_u32(req, 12), units = ol_read_u32(req, 16);
    ULONG actual = units;
    // A per-peer request ignores the firmware's unit count: with the default of 38 peers it asks
    // for 39 units.
    if (flags != 0 && (flags & WMI_MEM_REQ_PER_PEER)) actual = scn->wlan_resource_config.num_peers + 1;
    OL_LOG("idx %d req %d  num_units %d num_unit_info %d unit size %d actual units %d \n", i, req_id, units, flags,
           unit_size, actual);
    ol_cvn_fw_mem_request(scn, req_id, actual, unit_size);
  }
  // Read after all requests are served, since one request may yield several chunks or none. The
  // buffer must have room for 16 bytes per chunk after the fixed part.
  ULONG chunks = scn->num_mem_chunks;
  for (ULONG i = 0; i < chunks; i++) {
    PUCHAR c = buf + WMI_INIT_FIXED_BYTES + 16 * i;
    PutWord(c, 0, WMI_INIT_CHUNK_TLV_HDR);
    PutWord(c, 4, scn->mem_chunks[i].paddr);
    PutWord(c, 8, scn->mem_chunks[i].len);
    PutWord(c, 12, scn->mem_chunks[i].req_id);
    OL_LOG("chunk %d len %d requested ,ptr  0x%x \n", i, scn->mem_chunks[i].len, scn->mem_chunks[i].paddr);
  }
  // Overwrites the 0 written earlier, now that the chunk count is known.
  PutWord(buf, 28, chunks);
  // The array header carries the byte length of the chunk records, so three chunks give 48.
  PutWord(buf, 208, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, 16 * chunks));
  // The firmware's version against the host's: the agreed one goes into the command and becomes the host's.
  std::memcpy(&scn->fw_abi_version, fixed + WMI_SRDY_ABI, sizeof(wmi_abi_version));
  wmi_abi_version chosen = {};
  wmi_cmp_and_set_abi_version(1, wmi_host_version_whitelist, &wmi_host_abi_version, &scn->fw_abi_version, &chosen);
  std::memcpy(buf + 4, &chosen, sizeof(chosen));
  OL_LOG("%s: INIT_CMD version: %d, %d, 0x%x, 0x%x, 0x%x, 0x%x\n", "ol_cvn_service_ready_event",
         WMI_VER_GET_MAJOR(chosen.abi_version_0), WMI_VER_GET_MINOR(chosen.abi_version_0), chosen.abi_version_ns_0,
         chosen.abi_version_ns_1, chosen.abi_version_ns_2, chosen.abi_version_ns_3);
  scn->host_abi_version = chosen;
  // The command's length depends on the chunks granted; the caller gets the bytes used, not the
  // buffer's size.
  return WMI_INIT_FIXED_BYTES + 16 * chunks;
}
