// Fuzz target: the cell-information update as the service runs it when the registration changes: the registration
// record and the cell-information result the radio-interface proxy answers with (their result codes, lengths and
// bytes), and the cell record sent to the GNSS driver from them.
// Input: byte 0: the result codes (bit 0: registration, bit 1: cell information; set means code 2) and whether the
// proxy answers the cell query at all (bit 2); bytes 1-2: the registration record's length; then that record; the
// rest: the cell-information result.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/gnsshelper/gnss_fuzz_support.h"
#include "gnsshelper/gnss_internal.h"
#include "platform/kernel/sim_control.h"

namespace cell_update_fuzz {

struct Answers {
  LONG registrationCode = 0, cellCode = 0;
  bool answerCell = true;
  std::vector<uint8_t> registration, cell;
};
Answers g_answers;

// The proxy answers each query on the caller's thread, before the query returns.
LONG QueryRegistration(HANDLE client, ULONG token, DWORD) {
  gnss::RadioResultRoutine(client, g_answers.registrationCode, token,
                           g_answers.registration.empty() ? nullptr : g_answers.registration.data(),
                           (DWORD)g_answers.registration.size(), nullptr);
  return 0;
}
LONG QueryCell(HANDLE client, ULONG token, DWORD) {
  if (g_answers.answerCell)
    gnss::RadioResultRoutine(client, g_answers.cellCode, token, g_answers.cell.empty() ? nullptr : g_answers.cell.data(),
                             (DWORD)g_answers.cell.size(), nullptr);
  return 0;
}

struct World {
  gnss_fuzz::Driver driver;
  gnss::GNSS_CONTEXT* ctx;
  World() {
    vk::user::RegisterModule(RADIO_PROXY_MODULE,
                             {{RADIO_ORD_REGISTRATION, nullptr, reinterpret_cast<FARPROC>(&QueryRegistration)},
                              {RADIO_ORD_CELL_INFO, nullptr, reinterpret_cast<FARPROC>(&QueryCell)}});
    ctx = new gnss::GNSS_CONTEXT();
    ctx->driver = gnss_fuzz::Driver::OpenHandle();
    for (HANDLE* e : {&ctx->radioResultEvent, &ctx->cellUpdateEvent, &ctx->cellResultEvent})
      *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gnss::GnssProcess& g = gnss::G();
    EnterCriticalSection(&g.lock);
    g.ctx = ctx;
    g.radioModule = LoadLibraryW(RADIO_PROXY_MODULE);
    g.radioClient = ctx;  // any handle: the proxy here does not look at it
    LeaveCriticalSection(&g.lock);
  }
};

}  // namespace cell_update_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cell_update_fuzz;
  World* w = gnss_fuzz::Once<World>();
  vkfuzz::Input input;
  if (size < 3) return 0;
  g_answers.registrationCode = (data[0] & 1) ? 2 : 0;
  g_answers.cellCode = (data[0] & 2) ? 2 : 0;
  g_answers.answerCell = !(data[0] & 4);
  size_t regLen = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  g_answers.registration.assign(data + 3, data + 3 + regLen);
  g_answers.cell.assign(data + 3 + regLen, data + size);
  gnss::GnssProcess& g = gnss::G();
  EnterCriticalSection(&g.lock);
  g.lastCell = {};  // every input may send its record
  LeaveCriticalSection(&g.lock);
  gnss::CellUpdateCallback(nullptr, w->ctx, nullptr, WAIT_OBJECT_0);
  return 0;
}
