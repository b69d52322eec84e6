// Fuzz target: the copy engines' service of the interrupt summary and their ring-state check, over engine registers
// the chip chooses. Engine 2 receives, engine 3 sends and engine 5 does both (8 entries each); the input is a list
// of 5-byte steps {op and selector, u32 value} that post sends and buffers, write destination descriptors, set any
// index register or the wrapper's interrupt summary (engines without a state included), service through the
// summary, and check a ring's state. Every context handed back must be one that was posted and not returned yet; the check's
// record must show the host's own indexes inside the ring.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/transport/transport_fuzz_support.h"
#include "transport/copy_engine.h"

namespace ce_service_fuzz {

fuzz_transport::RegisterFile g_file;
constexpr ULONG kEngines[] = {2, 3, 5};
constexpr uint32_t kIndexRegisters[] = {0x3C, 0x40, 0x44, 0x48};

}  // namespace ce_service_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ce_service_fuzz;
  static hif_sc* sc = fuzz_transport::MakeDevice(&g_file);
  ULONG buffer_pa = fuzz_transport::ProcessDmaBuffer();
  vkfuzz::Input input;
  CE_state* engines[3];
  for (int k = 0; k < 3; k++) {
    ULONG id = kEngines[k];
    for (uint32_t reg : kIndexRegisters) g_file.Set(fuzz_transport::RegisterFile::Ctrl(id) + reg, 0);
    CE_attr attr = {0, 0, id != 2 ? 8u : 0u, 64, id != 3 ? 8u : 0u, nullptr};
    engines[k] = CE_init(sc, id, &attr);
    if (engines[k] == nullptr) abort();
    if (attr.src_nentries != 0) CE_send_cb_register(engines[k], fuzz_transport::OnSend, nullptr, 0);
    if (attr.dest_nentries != 0) CE_recv_cb_register(engines[k], fuzz_transport::OnRecv, nullptr, 0);
  }
  fuzz_transport::outstanding.clear();
  for (size_t i = 0; i + 5 <= size; i += 5) {
    // The op in the first byte's remainder by 6, a selector (engine, register, slot) in its quotient.
    UCHAR op = data[i] % 6, sel = data[i] / 6;
    ULONG v;
    std::memcpy(&v, data + i + 1, 4);
    CE_state* ce = engines[sel % 3];
    switch (op) {
      case 0:
        fuzz_transport::PostSend(ce, buffer_pa);
        break;
      case 1:
        fuzz_transport::PostRecv(ce, buffer_pa);
        break;
      case 2:
        g_file.Set(ce->ctrl_addr + kIndexRegisters[(sel / 3) % 4], v);
        break;
      case 3:
        if (ce->dest_ring != nullptr) {
          auto* desc = (volatile ULONG*)((PUCHAR)ce->dest_ring->base_addr_owner_space + ((sel / 3) & 7) * 8);
          __atomic_store_n(&desc[1], v, __ATOMIC_RELEASE);
        }
        break;
      case 4:
        g_file.Set(TGT_REG(TGT_CE_WRAPPER_BASE_ADDRESS) + TGT_REG(TGT_CE_WRAPPER_INTERRUPT_SUMMARY_ADDRESS), v);
        CE_per_engine_service_any(sc);
        break;
      default: {
        ULONG record[12];
        CE_check_ring_state(ce, record);
        // Destination then source: write index, cached hardware index and software index are the host's.
        for (int ring = 0; ring < 2; ring++) {
          CE_ring_state* r = ring == 0 ? ce->dest_ring : ce->src_ring;
          if (r == nullptr) continue;
          if (record[ring * 6 + 1] > r->nentries_mask || record[ring * 6 + 5] > r->nentries_mask) abort();
        }
        break;
      }
    }
  }
  for (CE_state* ce : engines) CE_fini(ce);
  return 0;
}
