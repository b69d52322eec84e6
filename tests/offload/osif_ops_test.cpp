// The static osif operation table: every slot holds its entry (a shared stub, an entry of its own, a forwarding entry)
// or nothing; the radio-state, counter and register slots; the mapping of the system's wake flags to firmware wake
// events; the offload install around suspend and resume; and the forwarding into the radio's slots and the packet log.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "offload/ol_neighbours.h"
#include "offload/ol_osif_ops.h"
#include "transport/hif_pci.h"
#include "umac/core/crypto.h"

namespace {

// What the radio's WoW, chatter and coalescing slots were called with: slot name -> the seven words after the softc.
std::map<std::string, std::vector<ULONG_PTR>> g_calls;
// Return values the tests preset for the recorded slots, keyed by the same slot names. A name
// without an entry makes the slot answer 0.
std::map<std::string, LONG_PTR> g_answers;

// One instance exists per slot name, so a plain function pointer, which can carry no state, still
// knows which slot it stands for. The number of words is fixed at seven because a variadic callee
// cannot learn how many were passed; tests of shorter calls therefore compare only the leading
// words.
template <const char* Name>
LONG_PTR Record(void* obj, ...) {
  va_list ap;
  va_start(ap, obj);
  std::vector<ULONG_PTR> words;
  for (int i = 0; i < 7; i++) words.push_back(va_arg(ap, ULONG_PTR));
  va_end(ap);
  // Assignment keeps just the latest call of a slot, so the size of g_calls counts distinct slots
  // reached, not calls made.
  g_calls[Name] = words;
  auto it = g_answers.find(Name);
  return it != g_answers.end() ? it->second : 0;
}

// A string literal cannot be a template argument, but a named constexpr array at namespace scope
// can, so each slot name gets its own array for Record to be instantiated with.
#define SLOT_NAME(slot) constexpr char k_##slot[] = #slot;
// The single list of recorded radio slots, expanded once into name arrays and once in SetUp into
// assignments. A slot added here is named and installed together; a slot left out is neither
// recorded nor filled by the fixture.
#define RADIO_SLOTS(X)                                                                                                \
  X(ic_wow_set_enabled_vdevs) X(ic_wow_get_enabled_vdevs) X(ic_wow_get_flags) X(ic_wow_add_pattern_mask)              \
  X(ic_wow_remove_pattern) X(ic_wow_reserved_a) X(ic_wow_reserved_b) X(ic_wow_set_assoc_id) X(ic_wow_reserved_c)     \
  X(ic_wow_reserved_d) X(ic_wow_get_wake_event_info) X(ic_wow_proto_offload_supported) X(ic_wow_gtk_rekey_supported)  \
  X(ic_wow_arp_offload_supported) X(ic_wow_num_arp_addrs) X(ic_wow_ns_offload_supported) X(ic_wow_num_ns_addrs)       \
  X(ic_wow_4way_offload_supported) X(ic_wow_add_gtk_info) X(ic_wow_remove_offload_info) X(ic_wow_offload_param_query)  \
  X(ic_wow_set_arp_info) X(ic_wow_set_ns_info) X(ic_chatter_set_mode) X(ic_d0pc_rxfilter_getcount)                   \
  X(ic_d0pc_rxfilter_clear) X(ic_d0pc_rxfilter_set) X(ic_wow_set_flags) X(ic_wow_add_wakeup_event)                   \
  X(ic_wow_set_wake_event_info) X(ic_wow_add_pattern) X(ic_wow_install_arp_ns_info) X(ic_wow_install_gtk_info)       \
  X(ic_wow_set_bip_workaround) X(ic_wow_get_wakeup_reason_ext) X(ic_wow_is_supported)
RADIO_SLOTS(SLOT_NAME)
#undef SLOT_NAME

// A slot called through the type of the entry it holds.
template <class F, class... A>
auto Slot(ULONG slot, A... args) {
  // The table holds untyped pointers, so F must match the entry's real signature; nothing checks
  // the cast. Arguments are deduced by value, which means a literal 0 arrives as an int and no
  // longer converts to a pointer.
  return ((F)ol_cvn_osif_ops[slot])(args...);
}
using Variadic = LONG_PTR (*)(PVOID, ...);
LONG_PTR Forwarded(ULONG slot, ol_cvn_softc* scn, ULONG_PTR a1 = 0, ULONG_PTR a2 = 0, ULONG_PTR a3 = 0,
                   ULONG_PTR a4 = 0, ULONG_PTR a5 = 0, ULONG_PTR a6 = 0, ULONG_PTR a7 = 0) {
  // All seven words are passed on each call, with 0 for those the caller leaves out, so Record has
  // a full set to read.
  return Slot<ol_osif_forward>(slot, scn, a1, a2, a3, a4, a5, a6, a7);
}

// Gives each test its own softc whose radio slots all record, while the operation table under test
// stays the shared static one.
class OsifOpsTest : public ::testing::Test {
 protected:
  // The two maps are globals that outlive a test, so they are emptied here; otherwise an answer
  // preset by one test would steer the next.
  void SetUp() override {
    g_calls.clear();
    g_answers.clear();
    scn_.reset(new ol_cvn_softc());
    ieee80211_radio& ic = scn_->radio;
#define INSTALL(slot) ic.slot = Record<k_##slot>;
    RADIO_SLOTS(INSTALL)
#undef INSTALL
  }
  // A zero of full word width, for arguments where a bare 0 would be deduced as int by Slot.
  static constexpr ULONG_PTR Z = 0;
  ULONG Enable() {
    return Slot<decltype(&ol_cvn_gtk_offload_enable_war)>(126, scn_.get(), 1u, Z, Z, Z, Z, Z, Z);
  }
  // Uses count because indexing g_calls with a missing name would insert an empty entry, after
  // which the slot would look as if it had been called.
  bool Called(const std::string& slot) const { return g_calls.count(slot) != 0; }
  std::unique_ptr<ol_cvn_softc> scn_;
};

// Compares the table by address against three disjoint groups: shared stubs, entries of their own
// and forwarding entries. A slot listed in none of them must be null, so filling a new slot
// without listing it here fails the test.
TEST(OsifOpsTableTest, EverySlotHoldsItsEntryOrNothing) {
  // Keyed by function address, so the stubs have to be distinct functions; two with the same
  // address would collapse into one key and lose a slot set.
  const std::map<PVOID, std::set<ULONG>> stubs = {
      {(PVOID)stub_return_zero, {0, 1, 39, 40, 48, 87, 88, 103, 104, 105, 156, 181, 183, 184, 194, 195, 196, 197, 235}},
      {(PVOID)stub_noop, {49, 70, 74, 75, 89, 182, 220, 256}},
      {(PVOID)stub_return_32, {83}},
      {(PVOID)stub_return_null, {109, 111, 112}},
      {(PVOID)stub_return_arg3, {236}},
      {(PVOID) static_cast<int (*)(ieee80211_key*, cipher_buf*, int, int)>(ieee80211_cipher_nop_ok), {2}},
  };
  const std::map<ULONG, PVOID> own = {
      {45, (PVOID)ol_cvn_flush_pending_frames},       {84, (PVOID)ol_cvn_osif_get_sw_radio_state},
      {85, (PVOID)ol_cvn_osif_get_hw_radio_state},    {86, (PVOID)ol_cvn_osif_set_sw_radio_state},
      {106, (PVOID)ol_cvn_osif_surprise_removed},     {125, (PVOID)ol_cvn_osif_wow_is_supported},
      {126, (PVOID)ol_cvn_gtk_offload_enable_war},    {127, (PVOID)ol_cvn_gtk_offload_disable_war},
      {130, (PVOID)ol_cvn_set_wow_events},            {132, (PVOID)ol_cvn_osif_wow_add_wakeup_pattern},
      {136, (PVOID)ol_cvn_osif_wow_get_wakeup_reason_ext}, {137, (PVOID)ol_cvn_get_wow_wakeup_reason_ext},
      {142, (PVOID)ol_cvn_set_wow_enable_events},     {192, (PVOID)ol_cvn_osif_get_device_counters},
  };
  // Forwarding entries into the radio's slots and the packet log: their behaviour is walked below.
  std::set<ULONG> forwarding = {128, 129, 131, 133, 134, 135, 138, 139, 140, 141, 143, 144, 145, 146, 147, 148, 149,
                                150, 154, 155, 157, 164, 165, 166, 167, 168, 169, 201, 202, 203, 204, 205};
  ULONG filled = 0;
  for (ULONG slot = 0; slot < OL_OSIF_OPS_COUNT; slot++) {
    SCOPED_TRACE(slot);
    PVOID entry = ol_cvn_osif_ops[slot];
    if (entry != nullptr) filled++;
    PVOID expected = nullptr;
    for (const auto& [stub, slots] : stubs)
      if (slots.count(slot)) expected = stub;
    if (own.count(slot)) expected = own.at(slot);
    // For these slots the address is only required to be non-null and different from the shared
    // stubs. Which radio slot or packet-log function they reach is proved by calling them in later
    // tests.
    if (forwarding.count(slot)) {
      ASSERT_NE(entry, nullptr);
      for (const auto& [stub, slots] : stubs) EXPECT_NE(entry, stub);
      continue;
    }
    // A slot found in neither map still has a null expectation here, which is how the empty slots
    // are checked.
    EXPECT_EQ(entry, expected);
  }
  // The total is 33 stub slots, 14 own entries and 32 forwarding entries, 33 + 14 + 32 = 79.
  // Adding or removing an entry means changing both its list and this number.
  EXPECT_EQ(filled, 79u);
  // The slots the NIC layer tests before calling them are empty.
  for (ULONG slot : {51u, 151u, 152u, 159u, 160u, 161u, 162u, 163u, 234u}) EXPECT_EQ(ol_cvn_osif_ops[slot], nullptr);
}

TEST(OsifOpsTableTest, StubsRadioStateRegistersAndNullSoftc) {
  EXPECT_EQ(Slot<Variadic>(83, nullptr), 32);
  EXPECT_EQ(Slot<Variadic>(235, nullptr, 0x1234), 0);
  // The argument returned is the third one counting the leading pointer, so the second word after
  // it comes back and 0x1234 is ignored.
  EXPECT_EQ(Slot<decltype(&stub_return_arg3)>(236, nullptr, (ULONG_PTR)0x1234, (ULONG_PTR)0xCAFEF00D), (LONG_PTR)0xCAFEF00D);
  EXPECT_EQ((LONG_PTR)Slot<decltype(&stub_return_null)>(109, nullptr), 0);
  EXPECT_EQ(((int (*)(ieee80211_key*, cipher_buf*, int, int))ol_cvn_osif_ops[2])(nullptr, nullptr, 0, 0), 1);
  // The hardware flag and the extra bits 0x5 are set beforehand so that the final comparison can
  // show whether the software-state setter disturbs bits other than its own.
  cvn_dev dev = {nullptr, CVN_DEV_RADIO_FLAG_HW_ON | 0x5u};
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_hw_radio_state)>(85, &dev), 1);
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_sw_radio_state)>(84, &dev), 0);
  // The state 3 has bit 0 set, so it reads back as 1, although the value itself is not stored; the
  // later 2 has bit 0 clear and reads back as 0.
  Slot<decltype(&ol_cvn_osif_set_sw_radio_state)>(86, &dev, (UCHAR)3);
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_sw_radio_state)>(84, &dev), 1);
  Slot<decltype(&ol_cvn_osif_set_sw_radio_state)>(86, &dev, (UCHAR)2);  // only bit 0 of the state counts
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_sw_radio_state)>(84, &dev), 0);
  EXPECT_EQ(dev.radio_flags, CVN_DEV_RADIO_FLAG_HW_ON | 0x5u);
  // A null softc: nothing happens and the answer is 0.
  ULONGLONG counters[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_device_counters)>(192, (ol_cvn_softc*)nullptr, counters), 0);
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_wow_is_supported)>(125, (ol_cvn_softc*)nullptr), 0);
  Slot<decltype(&ol_cvn_osif_surprise_removed)>(106, (ol_cvn_softc*)nullptr);
  // The device counters are copied in order.
  std::unique_ptr<ol_cvn_softc> scn(new ol_cvn_softc());
  // Five different values, 100 to 104, make a swapped or shifted counter visible in the copy.
  for (ULONG i = 0; i < 5; i++) scn->device_counters[i] = 100 + i;
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_get_device_counters)>(192, scn.get(), counters), 1);
  EXPECT_EQ(std::vector<ULONGLONG>(counters, counters + 5), (std::vector<ULONGLONG>{100, 101, 102, 103, 104}));
  Slot<decltype(&ol_cvn_osif_surprise_removed)>(106, scn.get());
  EXPECT_EQ((ULONG)scn->target_status, (ULONG)OL_TARGET_STATUS_HALTED);
}

