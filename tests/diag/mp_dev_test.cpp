// The diagnostic control device as tools reach it: registration, the gate of adapter states, the I/O controls with
// their buffer sizes, and what they reach.
#include "diag/mp_dev.h"

#include <atomic>
#include <cstdarg>
#include <thread>

#include "diag/pktlog.h"
#include "diag/utf_relay.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "tests/diag/device_world.h"
#include "umac/core/country.h"
#include "wdi/wdi_control.h"

namespace {

using diagtest::Bytes;
using diagtest::kMac;
using vk::tools::DiagClient;

// The country codes the radio's set-country slot was handed (offload control's slots need its regulatory tables).
std::vector<std::string> g_countries;
// The code arrives as the first variable argument after the radio. Exactly two characters are
// kept, so a missing terminator does no harm and a longer text is cut to its country part.
LONG_PTR RecordCountry(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const char* iso = va_arg(ap, const char*);
  va_end(ap);
  g_countries.emplace_back(iso, 2);
  return 0;
}
// What the radio's country-information slot answers: a world domain with the last code set.
LONG_PTR CountryInfo(void* ic, ...) {
  // The world flag is answered as 1 whatever the radio's own ic_country.world holds. Until a code
  // has been recorded the iso field is left as the caller passed it, and no terminator is ever
  // written.
  va_list ap;
  va_start(ap, ic);
  auto* out = va_arg(ap, ieee80211_country_info*);
  va_end(ap);
  out->world = 1;
  if (!g_countries.empty()) std::memcpy(out->iso, g_countries.back().data(), 2);
  return 0;
}

// Adds a recorded country setting to the device world, so a test can tell a code that reached the
// radio from one the driver only accepted.
class DiagDevice : public diagtest::DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    // The list is global and outlives a test. Without this, the exact comparisons with {"JP"}
    // would also see codes that an earlier test had set.
    g_countries.clear();
    // A radio with 802.11d on, whose country setting the test sees.
    scn_->radio.ic_country.world = 1;
    scn_->radio.ic_set_country = RecordCountry;
    scn_->radio.ic_get_country_info = CountryInfo;
  }
};

