// The WDI OID round trip: platform request -> dispatcher (gates, table, slot, history) -> handler -> answer or
// completion indication, for a small property, the largest answer and a task with its completion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/miniport_handlers.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/wdi_control.h"

namespace {

constexpr ULONG kLargestAnswer = 16 * 1024;  // an adapter-capabilities answer with every band, PHY and rate list
// An adapter-wide property offered an output buffer the size of the largest answer (the capabilities handler itself
// needs an opened adapter).
constexpr ULONG kLargeAnswerOid = 0xE4400055;  // OID_WDI_SET_ADAPTER_CONFIGURATION

struct BenchAdapter {
  UCHAR handle = 0;
  PADAPTER adapter = nullptr;
  BenchAdapter() {
    vk::kernel::Reset();
    vk::ndis::Reset();
    vk::ndis::ResetOid();
    vk::ndis::KeepOidRecords(false);
    adapter = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('B', 'A', 'd', 'p')));
    adapter->MiniportAdapterHandle = &handle;
    adapter->DevicePowerState = MP_DEVICE_POWER_D0;
    MpGlobalAdapter = adapter;
    MpWdiAllocateAdapterState(adapter);
  }
  ~BenchAdapter() {
    MpWdiFreeAdapterState(adapter);
    MpGlobalAdapter = nullptr;
    ExFreePool(adapter);
    vk::ndis::ResetOid();
  }
};

struct Request {
  std::vector<UCHAR> buffer;
  NDIS_OID_REQUEST request{};
  Request(ULONG oid, USHORT port, const std::vector<UCHAR>& body, ULONG output) {
    WDI_MESSAGE_HEADER h{port, 0, 0, 1, 0};
    buffer.assign(std::max<size_t>(16 + body.size(), output), 0);
    std::memcpy(buffer.data(), &h, 16);
    if (!body.empty()) std::memcpy(buffer.data() + 16, body.data(), body.size());
    request.RequestType = NdisRequestMethod;
    request.DATA.METHOD_INFORMATION.Oid = oid;
    request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)(16 + body.size());
    request.DATA.METHOD_INFORMATION.OutputBufferLength = output;
  }
};

void RoundTrip(benchmark::State& state, ULONG oid, USHORT port, std::vector<UCHAR> body, ULONG output) {
  BenchAdapter b;
  Request r(oid, port, body, output);
  for (auto _ : state) {
    NDIS_STATUS s = MPOidRequest(b.adapter, &r.request);
    if (s != NDIS_STATUS_SUCCESS) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(r.buffer.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * r.request.DATA.METHOD_INFORMATION.BytesWritten);
}

void BM_WdiSmallProperty(benchmark::State& state) {
  // A set-power property with its one 4-byte TLV.
  RoundTrip(state, OID_WDI_SET_POWER_STATE, 0xFFFF, {0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}, 64);
}
BENCHMARK(BM_WdiSmallProperty);

void BM_WdiLargestAnswer(benchmark::State& state) {
  RoundTrip(state, kLargeAnswerOid, 0xFFFF, {}, 16 + kLargestAnswer);
}
BENCHMARK(BM_WdiLargestAnswer);

void BM_WdiTaskWithCompletion(benchmark::State& state) {
  // A set-radio-state task whose handler sends its completion indication before it returns.
  RoundTrip(state, OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, {0x04, 0x00, 0x01, 0x00, 0x01}, 64);
}
BENCHMARK(BM_WdiTaskWithCompletion);

}  // namespace
