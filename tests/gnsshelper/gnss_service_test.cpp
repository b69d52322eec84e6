// The GNSS helper service under the service manager, with the GNSS driver, mobile-broadband device, radio-interface
// proxy, connection manager and WLAN service simulated. Time-outs run on the simulated clock.
#include <gtest/gtest.h>

#include <memory>

#include "gnsshelper/gnss_records.h"
#include "gnsshelper/gnss_service.h"
#include "gnsshelper/mbb_io.h"
#include "platform/kernel/sim_control.h"
#include "sim/peers/cellular_connection_peer.h"
#include "sim/peers/cellular_radio_proxy_peer.h"
#include "sim/peers/gnss_driver_peer.h"
#include "sim/peers/mbb_device_peer.h"
#include "sim/peers/wlanapi_peer.h"

namespace {

using namespace gnss;
using vk::sim::GnssDriverPeer;
using vk::sim::MbbDevicePeer;
using vk::sim::RadioProxyPeer;

constexpr uint32_t kLong = 60000;  // simulated ms: "surely by then"

DWORD U32(const std::vector<uint8_t>& b, size_t off) {
  DWORD v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
ULONG64 U64(const std::vector<uint8_t>& b, size_t off) {
  ULONG64 v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
uint64_t NowMs() { return vk::kernel::Now100ns() / 10000; }

DWORD WINAPI RunService(LPVOID) {
  ServiceMain(0, nullptr);
  return 0;
}

class GnssServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::user::Reset();
    ResetProcessState();
    driver = std::make_unique<GnssDriverPeer>();
    mbb = std::make_unique<MbbDevicePeer>();
    proxy = std::make_unique<RadioProxyPeer>();
    cellular = std::make_unique<vk::sim::CellularConnectionPeer>();
    wlan = std::make_unique<vk::sim::WlanApiPeer>();
  }

  void TearDown() override {
    if (service) StopService();
    mbb->ReleaseAll();
    for (int i = 0; i < 1000 && MbbWorkersRunning() != 0; i++) Sleep(1);
    EXPECT_EQ(MbbWorkersRunning(), 0);
    EXPECT_TRUE(proxy->WaitAnswered(kLong));
    wlan.reset();
    cellular.reset();
    proxy.reset();
    mbb.reset();
    driver.reset();
  }

  void StartService() {
    service = CreateThread(nullptr, 0, RunService, nullptr, 0, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(vk::user::WaitServiceState(u"VkGnssSvc", SERVICE_RUNNING, kLong));
    for (DWORD code : {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ})
      ASSERT_TRUE(driver->WaitPending(code, kLong)) << std::hex << code;
  }

  void StopService() {
    ASSERT_TRUE(vk::user::SendServiceControl(u"VkGnssSvc", SERVICE_CONTROL_STOP));
    EXPECT_EQ(WaitForSingleObject(service, kLong), WAIT_OBJECT_0);
    CloseHandle(service);
    service = nullptr;
  }

  // Injects a request and returns the status reply it produced.
  std::vector<uint8_t> Ask(DWORD code, const std::vector<uint8_t>& request) {
    size_t before = driver->SentRecords(IOCTL_GNSS_STATUS_REPLY).size();
    EXPECT_TRUE(driver->WaitPending(code, kLong));
    EXPECT_TRUE(driver->Inject(code, request));
    EXPECT_TRUE(driver->WaitSent(IOCTL_GNSS_STATUS_REPLY, before + 1, kLong));
    auto sent = driver->SentRecords(IOCTL_GNSS_STATUS_REPLY);
    return sent.size() > before ? sent[before].data : std::vector<uint8_t>{};
  }

  std::unique_ptr<GnssDriverPeer> driver;
  std::unique_ptr<MbbDevicePeer> mbb;
  std::unique_ptr<RadioProxyPeer> proxy;
  std::unique_ptr<vk::sim::CellularConnectionPeer> cellular;
  std::unique_ptr<vk::sim::WlanApiPeer> wlan;
  HANDLE service = nullptr;
};

TEST_F(GnssServiceTest, StartAndStopUnderTheServiceManager) {
  StartService();
  EXPECT_EQ(proxy->ClientName(), "WMRilGPSTest");
  EXPECT_EQ(proxy->OpenCodes(), (std::vector<DWORD>{0x1000010C, 0x10000119, 0x1000011A, 0x10000118}));
  EXPECT_EQ(proxy->EnabledCodes().size(), 8u);  // the default configuration reports kind 7
  EXPECT_EQ(wlan->RegisteredSource(), WLAN_NOTIFICATION_SOURCE_ACM);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("VKGNSSSVC SvcMain -->\n"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("VKGNSSSVC WPP_INIT_TRACING\n"));
  StopService();

  auto h = vk::user::ServiceHistory(u"VkGnssSvc");
  ASSERT_EQ(h.size(), 6u);
  const DWORD states[] = {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING,
                          SERVICE_STOP_PENDING,  SERVICE_STOP_PENDING,  SERVICE_STOPPED};
  for (size_t i = 0; i < h.size(); i++) {
    EXPECT_EQ(h[i].dwCurrentState, states[i]) << i;
    EXPECT_EQ(h[i].dwServiceType, 0x20u);
    EXPECT_EQ(h[i].dwWin32ExitCode, 0u);
  }
  EXPECT_EQ(h[0].dwWaitHint, 3000u);
  EXPECT_EQ(h[1].dwWaitHint, 3000u);
  EXPECT_EQ(h[0].dwControlsAccepted, 0u);
  EXPECT_LT(h[0].dwCheckPoint, h[1].dwCheckPoint);
  EXPECT_EQ(h[2].dwControlsAccepted, (DWORD)SERVICE_ACCEPT_STOP);
  EXPECT_EQ(h[2].dwCheckPoint, 0u);
  EXPECT_LT(h[3].dwCheckPoint, h[4].dwCheckPoint);
  EXPECT_EQ(h[3].dwControlsAccepted, 0u);
  EXPECT_EQ(h[4].dwControlsAccepted, (DWORD)SERVICE_ACCEPT_STOP);
  // The requests the driver held were withdrawn before the context went away; the WLAN client is closed.
  for (DWORD code : {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ})
    EXPECT_EQ(driver->PendingCount(code), 0u);
  EXPECT_FALSE(wlan->ClientOpen());
  EXPECT_EQ(vk::user::NotificationCount(GUID_GNSS_DEVICE_INTERFACE), 0u);
}

TEST_F(GnssServiceTest, DataConnectionActivateAndDeactivate) {
  cellular->SetActivateAnswer(TRUE, u"LTE internet", 1, 0xC0FFEE);
  StartService();
  auto reply = Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::ActivateRequest(0x77, 0, u"internet"));
  ASSERT_EQ(reply.size(), 176u);
  EXPECT_EQ(cellular->Activated(), std::vector<std::u16string>{u"internet"});
  const DWORD head[] = {176, 2, 1, 1, 160, 2, 1, 0x77};
  for (int i = 0; i < 8; i++) EXPECT_EQ(U32(reply, 4 * i), head[i]) << i;
  EXPECT_EQ(U64(reply, 32), 0xC0FFEEu);
  EXPECT_EQ(U32(reply, 40), 2u);  // manager kind 1
  EXPECT_EQ(U32(reply, 44), 1u);
  EXPECT_EQ(reply[48], 'L');
  EXPECT_TRUE(driver->WaitPending(IOCTL_GNSS_DATA_CONNECTION_REQ, kLong));  // re-armed

  // A deactivation naming another connection is refused; the service's own is torn down.
  reply = Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::DeactivateRequest(0x55, 0, 0xBAD));
  EXPECT_EQ(U32(reply, 12), 0u);
  EXPECT_TRUE(cellular->Deactivated().empty());
  reply = Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::DeactivateRequest(0x56, 1, 0xC0FFEE));
  EXPECT_EQ(U32(reply, 8), 2u);
  EXPECT_EQ(U32(reply, 12), 1u);
  EXPECT_EQ(U32(reply, 16), 16u);
  EXPECT_EQ(U32(reply, 28), 0x56u);
  EXPECT_EQ(cellular->Deactivated(), std::vector<ULONG64>{0xC0FFEE});

  // A failed activation answers 0; a request of kind 2 or an unknown type gets no reply.
  cellular->SetActivateAnswer(FALSE, u"", 0, 0);
  reply = Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::ActivateRequest(1, 0, u"x"));
  EXPECT_EQ(U32(reply, 12), 0u);
  size_t replies = driver->SentRecords(IOCTL_GNSS_STATUS_REPLY).size();
  ASSERT_TRUE(driver->WaitPending(IOCTL_GNSS_DATA_CONNECTION_REQ, kLong));
  ASSERT_TRUE(driver->Inject(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::ActivateRequest(2, 2, u"x")));
  ASSERT_TRUE(driver->WaitPending(IOCTL_GNSS_DATA_CONNECTION_REQ, kLong));
  EXPECT_EQ(driver->SentRecords(IOCTL_GNSS_STATUS_REPLY).size(), replies);
  EXPECT_EQ(driver->SizeErrors(), 0u);
}

