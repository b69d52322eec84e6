// State-machine engine over the message queue.
#include "core/hsm.h"

#include "core/log.h"
#include "ports/nic.h"

// Every trace and error of the engine goes through the owner's print routine, and nothing is printed without it.
#define HSM_PRINT(print, ctx, name, fmt, ...)     \
  do {                                            \
    if ((print) != nullptr) (print)((ctx), (fmt), (name), ##__VA_ARGS__); \
  } while (0)
// Expands to the owner's print routine with the machine's name placed first, so each format must
// begin with a %s for the name before its own arguments.
#define HSM_TRACE(hsm, fmt, ...) HSM_PRINT((hsm)->debug_print, (hsm)->ctx, (hsm)->name, fmt, ##__VA_ARGS__)

namespace {

const char* const kUnknownEvent = "UNKOWN_EVENT";

// Checks the table once, at creation, so that the engine can later follow parent and initial sub
// state links without bounds or loop checks. The first pass proves that entry i describes state i;
// the second checks the links of each entry. The first failure ends the check with false.
bool ValidateTable(ieee80211_hsm_print_fn print, PVOID ctx, const char* name, const ieee80211_state_info* info,
                   UCHAR num_states) {
  // This bound also keeps every index into the visited array below within its size.
  if (num_states > IEEE80211_HSM_MAX_STATES) return false;
  for (ULONG i = 0; i < num_states; ++i) {
    // The engine uses a state number directly as a table index, so a table with its entries out of
    // order is refused.
    if (info[i].state >= IEEE80211_HSM_MAX_STATES || info[i].state != i) {
      HSM_PRINT(print, ctx, name, "HSM: %s : entry %d has invalid state %d \n", (int)i, (int)info[i].state);
      return false;
    }
  }
  for (ULONG i = 0; i < num_states; ++i) {
    const UCHAR initial = info[i].initial_substate;
    if (info[i].has_substates) {
      if (initial == IEEE80211_HSM_STATE_NONE) {
        HSM_PRINT(print, ctx, name,
                  "HSM: %s : entry %d is marked as super state but has no initial sub state \n", (int)i);
        return false;
      }
      // The range check must come before the next test, which indexes the table with this value.
      if (initial >= num_states) {
        HSM_PRINT(print, ctx, name, "HSM: %s : entry %d has invalid state %d \n", (int)i, (int)initial);
        return false;
      }
      // The initial sub state must be a direct child. A transition descends one level at a time,
      // so a grandchild here would skip the entry routine of the level between.
      if (info[initial].parent_state != i) {
        HSM_PRINT(print, ctx, name, "HSM: %s : entry %d initial sub state is not a sub state \n", (int)i);
        return false;
      }
    } else if (initial != IEEE80211_HSM_STATE_NONE) {
      HSM_PRINT(print, ctx, name, "HSM: %s : entry %d is not a super state but has initial sub state \n", (int)i);
      return false;
    }

    // Walks from entry i up to its top-level ancestor, marking each state passed. If 0 has parent
    // 1 and 1 has parent 0, the walk from 0 marks 1, then meets 0 again and refuses the table.
    // Event handling climbs the same links and would never end on such a loop.
    bool visited[IEEE80211_HSM_MAX_STATES] = {};
    visited[i] = true;
    for (ULONG cur = i; info[cur].parent_state != IEEE80211_HSM_STATE_NONE;) {
      const UCHAR parent = info[cur].parent_state;
      if (parent >= num_states) {
        HSM_PRINT(print, ctx, name, "HSM: %s : entry %d has invalid state %d \n", (int)cur, (int)parent);
        return false;
      }
      if (visited[parent]) {
        HSM_PRINT(print, ctx, name, "HSM: %s : detected a loop with entry %d \n", (int)i);
        return false;
      }
      if (!info[parent].has_substates) {
        HSM_PRINT(print, ctx, name, "HSM: %s : state %d is marked as perent of %d but is not a super state \n",
                  (int)parent, (int)cur);
        return false;
      }
      visited[parent] = true;
      cur = parent;
    }
  }
  return true;
}

// Writes one record into a ring: the index wraps at the end and the oldest record is overwritten.
// The lock is needed because posting threads and the handler record at the same time.
void RecordHistory(ieee80211_hsm* hsm, ULONG kind, ULONG event, UCHAR first, UCHAR second) {
  ieee80211_hsm_history* h = &hsm->history;
  NdisAcquireSpinLock(&h->lock);
  ieee80211_hsm_history_info* rec = &h->data[h->index];
  rec->trace_type = kind;
  rec->event_type = event;
  rec->initial_state = first;
  rec->final_state = second;
  h->index = (h->index + 1) % IEEE80211_HSM_MAX_HISTORY;
  NdisReleaseSpinLock(&h->lock);
}

const char* StateName(const ieee80211_hsm* hsm, UCHAR state) {
  return state < hsm->num_states ? hsm->state_info[state].name : nullptr;
}

}  // namespace

// Returns null on any failure, with nothing left allocated. The name is copied, but the state
// table and the event names are kept by pointer and must outlive the machine. An empty table is
// refused too, since no initial state is below zero states.
ieee80211_hsm_t ieee80211_sm_create(PVOID osdev, const char* name, PVOID ctx, UCHAR init_state,
                                    const ieee80211_state_info* state_info, UCHAR num_states,
                                    ULONG max_queued_events, ULONG event_data_len, ULONG mesgq_mode,
                                    ULONG mesgq_flags, ieee80211_hsm_print_fn debug_print,
                                    const char** event_names, ULONG num_event_names) {
  if (name == nullptr) name = "";
  if (state_info == nullptr || !ValidateTable(debug_print, ctx, name, state_info, num_states)) return nullptr;
  if (init_state >= num_states) return nullptr;

  ieee80211_hsm* hsm = (ieee80211_hsm*)yvs_amem_alloc(MpOsDevAllocator(osdev), sizeof(ieee80211_hsm), nullptr);
  if (hsm == nullptr) {
    HSM_PRINT(debug_print, ctx, name, "HSM: %s : hsm allocation failed \n");
    return nullptr;
  }
  // The zeroed handling_thread means that no state routine is running, which the delete relies on.
  NdisZeroMemory(hsm, sizeof(*hsm));
  RtlStringCbCopyA(hsm->name, sizeof(hsm->name), name);  // cut to 63 characters

  // Only the inline flag matters to the queue, and it is refused there.
  if (os_mesgq_init(osdev, &hsm->mesg_q, event_data_len, max_queued_events, ieee80211_sm_process_event, hsm,
                    mesgq_mode, mesgq_flags & OS_MESGQ_FLAG_RUN_INLINE) != STATUS_SUCCESS) {
    HSM_PRINT(debug_print, ctx, name, "HSM: %s : OS_MESGQ_INIT  failed \n");
    yvs_amem_free(MpOsDevAllocator(osdev), hsm);
    return nullptr;
  }
  // The machine is placed in its initial state without running an entry routine or descending into
  // an initial sub state. An owner that needs either must see to it itself.
  hsm->cur_state = init_state;
  hsm->next_state = init_state;
  hsm->event_state = init_state;
  hsm->num_states = num_states;
  hsm->last_event = IEEE80211_HSM_EVENT_NONE;
  hsm->osdev = osdev;
  hsm->state_info = state_info;
  hsm->ctx = ctx;
  hsm->event_names = event_names;
  hsm->num_event_names = num_event_names;
  NdisAllocateSpinLock(&hsm->history.lock);
  hsm->debug_print = debug_print;
  return hsm;
}

namespace {

// The queue lives inside the machine's memory, so it is destroyed before that memory is freed.
VOID DeleteMachine(PVOID Context) {
  ieee80211_hsm* hsm = (ieee80211_hsm*)Context;
  os_mesgq_destroy(&hsm->mesg_q);
  yvs_amem_free(MpOsDevAllocator(hsm->osdev), hsm);
}

}  // namespace

VOID ieee80211_sm_delete(ieee80211_hsm_t hsm) {
  if (hsm == nullptr) return;
  // The marker equals the current thread only while this thread is inside a state routine of this
  // machine. Any other caller can destroy it directly.
  if (__atomic_load_n(&hsm->handling_thread, __ATOMIC_ACQUIRE) != KeGetCurrentThread()) {
    DeleteMachine(hsm);
    return;
  }
  // From one of its own state routines: the run that called the routine holds the machine's handler lock and
  // still reads the machine when the routine returns. The deferred-call thread finishes the delete, which waits
  // for that run to end; meanwhile no further event is handled.
  PADAPTER adapter = MpAdapterFind(MpOsDevNdisHandle(hsm->osdev));
  // Without a running deferred-call thread nobody could finish the delete, so the machine stays as
  // it was and the caller still owns it.
  if (adapter == nullptr || adapter->DeferThread == nullptr || ReadAcquire(&adapter->DeferStop) != 0) {
    HSM_TRACE(hsm, "HSM: %s : cannot be deleted from its own state routine, delete it later\n");
    return;
  }
  InterlockedExchange(&hsm->mesg_q.stopping, 1);
  // The work item is part of the machine, so queuing the delete needs no allocation that could
  // fail.
  hsm->delete_item.Kind = 0;
  hsm->delete_item.Routine = DeleteMachine;
  hsm->delete_item.Adapter = adapter;
  hsm->delete_item.Context = hsm;
  HSM_TRACE(hsm, "HSM: %s : deleted from its own state routine\n");
  MpDeferQueue(&hsm->delete_item);
}

// Queues the event and returns the queue's status. The history record is written before the send,
// so it precedes the record of the event's processing, and it is there even when the send fails.
NTSTATUS ieee80211_sm_dispatch(ieee80211_hsm_t hsm, USHORT event, USHORT event_data_len, const VOID* event_data) {
  // Posters run on any thread while the machine's handler changes state: the states are read as single words.
  RecordHistory(hsm, IEEE80211_HSM_HISTORY_EVENT_DISPATCHED, event, ReadUCharNoFence(&hsm->cur_state),
                ReadUCharNoFence(&hsm->next_state));
  NTSTATUS status = OS_MESGQ_SEND(&hsm->mesg_q, event, event_data_len, event_data);
  if (status != STATUS_SUCCESS) HSM_TRACE(hsm, "HSM: %s : FAILED to deliver event %d !!! \n", (int)event);
  return status;
}

VOID ieee80211_sm_dispatch_sync(ieee80211_hsm_t hsm, USHORT event, USHORT event_data_len, const VOID* event_data) {
  MpLogPrint(0, nullptr, nullptr, " mesg queue sync send is not supported by windows");
}

// The queue's handler, registered at creation. It offers the event to the current state's routine
// and then to each ancestor in turn, until one returns nonzero or the top level has declined it.
VOID ieee80211_sm_process_event(PVOID ctx, USHORT event, USHORT event_data_len, PVOID event_data) {
  ieee80211_hsm* hsm = (ieee80211_hsm*)ctx;
  if (event == IEEE80211_HSM_EVENT_NONE) {
    HSM_TRACE(hsm, "HSM: %s : invalid event %d\n", (int)event);
    return;
  }
  hsm->last_event = event;
  RecordHistory(hsm, IEEE80211_HSM_HISTORY_EVENT_PROCESSED, event, hsm->cur_state, hsm->cur_state);
  if (hsm->event_names != nullptr) {
    const char* eventName = event < hsm->num_event_names && hsm->event_names[event] != nullptr
                                ? hsm->event_names[event]
                                : kUnknownEvent;
    HSM_TRACE(hsm, "HSM: %s :current state %s event %s[%d] \n", StateName(hsm, hsm->cur_state), eventName,
              (int)event);
  } else {
    HSM_TRACE(hsm, "HSM: %s :current state %s event %d \n", StateName(hsm, hsm->cur_state), (int)event);
  }

  bool handled = false;
  UCHAR state = hsm->cur_state;
  // The previous marker is put back afterwards, so a nested run does not erase the mark of the run
  // around it.
  PKTHREAD outer = hsm->handling_thread;
  __atomic_store_n(&hsm->handling_thread, KeGetCurrentThread(), __ATOMIC_RELEASE);
  for (;;) {
    // Remembers which level is being asked, because a transition requested by its routine is
    // judged against this state and not against the innermost one.
    hsm->event_state = state;
    const ieee80211_state_info* info = &hsm->state_info[state];
    if (info->ieee80211_hsm_event != nullptr &&
        info->ieee80211_hsm_event(hsm->ctx, event, event_data_len, event_data) != 0) {
      handled = true;
      break;
    }
    if (info->parent_state == IEEE80211_HSM_STATE_NONE) break;
    // The climb follows the state that was current when the event arrived, even if a routine has
    // changed cur_state meanwhile.
    state = info->parent_state;
  }
  __atomic_store_n(&hsm->handling_thread, outer, __ATOMIC_RELEASE);
  if (!handled) {
    HSM_TRACE(hsm, "HSM: %s : event %d not handled in state %s \n", (int)event, StateName(hsm, hsm->cur_state));
  }
}

// Moves the machine to a state on the same level as the one whose routine handles the event, then
// down to its innermost initial sub state. Exit routines run first, then entry routines from the
// outside in.
VOID ieee80211_sm_transition_to(ieee80211_hsm_t hsm, UCHAR state) {
  if ((hsm->flags & IEEE80211_HSM_FLAG_IN_TRANSITION) != 0) {
    MpLogPrint(0, nullptr, nullptr, "can not call state transition from entry/exit routines");
  }
  hsm->flags |= IEEE80211_HSM_FLAG_IN_TRANSITION;
  // Recorded before the checks, so refused transitions appear in the history as well.
  RecordHistory(hsm, IEEE80211_HSM_HISTORY_TRANSITION, IEEE80211_HSM_EVENT_NONE, hsm->cur_state, state);

  const ieee80211_state_info* info = hsm->state_info;
  if (state >= hsm->num_states) {
    HSM_TRACE(hsm, "HSM: %s : to state %d needs to be a valid state current_state=%d\n", (int)state,
              (int)hsm->event_state);
    hsm->flags &= ~IEEE80211_HSM_FLAG_IN_TRANSITION;
    return;
  }
  // Suppose state 3 is current and has the top-level state 1 as parent. If the routine of 1
  // handles the event, the target must be top-level too; if the routine of 3 does, the target must
  // be another child of 1 or 3 itself.
  if (info[hsm->event_state].parent_state != info[state].parent_state) {
    HSM_TRACE(hsm, "HSM: %s : invalid transition from %d to %d .do not have the same parent \n",
              (int)hsm->event_state, (int)state);
    hsm->flags &= ~IEEE80211_HSM_FLAG_IN_TRANSITION;
    return;
  }
  HSM_TRACE(hsm, "HSM: %s: transition %s => %s \n", info[hsm->cur_state].name, info[state].name);
  // From here until the end next_state differs from cur_state, so readers and exit routines can
  // see where the machine is going.
  WriteUCharNoFence(&hsm->next_state, state);

  for (UCHAR s = hsm->cur_state;;) {
    if (info[s].ieee80211_hsm_exit != nullptr) info[s].ieee80211_hsm_exit(hsm->ctx);
    if (info[s].parent_state == IEEE80211_HSM_STATE_NONE) break;
    s = info[s].parent_state;
  }

  // The entry routine runs before cur_state changes, so it still reads the old state there and its
  // own state in next_state.
  if (info[state].ieee80211_hsm_entry != nullptr) info[state].ieee80211_hsm_entry(hsm->ctx);
  WriteUCharNoFence(&hsm->cur_state, state);
  // Ends because the table check made each initial sub state a child of its super state and ruled
  // out parent loops. With 0 as target and 1 as its initial sub state, cur_state becomes 0 and
  // then 1.
  while (info[hsm->cur_state].initial_substate != IEEE80211_HSM_STATE_NONE) {
    const UCHAR sub = info[hsm->cur_state].initial_substate;
    HSM_TRACE(hsm, "HSM: %s: Entering Initial sub state %s \n", info[sub].name);
    if (info[sub].ieee80211_hsm_entry != nullptr) info[sub].ieee80211_hsm_entry(hsm->ctx);
    WriteUCharNoFence(&hsm->cur_state, sub);
  }
  hsm->flags &= ~IEEE80211_HSM_FLAG_IN_TRANSITION;
  // The target may have been a super state, so next_state is set to the sub state actually
  // reached.
  WriteUCharNoFence(&hsm->next_state, hsm->cur_state);
}

// Empties the queue through the flush routine and forces the state, running no exit or entry
// routines and entering no initial sub state. An invalid state leaves the current one in place,
// but the queue has been drained by then.
VOID ieee80211_sm_reset(ieee80211_hsm_t hsm, UCHAR state, ieee80211_hsm_event_flush_fn flush) {
  os_mesgq_drain(&hsm->mesg_q, flush);
  if (state >= hsm->num_states) return;
  WriteUCharNoFence(&hsm->cur_state, state);
  WriteUCharNoFence(&hsm->next_state, state);
}

// Reads without a lock, so the answer may be out of date as soon as it is returned.
UCHAR ieee80211_sm_get_curstate(ieee80211_hsm_t hsm) { return ReadUCharNoFence(&hsm->cur_state); }
UCHAR ieee80211_sm_get_nextstate(ieee80211_hsm_t hsm) { return ReadUCharNoFence(&hsm->next_state); }
const char* ieee80211_sm_get_current_state_name(ieee80211_hsm_t hsm) {
  return StateName(hsm, ReadUCharNoFence(&hsm->cur_state));
}
// Gives null for a number outside the table. The string belongs to the owner's table and must not
// be freed.
const char* ieee80211_sm_get_state_name(ieee80211_hsm_t hsm, UCHAR state) { return StateName(hsm, state); }
