// The simulated LTE coexistence driver.
#include "sim/peers/oxbr_peer.h"

#include <cstring>

namespace vk::sim {

namespace {
// {FDAE87E4-EB5F-48A9-ACF8-735C9C8DBD2E}
const GUID kInterface = {0xFDAE87E4, 0xEB5F, 0x48A9, {0xAC, 0xF8, 0x73, 0x5C, 0x9C, 0x8D, 0xBD, 0x2E}};
constexpr ULONG kVersionIoctl = 0x80102000u;
constexpr size_t kReportSize = 180;

// Appends the least significant byte first whatever the host order: 0x01020304 becomes 04 03 02
// 01.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
}  // namespace

// The size is fixed: 4 bytes of revision, three technologies of 4 + 4 * 12 = 52 bytes, and five
// closing words make 4 + 156 + 20 = 180, the length Io demands of a read. All four entries are
// written even when the count is lower.
std::vector<uint8_t> OxbrReport::Bytes() const {
  std::vector<uint8_t> b;
  Put32(b, revision);
  auto tech = [&](uint32_t count, const OxbrEntry* e) {
    Put32(b, count);
    for (int i = 0; i < 4; i++) {
      Put32(b, e[i].freq);
      Put32(b, e[i].bandwidth);
      Put32(b, e[i].direction);
    }
  };
  tech(lte_count, lte);
  tech(tds_count, tds);
  tech(gsm_count, gsm);
  for (uint32_t w : {wwan_valid, perf_valid, perf, cx_valid, cx}) Put32(b, w);
  return b;
}

// Registration uses link_, because the parameter has already been moved from.
OxbrPeer::OxbrPeer(std::u16string link) : link_(std::move(link)) { vk::wdf::RegisterSimDevice(link_, this); }

// The interface goes first, then the held requests are cancelled, and the link is unregistered
// last.
OxbrPeer::~OxbrPeer() {
  Remove();
  Close(nullptr);
  vk::wdf::RegisterSimDevice(link_, nullptr);
}

void OxbrPeer::Arrive() { vk::wdf::InterfaceArrival(kInterface, link_); }
void OxbrPeer::Remove() { vk::wdf::InterfaceRemoval(kInterface, link_); }

bool OxbrPeer::DeliverReport(const std::vector<uint8_t>& report) {
  vk::wdf::SimIo* io;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (held_.empty()) return false;
    io = held_.front();
    held_.pop_front();
  }
  // The shorter length wins: a 100-byte report completes the read with 100 bytes, and a 200-byte
  // one is cut to the 180 that a held read has room for.
  size_t n = std::min(report.size(), io->outputLength);
  std::memcpy(io->output, report.data(), n);
  vk::wdf::CompleteSimIo(io, STATUS_SUCCESS, n);
  return true;
}

bool OxbrPeer::FailRead(NTSTATUS status) {
  vk::wdf::SimIo* io;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (held_.empty()) return false;
    io = held_.front();
    // Popping under the lock makes this call the sole owner of the request, so Close cannot
    // complete it as well.
    held_.pop_front();
  }
  vk::wdf::CompleteSimIo(io, status, 0);
  return true;
}

size_t OxbrPeer::opens() {
  std::lock_guard<std::mutex> lk(lock_);
  return opens_;
}
ACCESS_MASK OxbrPeer::last_access() {
  std::lock_guard<std::mutex> lk(lock_);
  return access_;
}
std::vector<ULONG> OxbrPeer::versions() {
  std::lock_guard<std::mutex> lk(lock_);
  return versions_;
}
size_t OxbrPeer::held_reads() {
  std::lock_guard<std::mutex> lk(lock_);
  return held_.size();
}
size_t OxbrPeer::reads() {
  std::lock_guard<std::mutex> lk(lock_);
  return reads_;
}

NTSTATUS OxbrPeer::Open(const WDF_IO_TARGET_OPEN_PARAMS& params, void** file) {
  std::lock_guard<std::mutex> lk(lock_);
  opens_++;
  access_ = params.DesiredAccess;
  *file = this;
  return STATUS_SUCCESS;
}

// The file argument is ignored: every open yields this same object, so one close cancels the
// requests of all opens. The queues are swapped out so that the completions run without lock_.
void OxbrPeer::Close(void*) {
  // What the client left outstanding ends cancelled.
  std::deque<vk::wdf::SimIo*> held, versions;
  {
    std::lock_guard<std::mutex> lk(lock_);
    held.swap(held_);
    versions.swap(held_versions_);
  }
  for (auto* io : held) vk::wdf::CompleteSimIo(io, STATUS_CANCELLED, 0);
  for (auto* io : versions) vk::wdf::CompleteSimIo(io, STATUS_CANCELLED, 0);
}

void OxbrPeer::Io(vk::wdf::SimIo* io) {
  if (io->major == vk::wdf::SimMajor::DeviceControl && io->code == kVersionIoctl) {
    ULONG version = 0;
    // A missing or too short input is not refused; it is recorded as version 0.
    if (io->input != nullptr && io->inputLength >= 4) std::memcpy(&version, io->input, 4);
    VersionAnswer answer;
    {
      std::lock_guard<std::mutex> lk(lock_);
      versions_.push_back(version);
      answer = version_answer;
      if (answer == VersionAnswer::Never) {
        // Nothing but Close completes a version request parked here; DeliverReport and FailRead
        // serve held_ alone.
        held_versions_.push_back(io);
        return;
      }
    }
    vk::wdf::CompleteSimIo(io, answer == VersionAnswer::Success ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
    return;
  }
  if (io->major == vk::wdf::SimMajor::Read && io->outputLength == kReportSize) {
    std::lock_guard<std::mutex> lk(lock_);
    reads_++;
    // The read stays pending until DeliverReport, FailRead or Close takes it, oldest first.
    // held_reads() falls again then, while reads() keeps its total.
    held_.push_back(io);
    return;
  }
  vk::wdf::CompleteSimIo(io, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace vk::sim
