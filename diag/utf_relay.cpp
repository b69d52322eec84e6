// The firmware test-mode relay, the radio-test command switch and the factory self test.
#include <cstring>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "diag/utf_relay.h"
#include "platform/dma/register_window.h"
#include "platform/ndis/ndis_bus.h"
#include "transport/hif_pci.h"
#include "wdi/oid_handlers.h"

// Carries test streams to the firmware and collects its answers, and serves the diagnostic
// device's register, PCI and self-test requests. A send clears the waiting response length and
// cuts the stream into numbered WMI segments; incoming events are appended to one buffer in the
// softc, and its length is published with the last segment. A nonzero utf_response_len is
// therefore the signal that an answer can be fetched, and ol_cvn_utf_init has to supply the buffer
// first. ol_cvn_radio_test_cmd checks each request before passing it on. The self test reports its
// result from a timer kept in the NIC.
#define UTF_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)
#define MTT_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

namespace {

constexpr ULONG kResponseTag = VK_TAG('C', 'v', 'n', 'U');

// Shared by all command streams and kept within 0 to 255; it advances once per stream, not per
// segment.
volatile LONG g_message_reference = 0;
// The two counters serve only to number the command and event log lines.
volatile LONG g_cmd_counter = 0;
volatile LONG g_evt_counter = 0;

using namespace byte_order;

ol_cvn_softc* ScnOf(NIC_DEV* osdev) {
  return osdev != nullptr && osdev->offload_hif != nullptr ? osdev->offload_hif->scn : nullptr;
}

// A missing device or adapter counts as removed, so callers can use this as their null check too.
BOOLEAN SurpriseRemoved(NIC_DEV* osdev) {
  return osdev == nullptr || osdev->Adapter == nullptr ||
         MpAdapterTestStatus(osdev->Adapter, MP_ADAPTER_SURPRISE_REMOVED);
}

}  // namespace

// ----- Register and configuration access ----------------------------------------------------------------------------

BOOLEAN diag_reg_offset_ok(NIC_DEV* osdev, ULONG offset) {
  // The order matters: the offset must be below the length before the subtraction, which then
  // cannot wrap. The last test demands a whole register, so with a length of 0x1002 offset 0x1000
  // is refused.
  return osdev != nullptr && osdev->RegisterBase != nullptr && offset % 4 == 0 && offset < osdev->RegisterLength &&
         osdev->RegisterLength - offset >= 4;
}

ULONG diag_reg_read(NIC_DEV* osdev, ULONG offset) {
  // All ones is also what a PCI read of an absent device returns, so callers see the same value
  // either way.
  if (SurpriseRemoved(osdev)) return 0xFFFFFFFFu;
  KeMemoryBarrier();
  // The base is indexed in 32-bit units, so byte offset 0x3204 becomes index 0xC81. The offset is
  // not checked here; callers have to pass one inside the window. The barriers keep the access in
  // order with surrounding memory operations.
  ULONG v = READ_REGISTER_ULONG(osdev->RegisterBase + offset / 4);
  KeMemoryBarrier();
  return v;
}

VOID diag_reg_write(NIC_DEV* osdev, ULONG offset, ULONG value) {
  if (SurpriseRemoved(osdev)) return;
  KeMemoryBarrier();
  WRITE_REGISTER_ULONG(osdev->RegisterBase + offset / 4, value);
  KeMemoryBarrier();
}

BOOLEAN diag_pci_range_ok(ULONG offset, ULONG length) {
  // Subtracting instead of adding offset and length avoids overflow. At offset 4092 a length of up
  // to 4 passes.
  return offset < PCI_CONFIG_SPACE_SIZE && length <= PCI_CONFIG_SPACE_SIZE - offset;
}

// ----- Relay --------------------------------------------------------------------------------------------------------

UCHAR ol_cvn_utf_message_reference() { return (UCHAR)ReadAcquire(&g_message_reference); }

VOID ol_cvn_utf_init(ol_cvn_softc* scn) {
  // The driver's own memory, not the device's framework instance: the teardown destroys that instance before it
  // releases the relay.
  scn->utf_response = (PUCHAR)MpAllocateMemory(nullptr, UTF_RESPONSE_SIZE, kResponseTag, NormalPoolPriority, __func__,
                                               __LINE__, 0);
  // A failed allocation is not reported: the null buffer makes later segments and response reads
  // return -1.
  if (scn->utf_response != nullptr) std::memset(scn->utf_response, 0, UTF_RESPONSE_SIZE);
  InterlockedExchange(&scn->utf_response_len, 0);
  scn->utf_write_offset = 0;
  scn->utf_expected_seq = 0;
  auto* g0 = (MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  // Without a configuration group the trace level keeps its earlier value.
  if (g0 != nullptr) scn->utf_trace_level = g0->UtfTraceLevel;
  if (scn->wmi_handle != nullptr) {
    // Registered last, so that an event arriving at once finds the buffer and the counters ready.
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_PDEV_UTF_EVENTID, ol_cvn_utf_event, nullptr);
  }
}

