// Transmit-beamforming capture and upload reports kept for diagnostics, and the P2P group owner's power save: the
// notice-of-absence and opportunistic power-save commands, and the firmware's NoA information turned into the P2P
// engine's NoA record.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_beacon.h"
#include "offload/ol_log.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"

namespace {

// A report: its length and up to 2048 bytes.
struct TxbfBuffer {
  // Store caps this at OL_TXBF_DATA_MAX, so readers may use it as the bound for `data`.
  ULONG len;
  UCHAR data[OL_TXBF_DATA_MAX];
};
static_assert(sizeof(TxbfBuffer) == 2052, "length word and data");

// One pair of buffers serves every radio, and each new report overwrites the previous one of its
// kind.
TxbfBuffer* g_capture = nullptr;
TxbfBuffer* g_upload = nullptr;

constexpr ULONG kNoaDescriptorBytes = 20;
constexpr ULONG kMaxNoaDescriptors = 2;

using namespace ol_wire;

// Hands out the live buffer, not a copy: the bytes change with the next report and the pointer
// dies at detach. Either output may be null, and a missing buffer reads as null with length zero.
void Query(TxbfBuffer* b, const UCHAR** data, ULONG* len) {
  if (data != nullptr) *data = b != nullptr ? b->data : nullptr;
  if (len != nullptr) *len = b != nullptr ? b->len : 0;
}
void CaptureQuery(ieee80211_radio*, const UCHAR** data, ULONG* len) { Query(g_capture, data, len); }
void UploadQuery(ieee80211_radio*, const UCHAR** data, ULONG* len) { Query(g_upload, data, len); }

// The bytes as "%02X " with a line per 32 (the upload report's lines begin with their offset).
void Dump(const UCHAR* data, ULONG len, bool offsets) {
  // Exactly a full upload line: 23 characters of prefix, 32 times 3 for the bytes, and the
  // terminator make 120.
  char line[32 * 3 + 24];
  size_t at = 0;
  for (ULONG i = 0; i < len; i++) {
    if (i % 32 == 0 && offsets) at = (size_t)std::snprintf(line, sizeof(line), "Uploadh_data: %6d   ", i);
    at += (size_t)std::snprintf(line + at, sizeof(line) - at, "%02X ", data[i]);
    // Flushes full lines and the shorter last one: 40 bytes print as 32 and 8, and an empty report
    // prints nothing.
    if (i % 32 == 31 || i + 1 == len) {
      OL_LOG("%s\n", line);
      at = 0;
      line[0] = '\0';
    }
  }
}

void Store(TxbfBuffer* b, const UCHAR* data, ULONG len) {
  if (b == nullptr) return;
  if (len > OL_TXBF_DATA_MAX) len = OL_TXBF_DATA_MAX;
  b->len = len;
  // An empty report may come with a null data pointer, which must not reach memcpy.
  if (len != 0) std::memcpy(b->data, data, len);
}

}  // namespace

// Can be called again: buffers that already exist are kept. If only the first allocation succeeds,
// it stays for a later attach or for detach to free.
VOID ol_cvn_txbf_attach(ol_cvn_softc* scn) {
  OL_LOG("%s: called\n", "ol_cvn_txbf_attach");
  if (g_capture == nullptr) {
    g_capture = (TxbfBuffer*)MpAllocateMemory(nullptr, sizeof(TxbfBuffer), OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
    if (g_capture != nullptr) g_capture->len = 0;
  }
  if (g_capture != nullptr && g_upload == nullptr) {
    g_upload = (TxbfBuffer*)MpAllocateMemory(nullptr, sizeof(TxbfBuffer), OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
    if (g_upload != nullptr) g_upload->len = 0;
  }
  // Queries and event handlers are installed only once both buffers exist.
  if (g_capture == nullptr || g_upload == nullptr) return;
  scn->radio.ic_get_txbf_capture = CaptureQuery;
  scn->radio.ic_get_txbf_upload = UploadQuery;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_UPLOADH_EVENTID, wmi_unified_uploadh_event_handler, nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_CAPTUREH_EVENTID, wmi_unified_captureh_event_handler,
                                     nullptr);
}

// Clearing the pointers after the free makes later queries return nothing and later reports get
// dropped by Store.
VOID ol_cvn_txbf_detach(ol_cvn_softc*) {
  OL_LOG("%s: called\n", "ol_cvn_txbf_detach");
  if (g_capture != nullptr) MpFreeMemory(g_capture);
  if (g_upload != nullptr) MpFreeMemory(g_upload);
  g_capture = g_upload = nullptr;
}

int wmi_unified_uploadh_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return (int)0xFFFFFFFF;
  }
  const UCHAR* data = (const UCHAR*)params[1].data;
  // The length the firmware claims is cut to the bytes that came with the event: a claim of 3000
  // with 512 carried stores 512.
  ULONG len = Get((const UCHAR*)params[0].data + 4);
  const ULONG carried = data != nullptr ? params[1].count : 0;
  if (len > carried) len = carried;
  OL_LOG("%s: data=%p, datalen=%d\n", "wmi_unified_uploadh_event_handler", (const void*)data, len);
  Dump(data, len, true);
  Store(g_upload, data, len);
  return 0;
}

