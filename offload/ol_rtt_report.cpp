// The firmware's RTT (round-trip time) and OEM reports: measurement, error and capability reports decoded into the
// driver log. Nothing is stored or passed on. Every read stays inside the report: printing stops where it ends,
// whatever counts it carries.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_radio.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/radio_ops.h"

namespace {

using ol_wire::kAllOnes;
// Looked up with three-bit fields that carry no range check of their own, so the table must keep
// eight entries; values 3 to 7 all read as unknown.
constexpr const char* kMeasTypes[8] = {"NULL Frame",    "QoS_NULL Frame", "TMR/TM Frame",  "Unknown Frame",
                                       "Unknown Frame", "Unknown Frame",  "Unknown Frame", "Unknown Frame"};
// The position is the firmware's error code. ol_rtt_error_name repeats the bound 12, so a longer
// table needs that number raised as well.
constexpr const char* kErrors[12] = {
    "RTT_COMMAND_HEADER_ERROR", "RTT_COMMAND_ERROR",        "RTT_MODULE_BUSY",  "RTT_TOO_MANY_STA",
    "RTT_NO_RESOURCE",          "RTT_VDEV_ERROR",           "RTT_TRANSIMISSION_ERROR", "RTT_TM_TIMER_EXPIRE",
    "RTT_FRAME_TYPE_NOSUPPORT", "RTT_TIMER_EXPIRE",         "RTT_CHAN_SWITCH_ERROR",   "RTT_TMR_TRANS_ERROR"};

// The report's bytes with bounded little-endian reads.
struct Report {
  // Points into the event's own buffer and is neither copied nor freed, so a Report must not
  // outlive that buffer.
  const UCHAR* data;
  ULONG len;
  // Subtracts rather than adds, so that a large offset cannot wrap round. With len 20, offset 16
  // and n 4 fit (4 <= 4), while offset 18 does not (4 > 2).
  bool Has(ULONG offset, ULONG n) const { return offset <= len && n <= len - offset; }
  // A word that does not fit reads as 0, just like a real zero; callers that must tell the two
  // apart ask Has first. The memcpy allows unaligned offsets.
  ULONG U32(ULONG offset) const {
    ULONG v = 0;
    if (Has(offset, 4)) std::memcpy(&v, data + offset, 4);
    return v;
  }
  USHORT U16(ULONG offset) const {
    USHORT v = 0;
    if (Has(offset, 2)) std::memcpy(&v, data + offset, 2);
    return v;
  }
  // A 64-bit time: high word first.
  ULONGLONG Time(ULONG offset) const { return (ULONGLONG)U32(offset) << 32 | U32(offset + 4); }
};

// Takes the first TLV only, with its count as the length in bytes. A missing report becomes null
// data, which the callers test before they decode.
Report ReportOf(const wmitlv_param_entry* params) {
  if (params == nullptr || params[0].data == nullptr) return {nullptr, 0};
  return {(const UCHAR*)params[0].data, params[0].count};
}

// Reads six bytes without a check: both callers have already confirmed 12 bytes around the
// address. `indexed` must agree with the format, or the arguments shift by one.
VOID PrintMac(const char* format, ULONG index, const UCHAR* m, bool indexed) {
  if (indexed) {
    OL_LOG(format, index, m[0], m[1], m[2], m[3], m[4], m[5]);
  } else {
    OL_LOG(format, m[0], m[1], m[2], m[3], m[4], m[5]);
  }
}

// The header of a measurement or error report; false when the report is too short to hold it.
bool PrintHeader(const Report& r) {
  if (!r.Has(0, 12)) return false;
  // Bits 0..15 are the request id, 17 the finished flag, 18..20 the measurement type and 21..23
  // the report type. The bits above depend on the type. For example, 0x30480007 is request 7,
  // report type 2, measurement type 2, with 3 peers in the top four bits.
  const ULONG w0 = r.U32(0);
  const ULONG report_type = (w0 >> 21) & 7u, meas_type = (w0 >> 18) & 7u;
  OL_LOG("\n\n==================RTT_FW:Measurement Report====================\n");
  OL_LOG("RTT_HOST:Request ID is:0x%x\n", w0 & 0xFFFFu);
  OL_LOG("RTT_HOST: Report type is %d \n", report_type);
  // An aggregate report has the channel where the others have the peer's address; the addresses
  // follow in its peer records, which PrintAggregate reads.
  if (report_type == 2) {
    OL_LOG("RTT_HOST: %u Peers inside this report\n", w0 >> 28);
    OL_LOG("RTT_HOST: Channel is %u \n", r.U32(4));
    return true;
  }
  OL_LOG("RTT_HOST: Measuremnet Type is %s \n", kMeasTypes[meas_type]);
  PrintMac("RTT_HOST: Request dest_mac is:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n", 0, r.data + 4, false);
  OL_LOG((w0 & (1u << 17)) ? "RTT_HOST: Measurement to this peer has finished\n"
                           : "RTT_HOST: Measurement to this peer has not finished\n");
  if (meas_type == 2) {
    // Of the two-bit status, both 1 and 3 print as a bad CFR.
    const ULONG status = (w0 >> 24) & 3u;
    OL_LOG(status == 0 ? "RTT_HOST: Good TM frame | " : status == 2 ? "mismatch token | " : "Bad CFR | ");
    if (w0 & (1u << 26)) OL_LOG("Sending side finish |");
    if (w0 & (1u << 27)) OL_LOG("This TM is a start of a new sequence");
  }
  return true;
}

VOID PrintAggregate(const Report& r) {
  // Four bits, so at most 15 peers; their records begin right after the 12-byte header.
  const ULONG peers = r.U32(0) >> 28;
  ULONG at = 12;
  for (ULONG p = 0; p < peers && r.Has(at, 12); p++) {
    OL_LOG("===============RTT_HOST: Report Type 2====================\n");
    PrintMac("RTT_HOST:  %u: Request dest_mac is:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n", p, r.data + at, true);
    const ULONG count = r.data[at + 8];
    // Byte 8 of the peer record is the count and the low three bits of byte 9 the type: a 16-bit
    // value of 0x0203 means 3 measurements of type 2.
    const ULONG type = (r.U16(at + 8) >> 8) & 7u;
    OL_LOG("RTT_HOST: %u measurements are reported\n", count);
    OL_LOG("RTT_HOST: Measuremnet Type is %s \n", kMeasTypes[type]);
    at += 12;
    // Both kinds start with two words and two 64-bit times (24 bytes); type 2 adds two 32-bit
    // deltas, which makes 32.
    const ULONG size = type == 2 ? 32 : 24;
    for (ULONG m = 0; m < count && r.Has(at, size); m++, at += size) {
      OL_LOG("RTT_HOST: rx_bw is %u\n", r.U32(at));
      OL_LOG("RTT_HOST: RSSI is %u\n", r.U32(at + 4));
      if (type == 2) {
        OL_LOG("RTT_HOST: t1 is %llu\n", r.Time(at + 8));
        OL_LOG("RTT_HOST: t2 is %llu\n", r.Time(at + 16));
        OL_LOG("RTT_HOST: t3_del is %u\n", r.U32(at + 24));
        OL_LOG("RTT_HOST: t4_del is %u\n", r.U32(at + 28));
      } else {
        OL_LOG("RTT_HOST: tod is %llu\n", r.Time(at + 8));
        OL_LOG("RTT_HOST: toa is %llu\n", r.Time(at + 16));
      }
    }
  }
}

// The per-frame body after the header (words counted from the header's start).
VOID PrintBody(const Report& r, ULONG meas_type, ULONG report_type) {
  // Both tables are indexed by the bandwidth field: the bytes a chain's dump occupies, and the
  // 16-bit values printed from it. They differ where the dump is padded to a whole word: 53 values
  // fill 106 of 108 bytes, 117 fill 234 of 236.
  static const ULONG kDumpBytes[4] = {108, 112, 236, 484};
  static const ULONG kDumpValues[4] = {53, 56, 117, 242};
  if (!r.Has(12, 4)) return;
  const ULONG w3 = r.U32(12);
  const ULONG mask = w3 & 0xFu, bw = (w3 >> 4) & 3u;
  OL_LOG("RTT_HOST: Rx chain mask is:0x%x\n", mask);
  OL_LOG("RTT_HOST: Rx bw is:%d\n", bw);
  ULONG at;
  // The times decide where the chains start: four of them fill bytes 16..47 and put the first RSSI
  // at 48, two fill 16..31 and put it at 32.
  if (meas_type == 2) {
    if (!r.Has(16, 32)) return;
    const ULONGLONG t1 = r.Time(16), t2 = r.Time(24), t3 = r.Time(32), t4 = r.Time(40);
    OL_LOG("RTT_HOST: t1 (0.1 ns) is: %llu\n", t1);
    OL_LOG("RTT_HOST: t2 (0.1 ns) is: %llu\n", t2);
    OL_LOG("RTT_HOST: t3 (0.1 ns) is: %llu\n", t3);
    OL_LOG("RTT_HOST: t4 (0.1 ns) is: %llu\n", t4);
    // With t4 at zero the unsigned difference would wrap to a huge number, so no RTT is printed
    // then.
    if (t4 != 0) OL_LOG("RTT_HOST: RTT is T4-T1 = %llu (0.1ns)\n", t4 - t1);
    at = 48;
  } else {
    if (!r.Has(16, 16)) return;
    const ULONGLONG tod = r.Time(16), toa = r.Time(24);
    OL_LOG("RTT_HOST: tod (0.1 ns) is: %llu\n", tod);
    OL_LOG("RTT_HOST: toa (0.1 ns) is: %llu\n", toa);
    // Subtracts just the low words (toa's at 28, tod's at 20) modulo 2^32, so a carry into the
    // high word between the two does no harm: 0x10 - 0xFFFFFFF0 gives 32.
    OL_LOG("RTT_HOST: RTT is toa-tod = %llu (0.1ns)\n", (ULONGLONG)(ULONG)(r.U32(28) - r.U32(20)));
    at = 32;
  }
  for (ULONG chain = 0; chain < 4; chain++) {
    // A chain missing from the mask takes no room in the report, so `at` stays put. With mask 5,
    // bandwidth 0, report type 0 and two times, chain 0 has its RSSI at 32 and its dump at
    // 36..143, and chain 2 follows at 144.
    if ((mask & (1u << chain)) == 0) continue;
    if (!r.Has(at, 4)) return;
    OL_LOG("RTT_HOST: RSSI of chain index %d is:%.8x\n", chain, r.U32(at));
    at += 4;
    // Only report type 0 carries channel dumps; in the others the RSSI words lie back to back.
    if (report_type != 0) continue;
    OL_LOG("RTT_HOST: channel dump of chain index %d is here\n", chain);
    char line[8 * 5 + 1];
    ULONG used = 0;
    for (ULONG v = 0; v < kDumpValues[bw] && r.Has(at + 2 * v, 2); v++) {
      used += (ULONG)VkSnprintf(line + used, sizeof(line) - used, "%.4x ", r.U16(at + 2 * v));
      // Each value takes five characters. After seven, 35 + 5 is still below 41; the eighth brings
      // `used` to 40 and the line goes out, leaving room for the terminator.
      if (used + 5 >= sizeof(line)) {
        OL_LOG("%s", line);
        used = 0;
      }
    }
    if (used != 0) OL_LOG("%s", line);
    // Steps over the full dump with its padding, even if printing stopped early; the next chain's
    // Has check then ends the walk.
    at += kDumpBytes[bw];
  }
}

int MeasurementReport(const Report& r) {
  if (r.data == nullptr) {
    OL_LOG("RTT_HOST: Get NULL point message from FW\n");
    return (int)kAllOnes;
  }
  OL_LOG("RTT_HOST: %s: data=%p, datalen=%d\n", "wmi_rtt_meas_report_event_handler", (PVOID)r.data, r.len);
  // A report too short for its header still answers 0; all ones is kept for a missing one. Past
  // this check word 0 can be read again for the dispatch.
  if (!PrintHeader(r)) return 0;
  const ULONG w0 = r.U32(0);
  const ULONG report_type = (w0 >> 21) & 7u;
  if (report_type == 2) {
    PrintAggregate(r);
  } else {
    PrintBody(r, (w0 >> 18) & 7u, report_type);
  }
  return 0;
}

int ErrorReport(const Report& r) {
  if (r.data == nullptr) {
    OL_LOG("RTT_HOST: Get NULL point message from FW\n");
    return (int)kAllOnes;
  }
  OL_LOG("RTT_HOST: %s: data=%p, datalen=%u\n", "wmi_error_report_event_handler", (PVOID)r.data, r.len);
  // The error code is the word after the 12-byte header, hence the second check. The answer is 1
  // whether or not the report could be decoded.
  if (!PrintHeader(r) || !r.Has(12, 4)) return 1;
  const ULONG w0 = r.U32(0);
  OL_LOG("RTT_HOST: %s\n", ol_rtt_error_name(r.U32(12)));
  OL_LOG("RTT_HOST: Measuremnet Type is %s \n", kMeasTypes[(w0 >> 18) & 7u]);
  OL_LOG("RTT_HOST: Report Type is %d \n", (w0 >> 21) & 7u);
  return 1;
}

// The names of the set bits of a capability byte, one line.
VOID PrintBits(const char* title, UCHAR bits, const char* const* names, ULONG count) {
  // Must hold the title and all names together, since `used` is subtracted from the size. The
  // longest line now, the report types with all three bits set, takes 106 characters.
  char line[160];
  ULONG used = (ULONG)VkSnprintf(line, sizeof(line), "%s", title);
  for (ULONG i = 0; i < count; i++) {
    if (bits & (1u << i)) used += (ULONG)VkSnprintf(line + used, sizeof(line) - used, "%s", names[i]);
  }
  OL_LOG("%s", line);
}

}  // namespace

