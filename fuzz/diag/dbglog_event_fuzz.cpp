// Fuzz target: the firmware's debug-message and diagnostic events through the decoder, with a message database
// loaded and the firmware-log cache open. Input: byte 0 bit 0 picks the diagnostic event, bits 1-2 the processing
// type of debug messages; the rest is the event's bytes, in an allocation of exactly their size. The firmware told
// its database version once (it is kept from then on); the cache and the processing type are set afresh per input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/diag/diag_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "sim/chip/wmi_diag_peer.h"

namespace dbglog_event_fuzz {

const char kDb[] =
    "VERSION:5\n"
    "100,3i,Channel %u width %u mode %u\n"
    "101,qhb,wide %lld half %x byte %c\n"
    "102,i,bits %b and %08X and %p\n"
    "103,2i,%-5d|%05u|%s|%%\n"
    "104,Plain text\n";

struct World {
  ol_cvn_softc* scn = nullptr;
  std::vector<uint8_t> ring;
};

World& Get() {
  static World* w = [] {
    auto* world = new World();
    world->scn = diagfuzz::Scn();
    if (!diag_load_dbfile(nullptr, (const UCHAR*)kDb, sizeof(kDb) - 1)) __builtin_trap();
    world->ring.assign(WMI_LOG_CACHE_SIZE, 0);
    const std::vector<uint8_t> version = vk::chip::DiagEvent({vk::chip::DiagMessage(0, 1, 0, 0, {5, 0, 0, 0})});
    diag_parse_event(world->scn, version.data(), (ULONG)version.size());
    if (diag_fw_db_version() != 5) __builtin_trap();
    return world;
  }();
  return *w;
}

}  // namespace dbglog_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dbglog_event_fuzz;
  World& w = Get();
  vkfuzz::Input input;
  if (size < 1) return 0;
  auto& cache = w.scn->wmi_log_cache;
  cache.base = cache.write = cache.read = w.ring.data();
  cache.cached = 0;
  dbglog_claim_cache(w.scn);
  dbglog_set_process_type((data[0] >> 1) & 3);
  std::unique_ptr<uint8_t[]> event(new uint8_t[size - 1 > 0 ? size - 1 : 1]);
  if (size > 1) std::memcpy(event.get(), data + 1, size - 1);
  if (data[0] & 1) {
    diag_parse_event(w.scn, event.get(), (ULONG)(size - 1));
  } else {
    dbglog_parse_debug_logs(w.scn, event.get(), (ULONG)(size - 1));
  }
  // The cache holds whole lines, never more than the ring.
  if (cache.cached % WMI_LOG_LINE_SIZE != 0 || cache.cached > WMI_LOG_CACHE_SIZE) __builtin_trap();
  dbglog_release_cache_owner(w.scn);
  cache.base = cache.write = cache.read = nullptr;
  return 0;
}