TEST_F(OsifOpsTest, ForwardingEntriesPassTheirWordsUnchanged) {
  // These 27 rows cover the forwarding entries that lead to radio slots; the remaining five, 201
  // to 205, lead to the packet log and have their own test.
  const std::vector<std::pair<ULONG, std::string>> rows = {
      {128, "ic_wow_set_enabled_vdevs"},  {129, "ic_wow_get_enabled_vdevs"},      {131, "ic_wow_get_flags"},
      {133, "ic_wow_add_pattern_mask"},   {134, "ic_wow_remove_pattern"},         {135, "ic_wow_reserved_a"},
      {138, "ic_wow_reserved_b"},         {139, "ic_wow_set_assoc_id"},           {140, "ic_wow_reserved_c"},
      {141, "ic_wow_reserved_d"},         {143, "ic_wow_get_wake_event_info"},    {144, "ic_wow_proto_offload_supported"},
      {145, "ic_wow_gtk_rekey_supported"}, {146, "ic_wow_arp_offload_supported"}, {147, "ic_wow_num_arp_addrs"},
      {148, "ic_wow_ns_offload_supported"}, {149, "ic_wow_num_ns_addrs"},        {150, "ic_wow_4way_offload_supported"},
      {154, "ic_wow_add_gtk_info"},       {155, "ic_wow_remove_offload_info"},    {157, "ic_wow_offload_param_query"},
      {164, "ic_wow_set_arp_info"},       {165, "ic_wow_set_ns_info"},            {166, "ic_chatter_set_mode"},
      {167, "ic_d0pc_rxfilter_getcount"}, {168, "ic_d0pc_rxfilter_clear"},        {169, "ic_d0pc_rxfilter_set"},
  };
  const std::vector<ULONG_PTR> words = {11, 22, 33, 44, 55, 66, 77};
  for (const auto& [slot, name] : rows) {
    SCOPED_TRACE(name);
    g_calls.clear();
    // Each slot gets its own answer, for example 128 * 3 = 384, so a result that comes from a
    // neighbouring radio slot does not match.
    g_answers[name] = (LONG_PTR)slot * 3;
    EXPECT_EQ(Forwarded(slot, scn_.get(), 11, 22, 33, 44, 55, 66, 77), (LONG_PTR)slot * 3);
    // Exactly one radio slot may have been reached. This must be asserted before the next line,
    // since indexing a missing name would add an entry instead of reporting the mistake.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[name], words);
  }
  // A missing slot answers 0.
  scn_->radio.ic_chatter_set_mode = nullptr;
  EXPECT_EQ(Forwarded(166, scn_.get(), 1), 0);
  // Slot 132 drops its second word: (pattern, mask, size) reach the add-pattern slot.
  g_calls.clear();
  Slot<decltype(&ol_cvn_osif_wow_add_wakeup_pattern)>(132, scn_.get(), (ULONG_PTR)0xDEAD, (PVOID)0x100, (PVOID)0x200, 24u);
  // Record captures seven words, but only the first three belong to the add-pattern call, so the
  // comparison stops there.
  EXPECT_EQ(std::vector<ULONG_PTR>(g_calls["ic_wow_add_pattern"].begin(), g_calls["ic_wow_add_pattern"].begin() + 3),
            (std::vector<ULONG_PTR>{0x100, 0x200, 24}));
  // Slot 125 asks the radio's WoW-supported slot.
  g_answers["ic_wow_is_supported"] = 1;
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_wow_is_supported)>(125, scn_.get()), 1);
}

