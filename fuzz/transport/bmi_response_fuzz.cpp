// Fuzz target: bootloader answers of any length and content. A device thread answers each BMI request on pipe 1
// with the next record of the input ({u16 byte count the engine reports, u8 bytes written, bytes}), or stays
// silent once the input is used up (the host then times out in simulated time). Target information, a 300-byte
// memory read, execute and a register read run against it; the reads' buffers are exact-size allocations.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/transport/transport_fuzz_support.h"
#include "platform/dma/sim_dma.h"
#include "offload/ol_softc.h"
#include "transport/bmi.h"
#include "transport/copy_engine.h"

namespace bmi_response_fuzz {

fuzz_transport::RegisterFile g_file;
hif_sc* g_sc = nullptr;
KEVENT g_doorbell;
std::mutex g_input_lock;
const uint8_t* g_data = nullptr;
size_t g_size = 0, g_pos = 0;
std::atomic<int> g_busy{0};
std::atomic<uint64_t> g_rung{0}, g_handled{0};

// Serves every request sent since the last pass: answer on engine 1, complete the send on engine 0.
void Serve() {
  uint32_t sr_write = g_file.Read(fuzz_transport::RegisterFile::Ctrl(0) + 0x3C);
  uint32_t sr_read = g_file.Read(fuzz_transport::RegisterFile::Ctrl(0) + 0x44);
  CE_state* tx = g_sc->CE_id_to_state[0];
  CE_state* rx = g_sc->CE_id_to_state[1];
  if (tx == nullptr || rx == nullptr || tx->src_ring == nullptr || rx->dest_ring == nullptr) return;
  uint32_t smask = tx->src_ring->nentries_mask, dmask = rx->dest_ring->nentries_mask;
  while ((sr_read & smask) != (sr_write & smask)) {
    sr_read = (sr_read + 1) & smask;
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(0) + 0x44, sr_read);
    std::vector<uint8_t> answer;
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> lk(g_input_lock);
      if (g_pos + 3 > g_size) continue;  // silent: the host times out
      count = g_data[g_pos] | g_data[g_pos + 1] << 8;
      size_t n = g_data[g_pos + 2];
      g_pos += 3;
      n = n < g_size - g_pos ? n : g_size - g_pos;
      answer.assign(g_data + g_pos, g_data + g_pos + n);
      g_pos += n;
    }
    uint32_t dr_read = g_file.Read(fuzz_transport::RegisterFile::Ctrl(1) + 0x48);
    uint32_t dr_write = g_file.Read(fuzz_transport::RegisterFile::Ctrl(1) + 0x40);
    if ((dr_read & dmask) == (dr_write & dmask) || count == 0) continue;
    auto* desc = (volatile ULONG*)((PUCHAR)rx->dest_ring->base_addr_owner_space + (dr_read & dmask) * 8);
    if (!answer.empty()) vk::dma::Write(desc[0], answer.data(), answer.size() < BMI_BUFFER_SIZE ? answer.size() : BMI_BUFFER_SIZE);
    __atomic_store_n(&desc[1], count & 0xFFFF, __ATOMIC_RELEASE);  // after the answer, as the engine does
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(1) + 0x48, (dr_read + 1) & dmask);
  }
  CE_per_engine_service(g_sc, 1);
  CE_per_engine_service(g_sc, 0);
}

void DeviceThread(PVOID) {
  for (;;) {
    KeWaitForSingleObject(&g_doorbell, Executive, KernelMode, FALSE, nullptr);
    g_busy = 1;
    uint64_t seen = g_rung.load();
    Serve();
    g_handled = seen;
    g_busy = 0;
  }
}

void Setup() {
  g_sc = fuzz_transport::MakeDevice(&g_file);
  KeInitializeEvent(&g_doorbell, SynchronizationEvent, FALSE);
  g_file.on_doorbell = [](uint32_t engine, uint32_t reg, uint32_t) {
    if (engine == 0 && reg == 0x3C) {
      g_rung++;
      KeSetEvent(&g_doorbell, 0, FALSE);
    }
  };
  HANDLE thread = nullptr;
  PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DeviceThread, nullptr);
  ZwClose(thread);
}

}  // namespace bmi_response_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bmi_response_fuzz;
  static bool ready = (Setup(), true);
  (void)ready;
  vkfuzz::Input input;
  {
    std::lock_guard<std::mutex> lk(g_input_lock);
    g_data = data;
    g_size = size;
    g_pos = 0;
  }
  hif_device* hif = g_sc->hif_device;
  CE_attr src = {0, 0, 16, 256, 0, nullptr};
  CE_attr dst = {0, 0, 0, 2048, 4, nullptr};
  for (uint32_t e = 0; e < 2; e++) {
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(e) + 0x44, 0);
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(e) + 0x48, 0);
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(e) + 0x3C, 0);
    g_file.Set(fuzz_transport::RegisterFile::Ctrl(e) + 0x40, 0);
  }
  hif->pipe_info[0].ce_hdl = CE_init(g_sc, 0, &src);
  hif->pipe_info[1].ce_hdl = CE_init(g_sc, 1, &dst);
  if (hif->pipe_info[0].ce_hdl == nullptr || hif->pipe_info[1].ce_hdl == nullptr) abort();
  CE_send_cb_register(hif->pipe_info[0].ce_hdl, hif_bmi_send_complete, &hif->pipe_info[0], 0);
  CE_recv_cb_register(hif->pipe_info[1].ce_hdl, hif_bmi_recv_complete, &hif->pipe_info[1], 0);

  auto owner = std::make_unique<ol_cvn_softc>();
  ol_cvn_softc* scn = owner.get();
  if (BMIInit(hif, scn) != 0) abort();
  bmi_target_info info;
  BMIGetTargetInfo(hif, &info, scn);
  auto read = std::make_unique<UCHAR[]>(300);
  BMIReadMemory(hif, 0x400000, read.get(), 300, scn);
  ULONG param = 1, value = 0;
  BMIExecute(hif, 0x400000, &param, scn);
  BMIReadSOCRegister(hif, 0x1000, &value, scn);
  BMICleanup(hif, scn);

  // The device thread has answered everything it was rung for before the engines go.
  while (g_handled.load() != g_rung.load() || g_busy.load()) {
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  CE_fini(hif->pipe_info[0].ce_hdl);
  CE_fini(hif->pipe_info[1].ce_hdl);
  hif->pipe_info[0].ce_hdl = hif->pipe_info[1].ce_hdl = nullptr;
  return 0;
}
