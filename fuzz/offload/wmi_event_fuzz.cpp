// Fuzz target: a firmware event through the WMI receive routine. Byte 0 picks one of the event rows (so that most
// inputs reach the TLV check of a real layout), the rest is the TLV block. Every id has a handler that reads every
// byte its parameter block promises; the event sits in an exact-size allocation so that any read past it is seen.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "fuzz/fuzz_support.h"
#include "offload/wmi_unified.h"
#include "ports/nic.h"

namespace {

struct World {
  MpStaticConfiguration config = {};
  ADAPTER* adapter = nullptr;
  NIC_DEV osdev = {};  // without an allocator instance of its own: the default one serves it
  wmi_handle* wmi = nullptr;
  std::vector<ULONG> ids;
};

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
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &w->osdev, nullptr, nullptr, nullptr);
    w->adapter = new ADAPTER();
    w->config.Group7.CmdHistoryLog = 1;
    w->config.Group7.EventHistoryLog = 1;
    w->adapter->pStaticConfig = &w->config;
    w->osdev.NdisHandle = &handle;
    w->osdev.Adapter = w->adapter;
    w->wmi = wmi_unified_attach(nullptr, &w->osdev);
    for (ULONG i = 0; i < WMITLV_EVT_TABLE_WORDS; i += (wmitlv_evt_attributes[i] >> 24) + 1) {
      ULONG id = wmitlv_evt_attributes[i] & 0xFFFFFFu;
      w->ids.push_back(id);
      if (id >= WMI_START_EVENTID) wmi_unified_register_event_handler(w->wmi, id, ReadEverything, (PVOID)(uintptr_t)id);
    }
    return w;
  }();
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World* w = Setup();
  vkfuzz::Input input;
  if (size < 1 || size > 4096) return 0;
  ULONG id = w->ids[data[0] % w->ids.size()];
  size_t length = 4 + size - 1;
  auto* message = new uint8_t[length];
  message[0] = (uint8_t)id;
  message[1] = (uint8_t)(id >> 8);
  message[2] = (uint8_t)(id >> 16);
  message[3] = 0;
  std::memcpy(message + 4, data + 1, size - 1);

  wbuf buf = {};
  buf.type = WBUF_NONE;
  buf.head = buf.data = message;
  buf.length = buf.size = (ULONG)length;
  HTCPacketDesc packet = {};
  packet.pNetBuf = &buf;
  wmi_control_rx(w->wmi, &packet);
  delete[] message;
  return 0;
}