// The packet log's tool-facing entries, each recording the words it was given and answering 40 + its index.
std::vector<ULONG_PTR> g_pktlog_calls[5];
NTSTATUS FakeStart(ol_cvn_softc* scn, ULONG mask) {
  g_pktlog_calls[0] = {(ULONG_PTR)scn, mask};
  return 40;
}
NTSTATUS FakeStop(ol_cvn_softc* scn) {
  g_pktlog_calls[1] = {(ULONG_PTR)scn};
  return 41;
}
NTSTATUS FakeSetSize(ol_cvn_softc* scn, LONG size) {
  g_pktlog_calls[2] = {(ULONG_PTR)scn, (ULONG_PTR)size};
  return 42;
}
// Two table entries share this signature. The index as template argument gives each its own
// function, so a mix-up of entries 3 and 4 shows in both the recording and the answer.
template <ULONG N>
NTSTATUS FakeRead(ol_cvn_softc* scn, PVOID buf, ULONG len, PULONG needed, PULONG written) {
  g_pktlog_calls[N] = {(ULONG_PTR)scn, (ULONG_PTR)buf, len, (ULONG_PTR)needed, (ULONG_PTR)written};
  return 40 + N;
}

// Works on the global table pointer, so the installed value is saved first and put back at the
// end. The checks use EXPECT, not ASSERT, so that a failed comparison does not return before the
// pointer is restored.
TEST_F(OsifOpsTest, PacketLogSlotsReachTheInstalledTableOnly) {
  const pktlog_tool_ops* installed = g_pktlog_tool_ops;
  g_pktlog_tool_ops = nullptr;
  // With no table installed, each of the five slots answers 0 instead of calling through the null
  // pointer.
  for (ULONG slot = 201; slot <= 205; slot++) EXPECT_EQ(Slot<ol_pktlog_op>(slot, scn_.get(), (ULONG_PTR)7, (ULONG_PTR)0, (ULONG_PTR)0, (ULONG_PTR)0), 0);
  static const pktlog_tool_ops table = {FakeStart, FakeStop, FakeSetSize, FakeRead<3>, FakeRead<4>};
  g_pktlog_tool_ops = &table;
  const ULONG_PTR scn = (ULONG_PTR)scn_.get();
  // Each call offers four words, but a function receives just those it takes: start and set-size
  // get one, stop gets none, and the two reads get all four. For entry 3 these are 103, 203, 303
  // and 403.
  const std::vector<ULONG_PTR> expected[5] = {
      {scn, 100}, {scn}, {scn, 102}, {scn, 103, 203, 303, 403}, {scn, 104, 204, 304, 404}};
  for (ULONG n = 0; n < 5; n++) {
    EXPECT_EQ(Slot<ol_pktlog_op>(201 + n, scn_.get(), (ULONG_PTR)(100 + n), (ULONG_PTR)(200 + n), (ULONG_PTR)(300 + n), (ULONG_PTR)(400 + n)), (LONG_PTR)(40 + n));
    EXPECT_EQ(g_pktlog_calls[n], expected[n]) << "entry " << n;
  }
  g_pktlog_tool_ops = installed;
}

