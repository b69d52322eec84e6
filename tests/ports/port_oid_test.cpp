// OID validity by port mode and state: each row of cases is one request against a port in a mode and state, with
// the answer and, for a short buffer, the length the caller is told it needs.
#include <gtest/gtest.h>

#include <cstring>

#include "ports/port.h"
#include "ports/port_services.h"

namespace {

// A byte count noted beside an OID is the minimum length: the enumeration passes with 12 bytes and
// is refused with 4. Connect and start AP pass as sets with length 0, so they have no minimum
// there.
constexpr ULONG kConnect = 0x0E010181;       // OID_DOT11_CONNECT_REQUEST: set in INIT only, station
constexpr ULONG kEnumBss = 0x0E010179;       // OID_DOT11_ENUM_BSS_LIST: method, 12 bytes
constexpr ULONG kDiscover = 0x0E050104;      // OID_DOT11_WFD_DISCOVER_REQUEST: device, set in INIT
constexpr ULONG kStartAp = 0x0E030102;       // OID_DOT11_START_AP_REQUEST: access point, set in INIT
constexpr ULONG kDesiredSsids = 0x0E01017C;  // OID_DOT11_DESIRED_SSID_LIST: query and set in INIT, 12 bytes
constexpr ULONG kLinkState = 0x00010247;     // OID_GEN_LINK_STATE: query only, 40 bytes
constexpr ULONG kCurrentChannel = 0x0D010335;  // OID_DOT11_CURRENT_CHANNEL: every mode, set in INIT
constexpr ULONG kAutoConfig = 0x0E010178;      // OID_DOT11_AUTO_CONFIG_ENABLED: monitor too
// Its row expects success: an OID the validity table does not list is let through by this check,
// not refused.
constexpr ULONG kUnknown = 0x0E0101FF;

constexpr NDIS_REQUEST_TYPE kSet = NdisRequestSetInformation, kQuery = NdisRequestQueryInformation,
                            kMethod = NdisRequestMethod;
constexpr ULONG kSta = DOT11_OPERATION_MODE_EXTENSIBLE_STATION, kAp = DOT11_OPERATION_MODE_EXTENSIBLE_AP,
                kDev = DOT11_OPERATION_MODE_WFD_DEVICE, kGo = DOT11_OPERATION_MODE_WFD_GROUP_OWNER,
                kCli = DOT11_OPERATION_MODE_WFD_CLIENT, kMon = DOT11_OPERATION_MODE_NETWORK_MONITOR;
constexpr ULONG kInit = MP_PORT_STATE_INIT, kOp = MP_PORT_STATE_OP;

// The rows below fill this by position, so a field added or moved here must be added or moved in
// every row too.
struct Case {
  const char* what;
  ULONG mode;
  ULONG state;
  NDIS_REQUEST_TYPE type;
  ULONG oid;
  ULONG length;  // the set or query length; for a method both buffer lengths
  // It matters to the two connect queries, which are otherwise identical: with 0 the query is
  // refused, with the bypass marker it succeeds.
  ULONG first;   // the first word of the query buffer
  NDIS_STATUS expected;
  // Compared on success and refusal alike; 0 means the zeroed request still reports no needed
  // length.
  ULONG needed;
};

// A refusal row keeps the rest of its request valid, so that one cause explains the answer. The
// SSID list set in OP has its full 12 bytes, so only the state can refuse it; the method on the
// discover OID has the right mode, the right state and 64 bytes, so only the request type is
// wrong. For a length limit, take the value and one below it: discover passes with 36 and
// overflows with 35, reporting 36.
const Case kCases[] = {
    {"connect set in OP", kSta, kOp, kSet, kConnect, 0, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"connect set in INIT", kSta, kInit, kSet, kConnect, 0, 0, NDIS_STATUS_SUCCESS, 0},
    {"connect on an AP port", kAp, kInit, kSet, kConnect, 0, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"connect on a client port", kCli, kInit, kSet, kConnect, 0, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"connect queried", kSta, kInit, kQuery, kConnect, 4, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"connect queried with the bypass", kSta, kInit, kQuery, kConnect, 4, MP_OID_QUERY_BYPASS_MARKER,
     NDIS_STATUS_SUCCESS, 0},
    {"enum method, both buffers short", kSta, kOp, kMethod, kEnumBss, 4, 0, NDIS_STATUS_BUFFER_OVERFLOW, 12},
    {"enum method, 12 bytes", kSta, kOp, kMethod, kEnumBss, 12, 0, NDIS_STATUS_SUCCESS, 0},
    {"enum method on a client", kCli, kOp, kMethod, kEnumBss, 12, 0, NDIS_STATUS_SUCCESS, 0},
    {"enum method on a device", kDev, kOp, kMethod, kEnumBss, 12, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"method on an OID that takes none", kDev, kInit, kMethod, kDiscover, 64, 0, NDIS_STATUS_INVALID_OID, 0},
    {"discover on a device in INIT", kDev, kInit, kSet, kDiscover, 36, 0, NDIS_STATUS_SUCCESS, 0},
    {"discover short", kDev, kInit, kSet, kDiscover, 35, 0, NDIS_STATUS_BUFFER_OVERFLOW, 36},
    {"discover on a station", kSta, kInit, kSet, kDiscover, 36, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"start AP on an AP port", kAp, kInit, kSet, kStartAp, 0, 0, NDIS_STATUS_SUCCESS, 0},
    {"start AP on a group owner", kGo, kInit, kSet, kStartAp, 0, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"SSID list queried in OP", kSta, kOp, kQuery, kDesiredSsids, 12, 0, NDIS_STATUS_SUCCESS, 0},
    {"SSID list query short", kSta, kOp, kQuery, kDesiredSsids, 8, 0, NDIS_STATUS_BUFFER_OVERFLOW, 12},
    {"SSID list set in OP", kSta, kOp, kSet, kDesiredSsids, 12, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"SSID list on a monitor", kMon, kInit, kSet, kDesiredSsids, 12, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"auto configuration on a monitor", kMon, kInit, kSet, kAutoConfig, 4, 0, NDIS_STATUS_SUCCESS, 0},
    {"link state set", kSta, kInit, kSet, kLinkState, 40, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"link state query", kGo, kOp, NdisRequestQueryStatistics, kLinkState, 40, 0, NDIS_STATUS_SUCCESS, 0},
    {"channel set in INIT on a client", kCli, kInit, kSet, kCurrentChannel, 4, 0, NDIS_STATUS_SUCCESS, 0},
    {"channel set in OP", kCli, kOp, kSet, kCurrentChannel, 4, 0, NDIS_STATUS_INVALID_DEVICE_STATE, 0},
    {"an OID outside the table", kAp, kOp, kSet, kUnknown, 0, 0, NDIS_STATUS_SUCCESS, 0},
    {"an unknown request type", kSta, kInit, (NDIS_REQUEST_TYPE)7, kConnect, 0, 0, NDIS_STATUS_NOT_SUPPORTED, 0},
};

TEST(PortOidValidity, EachRequestIsAnsweredByItsModeStateAndLength) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The port is made anew for each row and is zero except for mode and state. A validity check
    // that comes to depend on another port field needs that field set here as well.
    MP_PORT port{};
    port.OperationMode = c.mode;
    port.PortState = c.state;
    NDIS_OID_REQUEST request{};
    request.RequestType = c.type;
    // 32 words are 128 bytes, more than the longest length in the table (64), so every claimed
    // length is backed by storage.
    ULONG buffer[32] = {c.first};
    if (c.type == kMethod) {
      request.DATA.METHOD_INFORMATION.Oid = c.oid;
      request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
      request.DATA.METHOD_INFORMATION.InputBufferLength = c.length;
      request.DATA.METHOD_INFORMATION.OutputBufferLength = c.length;
    } else {
      // Sets are filled in through the query member too: DATA is a union, and the query and set
      // members begin with the same OID, buffer and length fields.
      request.DATA.QUERY_INFORMATION.Oid = c.oid;
      request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
      request.DATA.QUERY_INFORMATION.InformationBufferLength = c.length;
    }
    EXPECT_EQ(Port11ValidateOidRequest(&port, &request), c.expected);
    // A method's BytesNeeded lies at another offset than a query's, so it has to be read through
    // its own member. The statistics query and the unknown type 7 are read as queries.
    const ULONG needed = c.type == kMethod  ? request.DATA.METHOD_INFORMATION.BytesNeeded
                         : c.type == kSet   ? request.DATA.SET_INFORMATION.BytesNeeded
                                            : request.DATA.QUERY_INFORMATION.BytesNeeded;
    EXPECT_EQ(needed, c.needed);
  }
}

// The buffers are measured separately, not added up: 11 and 11 make 22 bytes, yet the request
// overflows because neither reaches 12.
TEST(PortOidValidity, AMethodIsLongEnoughWhenEitherBufferIs) {
  MP_PORT port{};
  port.OperationMode = kSta;
  port.PortState = kOp;
  const struct {
    ULONG in, out;
    NDIS_STATUS expected;
  } cases[] = {{12, 0, NDIS_STATUS_SUCCESS}, {0, 12, NDIS_STATUS_SUCCESS}, {11, 11, NDIS_STATUS_BUFFER_OVERFLOW}};
  for (const auto& c : cases) {
    // InformationBuffer stays null, so these answers come from the two lengths alone.
    NDIS_OID_REQUEST request{};
    request.RequestType = kMethod;
    request.DATA.METHOD_INFORMATION.Oid = kEnumBss;
    request.DATA.METHOD_INFORMATION.InputBufferLength = c.in;
    request.DATA.METHOD_INFORMATION.OutputBufferLength = c.out;
    EXPECT_EQ(Port11ValidateOidRequest(&port, &request), c.expected) << c.in << "/" << c.out;
  }
}

}  // namespace