// `report` must point at the header's first byte, because PrintBody counts its offsets from there.
// The types come from the caller and are not read from the header.
VOID rtt_print_meas_resp_body(const UCHAR* report, ULONG length, ULONG meas_type, ULONG report_type) {
  if (report != nullptr) PrintBody({report, length}, meas_type, report_type);
}

const char* ol_rtt_error_name(ULONG code) { return code < 12 ? kErrors[code] : "RTT_UNKNOWN_ERROR"; }

// The length argument goes unused here and in the handlers below: the TLV's own count bounds the
// reads.
int wmi_rtt_meas_report_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  return MeasurementReport(ReportOf(params));
}

int wmi_error_report_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  return ErrorReport(ReportOf(params));
}

int wmi_oem_meas_report_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  OL_LOG("RTT_HOST: oem_meas_report_event");
  return MeasurementReport(ReportOf(params));
}

int wmi_oem_error_report_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  OL_LOG("RTT_HOST: %s \n", "wmi_oem_error_report_event_handler");
  return ErrorReport(ReportOf(params));
}

int wmi_oem_capability_event_handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr) {
    OL_LOG("RTT_HOST: Get NULL point TLV message from FW\n");
    return (int)kAllOnes;
  }
  const Report r = ReportOf(params);
  if (r.data == nullptr) {
    OL_LOG("RTT_HOST: Get NULL point WMI message from FW\n");
    return (int)kAllOnes;
  }
  static const char* const kVersions[2] = {"RTT_V2 ", "RTT_V3 "};
  static const char* const kMeas[5] = {"NULL Frame ", "QoS_NULL Frame ", "TMR/TM Frame ", "FTMR/FTM Frame ",
                                       "RTS/CTS Frame "};
  static const char* const kPreambles[3] = {"LEGACY ", "HT ", "VHT "};
  static const char* const kReports[3] = {"Per Frame with CFR | ", "Per Frame without CFR | ",
                                          "Aggregate Report without CFR"};
  static const char* const kBandwidths[4] = {"20 MHz \n", "40 MHz \n", "80 MHz \n", "160 MHz \n"};
  static const char* const kFac[3] = {"NO FAC", "SW FAC", "HW FAC"};
  OL_LOG("%s \n", "wmi_oem_capability_event_handler");
  // A four-byte request id and eleven single bytes, up to b[14]; this one check covers all the
  // direct indexing below.
  if (!r.Has(0, 15)) return 0;
  const UCHAR* b = r.data;
  OL_LOG("RTT_HOST: RTT Capability Response from FW, Req ID %u \n", r.U32(0));
  PrintBits("RTT_HOST: RTT Version Support: ", b[4], kVersions, 2);
  PrintBits("RTT_HOST: RTT Measurement Support: ", b[5], kMeas, 5);
  OL_LOG("RTT_HOST: Max Destination in one measurement Req Command: %u \n", b[6]);
  OL_LOG("RTT_HOST: Max  measurement number to one destination: %u \n", b[7]);
  OL_LOG("RTT_HOST: Max channel number in one measurement Req Command: %u \n", b[8]);
  // An index, unlike the bit masks around it, so it needs a range check before the table lookup.
  if (b[9] < 4) {
    OL_LOG("RTT_HOST: Max BW support: %s", kBandwidths[b[9]]);
  } else {
    OL_LOG("RTT_HOST: Max BW support: error %u", b[9]);
  }
  PrintBits("RTT_HOST: Preamble Supported: ", b[10], kPreambles, 3);
  PrintBits("RTT_HOST: Report Type supported: ", b[11], kReports, 3);
  OL_LOG("RTT_HOST: Maximum Chain Mask: 0x%x", b[12]);
  OL_LOG("RTT_HOST: FAC support: %s", b[13] < 3 ? kFac[b[13]] : "Error");
  OL_LOG("RTT_HOST: %u Radio", b[14]);
  return 0;
}