TEST_F(OsifOpsTest, WakeFlagsMapToFirmwareWakeEvents) {
  struct Case {
    ULONG slot;
    ULONG word;
    ULONG events;  // 0: none sent
  };
  // The two slots translate their words by different rules: bit 0x1 selects event 0x200 through
  // slot 130 but nothing through slot 142. Bits combine by OR: 0x400B is 0x4000, 0x8, 0x2 and 0x1,
  // giving 0x40 + 0x1 + 0x8 + 0x200 = 0x249. One bit may also select several events, as 0x20 does
  // with 0x105.
  const Case cases[] = {
      {130, 0x700, 0},          // offload bits only
      {130, 0x2, 0x8},          {130, 0x8, 0x1},      {130, 0x1, 0x200},    {130, 0x4000, 0x40},
      {130, 0x400B, 0x249},     {142, 0x20, 0x105},   {142, 0x8000, 0x1000000},
      {142, 0x80, 0x20},        {142, 0x40, 0x10},    {142, 0x10, 0x80},    {142, 0x1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slot << " 0x" << std::hex << c.word);
    g_calls.clear();
    if (c.slot == 130) {
      Slot<decltype(&ol_cvn_set_wow_events)>(130, scn_.get(), c.word);
      EXPECT_EQ(g_calls["ic_wow_set_flags"][0], c.word);  // stored even when no event is selected
    } else {
      Slot<decltype(&ol_cvn_set_wow_enable_events)>(142, scn_.get(), 5u, 6u, c.word);
      EXPECT_EQ(std::vector<ULONG_PTR>(g_calls["ic_wow_set_wake_event_info"].begin(),
                                       g_calls["ic_wow_set_wake_event_info"].begin() + 3),
                (std::vector<ULONG_PTR>{5, 6, c.word}));
    }
    // When no event is selected, the add-event slot must not be called at all; a call with an
    // empty mask would fail here too.
    if (c.events == 0) {
      EXPECT_FALSE(Called("ic_wow_add_wakeup_event"));
    } else {
      // Stops the test if the slot was not called, because the next line would otherwise index
      // into an empty vector.
      ASSERT_TRUE(Called("ic_wow_add_wakeup_event"));
      EXPECT_EQ(g_calls["ic_wow_add_wakeup_event"][0], c.events);
    }
  }
}