// Every connection the service activated can be released by its handle, whatever came after it; a failed
// activation names no connection.
TEST_F(GnssServiceTest, EveryActivatedConnectionCanBeReleased) {
  StartService();
  auto activate = [&](DWORD tag) {
    return Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::ActivateRequest(tag, 0, u"internet"));
  };
  auto deactivate = [&](DWORD tag, ULONG64 handle) {
    return U32(Ask(IOCTL_GNSS_DATA_CONNECTION_REQ, GnssDriverPeer::DeactivateRequest(tag, 0, handle)), 12);
  };
  cellular->SetActivateAnswer(TRUE, u"first", 1, 0xA1);
  EXPECT_EQ(U64(activate(1), 32), 0xA1u);
  cellular->SetActivateAnswer(TRUE, u"second", 2, 0xB2);
  EXPECT_EQ(U64(activate(2), 32), 0xB2u);
  cellular->SetActivateAnswer(FALSE, u"", 0, 0);
  auto failed = activate(3);
  EXPECT_EQ(U32(failed, 12), 0u);
  EXPECT_EQ(U64(failed, 32), 0u);
  EXPECT_EQ(U32(failed, 40), 1u) << "not the kind of the connection before";
  EXPECT_EQ(failed[48], 0) << "nor its description";
  EXPECT_EQ(deactivate(4, 0xA1), 1u);
  cellular->SetDeactivateResult(FALSE);
  EXPECT_EQ(deactivate(5, 0xB2), 0u);
  cellular->SetDeactivateResult(TRUE);
  EXPECT_EQ(deactivate(6, 0xB2), 1u) << "a connection the manager kept can be released again";
  EXPECT_EQ(deactivate(7, 0xA1), 0u) << "released already";
  EXPECT_EQ(cellular->Deactivated(), (std::vector<ULONG64>{0xA1, 0xB2, 0xB2}));
}

