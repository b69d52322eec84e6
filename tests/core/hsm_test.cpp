// State machines and their message queue: table validation, delivery from a timer or a work item, the pool
// limit, event bubbling, transitions, reset and delete.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/hsm.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "tests/core/os_services_fixture.h"

namespace {

// ----- What the machine's routines saw -----------------------------------------------------------------------
struct Journal {
  // Held for every append, since the routines run in a timer or worker context while the test
  // thread goes on. The tests read the vectors directly, after Settle or after a call that did its
  // work before returning.
  std::mutex lock;
  std::vector<std::string> prints;
  std::vector<std::string> steps;  // "entry N", "exit N", "event S:E"
  std::vector<int> eventIrqls;
  std::vector<PVOID> eventData;
  std::vector<std::vector<UCHAR>> eventBytes;
  // Number of Event calls in progress. A call that finds it nonzero on entry adds one to overlaps,
  // so overlaps stays 0 only when events run strictly one after another.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // The routines use this handle to send events and ask for transitions. TearDown deletes whatever
  // is still here, so a test that deletes the machine itself must set it to null.
  ieee80211_hsm_t hsm = nullptr;
  // -1 means no transition. Event puts it back to -1 after the request, so each setting causes one
  // attempt.
  int transitionOnEvent = -1;  // state to move to when an event arrives
  // 0 means nothing to send, so event 0 cannot be sent this way.
  USHORT resendEvent = 0;      // dispatched from inside the routine once
  ULONG declineMask = 0;       // bit s: state s declines every event

