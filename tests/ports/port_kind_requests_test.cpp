// Requests that only a station can serve, sent to ports of every other kind: the private OIDs (directly and
// wrapped in the IHV extension) and the WDI properties must refuse them before anything reads the port as a
// station record (an access point's or a Wi-Fi Direct port's record is a fraction of a station's size).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/miniport_handlers.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_message.h"
#include "tests/ports/port_fixture.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::AddPort;
using vk::ports_test::RemovePort;

// Private OIDs whose routines work on the station record, with the request types that reach it.
struct StationOid {
  ULONG oid;
  bool set, query;
};
constexpr StationOid kStationOids[] = {
    {0xFF000034, true, false}, {0xFF000035, true, false}, {0xFF000036, true, false}, {0xFF00003F, true, true},
    {0xFF100108, true, false}, {0xFF100109, true, false},
};

constexpr ULONG kUnreachableDetectionThreshold = 0x0E010194;  // OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD

class RequestsOnEveryPortKind : public vk::ports_test::WdiAdapter {
 protected:
  // With wake on wireless, so that the wake-pattern properties reach their routines.
  void Configure() override { vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"wowEnable", 1); }
  // An OID request of the type on port 0 over exactly `length` heap bytes (zeroed): ASan sees any overrun.
  NDIS_STATUS Plain(NDIS_REQUEST_TYPE type, ULONG oid, std::vector<uint8_t> buffer, ULONG output = 0) {
    NDIS_OID_REQUEST r{};
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
    r.RequestType = type;
    r.PortNumber = 0;
    auto& m = r.DATA.METHOD_INFORMATION;
    m.Oid = oid;
    m.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    if (type == NdisRequestMethod) {
      m.InputBufferLength = (ULONG)buffer.size();
      m.OutputBufferLength = output;
    } else {
      r.DATA.QUERY_INFORMATION.InformationBufferLength = (ULONG)buffer.size();
    }
    return MPOidRequest(peer_.AdapterContext(), &r);
  }
  // The OID wrapped in an IHV envelope of the request type (0 query, 1 set), with `data` zero bytes behind it.
  NDIS_STATUS Wrapped(ULONG type, ULONG oid, size_t data = 64) {
    std::vector<uint8_t> envelope(24 + data, 0);
    std::memcpy(envelope.data(), &type, 4);
    std::memcpy(envelope.data() + 4, &oid, 4);
    return Plain(NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, envelope, (ULONG)envelope.size());
  }
};

TEST_F(RequestsOnEveryPortKind, StationRequestsAreRefusedOnOtherKindsOfPort) {
  const ULONG* supported = MpSupportedOidList();
  for (ULONG type : {EXTAP_PORT, WFDDEV_PORT, WFDCLIENT_PORT}) {
    SCOPED_TRACE(testing::Message() << "port type " << type);
    PMP_PORT port = AddPort(Adapter(), 0, type);
    ASSERT_NE(port, nullptr);
    port->Scn->ic_wmmac = 1;  // so that the WMM admission-control requests reach their routines
    for (const StationOid& s : kStationOids) {
      SCOPED_TRACE(testing::Message() << std::hex << "OID 0x" << s.oid);
      if (s.set) {
        EXPECT_EQ(Plain(NdisRequestSetInformation, s.oid, std::vector<uint8_t>(64, 0)),
                  NDIS_STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Wrapped(1, s.oid), NDIS_STATUS_INVALID_DEVICE_STATE);
      }
      if (s.query) {
        EXPECT_EQ(Plain(NdisRequestQueryInformation, s.oid, std::vector<uint8_t>(64, 0)),
                  NDIS_STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(Wrapped(0, s.oid), NDIS_STATUS_INVALID_DEVICE_STATE);
      }
    }
    // The envelope skips the port's OID table, so the station's unreachable-detection threshold must still be
    // refused by its routine.
    for (ULONG t : {0u, 1u}) EXPECT_EQ(Wrapped(t, kUnreachableDetectionThreshold), NDIS_STATUS_INVALID_DEVICE_STATE);
    // Every supported OID, set and queried, directly and wrapped: whatever it answers, it stays inside the port's
    // record (resets pend and have their own tests).
    for (ULONG i = 0; i < MP_SUPPORTED_OID_COUNT; i++) {
      const ULONG oid = supported[i];
      if (oid == 0x0D010310u || oid == 0xFF80000Cu) continue;
      SCOPED_TRACE(testing::Message() << std::hex << "OID 0x" << oid);
      for (NDIS_REQUEST_TYPE t : {NdisRequestSetInformation, NdisRequestQueryInformation})
        EXPECT_NE(Plain(t, oid, std::vector<uint8_t>(64, 0)), NDIS_STATUS_PENDING);
      for (ULONG t : {0u, 1u}) EXPECT_NE(Wrapped(t, oid), NDIS_STATUS_PENDING);
    }
    // Every WDI property, its body generated from a zeroed record.
    for (const WDI_CMD_ENTRY& e : WdiCmdTable) {
      if (e.Kind != WDI_CMD_KIND_PROPERTY || e.Oid == OID_WDI_ABORT_TASK) continue;
      PCWDI_MESSAGE_DESC desc = WdiFindMessage(e.Oid & 0xFF);
      if (desc == nullptr) continue;
      SCOPED_TRACE(testing::Message() << std::hex << "property 0x" << e.Oid);
      std::vector<uint8_t> record(desc->RecordSize, 0);
      wdi_->SendMessage(e.Oid, 0, record.data());
    }
    vk::kernel::Settle();
    port->Scn->ic_wmmac = 0;
    RemovePort(Adapter(), port);
  }
  // The wake-pattern properties refuse a port that is no station.
  for (ULONG type : {EXTAP_PORT, WFDDEV_PORT}) {
    PMP_PORT port = AddPort(Adapter(), 0, type);
    ASSERT_NE(port, nullptr);
    WDI_U32_PARAMETER id{1};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_REMOVE_WOL_PATTERN, 0, &id).status, NDIS_STATUS_INVALID_DEVICE_STATE);
    WDI_WOL_PATTERN_PARAMETERS add{};
    add.Present = WDI_WOL_MAGIC_PRESENT;
    add.MagicPatternId = 2;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &add).status, NDIS_STATUS_INVALID_DEVICE_STATE);
    RemovePort(Adapter(), port);
  }
}

}  // namespace