TEST_F(GnssServiceTest, MobileBroadbandOpenAndClose) {
  mbb->SetAnswer(0, 0xABCDEF);
  StartService();
  auto reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(0x31, 2, u""));
  EXPECT_EQ(U32(reply, 8), 1u);
  EXPECT_EQ(U32(reply, 12), 1u);
  EXPECT_EQ(U32(reply, 28), 0x31u);
  EXPECT_EQ(U64(reply, 32), 0xABCDEFu);
  EXPECT_EQ(U32(reply, 40), 1u);
  EXPECT_EQ(U32(reply, 44), 0u);
  auto reqs = mbb->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<uint8_t> open(29, 0);
  open[12] = 1;
  EXPECT_EQ(reqs[0], open);  // status 0, handle 0, open, and nothing uninitialised after it

  // Close: the kept connection goes to the device; the device's status decides.
  mbb->SetAnswer(0, 0);
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::DeactivateRequest(0x32, 2, 0));
  EXPECT_EQ(U32(reply, 8), 2u);
  EXPECT_EQ(U32(reply, 12), 1u);
  reqs = mbb->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ULONG64 closed;
  std::memcpy(&closed, reqs[1].data() + 4, 8);
  EXPECT_EQ(closed, 0xABCDEFu);
  EXPECT_EQ(reqs[1][12], 0);

  // With no connection kept the close succeeds without the device.
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::DeactivateRequest(0x33, 2, 0));
  EXPECT_EQ(U32(reply, 12), 1u);
  EXPECT_EQ(mbb->Requests().size(), 2u);

  // Another kind succeeds without the device.
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(0x34, 1, u""));
  EXPECT_EQ(U32(reply, 12), 1u);
  EXPECT_EQ(mbb->Requests().size(), 2u);
}

