// The platform's radio-state task on an opened adapter: with the hardware switch on the PHY-state work item turns
// the radio and completes the task once; with it off only the software state changes and the task completes at
// once. The registry keeps the last requested state either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/os_services.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"

namespace {

using vk::ports_test::Logged;

class WdiRadioTask : public vk::ports_test::WdiAdapter {
 protected:
  void Configure() override {
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"EnableHardwareRFKill", 1);
  }
  void SettleWorld() {
    for (int i = 0; i < 3; i++) {
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  vk::host::WdiAnswer SetRadio(UCHAR on) {
    WDI_SET_RADIO_STATE_PARAMETERS p{0, on};
    return wdi_->SendMessage(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, &p);
  }
  // The `radioEnable` value in the adapter's registry key, or -1 when absent.
  int RadioEnableValue() {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!vk::kernel::RegistryGet(vk::host::PlatformPeer::kAdapterKey, u"radioEnable", &type, &data) || data.empty())
      return -1;
    return data[0];
  }
  std::vector<vk::host::WdiIndicationSeen> Seen(ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (const auto& i : wdi_->Indications())
      if (i.code == code) out.push_back(i);
    return out;
  }
  PNIC Nic() { return (PNIC)Adapter()->pNic; }
  DebugSettingsGuard settings_;
};

// Hardware on: the task waits in its slot for the work item, which turns the radio off, reports hardware 1 and
// software 0, and completes the task once with its own transaction id; turning it on again does the same.
TEST_F(WdiRadioTask, WithTheSwitchOnTheWorkItemTurnsTheRadioAndCompletesTheTaskOnce) {
  ASSERT_TRUE(Hw11GetHwRadioState(Nic()));
  const struct {
    UCHAR on;
    const char* logged;
    const char* status;
  } steps[] = {{0, "Radio turned off.", "tlv 0x10[1]=01, tlv 0x11[1]=00"},
               {1, "Radio turned on.", "tlv 0x10[1]=01, tlv 0x11[1]=01"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.on);
    const size_t done = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).size();
    vk::host::WdiAnswer a = SetRadio(s.on);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RadioEnableValue(), s.on);  // written before the radio changes
    SettleWorld();
    EXPECT_FALSE(wdi_->TaskOutstanding());
    auto completions = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    ASSERT_EQ(completions.size(), done + 1);
    EXPECT_EQ(completions.back().header.TransactionId, a.header.TransactionId);
    EXPECT_EQ(completions.back().header.Status, 0u);
    auto radio = Seen(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
    ASSERT_FALSE(radio.empty());
    EXPECT_NE(vk::host::WdiPeer::Describe(radio.back()).find(s.status), std::string::npos)
        << vk::host::WdiPeer::Describe(radio.back());
    EXPECT_TRUE(Logged(peer_, s.logged));
    EXPECT_EQ(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RADIO_OFF) != 0, s.on == 0);
    EXPECT_EQ(Hw11GetSwRadioState(Nic()) != 0, s.on != 0);
    EXPECT_EQ(Adapter()->PhyStateByWdi, 1);
  }
  EXPECT_TRUE(Logged(peer_, "Hw11QueryFirmwareVersion"));
}

