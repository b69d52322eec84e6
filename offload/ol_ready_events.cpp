// The firmware's two start-up events: service-ready, answered with the init command, and ready, which completes the
// exchange the bring-up waits for. Both run on the interrupt-service thread.
#include <cstring>

#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_regdmn.h"
#include "offload/wmi_unified.h"

namespace {

const char* SubversionText(ULONG v) {
  switch (v) {
    case 0: return "%s: Legacy device, HW name(ID) unknown.\n";
    case 1: return "%s: HW sub-version: VR4500.\n";
    case 2: return "%s: HW sub-version: VR5600(Vanta).\n";
    default: return nullptr;
  }
}

// The exchange ends with the ready event: a start-up event after it (a repeated or forged one) would grant the
// firmware more memory, send init again or change the radio's address under running ports. Each attach round
// starts a new exchange.
bool StartUpEnded(ol_cvn_softc* scn, const char* fn) {
  if (scn->wmi_ready == 0) return false;
  OL_LOG("%s: the start-up exchange has ended, event ignored\n", fn);
  return true;
}

// The firmware names its peers by ids up to its peer count plus its vdev count under the configuration the init
// command sends, which is final only now; the data path's id map was sized at attach, from the configuration known
// then. The map grows to cover the ids; without memory for that, the firmware is offered only as many peers as the
// map covers, so that no id it hands out is one the data path drops.
void FitPeerIds(ol_cvn_softc* scn, const char* fn) {
  wmi_resource_config& c = scn->wlan_resource_config;
  const ULONG want = c.num_peers + c.num_vdevs;
  if (want <= scn->txrx_max_peer_id) return;
  if (scn->txrx_pdev == nullptr || ol_txrx_peer_find_grow(scn->txrx_pdev, want) == 0) {
    scn->txrx_max_peer_id = want;
    return;
  }
  const ULONG room = scn->txrx_max_peer_id > c.num_vdevs ? scn->txrx_max_peer_id - c.num_vdevs : 0;
  OL_LOG("%s: peer ids above %d cannot be mapped: %d peers offered instead of %d\n", fn, scn->txrx_max_peer_id, room,
         c.num_peers);
  c.num_peers = room;
}

}  // namespace

int ol_cvn_service_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params) {
  const char* fn = "ol_cvn_service_ready_event";
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, params);
    return 0;
  }
  if (StartUpEnded(scn, fn)) return 0;
  // The event check padded every structure to its full size; the fixed part and the HAL capabilities are whole.
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  scn->fw_cap_a = ol_read_u32(fixed, WMI_SRDY_CAP_A);
  scn->fw_cap_b = ol_read_u32(fixed, WMI_SRDY_CAP_B);
  scn->fw_build_version = ol_read_u32(fixed, WMI_SRDY_FW_BUILD);
  ULONG bitmap[WMI_SERVICE_BM_WORDS] = {};
  if (params[2].data != nullptr) std::memcpy(bitmap, params[2].data, sizeof(bitmap));
  ol_cvn_dump_service_ready(fixed, bitmap);
  std::memcpy(scn->wmi_service_bitmap, bitmap, sizeof(bitmap));

  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, WMI_INIT_BUFFER_BYTES);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return 0;
  }
  if (scn->fw_config_hook != nullptr) {
    ol_fw_config_block block;
    std::memcpy(block.service_bitmap, scn->wmi_service_bitmap, sizeof(block.service_bitmap));
    block.config = scn->wlan_resource_config;
    scn->fw_config_hook(scn, &block);
    std::memcpy(scn->wmi_service_bitmap, block.service_bitmap, sizeof(block.service_bitmap));
    scn->wlan_resource_config = block.config;
  }
  FitPeerIds(scn, fn);

  ol_cvn_service_ready_caps(scn, fixed, scn->wmi_service_bitmap);
  if (params[1].data != nullptr) {
    std::memcpy(&scn->hal_reg_capabilities, params[1].data, sizeof(scn->hal_reg_capabilities));
    scn->hal_reg_capabilities.wireless_modes |= WMI_HAL_WIRELESS_MODES_ADDED;
  }
  scn->max_tx_power = ol_read_u32(fixed, WMI_SRDY_MAX_TXPOW);
  scn->txpowlimit2G = scn->max_tx_power;
  scn->txpowlimit5G = scn->max_tx_power;
  scn->radio.ic_curtxpowlimit = (USHORT)scn->max_tx_power;
  scn->min_tx_power = ol_read_u32(fixed, WMI_SRDY_MIN_TXPOW);
  scn->txpower_scale = 0;
  scn->bcn_template_cap = ol_read_u32(fixed, WMI_SRDY_BCN_CAP);

  ol_regdmn* reg = scn->ol_regdmn_handle;
  if (reg != nullptr && reg->current_rd == 0) {
    const wmi_hal_reg_capabilities& hal = scn->hal_reg_capabilities;
    OL_LOG("%s eeprom_rd = 0x%x, eeprom_rd_ext = 0x%x. \n", fn, hal.eeprom_rd, hal.eeprom_rd_ext);
    ol_regdmn_set_eeprom_rd(reg, (USHORT)hal.eeprom_rd);
    ol_regdmn_set_country_code(reg, (USHORT)hal.eeprom_rd_ext);
  }

  scn->max_scan_channels = ol_read_u32(fixed, WMI_SRDY_MAX_SCAN_CHANS);
  if (scn->max_scan_channels == 0) {
    scn->max_scan_channels = WMI_DEFAULT_SCAN_CHANNELS;
    OL_LOG("%s FW too old to hold all possible scan channels, replace it with a newer one if possible!!\n", fn);
  }
  scn->hw_subversion = ol_read_u32(fixed, WMI_SRDY_HW_SUBVERSION);
  if (const char* text = SubversionText(scn->hw_subversion)) {
    OL_LOG(text, fn);
  } else {
    OL_LOG("%s: Unknown HW sub-version: %d.\n", fn, scn->hw_subversion);
  }
  std::memcpy(scn->board_data_info, fixed + WMI_SRDY_BOARD_DATA, sizeof(scn->board_data_info));
  const UCHAR* bd = scn->board_data_info;
  OL_LOG("%s: BD_DATA_REV: %2X, PROJ: %2X, CUST_ID: %2X, REF_DESIGN_ID: %2X\n", fn, bd[0], bd[1], bd[2], bd[3]);

  const UCHAR* requests = params[3].count != 0 ? (const UCHAR*)params[3].data : nullptr;
  ULONG len = ol_cvn_build_init_cmd(scn, buf->data, fixed, requests, requests != nullptr ? params[3].count : 0);
  scn->service_ready = 1;
  wmi_unified_cmd_send(scn->wmi_handle, buf, len, WMI_INIT_CMDID);
  return 0;
}