TEST_F(GnssServiceTest, MobileBroadbandFailuresAndTimeOuts) {
  StartService();
  // The device cannot be opened: no completion, the service gives up after 3000 ms.
  mbb->SetOpenFails(true);
  uint64_t t0 = NowMs();
  auto reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(1, 2, u""));
  EXPECT_EQ(U32(reply, 12), 0u);
  EXPECT_GE(NowMs() - t0, 3000u);
  EXPECT_LT(NowMs() - t0, 3100u);
  mbb->SetOpenFails(false);

  // A failing I/O control leaves the preset status 17: the open fails.
  mbb->SetMode(MbbDevicePeer::Mode::Fail);
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(2, 2, u""));
  EXPECT_EQ(U32(reply, 12), 0u);

  // A device that does not answer: result 0 after 3000 ms; its late answer still becomes the kept connection.
  mbb->SetMode(MbbDevicePeer::Mode::Hold);
  mbb->SetAnswer(0, 0x4242);
  t0 = NowMs();
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(3, 2, u""));
  EXPECT_EQ(U32(reply, 12), 0u);
  EXPECT_GE(NowMs() - t0, 3000u);
  ASSERT_TRUE(mbb->ReleaseOne());
  for (int i = 0; i < 1000 && MbbWorkersRunning() != 0; i++) Sleep(1);

  // A close the device fails is a failure (its untouched output has handle 0 but status 17).
  mbb->SetMode(MbbDevicePeer::Mode::Fail);
  reply = Ask(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::DeactivateRequest(4, 2, 0));
  EXPECT_EQ(U32(reply, 12), 0u);
  auto reqs = mbb->Requests();
  ULONG64 closed;
  std::memcpy(&closed, reqs.back().data() + 4, 8);
  EXPECT_EQ(closed, 0x4242u);
}

TEST_F(GnssServiceTest, EmergencyAnswers) {
  StartService();
  auto ask = [&] {
    size_t before = driver->SentRecords(IOCTL_GNSS_EMERGENCY_ANSWER).size();
    EXPECT_TRUE(driver->WaitPending(IOCTL_GNSS_EMERGENCY_REQ, kLong));
    EXPECT_TRUE(driver->Inject(IOCTL_GNSS_EMERGENCY_REQ, std::vector<uint8_t>(16, 0)));
    EXPECT_TRUE(driver->WaitSent(IOCTL_GNSS_EMERGENCY_ANSWER, before + 1, kLong));
    auto a = driver->SentRecords(IOCTL_GNSS_EMERGENCY_ANSWER).back().data;
    EXPECT_EQ(U32(a, 0) | U32(a, 4) | U32(a, 8), 0u);
    return U32(a, 12);
  };
  proxy->SetResult(RADIO_ORD_EMERGENCY, {1});
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(proxy->QueryCount(RADIO_ORD_EMERGENCY), 1u);

  // No answer within 3000 ms: not in emergency.
  proxy->SetReply(RADIO_ORD_EMERGENCY, RadioProxyPeer::Reply::Never);
  uint64_t t0 = NowMs();
  EXPECT_EQ(ask(), 0u);
  EXPECT_GE(NowMs() - t0, 3000u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("VKGPSHS: isDeviceInEmergency Time out!!\n"));

  // A truncated emergency-state notification is not read; a whole one sets the flag, and the answer no longer
  // asks the proxy.
  ASSERT_TRUE(proxy->Notify(0x10000118, std::vector<uint8_t>(100, 0xFF)));
  EXPECT_EQ(EmergencyFlagForTest(), 0u);
  ASSERT_TRUE(proxy->Notify(0x10000118, RadioProxyPeer::EmergencyState(2)));
  EXPECT_EQ(EmergencyFlagForTest(), 1u);
  size_t queries = proxy->QueryCount(RADIO_ORD_EMERGENCY);
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(proxy->QueryCount(RADIO_ORD_EMERGENCY), queries);
  ASSERT_TRUE(proxy->Notify(0x10000118, RadioProxyPeer::EmergencyState(5)));
  EXPECT_EQ(EmergencyFlagForTest(), 0u);
}

