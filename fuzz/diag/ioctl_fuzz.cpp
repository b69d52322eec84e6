// Fuzz target: the diagnostic control device's I/O controls as a tool issues them, with buffers of exactly the sizes
// given, against the diagnostics' world with the simulated firmware's diagnostic side. Input: requests, each: a code
// selector (one byte: below the number of the device's codes, that code; otherwise a code made from it, which the
// device does not know or knows under another transfer method), the input size and the output size (u16
// little-endian each, at most 0x3000), the counts of input bytes and of the output buffer's initial bytes that follow
// (one byte each), then those bytes (as far as the input goes); the rest of both buffers is zeros.
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_pool_limit.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "sim/chip/wmi_diag_peer.h"
#include "tests/diag/diag_rig.h"

namespace ioctl_fuzz {

const ULONG kCodes[] = {
    IOCTL_SELF_TEST,          IOCTL_SET_TX_POWER_CAP,    IOCTL_SET_COUNTRY_CODE,      IOCTL_GET_SOFTWARE_VERSION,
    IOCTL_GET_HARDWARE_VERSION, IOCTL_GET_VERSION_NUMBER, IOCTL_SET_TX_POWER_CAP_2G,  IOCTL_SET_TX_POWER_CAP_5G,
    IOCTL_READ_PCI_CONFIG,    IOCTL_GET_KIVREL_STATION,  IOCTL_SET_KIVREL,            IOCTL_GET_SSID_RSSI,
    IOCTL_GEN_PRIV_CMD,       IOCTL_DUMP_START,          IOCTL_DUMP_DATA,             IOCTL_WMI_LOG,
    IOCTL_GET_REGDOMAIN_CHANINFO, IOCTL_SHUTDOWN_GO,     IOCTL_INDICATE_CAN_SUSTAIN_AP, IOCTL_PKTLOG,
    IOCTL_DFS_CONTROL,        IOCTL_WLANTOOL_MSG,        IOCTL_TGTOOL_CMD_MSG,        IOCTL_RADIO_TEST_CMD,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr size_t kMaxBuffer = 0x3000;
constexpr int kMaxRequests = 16;
// Far above anything the device needs (the packet log's default buffer is 1 MiB).
constexpr SIZE_T kPoolLimit = 64u << 20;

ULONG CodeOf(uint8_t selector) {
  if (selector < kCodeCount) return kCodes[selector];
  // A known code under each transfer method in turn, or an unknown one.
  ULONG base = kCodes[selector % kCodeCount];
  return selector & 0x80 ? (base & ~3u) | (selector & 3u) : 0x00220000u | (ULONG)selector << 2;
}

size_t Take(const uint8_t*& p, size_t& left, uint8_t* out, size_t n) {
  size_t given = n < left ? n : left;
  if (given != 0) std::memcpy(out, p, given);
  p += given;
  left -= given;
  return given;
}

// What the world recorded of an input (frames, sends, register accesses) is forgotten as the input ends, so that the
// input gives back what it made (libFuzzer runs an input that allocated more than it freed again under a full leak
// scan).
void ForgetRecorded(diagtest::DiagRig& rig) {
  rig.target_->frames.clear();
  rig.hif_->ClearSent();
  rig.regs_.ClearAccesses();
}

// The driver's lines are formatted (their arguments come from the tool's buffers) but go to no debugger: nothing
// here reads them, and printing them cost more than most requests. Set for every input, since a tool command can
// change the level and an input must not inherit what an earlier one set.
void StartLogging() {
  MpSetDebugLevel(3);
  MpSetDebugBypassEtw(0);
}

}  // namespace ioctl_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ioctl_fuzz;
  // The world up to the WMI channel is made once; the device, its packet log, its port and the tool's handle are
  // made for each input and undone after it with what the device's teardown releases.
  static diagtest::DiagRig* world = [] {
    auto* r = new diagtest::DiagRig();
    if (!r->Start()) __builtin_trap();
    // The memory log the adapter's allocation sets up, which the rig's hand-built adapter lacks: without it every
    // line of level 0 ends in a debugger line saying the log is missing instead of in the ring.
    MpMemLogInit(&r->handle_);
    if (!MpMemLog.RingPresent) __builtin_trap();
    // The self-test reports its result as a status indication; nothing here reads them, and a record kept of each
    // would make every such input allocate more than it freed.
    vk::ndis::KeepOidRecords(false);
    // The tool chooses the packet log's size (any positive 32-bit count); a phone's pool has nothing like 2 GB to
    // give, so such a start fails there, and here it must not take the fuzzer's memory instead.
    vk::kernel::LimitPoolAllocation(kPoolLimit);
    ForgetRecorded(*r);
    return r;
  }();
  diagtest::DiagRig& rig = *world;
  vkfuzz::Input input;
  StartLogging();
  if (!rig.OpenDevice()) __builtin_trap();
  {
    vk::chip::WmiDiagPeer firmware(*rig.target_);
    const uint8_t* p = data;
    size_t left = size;
    for (int n = 0; n < kMaxRequests && left >= 7; n++) {
      const ULONG code = CodeOf(p[0]);
      const size_t in_len = (size_t)(p[1] | p[2] << 8) % (kMaxBuffer + 1);
      const size_t out_len = (size_t)(p[3] | p[4] << 8) % (kMaxBuffer + 1);
      const size_t in_given = p[5] < in_len ? p[5] : in_len, out_given = p[6] < out_len ? p[6] : out_len;
      p += 7;
      left -= 7;
      std::vector<uint8_t> in(in_len, 0);
      Take(p, left, in.data(), in_given);
      std::vector<uint8_t> fill(out_len, 0);
      Take(p, left, fill.data(), out_given);
      vk::tools::DiagClient::Result r = rig.client_.Raw(code, in, out_len, fill);
      // The device never reports more than the caller's buffer holds.
      if (NT_SUCCESS(r.status) && r.information > (out_len > in_len ? out_len : in_len)) __builtin_trap();
    }
    // What the requests set going ends before the next input (the self-test's timer frees itself 10 ms on).
    vk::kernel::AdvanceMs(20);
    vk::kernel::Settle();
  }
  rig.CloseDevice();
  rig.ReleaseDiagnostics();
  ForgetRecorded(rig);
  return 0;
}
