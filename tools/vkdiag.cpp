// vkdiag: decodes the firmware's debug log with the driver's own decoder and prints it as an engineer reads it, one
// line per record: "[timestamp] vap-N text" (the vap only where the record names one).
//
//   vkdiag [--db Data.msc] [--diag] FILE [[--diag] FILE ...]
//
// Each FILE holds one event's bytes as the firmware sends them: a debug-message event (dropped count, records), or
// with --diag before it a diagnostic event (header word, messages), whose messages are looked up in the message
// database given with --db. Without files a sample session is decoded: a few records of several modules, the
// database version, and database messages of a sample database.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"
#include "diag/dbglog.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/wmi_diag_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
  bool diag;
  Bytes bytes;
};

bool ReadFile(const char* path, Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The decoder's lines as read: the "FWLOG: " marker and the database's "buf = " go, as do trailing blanks.
std::string Readable(std::string line) {
  line.erase(0, std::strlen("FWLOG: "));
  size_t buf = line.find("] buf = ");
  if (buf != std::string::npos) line.erase(buf + 2, std::strlen("buf = "));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

const char kSampleDb[] =
    "VERSION:7\n"
    "300,2i,Roam candidate rssi -%u on channel %u\n"
    "301,Beacon miss threshold reached\n"
    "302,ib,Scan of %u channels, passive %c\n";

std::vector<Event> SampleSession() {
  using vk::chip::DebugRecord;
  using vk::chip::DiagMessage;
  std::vector<Event> s;
  s.push_back({false, vk::chip::DebugMessageEvent(0, {DebugRecord(1000, 26, 5, 1, {}),
                                                      DebugRecord(1010, 19, 3, 0, {1, 2, 3}),
                                                      DebugRecord(1020, 2, 6, 0, {2, 7}),
                                                      DebugRecord(1030, 9, 1000, 0, {0x01000300, 0, 0, 0})})});
  s.push_back({true, vk::chip::DiagEvent({DiagMessage(0, 1040, 0, 0, {7, 0, 0, 0})})});
  s.push_back({true, vk::chip::DiagEvent({DiagMessage(3, 1050, 300, 1, {60, 0, 0, 0, 36, 0, 0, 0}),
                                          DiagMessage(3, 1060, 302, 0, {11, 0, 0, 0, 'y'}),
                                          DiagMessage(3, 1070, 301, 1, {})})});
  s.push_back({false, vk::chip::DebugMessageEvent(3, {})});
  return s;
}

int Usage() {
  std::fprintf(stderr, "usage: vkdiag [--db Data.msc] [--diag] FILE [[--diag] FILE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Bytes db;
  std::vector<Event> events;
  bool next_diag = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--db") == 0) {
      if (++i >= argc) return Usage();
      if (!ReadFile(argv[i], &db)) {
        std::fprintf(stderr, "vkdiag: cannot read %s\n", argv[i]);
        return 1;
      }
    } else if (std::strcmp(argv[i], "--diag") == 0) {
      next_diag = true;
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      Event e{next_diag, {}};
      next_diag = false;
      if (!ReadFile(argv[i], &e.bytes)) {
        std::fprintf(stderr, "vkdiag: cannot read %s\n", argv[i]);
        return 1;
      }
      events.push_back(std::move(e));
    }
  }
  if (events.empty()) {
    events = SampleSession();
    if (db.empty()) db.assign(kSampleDb, kSampleDb + sizeof(kSampleDb) - 1);
  }

  vk::kernel::Reset();
  MpSetDebugLevel(3);
  MpSetDebugBypassEtw(1);
  auto* scn = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
  KeInitializeSpinLock(&scn->wmi_log_cache.lock);
  dbglog_module_setup(nullptr);
  dbglog_set_process_type(DBGLOG_PROCESS_NET_RAW);
  if (!db.empty() && !diag_load_dbfile(nullptr, db.data(), (ULONG)db.size())) std::fprintf(stderr, "vkdiag: the message database was not loaded\n");

  int status = 0;
  for (const Event& e : events) {
    vk::kernel::ClearDebugOutput();
    int r = e.diag ? diag_parse_event(scn, e.bytes.data(), (ULONG)e.bytes.size())
                   : dbglog_parse_debug_logs(scn, e.bytes.data(), (ULONG)e.bytes.size());
    for (const auto& line : vk::kernel::DebugOutput()) {
      if (line.text.rfind("FWLOG: ", 0) == 0) std::printf("%s\n", Readable(line.text).c_str());
    }
    if (r != 0) {
      std::printf("(an event of %zu bytes was refused)\n", e.bytes.size());
      status = 1;
    }
  }

  KIRQL irql;
  diag_lock_acquire(&irql);
  ol_cvn_free_dbfile();
  diag_lock_release(irql);
  dbglog_release_cache_owner(scn);
  free(scn);
  return status;
}
