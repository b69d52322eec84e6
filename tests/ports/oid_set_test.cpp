// The set and method handlers, the IHV extension path and its WDI property, and the small mappings, on an opened
// adapter's station port: tables of (OID, buffer length, status, bytes read or written, bytes needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/nic_neighbours.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/oid_fixture.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/core/vap_params.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_services.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;

class OidSet : public vk::ports_test::OidPort {
 protected:
  void SetUp() override {
    OidPort::SetUp();
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
  }
  struct Answer {
    NDIS_STATUS status;
    ULONG read, needed;
  };
  Answer Set(ULONG oid, std::vector<uint8_t> buffer, ULONG length) {
    ULONG read = 0xEE, needed = 0xEE;
    NDIS_STATUS s = MpSetInformationBuffer(port_, oid, buffer.data(), length, &read, &needed);
    return {s, read, needed};
  }
  static std::vector<uint8_t> U32(std::initializer_list<ULONG> words) {
    std::vector<uint8_t> out(words.size() * 4 + 64);
    size_t at = 0;
    for (ULONG w : words) {
      std::memcpy(out.data() + at, &w, 4);
      at += 4;
    }
    return out;
  }
  DebugSettingsGuard settings_;
};

TEST_F(OidSet, EachSetRowChecksItsLengthAndValue) {
  struct Row {
    const char* what;
    ULONG oid;
    std::vector<uint8_t> buffer;
    ULONG length;
    NDIS_STATUS status;
    ULONG read, needed;
  };
  constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS, kShort = NDIS_STATUS_INVALID_LENGTH,
                        kOverflow = NDIS_STATUS_BUFFER_OVERFLOW, kBad = NDIS_STATUS_INVALID_DATA;
  const Row rows[] = {
      {"RTS threshold 2347", 0x0D01031F, U32({2347}), 4, kOk, 4, 0},
      {"RTS threshold 2348", 0x0D01031F, U32({2348}), 4, kBad, 0, 0},
      {"RTS threshold short", 0xFF80000D, U32({100}), 3, kShort, 0, 4},
      {"fragmentation 255", 0x0D010322, U32({255}), 4, kBad, 0, 0},
      {"fragmentation 256", 0x0D010322, U32({256}), 4, kOk, 4, 0},
      {"fragmentation 2346", 0x0D010322, U32({2346}), 4, kOk, 4, 0},
      {"fragmentation 2347", 0x0D010322, U32({2347}), 4, kBad, 0, 0},
      {"short retry limit", 0x0D010320, U32({7}), 4, kOk, 4, 0},
      {"long retry limit short", 0x0D010321, U32({7}), 3, kShort, 0, 4},
      {"lookahead", 0x0001010F, U32({128}), 4, kOk, 4, 0},
      {"ATIM window accepted empty", 0x0D01030A, U32({1}), 4, kOk, 0, 0},
      {"regulatory domain in INIT", 0x0D010327, U32({0x10}), 4, NDIS_STATUS_NOT_SUPPORTED, 4, 0},
      {"regulatory domain short", 0x0D010327, U32({0x10}), 3, kShort, 0, 4},
      {"private regulatory domain", 0xFF000022, U32({0x10}), 4, kOk, 4, 0},
      {"country string refused", 0x0D01034C, U32({0}), 3, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
      {"desired country short", 0x0E010199, U32({0}), 2, kOverflow, 0, 3},
      {"multi-domain empty", 0x0D01034B, U32({1}), 0, kOverflow, 0, 1},
      {"multi-domain", 0x0D01034B, U32({1}), 1, kOk, 1, 0},
      {"unreachable threshold short", 0x0E010194, U32({1}), 3, kOverflow, 0, 4},
      {"selector pair short", 0xFF000023, U32({0, 10}), 7, kOverflow, 0, 8},
      {"selector 2", 0xFF000023, U32({2, 10}), 8, kBad, 0, 0},
      {"value times two above 100", 0xFF000023, U32({1, 51}), 8, kBad, 0, 0},
      {"selector pair", 0xFF000023, U32({1, 50}), 8, kOk, 8, 0},
      {"unlimited selector pair", 0xFF00002F, U32({0, 500}), 8, kOk, 8, 0},
      {"roaming policy short", 0xFF00003F, U32({1}), 3, kShort, 0, 4},
      {"tellux short", 0xFF000040, U32({1, 1}), 7, kShort, 0, 8},
      {"station scan setting", 0xFF000047, U32({3}), 4, kOk, 4, 0},
      {"association element short", 0xFF000060, U32({1, 2, 3}), 11, kOverflow, 0, 12},
      {"stored adapter word", 0xFF01010B, U32({9}), 4, kOk, 4, 0},
      {"WMM power-save byte short", 0xFF100102, U32({1}), 0, kShort, 0, 1},
      {"diagnostic mode 3", 0xFF500005, U32({3}), 4, (NDIS_STATUS)0x00010003, 4, 0},
      {"diagnostic mode short", 0xFF500005, U32({1}), 3, kShort, 0, 4},
      {"stored port record short", 0xFF600002, U32({1, 2}), 7, kOverflow, 0, 8},
      {"stored port record", 0xFF600002, U32({1, 2}), 8, kOk, 0, 0},
      {"private parameter block short", 0xFF80000B, U32({1, 2}), 6, kOverflow, 0, 7},
      {"private parameter block", 0xFF80000B, U32({1, 2}), 7, kOk, 7, 0},
      {"capture OUI short", 0xFFA30010, U32({0x112233}), 2, kOverflow, 0, 3},
      {"capture OUI", 0xFFA30010, U32({0x112233}), 3, kOk, 3, 0},
      {"an OID nobody sets", 0xFF7FFFFF, U32({0}), 4, NDIS_STATUS_INVALID_OID, 0, 0},
      {"traffic stream short", 0xFF000034, U32({0}), 57, kShort, 0, 58},
      {"traffic stream without an access point", 0xFF000035, U32({0}), 58, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"application element without its head", 0xFFA3000F, U32({0}), 7, kShort, 0, 8},
      {"application element past the buffer", 0xFFA3000F, {0, 0, 0, 0, 0, 0, 1, 4, 0xDD, 2, 0, 0}, 11, kShort, 0, 12},
      // An empty element (it clears the frame type's) counts no more read than it was given.
      {"application element empty", 0xFFA3000F, {0, 0, 0, 0, 0, 0, 3, 0}, 8, kOk, 8, 0},
  };
  for (const Row& r : rows) {
    Answer a = Set(r.oid, r.buffer, r.length);
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(a.read, r.read) << r.what;
    EXPECT_EQ(a.needed, r.needed) << r.what;
  }
  EXPECT_EQ(wlan_get_param(port_->Vap, 10), 2347u);
  EXPECT_EQ(wlan_get_param(port_->Vap, 11), 2346u);
  EXPECT_EQ(Adapter()->CurrentLookahead, 128u);
  EXPECT_EQ(Adapter()->StaScanSetting, 3u);

  // The WMM admission-control stream requests need the radio's admission control.
  port_->Scn->ic_wmmac = 0;
  EXPECT_EQ(Set(0xFF100108, U32({0}), 4).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(0xFF100109, U32({0}), 4).status, NDIS_STATUS_NOT_SUPPORTED);
  port_->Scn->ic_wmmac = 1;
  Answer wmmac = Set(0xFF100108, U32({0}), 4);
  EXPECT_EQ(wmmac.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(wmmac.needed, 59u);  // the sender's own length check
  port_->Scn->ic_wmmac = 0;

  // Past INIT the regulatory domain cannot be set.
  port_->PortState = MP_PORT_STATE_OP;
  EXPECT_EQ(Set(0x0D010327, U32({0x10}), 4).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  port_->PortState = MP_PORT_STATE_INIT;
  // A scan running keeps the multi-domain setting and pushes the scan on.
  const ULONG multiDomain = wlan_get_param(port_->Vap, 21);
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_SCAN_RUNNING);
  EXPECT_EQ(Set(0x0D01034B, U32({multiDomain ? 0u : 1u}), 1).status, (NDIS_STATUS)0xC0232001);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_SCAN_RUNNING);
  EXPECT_EQ(wlan_get_param(port_->Vap, 21), multiDomain);
}

// The caller's application element goes under the port's own handle for its frame type; the beacon's replaces the
// one before it.
TEST_F(OidSet, TheApplicationElementIsKeptForItsFrameType) {
  for (UCHAR value : {0x11, 0x22}) {
    std::vector<uint8_t> request = {0, 0, 0, 0, 0, 0, 1, 4, 0xDD, 2, value, value};
    Answer a = Set(0xFFA3000F, request, (ULONG)request.size());
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.read, 9u);
    ASSERT_NE(port_->AppIeHandles[1], nullptr);
    UCHAR got[16] = {};
    ULONG length = 0;
    ASSERT_EQ(wlan_mlme_app_ie_get(port_->AppIeHandles[1], 1, got, &length, sizeof(got)), STATUS_SUCCESS);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(got[2], value);
  }
  // A frame type the handle has no place for is refused.
  std::vector<uint8_t> odd = {0, 0, 0, 0, 0, 0, 0xEE, 2, 0xDD, 0};
  EXPECT_EQ(Set(0xFFA3000F, odd, (ULONG)odd.size()).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(OidSet, PrintControlAndWakeUpRefuseQuietly) {
  std::vector<uint8_t> record(76, 0);
  std::memcpy(record.data(), "ten_chars_", 10);
  ULONG length = 11, value = 2;
  std::memcpy(record.data() + 64, &length, 4);
  std::memcpy(record.data() + 68, &value, 4);
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(Set(0xFF000063, record, 72).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(Set(0xFF000064, record, 75).status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_FALSE(Logged(peer_, "SetInformation returned"));
  length = 10;
  std::memcpy(record.data() + 64, &length, 4);
  EXPECT_EQ(Set(0xFF000063, record, 72).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(0xFF000064, record, 76).status, NDIS_STATUS_SUCCESS);

  // Without wake support the wake-up OID is refused; with it a short buffer asks for 4 without the result line.
  if (!Hw11IsWowSupported((PNIC)Adapter()->pNic)) {
    EXPECT_EQ(Set(0xFD010106, U32({1}), 2).status, NDIS_STATUS_NOT_SUPPORTED);
  } else {
    vk::kernel::ClearDebugOutput();
    Answer a = Set(0xFD010106, U32({1}), 2);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 4u);
    EXPECT_FALSE(Logged(peer_, "SetInformation returned"));
  }
}

TEST_F(OidSet, MethodRowsAnswerTheirLengths) {
  auto method = [&](ULONG oid, std::vector<uint8_t> buffer, ULONG in, ULONG out, ULONG* written, ULONG* needed) {
    ULONG read = 0;
    return MpQuerySetInformationBuffer(port_, oid, buffer.data(), in, out, 0, written, &read, needed);
  };
  PADAPTER a = Adapter();
  ULONG written = 0, needed = 0;
  EXPECT_EQ(method(0x0D010365, U32({0}), 20, 64, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 24u);
  EXPECT_EQ(method(0x0D010365, U32({a->NumPhyTypes}), 24, 64, &written, &needed), (NDIS_STATUS)0xC0001114);
  // Room for two entries of a PHY with more rates: both counts, and the short-room result.
  ULONG phy = 0;
  while (phy < a->NumPhyTypes && (a->PhyModeOfPhy[phy] < 1 || a->PhyModeOfPhy[phy] > 24)) phy++;
  ASSERT_LT(phy, a->NumPhyTypes);
  std::vector<uint8_t> list = U32({phy});
  list.resize(128);
  ULONG read = 0;
  NDIS_STATUS s = MpQuerySetInformationBuffer(port_, 0x0D010365, list.data(), 24, 36, 0, &written, &read, &needed);
  ULONG count, total;
  std::memcpy(&count, list.data(), 4);
  std::memcpy(&total, list.data() + 4, 4);
  ASSERT_GT(total, 2u);
  EXPECT_EQ(s, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(written, 36u);
  EXPECT_EQ(needed, (total + 1) * 12);
  LONG lo, hi;
  std::memcpy(&lo, list.data() + 16, 4);
  std::memcpy(&hi, list.data() + 20, 4);
  EXPECT_EQ(lo, -200);
  EXPECT_EQ(hi, -10);

  EXPECT_EQ(method(0xFD01010E, U32({1}), 4, 200, &written, &needed), NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(needed, 240u);
  EXPECT_EQ(method(0xFD01010E, U32({1}), 3, 240, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(method(0xFF7FFFFF, U32({1}), 4, 4, &written, &needed), NDIS_STATUS_INVALID_OID);

  // The BSS-list enumeration answers in its output: 16 needed below the header, the header of the station's list
  // (empty before a scan), nothing while a target recovery runs.
  struct EnumCase {
    const char* what;
    ULONG output;
    bool recovery;
    NDIS_STATUS status;
    ULONG written, needed;
  };
  const EnumCase enums[] = {
      {"output short of the header", 11, false, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16},
      {"the header of an empty list", 12, false, NDIS_STATUS_SUCCESS, 12, 12},
      {"room to spare", 64, false, NDIS_STATUS_SUCCESS, 12, 12},
      {"target recovery", 64, true, NDIS_STATUS_SUCCESS, 0, 0},
  };
  for (const EnumCase& e : enums) {
    SCOPED_TRACE(e.what);
    if (e.recovery) MpAdapterSetStatus(a, MP_ADAPTER_TARGET_RECOVERY);
    std::vector<uint8_t> out(e.output + 8, 0xEE);
    written = needed = 0;
    ULONG read = 0;
    EXPECT_EQ(MpQuerySetInformationBuffer(port_, OID_DOT11_ENUM_BSS_LIST, out.data(), 4, e.output, 0, &written, &read,
                                          &needed),
              e.status);
    if (e.recovery) MpAdapterClearStatus(a, MP_ADAPTER_TARGET_RECOVERY);
    EXPECT_EQ(written, e.written);
    EXPECT_EQ(needed, e.needed);
    EXPECT_EQ(std::count(out.begin() + e.output, out.end(), 0xEE), 8);
    if (e.written != 0) EXPECT_EQ(out[0], 0x80);
  }
}

// ----- IHV extension ------------------------------------------------------------------------------------------------

class IhvExtension : public OidSet {
 protected:
  struct Result {
    NDIS_STATUS status;
    ULONG written, read, needed;
    std::vector<uint8_t> buffer;
  };
  Result Extension(std::vector<uint8_t> buffer, ULONG input, ULONG output) {
    buffer.resize(std::max<size_t>(buffer.size(), std::max(input, output)) + 16, 0xEE);
    Result r{};
    r.status = MpNicSpecificExtension(port_, buffer.data(), input, output, &r.written, &r.read, &r.needed);
    r.buffer = buffer;
    return r;
  }
  // The body of an IHV request property carrying the block.
  static std::vector<uint8_t> IhvBody(std::vector<uint8_t> block) {
    return vk::ports_test::IhvRequestBody(std::move(block));
  }
  static std::vector<uint8_t> Envelope(ULONG type, ULONG oid, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> out(24 + data.size(), 0);  // sized once
    std::memcpy(out.data(), &type, 4);
    std::memcpy(out.data() + 4, &oid, 4);
    std::copy(data.begin(), data.end(), out.begin() + 24);
    return out;
  }
};

TEST_F(IhvExtension, EnvelopeAndShortFormsAreUnwrappedAndServed) {
  // Short form: the OID in the first word and 16 data bytes moved to offset 0 (a query of the vendor description).
  std::vector<uint8_t> shortForm(20, 0);
  ULONG oid = 0x0001010D;
  std::memcpy(shortForm.data(), &oid, 4);
  Result r = Extension(shortForm, 20, 20);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(r.buffer.data(), "Corvane\0", 8), 0);
  EXPECT_EQ(r.written, 8u);

  // An envelope of exactly 24 bytes with type set carries no data.
  r = Extension(Envelope(1, 0x0D01031F), 24, 24);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_PARAMETER);
  // A query envelope: the answer behind it, the counts with the envelope added and written back into it.
  r = Extension(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)), 32, 32);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(r.buffer.data() + 24, "Corvane\0", 8), 0);
  EXPECT_EQ(r.written, 32u);
  ULONG back[2];
  std::memcpy(back, r.buffer.data() + 16, 8);
  EXPECT_EQ(back[0], 32u);
  EXPECT_EQ(back[1], 0u);
  // A short answer room: the needed count with the envelope.
  r = Extension(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)), 32, 28);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.needed, 32u);
  // Nesting, an unknown request type and short inputs are refused.
  EXPECT_EQ(Extension(Envelope(0, 0x0D01035C, {1, 2, 3, 4}), 28, 28).status, NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Extension(Envelope(3, 0x0001010D, {1, 2, 3, 4}), 28, 28).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Extension({1, 2, 3}, 3, 3).status, NDIS_STATUS_INVALID_PARAMETER);
  ULONG written, read, needed;
  EXPECT_EQ(MpNicSpecificExtension(port_, nullptr, 24, 24, &written, &read, &needed), NDIS_STATUS_INVALID_PARAMETER);
}

