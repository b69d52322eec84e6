// The restart/dump service client against the simulated service: registrations and state reports kept while the
// service is absent and replayed when it arrives, deferred deregistrations, the service device's removal events,
// the dump calls, the refusals, and the library's trace events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "diag/sxr_client.h"
#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"
#include "sim/peers/sxr_service.h"

namespace {

namespace kernel = vk::kernel;
using vk::sim::SxrService;

const GUID kClient = {0xE5BDC46A, 0x7C8C, 0x441D, {0xBD, 0xC7, 0x00, 0x93, 0xBE, 0xC8, 0xDA, 0x70}};
const GUID kOther = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

VOID StateCallback(PVOID, ULONG, PVOID) {}
VOID ReleaseCallback(PVOID) {}
const SXR_CLIENT_CALLBACKS kCallbacks = {56, StateCallback, nullptr, nullptr, nullptr, nullptr, ReleaseCallback};

class SxrClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Reset();
    vk::etw::Reset();
    driver_.Size = sizeof(driver_);
    device_.Size = sizeof(device_);
    device_.DriverObject = &driver_;
    service_ = std::make_unique<SxrService>();
  }
  void TearDown() override {
    SxrDeinit();
    kernel::Settle();
    service_.reset();
    // Client records, segment copies, the service's table, work records and the file object all went back.
    for (ULONG tag : {VK_TAG('z', 'r', 'h', 'a'), VK_TAG('z', 'r', 'h', 'b'), VK_TAG('z', 'r', 'h', 'e'),
                      VK_TAG('z', 'r', 'h', 'w')}) {
      EXPECT_EQ(kernel::PoolOutstandingWithTag(tag), 0u);
    }
    EXPECT_EQ(kernel::CountedObjects(), 0u);
  }
  NTSTATUS Register(const GUID& guid = kClient, PCSTR name = "KNXS_WLAN") {
    return SxrClientInit(&guid, name, "1", &kCallbacks, 0xEF00000, 0x280, this);
  }
  NTSTATUS State(ULONG state, const GUID& guid = kClient) {
    SXR_CLIENT_STATE s = {sizeof(SXR_CLIENT_STATE), guid, state, 0};
    return SxrSendState(&s);
  }
  // The ops the service saw, in order.
  std::vector<std::string> Ops() {
    kernel::Settle();
    std::vector<std::string> ops;
    for (const auto& c : service_->Calls()) ops.push_back(c.op + (c.op == "SendState" ? std::to_string(c.state) : ""));
    return ops;
  }
  void Connect() {
    service_->Arrive();
    kernel::Settle();
  }

  DRIVER_OBJECT driver_{};
  DEVICE_OBJECT device_{};
  std::unique_ptr<SxrService> service_;
};

using OpList = std::vector<std::string>;

TEST_F(SxrClientTest, WhatWaitsForTheServiceIsSentWhenItArrivesAndOnlyTheStateAfterAReconnection) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(State(6), SXR_STATUS_NOT_CONNECTED);
  EXPECT_TRUE(Ops().empty());
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientInit", "SendState6"}));
  auto calls = service_->Calls();
  EXPECT_EQ(calls[0].name, "KNXS_WLAN");
  EXPECT_EQ(calls[0].description, "1");
  EXPECT_EQ(calls[0].callbacks.MemoryReleaseCallback, ReleaseCallback);
  ASSERT_EQ(calls[0].segments.size(), 1u);
  EXPECT_EQ(calls[0].segments[0].Address, 0xEF00000u);
  EXPECT_EQ(calls[0].segments[0].Length, 0x280u);
  EXPECT_EQ(calls[0].context, this);
  EXPECT_EQ(calls[1].state_size, 32u);
  // Connected now: a report goes straight through.
  EXPECT_EQ(State(7), STATUS_SUCCESS);
  // The interface leaves and comes back: the client stays registered, only the report made meanwhile is sent.
  service_->Depart();
  EXPECT_EQ(State(3), SXR_STATUS_NOT_CONNECTED);
  service_->ClearCalls();
  Connect();
  EXPECT_EQ(Ops(), (OpList{"SendState3"}));
  EXPECT_EQ(service_->queries(), 2u);
}

