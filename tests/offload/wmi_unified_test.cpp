// The WMI channel over HTC and the scripted target: command send and its refusals, cookies, history rings, event
// receive and dispatch, the handler registry.
#include <cstring>

#include "core/device_power.h"
#include "offload/ol_softc.h"
#include "offload/wmi_history.h"
#include "tests/transport/firmware_channel_fixture.h"

// What offload control would do with the start-up events the channel hands it, the NIC's power state and the
// target's clock (which the scripted host interface has no register window to read): recording stand-ins in this
// test program.
namespace {
ULONG g_wowFlags = 0;
int g_serviceReady = 0;
int g_ready = 0;
ULONG g_lfTimer = 0;
}  // namespace
ULONG MpGetNicPowerState(PADAPTER) { return g_wowFlags; }
int ol_cvn_service_ready_event(ol_cvn_softc*, wmitlv_param_entry* params) {
  g_serviceReady += params != nullptr ? 1 : 100;
  return 0;
}
int ol_cvn_ready_event(ol_cvn_softc*, wmitlv_param_entry* params) {
  g_ready += params != nullptr ? 1 : 100;
  return 0;
}
ULONG OlGetLFTimer(wmi_handle*) { return g_lfTimer; }

namespace {

using Bytes = std::vector<uint8_t>;
using vk::chip::WmiTlvBytes;

const Bytes kVdevDelete = {0x04, 0x00, 0x57, 0x00, 3, 0, 0, 0};

class WmiChannel : public FirmwareChannelTest {
 protected:
  void SetUp() override {
    FirmwareChannelTest::SetUp();
    g_wowFlags = 0;
    g_serviceReady = 0;
    g_ready = 0;
    g_lfTimer = 0;
  }

  // Everything the channel consumed went back: buffers (once each) and cookies.
  void ExpectNothingHeld() {
    EXPECT_EQ(mgmt_->outstanding(), 0u);
    EXPECT_EQ(mgmt_->double_releases(), 0u);
    EXPECT_EQ(g_wmi_cookie_pool.free_count, WMI_MAX_CMD_COOKIES);
  }

  // An install-key command: the 96-byte fixed part (vdev 1, cipher 2) and `key` as its byte array.
  static Bytes InstallKey(const Bytes& key) {
    Bytes fixed(92, 0);
    fixed[0] = 1;
    fixed[20] = 2;
    Bytes block = WmiTlvBytes(0x60, fixed);
    Bytes array = WmiTlvBytes(17, key);
    block.insert(block.end(), array.begin(), array.end());
    return block;
  }

  struct Handled {
    int calls = 0;
    ULONG length = 0;
    Bytes first;        // the first TLV as the handler saw it (40 bytes of a start response)
    ULONG allocated = 0;
  };
  static int Handler(ol_cvn_softc*, wmitlv_param_entry* params, ULONG length, PVOID ctx) {
    auto* h = (Handled*)ctx;
    h->calls++;
    h->length = length;
    h->allocated = params[0].allocated;
    auto* data = (const uint8_t*)params[0].data;
    if (data != nullptr) h->first.assign(data, data + 40);
    return 0;
  }
};

TEST_F(WmiChannel, VdevDeleteReachesHtcAsTwelveBytes) {
  BringUp();
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u);
  ASSERT_EQ(hif_->sent().size(), 1u);
  const vk::chip::HifSentFrame& frame = hif_->sent()[0];
  EXPECT_EQ(frame.pipe, 3);
  EXPECT_EQ(frame.transfer_id, 2u);
  EXPECT_EQ(frame.nbytes, 20u);
  // HTC header: endpoint 2, a credit update asked (3 credits left, 4 per maximum message), payload 12; then the WMI
  // header word with id 0x5002 and the TLV block.
  EXPECT_EQ(Bytes(frame.bytes.begin(), frame.bytes.begin() + 4), Bytes({2, HTC_FLAGS_NEED_CREDIT_UPDATE, 12, 0}));
  vk::chip::WmiCapture capture(*target_);
  std::vector<vk::chip::WmiCommand> commands = capture.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, (ULONG)WMI_VDEV_DELETE_CMDID);
  EXPECT_EQ(commands[0].tlv_block, kVdevDelete);
  EXPECT_TRUE(commands[0].valid);
  EXPECT_TRUE(Logged(Formatted("wmi_unified_cmd_send: WMI buf %p, cmd WMI_VDEV_DELETE_CMDID (0x00005002)",
                               frame.netbuf)));
  // One credit spent until the completion; the completion gives back the buffer and the cookie.
  EXPECT_EQ(htc_->EndPoint[2].TxCredits, 3);
  EXPECT_EQ(mgmt_->outstanding(), 1u);
  hif_->CompleteAll();
  ExpectNothingHeld();
}