// The third wake-event word the wake-event-info slot reports, and the WoW vdev mask.
ULONG g_third_word = 0;
// Stands in for Record where the caller expects a value written through a pointer. The first two
// words are read only to advance the argument list to the third, and a null third pointer is
// skipped.
LONG_PTR WakeEventInfo(void* obj, ...) {
  va_list ap;
  va_start(ap, obj);
  va_arg(ap, ULONG_PTR);
  va_arg(ap, ULONG_PTR);
  auto* third = va_arg(ap, ULONG*);
  va_end(ap);
  if (third != nullptr) *third = g_third_word;
  return 0;
}
// Reports a mask with only bit 0 set through the caller's pointer, which Record could not do.
LONG_PTR EnabledVdevs(void* obj, ...) {
  va_list ap;
  va_start(ap, obj);
  auto* mask = va_arg(ap, ULONG*);
  va_end(ap);
  *mask = 0x1;
  return 0;
}

TEST_F(OsifOpsTest, OffloadsAroundSuspendAndResume) {
  // A target already halted: the suspend and resume answer success at once.
  auto sc = std::make_unique<hif_sc>();
  // The transport object and the softc point at each other, and both links are set before the
  // first call.
  sc->scn = scn_.get();
  scn_->hif_sc = sc.get();
  scn_->target_status = OL_TARGET_STATUS_HALTED;
  // These two slots now fill output words instead of recording, so they no longer appear in
  // g_calls.
  scn_->radio.ic_wow_get_wake_event_info = WakeEventInfo;
  scn_->radio.ic_wow_get_enabled_vdevs = EnabledVdevs;
  g_answers["ic_wow_proto_offload_supported"] = 1;
  struct Case {
    ULONG flags;
    ULONG third;
    bool arp_ns;
    bool gtk;
  };
  // The third word is compared as a whole, not tested for a bit: 64 alone brings the GTK offload,
  // whereas 0x41, which is 64 plus 1, does not. The flags 0x600 bring ARP and NS without GTK.
  const Case cases[] = {
      {0x100, 0, false, true},    // GTK rekey asked
      {0x000, 64, false, true},   // the GTK handshake-error wake event alone wants the GTK offload too
      {0x000, 0x41, false, false},
      {0x600, 0, true, false},    // ARP and NS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " third 0x" << c.third);
    // The entries read the wake-event word and the flags through the radio's slots during the
    // call, so both must be in place before Enable runs.
    g_third_word = c.third;
    g_answers["ic_wow_get_flags"] = c.flags;
    g_calls.clear();
    EXPECT_EQ(Enable(), 0u);
    EXPECT_EQ(Called("ic_wow_install_arp_ns_info"), c.arp_ns);
    if (c.arp_ns) EXPECT_EQ(g_calls["ic_wow_install_arp_ns_info"][0], c.flags);
    EXPECT_EQ(Called("ic_wow_install_gtk_info"), c.gtk);
    if (c.gtk) EXPECT_EQ(g_calls["ic_wow_install_gtk_info"][0], 0u);  // enable
    EXPECT_EQ(Called("ic_wow_set_bip_workaround"), c.gtk);
    // Forgets the calls made by the enable step, so that what follows can come only from the
    // disable entry. The preset flags and third word stay, which makes both directions decide on
    // the same input.
    g_calls.clear();
    EXPECT_EQ(Slot<decltype(&ol_cvn_gtk_offload_disable_war)>(127, scn_.get(), Z, Z, Z, Z, Z, Z, Z), 0u);
    EXPECT_EQ(Called("ic_wow_install_arp_ns_info"), c.arp_ns);
    if (c.arp_ns) EXPECT_EQ(g_calls["ic_wow_install_arp_ns_info"][0], 0u);  // empty tables withdraw both
    EXPECT_EQ(Called("ic_wow_install_gtk_info"), c.gtk);
    if (c.gtk) EXPECT_EQ(g_calls["ic_wow_install_gtk_info"][0], 1u);  // disable
  }
  // Without protocol offload nothing is installed.
  g_answers["ic_wow_proto_offload_supported"] = 0;
  // The flags ask for all three offloads, 0x100 + 0x600, so the missing protocol-offload support
  // is the only thing that can hold the installation back.
  g_answers["ic_wow_get_flags"] = 0x700;
  g_calls.clear();
  Enable();
  EXPECT_FALSE(Called("ic_wow_install_arp_ns_info"));
  EXPECT_FALSE(Called("ic_wow_install_gtk_info"));
  // The transport object is a local that dies at the end of this test, before the fixture releases
  // the softc, so the softc must not keep pointing at it.
  scn_->hif_sc = nullptr;
}

// Plays a radio with a stored wake event by writing reason 9 into the caller's record at byte
// offset 12. The copy goes bytewise because the record arrives as a plain byte pointer.
LONG_PTR StoredWake(void* obj, ...) {
  va_list ap;
  va_start(ap, obj);
  auto* record = va_arg(ap, UCHAR*);
  va_end(ap);
  const ULONG reason = 9;
  std::memcpy(record + 12, &reason, 4);
  return 0;
}

// The first call runs with the recording slot, which leaves the caller's record untouched, so the
// reason read from it is 0. After the slot is replaced, the 9 written at offset 12 comes back as
// the answer.
TEST_F(OsifOpsTest, WakeReasonOfTheStoredEvent) {
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_wow_get_wakeup_reason_ext)>(136, scn_.get()), 0);  // no stored event: the record stays zero
  scn_->radio.ic_wow_get_wakeup_reason_ext = StoredWake;
  EXPECT_EQ(Slot<decltype(&ol_cvn_osif_wow_get_wakeup_reason_ext)>(136, scn_.get()), 9);
}

}  // namespace