// Hardware off: the software state changes and the task completes inside the request; nothing waits.
TEST_F(WdiRadioTask, WithTheSwitchOffOnlyTheSoftwareStateChangesAndTheTaskCompletesAtOnce) {
  peer_.world().wmi().SetRfKillSwitch(false);
  SettleWorld();
  ASSERT_FALSE(Hw11GetHwRadioState(Nic()));
  for (UCHAR on : {0, 1}) {
    SCOPED_TRACE(on);
    const size_t done = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).size();
    const size_t statuses = Seen(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS).size();
    vk::host::WdiAnswer a = SetRadio(on);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Nothing was settled: the completion came with the request.
    EXPECT_FALSE(wdi_->TaskOutstanding());
    auto completions = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    ASSERT_EQ(completions.size(), done + 1);
    EXPECT_EQ(completions.back().header.TransactionId, a.header.TransactionId);
    auto radio = Seen(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
    ASSERT_EQ(radio.size(), statuses + 1);
    EXPECT_EQ(radio.back().header.PortId, 0xFFFF);
    EXPECT_NE(vk::host::WdiPeer::Describe(radio.back()).find(on ? "tlv 0x10[1]=00, tlv 0x11[1]=01"
                                                                : "tlv 0x10[1]=00, tlv 0x11[1]=00"),
              std::string::npos);
    EXPECT_EQ(Hw11GetSwRadioState(Nic()) != 0, on != 0);
    EXPECT_EQ(RadioEnableValue(), on);
    SettleWorld();
    EXPECT_EQ(Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).size(), done + 1);  // and only once
  }
  peer_.world().wmi().SetRfKillSwitch(true);
  SettleWorld();
}

// A message without the radio state is refused with the parser's status; nothing is written or completed. A work
// item that cannot be had fails the task instead of leaving it unanswered, with no change left pending.
TEST_F(WdiRadioTask, ARefusedMessageOrAMissingWorkItemFailsTheTaskWithoutACompletion) {
  vk::host::WdiAnswer bad = wdi_->Send(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF);
  EXPECT_EQ(bad.status, (NDIS_STATUS)0xC0010015L);
  EXPECT_EQ(RadioEnableValue(), -1);

  vk::kernel::FailPoolAllocations(1, MP_WORK_ITEM_TAG);
  vk::host::WdiAnswer a = SetRadio(0);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(a.status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(Adapter()->PhyStateByWdi, 0);
  EXPECT_EQ(RadioEnableValue(), 0);
  SettleWorld();
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_TRUE(Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).empty());
  EXPECT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RADIO_OFF));
  EXPECT_TRUE(Hw11GetSwRadioState(Nic()));
}

// The hardware switch goes off after the task asked for the radio but before its work item ran: the task still
// completes, once, with the state that holds (radio off, the software state the task asked for), and no task is
// left in the slot (the diagnostic device refuses every request while one is).
TEST_F(WdiRadioTask, ASwitchEventBeforeTheWorkItemStillCompletesTheTaskOnce) {
  ASSERT_TRUE(Hw11GetHwRadioState(Nic()));
  struct Case {
    UCHAR first, asked;  // the software state reached by a first task, then the task the switch overtakes
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE(testing::Message() << "asked " << (int)c.asked);
    ASSERT_EQ(SetRadio(c.first).status, NDIS_STATUS_SUCCESS);
    SettleWorld();
    const size_t done = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).size();
    // The work item waits for the adapter's mutex while the switch's event comes in.
    KeWaitForSingleObject(&Adapter()->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
    vk::host::WdiAnswer a = SetRadio(c.asked);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    peer_.world().wmi().SetRfKillSwitch(false);
    SettleWorld();
    EXPECT_FALSE(Hw11GetHwRadioState(Nic()));
    KeReleaseMutex(&Adapter()->AdapterMutex, FALSE);
    SettleWorld();
    EXPECT_FALSE(wdi_->TaskOutstanding());
    auto completions = Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    ASSERT_EQ(completions.size(), done + 1);
    EXPECT_EQ(completions.back().header.TransactionId, a.header.TransactionId);
    EXPECT_TRUE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RADIO_OFF));
    EXPECT_EQ(Hw11GetSwRadioState(Nic()) != 0, c.asked != 0);
    EXPECT_EQ(MpWdiState(Adapter())->PendingTaskCmd.Oid, 0u);  // what the diagnostic device's gate tests
    // The switch back on brings the radio back only when the software state asks for it.
    peer_.world().wmi().SetRfKillSwitch(true);
    SettleWorld();
    EXPECT_EQ(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RADIO_OFF) != 0, c.asked == 0);
    EXPECT_EQ(Seen(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE).size(), done + 1);
  }
}

}  // namespace