TEST_F(WmiChannel, ZeroLengthCommandGoesOutAsABareHeader) {
  BringUp();
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command({}), 0, WMI_PDEV_RESUME_CMDID), 0u);
  ASSERT_EQ(hif_->sent().size(), 1u);
  EXPECT_EQ(hif_->sent()[0].nbytes, 12u);
  hif_->CompleteAll();
  ExpectNothingHeld();
}

TEST_F(WmiChannel, RefusalsReleaseTheBuffer) {
  struct Case {
    const char* name;
    ULONG id;
    Bytes block;
    ULONG status;
    ULONG tgtStatus;
    ULONG wow;
    ULONG adapterBits;
    const char* log;
  };
  const Case cases[] = {
      {"id without a row", 0x3007, {}, 0xFFFFFFFFu, 0, 0, 0,
       "Invalid WMI Parameter Buffer for cmd UNKNOWN_WMI_CMDID (0x00003007)"},
      {"bad TLV block", WMI_VDEV_DELETE_CMDID, {0x04, 0x00, 0x58, 0x00, 3, 0, 0, 0}, 0xFFFFFFFFu, 0, 0, 0,
       "Invalid WMI Parameter Buffer for cmd WMI_VDEV_DELETE_CMDID (0x00005002)"},
      {"system shutting down", WMI_VDEV_DELETE_CMDID, kVdevDelete, 0xFFFFFFFFu, 0, 0, MP_ADAPTER_NIC_SHUTDOWN,
       "Driver doesn't send wmi to FW after system shutting down: 1, or in PLDR: 0"},
      {"platform-level reset", WMI_VDEV_DELETE_CMDID, kVdevDelete, 0xFFFFFFFFu, 0, 0, MP_ADAPTER_PLR_PENDING,
       "after system shutting down: 0, or in PLDR: 1"},
      {"suspended without wake-on-wireless", WMI_VDEV_DELETE_CMDID, kVdevDelete, 0xFFFFFFFFu, 3, 0, 0,
       "target is in suspend status, should not send WMI CMD to FW."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    BringUp();
    __ol_cvn_set_target_status(scn(), c.tgtStatus);
    g_wowFlags = c.wow;
    MpAdapterSetStatus(adapter_.get(), c.adapterBits);
    EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(c.block), (ULONG)c.block.size(), c.id), c.status);
    EXPECT_TRUE(Logged(c.log)) << c.log;
    EXPECT_TRUE(hif_->sent().empty());
    ExpectNothingHeld();
  }
}

// A suspended target without wake on wireless hears no command but the resume, which ends the suspend: a regular
// resume sends it while the target still counts as suspended.
TEST_F(WmiChannel, OnlySuspendWithoutWakeOnWirelessStopsCommandsAndNeverTheResume) {
  BringUp();
  htc_->EndPoint[2].TxCredits = 100;
  struct Case {
    ULONG status;
    ULONG wow;
  };
  for (const Case& c : {Case{3, 0x10000}, Case{1, 0}, Case{2, 0}}) {
    __ol_cvn_set_target_status(scn(), c.status);
    g_wowFlags = c.wow;
    EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u) << c.status;
  }
  EXPECT_EQ(hif_->sent().size(), 3u);
  __ol_cvn_set_target_status(scn(), OL_TARGET_STATUS_SUSPENDED);
  g_wowFlags = 0;
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0xFFFFFFFFu);
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command({}), 0, WMI_PDEV_RESUME_CMDID), 0u);
  ASSERT_EQ(hif_->sent().size(), 4u);
  EXPECT_EQ(hif_->sent()[3].nbytes, 12u);
  hif_->CompleteAll();
  ExpectNothingHeld();
}

TEST_F(WmiChannel, NoHeadRoomAndHtcRefusal) {
  BringUp();
  wmi_buf_t buf = Command(kVdevDelete);
  std::memmove(buf->head, buf->data, 8);
  buf->data = buf->head;  // nothing in front of the block
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, buf, 8, WMI_VDEV_DELETE_CMDID), (ULONG)STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Logged("Failed to send cmd WMI_VDEV_DELETE_CMDID (0x00005002), no memory"));
  ExpectNothingHeld();

  wmi_->endpoint = ENDPOINT_MAX;  // HTC does not accept the packet
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0xFFFFFFFFu);
  ExpectNothingHeld();
}