TEST_F(DiagDevice, RegistrationIsOncePerSystemAndOnlyAdministratorsGetIn) {
  EXPECT_EQ(vk::ndis::DeviceSddl(MPDEV_DEVICE_NAME), MPDEV_SDDL);
  EXPECT_TRUE(vk::ndis::DeviceRegistered(MPDEV_LINK_NAME));
  // A second registration creates nothing and the device stays bound to the first adapter.
  ADAPTER other = {};
  // The second adapter is all zero. Success is still the expected answer, and the count of one
  // device below shows that nothing was added.
  EXPECT_EQ(MPRegisterDevice(nullptr, &other, &cntl_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vk::ndis::RegisteredDevices(), 1u);
  // Only the first adapter's device data carries this version, so its appearance in the reply
  // proves the binding did not move. The value follows a 24-byte header in little-endian order:
  // 0x1234 is read as 34 12 00 00.
  nicdev_.FirmwareVersion = 0x1234;
  DiagClient::Result sw = client_.SoftwareVersion();
  EXPECT_EQ(Bytes(sw.out.begin() + 24, sw.out.end()), (Bytes{0x34, 0x12, 0, 0}));
  DiagClient user;
  // BU is the built-in users group and SY the local system account, in the abbreviations of
  // security descriptor strings.
  EXPECT_EQ(user.Open("BU"), STATUS_ACCESS_DENIED);
  DiagClient system;
  EXPECT_EQ(system.Open("SY"), STATUS_SUCCESS);
  // After deregistration a handle still open gets the device error.
  MPDeregisterDevice(adapter_.get(), &cntl_);
  // The two kinds of late caller differ: the name is gone, so a new open fails to find it, while a
  // handle opened before still reaches the dispatch routine and must be answered without an
  // adapter.
  EXPECT_FALSE(vk::ndis::DeviceRegistered(MPDEV_LINK_NAME));
  EXPECT_EQ(client_.SoftwareVersion().status, MPDEV_STATUS_DEVICE_ERROR);
  DiagClient late;
  EXPECT_EQ(late.Open(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DiagDevice, DeregistrationWaitsForARequestAlreadyInside) {
  // A register dump is inside the driver, holding the adapter, when the adapter's teardown removes the device: the
  // removal returns only once the dump is out, since the adapter goes right after it.
  regs_.Set(0x3000, 0xABCD);
  // The start only stores which registers to dump; the register is read by the data request below,
  // and that is where the hook can catch it.
  ASSERT_EQ(client_.DumpStart("anyreg", {0x3000, 1}).status, STATUS_SUCCESS);
  KEVENT inside, release;
  KeInitializeEvent(&inside, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // The hook parks the tool's thread in the middle of its register read: it reports that it is
  // inside, then blocks until the test releases it.
  regs_.after_read = [&](ULONG) {
    KeSetEvent(&inside, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  };
  vk::kernel::Thread tool([&] { EXPECT_EQ(client_.DumpData("anyreg").status, STATUS_SUCCESS); });
  KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr);
  // tool_let_go is raised before the release event is set. A removal that returns while the dump
  // is still parked therefore finds it false, whatever the timing of the threads.
  std::atomic<bool> tool_let_go{false}, removed{false};
  vk::kernel::Thread removal([&] {
    MPDeregisterDevice(adapter_.get(), &cntl_);
    EXPECT_TRUE(tool_let_go.load());
    removed = true;
  });
  // Gives the removal time to reach its wait, or to return wrongly, before the check that it has
  // not finished.
  vk::kernel::AdvanceMs(100);
  EXPECT_FALSE(removed.load()) << "the removal returned while the dump was inside";
  tool_let_go = true;
  KeSetEvent(&release, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    tool.join();
    removal.join();
  }
  // The hook refers to events on this function's stack, so it must be gone before they are.
  regs_.after_read = nullptr;
  EXPECT_FALSE(vk::ndis::DeviceRegistered(MPDEV_LINK_NAME));
  EXPECT_EQ(client_.SoftwareVersion().status, MPDEV_STATUS_DEVICE_ERROR);
}

// Sends five requests in each of five adapter states. Gated requests share one expected status for
// each state; the country request has its own, because it is refused only while a WDI task is
// pending.
TEST_F(DiagDevice, TheGateFollowsTheAdaptersState) {
  struct Probe {
    const char* name;
    std::function<DiagClient::Result()> send;
    // True when the request is subject to the full gate; false selects the state's separate
    // country status.
    bool gated;
  };
  const Probe probes[] = {
      {"software version", [&] { return client_.SoftwareVersion(); }, true},
      {"tool command", [&] { return client_.Raw(IOCTL_GEN_PRIV_CMD, Bytes(112), 84); }, true},
      {"packet log", [&] { return client_.Pktlog(6, 0, {}); }, true},
      {"unknown code", [&] { return client_.Raw(0x00220FFF, {}, 0); }, true},
      {"country", [&] { return client_.SetCountry("FR"); }, false},
  };
  struct State {
    const char* name;
    std::function<void()> enter, leave;
    NTSTATUS gated, country;
  };
  const State states[] = {
      {"a WDI task pending", [&] { wdi_->PendingTaskCmd.Oid = 0xE4400001; }, [&] { wdi_->PendingTaskCmd.Oid = 0; },
       MPDEV_STATUS_NOT_STABLE, MPDEV_STATUS_NOT_STABLE},
      {"in D3", [&] { adapter_->DevicePowerState = MP_DEVICE_POWER_D3; },
       [&] { adapter_->DevicePowerState = MP_DEVICE_POWER_D0; }, MPDEV_STATUS_NOT_STABLE, STATUS_SUCCESS},
      {"setting the power state", [&] { wdi_->PendingPropertyCmd.Oid = 0xE4400013; },
       [&] { wdi_->PendingPropertyCmd.Oid = 0; }, MPDEV_STATUS_NOT_STABLE, STATUS_SUCCESS},
      {"target suspended, paused with work held",
       [&] {
         MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_PAUSED);
         adapter_->MiniportState = MP_MINIPORT_STATE_PAUSED;
       },
       [&] {
         MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_PAUSED);
         adapter_->MiniportState = MP_MINIPORT_STATE_RUNNING;
       },
       MPDEV_STATUS_DEVICE_ERROR, STATUS_SUCCESS},
      {"target suspended in D3 without power",
       [&] {
         MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_TARGET_SUSPENDED);
         MpAdapterSetPowerFlags(adapter_.get(), MP_ADAPTER_PS_D3_POWEROFF_STATE);
       },
       [&] {
         MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_TARGET_SUSPENDED);
         MpAdapterClearPowerFlags(adapter_.get(), MP_ADAPTER_PS_D3_POWEROFF_STATE);
       },
       MPDEV_STATUS_DEVICE_ERROR, STATUS_SUCCESS},
  };
  for (const State& s : states) {
    s.enter();
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::string(s.name) + " / " + p.name);
      EXPECT_EQ(p.send().status, p.gated ? s.gated : s.country);
      // A refused request must leave the count as balanced as a served one, so it is checked after
      // each probe and not once at the end.
      EXPECT_EQ(ReadAcquire(&adapter_->DispatchCount), 0);
    }
    // Each state is undone before the next is entered, otherwise an earlier reason for refusal
    // would hide the one being tested.
    s.leave();
  }
  // D3 stored the code for the return to full power.
  EXPECT_EQ(adapter_->PendingCountryCode, 1u);
  EXPECT_STREQ(adapter_->PendingCountryText, "FR");
  // In a power transition the suspended target does not refuse.
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_TRANSITION);
  // These are the flags of the last state in the table plus the transition flag. Without that flag
  // the same request got a device error.
  MpAdapterSetPowerFlags(adapter_.get(), MP_ADAPTER_PS_D3_POWEROFF_STATE);
  EXPECT_EQ(client_.SoftwareVersion().status, STATUS_SUCCESS);
}