  void Step(const std::string& s) {
    std::lock_guard<std::mutex> lk(lock);
    steps.push_back(s);
  }
  // Matches a fragment anywhere in any captured line, so the order and number of the lines play no
  // part.
  bool Printed(const std::string& fragment) {
    std::lock_guard<std::mutex> lk(lock);
    for (const auto& p : prints) {
      if (p.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

// The print callback ignores its context argument and finds the journal here. It dereferences the
// pointer unchecked, so the pointer must stay set until the machine is gone and pending work has
// settled.
Journal* g_journal = nullptr;

VOID CapturePrint(PVOID, const char* fmt, ...) {
  // Longer lines are cut by vsnprintf to 511 characters plus the terminator.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(g_journal->lock);
  g_journal->prints.push_back(line);
}

// The routines receive only the context, not the state they belong to. One instance per state
// number gives each table entry its own function, which can then record who was called.
template <int S>
VOID Entry(PVOID ctx) {
  static_cast<Journal*>(ctx)->Step("entry " + std::to_string(S));
}
template <int S>
VOID Exit(PVOID ctx) {
  static_cast<Journal*>(ctx)->Step("exit " + std::to_string(S));
}
// Returns 1 after recording the event and 0 when the state declines it. A declined event leaves
// nothing in steps, so the journal shows the state that handled an event and not those that were
// asked first.
template <int S>
int Event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* j = static_cast<Journal*>(ctx);
  // The counter goes up before anything else and comes down last, so the resend and the transition
  // below also lie inside the measured span. A dispatch that called the handler directly would
  // count as an overlap.
  if (j->inside.fetch_add(1) != 0) j->overlaps++;
  // With declineMask 2, for example, state 1 returns 0 and state 0 still returns 1.
  int handled = (j->declineMask & (1u << S)) == 0;
  if (handled) {
    {
      std::lock_guard<std::mutex> lk(j->lock);
      j->steps.push_back("event " + std::to_string(S) + ":" + std::to_string(event));
      j->eventIrqls.push_back(KeGetCurrentIrql());
      j->eventData.push_back(data);
      // Copies the bytes now, because the tests look at them after the call has ended. Null data
      // gives an empty vector whatever the length says.
      j->eventBytes.emplace_back(static_cast<UCHAR*>(data), static_cast<UCHAR*>(data) + (data ? len : 0));
    }
    if (j->resendEvent != 0) {
      USHORT again = j->resendEvent;
      // Cleared before the dispatch, so that the call handling the resent event finds 0 and does
      // not send it again without end.
      j->resendEvent = 0;
      ieee80211_sm_dispatch(j->hsm, again, 0, nullptr);
    }
    if (j->transitionOnEvent >= 0) {
      ieee80211_sm_transition_to(j->hsm, (UCHAR)j->transitionOnEvent);
      j->transitionOnEvent = -1;
    }
  }
  j->inside.fetch_sub(1);
  return handled;
}

// The id serves as state number, as printed name ("S" and the digit) and as template argument, so
// it must be a compile-time constant.
#define STATE(id, parent, initial, subs) \
  {id, parent, initial, subs, "S" #id, Entry<id>, Exit<id>, Event<id>}
// Marks a state without a parent or without an initial sub-state.
constexpr UCHAR N = IEEE80211_HSM_STATE_NONE;

// Flat machine: three top-level states.
const ieee80211_state_info kFlat[] = {STATE(0, N, N, 0), STATE(1, N, N, 0), STATE(2, N, N, 0)};
// Hierarchy: 0 is a super-state (initial 1) over 1 and 2; 3 is top-level; 4 is a super-state (initial 5) over 5.
const ieee80211_state_info kTree[] = {STATE(0, N, 1, 1), STATE(1, 0, N, 0), STATE(2, 0, N, 0),
                                      STATE(3, N, N, 0), STATE(4, N, 5, 1), STATE(5, 4, N, 0)};

// Entry 2 is null on purpose: with four names, event 2 tests a gap in the table and event 7 an
// index past its end.
const char* kEventNames[] = {"EV0", "EV1", nullptr, "EV3"};

// Gives each test a fresh journal and device record and the allocator hooks the machine needs,
// then checks that the machine left no pool memory behind.
class HsmTest : public OsServicesTest {
 protected:
  void SetUp() override {
    OsServicesTest::SetUp();
    osdev_.NdisHandle = Handle();
    // The hooks must be in place before a machine is created and stay until the last one is
    // deleted, since the machine's memory goes through them with osdev_ as context.
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &osdev_, nullptr, nullptr, nullptr);
    g_journal = &journal_;
  }
  void TearDown() override {
    // The order matters: the machine is deleted and its work settles while the hooks and g_journal
    // are still valid. Only then are the hooks removed and the outstanding allocations counted.
    if (journal_.hsm != nullptr) ieee80211_sm_delete(journal_.hsm);
    vk::kernel::Settle();
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
    g_journal = nullptr;
    OsServicesTest::TearDown();
  }

  // Stores the result in the journal, where the routines and TearDown find it; a refused table
  // stores null. A second call overwrites the handle, so a test that creates another machine must
  // delete the first one before.
  ieee80211_hsm_t Create(const ieee80211_state_info* table, UCHAR count, UCHAR initial, ULONG mode,
                         ULONG maxQueued = 8, ULONG dataLen = 16, ULONG flags = 0,
                         const char** names = nullptr, ULONG nameCount = 0) {
    journal_.hsm = ieee80211_sm_create(&osdev_, "test_sm", &journal_, initial, table, count, maxQueued, dataLen,
                                       mode, flags, CapturePrint, names, nameCount);
    return journal_.hsm;
  }

  NIC_DEV osdev_{};  // the device record: its handle, and no allocator instance of its own
  Journal journal_;
};

// ----- Table validation --------------------------------------------------------------------------------------

struct BadTable {
  const char* what;
  std::vector<ieee80211_state_info> table;
  const char* message;  // null: refused without a message
};

// Each table breaks one rule and keeps the others, so the refusal can be tied to that rule. In the
// parent loop, for instance, both states are super-states and each names a real child as its
// initial sub-state, which leaves only the cycle 0, 1, 0 to object to.
TEST_F(HsmTest, InvalidTablesAreRefusedWithTheirMessages) {
  std::vector<ieee80211_state_info> big;
  // 201 entries still fit in a UCHAR, so the count reaches the create call unchanged and is
  // refused for its size, not for a wrapped value.
  for (int i = 0; i < 201; ++i) big.push_back({(UCHAR)i, N, N, 0, "S", nullptr, nullptr, Event<0>});
  const BadTable cases[] = {
      {"too many states", big, nullptr},
      {"id differs from index", {STATE(0, N, N, 0), STATE(0, N, N, 0)},
       "HSM: test_sm : entry 1 has invalid state 0 \n"},
      {"super-state without initial sub-state", {STATE(0, N, N, 1), STATE(1, 0, N, 0)},
       "HSM: test_sm : entry 0 is marked as super state but has no initial sub state \n"},
      {"initial sub-state on a plain state", {STATE(0, N, 1, 0), STATE(1, N, N, 0)},
       "HSM: test_sm : entry 0 is not a super state but has initial sub state \n"},
      {"initial sub-state of another parent", {STATE(0, N, 2, 1), STATE(1, 0, N, 0), STATE(2, N, N, 0)},
       "HSM: test_sm : entry 0 initial sub state is not a sub state \n"},
      {"parent loop", {STATE(0, 1, 1, 1), STATE(1, 0, 0, 1)}, "HSM: test_sm : detected a loop with entry 0 \n"},
      {"parent is not a super-state", {STATE(0, N, N, 0), STATE(1, 0, N, 0)},
       "HSM: test_sm : state 0 is marked as perent of 1 but is not a super state \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal_.prints.clear();
    EXPECT_EQ(Create(c.table.data(), (UCHAR)c.table.size(), 0, OS_MESGQ_MODE_TIMER), nullptr);
    if (c.message != nullptr) {
      // Exactly one line per refusal, compared as a whole, so spelling and the blank before the
      // newline are part of what is checked.
      ASSERT_EQ(journal_.prints.size(), 1u);
      EXPECT_EQ(journal_.prints[0], c.message);
    } else {
      EXPECT_TRUE(journal_.prints.empty());
    }
  }
}

TEST_F(HsmTest, InlineQueueFlagIsRefusedAndOtherFlagBitsAreIgnored) {
  EXPECT_EQ(Create(kFlat, 3, 0, OS_MESGQ_MODE_TIMER, 8, 16, OS_MESGQ_FLAG_RUN_INLINE), nullptr);
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : OS_MESGQ_INIT  failed \n"));
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_TIMER, 8, 16, 0x6), nullptr);
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 0);
  EXPECT_TRUE(journal_.steps.empty());  // no entry routine at create
}

TEST_F(HsmTest, LongNamesAreCutTo63Characters) {
  const std::string longName(100, 'n');
  // Kept in a local instead of the journal, so TearDown does not know of it and the test has to
  // delete it.
  ieee80211_hsm_t hsm = ieee80211_sm_create(&osdev_, longName.c_str(), &journal_, 0, kFlat, 3, 4, 4,
                                            OS_MESGQ_MODE_TIMER, 0, CapturePrint, nullptr, 0);
  ASSERT_NE(hsm, nullptr);
  EXPECT_EQ(std::string(hsm->name), longName.substr(0, 63));
  ieee80211_sm_delete(hsm);
}

// ----- Delivery ----------------------------------------------------------------------------------------------

struct DeliveryCase {
  const char* what;
  ULONG mode;
  // The expected level: a timer's routine runs at DISPATCH_LEVEL, a work item on a worker thread
  // below it.
  bool atDispatch;
};

// Ten events from this thread must arrive in the order sent, with an eleventh sent from inside the
// handler mixed in somewhere.
TEST_F(HsmTest, EventsRunOneAtATimeInOrderFromTimerOrWorkItem) {
  const DeliveryCase cases[] = {{"timer delivery", OS_MESGQ_MODE_TIMER, true},
                                {"work-item delivery", OS_MESGQ_MODE_WORK_ITEM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal_.steps.clear();
    journal_.eventIrqls.clear();
    ASSERT_NE(Create(kFlat, 3, 0, c.mode, 16, 4), nullptr);
    // 99 lies outside 1 to 10, so it can be filtered out again. Its place depends on how far this
    // thread has come when the handler sends it, so only the order of the other ten is fixed.
    journal_.resendEvent = 99;  // sent from inside the first handler, while this thread goes on sending
    // The queue holds 16 messages, enough for all eleven even if none is handled before the last
    // is sent. Each event carries its own number as two bytes, within the 4-byte message size.
    for (USHORT e = 1; e <= 10; ++e) ASSERT_EQ(ieee80211_sm_dispatch(journal_.hsm, e, 2, &e), STATUS_SUCCESS);
    vk::kernel::Settle();
    std::vector<std::string> sentHere;
    for (const auto& s : journal_.steps) {
      if (s != "event 0:99") sentHere.push_back(s);
    }
    std::vector<std::string> expected;
    for (int e = 1; e <= 10; ++e) expected.push_back("event 0:" + std::to_string(e));
    EXPECT_EQ(sentHere, expected);
    ASSERT_EQ(journal_.steps.size(), 11u);
    // 99 is sent by a handler that is already running, so some other event must come before it.
    EXPECT_NE(journal_.steps[0], "event 0:99");
    EXPECT_EQ(journal_.overlaps, 0);
    for (int irql : journal_.eventIrqls) {
      if (c.atDispatch) {
        EXPECT_EQ(irql, DISPATCH_LEVEL);
      } else {
        EXPECT_LT(irql, DISPATCH_LEVEL);
      }
    }
    EXPECT_EQ(journal_.hsm->mesg_q.num_queued, 0u);
    ieee80211_sm_delete(journal_.hsm);
    // Without this, TearDown would delete the last machine a second time.
    journal_.hsm = nullptr;
  }
}

TEST_F(HsmTest, FullPoolRefusesTheNextEvent) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  // With the work items held, the four messages of the pool stay in use, and the fifth dispatch
  // finds none whatever the timing.
  MpWorkItemHold(adapter_);  // nothing is handled yet
  for (USHORT e = 1; e <= 4; ++e) EXPECT_EQ(ieee80211_sm_dispatch(journal_.hsm, e, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_sm_dispatch(journal_.hsm, 5, 0, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : FAILED to deliver event 5 !!! \n"));
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_EQ(journal_.steps.size(), 4u);
  // Every message went back to the pool.
  for (USHORT e = 1; e <= 4; ++e) EXPECT_EQ(ieee80211_sm_dispatch(journal_.hsm, e, 0, nullptr), STATUS_SUCCESS);
}

TEST_F(HsmTest, EventDataIsCopiedAndLengthZeroDeliversNull) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  UCHAR bytes[4] = {1, 2, 3, 4};
  MpWorkItemHold(adapter_);
  ASSERT_EQ(ieee80211_sm_dispatch(journal_.hsm, 1, 4, bytes), STATUS_SUCCESS);
  // The hold above makes sure this write comes before delivery; a queue that kept only the pointer
  // would deliver 9, 2, 3, 4.
  bytes[0] = 9;  // changed after the dispatch: the queued copy is what the handler sees
  // The pointer is valid but the length is 0; the handler must get null and not this address.
  ASSERT_EQ(ieee80211_sm_dispatch(journal_.hsm, 2, 0, bytes), STATUS_SUCCESS);
  // Longer than the queue's messages: refused, nothing queued.
  UCHAR longer[5] = {};
  EXPECT_EQ(ieee80211_sm_dispatch(journal_.hsm, 3, 5, longer), STATUS_INVALID_PARAMETER);
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  // Two deliveries, so the refused third event never reached the handler.
  ASSERT_EQ(journal_.eventData.size(), 2u);
  EXPECT_EQ(journal_.eventBytes[0], (std::vector<UCHAR>{1, 2, 3, 4}));
  EXPECT_EQ(journal_.eventData[1], nullptr);
}

// ----- Processing and transitions ----------------------------------------------------------------------------

TEST_F(HsmTest, EventDeclinedByTheStateIsHandledByItsParent) {
  // State 1 is a child of super-state 0, so an event that 1 declines has one more state to go to.
  ASSERT_NE(Create(kTree, 6, 1, OS_MESGQ_MODE_TIMER, 4, 4, 0, kEventNames, 4), nullptr);
  journal_.declineMask = 1u << 1;
  ieee80211_sm_dispatch(journal_.hsm, 3, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 0:3"}));
  // event_state names the state whose routine took the event, here the parent, while the printed
  // line still gives S1 as the current state.
  EXPECT_EQ(journal_.hsm->event_state, 0);
  EXPECT_EQ(journal_.hsm->last_event, 3);
  EXPECT_TRUE(journal_.Printed("HSM: test_sm :current state S1 event EV3[3] \n"));

  // Nobody handles it; names beyond the table or missing read as unknown.
  journal_.declineMask = (1u << 1) | (1u << 0);
  ieee80211_sm_dispatch(journal_.hsm, 7, 0, nullptr);
  ieee80211_sm_dispatch(journal_.hsm, 2, 0, nullptr);
  // This value is rejected before it is recorded, which is why last_event below is still 2, from
  // the event sent just before it.
  ieee80211_sm_dispatch(journal_.hsm, IEEE80211_HSM_EVENT_NONE, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.Printed("HSM: test_sm :current state S1 event UNKOWN_EVENT[7] \n"));
  EXPECT_TRUE(journal_.Printed("HSM: test_sm :current state S1 event UNKOWN_EVENT[2] \n"));
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : event 7 not handled in state S1 \n"));
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : invalid event 255\n"));
  EXPECT_EQ(journal_.hsm->last_event, 2);
}

TEST_F(HsmTest, TransitionToAStateOfAnotherParentIsRefusedAndTheNextOneWorks) {
  ASSERT_NE(Create(kTree, 6, 1, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  journal_.transitionOnEvent = 3;  // handling state 1 (parent 0) to 3 (top level)
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : invalid transition from 1 to 3 .do not have the same parent \n"));
  // No exit or entry step appears: the parents are compared before any routine runs, so a refused
  // transition leaves the machine as it was.
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 1:1"}));
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 1);

  journal_.steps.clear();
  // States 1 and 2 share parent 0, so this one is allowed. The exit of 0 runs although the
  // destination also lies under 0, and the entry of 0 is not run again.
  journal_.transitionOnEvent = 2;
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  // Exits run up to the top-level state; only the destination is entered.
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 1:1", "exit 1", "exit 0", "entry 2"}));
  EXPECT_TRUE(journal_.Printed("HSM: test_sm: transition S1 => S2 \n"));
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 2);
  EXPECT_EQ(ieee80211_sm_get_nextstate(journal_.hsm), 2);
  EXPECT_STREQ(ieee80211_sm_get_current_state_name(journal_.hsm), "S2");
}

// States 3 and 4 are both top-level, so the move is allowed. Entering 4 leads on to its initial
// sub-state 5, and 5, not 4, becomes the current state.
TEST_F(HsmTest, TransitionIntoASuperStateEntersItsInitialSubState) {
  ASSERT_NE(Create(kTree, 6, 3, OS_MESGQ_MODE_TIMER, 4, 4), nullptr);
  journal_.transitionOnEvent = 4;
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 3:1", "exit 3", "entry 4", "entry 5"}));
  EXPECT_TRUE(journal_.Printed("HSM: test_sm: Entering Initial sub state S5 \n"));
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 5);

  journal_.transitionOnEvent = 9;  // beyond the table
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.Printed("HSM: test_sm : to state 9 needs to be a valid state current_state=5\n"));
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 5);
  // A refused request must not leave the machine marked as in transition.
  EXPECT_EQ(journal_.hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION, 0u);
}

struct Flushed {
  std::vector<USHORT> events;
  std::vector<PVOID> machines;
};
// The flush routine gets the machine as its first argument and no context of the test's own, so it
// reports through this pointer.
Flushed* g_flushed = nullptr;

VOID FlushRoutine(PVOID hsm, USHORT event, USHORT, PVOID) {
  g_flushed->events.push_back(event);
  g_flushed->machines.push_back(hsm);
}

TEST_F(HsmTest, ResetFlushesEveryPendingEventAndRunsNoEntryRoutine) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  Flushed flushed;
  // Points at a local, so it has to be cleared before the test returns.
  g_flushed = &flushed;
  MpWorkItemHold(adapter_);
  for (USHORT e = 1; e <= 3; ++e) ieee80211_sm_dispatch(journal_.hsm, e, 0, nullptr);
  // Flushing is done within the call: the three events are checked right after it, in the order
  // they were sent, with the work item still held.
  ieee80211_sm_reset(journal_.hsm, 2, FlushRoutine);
  EXPECT_EQ(flushed.events, (std::vector<USHORT>{1, 2, 3}));
  EXPECT_EQ(flushed.machines, (std::vector<PVOID>(3, journal_.hsm)));
  EXPECT_EQ(ieee80211_sm_get_curstate(journal_.hsm), 2);
  EXPECT_EQ(journal_.hsm->mesg_q.num_queued, 0u);
  // The work item queued before the reset now runs and must find nothing to deliver.
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.steps.empty());