TEST_F(WmiChannel, CommandLongerThanTheEndpointTakesIsRefusedAndWedgesNothing) {
  BringUp();
  hif_->SetAutoComplete(true);
  target_->return_credits[2] = true;
  // 2112 bytes of install-key command, 2116 with its header: more than the 1600 the target takes on the endpoint.
  Bytes block = InstallKey(Bytes(2012, 0xAA));
  ASSERT_EQ(block.size(), 2112u);
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(block), 2112, WMI_VDEV_INSTALL_KEY_CMDID), WMI_REFUSED);
  EXPECT_TRUE(hif_->sent().empty());
  ExpectNothingHeld();
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u);
  EXPECT_EQ(hif_->sent().size(), 1u);
  ExpectNothingHeld();
}

TEST_F(WmiChannel, SendCompletionCallbackSeesTheBufferItsArgumentAndTheStatus) {
  BringUp();
  struct Call {
    wmi_buf_t buf;
    PVOID arg;
    LONG status;
    ULONG outstanding;  // buffers out when it ran: the buffer is released after it
  };
  static std::vector<Call> calls;
  static vk::chip::MgmtBufferStandIn* mgmt;
  calls.clear();
  mgmt = mgmt_.get();
  auto done = [](wmi_buf_t buf, PVOID arg, LONG status) { calls.push_back({buf, arg, status, mgmt->outstanding()}); };

  wmi_buf_t completed = Command(kVdevDelete);
  wmi_buf_set_send_complete(completed, done, (PVOID)0x11);
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, completed, 8, WMI_VDEV_DELETE_CMDID), 0u);
  EXPECT_TRUE(calls.empty());
  hif_->CompleteAll();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].buf, completed);
  EXPECT_EQ(calls[0].arg, (PVOID)0x11);
  EXPECT_EQ(calls[0].status, A_OK);
  EXPECT_EQ(calls[0].outstanding, 1u);

  // A command flushed from the endpoint's queue completes with the flush status.
  htc_->EndPoint[2].TxCredits = 0;
  wmi_buf_t flushed = Command(kVdevDelete);
  wmi_buf_set_send_complete(flushed, done, (PVOID)0x22);
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, flushed, 8, WMI_VDEV_DELETE_CMDID), 0u);
  // A buffer without a callback completes as before.
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u);
  HTCFlushEndpointQueue(htc_, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].buf, flushed);
  EXPECT_EQ(calls[1].arg, (PVOID)0x22);
  EXPECT_EQ(calls[1].status, A_ECANCELED);
  ExpectNothingHeld();
}

TEST_F(WmiChannel, CookiePoolRunsOutAt1024CommandsInFlight) {
  BringUp();
  EXPECT_EQ(g_wmi_cookie_pool.free_head, &g_wmi_cookie_pool.cookies[WMI_MAX_CMD_COOKIES - 1]);  // last in first out
  for (ULONG i = 0; i < WMI_MAX_CMD_COOKIES; i++) {
    ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u) << i;
  }
  EXPECT_EQ(g_wmi_cookie_pool.free_count, 0u);
  EXPECT_EQ(mgmt_->outstanding(), WMI_MAX_CMD_COOKIES);
  EXPECT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID),
            (ULONG)STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Logged("Failed to alloc cookie for cmd WMI_VDEV_DELETE_CMDID (0x00005002), no memory"));
  EXPECT_EQ(mgmt_->outstanding(), WMI_MAX_CMD_COOKIES);  // the refused buffer went back
  // Four went out with the ready credits; the rest wait for credits. Credits and completions drain them all.
  EXPECT_EQ(hif_->sent().size(), 4u);
  hif_->SetAutoComplete(true);
  hif_->CompleteAll();
  target_->return_credits[2] = true;
  ASSERT_EQ(target_->SendCredits({{2, 4}}), A_OK);
  EXPECT_EQ(hif_->sent().size(), WMI_MAX_CMD_COOKIES);
  EXPECT_EQ(mgmt_->double_releases(), 0u);
  ExpectNothingHeld();
}