int ol_cvn_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params) {
  const char* fn = "ol_cvn_ready_event";
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, params);
    return 0;
  }
  if (StartUpEnded(scn, fn)) return 0;
  const UCHAR* ev = (const UCHAR*)params[0].data;
  scn->wmi_ready = 1;
  scn->wmi_ready_status = ol_read_u32(ev, WMI_READY_STATUS);
  if (scn->wmi_ready_status != 0) {
    OL_LOG("%s: Error: SERVICE_READY status from fw is failure=0x%x\n", fn, scn->wmi_ready_status);
  }
  const UCHAR* mac = ev + WMI_READY_MAC;
  OL_LOG("%s: mac_addr:%02x:%02x:%02x:%02x:%02x:%02x\n", fn, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // A group, broadcast or zero address is never the station's own: the radio keeps what it has (a host source
  // may still replace it below; with none the ready handling refuses the bring-up).
  if (ol_mac_usable(mac, FALSE)) {
    std::memcpy(scn->radio.ic_myaddr, mac, IEEE80211_ADDR_LEN);
    std::memcpy(scn->hw_addr, mac, IEEE80211_ADDR_LEN);
  } else {
    OL_LOG("%s: the firmware's address is not an individual address, not used\n", fn);
  }
  wmi_abi_version fw;
  std::memcpy(&fw, ev + WMI_READY_ABI, sizeof(fw));
  if (!wmi_abi_versions_match(&fw, &scn->host_abi_version)) {
    const wmi_abi_version& h = scn->host_abi_version;
    OL_LOG("%s: Error: Incompatible WMI version. Host: %d,%d,0x%x 0x%x 0x%x 0x%x, FW: %d,%d,0x%x 0x%x 0x%x 0x%x\n", fn,
           WMI_VER_GET_MAJOR(h.abi_version_0), WMI_VER_GET_MINOR(h.abi_version_0), h.abi_version_ns_0,
           h.abi_version_ns_1, h.abi_version_ns_2, h.abi_version_ns_3, WMI_VER_GET_MAJOR(fw.abi_version_0),
           WMI_VER_GET_MINOR(fw.abi_version_0), fw.abi_version_ns_0, fw.abi_version_ns_1, fw.abi_version_ns_2,
           fw.abi_version_ns_3);
    if (scn->wmi_ready_status == 0) scn->wmi_ready_status = 1;
  }
  scn->host_abi_version = fw;
  scn->fw_abi_version = fw;
  __ol_cvn_wmi_ready_event(scn);
  return 0;
}