TEST_F(GnssServiceTest, CellInformationIsSentWhenItChanges) {
  proxy->SetResult(RADIO_ORD_REGISTRATION, RadioProxyPeer::Registration(5, 4));
  proxy->SetResult(RADIO_ORD_CELL_INFO, RadioProxyPeer::CellInfo(11, 22, 33, 44));
  StartService();
  auto update = [&](size_t expectCellQueries) {
    ASSERT_TRUE(proxy->Notify(0x1000010E, RadioProxyPeer::Signal(0)));
    ASSERT_TRUE(proxy->WaitQueries(RADIO_ORD_CELL_INFO, expectCellQueries, kLong));
    ASSERT_TRUE(proxy->WaitAnswered(kLong));
    vk::kernel::Settle();
  };
  update(1);
  ASSERT_TRUE(driver->WaitSent(IOCTL_GNSS_CELL_INFO, 1, kLong));
  auto rec = driver->SentRecords(IOCTL_GNSS_CELL_INFO)[0].data;
  EXPECT_EQ(U32(rec, 16), 11u);
  EXPECT_EQ(U32(rec, 28), 44u);
  EXPECT_EQ(rec[32], 1);  // status 5 has bit 0 set and the system bit 2 is set
  update(2);
  Sleep(10);
  EXPECT_EQ(driver->SentRecords(IOCTL_GNSS_CELL_INFO).size(), 1u);  // the same cell: sent once
  proxy->SetResult(RADIO_ORD_CELL_INFO, RadioProxyPeer::CellInfo(11, 22, 33, 45));
  update(3);
  ASSERT_TRUE(driver->WaitSent(IOCTL_GNSS_CELL_INFO, 2, kLong));

  // A wrong-length signal record and a cell result of the wrong length change nothing.
  ASSERT_TRUE(proxy->Notify(0x1000010E, std::vector<uint8_t>(27, 0)));
  proxy->SetReply(RADIO_ORD_CELL_INFO, RadioProxyPeer::Reply::WrongLength);
  proxy->SetResult(RADIO_ORD_CELL_INFO, RadioProxyPeer::CellInfo(9, 9, 9, 9));
  update(4);
  Sleep(3100);
  EXPECT_EQ(driver->SentRecords(IOCTL_GNSS_CELL_INFO).size(), 2u);

  // Registered on a system with bit 2 and status 1: the no-cell record.
  ASSERT_TRUE(proxy->Notify(0x1000010D, RadioProxyPeer::Registration(1, 4)));
  EXPECT_EQ(RegistrationStateForTest(), 2u);
  ASSERT_TRUE(driver->WaitSent(IOCTL_GNSS_CELL_INFO, 3, kLong));
  rec = driver->SentRecords(IOCTL_GNSS_CELL_INFO)[2].data;
  EXPECT_EQ(U32(rec, 24), 0xFFFFFFFFu);
  EXPECT_EQ(U32(rec, 28), 0xFFFFFFFFu);
  // A registration notification whose second record is malformed stops there.
  auto two = RadioProxyPeer::Registration(2, 4);
  auto bad = RadioProxyPeer::Registration(5, 4);
  bad[0] = 0;
  two.insert(two.end(), bad.begin(), bad.end());
  two.resize(two.size() + 100, 0xAB);  // a trailing partial record is not read
  ASSERT_TRUE(proxy->Notify(0x1000010D, two));
  EXPECT_EQ(RegistrationStateForTest(), 3u);
}