TEST_F(IhvExtension, PrivateOidsOfTheExtension) {
  // A NAN request with 40 bytes of data reports 64 bytes read.
  Result r = Extension(Envelope(1, 0xFF01010F, std::vector<uint8_t>(40, 7)), 64, 64);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.read, 64u);
  vk::kernel::Settle();
  size_t nan = 0;
  for (const auto& c : peer_.world().wmi().Commands()) nan += c.id == 0x28001;
  EXPECT_EQ(nan, 1u);  // the relay sent it to the firmware
  EXPECT_EQ(Extension(Envelope(0, 0xFF01010F, std::vector<uint8_t>(4, 7)), 28, 28).status,
            NDIS_STATUS_INVALID_PARAMETER);
  // The packet-log read wants 16 bytes of answer room.
  r = Extension(Envelope(0, 0xFF500002, std::vector<uint8_t>(15, 0)), 39, 39);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.needed, 16u);
  r = Extension(Envelope(0, 0xFF500002, std::vector<uint8_t>(64, 0)), 88, 88);
  EXPECT_EQ(r.buffer[24], 0x80);
  EXPECT_EQ(r.buffer[25], 1);
  EXPECT_GE(r.written, 12u);
  // The group-owner power save needs P2P.
  Adapter()->P2pDevEnabled = 0;
  port_->Scn->ic_radio_config.p2p_disabled = 1;
  EXPECT_EQ(Extension(Envelope(1, 0xFFA50004, {1, 0, 0, 0}), 28, 28).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Extension(Envelope(0, 0xFFA50032, {1, 0, 0, 0}), 28, 28).status, NDIS_STATUS_NOT_SUPPORTED);
  port_->Scn->ic_radio_config.p2p_disabled = 0;
  EXPECT_EQ(Extension(Envelope(1, 0xFFA50004, {1, 0, 0, 0}), 28, 28).status, NDIS_STATUS_INVALID_DATA)
      << "reaches the group-owner command, which finds no group owner";
  EXPECT_TRUE(Logged(peer_, "MpCvnP2PSetOppPs: Error: cmd only on GO port."));
}