TEST_F(DiagDevice, VersionReplies) {
  // The text is not simply the two hex digits of the revision: 0x30 is reported as 3.1, while 0x23
  // below is reported as 2.3.
  nicdev_.RevisionId = 0x30;
  DiagClient::Result hw = client_.HardwareVersion();
  ASSERT_EQ(hw.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string((const char*)hw.out.data() + 24), "3.1");
  // The 24 bytes before the text stay zero, so callers find the version at a fixed offset.
  EXPECT_EQ(Bytes(hw.out.begin(), hw.out.begin() + 24), Bytes(24, 0));
  nicdev_.RevisionId = 0x23;
  EXPECT_EQ(std::string((const char*)client_.HardwareVersion().out.data() + 24), "2.3");
  EXPECT_EQ(client_.Raw(IOCTL_GET_HARDWARE_VERSION, {}, 39).status, MPDEV_STATUS_BAD_LENGTH);
  // The version is the adapter's "DriverVersion" setting.
  const std::u16string key = u"\\REGISTRY\\Machine\\DiagDeviceAdapter";
  vk::ndis::SetAdapterConfigurationKey(adapter_->MiniportAdapterHandle, key);
  vk::kernel::RegistrySetString(key, u"DriverVersion", u"1.2.3");
  DiagClient::Result v = client_.VersionNumber();
  ASSERT_EQ(v.status, STATUS_SUCCESS);
  // The setting is copied as UTF-16, so the five characters of 1.2.3 take ten bytes, from offset
  // 24 to 34.
  EXPECT_EQ(Bytes(v.out.begin() + 24, v.out.begin() + 34), (Bytes{'1', 0, '.', 0, '2', 0, '.', 0, '3', 0}));
  // Twenty characters take 40 bytes, the whole field, with no room for a terminator. The request
  // still succeeds, but the field comes back zeroed and the failure shows only in the log.
  vk::kernel::RegistrySetString(key, u"DriverVersion", u"12345678901234567890");
  v = client_.VersionNumber();
  EXPECT_EQ(v.status, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(v.out.begin() + 24, v.out.end()), Bytes(40, 0));
  EXPECT_TRUE(diagtest::Logged("MPDispatch VERSION_NUMBER Failed"));
}