TEST_F(GnssServiceTest, ScanReportAfterEveryScan) {
  StartService();
  std::vector<vk::sim::WlanApiPeer::Bss> list;
  for (int i = 0; i < 60; i++)
    list.push_back({{0x02, 0, 0, 0, 0, (uint8_t)i}, -50, i == 0 ? 2484000u : 5785000u, 1000u + i});
  wlan->SetBssList(list);
  ASSERT_TRUE(wlan->ScanComplete());
  ASSERT_EQ(driver->SentRecords(IOCTL_GNSS_WIFI_SCAN_REPORT).size(), 1u);
  auto rep = driver->SentRecords(IOCTL_GNSS_WIFI_SCAN_REPORT)[0].data;
  ASSERT_EQ(rep.size(), 4016u);
  EXPECT_EQ(U32(rep, 12), 50u);
  USHORT ch0, ch1;
  std::memcpy(&ch0, rep.data() + 16 + 44, 2);
  std::memcpy(&ch1, rep.data() + 16 + 80 + 44, 2);
  EXPECT_EQ(ch0, 14);
  EXPECT_EQ(ch1, 157);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("GNSSHELPER-SERVICE::LMSR Report Sending 50\n"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("GNSSHELPER-SERVICE::LFrequency = 2484\n"));
  EXPECT_EQ(wlan->OutstandingLists(), 0u);

  wlan->SetBssList({});
  ASSERT_TRUE(wlan->ScanComplete());
  ASSERT_TRUE(wlan->SendNotification(WLAN_NOTIFICATION_SOURCE_ACM, 3));  // not a scan completion
  EXPECT_EQ(driver->SentRecords(IOCTL_GNSS_WIFI_SCAN_REPORT).size(), 1u);
  EXPECT_EQ(wlan->OutstandingLists(), 0u);
}

DWORD WINAPI ReportScan(LPVOID wlan) {
  static_cast<vk::sim::WlanApiPeer*>(wlan)->ScanComplete();
  return 0;
}

// A stop that arrives while a scan report is being collected waits for it: the report still reaches the driver
// and the service's context outlives the routine that reads it.
TEST_F(GnssServiceTest, StopWaitsForAScanReportInProgress) {
  StartService();
  wlan->SetBssList({{{0x02, 0, 0, 0, 0, 1}, -40, 2412000u, 7u}});
  wlan->HoldBssLists(true);
  HANDLE scan = CreateThread(nullptr, 0, ReportScan, wlan.get(), 0, nullptr);
  ASSERT_NE(scan, nullptr);
  ASSERT_TRUE(wlan->WaitListHeld(kLong));
  ASSERT_TRUE(vk::user::SendServiceControl(u"VkGnssSvc", SERVICE_CONTROL_STOP));
  EXPECT_EQ(WaitForSingleObject(service, kLong), (DWORD)WAIT_TIMEOUT);
  wlan->HoldBssLists(false);
  EXPECT_EQ(WaitForSingleObject(scan, kLong), WAIT_OBJECT_0);
  CloseHandle(scan);
  EXPECT_EQ(WaitForSingleObject(service, kLong), WAIT_OBJECT_0);
  CloseHandle(service);
  service = nullptr;
  EXPECT_EQ(driver->SentRecords(IOCTL_GNSS_WIFI_SCAN_REPORT).size(), 1u);
  EXPECT_FALSE(wlan->ClientOpen());
  EXPECT_EQ(wlan->OutstandingLists(), 0u);
}