VOID ol_cvn_utf_release(ol_cvn_softc* scn) {
  // The buffer pointer also marks whether the relay is set up, so a second release does nothing.
  if (scn->utf_response == nullptr) return;
  MpFreeMemory(scn->utf_response);
  scn->utf_response = nullptr;
  InterlockedExchange(&scn->utf_response_len, 0);
  if (scn->wmi_handle != nullptr) wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_PDEV_UTF_EVENTID);
}

VOID utf_dbg_dump_hex(const UCHAR* bytes, ULONG length) {
  if (bytes == nullptr) {
    UTF_LOG("%s, buffer is NULL", "utf_dbg_dump_hex");
    return;
  }
  for (ULONG row = 0; row < length; row += 16) {
    // A row needs 16 times 3 characters and a terminator, 49 bytes, well inside this buffer.
    char text[171] = {};
    ULONG used = 0;
    for (ULONG i = row; i < length && i < row + 16; i++) {
      used += (ULONG)VkSnprintf(text + used, sizeof(text) - used, "%02X ", bytes[i]);
    }
    UTF_LOG("%s\n", text);
  }
}

VOID ol_cvn_utf_dump_stream(ULONG kind, const UCHAR* stream, ULONG length, ULONG trace_level) {
  UCHAR first = stream != nullptr && length > 0 ? stream[0] : 0;
  if (kind == 0) {
    UTF_LOG("UTF CMD @ %X, %d.\n", first, length);
  } else if (kind == 1) {
    UTF_LOG("UTF EVT @ %X, %d.\n", first, length);
  } else {
    UTF_LOG("UTF: unrecognized raw stream type!!\n");
  }
  // Level 1 logs only the summary line; higher levels add the bytes.
  if (trace_level > 1) utf_dbg_dump_hex(stream, length);
}

LONG wmi_unified_pdev_utf_cmd(wmi_handle* wmi, const UCHAR* stream, ULONG length) {
  // Only the low 16 bits of the length count. A length of 0 gives no segments: nothing is sent,
  // the status is 0 and the reference still advances.
  length &= 0xFFFF;
  // Rounds up: 600 bytes need 3 segments of 252, 252 and 96 bytes. The limit of 15 segments allows
  // 3780 bytes.
  ULONG segments = (length + UTF_SEGMENT_CHUNK - 1) / UTF_SEGMENT_CHUNK;
  // Segment numbers are four bits wide: a longer stream could only be sent with numbers that wrap, which the
  // firmware cannot reassemble.
  if (segments > UTF_MAX_SEGMENTS) {
    UTF_LOG("%s: stream of %d bytes needs %d segments, refused\n", "wmi_unified_pdev_utf_cmd", length, segments);
    return -1;
  }
  // Read once, so all segments of a stream carry the same reference.
  const ULONG reference = (ULONG)ReadAcquire(&g_message_reference) & 0xFF;
  LONG status = 0;
  for (ULONG index = 0; index < segments; index++) {
    ULONG offset = index * UTF_SEGMENT_CHUNK;
    ULONG chunk = length - offset < UTF_SEGMENT_CHUNK ? length - offset : UTF_SEGMENT_CHUNK;
    // The payload is rounded up to a multiple of 4, so 97 bytes take 100. The 20 bytes added below
    // are the 4-byte TLV header and the 16-byte segment header.
    ULONG padded = (chunk + 3) & ~3u;
    wmi_buf_t buf = wmi_buf_alloc(wmi, padded + 20);
    if (buf == nullptr) {
      UTF_LOG("%s:wmi_buf_alloc failed\n", "wmi_unified_pdev_utf_cmd");
      return -1;
    }
    PUCHAR d = buf->data;
    // The TLV length leaves out its own 4 bytes but includes the segment header.
    Put32(d, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, padded + UTF_SEGMENT_HEADER));
    // This is the length of the whole stream, not of this chunk.
    Put32(d + 4, length);
    Put32(d + 8, reference);
    // Segment index in the low four bits, segment count in the next four: the last of 3 segments
    // carries 0x32.
    Put32(d + 12, (index & 0xF) | (segments & 0xF) << 4);
    Put32(d + 16, 0);
    std::memcpy(d + 20, stream + offset, chunk);
    status = (LONG)wmi_unified_cmd_send(wmi, buf, padded + 20, WMI_PDEV_UTF_CMDID);
    if (status != 0) break;
  }
  // Also reached after a failed send, so the next stream gets a new reference. It wraps from 255
  // to 0.
  InterlockedExchange(&g_message_reference, (LONG)((reference + 1) & 0xFF));
  return status;
}

