// The test-mode relay (segments out, reassembly in), the radio-test commands and the factory self test.
#include "diag/utf_relay.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "sim/chip/wmi_diag_peer.h"
#include "tests/diag/diag_world.h"

namespace {

using diagtest::Bytes;

// Drives the test-mode relay in both directions over the simulated target that the base fixture
// sets up. A byte stream goes out as numbered segments, and answer segments come back as events,
// are joined in one buffer and are fetched by a separate radio-test command. Radio and Segment
// build the two sides of that exchange, while Stream supplies contents that can be checked
// afterwards. The relay must be initialised after the base SetUp and released before the base
// TearDown, because it works on the base's scn_. The remaining tests cover register and status
// access and the delayed self-test indication.
class TestModeRelay : public diagtest::DiagWorld {
 protected:
  void SetUp() override {
    DiagWorld::SetUp();
    ol_cvn_utf_init(scn_);
    scn_->device_attached = 1;
  }
  void TearDown() override {
    ol_cvn_utf_release(scn_);
    DiagWorld::TearDown();
  }

  // The factory self-test results the adapter indicated to the platform, each a success for the port the test ran on.
  static size_t SelfTestIndications() {
    // The expectations sit inside the loop, so an indication with a wrong port or size fails the
    // calling test but is still counted.
    size_t n = 0;
    for (const auto& i : vk::ndis::StatusIndications()) {
      if ((ULONG)i.code != 0x40030024u) continue;
      EXPECT_EQ(i.port, 0u);
      EXPECT_EQ(i.buffer.size(), 24u);
      n++;
    }
    return n;
  }

