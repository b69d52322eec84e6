// Builders and readers of the GNSS driver's and the radio-interface proxy's records.
#include "gnsshelper/gnss_records.h"

namespace gnss {

// Zeroing the output first leaves every field a type does not carry at 0 and keeps the name
// terminated: at most 64 of its 65 characters are written. Types other than 1 and 2 still succeed,
// so the callers decide whether to ignore them.
bool ParseRequest(const UCHAR* buf, DWORD bytes, Request* out) {
  std::memset(out, 0, sizeof(*out));
  if (!buf || bytes < kReqTypeOffset + 4) return false;
  out->type = Rd32(buf + kReqTypeOffset);
  if (out->type == 1) {
    // The kind is the last field read, so 552 + 4 = 556 bytes also cover the tag and the name,
    // which ends at 32 + 128 = 160.
    if (bytes < kReqKind1Offset + 4) return false;
    out->tag = Rd32(buf + kReqTag1Offset);
    out->kind = Rd32(buf + kReqKind1Offset);
    // The name need not be terminated inside its 64 characters; it is cut there.
    for (DWORD i = 0; i < kConnectionNameChars; i++) {
      WCHAR c;
      std::memcpy(&c, buf + kReqNameOffset + 2 * i, 2);
      if (!c) break;
      out->name[i] = c;
    }
    return true;
  }
  if (out->type == 2) {
    if (bytes < kReqKind2Offset + 4) return false;
    out->tag = Rd32(buf + kReqTag2Offset);
    out->kind = Rd32(buf + kReqKind2Offset);
    std::memcpy(&out->handle, buf + kReqNameOffset, 8);
    return true;
  }
  // An unknown type may be shorter than 32 bytes; its tag then reads as 0 instead of bytes the
  // driver did not return.
  out->tag = bytes >= kReqTag1Offset + 4 ? Rd32(buf + kReqTag1Offset) : 0;
  return true;
}

DWORD MapConnectionKind(DWORD managerKind) {
  switch (managerKind) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 1;
  }
}

void BuildStatusReply(UCHAR out[kStatusReplySize], const Request& req, DWORD result, const ReplyConnection& conn) {
  std::memset(out, 0, kStatusReplySize);
  Wr32(out + 0, kStatusReplySize);
  Wr32(out + 4, 2);
  Wr32(out + 8, req.type);
  Wr32(out + 12, result);
  // Counted from offset 16, 160 reaches the record's end at 176, while 16 stops at 32, just after
  // the tag.
  Wr32(out + 16, req.type == 1 ? 160 : 16);
  Wr32(out + 20, 2);
  Wr32(out + 24, result);
  Wr32(out + 28, req.tag);
  // Other types leave the rest zero and never read conn, so callers may pass an empty one.
  if (req.type != 1) return;
  std::memcpy(out + 32, &conn.handle, 8);
  Wr32(out + 40, conn.kindField);
  Wr32(out + 44, conn.flagField);
  if (conn.description) {
    // 48 + 2 * 64 = 176, so a description of 64 characters fills the record to its end with no
    // terminator.
    for (DWORD i = 0; i < kConnectionNameChars && conn.description[i]; i++)
      std::memcpy(out + 48 + 2 * i, &conn.description[i], 2);
  }
}

void BuildEmergencyAnswer(UCHAR out[kEmergencySize], bool emergency) {
  std::memset(out, 0, kEmergencySize);
  Wr32(out + 12, emergency ? 1 : 0);
}

void BuildCellRecord(UCHAR out[kCellRecordSize], const CellValues& v) {
  std::memset(out, 0, kCellRecordSize);
  Wr32(out + 16, v.v1);
  Wr32(out + 20, v.v2);
  Wr32(out + 24, v.v3);
  Wr32(out + 28, v.v4);
  out[32] = v.registered;
}

// The last two values are all ones, so a zeroed CellValues does not compare equal to this one.
CellValues NoCellValues() { return CellValues{0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}; }

bool SameCell(const CellValues& a, const CellValues& b) {
  // Compared field by field because the padding after the one-byte member has no defined content.
  return a.v1 == b.v1 && a.v2 == b.v2 && a.v3 == b.v3 && a.v4 == b.v4 && a.registered == b.registered;
}