TEST_F(DiagDevice, BufferSizesOfTheToolCommandAndTheirInformation) {
  struct Case {
    size_t in, out;
    NTSTATUS status;
    ULONG_PTR info;
  };
  // The input must be exactly 112 bytes, so 113 is refused as well as 111, and 83 bytes of output
  // are too few. Even on refusal the information field repeats the caller's output length.
  const Case cases[] = {{111, 84, MPDEV_STATUS_BAD_LENGTH, 84}, {112, 83, MPDEV_STATUS_BAD_LENGTH, 83},
                        {113, 84, MPDEV_STATUS_BAD_LENGTH, 84}};
  for (const Case& c : cases) {
    DiagClient::Result r = client_.Raw(IOCTL_GEN_PRIV_CMD, Bytes(c.in), c.out);
    EXPECT_EQ(r.status, c.status) << c.in << "/" << c.out;
    EXPECT_EQ(r.information, c.info);
  }
  DiagClient::Command bad = client_.Cmd("GET_MODE", {}, {}, kMac);
  EXPECT_EQ(bad.status, MPDEV_STATUS_FEATURE_OFF);
  // The value is set directly on the vap and read back through the tool command, so the 9 in the
  // reply shows that the command reached this vap.
  ASSERT_EQ(wlan_set_param(vap_, 128, 9), 0);  // the vap's fixed VHT MCS
  DiagClient::Command ok = client_.Cmd("get_vhtmcs", {}, {}, kMac);
  ASSERT_EQ(ok.status, STATUS_SUCCESS);
  EXPECT_EQ(ok.reply.value, 9u);
  // Discarded while a power transition runs.
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_POWER_TRANSITION);
  EXPECT_EQ(client_.Cmd("get_vhtmcs", {}, {}, kMac).status, STATUS_UNSUCCESSFUL);
}