  // The factor 7 is odd, so the bytes run through all 256 values before repeating. A chunk
  // starting at 252 begins with 229 where the first begins with 1, so swapped or repeated chunks
  // show up in a comparison.
  Bytes Stream(size_t n) {
    Bytes s(n);
    for (size_t i = 0; i < n; i++) s[i] = (uint8_t)(i * 7 + 1);
    return s;
  }
  // A radio-test request: command, then fields at 4, 8, ...
  static Bytes Request(ULONG command, const std::vector<ULONG>& fields = {}, const Bytes& tail = {}) {
    Bytes r;
    diagtest::Put32(r, command);
    for (ULONG f : fields) diagtest::Put32(r, f);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  }
  // The size of out is passed as the capacity, and the same variable comes back as the reply
  // length. Without out the command gets a null buffer of length 0. The reply is stored whatever
  // the status, so read it only after success.
  NTSTATUS Radio(const Bytes& request, Bytes* out, ULONG* reply = nullptr) {
    ULONG len = out != nullptr ? (ULONG)out->size() : 0;
    NTSTATUS s = ol_cvn_radio_test_cmd(&nicdev_, request.data(), (ULONG)request.size(),
                                       out != nullptr ? out->data() : nullptr, &len);
    if (reply != nullptr) *reply = len;
    return s;
  }
  // An answer segment as the firmware sends it.
  static Bytes Segment(ULONG total, ULONG index, ULONG count, const Bytes& chunk) {
    // Puts a 16-byte header before the chunk. The third word holds the index in its low four bits
    // and the count above them: index 1 of 2 gives 0x21.
    Bytes e;
    diagtest::Put32(e, total);
    diagtest::Put32(e, 0);
    diagtest::Put32(e, index | count << 4);
    diagtest::Put32(e, 0);
    e.insert(e.end(), chunk.begin(), chunk.end());
    return e;
  }
};

TEST_F(TestModeRelay, StreamsAreCutIntoSegmentsOfAtMost252Bytes) {
  struct Case {
    size_t length;
    std::vector<ULONG> infos;
    std::vector<ULONG> tlv_headers;
  };
  // The low half of a TLV header is 16 plus the chunk length rounded up to four: 5 bytes give 8 +
  // 16, and the single byte left over from 253 gives 4 + 16. 3780 is 15 * 252, the longest stream
  // accepted; its empty header list skips that check.
  const Case cases[] = {
      {252, {0x10}, {0x00110000 + 252 + 16}},
      {253, {0x20, 0x21}, {0x00110000 + 252 + 16, 0x00110000 + 4 + 16}},
      {5, {0x10}, {0x00110000 + 8 + 16}},
      {3780, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    target_->frames.clear();
    // Read before sending, since all segments of one stream carry this value and it moves on
    // afterwards. The UCHAR cast below lets 255 be followed by 0.
    UCHAR reference = ol_cvn_utf_message_reference();
    Bytes stream = Stream(c.length);
    ASSERT_EQ(wmi_unified_pdev_utf_cmd(wmi_, stream.data(), (ULONG)stream.size()), 0);
    auto cmds = Commands(WMI_PDEV_UTF_CMDID);
    ASSERT_EQ(cmds.size(), c.infos.size());
    Bytes joined;
    for (size_t i = 0; i < cmds.size(); i++) {
      EXPECT_TRUE(cmds[i].valid);
      std::vector<ULONG> w = Words(cmds[i]);
      if (!c.tlv_headers.empty()) EXPECT_EQ(w[0], c.tlv_headers[i]);
      EXPECT_EQ(w[1], (ULONG)c.length);
      EXPECT_EQ(w[2], (ULONG)reference);
      EXPECT_EQ(w[3], c.infos[i]);
      EXPECT_EQ(w[4], 0u);
      // The five words checked above take 20 bytes; the chunk follows them.
      joined.insert(joined.end(), cmds[i].tlv_block.begin() + 20, cmds[i].tlv_block.end());
    }
    // Cuts off the padding of the last chunk: 253 bytes arrive as 252 + 4 = 256.
    joined.resize(c.length);
    EXPECT_EQ(joined, stream);
    EXPECT_EQ(ol_cvn_utf_message_reference(), (UCHAR)(reference + 1));
  }
  // The padding of a short last chunk is zero.
  target_->frames.clear();
  Bytes one = {0xAB};
  ASSERT_EQ(wmi_unified_pdev_utf_cmd(wmi_, one.data(), 1), 0);
  auto cmd = Commands(WMI_PDEV_UTF_CMDID).at(0);
  EXPECT_EQ(Bytes(cmd.tlv_block.begin() + 20, cmd.tlv_block.end()), (Bytes{0xAB, 0, 0, 0}));
}

TEST_F(TestModeRelay, EmptyAndOverlongStreams) {
  UCHAR reference = ol_cvn_utf_message_reference();
  // An empty stream succeeds without sending a segment, yet it still uses up a reference.
  ASSERT_EQ(wmi_unified_pdev_utf_cmd(wmi_, nullptr, 0), 0);
  EXPECT_TRUE(Commands(WMI_PDEV_UTF_CMDID).empty());
  EXPECT_EQ(ol_cvn_utf_message_reference(), (UCHAR)(reference + 1));
  // Sixteen segments would wrap the segment numbers: refused, nothing sent, the reference kept.
  Bytes tooLong = Stream(3781);
  EXPECT_EQ(wmi_unified_pdev_utf_cmd(wmi_, tooLong.data(), (ULONG)tooLong.size()), -1);
  EXPECT_TRUE(Commands(WMI_PDEV_UTF_CMDID).empty());
  // The one step forward comes from the empty stream above; the refused one adds none.
  EXPECT_EQ(ol_cvn_utf_message_reference(), (UCHAR)(reference + 1));
}

TEST_F(TestModeRelay, TheAnswerIsReassembledAndReadOnce) {
  // Larger than the biggest possible reply, 2048 bytes of data plus a 4-byte length.
  Bytes out(2100);
  ULONG reply = 0;
  EXPECT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out), STATUS_UNSUCCESSFUL);  // nothing complete yet
  Bytes first = Stream(100), second = Stream(50);
  ASSERT_EQ(Event(WMI_PDEV_UTF_EVENTID, Segment(150, 0, 2, first)), 0);
  EXPECT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out), STATUS_UNSUCCESSFUL);
  // Index 0 again restarts the answer.
  ASSERT_EQ(Event(WMI_PDEV_UTF_EVENTID, Segment(150, 0, 2, first)), 0);
  ASSERT_EQ(Event(WMI_PDEV_UTF_EVENTID, Segment(150, 1, 2, second)), 0);
  Bytes small(100);
  EXPECT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &small), (NTSTATUS)0xC0010014);  // too small: it stays waiting
  ASSERT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out, &reply), STATUS_SUCCESS);
  // The 150 joined bytes follow a 4-byte little-endian length, hence 154.
  EXPECT_EQ(reply, 154u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{150, 0, 0, 0}));
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 154), expected);
  EXPECT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out), STATUS_UNSUCCESSFUL);  // read once
  // Events that cannot carry a segment are dropped; an answer larger than the buffer ends at its size.
  EXPECT_EQ(ol_cvn_utf_segment(scn_, first.data(), 15), -1);
  // Both segments together match the announced 3000 bytes, but only 548 bytes of the second fit
  // behind the first 1500. The reply therefore reports 2048, not 3000.
  ASSERT_EQ(Event(WMI_PDEV_UTF_EVENTID, Segment(3000, 0, 2, Stream(1500))), 0);
  ASSERT_EQ(Event(WMI_PDEV_UTF_EVENTID, Segment(3000, 1, 2, Stream(1500))), 0);
  ASSERT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 2048u + 4);
  EXPECT_TRUE(diagtest::Logged("All segs received total len mismatch .. len 2048 total len 3000"));
}

