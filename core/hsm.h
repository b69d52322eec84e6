// Hierarchical state machines built from static tables of states. Events are never handled on the caller's
// stack: a dispatch queues a copy on the machine's message queue, which hands events one at a time to the engine;
// the engine offers each event to the current state's routine and then to its ancestors. State routines change
// state with ieee80211_sm_transition_to, which runs exit and entry routines.
#pragma once

#include "core/mesg_queue.h"
#include "platform/kernel/kernel.h"

#define IEEE80211_HSM_STATE_NONE 255       // no parent, no initial sub-state
#define IEEE80211_HSM_EVENT_NONE 255       // not an event; the last event before the first one
#define IEEE80211_HSM_MAX_STATES 200
#define IEEE80211_HSM_MAX_NAME 64
#define IEEE80211_HSM_MAX_HISTORY 10
#define IEEE80211_HSM_FLAG_IN_TRANSITION 0x1u

// History record kinds.
#define IEEE80211_HSM_HISTORY_TRANSITION 1u
#define IEEE80211_HSM_HISTORY_EVENT_PROCESSED 2u
#define IEEE80211_HSM_HISTORY_EVENT_DISPATCHED 3u

typedef struct ieee80211_state_info {
  UCHAR state;              // equals the record's index in the table
  UCHAR parent_state;       // IEEE80211_HSM_STATE_NONE for a top-level state
  UCHAR initial_substate;   // entered after this state; IEEE80211_HSM_STATE_NONE for none
  UCHAR has_substates;      // non-zero for a super-state
  const char* name;
  VOID (*ieee80211_hsm_entry)(PVOID ctx);
  VOID (*ieee80211_hsm_exit)(PVOID ctx);
  // Non-zero when it handled the event.
  int (*ieee80211_hsm_event)(PVOID ctx, USHORT event, USHORT event_data_len, PVOID event_data);
} ieee80211_state_info;

typedef struct ieee80211_hsm_history_info {
  ULONG trace_type;   // IEEE80211_HSM_HISTORY_*
  ULONG event_type;   // IEEE80211_HSM_EVENT_NONE for a transition
  UCHAR initial_state;
  UCHAR final_state;
} ieee80211_hsm_history_info;

typedef struct ieee80211_hsm_history {
  NDIS_SPIN_LOCK lock;
  ULONG index;
  ieee80211_hsm_history_info data[IEEE80211_HSM_MAX_HISTORY];
} ieee80211_hsm_history;

// Trace and error output of the engine: (owner's context, format, machine name, arguments...).
typedef VOID (*ieee80211_hsm_print_fn)(PVOID ctx, const char* fmt, ...);
// Flush routine of ieee80211_sm_reset: (machine, event, data length, data or null).
typedef VOID (*ieee80211_hsm_event_flush_fn)(PVOID hsm, USHORT event, USHORT event_data_len, PVOID event_data);

typedef struct ieee80211_hsm {
  char name[IEEE80211_HSM_MAX_NAME];
  UCHAR cur_state;
  UCHAR next_state;       // the destination while a transition runs, else cur_state
  UCHAR event_state;      // the state whose event routine ran last
  UCHAR num_states;
  USHORT last_event;
  PVOID osdev;            // the device's OS record
  const ieee80211_state_info* state_info;
  PVOID ctx;              // first argument of every state routine
  ULONG flags;            // IEEE80211_HSM_FLAG_*
  os_mesg_queue mesg_q;
  const char** event_names;
  ULONG num_event_names;
  ieee80211_hsm_history history;
  ieee80211_hsm_print_fn debug_print;
  PKTHREAD handling_thread;  // the thread running one of the machine's state routines, while it runs
  MP_DEFER_ITEM delete_item;  // a delete asked from a state routine, finished on the deferred-call thread
} ieee80211_hsm;
typedef ieee80211_hsm* ieee80211_hsm_t;

ieee80211_hsm_t ieee80211_sm_create(PVOID osdev, const char* name, PVOID ctx, UCHAR init_state,
                                    const ieee80211_state_info* state_info, UCHAR num_states,
                                    ULONG max_queued_events, ULONG event_data_len, ULONG mesgq_mode,
                                    ULONG mesgq_flags, ieee80211_hsm_print_fn debug_print,
                                    const char** event_names, ULONG num_event_names);
// Frees the machine; queued events are dropped. Asked from one of its own state routines, the machine handles no
// further event and is freed on the adapter's deferred-call thread once the routine has returned.
VOID ieee80211_sm_delete(ieee80211_hsm_t hsm);
// 0, or the queue's failure status (0xC000009A when every message is in use).
NTSTATUS ieee80211_sm_dispatch(ieee80211_hsm_t hsm, USHORT event, USHORT event_data_len, const VOID* event_data);
VOID ieee80211_sm_dispatch_sync(ieee80211_hsm_t hsm, USHORT event, USHORT event_data_len, const VOID* event_data);
VOID ieee80211_sm_transition_to(ieee80211_hsm_t hsm, UCHAR state);
VOID ieee80211_sm_reset(ieee80211_hsm_t hsm, UCHAR state, ieee80211_hsm_event_flush_fn flush);
UCHAR ieee80211_sm_get_curstate(ieee80211_hsm_t hsm);
UCHAR ieee80211_sm_get_nextstate(ieee80211_hsm_t hsm);
const char* ieee80211_sm_get_current_state_name(ieee80211_hsm_t hsm);
const char* ieee80211_sm_get_state_name(ieee80211_hsm_t hsm, UCHAR state);
// The queue's handler: runs one event through the machine.
VOID ieee80211_sm_process_event(PVOID ctx, USHORT event, USHORT event_data_len, PVOID event_data);