// A method envelope whose answer room is not longer than the envelope keeps that room, but it starts behind the
// envelope: what the handler and the list's fix-up write there must stay inside the caller's buffer.
TEST_F(IhvExtension, MethodAnswerRoomStaysInsideTheBuffer) {
  // The room left behind the envelope inside the output: none in each case (an input longer than the output gives
  // no room past the output); the receive-sensitivity list needs 24. A room cut to what lies behind the envelope
  // names a need that counts the envelope too, so that the caller can meet it; nothing written passes the output.
  const ULONG kUnchecked = ~0u;
  const struct {
    ULONG oid, input, output;
    NDIS_STATUS status;
    ULONG needed;
  } cases[] = {{OID_DOT11_ENUM_BSS_LIST, 24, 24, NDIS_STATUS_BUFFER_OVERFLOW, 24 + 16},
               {OID_DOT11_ENUM_BSS_LIST, 24, 20, NDIS_STATUS_BUFFER_OVERFLOW, 24 + 16},
               {OID_DOT11_ENUM_BSS_LIST, 30, 12, NDIS_STATUS_BUFFER_OVERFLOW, 24 + 16},
               {OID_DOT11_ENUM_BSS_LIST, 36, 24, NDIS_STATUS_BUFFER_OVERFLOW, 24 + 16},
               {OID_DOT11_ENUM_BSS_LIST, 36, 48, NDIS_STATUS_SUCCESS, kUnchecked},
               {0x0D010365, 24, 24, NDIS_STATUS_INVALID_LENGTH, 24 + 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.oid << std::dec << " input " << c.input << " output "
                                    << c.output);
    Result r = Extension(Envelope(2, c.oid, std::vector<uint8_t>(c.input - 24, 0)), c.input, c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LE(r.written, c.output);
    if (c.needed != kUnchecked) EXPECT_EQ(r.needed, c.needed);
    const size_t end = std::max(c.input, c.output);
    EXPECT_EQ(std::count(r.buffer.begin() + (long)end, r.buffer.end(), 0xEE), (long)(r.buffer.size() - end));
  }
}

TEST_F(IhvExtension, ForwardingChecksTheAdapterAndTheOid) {
  port_->ForwardedRequest[0] = 1;
  // Create and delete MAC are never forwarded.
  EXPECT_EQ(Extension(Envelope(2, OID_DOT11_CREATE_MAC, {0, 0, 0, 0}), 28, 28).status, NDIS_STATUS_NOT_SUPPORTED);
  // A forwarded query is checked against the port's OID table and served.
  Result r = Extension(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)), 32, 32);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(r.buffer.data() + 24, "Corvane\0", 8), 0);
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY);
  EXPECT_EQ(Extension(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)), 32, 32).status, NDIS_STATUS_FAILURE);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY);
  port_->ForwardedRequest[0] = 0;
}