TEST_F(TestModeRelay, ASimulatedFirmwareEchoesTheStreamBack) {
  vk::chip::WmiDiagPeer firmware(*target_);
  firmware.echo_segment_size = 100;
  Bytes stream = Stream(253);
  // The stream length stands at offset 4 and the stream itself starts at 8.
  Bytes request = Request(RADIO_TEST_UTF_CMD, {(ULONG)stream.size()}, stream);
  Bytes out(2100);
  ULONG reply = 0;
  // Sending returns only a status; the echoed answer has to be fetched with the second command.
  ASSERT_EQ(Radio(request, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(firmware.utf_streams(), 1u);
  ASSERT_EQ(Radio(Request(RADIO_TEST_UTF_RSP), &out, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 257u);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 257), stream);
  EXPECT_TRUE(diagtest::Logged("MTT2 CMD("));
  EXPECT_TRUE(diagtest::Logged(", 0253)==>"));
}

TEST_F(TestModeRelay, RadioTestRegisterPciAndStatusCommands) {
  // Four different bytes make the byte order visible: the reply starts with the lowest, 0x0D.
  regs_.Set(0x1000, 0xCAFEF00D);
  Bytes out(4);
  ULONG reply = 0;
  ASSERT_EQ(Radio(Request(RADIO_TEST_REG_READ, {0, 0x1000}), &out, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 4u);
  EXPECT_EQ(out, (Bytes{0x0D, 0xF0, 0xFE, 0xCA}));
  ASSERT_EQ(Radio(Request(RADIO_TEST_REG_WRITE, {0, 0x2000, 0x1234}), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(regs_.Get(0x2000), 0x1234u);
  struct Refusal {
    const char* name;
    Bytes request;
    bool output;
    NTSTATUS status;
  };
  // Each row breaks one rule. 0x1002 is not a multiple of four, a 4-byte read at 4094 would end at
  // 4098, beyond the 4096 bytes of configuration space, and the configuration write announces 8
  // bytes but brings 4.
  const Refusal refusals[] = {
      {"unaligned register", Request(RADIO_TEST_REG_READ, {0, 0x1002}), true, STATUS_INVALID_PARAMETER},
      {"register past the window", Request(RADIO_TEST_REG_WRITE, {0, diagtest::RegisterMap::kSize, 1}), false,
       STATUS_INVALID_PARAMETER},
      {"register read without output", Request(RADIO_TEST_REG_READ, {0, 0}), false, STATUS_INSUFFICIENT_RESOURCES},
      {"register offset missing", Request(RADIO_TEST_REG_READ), true, STATUS_INVALID_PARAMETER},
      {"configuration read past the space", Request(RADIO_TEST_PCI_READ, {0, 4094}), true, STATUS_INVALID_PARAMETER},
      {"configuration write longer than the request", Request(RADIO_TEST_PCI_WRITE, {0, 0x40, 8}, {1, 2, 3, 4}),
       false, STATUS_INVALID_PARAMETER},
      {"command 5", Request(5), false, STATUS_NOT_SUPPORTED},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Bytes o(4);
    EXPECT_EQ(Radio(r.request, r.output ? &o : nullptr), r.status);
  }
  EXPECT_TRUE(diagtest::Logged("MTT2: Not supported\n"));
  ASSERT_EQ(Radio(Request(RADIO_TEST_INIT_STATUS), &out), STATUS_SUCCESS);
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));
  // Surprise-removed: registers read all ones and writes are skipped.
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_SURPRISE_REMOVED);
  ASSERT_EQ(Radio(Request(RADIO_TEST_REG_READ, {0, 0x1000}), &out), STATUS_SUCCESS);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(Radio(Request(RADIO_TEST_REG_WRITE, {0, 0x2000, 0x9999}), nullptr), STATUS_SUCCESS);
  // The skipped write reported success, so only the old value shows that nothing reached the
  // register.
  EXPECT_EQ(regs_.Get(0x2000), 0x1234u);
  // Taken back before TearDown, so that the relay is released on an adapter no longer marked as
  // removed.
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_SURPRISE_REMOVED);
}