LONG ol_cvn_utf_send(ol_cvn_softc* scn, const UCHAR* stream, ULONG length) {
  if (scn->utf_trace_level != 0) ol_cvn_utf_dump_stream(0, stream, length, scn->utf_trace_level);
  // The old answer is dropped before the send; clearing the length afterwards could wipe out a
  // quick reply.
  InterlockedExchange(&scn->utf_response_len, 0);
  return wmi_unified_pdev_utf_cmd(scn->wmi_handle, stream, length);
}

LONG ol_cvn_utf_get_response(ol_cvn_softc* scn, PUCHAR out, ULONG room) {
  // The acquire read pairs with the exchange in ol_cvn_utf_segment, so a nonzero length means the
  // bytes it covers are already visible.
  ULONG len = (ULONG)ReadAcquire(&scn->utf_response_len);
  if (len == 0 || scn->utf_response == nullptr) return -1;
  // The reply is a 4-byte length followed by the data. Returning before the length is cleared
  // keeps the response for another try with a larger buffer.
  if (room < len + 4) return -2;
  Put32(out, len);
  std::memcpy(out + 4, scn->utf_response, len);
  if (scn->utf_trace_level != 0) ol_cvn_utf_dump_stream(1, scn->utf_response, len, scn->utf_trace_level);
  // Marks the response as consumed, and only after the copy and the trace have used the buffer.
  InterlockedExchange(&scn->utf_response_len, 0);
  return 0;
}

int ol_cvn_utf_segment(ol_cvn_softc* scn, const UCHAR* data, ULONG length) {
  if (scn == nullptr || data == nullptr) {
    UTF_LOG("Get NULL point message from FW\n");
    return -1;
  }
  // An event shorter than its segment header carries nothing that can be placed.
  if (length < UTF_SEGMENT_HEADER || scn->utf_response == nullptr) return -1;
  ULONG total = Le32(data);
  ULONG info = Le32(data + 8);
  ULONG seq = info & 0xF, count = (info >> 4) & 0xF;
  UTF_LOG("%s: currentSeq:%d, totalNumOfSegments:%d", "ol_cvn_utf_event", seq, count);
  // Segment 0 starts a new answer and discards what an unfinished one had collected.
  if (seq == 0) {
    scn->utf_expected_seq = 0;
    scn->utf_write_offset = 0;
  } else if (seq != scn->utf_expected_seq) {
    UTF_LOG("Mismatch in expecting seq expected Seq %d got seq %d\n", scn->utf_expected_seq, seq);
  }
  scn->utf_last_seq = (UCHAR)seq;
  ULONG chunk = length - UTF_SEGMENT_HEADER;
  ULONG room = UTF_RESPONSE_SIZE - scn->utf_write_offset;
  // Keeps the copy inside the buffer: with 2000 of 2048 bytes written, a chunk of 100 is cut to
  // 48.
  if (chunk > room) chunk = room;
  std::memcpy(scn->utf_response + scn->utf_write_offset, data + UTF_SEGMENT_HEADER, chunk);
  scn->utf_write_offset += chunk;
  scn->utf_expected_seq = (UCHAR)(scn->utf_expected_seq + 1);
  // The expected number was just advanced, so it equals the count after the last segment: with 3
  // segments, after number 2.
  if (scn->utf_expected_seq == count) {
    if (scn->utf_write_offset != total) {
      UTF_LOG("All segs received total len mismatch .. len %d total len %d\n", scn->utf_write_offset, total);
    }
    // Publishes the number of bytes actually stored, not the total the firmware announced. It has
    // to follow the copy, because readers take a nonzero length as a complete answer.
    InterlockedExchange(&scn->utf_response_len, (LONG)scn->utf_write_offset);
  }
  return 0;
}

int ol_cvn_utf_event(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    UTF_LOG("Get NULL point message from FW\n");
    return -1;
  }
  // The parameter's count is used as the event's length in bytes.
  return ol_cvn_utf_segment(scn, (const UCHAR*)params[0].data, params[0].count);
}

