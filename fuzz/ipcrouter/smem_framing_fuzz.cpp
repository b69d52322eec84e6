// Fuzz target: what the shared-memory channel driver tells the transport's receive thread: the size of the next
// message, and what each read gives back (status, byte count and bytes), including partial and oversized reads.
// Input: byte 0 picks the port's FIFO size; then one record per message: the size the channel reports (4 bytes), a
// byte choosing how the read completes, and the message's bytes (as many as the size says, or what is left).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipcrouter/ipc_transport_smem.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"

namespace smem_framing_fuzz {

struct Message {
  uint32_t reported;
  uint8_t how;
  std::vector<uint8_t> bytes;
};

// The channel driver, answering from the script.
class ScriptedChannel : public vk::wdf::SimDevice {
 public:
  std::vector<Message> script;
  size_t next = 0;
  NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS&, void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Io(vk::wdf::SimIo* io) override {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    if (io->major == vk::wdf::SimMajor::InternalDeviceControl) {
      if (io->code == IPCR_RMX_IOCTL_NEXT_SIZE) info = next < script.size() ? script[next].reported : 0;
    } else if (io->major == vk::wdf::SimMajor::Read) {
      const Message* m = next < script.size() ? &script[next++] : nullptr;
      size_t room = 0;
      for (PMDL d = io->mdl; d; d = d->Next) room += d->ByteCount;
      size_t copy = m ? std::min(room, m->bytes.size()) : 0;
      size_t off = 0;
      for (PMDL d = io->mdl; d && off < copy; d = d->Next) {
        size_t k = std::min<size_t>(d->ByteCount, copy - off);
        std::memcpy(MmGetMdlVirtualAddress(d), m->bytes.data() + off, k);
        off += k;
      }
      switch (m ? m->how & 3 : 1) {
        case 0: info = copy; break;                                           // what was given
        case 1: status = STATUS_IO_DEVICE_ERROR; break;                       // a failed read
        case 2: status = STATUS_BUFFER_OVERFLOW; info = copy; break;          // the rest dropped
        default: info = std::min<size_t>(m->reported, room); break;           // a count that claims more
      }
    }
    vk::wdf::CompleteSimIo(io, status, info);
  }
};

}  // namespace smem_framing_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace smem_framing_fuzz;
  static ScriptedChannel* channel = [] {
    vk::kernel::Reset();
    vk::wdf::ResetIo();
    auto* c = new ScriptedChannel();
    vk::wdf::RegisterSimDevice(u"\\Device\\RMX", c);
    return c;
  }();
  vkfuzz::Input input;
  if (size < 1) return 0;
  static const uint32_t kFifo[4] = {0, 64, 4096, 1u << 20};
  channel->script.clear();
  channel->next = 0;
  size_t i = 1;
  while (i + 5 <= size) {
    Message m;
    std::memcpy(&m.reported, data + i, 4);
    m.how = data[i + 4];
    i += 5;
    size_t take = std::min<size_t>(m.reported, size - i);
    m.bytes.assign(data + i, data + i + take);
    i += take;
    channel->script.push_back(std::move(m));
  }
  IPC_ROUTER* r = new IPC_ROUTER();
  ipc_router_start(r, 1);
  IPCR_TRANSPORT_CONFIG cfg = {};
  std::strcpy(cfg.port_name, "FUZZ");
  cfg.edge = 1;
  cfg.fifo_size = kFifo[data[0] & 3];
  cfg.router = r;
  ipcr_smem_create_transport(r, &cfg);  // its receive thread reads the whole script at once
  vk::kernel::Settle();
  ipc_router_stop(r);
  vk::kernel::Settle();
  delete r;
  return 0;
}