// The IHV request property: the request block goes to the extension in one buffer and its answer comes back.
TEST_F(IhvExtension, TheIhvRequestPropertyWrapsTheExtension) {
  std::vector<uint8_t> body = IhvBody(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)));

  vk::host::WdiAnswer a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, body, false, 256);
  ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
  WDI_IHV_REQUEST_PARAMETERS answer{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_IHV_REQUEST, (ULONG)a.body.size(), a.body.data(), &WdiDriverAllocator, &answer), 0);
  ASSERT_EQ(answer.DataLength, 32u);
  EXPECT_EQ(std::memcmp(answer.Data + 24, "Corvane\0", 8), 0);
  WdiCleanupMessage(WDI_MSG_IHV_REQUEST, &WdiDriverAllocator, &answer);

  // No room behind the header and the answer's TLV header.
  EXPECT_EQ(wdi_->Send(OID_WDI_IHV_REQUEST, 0, body, false, 19).status, NDIS_STATUS_FAILURE);
  // A request longer than the answer room is read whole, without running past the working buffer; its query finds
  // no room for the answer.
  a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, body, false, 20 + 8);
  EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(a.header.Status, NDIS_STATUS_INVALID_LENGTH);
  // A buffer-too-short answer adds what the extension needs to the header's 16.
  a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, IhvBody(Envelope(2, 0xFD01010E, std::vector<uint8_t>(4, 0))), false, 20 + 48);
  EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
  EXPECT_EQ(a.bytesNeeded, 16u + 240u + 24u);
  // A query refused for its length: that status in the header too.
  a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, IhvBody(Envelope(0, 0x0D010326, std::vector<uint8_t>(4, 0))), false, 20 + 28);
  EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(a.header.Status, NDIS_STATUS_INVALID_LENGTH);
  // No port: refused before anything is parsed.
  EXPECT_EQ(wdi_->Send(OID_WDI_IHV_REQUEST, 3, body, false, 256).status, NDIS_STATUS_INVALID_PORT);
}