TEST_F(GnssServiceTest, DriverRemovalAndArrival) {
  StartService();
  vk::user::DeviceInterfaceRemoval(GUID_GNSS_DEVICE_INTERFACE, u"\\\\?\\gnss#1");
  for (DWORD code : {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ})
    EXPECT_EQ(driver->PendingCount(code), 0u);
  vk::kernel::Settle();
  EXPECT_TRUE(vk::kernel::DebugOutputContains("VKGPSHS: IOCTL Error: \n"));
  // Without a driver, cell records are dropped.
  ASSERT_TRUE(proxy->Notify(0x1000010D, RadioProxyPeer::Registration(1, 0)));
  EXPECT_TRUE(driver->SentRecords(IOCTL_GNSS_CELL_INFO).empty());

  vk::user::DeviceInterfaceArrival(GUID_GNSS_DEVICE_INTERFACE, u"\\\\?\\gnss#1");
  for (DWORD code : {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ})
    EXPECT_TRUE(driver->WaitPending(code, kLong));
  EXPECT_EQ(driver->Opens(), 2u);
  // A second arrival while the requests are held does not issue them again on the same overlapped structures.
  vk::user::DeviceInterfaceArrival(GUID_GNSS_DEVICE_INTERFACE, u"\\\\?\\gnss#1");
  EXPECT_EQ(driver->PendingCount(IOCTL_GNSS_DATA_CONNECTION_REQ), 1u);
  // A request that fails is no longer served.
  ASSERT_TRUE(driver->FailPending(IOCTL_GNSS_EMERGENCY_REQ, STATUS_UNSUCCESSFUL));
  vk::kernel::Settle();
  EXPECT_EQ(driver->PendingCount(IOCTL_GNSS_EMERGENCY_REQ), 0u);
}

// Stop disarms every wait before it waits for the callbacks that run: a request the driver completes meanwhile
// starts nothing on a context that is going away.
TEST_F(GnssServiceTest, NoCallbackStartsOnceStopHasBegun) {
  StartService();
  mbb->SetMode(MbbDevicePeer::Mode::Hold);
  bool injected = false;
  vk::user::SetThreadpoolWaitedHook([&] {
    if (!injected) injected = driver->Inject(IOCTL_GNSS_MBB_REQ, GnssDriverPeer::ActivateRequest(9, 2, u""));
    vk::kernel::Settle();
  });
  StopService();
  vk::user::SetThreadpoolWaitedHook(nullptr);
  EXPECT_TRUE(injected);
  EXPECT_TRUE(mbb->Requests().empty()) << "a mobile-broadband call was made after stop began";
}

TEST_F(GnssServiceTest, WithoutTheDriverTheServiceStillRunsAndStops) {
  driver->SetOpenFails(true);
  service = CreateThread(nullptr, 0, RunService, nullptr, 0, nullptr);
  ASSERT_TRUE(vk::user::WaitServiceState(u"VkGnssSvc", SERVICE_RUNNING, kLong));
  EXPECT_FALSE(proxy->ClientOpen());  // the radio client waits for the driver
  StopService();
  EXPECT_EQ(vk::user::ServiceHistory(u"VkGnssSvc").back().dwCurrentState, (DWORD)SERVICE_STOPPED);
}

}  // namespace

namespace {

TEST_F(GnssServiceTest, TerminatedDriverProcessClosesTheHandle) {
  StartService();
  driver->SetSendStatus((NTSTATUS)0xC0000450L);  // the driver's process ended: error 1291
  ASSERT_TRUE(proxy->Notify(0x1000010D, RadioProxyPeer::Registration(1, 0)));
  vk::kernel::Settle();
  for (DWORD code : {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ})
    EXPECT_EQ(driver->PendingCount(code), 0u) << "the handle was closed and its requests withdrawn";
  // The no-cell record was not stored as sent: after the driver returns it goes out.
  driver->SetSendStatus(STATUS_SUCCESS);
  vk::user::DeviceInterfaceArrival(GUID_GNSS_DEVICE_INTERFACE, u"\\\\?\\gnss#1");
  ASSERT_TRUE(driver->WaitPending(IOCTL_GNSS_DATA_CONNECTION_REQ, kLong));
  ASSERT_TRUE(proxy->Notify(0x1000010D, RadioProxyPeer::Registration(1, 4)));
  auto sent = driver->SentRecords(IOCTL_GNSS_CELL_INFO);
  ASSERT_EQ(sent.size(), 2u) << "the refused one and the one sent again";
  EXPECT_EQ(sent[1].data, sent[0].data);
  EXPECT_EQ(U32(sent[1].data, 24), 0xFFFFFFFFu);
}

}  // namespace
