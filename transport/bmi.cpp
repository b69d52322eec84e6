// Bootloader messages over the BMI exchange.
#include "transport/bmi.h"

#include <cstring>
#include <initializer_list>

#include "core/log.h"
#include "transport/hif_pci.h"

// Builds boot-loader requests as little runs of 32-bit words in a shared command buffer, hands
// them to HIFExchangeBMIMsg and copies replies out of a shared response buffer. BMIInit must run
// first, since it supplies both buffers and clears bmiDone; BMIDone ends the phase, after which
// Open turns requests away. Fixed-size requests go through Command, bulk transfers loop over
// chunks, and both rely on Exchange to judge the result. Nothing here locks the two buffers, so
// requests on one device must not overlap.
ULONG bmi_debug_mask = 0x1;

namespace {

#define BMI_ERR(...)                                                              \
  do {                                                                           \
    if (bmi_debug_mask & 0x1) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__);      \
  } while (0)
// Bit 8 is clear in the default mask of 0x1, so traces appear only after the mask is changed, for
// example to 0x101. The arguments are not evaluated while the bit is off.
#define BMI_TRACE(...)                                                            \
  do {                                                                           \
    if (bmi_debug_mask & 0x100) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__);    \
  } while (0)

constexpr int kOk = 0;
constexpr int kFail = -1;

// Stores the word in host byte order and moves the offset on by 4. There is no bounds check, so
// callers must keep the whole message within BMI_BUFFER_SIZE.
VOID PutWord(PUCHAR buf, ULONG* offset, ULONG value) {
  std::memcpy(buf + *offset, &value, 4);
  *offset += 4;
}

// The BMI fields with both buffers, or null (and "disallowed") once done.
ol_bmi_state* Open(ol_cvn_softc* scn, const char* disallowed) {
  // Null has three causes: no state, BMI already done, or a missing buffer. Only the second is
  // logged, and callers turn all of them into kFail.
  ol_bmi_state* s = ol_cvn_bmi_state(scn);
  if (s == nullptr) return nullptr;
  if (s->bmiDone) {
    BMI_ERR("%s", disallowed);
    return nullptr;
  }
  if (s->pBMICmdBuf == nullptr || s->pBMIRspBuf == nullptr) return nullptr;
  return s;
}

// Exchanges the command buffer's first `length` bytes; with a response of `expected` bytes, TRUE only when at
// least that many arrived (a shorter answer would leave stale bytes in the caller's data).
BOOLEAN Exchange(hif_device* hif, ol_bmi_state* s, ULONG length, ULONG expected) {
  ULONG received = 0;
  // With nothing expected, both the response buffer and the length pointer are passed as null, so
  // the exchange is a pure write.
  NTSTATUS status = HIFExchangeBMIMsg(hif, s->pBMICmdBuf, length, expected != 0 ? s->pBMIRspBuf : nullptr,
                                      expected != 0 ? &received : nullptr, 0);
  if (status != 0) return FALSE;
  // The upper bound rejects a reported length larger than the response buffer. A read of 88 bytes
  // therefore passes with 88 to 268 received and fails with 87.
  return expected == 0 || (received >= expected && received <= BMI_BUFFER_SIZE);
}

// A message of `count` words; with `answer`, a 4-byte response is expected and stored there. FALSE (and the
// error line) when the exchange fails.
BOOLEAN Command(hif_device* hif, ol_bmi_state* s, std::initializer_list<ULONG> words, ULONG* answer,
                const char* error) {
  std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
  ULONG off = 0;
  // The list order is the order of the words in the message, so the command id has to come first.
  for (ULONG w : words) PutWord(s->pBMICmdBuf, &off, w);
  if (!Exchange(hif, s, off, answer != nullptr ? 4 : 0)) {
    BMI_ERR("%s", error);
    return FALSE;
  }
  // Reached only after at least 4 bytes arrived; on failure the caller's variable keeps its old
  // value.
  if (answer != nullptr) std::memcpy(answer, s->pBMIRspBuf, 4);
  return TRUE;
}