// A reset is answered by its work item after the request returns, but the envelope's answer is the request's own:
// a reset inside the IHV request property (or the extension) is refused at once, no reset runs, nothing is left
// pending, and the next property is served.
TEST_F(IhvExtension, AResetInsideTheEnvelopeIsRefusedAtOnce) {
  std::vector<uint8_t> reset(12, 0);
  reset[0] = MP_DOT11_RESET_TYPE_MAC;
  for (ULONG oid : {0x0D010310u, 0xFF80000Cu}) {
    SCOPED_TRACE(testing::Message() << std::hex << oid);
    vk::host::WdiAnswer a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, IhvBody(Envelope(2, oid, reset)), false, 256);
    EXPECT_EQ(a.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(a.completedLater);
    port_->ForwardedRequest[0] = 1;  // a port that forwards requests refuses it too
    EXPECT_EQ(Extension(Envelope(2, oid, reset), 36, 36).status, NDIS_STATUS_NOT_SUPPORTED);
    port_->ForwardedRequest[0] = 0;
    EXPECT_EQ(port_->PendingOidRequest, nullptr);
  }
  RunWorld(2000, 20);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 0u);
  EXPECT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_DOT11_RESET));
  std::vector<uint8_t> body = IhvBody(Envelope(0, 0x0001010D, std::vector<uint8_t>(8, 0)));
  EXPECT_EQ(wdi_->Send(OID_WDI_IHV_REQUEST, 0, body, false, 256).status, NDIS_STATUS_SUCCESS);
}