// ----- Radio-test commands -------------------------------------------------------------------------------------------

NTSTATUS ol_cvn_radio_test_cmd(NIC_DEV* osdev, const UCHAR* request, ULONG request_len, PUCHAR out, PULONG out_len) {
  if (request == nullptr || request_len < 4) return STATUS_INVALID_PARAMETER;
  ol_cvn_softc* scn = ScnOf(osdev);
  // The caller's room is saved here because *out_len is later overwritten with the reply length.
  const ULONG room = out != nullptr ? *out_len : 0;
  // Reads a 32-bit field only if the request reaches its end; field(12) needs at least 16 bytes.
  auto field = [&](ULONG offset, PULONG value) {
    if (request_len < offset + 4) return FALSE;
    *value = Le32(request + offset);
    return TRUE;
  };
  // Keeps a missing output buffer and one that is too small apart, with a status for each.
  auto needOutput = [&]() -> NTSTATUS {
    if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (room < 4) return (NTSTATUS)0xC0010014;
    return STATUS_SUCCESS;
  };
  ULONG command = Le32(request);
  ULONG a = 0, b = 0;
  switch (command) {
    case RADIO_TEST_UTF_CMD: {
      if (!field(4, &a) || scn == nullptr) return STATUS_INVALID_PARAMETER;
      ULONG n = a & 0xFFFF;
      // The field check above guarantees at least 8 bytes, so the subtraction cannot wrap. A
      // 20-byte request that claims 100 bytes sends the 12 it holds.
      if (n > request_len - 8) n = request_len - 8;
      LONG counter = InterlockedIncrement(&g_cmd_counter);
      MTT_LOG("MTT2 CMD(%08X, %04d)==>\n", counter, a);
      return ol_cvn_utf_send(scn, request + 8, n) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    case RADIO_TEST_UTF_RSP: {
      if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if (scn == nullptr) return STATUS_UNSUCCESSFUL;
      LONG r = ol_cvn_utf_get_response(scn, out, room);
      // This status tells the caller to come back with a larger buffer; the response is still
      // waiting.
      if (r == -2) return (NTSTATUS)0xC0010014;
      if (r != 0) return STATUS_UNSUCCESSFUL;
      // ol_cvn_utf_get_response put the length in front of the data, so the reply size is taken
      // from there.
      ULONG len = Le32(out);
      *out_len = len + 4;
      LONG counter = InterlockedIncrement(&g_evt_counter);
      MTT_LOG("MTT2 EVT(%08X, %04d)<==\n", counter, len);
      return STATUS_SUCCESS;
    }
    case RADIO_TEST_REG_READ: {
      NTSTATUS s = needOutput();
      if (s != STATUS_SUCCESS) return s;
      if (!field(8, &a) || !diag_reg_offset_ok(osdev, a)) return STATUS_INVALID_PARAMETER;
      MTT_LOG("MTT2 REG READ: addr: %08X, req_len: %d, buf_len: %d.\n", a, 4, room);
      Put32(out, diag_reg_read(osdev, a));
      *out_len = 4;
      return STATUS_SUCCESS;
    }
    case RADIO_TEST_REG_WRITE:
      if (!field(8, &a) || !field(12, &b) || !diag_reg_offset_ok(osdev, a)) return STATUS_INVALID_PARAMETER;
      MTT_LOG("MTT2 REG WRITE: addr: %08X, req_len: %d, content: %08X.\n", a, 4, b);
      diag_reg_write(osdev, a, b);
      // The read-back forces a posted write out to the device before success is reported.
      diag_reg_read(osdev, a);
      return STATUS_SUCCESS;
    case RADIO_TEST_FW_DOWNLOAD:
      if (!field(8, &a)) return STATUS_INVALID_PARAMETER;
      MTT_LOG("MTT2: FW DL requested, flags: %08X.\n", a);
      return ol_cvn_download_firmware(scn) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    case RADIO_TEST_PCI_READ: {
      NTSTATUS s = needOutput();
      if (s != STATUS_SUCCESS) return s;
      if (!field(8, &a) || !diag_pci_range_ok(a, 4)) return STATUS_INVALID_PARAMETER;
      if (SurpriseRemoved(osdev)) return STATUS_SUCCESS;
      NdisMGetBusData(osdev->NdisHandle, PCI_WHICHSPACE_CONFIG, a, out, 4);
      return STATUS_SUCCESS;
    }
    case RADIO_TEST_PCI_WRITE:
      if (SurpriseRemoved(osdev)) return STATUS_SUCCESS;
      // The checks run left to right: field(12) proves 16 bytes are present, so request_len - 16
      // cannot wrap, and the data length must then fit both the request and the configuration
      // space.
      if (!field(8, &a) || !field(12, &b) || b > request_len - 16 || !diag_pci_range_ok(a, b)) {
        return STATUS_INVALID_PARAMETER;
      }
      NdisMSetBusData(osdev->NdisHandle, PCI_WHICHSPACE_CONFIG, a, (PVOID)(request + 16), b);
      return STATUS_SUCCESS;
    case RADIO_TEST_INIT_STATUS: {
      NTSTATUS s = needOutput();
      if (s != STATUS_SUCCESS) return s;
      MTT_LOG("MTT2: get init status requested.\n");
      Put32(out, scn != nullptr && __atomic_load_n(&scn->device_attached, __ATOMIC_SEQ_CST) ? 1 : 0);
      return STATUS_SUCCESS;
    }
    default:
      MTT_LOG("MTT2: Not supported\n");
      return STATUS_NOT_SUPPORTED;
  }
}

// ----- Self test -----------------------------------------------------------------------------------------------------

VOID ftm_wlan_SelfTestTimer(PVOID, PVOID context, PVOID, PVOID) {
  auto* nic = (PNIC)context;
  FtmIndicateSelfTestResult(nic->sc_osdev->Adapter, 0);
  // Whoever takes the timer out of the NIC frees it (a new start may already have).
  auto timer = (PMP_TIMER)InterlockedExchangePointer((PVOID*)&nic->SelfTestTimer, nullptr);
  // The atomic exchange hands the timer to one party only; null means a new start already took it.
  if (timer != nullptr) {
    MpTimerCancel(&timer);
    MpTimerFree(&timer);
  }
}

NTSTATUS ftm_wlan_DoSelfTest(ftm_self_test_record* record, PNIC nic, ULONG port) {
  const NTSTATUS failed = (NTSTATUS)0xFFFFFFFFu;
  if (nic == nullptr || nic->sc_osdev == nullptr) {
    MTT_LOG("%s: Adapter is NULL ", "ftm_wlan_DoSelfTest");
    return failed;
  }
  // The port number has to fit in 16 bits.
  if (port >= 0x10000) {
    MTT_LOG("%s: Port number is too big: %u", "ftm_wlan_DoSelfTest", port);
    return failed;
  }
  if (record == nullptr) {
    MTT_LOG("SelfTest request BUFFER IS NULL");
    return failed;
  }
  // Types count from 1 and the array from 0, so type 2 sets slot 1. Other types skip the flag and
  // the wait, yet still start the timer.
  if (record->type == 1 || record->type == 2) {
    nic->SelfTestStarted[record->type - 1] = 1;
    // The argument is in microseconds, so this waits half a second and requires a caller at
    // PASSIVE_LEVEL.
    NdisMSleep(500000);
  }
  // A start frees the timer of an earlier one before making its own.
  auto earlier = (PMP_TIMER)InterlockedExchangePointer((PVOID*)&nic->SelfTestTimer, nullptr);
  if (earlier != nullptr) MpTimerFree(&earlier);
  // The initialisation must succeed before the timer is set; a zero return from MpTimerSet counts
  // as failure too.
  if (MpTimerInit(nic->sc_osdev, &nic->SelfTestTimer, ftm_wlan_SelfTestTimer, nic) != NDIS_STATUS_SUCCESS ||
      MpTimerSet(&nic->SelfTestTimer, 10) == 0) {
    MTT_LOG("%s:: FTM: Self Timer Init failed\n", "ftm_wlan_DoSelfTest");
    return failed;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ftm_wlan_Query_SelfTest(ftm_self_test_record* record, PNIC nic) {
  if (nic == nullptr) {
    MTT_LOG("%s: Adapter is NULL ", "ftm_wlan_Query_SelfTest");
    return (NTSTATUS)0xFFFFFFFFu;
  }
  if (record->type == 1 || record->type == 2) {
    record->zero = 0;
    // Reports that ftm_wlan_DoSelfTest was run for this type, not that the test has finished.
    record->result = nic->SelfTestStarted[record->type - 1] != 0 ? 1 : 0;
    return STATUS_SUCCESS;
  }
  MTT_LOG("%s: Selftest type not supported", "ftm_wlan_Query_SelfTest");
  return STATUS_NOT_SUPPORTED;
}