// Takes MHz and gives 0 for a frequency outside the ranges or off their step: 2437 gives 25 / 5 +
// 1 = 6, 5180 gives 34 + 1 * 2 = 36, and 2438 gives 0.
DWORD FrequencyToChannel(DWORD f) {
  if (f >= 2412 && f <= 2472 && (f - 2412) % 5 == 0) return (f - 2412) / 5 + 1;
  if (f == 2484) return 14;
  if (f >= 5170 && f <= 5240 && (f - 5170) % 10 == 0) return 34 + (f - 5170) / 10 * 2;
  if (f >= 5260 && f <= 5320 && (f - 5260) % 20 == 0) return 52 + (f - 5260) / 20 * 4;
  if (f >= 5500 && f <= 5700 && (f - 5500) % 20 == 0) return 100 + (f - 5500) / 20 * 4;
  if (f >= 5745 && f <= 5825 && (f - 5745) % 20 == 0) return 149 + (f - 5745) / 20 * 4;
  return 0;
}

DWORD BuildScanReport(UCHAR out[kScanReportSize], const WLAN_BSS_LIST* list) {
  std::memset(out, 0, kScanReportSize);
  DWORD count = list ? list->dwNumberOfItems : 0;
  // 16 + 50 * 80 = 4016 is exactly the report's size, so one more entry would be written past the
  // buffer.
  if (count > kScanReportEntries) count = kScanReportEntries;
  Wr32(out + 0, kScanReportSize);
  Wr32(out + 4, 2);
  Wr32(out + 8, 0);
  Wr32(out + 12, count);
  for (DWORD i = 0; i < count; i++) {
    const WLAN_BSS_ENTRY& e = list->wlanBssEntries[i];
    UCHAR* p = out + 16 + i * kScanEntrySize;
    // The type as the API delivered it: any value may come, not only those the enumeration names.
    DWORD bssType;
    static_assert(sizeof(bssType) == sizeof(e.dot11BssType), "the BSS type is a 32-bit field");
    std::memcpy(&bssType, &e.dot11BssType, sizeof(bssType));
    Wr32(p + 0, bssType == dot11_BSS_type_infrastructure ? 1 : 2);
    std::memcpy(p + 4, e.dot11Bssid, 6);
    SHORT rssi = (SHORT)e.lRssi;
    std::memcpy(p + 42, &rssi, 2);
    // The API gives kHz: 2437000 becomes 2437, which maps to channel 6.
    DWORD mhz = e.ulChCenterFrequency / 1000;
    USHORT ch = (USHORT)FrequencyToChannel(mhz);
    std::memcpy(p + 44, &ch, 2);
    Wr32(p + 48, mhz);
    std::memcpy(p + 72, &e.ullHostTimestamp, 8);
  }
  return count;
}

// No length is passed, so the caller must make sure the record is readable through offset 31. On
// false neither output is written.
bool ReadRegistration(const UCHAR* rec, Registration* out, bool* counts) {
  if (Rd32(rec + 0) != kRegistrationRecordSize) return false;
  *counts = Rd32(rec + 8) == 0;
  out->status = Rd32(rec + 16);
  out->systemBits = (Rd32(rec + 24) & 1) ? Rd32(rec + 28) : 0;
  return true;
}

// A status of 1 gives 1 with no system bits and 2 with bit 2 set. Combinations not listed, such as
// status 2 without that bit, keep the previous state, so records must be applied in order.
DWORD RegistrationState(const Registration& r, DWORD previous) {
  if (r.status == 1 && r.systemBits == 0) return 1;
  if (r.systemBits & 4) {
    if (r.status == 1) return 2;
    if (r.status == 2) return 3;
    if (r.status == 5) return 4;
  }
  return previous;
}

bool ApplyEmergencyRecord(const UCHAR* data, DWORD length, DWORD* flag) {
  if (!data || length < kEmergencyRecordSize) return false;
  DWORD mask = Rd32(data + 4);
  DWORD value = Rd32(data + 20);
  DWORD flags = Rd32(data + 1604);
  // All three bits must be set before the value counts. Even then, values other than 2, 4 and 5
  // leave the flag alone, and the result is still true.
  if ((mask & (1u << 11)) && (flags & 2) && (mask & (1u << 3))) {
    if (value == 2 || value == 4) *flag = 1;
    if (value == 5) *flag = 0;
  }
  return true;
}

// Leaves registered untouched even on success, so the caller has to set it; on false nothing is
// written.
bool ReadCellInfo(const UCHAR* data, DWORD length, CellValues* out) {
  if (!data || length < kCellInfoSize) return false;
  if (!(Rd32(data + 4) & 4) || !(Rd32(data + 8) & 8)) return false;
  out->v1 = Rd32(data + 12);
  out->v2 = Rd32(data + 16);
  out->v3 = Rd32(data + 20);
  out->v4 = Rd32(data + 24);
  return true;
}

}  // namespace gnss