// The driver version: its length always, its characters only when they fit the caller's 20.
TEST_F(OidSet, DriverVersionIsCopiedOnlyWhenItFits) {
  const std::u16string key = vk::host::PlatformPeer::kAdapterKey;
  struct Case {
    std::u16string text;
    ULONG count;
    bool copied;
  };
  const Case cases[] = {{u"1.2.3", 5, true}, {u"1234567890123456789", 19, true},
                        {u"12345678901234567890", 20, true}, {u"123456789012345678901", 21, false}};
  for (const Case& c : cases) {
    vk::kernel::RegistrySetString(key, u"DriverVersion", c.text);
    WCHAR out[MP_DRIVER_VERSION_CHARS] = {};
    ULONG count = 0;
    ASSERT_EQ(MpQueryDriverVersion(Adapter()->MiniportAdapterHandle, out, &count), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(out[0] == u'1', c.copied);
  }
}

// A request the adapter pended is completed once, through its port or without one; the two private adapter
// requests go to the adapter's own completion when it has one.
TEST_F(OidSet, AdapterPendedRequestsAreCompletedOnce) {
  vk::ndis::ResetOid();
  NDIS_OID_REQUEST plain{};
  plain.PortNumber = 0;
  plain.RequestType = NdisRequestQueryInformation;
  plain.DATA.QUERY_INFORMATION.Oid = 0x00010107;
  MpCompleteAdapterPendingOid(Adapter(), NDIS_STATUS_SUCCESS, &plain);
  NDIS_OID_REQUEST orphan = plain;
  orphan.PortNumber = 4;
  MpCompleteAdapterPendingOid(Adapter(), NDIS_STATUS_FAILURE, &orphan);
  auto done = vk::ndis::OidCompletions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].request, &plain);
  EXPECT_EQ(done[1].status, NDIS_STATUS_FAILURE);

  static int calls;
  calls = 0;
  NDIS_OID_REQUEST privateRequest = plain;
  privateRequest.DATA.QUERY_INFORMATION.Oid = 0xFF800001;
  MpCompleteAdapterPendingOid(Adapter(), NDIS_STATUS_SUCCESS, &privateRequest);  // nobody waits: nothing happens
  Adapter()->PrivateOidCompletion = [](PNDIS_OID_REQUEST, NDIS_STATUS, PADAPTER) { calls++; };
  MpCompleteAdapterPendingOid(Adapter(), NDIS_STATUS_SUCCESS, &privateRequest);
  Adapter()->PrivateOidCompletion = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vk::ndis::OidCompletions().size(), 2u);
}