TEST_F(WmiChannel, CommandHistoryWrapsClipsAndMasksKeys) {
  BringUp();
  hif_->SetAutoComplete(true);
  target_->return_credits[2] = true;
  ASSERT_NE(wmi_command_log_buffer, nullptr);
  EXPECT_EQ(wmi_event_log_buffer, nullptr);  // EventHistoryLog is 0 by default
  g_lfTimer = 77;

  // 1100 bytes of install-key command: 100 of fixed part and array header, 1000 key bytes.
  Bytes block = InstallKey(Bytes(1000, 0xAA));
  ASSERT_EQ(block.size(), 1100u);
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(block), 1100, WMI_VDEV_INSTALL_KEY_CMDID), 0u);
  const wmi_history_entry& key = wmi_command_log_buffer->entries[0];
  EXPECT_EQ(key.id, (ULONG)WMI_VDEV_INSTALL_KEY_CMDID);
  EXPECT_EQ(key.time, 77u);
  EXPECT_EQ(key.length, 1024u);
  EXPECT_EQ(key.data[0] | key.data[1] << 8 | key.data[2] << 16, WMI_VDEV_INSTALL_KEY_CMDID);
  EXPECT_EQ(Bytes(key.data + 4, key.data + 104), Bytes(block.begin(), block.begin() + 100));
  EXPECT_EQ(Bytes(key.data + 104, key.data + 1024), Bytes(920, 0));  // no key byte is kept
  // The target still got the key.
  vk::chip::WmiCapture capture(*target_);
  EXPECT_EQ(capture.Commands(WMI_VDEV_INSTALL_KEY_CMDID)[0].tlv_block, block);

  // GTK offload: KEK and KCK masked, the replay counter kept.
  Bytes gtk(48, 0);
  gtk[4] = 1;
  for (int i = 8; i < 48; i++) gtk[i] = (uint8_t)i;
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(WmiTlvBytes(0x5B, gtk)), 52, WMI_GTK_OFFLOAD_CMDID), 0u);
  const wmi_history_entry& rekey = wmi_command_log_buffer->entries[1];
  EXPECT_EQ(Bytes(rekey.data + 16, rekey.data + 48), Bytes(32, 0));
  // The entry keeps the header word and all but the last 4 bytes of the block.
  EXPECT_EQ(rekey.length, 52u);
  EXPECT_EQ(Bytes(rekey.data + 48, rekey.data + 52), Bytes(gtk.begin() + 40, gtk.begin() + 44));
  EXPECT_EQ(rekey.data[8], 0);
  EXPECT_EQ(rekey.data[12], 1);

  // 31 more: the 33rd command lands in entry 0 again and the total keeps counting.
  for (int i = 0; i < 31; i++) ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(kVdevDelete), 8, WMI_VDEV_DELETE_CMDID), 0u);
  EXPECT_EQ(wmi_command_log_buffer->total, 33u);
  EXPECT_EQ(wmi_command_log_buffer->entries[0].id, (ULONG)WMI_VDEV_DELETE_CMDID);
  EXPECT_EQ(wmi_command_log_buffer->entries[0].length, 8u);
  EXPECT_EQ(wmi_command_log_buffer->entries[1].id, (ULONG)WMI_GTK_OFFLOAD_CMDID);
  ExpectNothingHeld();
}

TEST_F(WmiChannel, EventsReachTheirHandlerPaddedAndLogged) {
  config_->Group7.EventHistoryLog = 1;
  BringUp();
  ASSERT_NE(wmi_event_log_buffer, nullptr);
  Handled handled;
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, WMI_VDEV_START_RESP_EVENTID, Handler, &handled), 0u);
  ULONG freeBefore = hif_->FreeBuffers();
  uint64_t poolBefore = vk::kernel::GetPoolStats().outstanding;
  vk::chip::WmiEventInjector injector(*target_);
  // The target's start response is 8 bytes shorter than the host's 40.
  Bytes block = WmiTlvBytes(40, Bytes(28, 0x33));
  ASSERT_EQ(injector.Inject(WMI_VDEV_START_RESP_EVENTID, block), A_OK);
  ASSERT_EQ(handled.calls, 1);
  EXPECT_EQ(handled.length, 32u);
  EXPECT_EQ(handled.allocated, 1u);
  Bytes expected = block;
  expected.resize(40, 0);
  EXPECT_EQ(handled.first, expected);
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
  EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, poolBefore);  // parameter block and copy freed
  EXPECT_EQ(wmi_event_log_buffer->total, 1u);
  EXPECT_EQ(wmi_event_log_buffer->entries[0].length, 32u);
  EXPECT_EQ(Bytes(wmi_event_log_buffer->entries[0].data, wmi_event_log_buffer->entries[0].data + 32), block);

  // A GTK offload status is logged without its IGTK.
  Handled gtk;
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, WMI_GTK_OFFLOAD_STATUS_EVENTID, Handler, &gtk), 0u);
  Bytes status(60, 0x5C);
  ASSERT_EQ(injector.Inject(WMI_GTK_OFFLOAD_STATUS_EVENTID, WmiTlvBytes(59, status)), A_OK);
  EXPECT_EQ(gtk.calls, 1);
  const wmi_history_entry& logged = wmi_event_log_buffer->entries[1];
  EXPECT_EQ(Bytes(logged.data + 4, logged.data + 32), Bytes(28, 0x5C));
  EXPECT_EQ(Bytes(logged.data + 32, logged.data + 64), Bytes(32, 0));
}