  // The queue still works after the reset.
  ieee80211_sm_dispatch(journal_.hsm, 4, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 2:4"}));
  g_flushed = nullptr;
}

// ----- Delete ------------------------------------------------------------------------------------------------

TEST_F(HsmTest, DeleteWithItsWorkItemQueuedNeverRunsIt) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  MpWorkItemHold(adapter_);
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  ieee80211_sm_dispatch(journal_.hsm, 2, 0, nullptr);
  // Cleared here so that the text checked below can only come from the delete.
  vk::kernel::ClearDebugOutput();
  ieee80211_sm_delete(journal_.hsm);
  journal_.hsm = nullptr;
  EXPECT_TRUE(vk::kernel::DebugOutputContains("OS_MESGQ_DESTROY: Freeing WorkItem num_queued=2"));
  // Resumed only after the delete: had the work item survived, it would run now and leave steps in
  // the journal.
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.steps.empty());
}

// A state routine that deletes its own machine on event 1, after sending it event 2.
int DeletingEvent(PVOID ctx, USHORT event, USHORT, PVOID) {
  auto* j = static_cast<Journal*>(ctx);
  j->Step("event 0:" + std::to_string(event));
  if (event == 1) {
    ieee80211_sm_dispatch(j->hsm, 2, 0, nullptr);  // queued behind the delete: dropped
    // Called from within the machine's own run, so the memory has to outlast this routine. Nothing
    // below may use the machine; only the journal is touched.
    ieee80211_sm_delete(j->hsm);
    j->hsm = nullptr;
  }
  return 1;
}
// A single state without entry and exit routines, which are not needed because the machine never
// changes state.
const ieee80211_state_info kSelfDeleting[] = {{0, N, N, 0, "S0", nullptr, nullptr, DeletingEvent}};