TEST_F(TestModeRelay, SelfTestSetsItsFlagAndIndicatesAfterTenMilliseconds) {
  // The counts below are absolute, so indications from earlier must be gone.
  vk::ndis::ResetOid();
  // The sevens must be overwritten: a query that left the record alone would fail the zero checks.
  ftm_self_test_record query = {2, 0, 1, 0, 7, 7};
  ASSERT_EQ(ftm_wlan_Query_SelfTest(&query, &nic_), STATUS_SUCCESS);
  EXPECT_EQ(query.result, 0u);
  EXPECT_EQ(query.zero, 0u);
  ftm_self_test_record start = {1, 0, 1, 0, 0, 0};
  uint64_t before = vk::kernel::Now100ns();
  ASSERT_EQ(ftm_wlan_DoSelfTest(&start, &nic_, 0), STATUS_SUCCESS);
  // The clock counts units of 100 ns, 10000 to the millisecond. It is simulated, so the wait can
  // be compared exactly.
  EXPECT_EQ(vk::kernel::Now100ns() - before, 500u * 10000);  // the 500-ms wait
  EXPECT_EQ(SelfTestIndications(), 0u);
  // The indication is due only after the call has returned. Time has to be moved on first, then
  // Settle lets the work that became due finish.
  vk::kernel::AdvanceMs(10);
  vk::kernel::Settle();
  EXPECT_EQ(SelfTestIndications(), 1u);
  ASSERT_EQ(ftm_wlan_Query_SelfTest(&query, &nic_), STATUS_SUCCESS);
  EXPECT_EQ(query.result, 1u);
  // Type 3 sets no flag and does not wait, but still indicates success.
  ftm_self_test_record other = {1, 0, 3, 0, 0, 0};
  before = vk::kernel::Now100ns();
  ASSERT_EQ(ftm_wlan_DoSelfTest(&other, &nic_, 0), STATUS_SUCCESS);
  EXPECT_EQ(vk::kernel::Now100ns(), before);
  vk::kernel::AdvanceMs(10);
  vk::kernel::Settle();
  // The count includes the indication of the first run.
  EXPECT_EQ(SelfTestIndications(), 2u);
  EXPECT_EQ(nic_.SelfTestStarted[1], 0u);
  // Type 3 can be started, as above, but its result cannot be queried.
  ftm_self_test_record bad = {2, 0, 3, 0, 0, 0};
  EXPECT_EQ(ftm_wlan_Query_SelfTest(&bad, &nic_), STATUS_NOT_SUPPORTED);
  // The same record was accepted with 0 as the last argument, so 0x10000 alone causes this
  // refusal.
  EXPECT_EQ(ftm_wlan_DoSelfTest(&start, &nic_, 0x10000), (NTSTATUS)0xFFFFFFFFu);
}

}  // namespace