// Takes its length from the event's `len` argument rather than from a word inside the report. An
// event without data is ignored and returns 0, where the upload handler returns an error.
int wmi_unified_captureh_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG len, PVOID) {
  if (params == nullptr || params[0].data == nullptr) return 0;
  // The report is the event's one structure: never more than the structure holds.
  constexpr ULONG kCaptureBytes = 16;
  const UCHAR* data = (const UCHAR*)params[0].data;
  if (len > kCaptureBytes) len = kCaptureBytes;
  OL_LOG("%s: data=%p, datalen=%d\n", "wmi_unified_captureh_event_handler", (const void*)data, len);
  Dump(data, len, false);
  Store(g_capture, data, len);
  return 0;
}

// ----- P2P group owner's power save --------------------------------------------------------------------------------

ULONG ol_cvn_p2p_go_noa_send(ieee80211_vap* vap, LONG n, const UCHAR* descriptors) {
  const char* fn = "ol_cvn_set_p2p_go_noa";
  // Zero descriptors is valid and needs no pointer. Rejecting negative counts here also keeps the
  // unsigned size calculation below from wrapping.
  if (n < 0 || n > (LONG)kMaxNoaDescriptors || (n != 0 && descriptors == nullptr)) {
    OL_LOG("%s: invalid NOA parameter \n", fn);
    return 0xFFFFFFFFu;
  }
  ol_cvn_softc* scn = ol_vap_scn(vap);
  // Sixteen fixed bytes, a four-byte array header and 20 per descriptor add up to (n + 1) * 20, so
  // one takes 40 and two take 60. With none, the array header is left out too.
  const ULONG len = n == 0 ? 16u : ((ULONG)n + 1) * kNoaDescriptorBytes;
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, len);
  if (buf == nullptr) {
    OL_LOG("%s: buf alloc failed\n", fn);
    return 0xC000009Au;
  }
  PUCHAR d = buf->data;
  // The length in a header excludes the header word itself, hence 12 for a 16-byte structure.
  Put(d, WMITLV_SET_HDR(0xD7, 12));
  Put(d + 4, ol_cvn_vap(vap)->vdev_id);
  Put(d + 8, n != 0 ? 1u : 0u);
  Put(d + 12, (ULONG)n);
  OL_LOG("%s: p2p_noa num_noa_attr %d \n", fn, n);
  if (n != 0) {
    Put(d + 16, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, kNoaDescriptorBytes * (ULONG)n));
    for (LONG k = 0; k < n; k++) {
      const UCHAR* s = descriptors + 16 * k;
      // Source entries are 16 bytes apart, but each gains a header word in the command: the second
      // is read at 16 and written at 40.
      PUCHAR o = d + 20 + kNoaDescriptorBytes * k;
      Put(o, WMITLV_SET_HDR(0x59, 16));
      // Only the first byte of the caller's leading word is used; the three after it are ignored.
      Put(o + 4, s[0]);
      Put(o + 8, Get(s + 4));
      Put(o + 12, Get(s + 8));
      Put(o + 16, Get(s + 12));
      OL_LOG("%s: p2p_noa %d (%x, %x, %x, %x)\n", fn, k, s[0], Get(s + 4), Get(s + 8), Get(s + 12));
    }
  }
  const ULONG res = wmi_unified_cmd_send(scn->wmi_handle, buf, len, WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID);
  OL_LOG("%s: res %d\n", fn, res);
  // Any send failure becomes 0xFFFFFFFF, the same value as a bad parameter; a failed buffer
  // allocation has its own code.
  return res == 0 ? 0u : 0xFFFFFFFFu;
}