TEST_F(HsmTest, DeleteFromItsOwnStateRoutineEndsTheMachineOnceTheRoutineReturns) {
  for (ULONG mode : {OS_MESGQ_MODE_TIMER, OS_MESGQ_MODE_WORK_ITEM}) {
    SCOPED_TRACE(mode);
    journal_.steps.clear();
    ASSERT_NE(Create(kSelfDeleting, 1, 0, mode), nullptr);
    // The handle may be gone at any moment after this, so from here the test looks only at the
    // journal, the pool and the kernel state.
    ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
    // The delete waits (in 1-ms sleeps) for the run that called the routine to end.
    vk::kernel::AdvanceMs(100);
    vk::kernel::Settle();
    // Event 2 was queued before the delete and must still not be delivered.
    EXPECT_EQ(journal_.steps, (std::vector<std::string>{"event 0:1"}));
    EXPECT_TRUE(journal_.Printed("HSM: test_sm : deleted from its own state routine\n"));
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
    EXPECT_TRUE(vk::kernel::BugChecks().empty());
  }
}

VOID WaitForRelease(PVOID Context, PMP_WORK_ITEM) {
  KeWaitForSingleObject(static_cast<PKEVENT>(Context), Executive, KernelMode, FALSE, nullptr);
}

TEST_F(HsmTest, DeleteWithItsWorkItemHandedToTheSystemButNotStartedNeverRunsIt) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_WORK_ITEM, 4, 4), nullptr);
  // Keep every system worker busy, so that the machine's work item waits in the system's queue.
  KEVENT release;
  // A notification event stays signalled and frees all waiters, so one KeSetEvent ends the sixteen
  // blockers, including any that starts to wait later.
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::vector<PMP_WORK_ITEM> blockers;
  for (int i = 0; i < 16; ++i) {
    blockers.push_back(MpWorkItemAlloc(Handle()));
    MpWorkItemQueue(blockers.back(), WaitForRelease, &release, 0, 0, 0);
  }
  ieee80211_sm_dispatch(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  // The work item is already in the system's queue but every worker is blocked, so the delete has
  // to withdraw an item that has not started.
  ieee80211_sm_delete(journal_.hsm);
  journal_.hsm = nullptr;
  KeSetEvent(&release, 0, FALSE);
  // The blockers must have finished before the event on this stack goes out of scope and before
  // their work items are freed below.
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.steps.empty());
  for (PMP_WORK_ITEM w : blockers) MpWorkItemFree(w);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
  // Back to zero, so neither the blockers nor the withdrawn item left a count behind.
  EXPECT_EQ(adapter_->OutstandingWork, 0);
}

TEST_F(HsmTest, SynchronousDispatchIsNotOffered) {
  ASSERT_NE(Create(kFlat, 3, 0, OS_MESGQ_MODE_TIMER, 4, 4), nullptr);
  // With the bypass on, log lines go to the debugger output, where the check below can find them.
  // It is switched off again at the end.
  MpSetDebugBypassEtw(1);
  vk::kernel::ClearDebugOutput();
  ieee80211_sm_dispatch_sync(journal_.hsm, 1, 0, nullptr);
  vk::kernel::Settle();
  EXPECT_TRUE(journal_.steps.empty());
  EXPECT_TRUE(vk::kernel::DebugOutputContains(" mesg queue sync send is not supported by windows"));
  MpSetDebugBypassEtw(0);
}

}  // namespace
