// Fuzz target: copy-engine completions whose indexes and byte counts the chip chooses. A source engine and a
// destination engine of 8 entries take sends and posted buffers; the input sets the source read index (in range,
// beyond what was posted, or outside the ring) and writes destination descriptors anywhere in the ring, between
// service passes and direct reaps. Every context handed back must be one that was posted and not returned yet.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/transport/transport_fuzz_support.h"
#include "transport/copy_engine.h"

namespace ce_completion_fuzz {

fuzz_transport::RegisterFile g_file;
using fuzz_transport::OnRecv;
using fuzz_transport::OnSend;
using fuzz_transport::Returned;

uint32_t Word(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

}  // namespace ce_completion_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ce_completion_fuzz;
  static hif_sc* sc = fuzz_transport::MakeDevice(&g_file);
  ULONG buffer_pa = fuzz_transport::ProcessDmaBuffer();
  vkfuzz::Input input;
  CE_attr src = {0, 0, 8, 64, 0, nullptr};
  CE_attr dst = {0, 0, 0, 64, 8, nullptr};
  for (uint32_t reg : {0x3Cu, 0x40u, 0x44u, 0x48u}) {
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(3) + reg, 0);
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(2) + reg, 0);
  }
  CE_state* tx = CE_init(sc, 3, &src);
  CE_state* rx = CE_init(sc, 2, &dst);
  if (tx == nullptr || rx == nullptr) abort();
  CE_send_cb_register(tx, OnSend, nullptr, 0);
  CE_recv_cb_register(rx, OnRecv, nullptr, 0);
  fuzz_transport::outstanding.clear();
  for (size_t i = 0; i + 5 <= size; i += 5) {
    uint32_t v = Word(data + i + 1);
    switch (data[i] % 6) {
      case 0:
        fuzz_transport::PostSend(tx, buffer_pa);
        break;
      case 1:
        fuzz_transport::PostRecv(rx, buffer_pa);
        break;
      case 2:
        g_file.Set(fuzz_transport::RegisterFile::Ctrl(3) + 0x44, v);
        g_file.Set(fuzz_transport::RegisterFile::Ctrl(2) + 0x48, v >> 8);
        break;
      case 3: {
        auto* desc = (volatile ULONG*)((PUCHAR)rx->dest_ring->base_addr_owner_space + (v & 7) * 8);
        desc[1] = v >> 3;
        break;
      }
      case 4:
        CE_per_engine_service(sc, 3);
        CE_per_engine_service(sc, 2);
        break;
      default: {
        PVOID ctx = nullptr, xfer = nullptr;
        ULONG buf, nbytes, id, flags;
        if (CE_completed_send_next(tx, &ctx, &xfer, &buf, &nbytes, &id) == 0) Returned(xfer);
        if (CE_completed_recv_next(rx, &ctx, &xfer, &buf, &nbytes, &id, &flags) == 0) OnRecv(rx, ctx, xfer, buf, nbytes, id, flags);
        break;
      }
    }
  }
  CE_fini(tx);
  CE_fini(rx);
  return 0;
}