// Write-style message: id, address, length, data (padded to 4), in chunks of `max_chunk`. `advance` moves the
// address with each chunk.
int SendChunks(hif_device* hif, ol_bmi_state* s, ULONG id, ULONG address, const UCHAR* data, ULONG length,
               BOOLEAN advance) {
  ULONG pos = 0;
  while (pos < length) {
    // The 12-byte header plus a full 244-byte chunk makes a 256-byte message, which fits the
    // 268-byte buffer. A length of 0 never enters the loop and counts as success.
    ULONG chunk = length - pos < BMI_WRITE_CHUNK_MAX ? length - pos : BMI_WRITE_CHUNK_MAX;
    ULONG padded = chunk;
    // Since 244 is a multiple of 4, only the last chunk can need padding. For 250 bytes the chunks
    // are 244 and 6, and the 6 are sent as 8.
    if (chunk < BMI_WRITE_CHUNK_MAX && (chunk & 3) != 0) padded = (chunk + 3) & ~3u;
    // This clearing also provides the zero pad bytes; without it the padding would carry data from
    // the previous chunk.
    std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
    ULONG off = 0;
    PutWord(s->pBMICmdBuf, &off, id);
    PutWord(s->pBMICmdBuf, &off, address);
    PutWord(s->pBMICmdBuf, &off, padded);
    std::memcpy(s->pBMICmdBuf + off, data + pos, chunk);
    if (!Exchange(hif, s, off + padded, 0)) {
      BMI_ERR("Unable to write to the device\n");
      return kFail;
    }
    // Position and address move by the real byte count, not the padded one, so they stay in step
    // with the source data.
    pos += chunk;
    if (advance) address += chunk;
  }
  return kOk;
}

}  // namespace



int BMIInit(hif_device*, ol_cvn_softc* scn) {
  ol_bmi_state* s = ol_cvn_bmi_state(scn);
  if (s == nullptr) return kFail;
  s->bmiDone = 0;
  // A buffer that already exists is reused, so calling this again allocates only what is missing.
  // If the second allocation fails, the first buffer stays in the state for a later BMIInit or
  // BMICleanup.
  if (s->pBMICmdBuf == nullptr) {
    s->pBMICmdBuf = (PUCHAR)hif_alloc_dma_mem(nullptr, BMI_BUFFER_SIZE, &s->BMICmdBuf_pa);
    if (s->pBMICmdBuf == nullptr) return kFail;
    std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
  }
  if (s->pBMIRspBuf == nullptr) {
    s->pBMIRspBuf = (PUCHAR)hif_alloc_dma_mem(nullptr, BMI_BUFFER_SIZE, &s->BMIRspBuf_pa);
    if (s->pBMIRspBuf == nullptr) return kFail;
    std::memset(s->pBMIRspBuf, 0, BMI_BUFFER_SIZE);
  }
  return kOk;
}

VOID BMICleanup(hif_device*, ol_cvn_softc* scn) {
  ol_bmi_state* s = ol_cvn_bmi_state(scn);
  if (s == nullptr) return;
  if (s->pBMICmdBuf != nullptr) hif_free_dma_mem(nullptr, BMI_BUFFER_SIZE, s->pBMICmdBuf, s->BMICmdBuf_pa);
  if (s->pBMIRspBuf != nullptr) hif_free_dma_mem(nullptr, BMI_BUFFER_SIZE, s->pBMIRspBuf, s->BMIRspBuf_pa);
  // Clearing the pointers makes a repeated cleanup harmless, makes Open refuse further requests
  // and lets BMIInit allocate afresh.
  s->pBMICmdBuf = s->pBMIRspBuf = nullptr;
  s->BMICmdBuf_pa = s->BMIRspBuf_pa = 0;
}

int BMIDone(hif_device* hif, ol_cvn_softc* scn) {
  ol_bmi_state* s = ol_cvn_bmi_state(scn);
  if (s == nullptr) return kFail;
  // Open is not used here because a repeated call has to report success, whereas Open would give
  // null.
  if (s->bmiDone) {
    BMI_ERR("BMIDone skipped\n");
    return kOk;
  }
  BMI_TRACE("BMI Done: Enter (device: 0x%p)\n", hif);
  // Set before the exchange, so other requests are refused from here on even if the final message
  // fails. In that case the buffers are kept, as cleanup follows only a successful exchange.
  s->bmiDone = 1;
  if (s->pBMICmdBuf == nullptr) return kFail;
  std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
  ULONG off = 0;
  PutWord(s->pBMICmdBuf, &off, BMI_DONE);
  if (!Exchange(hif, s, off, 0)) {
    BMI_ERR("Unable to write to the device\n");
    return kFail;
  }
  BMICleanup(hif, scn);
  BMI_TRACE("BMI Done: Exit\n");
  return kOk;
}

