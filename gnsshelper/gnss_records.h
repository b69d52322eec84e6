// Records exchanged with the GNSS driver and read from the radio-interface proxy, and the pure rules over them.
#pragma once

#include "platform/user/wlanapi.h"

namespace gnss {

// GNSS driver I/O controls.
constexpr DWORD IOCTL_GNSS_DATA_CONNECTION_REQ = 0x220510;
constexpr DWORD IOCTL_GNSS_STATUS_REPLY = 0x220514;
constexpr DWORD IOCTL_GNSS_EMERGENCY_REQ = 0x220520;
constexpr DWORD IOCTL_GNSS_EMERGENCY_ANSWER = 0x220524;
constexpr DWORD IOCTL_GNSS_WIFI_SCAN_REPORT = 0x22052C;
constexpr DWORD IOCTL_GNSS_MBB_REQ = 0x220530;
constexpr DWORD IOCTL_GNSS_CELL_INFO = 0x220540;

constexpr DWORD kRequestSize = 560;
constexpr DWORD kStatusReplySize = 176;
constexpr DWORD kEmergencySize = 16;
constexpr DWORD kScanReportSize = 4016;
constexpr DWORD kScanReportEntries = 50;
constexpr DWORD kScanEntrySize = 80;
constexpr DWORD kCellRecordSize = 40;
constexpr DWORD kConnectionNameChars = 64;

// Request record fields (0x220510 and 0x220530).
constexpr DWORD kReqTypeOffset = 8;
constexpr DWORD kReqTag2Offset = 24;
constexpr DWORD kReqTag1Offset = 28;
constexpr DWORD kReqNameOffset = 32;  // type 1: UTF-16 name; type 2: 8-byte handle
constexpr DWORD kReqKind2Offset = 40;
constexpr DWORD kReqKind1Offset = 552;

// A request as the service reads it; false when the driver returned too few bytes for the fields of its type.
struct Request {
  DWORD type;
  DWORD tag;      // the tag the reply echoes (offset 28 for type 1, 24 for type 2)
  DWORD kind;     // offset 552 for type 1, 40 for type 2
  WCHAR name[kConnectionNameChars + 1];
  ULONG64 handle;
};
bool ParseRequest(const UCHAR* buf, DWORD bytes, Request* out);

// What a status reply carries besides the request's type, tag and the result.
struct ReplyConnection {
  ULONG64 handle;
  DWORD kindField;   // offset 40
  DWORD flagField;   // offset 44
  const WCHAR* description;  // null: none (offset 48, at most 64 characters)
};
void BuildStatusReply(UCHAR out[kStatusReplySize], const Request& req, DWORD result, const ReplyConnection& conn);
// The connection manager's kind as the reply carries it: 0 -> 1, 1 -> 2, 2 -> 3, others -> 1.
DWORD MapConnectionKind(DWORD managerKind);

void BuildEmergencyAnswer(UCHAR out[kEmergencySize], bool emergency);

// Cell record (0x220540).
struct CellValues {
  DWORD v1, v2, v3, v4;
  UCHAR registered;
};
void BuildCellRecord(UCHAR out[kCellRecordSize], const CellValues& v);
CellValues NoCellValues();
bool SameCell(const CellValues& a, const CellValues& b);

// Wi-Fi scan report (0x22052C): at most 50 entries in list order; returns the entry count.
DWORD FrequencyToChannel(DWORD mhz);
DWORD BuildScanReport(UCHAR out[kScanReportSize], const WLAN_BSS_LIST* list);

// Radio-interface records.
constexpr DWORD kRegistrationRecordSize = 236;
constexpr DWORD kCellInfoSize = 2836;
constexpr DWORD kConfigSize = 20;
constexpr DWORD kCapsSize = 16;
constexpr DWORD kCapRecordSize = 352;
constexpr DWORD kSignalRecordSize = 28;
constexpr DWORD kEmergencyRecordSize = 2336;

constexpr DWORD kNotifyRegistration = 0x1000010D;
constexpr DWORD kNotifySignal = 0x1000010E;
constexpr DWORD kNotifyEmergency = 0x10000118;

struct Registration {
  DWORD status;
  DWORD systemBits;  // 0 unless the record says they are valid
};
// Reads one 236-byte registration record; false when its size field is not 236.
bool ReadRegistration(const UCHAR* rec, Registration* out, bool* counts);
// The registration state a record gives, from the state of the previous record of the same notification.
DWORD RegistrationState(const Registration& r, DWORD previous);

// The emergency flag after an emergency-state notification; the flag is unchanged when the record does not decide.
// False when the record is shorter than the emergency record.
bool ApplyEmergencyRecord(const UCHAR* data, DWORD length, DWORD* flag);

// Cell information result: true when it carries a valid cell (mask bit 2 and validity bit 3).
bool ReadCellInfo(const UCHAR* data, DWORD length, CellValues* out);

inline DWORD Rd32(const UCHAR* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Wr32(UCHAR* p, DWORD v) { std::memcpy(p, &v, 4); }

}  // namespace gnss