// Taking a port out of the list: the ports whose vap a free waits for set the removal flag.
TEST_F(OidSet, PortRemovalSetsTheFlagForTheStationAndClientPorts) {
  PADAPTER a = Adapter();
  for (auto [type, index, flag] : {std::tuple<ULONG, ULONG, ULONG>{EXTAP_PORT, 3, 0}, {WFDCLIENT_PORT, 3, 1},
                                   {EXTSTA_PORT, 3, 0}, {WFDGO_PORT, 3, 1}}) {
    MP_PORT record{};
    record.PortType = type;
    record.PortIndex = index;
    record.PortNumber = index;
    a->PortList[index] = (struct _MP_PORT*)&record;
    a->NumberOfPorts++;
    a->PortRemovalFlag = 0;
    MpRemovePortFromList(a, &record);
    EXPECT_EQ(a->PortRemovalFlag, flag) << type;
    EXPECT_EQ(a->PortList[index], nullptr);
    EXPECT_EQ(record.PortNumber, MP_PORT_NUMBER_NONE);
  }
  a->PortRemovalFlag = 0;
}

// ----- Mappings ---------------------------------------------------------------------------------------------------

TEST_F(OidSet, StatusMappingsAndTheFiveGigahertzModes) {
  const std::pair<ULONG, USHORT> association[] = {
      {0, 0},   {4, 4},   {5, 5},    {8, 7},        {9, 1},        {13, 1},   {0x30000, 1}, {10, 10},
      {11, 10}, {12, 11}, {14, 14},  {0x10005, 13}, {0x20001, 14}, {0x30001, 13}, {0x80000000u, 0},
  };
  for (auto [in, out] : association) EXPECT_EQ(Dot11ToWdiAssociationStatus(in), out) << std::hex << in;

  EXPECT_EQ(Dot11ToWdiTaskStatus(nullptr, 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Dot11ToWdiTaskStatus(port_, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Dot11ToWdiTaskStatus(port_, 5), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(Dot11ToWdiTaskStatus(port_, 3), NDIS_STATUS_FAILURE);
  port_->ConnRoamAbortRequested = 1;
  EXPECT_EQ(Dot11ToWdiTaskStatus(port_, 3), NDIS_STATUS_REQUEST_ABORTED);
  port_->ConnRoamAbortRequested = 0;

  const ULONG modes[] = {1, 7, 14, 15, 18, 19, 19};
  for (ULONG m = 0; m < 7; m++) EXPECT_EQ(Reg5GMappingToPhyMode(m), modes[m]) << m;
}

TEST_F(OidSet, PacketFilterRunsTheNicHooksOnlyOnChangeAndKeepsTheMasks) {
  PADAPTER a = Adapter();
  EXPECT_EQ(MpSetPacketFilter(port_, 0x10), NDIS_STATUS_NOT_SUPPORTED);
  auto resets = [&](const char* which) {
    std::string lines = vk::ports_test::LinesWith(peer_, which);
    size_t n = 0;
    for (size_t at = 0; (at = lines.find(which, at)) != std::string::npos; at++) n++;
    return n;
  };
  EXPECT_EQ(MpSetPacketFilter(port_, 0x2F), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(resets("(1) Do internal reset"), 1u);
  EXPECT_EQ(resets("(2) Do internal reset"), 1u);
  EXPECT_NE(a->PromiscuousPortMask & 1u, 0u);
  EXPECT_NE(a->AllMulticastPortMask & 1u, 0u);
  EXPECT_EQ(MpSetPacketFilter(port_, 0x2F), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(resets("(1) Do internal reset"), 1u);
  EXPECT_EQ(resets("(2) Do internal reset"), 1u);
  // In network-monitor mode the promiscuous hook runs every time.
  port_->OperationMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
  EXPECT_EQ(MpSetPacketFilter(port_, 0x2F), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(resets("(2) Do internal reset"), 2u);
  EXPECT_EQ(MpSetPacketFilter(port_, 0x1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->PromiscuousPortMask & 1u, 0u);
  EXPECT_EQ(a->AllMulticastPortMask & 1u, 0u);
}

TEST_F(OidSet, SelfTestIndicationAndRadioStateHandOff) {
  vk::ndis::ResetOid();
  FtmIndicateSelfTestResult(Adapter(), 3);
  bool seen = false;
  for (const auto& i : vk::ndis::StatusIndications()) {
    if ((ULONG)i.code != 0x40030024u) continue;
    seen = true;
    EXPECT_EQ(i.port, 3u);
    ASSERT_EQ(i.buffer.size(), 24u);
    EXPECT_EQ(i.buffer[0], 0x98);
    EXPECT_EQ(i.buffer[2], 112);
    EXPECT_EQ(i.buffer[4], 1);
  }
  EXPECT_TRUE(seen);

  // The hand-off keeps the hardware state for the PHY-state work item (whose work the adapter tests follow).
  PNIC nic = (PNIC)Adapter()->pNic;
  BOOLEAN sw = Hw11GetSwRadioState(nic);
  Hw11SetSwRadioState(nic, TRUE);
  Mp11HandlePhyStateChange(Adapter(), 0);
  vk::kernel::Settle();
  EXPECT_EQ(Adapter()->RadioOn, 0);
  Hw11SetSwRadioState(nic, sw);
}

}  // namespace

namespace {

// Every listed OID through the IHV request property, wrapped as query, set and method (and once in the short form),
// with data of several lengths that mixes zeros, all-ones and random bytes, into answer rooms from none to ample:
// nothing pends, nothing is written past the output, and a success is the header's status too. The data path's
// record stays whole under the packet log's start (the close that follows reads it).
TEST_F(IhvExtension, HostileRequestsOfEveryListedOidStayInsideTheirBuffers) {
  const ULONG* list = MpSupportedOidList();
  uint32_t seed = 44;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (ULONG i = 0; i < MP_SUPPORTED_OID_COUNT; i++) {
    const ULONG oid = list[i];
    // A dot11 reset stays pending until its work item ends it: the reset's own tests cover it.
    if ((oid & 0xFFFFFF00u) == OID_WDI_BASE || oid == 0x0D010310u || oid == 0xFF80000Cu) continue;
    for (ULONG type = 0; type < 3; type++) {
      for (ULONG dataLength : {0u, 13u, 40u}) {
        std::vector<uint8_t> data(dataLength);
        for (auto& b : data) b = (next() & 3) == 0 ? (uint8_t)next() : (uint8_t)((next() & 1) ? 0 : 0xFF);
        std::vector<uint8_t> block = Envelope(type, oid, data);
        if (dataLength == 13) {  // the short form: the OID and 4 data bytes
          block.assign(data.begin(), data.begin() + 8);
          std::memcpy(block.data(), &oid, 4);
        }
        for (ULONG output : {20u, 24u, 48u, 300u}) {
          SCOPED_TRACE(testing::Message() << std::hex << oid << std::dec << " type " << type << " data " << dataLength
                                          << " output " << output);
          vk::host::WdiAnswer a = wdi_->Send(OID_WDI_IHV_REQUEST, 0, IhvBody(block), false, output);
          EXPECT_NE(a.status, NDIS_STATUS_PENDING);
          EXPECT_LE(a.bytesWritten, output);
          if (a.status == NDIS_STATUS_SUCCESS) EXPECT_EQ(a.header.Status, 0u);
          vk::kernel::Settle();
        }
      }
    }
  }
}

}  // namespace