int BMIGetTargetInfo(hif_device* hif, bmi_target_info* info, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "BMI Get Target Info Command disallowed\n");
  if (s == nullptr || info == nullptr) return kFail;
  std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
  std::memset(s->pBMIRspBuf, 0, BMI_BUFFER_SIZE);
  ULONG off = 0;
  PutWord(s->pBMICmdBuf, &off, BMI_GET_TARGET_INFO);
  ULONG received = 0;
  // Calls the exchange directly instead of through Exchange, because a reply of any length is
  // accepted here.
  if (HIFExchangeBMIMsg(hif, s->pBMICmdBuf, off, s->pBMIRspBuf, &received, 0) != 0) {
    BMI_ERR("Unable to get target information from the device\n");
    return kFail;
  }
  std::memset(info, 0, sizeof(*info));
  // At most 12 bytes are copied over the zeroed structure. A reply of 8 bytes fills the first two
  // fields and leaves target_type at 0.
  std::memcpy(info, s->pBMIRspBuf, received < BMI_TARGET_INFO_SIZE ? received : BMI_TARGET_INFO_SIZE);
  return kOk;
}

int BMIReadMemory(hif_device* hif, ULONG address, PUCHAR buffer, ULONG length, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || (buffer == nullptr && length != 0)) return kFail;
  BMI_TRACE("BMI Read Memory: Enter (device: 0x%p, address: 0x%x, length: %d)\n", hif, address, length);
  std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
  std::memset(s->pBMIRspBuf, 0, BMI_BUFFER_SIZE);
  ULONG pos = 0;
  while (pos < length) {
    // A read of 600 bytes becomes requests for 256, 256 and 88. If a later one fails, the chunks
    // already copied remain in the caller's buffer.
    ULONG chunk = length - pos < BMI_READ_CHUNK_MAX ? length - pos : BMI_READ_CHUNK_MAX;
    std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
    ULONG off = 0;
    PutWord(s->pBMICmdBuf, &off, BMI_READ_MEMORY);
    PutWord(s->pBMICmdBuf, &off, address);
    PutWord(s->pBMICmdBuf, &off, chunk);
    if (!Exchange(hif, s, off, chunk)) {
      BMI_ERR("Unable to read from the device\n");
      return kFail;
    }
    std::memcpy(buffer + pos, s->pBMIRspBuf, chunk);
    pos += chunk;
    address += chunk;
  }
  BMI_TRACE("BMI Read Memory: Exit\n");
  return kOk;
}

int BMIWriteMemory(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || (data == nullptr && length != 0)) return kFail;
  BMI_TRACE("BMI Write Memory: Enter (device: 0x%p, address: 0x%x, length: %d)\n", hif, address, length);
  if (SendChunks(hif, s, BMI_WRITE_MEMORY, address, data, length, TRUE) != kOk) return kFail;
  BMI_TRACE("BMI Write Memory: Exit\n");
  return kOk;
}

int BMISignStreamStart(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || (data == nullptr && length != 0)) return kFail;
  BMI_TRACE("BMI SIGN Stream Start: Enter (device: 0x%p, address: 0x%x, length: %d)\n", hif, address, length);
  // Passing FALSE repeats the same address in each chunk's header, unlike BMIWriteMemory, where it
  // advances with the data.
  if (SendChunks(hif, s, BMI_SIGN_STREAM_START, address, data, length, FALSE) != kOk) return kFail;
  BMI_TRACE("BMI SIGN Stream Start: Exit\n");
  return kOk;
}

int BMIExecute(hif_device* hif, ULONG address, ULONG* param, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || param == nullptr) return kFail;
  BMI_TRACE("BMI Execute: Enter (device: 0x%p, address: 0x%x, param: %d)\n", hif, address, *param);
  // param is both input and output: its value is read into the message first, then replaced by the
  // 4-byte answer once the exchange succeeds.
  if (!Command(hif, s, {BMI_EXECUTE, address, *param}, param, "Unable to read from the device\n")) return kFail;
  BMI_TRACE("BMI Execute: Exit (param: %d)\n", *param);
  return kOk;
}