// Uses scn->wmi_handle as it stands, so the handle must be set before this call.
VOID ol_cvn_rtt_meas_report_attach(ol_cvn_softc* scn) {
  OL_LOG("%s: called\n", "ol_cvn_rtt_meas_report_attach");
  wmi_handle* wmi = scn->wmi_handle;
  wmi_unified_register_event_handler(wmi, WMI_RTT_MEASUREMENT_REPORT_EVENTID, wmi_rtt_meas_report_event_handler,
                                     nullptr);
  // TSF reports have no decoder here; their event is given a stub.
  wmi_unified_register_event_handler(
      wmi, WMI_TSF_MEASUREMENT_REPORT_EVENTID,
      ieee80211_stub<int (*)(ol_cvn_softc*, wmitlv_param_entry*, ULONG, PVOID)>::zero, nullptr);
  wmi_unified_register_event_handler(wmi, WMI_RTT_ERROR_REPORT_EVENTID, wmi_error_report_event_handler, nullptr);
  wmi_unified_register_event_handler(wmi, WMI_OEM_CAPABILITY_EVENTID, wmi_oem_capability_event_handler, nullptr);
  wmi_unified_register_event_handler(wmi, WMI_OEM_MEASUREMENT_REPORT_EVENTID, wmi_oem_meas_report_event_handler,
                                     nullptr);
  wmi_unified_register_event_handler(wmi, WMI_OEM_ERROR_REPORT_EVENTID, wmi_oem_error_report_event_handler, nullptr);
}