TEST_F(WmiChannel, DispatchOfStartUpUnregisteredAndMalformedEvents) {
  BringUp();
  vk::chip::WmiEventInjector injector(*target_);
  ULONG freeBefore = hif_->FreeBuffers();
  // Service-ready and ready go to offload control without registration.
  ASSERT_EQ(injector.Inject(WMI_SERVICE_READY_EVENTID, injector.Build(WMI_SERVICE_READY_EVENTID)), A_OK);
  ASSERT_EQ(injector.Inject(WMI_READY_EVENTID, injector.Build(WMI_READY_EVENTID)), A_OK);
  EXPECT_EQ(g_serviceReady, 1);
  EXPECT_EQ(g_ready, 1);
  // Ids without an attribute row are dropped by the check before dispatch; registered rows nobody handles are
  // logged as such.
  ASSERT_EQ(injector.Inject(0x3000, {}), A_OK);
  EXPECT_TRUE(Logged("Error: id=0x12288, wmitlv_check_and_pad_tlvs ret=-1"));
  ASSERT_EQ(injector.Inject(0x0, {}), A_OK);
  ASSERT_EQ(injector.Inject(WMI_VDEV_STOPPED_EVENTID, injector.Build(WMI_VDEV_STOPPED_EVENTID)), A_OK);
  EXPECT_TRUE(Logged("Event WMI_VDEV_STOPPED_EVENTID (0x00005002) handler is not registered"));
  EXPECT_TRUE(Logged("Nothing to free for CMD/Event 0x0"));
  // A TLV that claims more than the event holds: refused before any handler, nothing read past the event.
  Handled handled;
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, WMI_VDEV_START_RESP_EVENTID, Handler, &handled), 0u);
  ASSERT_EQ(injector.Inject(WMI_VDEV_START_RESP_EVENTID, {0xFC, 0x00, 40, 0, 1, 2, 3, 4}), A_OK);
  EXPECT_EQ(handled.calls, 0);
  EXPECT_TRUE(Logged("wmitlv_check_and_pad_tlvs ret=-1"));
  // A frame too short for the header.
  ASSERT_EQ(target_->SendFrame(2, {1, 0}), A_OK);
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
}

TEST_F(WmiChannel, EventsAfterShutdownAreDropped) {
  BringUp();
  Handled handled;
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, WMI_VDEV_START_RESP_EVENTID, Handler, &handled), 0u);
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_NIC_SHUTDOWN);
  ULONG freeBefore = hif_->FreeBuffers();
  vk::chip::WmiEventInjector injector(*target_);
  ASSERT_EQ(injector.Inject(WMI_VDEV_START_RESP_EVENTID, injector.Build(WMI_VDEV_START_RESP_EVENTID)), A_OK);
  EXPECT_EQ(handled.calls, 0);
  EXPECT_TRUE(Logged("Driver doesn't process wmi event from FW after system shutting down"));
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
}