ULONG ol_cvn_p2p_go_oppps_send(ieee80211_vap* vap, ULONG enable, ULONG ctwindow) {
  const char* fn = "ol_cvn_set_p2p_go_oppps";
  ol_cvn_softc* scn = ol_vap_scn(vap);
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 12);
  if (buf == nullptr) {
    OL_LOG("%s: buf alloc failed\n", fn);
    return 0xC000009Au;
  }
  Put(buf->data, WMITLV_SET_HDR(0xD6, 8));
  Put(buf->data + 4, ol_cvn_vap(vap)->vdev_id);
  // Bit 0 is the enable flag and bits 1 to 7 the window: enabled with a window of 10 gives 1 + 20
  // = 21. Larger windows lose their high bits, so 200 is sent as 72.
  Put(buf->data + 8, (enable != 0 ? 1u : 0u) | ((ctwindow & 0x7Fu) << 1));
  OL_LOG("%s: p2p_oppps (%d, %d)\n", fn, enable, ctwindow);
  const ULONG res = wmi_unified_cmd_send(scn->wmi_handle, buf, 12, WMI_P2P_SET_OPPPS_PARAM_CMDID);
  OL_LOG("%s: res %d\n", fn, res);
  return res == 0 ? 0u : 0xFFFFFFFFu;
}

// Unpacks untyped arguments, so callers must pass exactly a LONG and then a pointer. The unsigned
// result is widened without sign: with a 64-bit LONG_PTR, failure arrives as 4294967295, not -1,
// so test for nonzero.
LONG_PTR ol_cvn_set_p2p_go_noa(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  const LONG n = va_arg(ap, LONG);
  const UCHAR* descriptors = va_arg(ap, const UCHAR*);
  va_end(ap);
  return (LONG_PTR)ol_cvn_p2p_go_noa_send((ieee80211_vap*)vap, n, descriptors);
}

LONG_PTR ol_cvn_set_p2p_go_oppps(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  // Declarators are evaluated left to right, so `enable` is the first argument taken.
  const ULONG enable = va_arg(ap, ULONG), ctwindow = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)ol_cvn_p2p_go_oppps_send((ieee80211_vap*)vap, enable, ctwindow);
}

// Clearing the record first means absent or short information yields a valid record with no
// descriptors. The word at offset 4 packs the rest: 0x020A0500 gives index 5, window byte 10 and
// two descriptors.
VOID ol_cvn_p2p_noa_record(const UCHAR* info, ULONG len, wlan_p2p_noa_record* out) {
  std::memset(out, 0, sizeof(*out));
  if (info == nullptr || len < 8) return;
  const ULONG attrs = Get(info + 4);
  out->index = (UCHAR)(attrs >> 8);
  out->oppps_ctwindow = (UCHAR)(attrs >> 16);
  ULONG n = attrs >> 24;
  // The record holds four descriptors, and only the ones the information carries are read.
  if (n > WLAN_P2P_NOA_DESCRIPTORS) n = WLAN_P2P_NOA_DESCRIPTORS;
  // The early return for lengths under 8 keeps this subtraction from wrapping; 48 bytes leave room
  // for (48 - 8) / 20 = 2.
  if (n > (len - 8) / kNoaDescriptorBytes) n = (len - 8) / kNoaDescriptorBytes;
  out->num_descriptors = (UCHAR)n;
  for (ULONG k = 0; k < n; k++) {
    // The first four bytes of each 20-byte descriptor are skipped.
    const UCHAR* d = info + 8 + kNoaDescriptorBytes * k;
    out->descriptors[k].count = d[4];
    out->descriptors[k].duration = Get(d + 8);
    out->descriptors[k].interval = Get(d + 12);
    out->descriptors[k].start_time = Get(d + 16);
  }
}

// The P2P engine is updated even when the information is missing; it then receives a zeroed
// record. That record lives on this function's stack.
VOID ol_cvn_p2p_go_noa_schedule(ieee80211_vap* vap, const UCHAR* info, ULONG len) {
  wlan_p2p_noa_record noa;
  ol_cvn_p2p_noa_record(info, len, &noa);
  wlan_p2p_go_update_noa_ie(vap, &noa, 0);
}