TEST_F(SxrClientTest, RefusalsAndTheirStatuses) {
  // Before initialisation every operation is refused, and so is a second initialisation or tear-down.
  EXPECT_EQ(SxrDeinit(), SXR_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(State(1), SXR_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(SxrClientDeinit(&kClient), SXR_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(SxrDumpStop(&kClient, 0), SXR_STATUS_NOT_INITIALIZED);
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  EXPECT_EQ(SxrInit(&device_, 1), SXR_STATUS_ALREADY_INITIALIZED);
  Connect();
  ASSERT_EQ(Register(), STATUS_SUCCESS);
  struct Case {
    const char* what;
    NTSTATUS got, want;
  };
  SXR_CLIENT_STATE nine = {32, kClient, 9, 0};
  SXR_CLIENT_STATE nine_unknown = {32, kOther, 9, 0};
  const Case cases[] = {
      {"state 9", SxrSendState(&nine), STATUS_INVALID_PARAMETER},
      {"state 9 of an unknown client is refused before the look-up", SxrSendState(&nine_unknown),
       STATUS_INVALID_PARAMETER},
      {"state of an unknown client", State(2, kOther), SXR_STATUS_CLIENT_NOT_FOUND},
      {"no state record", SxrSendState(nullptr), STATUS_INVALID_PARAMETER},
      {"deregistering an unknown client", SxrClientDeinit(&kOther), SXR_STATUS_CLIENT_NOT_FOUND},
      {"deregistering without a GUID", SxrClientDeinit(nullptr), STATUS_INVALID_PARAMETER},
      {"registering without a name", SxrClientInit(&kOther, nullptr, "1", &kCallbacks, 0, 0, nullptr),
       STATUS_INVALID_PARAMETER},
      {"registering without callbacks", SxrClientInit(&kOther, "x", "1", nullptr, 0, 0, nullptr),
       STATUS_INVALID_PARAMETER},
      {"a dump of an unknown client", SxrDumpStart(&kOther, nullptr, nullptr), SXR_STATUS_CLIENT_NOT_FOUND},
      {"a dump without a GUID", SxrDumpAddDumpData(nullptr, nullptr, nullptr, 0, 0), STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of them reached the service, and a refused state left the stored state alone.
  EXPECT_EQ(Ops(), (OpList{"ClientInit"}));
}

TEST_F(SxrClientTest, ADeregistrationWhileTheServiceIsAbsentCompletesAtTheNextConnection) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  Connect();
  ASSERT_EQ(Register(), STATUS_SUCCESS);
  // A second client never gets to the service: registered and deregistered while it is away.
  service_->Depart();
  EXPECT_EQ(Register(kOther), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(SxrClientDeinit(&kClient), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(SxrClientDeinit(&kOther), SXR_STATUS_NOT_CONNECTED);
  service_->ClearCalls();
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientDeinit"}));
  EXPECT_TRUE(IsEqualGUID(service_->Calls()[0].guid, kClient));
  EXPECT_EQ(service_->clients(), 0u);
  // Both records are gone.
  EXPECT_EQ(SxrClientDeinit(&kClient), SXR_STATUS_CLIENT_NOT_FOUND);
  EXPECT_EQ(SxrClientDeinit(&kOther), SXR_STATUS_CLIENT_NOT_FOUND);
}

TEST_F(SxrClientTest, NamesAreCutAndSegmentCountsFollowTheMemoryRegionCallback) {
  // Registered while the service is away: the service sees the library's copies when they are replayed.
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  std::string name(70, 'n'), description(140, 'd');
  ASSERT_EQ(SxrClientInit(&kClient, name.c_str(), description.c_str(), &kCallbacks, 0, 0, nullptr),
            SXR_STATUS_NOT_CONNECTED);
  SXR_CLIENT_CALLBACKS regions = kCallbacks;
  regions.GetMemoryRegionCallback = (PVOID)StateCallback;
  ASSERT_EQ(SxrClientInitMultiSegment(&kOther, "a", "b", &regions, nullptr, 3, nullptr), SXR_STATUS_NOT_CONNECTED);
  const GUID third = {3, 3, 3, {3}};
  ASSERT_EQ(SxrClientInitMultiSegment(&third, "c", "d", &kCallbacks, nullptr, 3, nullptr), SXR_STATUS_NOT_CONNECTED);
  Connect();
  // The dump-start record gets the stored (cut) name at byte 24 and nothing else.
  std::vector<uint8_t> record(100, 0x5A);
  ASSERT_EQ(SxrDumpStart(&kClient, nullptr, record.data()), STATUS_SUCCESS);
  auto calls = service_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, name.substr(0, 63));
  EXPECT_EQ(calls[0].description, description.substr(0, 127));
  EXPECT_EQ(calls[0].segment_count, 0u);
  EXPECT_EQ(calls[1].segment_count, 3u);
  EXPECT_TRUE(calls[1].segments.empty());
  EXPECT_EQ(calls[2].segment_count, 0u);
  EXPECT_EQ(calls[3].dump_start_name, name.substr(0, 63));
  EXPECT_EQ(record[23], 0x5A);
  EXPECT_EQ(record[24 + 63], 0);
  EXPECT_EQ(record[24 + 64], 0x5A);
}

TEST_F(SxrClientTest, RemovalOfTheServiceDeviceDisconnectsCancellationReconnectsAndCompletionLetsGo) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  Connect();
  ASSERT_EQ(Register(), STATUS_SUCCESS);
  EXPECT_EQ(service_->watchers(), 1u);
  service_->QueryRemove();
  kernel::Settle();
  EXPECT_EQ(State(5), SXR_STATUS_NOT_CONNECTED);
  service_->ClearCalls();
  service_->RemoveCancelled();
  EXPECT_EQ(Ops(), (OpList{"SendState5"}));
  EXPECT_EQ(service_->watchers(), 1u);
  service_->RemoveComplete();
  kernel::Settle();
  EXPECT_EQ(service_->watchers(), 0u);
  EXPECT_EQ(SxrDumpStart(&kClient, nullptr, nullptr), SXR_STATUS_NOT_CONNECTED);
}

TEST_F(SxrClientTest, DumpRequestsGoThroughOnlyWhileConnectedAndAreNeverReplayed) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(SxrDumpStart(&kClient, nullptr, nullptr), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(SxrDumpAddDumpData(&kClient, nullptr, nullptr, 0, 0), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(SxrDumpStop(&kClient, 0), SXR_STATUS_NOT_CONNECTED);
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientInit"}));
  service_->FailNext("DumpAddData", (NTSTATUS)0xC0000001L);
  EXPECT_EQ(SxrDumpStart(&kClient, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(SxrDumpAddDumpData(&kClient, nullptr, nullptr, 0, 0), (NTSTATUS)0xC0000001L);
  EXPECT_EQ(SxrDumpStop(&kClient, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ops(), (OpList{"ClientInit", "DumpStart", "DumpAddData", "DumpStop"}));
}

TEST_F(SxrClientTest, AClientTheServiceRefusesIsDroppedAndTheOthersStay) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  EXPECT_EQ(Register(kOther), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  service_->FailNext("ClientInit", (NTSTATUS)0xC0000022L);
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientInit", "ClientInit"}));
  EXPECT_EQ(service_->clients(), 1u);
  EXPECT_EQ(State(1, kOther), SXR_STATUS_CLIENT_NOT_FOUND);
  EXPECT_EQ(State(1), STATUS_SUCCESS);
  // Refused while connected: the status comes back and nothing is kept.
  service_->FailNext("ClientInit", (NTSTATUS)0xC0000022L);
  EXPECT_EQ(Register(kOther), (NTSTATUS)0xC0000022L);
  EXPECT_EQ(State(1, kOther), SXR_STATUS_CLIENT_NOT_FOUND);
}

TEST_F(SxrClientTest, TheServiceAnswersItsTableLaterOrNotAtAll) {
  // A pending answer completes on a worker thread; the connection follows.
  service_->PendQueryInterface(true);
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  ASSERT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientInit"}));
  ASSERT_EQ(SxrDeinit(), STATUS_SUCCESS);
  // A refused query leaves the library initialised and disconnected; the next arrival tries again.
  service_->PendQueryInterface(false);
  service_->SetQueryInterfaceStatus(STATUS_NOT_SUPPORTED);
  service_->Depart();
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  Connect();
  EXPECT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  service_->SetQueryInterfaceStatus(STATUS_SUCCESS);
  service_->Depart();
  service_->ClearCalls();
  Connect();
  EXPECT_EQ(Ops(), (OpList{"ClientInit"}));
}

TEST_F(SxrClientTest, ImmediateModeOpensAtOnceOrStaysUninitialised) {
  // Without the service's device the library stays uninitialised; with it (announced or not) it connects at once.
  service_.reset();
  EXPECT_EQ(SxrInit(&device_, 0), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_INITIALIZED);
  service_ = std::make_unique<SxrService>();
  ASSERT_EQ(SxrInit(&device_, 0), STATUS_SUCCESS);
  EXPECT_EQ(Register(), STATUS_SUCCESS);
  EXPECT_EQ(Ops(), (OpList{"ClientInit"}));
}

TEST_F(SxrClientTest, TheTearDownDeregistersWithTheServiceAndLetsEverythingGo) {
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  Connect();
  ASSERT_EQ(Register(), STATUS_SUCCESS);
  ASSERT_EQ(SxrDeinit(), STATUS_SUCCESS);
  EXPECT_EQ(Ops(), (OpList{"ClientInit", "ClientDeinit"}));
  EXPECT_EQ(service_->watchers(), 0u);
  // An arrival after the tear-down reaches nobody.
  service_->Depart();
  service_->ClearCalls();
  Connect();
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(service_->queries(), 1u);
}

TEST_F(SxrClientTest, TraceEventsAreWrittenAtTheLevelsASessionEnabled) {
  // A session at warning level hears the not-connected warning and errors, not the verbose entry events.
  vk::etw::EnableOnRegister(SXR_TRACE_PROVIDER, 3, 0);
  ASSERT_EQ(SxrInit(&device_, 1), STATUS_SUCCESS);
  EXPECT_EQ(Register(), SXR_STATUS_NOT_CONNECTED);
  EXPECT_EQ(State(9), STATUS_INVALID_PARAMETER);
  std::vector<std::pair<USHORT, std::string>> seen;
  for (const auto& e : vk::etw::Events()) {
    if (!IsEqualGUID(e.provider, SXR_TRACE_PROVIDER)) continue;
    ASSERT_GE(e.fields.size(), 2u);
    seen.emplace_back(e.descriptor.Id, std::string((const char*)e.fields[1].data()));
  }
  const std::vector<std::pair<USHORT, std::string>> want = {{21, "Client init information"},
                                                            {2, "Client state information is invalid!"}};
  EXPECT_EQ(seen, want);
}

}  // namespace
