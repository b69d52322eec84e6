// Fuzz target: what the target writes back to HIF over copy engines: the byte counts, flags and ids of received
// transfers, the engines' read indexes behind send completions, and the firmware indicator. HIF runs its receive
// pipe 2 (buffers from a network-buffer pool of the simulated chip), its interrupt-driven send pipe 3 and its
// polled send pipe 4 over a register file; the input is a list of 5-byte steps {op and selector, u32 value} that
// send, write destination descriptors, set index registers, service engines, raise the firmware indicator and
// poll. Every buffer handed up is read whole and must fit its pool buffer; every send completion must be for a send
// that is outstanding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/adapter.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/transport/transport_fuzz_support.h"
#include "sim/chip/sim_support.h"
#include "transport/pcie.h"

namespace hif_completion_fuzz {

constexpr ULONG kBufferSize = 2048;
constexpr UCHAR kPipes[] = {2, 3, 4};

struct World {
  fuzz_transport::RegisterFile file;
  hif_sc* sc = nullptr;
  ADAPTER adapter = {};
  vk::chip::NbufPoolOwner pool{64, kBufferSize, VK_TAG('F', 'H', 'i', 'f')};
  NIC_DEV osdev = {};  // names the pool as the device's own
  std::set<yvf_nbuf_t> outstanding;
  volatile ULONG sink = 0;
};

World* g_world = nullptr;

int Tx(PVOID, yvf_nbuf_t buf, ULONG) {
  if (g_world->outstanding.erase(buf) != 1) abort();
  __yvf_nbuf_free(buf);
  return 0;
}

int Rx(PVOID, yvf_nbuf_t buf, UCHAR) {
  ULONG length = yvf_nbuf_len(buf);
  if (length > kBufferSize) abort();
  const UCHAR* data = yvf_nbuf_data(buf);
  ULONG sum = 0;
  for (ULONG i = 0; i < length; i++) sum += data[i];
  g_world->sink = sum;
  __yvf_nbuf_free(buf);
  return 0;
}

VOID Fw(PVOID) { g_world->sink = g_world->sink + 1; }

World* Setup() {
  static World* world = [] {
    vkfuzz::DriverGlobalsOnce();
    auto* w = new World();
    g_world = w;
    w->sc = fuzz_transport::MakeDevice(&w->file);
    w->osdev.NbufPool = w->pool.pool();
    w->sc->os_dev = &w->osdev;
    vk::chip::PrimeNbufPool(w->pool.pool());
    // The bug-check policy the engines report to takes the dump mutex and, with LE hang detection, indicates a
    // stall instead of a bug check.
    KeInitializeMutex(&w->adapter.DumpMutex, 0);
    w->adapter.LeHangDetectionRR = 1;
    MpGlobalAdapter = &w->adapter;
    return w;
  }();
  return world;
}

// Pipes 2, 3 and 4 set up as the probe does, and HIF started (receive buffers posted).
VOID Start(World* w) {
  hif_device* hif = w->sc->hif_device;
  for (UCHAR id : kPipes) {
    for (uint32_t reg : {0x3Cu, 0x40u, 0x44u, 0x48u}) w->file.Set(fuzz_transport::RegisterFile::Ctrl(id) + reg, 0);
    hif_pipe_info& pipe = hif->pipe_info[id];
    const CE_attr& attr = host_CE_config[id];
    pipe.pipe_num = id;
    pipe.HIF_device = hif;
    pipe.ce_hdl = CE_init(w->sc, id, &attr);
    if (pipe.ce_hdl == nullptr) abort();
    pipe.buf_sz = attr.src_sz_max;
    KeInitializeSpinLock(&pipe.recv_bufs_needed_lock);
    KeInitializeSpinLock(&pipe.completion_freeq_lock);
    pipe.recv_bufs_needed = attr.dest_nentries != 0 ? (LONG)attr.dest_nentries - 1 : 0;
  }
  hif_msg_callbacks callbacks = {w, Tx, Rx, nullptr, Fw};
  HIFPostInit(hif, w, &callbacks);
  HIFStart(hif);
}

VOID Send(World* w, UCHAR pipe, ULONG value) {
  yvf_nbuf_t buf = __yvf_nbuf_alloc(w->pool.pool(), kBufferSize, 0, 4, 0);
  if (buf == nullptr) return;
  ULONG length = 1 + (value >> 8) % 256;
  std::memset(yvf_nbuf_put_tail(buf, length), (int)value, length);
  __yvf_nbuf_map(w, buf, 0);
  if (HIFSend_head(w->sc->hif_device, pipe, (value >> 16) & 0xF, length, buf) == 0) {
    w->outstanding.insert(buf);
  } else {
    __yvf_nbuf_free(buf);
  }
}

// A destination descriptor of pipe 2 as the engine completes it: any slot, any second word.
VOID WriteDescriptor(World* w, ULONG slot, ULONG word1) {
  CE_ring_state* ring = w->sc->hif_device->pipe_info[2].ce_hdl->dest_ring;
  auto* desc = (volatile ULONG*)((PUCHAR)ring->base_addr_owner_space + (slot & ring->nentries_mask) * 8);
  __atomic_store_n(&desc[1], word1, __ATOMIC_RELEASE);
}

}  // namespace hif_completion_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hif_completion_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  Start(w);
  hif_device* hif = w->sc->hif_device;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    // The op in the first byte's remainder by 7, a selector (pipe, register or slot) in its quotient.
    UCHAR op = data[i] % 7, sel = data[i] / 7;
    ULONG v;
    std::memcpy(&v, data + i + 1, 4);
    UCHAR pipe = kPipes[sel % 3];
    switch (op) {
      case 0:
        Send(w, (sel & 1) ? 4 : 3, v);
        break;
      case 1:
        WriteDescriptor(w, sel, v);
        break;
      case 2: {  // a read index register: the source ones of pipes 3 and 4, the destination one of pipe 2
        static const uint32_t regs[] = {fuzz_transport::RegisterFile::Ctrl(3) + 0x44,
                                        fuzz_transport::RegisterFile::Ctrl(4) + 0x44,
                                        fuzz_transport::RegisterFile::Ctrl(2) + 0x48};
        w->file.Set(regs[sel % 3], v);
        break;
      }
      case 3:  // the engine has sent everything posted on the pipe
        w->file.Set(fuzz_transport::RegisterFile::Ctrl(pipe) + 0x44,
                    w->file.Read(fuzz_transport::RegisterFile::Ctrl(pipe) + 0x3C));
        break;
      case 4:
        CE_per_engine_service(w->sc, pipe);
        break;
      case 5:
        w->file.Set(TGT_REG(TGT_FW_INDICATOR_ADDRESS), v);
        HIF_fw_interrupt_handler(nullptr, w->sc);
        break;
      default:
        HIFPollSendCompletions(hif, 4, (int)(sel & 1));
        break;
    }
  }
  HIFStop(hif);
  // Sends the engines never handed back (an index error stops the service) are the sender's to free.
  for (yvf_nbuf_t buf : w->outstanding) __yvf_nbuf_free(buf);
  w->outstanding.clear();
  w->adapter.PowerFlags = 0;
  MpBugCheckRecordsSinceLoad = 0;
  return 0;
}
