// Fuzz target: a firmware event through the WMI receive routine. Byte 0 picks one of the event rows (so that most
// inputs reach the TLV check of a real layout), the rest is the TLV block. The start-up events go to offload
// control's real handlers (service-ready builds and sends its init command, host memory granted within a small
// platform limit; ready completes the exchange), as do the phy-error and radar events; every other id has a handler
// that reads every byte its parameter block promises. The event sits in an exact-size allocation so that any read
// past it is seen.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "core/wbuf.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/wmi_deliver.h"
#include "offload/ol_dfs.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"
#include "platform/dma/sim_dma.h"
#include "ports/nic.h"

namespace wmi_event_fuzz {

struct World {
  MpStaticConfiguration config = {};
  ADAPTER* adapter = nullptr;
  NIC_DEV osdev = {};  // without an allocator instance of its own: the default one serves it
  ol_cvn_softc* scn = nullptr;
  wmi_handle* wmi = nullptr;
  std::vector<ULONG> ids;
};

// The management buffers the init command goes out in: a handful of records, each 2500 bytes.
struct MgmtRecord {
  wbuf w;
  UCHAR bytes[2500];
  bool used;
};
MgmtRecord g_records[4];

PVOID OwnerAlloc(PVOID, ULONG, ULONG, wbuf_t* record) {
  for (MgmtRecord& r : g_records) {
    if (!r.used) {
      r.used = true;
      std::memset(&r.w, 0, sizeof(r.w));
      *record = &r.w;
      return &r;
    }
  }
  return nullptr;
}
VOID OwnerRelease(wbuf_t buf) { ((MgmtRecord*)buf->owner)->used = false; }
BOOLEAN OwnerBuffer(ULONG, PVOID owner, wbuf_owner_buffer* out) {
  out->buffer = ((MgmtRecord*)owner)->bytes;
  out->size = sizeof(MgmtRecord::bytes);
  return TRUE;
}
const wbuf_owner_services kMgmtServices = {OwnerAlloc, OwnerRelease, OwnerBuffer};

volatile ULONG g_sink;

int ReadEverything(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID ctx) {
  ULONG id = (ULONG)(uintptr_t)ctx;
  wmitlv_attributes attr = {};
  wmitlv_get_attributes(0, id, WMITLV_ORDER_COUNT_ONLY, &attr);
  ULONG count = attr.cmd_num_tlv;
  for (ULONG i = 0; i < count; i++) {
    wmitlv_get_attributes(0, id, i, &attr);
    auto* data = (const uint8_t*)params[i].data;
    if (data == nullptr) continue;
    size_t bytes = WMITLV_TAG_IS_ARRAY(attr.tag_id) ? (size_t)params[i].count * attr.tag_struct_size
                                                    : attr.tag_struct_size;
    ULONG sum = 0;
    for (size_t k = 0; k < bytes; k++) sum += data[k];
    g_sink = sum;
  }
  return 0;
}

World* Setup() {
  static World* world = [] {
    auto* w = new World();
    static UCHAR handle;
    vkfuzz::DriverGlobalsOnce();
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &w->osdev, nullptr, nullptr, nullptr);
    w->adapter = new ADAPTER();
    w->config.Group7.CmdHistoryLog = 1;
    w->config.Group7.EventHistoryLog = 1;
    w->adapter->pStaticConfig = &w->config;
    w->osdev.NdisHandle = &handle;
    w->osdev.Adapter = w->adapter;
    NdisInitializeEvent(&w->osdev.wmi_ready_event);
    wbuf_set_owner_services(&kMgmtServices);
    // A firmware may ask for any amount of memory: the platform here gives at most 64 KB at a time.
    vk::dma::SetContiguousLimit(0x10000);
    w->scn = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    w->scn->sc_osdev = &w->osdev;
    ol_regdmn_attach(w->scn);
    w->wmi = wmi_unified_attach(w->scn, &w->osdev);
    w->scn->wmi_handle = w->wmi;
    // Commands go to an endpoint HTC refuses at once: the init command is built, checked and dropped.
    static HTCTargetState htc;
    w->wmi->htc_handle = &htc;
    w->wmi->endpoint = ENDPOINT_MAX;
    for (ULONG i = 0; i < WMITLV_EVT_TABLE_WORDS; i += (wmitlv_evt_attributes[i] >> 24) + 1) {
      ULONG id = wmitlv_evt_attributes[i] & 0xFFFFFFu;
      w->ids.push_back(id);
      if (id == WMI_PHYERR_EVENTID) {
        wmi_unified_register_event_handler(w->wmi, id, wmi_unified_phyerr_rx_event_handler, nullptr);
      } else if (id == WMI_DFS_RADAR_EVENTID) {
        wmi_unified_register_event_handler(w->wmi, id, wmi_unified_dfs_radar_rx_event_handler, nullptr);
      } else if (id >= WMI_START_EVENTID) {
        wmi_unified_register_event_handler(w->wmi, id, ReadEverything, (PVOID)(uintptr_t)id);
      }
    }
    return w;
  }();
  return world;
}

}  // namespace wmi_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wmi_event_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  if (size < 1 || size > 4096) return 0;
  ULONG id = w->ids[data[0] % w->ids.size()];
  olfuzz::DeliverWmiEvent(w->wmi, id, data + 1, size - 1);
  // Each input starts from a device that holds no host memory and has no regulatory value yet.
  ol_cvn_fw_mem_free(w->scn);
  w->scn->ol_regdmn_handle->current_rd = 0;
  return 0;
}