TEST_F(DiagDevice, PacketLogSubCommandsDriveThePacketLog) {
  // The event starts signalled, so that the reset done by reading the data can be seen.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  HANDLE handle = vk::kernel::InsertEventHandle(&event, EVENT_MODIFY_STATE | SYNCHRONIZE);
  ASSERT_EQ(client_.PktlogSetSize(0x10000).status, STATUS_SUCCESS);
  ASSERT_EQ(client_.PktlogStart(handle).status, STATUS_SUCCESS);
  // The driver keeps the event object behind the handle, not the handle value.
  EXPECT_EQ(adapter_->PktlogEvent, &event);
  EXPECT_EQ(scn_->pl_dev->pl_info->state_mask, (LONG)PKTLOG_DEFAULT_MASK);
  EXPECT_EQ(Commands(WMI_PDEV_PKTLOG_ENABLE_CMDID).size(), 1u);
  DiagClient::Result header = client_.PktlogReadHeader();
  ASSERT_EQ(header.status, STATUS_SUCCESS);
  EXPECT_EQ(header.information, 8u);
  DiagClient::Result data = client_.PktlogReadData(0x10000);
  ASSERT_EQ(data.status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // reading the data resets the event
  // The ring was sized to 0x10000 bytes; a 100-byte buffer is refused, not filled in part.
  EXPECT_EQ(client_.PktlogReadData(100).status, STATUS_INVALID_PARAMETER);
  // An unused sub-command and an unknown control code both report success, so success alone does
  // not tell a tool that anything was done.
  EXPECT_EQ(client_.Pktlog(6, 0, {}).status, STATUS_SUCCESS);
  EXPECT_EQ(client_.Raw(0x00220FFF, {}, 0).status, STATUS_SUCCESS);
  ASSERT_EQ(client_.PktlogStop().status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->PktlogEvent, nullptr);
  EXPECT_EQ(Commands(WMI_PDEV_PKTLOG_DISABLE_CMDID).size(), 1u);
  // An event handle that does not grant the right access is refused, and the start goes on.
  HANDLE weak = vk::kernel::InsertEventHandle(&event, SYNCHRONIZE);
  ASSERT_EQ(client_.PktlogStart(weak).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->PktlogEvent, nullptr);
  EXPECT_TRUE(diagtest::Logged("MPDispatch: obtain event object fail"));
  client_.PktlogStop();
  vk::kernel::CloseEventHandle(handle);
  vk::kernel::CloseEventHandle(weak);
  EXPECT_EQ(client_.Raw(IOCTL_PKTLOG, {1, 0}, 8).status, MPDEV_STATUS_BAD_LENGTH);
}

TEST_F(DiagDevice, APacketLogReadWhileAnotherToolStopsIt) {
  // One tool reads the packet log while another starts and stops it (the stop frees the ring): a read finds the
  // ring or finds none, never a ring being freed.
  ASSERT_EQ(client_.PktlogSetSize(0x1000).status, STATUS_SUCCESS);
  DiagClient second;
  ASSERT_EQ(second.Open(), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  vk::kernel::Thread reader([&] {
    while (!done.load()) {
      // Both reads must succeed whether or not a ring exists at that moment; a stopped log is no
      // error for the reader.
      EXPECT_EQ(second.PktlogReadHeader().status, STATUS_SUCCESS);
      EXPECT_EQ(second.PktlogReadData(0x1000).status, STATUS_SUCCESS);
    }
  });
  for (int i = 0; i < 300; i++) {
    // Expectations are used here and not assertions: an assertion would leave the function at
    // once, with the reader still looping on variables of this stack frame.
    EXPECT_EQ(client_.PktlogStart().status, STATUS_SUCCESS);
    EXPECT_EQ(client_.PktlogStop().status, STATUS_SUCCESS);
  }
  // The reader leaves its loop only on this flag, so it must be set before the join.
  done = true;
  vk::kernel::ExternalWaitScope joining;
  reader.join();
}

TEST_F(DiagDevice, SsidRssiCountryAndPowerCaps) {
  // The entry sits in the middle of the table, so the lookup has to search by name past empty
  // entries.
  ieee80211_rx_ssid_entry& e = vap_->iv_rx_ssid[7];
  std::memcpy(e.ssid, "lab", 3);
  e.rssi[0] = 40;
  e.rssi[1] = 41;
  e.rssi[2] = 42;
  e.chains = 3;
  // One byte short of the 40-byte reply: the status is an overflow and the information field gives
  // the size needed.
  DiagClient::Result r = client_.Raw(IOCTL_GET_SSID_RSSI, Bytes(32), 39);
  EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.information, 40u);
  r = client_.SsidRssi("nomatch");
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 32), Bytes(32, 0));
  r = client_.SsidRssi("lab");
  ASSERT_EQ(r.information, 40u);
  // After the 32-byte name come the three chain readings, a zero byte, and the chain count 3 as a
  // little-endian 32-bit value.
  EXPECT_EQ(Bytes(r.out.begin() + 32, r.out.end()), (Bytes{40, 41, 42, 0, 3, 0, 0, 0}));
  // With this device, revision and antenna layout the first two readings trade places and the
  // count is reported as 1: 40, 41, 42 with three chains becomes 41, 40, 42 with one.
  nicdev_.DeviceId = 0x42;
  nicdev_.RevisionId = 0x31;
  adapter_->AntennaLayout = 2;
  r = client_.SsidRssi("lab");
  EXPECT_EQ(Bytes(r.out.begin() + 32, r.out.end()), (Bytes{41, 40, 42, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(diagtest::Logged("B numchains=1! rssi_ctl 41-40-42"));

  EXPECT_EQ(client_.SetCountry("ABCD").status, STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(client_.SetCountry("JP").status, STATUS_SUCCESS);
  EXPECT_EQ(g_countries, std::vector<std::string>{"JP"});
  CHAR iso[3];
  wlan_get_country_iso(&scn_->radio, iso);
  EXPECT_EQ(std::string(iso, 2), "JP");
  // With this setting the request still reports success, but the radio is not called: the record
  // keeps only JP.
  adapter_->disableRegdmnIoctl = 1;
  ASSERT_EQ(client_.SetCountry("DE").status, STATUS_SUCCESS);
  EXPECT_EQ(g_countries, std::vector<std::string>{"JP"});
  // The radio takes a code only while 802.11d is on.
  adapter_->disableRegdmnIoctl = 0;
  scn_->radio.ic_country.world = 0;
  EXPECT_EQ(client_.SetCountry("DE").status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(g_countries, std::vector<std::string>{"JP"});
  // In this driver mode both the country request and the WLAN tool request are refused as
  // unsupported.
  adapter_->DriverMode = 1;
  EXPECT_EQ(client_.SetCountry("DE").status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(client_.WlanTool(0, 0x00010101, Bytes(4)).status, STATUS_NOT_SUPPORTED);
  adapter_->DriverMode = 0;

  // The caps reach the radio's transmit-power slot: a negative cap is beyond the supported maximum in both bands,
  // 12 becomes the 5-GHz limit.
  scn_->max_tx_power = 20;
  // Earlier frames are dropped, so the count of parameter commands below covers the two cap
  // requests alone.
  target_->frames.clear();
  ASSERT_EQ(client_.TxPowerCap(IOCTL_SET_TX_POWER_CAP, -3).status, STATUS_SUCCESS);
  EXPECT_EQ(diagtest::LinesWith("greater than supported max tx power 20").size(), 2u);
  ASSERT_EQ(client_.TxPowerCap(IOCTL_SET_TX_POWER_CAP_5G, 12).status, STATUS_SUCCESS);
  auto limits = Commands(WMI_PDEV_SET_PARAM_CMDID);
  // The single command belongs to the 5-GHz request; the negative cap was turned down in both
  // bands before anything was sent, though its request succeeded.
  ASSERT_EQ(limits.size(), 1u);
  std::vector<ULONG> words = Words(limits[0]);  // TLV header, pdev id, parameter, value
  EXPECT_EQ(std::vector<ULONG>(words.begin() + 2, words.end()),
            (std::vector<ULONG>{(ULONG)WMI_PDEV_PARAM_TXPOWER_LIMIT5G, 12}));
  EXPECT_EQ(scn_->txpowlimit5G, 12u);
  EXPECT_EQ(scn_->txpowlimit2G, 0u);
  // A missing input here is a device error, unlike the bad length that most other requests in
  // these tests answer.
  EXPECT_EQ(client_.Raw(IOCTL_SET_TX_POWER_CAP, {}, 0).status, MPDEV_STATUS_DEVICE_ERROR);

  ASSERT_EQ(client_.TgTool(0x01000065, 5).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->RestoreUserPriority, 5);
  // This command is accepted too, but its 7 must not replace the 5 stored by the command before
  // it.
  ASSERT_EQ(client_.TgTool(0x00000066, 7).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->RestoreUserPriority, 5);
}

TEST_F(DiagDevice, StationAddressKivrelAndTheGroupOwnerShutdown) {
  EXPECT_EQ(client_.KivrelStation().status, MPDEV_STATUS_FEATURE_OFF);
  adapter_->KivrelEnable = 1;
  DiagClient::Result r = client_.KivrelStation();
  ASSERT_EQ(r.information, 16u);
  // The first six bytes are the station's address, followed by two zero bytes up to the next
  // field.
  EXPECT_EQ(r.out, (Bytes{0x02, 0, 0, 0, 0, 0x20, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // With 15 bytes of output the information field still says 16, the size the caller has to
  // provide.
  EXPECT_EQ(client_.Raw(IOCTL_GET_KIVREL_STATION, {}, 15).information, 16u);
  ASSERT_EQ(client_.SetKivrel(1).status, STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_param(vap_, 116), 1u);
  // The group owner's shutdown on real ports: port_layer_test.cpp.
  EXPECT_EQ(client_.Raw(IOCTL_SHUTDOWN_GO, {1, 0, 0}, 0).status, MPDEV_STATUS_BAD_LENGTH);
}

TEST_F(DiagDevice, RadioTestAndSelfTestThroughTheDevice) {
  scn_->device_attached = 1;
  Bytes status = {RADIO_TEST_INIT_STATUS, 0, 0, 0};
  DiagClient::Result r = client_.RadioTest(status, 4);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.out, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(client_.RadioTest({}, 4).status, STATUS_SUCCESS);  // no request: nothing done
  // The first self test request must come before the second, which reads its outcome from byte 16
  // of the reply.
  ASSERT_EQ(client_.SelfTest(1, 2).status, STATUS_SUCCESS);
  DiagClient::Result q = client_.SelfTest(2, 2);
  ASSERT_EQ(q.status, STATUS_SUCCESS);
  EXPECT_EQ(q.out[16], 1);
  EXPECT_EQ(client_.SelfTest(3, 1).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(client_.Raw(IOCTL_SELF_TEST, Bytes(20), 20).status, MPDEV_STATUS_BAD_LENGTH);
}

TEST_F(DiagDevice, ACallerAddressThatIsNotTheCallersFaultsTheRequest) {
  // A neither-method request whose input the caller did not make accessible.
  UCHAR foreign[112] = {};
  PIRP irp = IoAllocateIrp(1, FALSE);
  ASSERT_NE(irp, nullptr);
  // The request is marked as coming from user mode, and its buffers are handed over as raw
  // pointers; the simulation was never told that this input belongs to the caller.
  irp->RequestorMode = UserMode;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_GEN_PRIV_CMD;
  stack->Parameters.DeviceIoControl.InputBufferLength = sizeof(foreign);
  stack->Parameters.DeviceIoControl.OutputBufferLength = 84;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = foreign;
  UCHAR out[84];
  irp->UserBuffer = out;
  EXPECT_EQ(vk::kernel::CallDispatchRoutine(MPDispatch, nullptr, irp), STATUS_ACCESS_VIOLATION);
  // The dispatch routine must complete the request exactly once even when it faults. The test made
  // the IRP itself, so it frees it afterwards.
  EXPECT_EQ(irp->Completed, 1);
  IoFreeIrp(irp);
  EXPECT_EQ(ReadAcquire(&adapter_->DispatchCount), 0);
}

TEST_F(DiagDevice, DumpsAndTheFirmwareLogThroughTheDevice) {
  regs_.Set(0x3000, 0xABCD);
  ASSERT_EQ(client_.DumpStart("anyreg", {0x3000, 1}).status, STATUS_SUCCESS);
  // Registers are given as pairs of address and count, so an address alone is refused. The earlier
  // start stays in force, as the data request below still returns its one word.
  EXPECT_EQ(client_.DumpStart("anyreg", {0x3000}).status, STATUS_INVALID_PARAMETER);
  DiagClient::Result d = client_.DumpData("anyreg");
  ASSERT_EQ(d.status, STATUS_SUCCESS);
  auto* rec = (const MPDEV_DUMP_RECORD*)d.out.data();
  EXPECT_EQ(rec->words, 1u);
  EXPECT_EQ(rec->data[0], 0xABCDu);
  // The output is one byte shorter than the 8212-byte input and is refused outright; no shortened
  // record is returned.
  EXPECT_EQ(client_.Raw(IOCTL_DUMP_DATA, Bytes(8212), 8211).status, MPDEV_STATUS_BAD_LENGTH);
  EXPECT_EQ(client_.Raw(IOCTL_DUMP_START, Bytes(35), 0).status, MPDEV_STATUS_BAD_LENGTH);
  DiagClient::Result regd = client_.RegdomainChaninfo();
  ASSERT_EQ(regd.status, STATUS_SUCCESS);
  EXPECT_EQ(((const MPDEV_DUMP_RECORD*)regd.out.data())->words, 2u);  // no channels: the index and the count
  // The log is opened before the firmware event is delivered, so the record is there for the read
  // that follows.
  ASSERT_EQ(client_.LogOpen().status, STATUS_SUCCESS);
  dbglog_module_setup(wmi_);
  ASSERT_EQ(Event(WMI_DEBUG_MESG_EVENTID, diagtest::DebugEvent(0, {diagtest::Record(9, 26, 5, 0, {})})), 0);
  DiagClient::Result log = client_.LogRead(4096);
  ASSERT_EQ(log.status, STATUS_SUCCESS);
  ASSERT_EQ(log.information, 128u);
  // The buffer has room for 4096 bytes but only 128 were returned; the rest is cut off so that the
  // decoder sees nothing but log data.
  log.out.resize(log.information);
  EXPECT_EQ(vk::tools::FirmwareLogLines(log.out), std::vector<std::string>{"ANI Restart"});
  ASSERT_EQ(client_.LogClose().status, STATUS_SUCCESS);
  EXPECT_EQ(client_.Raw(IOCTL_WMI_LOG, Bytes(15), 0).status, MPDEV_STATUS_BAD_LENGTH);
}

}  // namespace