TEST_F(WmiChannel, HandlerRegistry) {
  BringUp();
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, 0x5001, Handler, &a), 0u);
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, 0x5002, Handler, &b), 0u);
  ASSERT_EQ(wmi_unified_register_event_handler(wmi_, 0x5003, Handler, &c), 0u);
  EXPECT_EQ(wmi_unified_register_event_handler(wmi_, 0x5001, Handler, &b), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged("Event WMI_VDEV_START_RESP_EVENTID (0x00005001) handler already registered"));
  EXPECT_EQ(wmi_->event_ctx[0], &a);
  // Unregistering the first moves the last into its place.
  EXPECT_EQ(wmi_unified_unregister_event_handler(wmi_, 0x5001), 0u);
  EXPECT_EQ(wmi_->max_event_handlers, 2u);
  EXPECT_EQ(wmi_->event_id[0], 0x5003u);
  EXPECT_EQ(wmi_->event_ctx[0], &c);
  EXPECT_EQ(wmi_unified_find_event_handler(wmi_, 0x5002), 1u);
  EXPECT_EQ(wmi_unified_unregister_event_handler(wmi_, 0x5001), 0xFFFFFFFFu);
  EXPECT_EQ(wmi_unified_unregister_event_handler(nullptr, 0x5002), 0xFFFFFFFFu);
  // 256 at most.
  for (ULONG id = 0x10000; wmi_->max_event_handlers < WMI_MAX_EVENT_HANDLERS; id++) {
    ASSERT_EQ(wmi_unified_register_event_handler(wmi_, id, Handler, nullptr), 0u);
  }
  EXPECT_EQ(wmi_unified_register_event_handler(wmi_, 0x5004, Handler, nullptr), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged("No more event handlers for event WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID (0x00005004)"));
}

TEST_F(WmiChannel, AttachFreeAndBuffers) {
  EXPECT_EQ(wmi_buf_alloc(nullptr, 8), nullptr);
  wmi_ = wmi_unified_attach(scn(), osdev());
  ASSERT_NE(wmi_, nullptr);
  wmi_buf_t buf = wmi_buf_alloc(wmi_, 16);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->length, 16u);
  EXPECT_EQ(Bytes(buf->data, buf->data + 16), Bytes(16, 0));
  EXPECT_GE((ULONG)(buf->data - buf->head), WMI_CMD_HDR_SIZE + HTC_HDR_LENGTH);
  wmi_buf_free(buf);
  wmi_unified_free(wmi_);
  wmi_ = nullptr;
  EXPECT_EQ(wmi_command_log_buffer, nullptr);

  // A ring that cannot be had fails the attach and leaves nothing behind.
  uint64_t before = vk::kernel::GetPoolStats().outstanding;
  config_->Group7.EventHistoryLog = 1;
  vk::kernel::FailPoolAllocations(1, 0, 2);
  EXPECT_EQ(wmi_unified_attach(scn(), osdev()), nullptr);
  vk::kernel::ClearPoolFailures();
  EXPECT_TRUE(Logged("allocation of wmi_command_log_buffer handle failed"));
  EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, before);
  EXPECT_EQ(wmi_command_log_buffer, nullptr);
}

}  // namespace

namespace {

TEST(WmiHistoryMask, WakeEventGtkElementsLoseTheirIgtk) {
  // Wake event: fixed part, two empty arrays, an empty byte array, then two 64-byte GTK status elements.
  Bytes block = WmiTlvBytes(49, Bytes(16, 1));
  for (ULONG tag : {18u, 17u, 18u}) {
    Bytes empty = WmiTlvBytes(tag, {});
    block.insert(block.end(), empty.begin(), empty.end());
  }
  Bytes elements = WmiTlvBytes(59, Bytes(60, 0x7E));
  elements.insert(elements.end(), elements.begin(), elements.end());
  Bytes array = WmiTlvBytes(18, elements);
  block.insert(block.end(), array.begin(), array.end());
  Bytes logged = block;
  wmi_history_mask_secrets(WMI_WOW_WAKEUP_HOST_EVENTID, FALSE, logged.data(), (ULONG)logged.size());
  size_t first = block.size() - 128;
  EXPECT_EQ(Bytes(logged.begin(), logged.begin() + (ptrdiff_t)first + 32), Bytes(block.begin(), block.begin() + (ptrdiff_t)first + 32));
  EXPECT_EQ(Bytes(logged.begin() + (ptrdiff_t)first + 32, logged.begin() + (ptrdiff_t)first + 64), Bytes(32, 0));
  EXPECT_EQ(Bytes(logged.begin() + (ptrdiff_t)first + 96, logged.end()), Bytes(32, 0));
  EXPECT_EQ(logged[first + 64 + 31], 0x7E);
  // A cut copy is masked only as far as it goes.
  Bytes cut(block.begin(), block.begin() + (ptrdiff_t)first + 40);
  wmi_history_mask_secrets(WMI_WOW_WAKEUP_HOST_EVENTID, FALSE, cut.data(), (ULONG)cut.size());
  EXPECT_EQ(Bytes(cut.begin() + (ptrdiff_t)first + 32, cut.end()), Bytes(8, 0));
}

}  // namespace