int BMISetAppStart(hif_device* hif, ULONG address, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr) return kFail;
  BMI_TRACE("BMI Set App Start: Enter (device: 0x%p, address: 0x%x)\n", hif, address);
  if (!Command(hif, s, {BMI_SET_APP_START, address}, nullptr, "Unable to write to the device\n")) return kFail;
  BMI_TRACE("BMI Set App Start: Exit\n");
  return kOk;
}

int BMIReadSOCRegister(hif_device* hif, ULONG address, ULONG* value, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || value == nullptr) return kFail;
  BMI_TRACE("BMI Read SOC Register: Enter (device: 0x%p, address: 0x%x)\n", hif, address);
  if (!Command(hif, s, {BMI_READ_SOC_REGISTER, address}, value, "Unable to read from the device\n")) return kFail;
  BMI_TRACE("BMI Read SOC Register: Exit (value: %d)\n", *value);
  return kOk;
}

int BMIWriteSOCRegister(hif_device* hif, ULONG address, ULONG value, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr) return kFail;
  BMI_TRACE("BMI Write SOC Register: Enter (device: 0x%p, address: 0x%x, param: %d)\n", hif, address, value);
  return Command(hif, s, {BMI_WRITE_SOC_REGISTER, address, value}, nullptr, "Unable to write to the device\n") ? kOk
                                                                                                           : kFail;
}

int BMILZStreamStart(hif_device* hif, ULONG address, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr) return kFail;
  BMI_TRACE("BMI LZ Stream Start: Enter (device: 0x%p, address: 0x%x)\n", hif, address);
  if (!Command(hif, s, {BMI_LZ_STREAM_START, address}, nullptr, "Unable to Start LZ Stream to the device\n")) {
    return kFail;
  }
  BMI_TRACE("BMI LZ Stream Start: Exit\n");
  return kOk;
}

int BMILZData(hif_device* hif, const UCHAR* data, ULONG length, ol_cvn_softc* scn) {
  ol_bmi_state* s = Open(scn, "Command disallowed\n");
  if (s == nullptr || (data == nullptr && length != 0)) return kFail;
  BMI_TRACE("BMI Send LZ Data: Enter (device: 0x%p, length: %d)\n", hif, length);
  ULONG pos = 0;
  while (pos < length) {
    // The header is only 8 bytes, as no address is sent, so a 248-byte chunk again gives a
    // 256-byte message. Nothing is padded here; a length that is not a multiple of 4 goes out as
    // it is.
    ULONG chunk = length - pos < BMI_LZ_CHUNK_MAX ? length - pos : BMI_LZ_CHUNK_MAX;
    std::memset(s->pBMICmdBuf, 0, BMI_BUFFER_SIZE);
    ULONG off = 0;
    PutWord(s->pBMICmdBuf, &off, BMI_LZ_DATA);
    PutWord(s->pBMICmdBuf, &off, chunk);
    std::memcpy(s->pBMICmdBuf + off, data + pos, chunk);
    if (!Exchange(hif, s, off + chunk, 0)) {
      BMI_ERR("Unable to write to the device\n");
      return kFail;
    }
    pos += chunk;
  }
  BMI_TRACE("BMI LZ Data: Exit\n");
  return kOk;
}

int BMIFastDownload(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn) {
  if (BMILZStreamStart(hif, address, scn) != kOk) return kFail;
  // Splits off the part made of whole words. For 10 bytes, whole is 8 and the remaining 2 go out
  // in a separate 4-byte message; for 3 bytes, whole is 0 and only that last message is sent.
  ULONG whole = length & ~3u;
  if (whole != 0 && BMILZData(hif, data, whole, scn) != kOk) return kFail;
  if (length != whole) {
    // The zero initialisation pads the tail, so bytes past the end of the caller's data are never
    // read.
    UCHAR last[4] = {};
    std::memcpy(last, data + whole, length - whole);
    if (BMILZData(hif, last, 4, scn) != kOk) return kFail;
  }
  // A second stream start, with address 0, follows only when all the data was sent, and its result
  // becomes the result of the download.
  return BMILZStreamStart(hif, 0, scn);
}
