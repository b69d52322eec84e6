// The ACPI driver below a miniport's framework device: it answers method evaluations sent through the device's
// local I/O target and keeps what it was sent.
#include <cstring>
#include <mutex>

#include "platform/acpi/sim_acpi.h"

namespace vk::acpi {
namespace {
// Answers I/O controls in the calling thread and keeps a record of them. A send with a target is
// recorded first and judged afterwards, so refused requests show up in the record too. A forced
// failure status comes before any parsing; only a well-formed evaluation can update the remembered
// integer. The mutex guards the three variables below it, which the control functions and the send
// share.
std::mutex g_mutex;
std::vector<IoctlRecord> g_ioctls;
NTSTATUS g_status = STATUS_SUCCESS;
// 64 bits wide so that -1 stays apart from every ULONG argument: 0xFFFFFFFF is kept as 4294967295.
int64_t g_wlmr = -1;
}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ioctls.clear();
  g_status = STATUS_SUCCESS;
  g_wlmr = -1;
}
std::vector<IoctlRecord> Ioctls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ioctls;
}
void SetIoctlStatus(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_status = status;
}
int64_t LastWlmrArgument() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_wlmr;
}

}  // namespace vk::acpi

using namespace vk::acpi;

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           struct _WDF_REQUEST_SEND_OPTIONS* RequestOptions,
                                           PULONG_PTR BytesReturned) {
  if (BytesReturned) *BytesReturned = 0;
  if (IoTarget == nullptr) return STATUS_INVALID_PARAMETER;
  IoctlRecord r{IoTarget, Request != nullptr, RequestOptions != nullptr, IoctlCode, {}, 0, KeGetCurrentIrql()};
  if (InputBuffer && InputBuffer->BufferType.Buffer) {
    auto* p = static_cast<const uint8_t*>(InputBuffer->BufferType.Buffer);
    r.input.assign(p, p + InputBuffer->BufferType.Length);
  }
  if (OutputBuffer) r.outputLength = OutputBuffer->BufferType.Length;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Recorded ahead of the status checks below, so a forced failure or an unknown code still leaves
  // its record.
  g_ioctls.push_back(r);
  if (!NT_SUCCESS(g_status)) return g_status;
  if (IoctlCode != IOCTL_ACPI_EVAL_METHOD) return STATUS_INVALID_DEVICE_REQUEST;
  ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER in;
  if (r.input.size() < sizeof(in)) return STATUS_INVALID_PARAMETER;
  std::memcpy(&in, r.input.data(), sizeof(in));
  if (in.Signature != ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE) return STATUS_INVALID_PARAMETER;
  // Compares exactly four bytes, as the name has no terminator. Other method names also succeed
  // but leave the value as it was.
  if (std::memcmp(in.MethodName, "WLMR", 4) == 0) g_wlmr = in.IntegerArgument;
  // With an output buffer under 20 bytes nothing is written and the byte count stays 0, yet the
  // call succeeds.
  if (OutputBuffer && OutputBuffer->BufferType.Buffer && OutputBuffer->BufferType.Length >= sizeof(ACPI_EVAL_OUTPUT_BUFFER)) {
    ACPI_EVAL_OUTPUT_BUFFER out{};
    out.Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
    out.Length = sizeof(out);
    out.Count = 0;
    std::memcpy(OutputBuffer->BufferType.Buffer, &out, sizeof(out));
    if (BytesReturned) *BytesReturned = sizeof(out);
  }
  return STATUS_SUCCESS;
}
