// Message queue: a fixed pool of messages that a sender fills under the queue's spin lock and that are handed,
// one at a time and in the order sent, to the queue's handler — from an NDIS timer at dispatch level (delivery
// mode 2) or from a work item at passive level (any other mode). Nothing is handled on the sender's stack.
#pragma once

#include "core/os_services.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

#define OS_MESGQ_MODE_TIMER 2u      // deliver from a timer callback, handler under a spin lock
#define OS_MESGQ_MODE_WORK_ITEM 1u  // any mode but 2: deliver from a work item, handler under a guarded mutex
#define OS_MESGQ_FLAG_RUN_INLINE 0x1u  // running the handler on the sender's stack; refused
#define OS_MESG_HEAD_SIZE 16u

// Handler and drain routine: (context, message type, data length, data or null for length 0).
typedef VOID (*os_mesg_handler_t)(PVOID ctx, USHORT mesg_type, USHORT mesg_len, PVOID mesg_data);

typedef struct os_mesg {
  struct os_mesg* mesg_next;
  USHORT mesg_type;
  USHORT mesg_len;
  ULONG mesg_reserved;
  // mesg_len bytes of data follow
} os_mesg;
static_assert(sizeof(os_mesg) == OS_MESG_HEAD_SIZE, "a message head is 16 bytes");

struct os_mesg_queue;
typedef VOID (*os_mesgq_fn)(struct os_mesg_queue* queue);

typedef struct os_mesg_queue {
  PVOID dev_handle;         // the owning device record (its first field is the NDIS handle)
  ULONG mesg_mode;          // OS_MESGQ_MODE_*
  ULONG num_queued;         // messages queued or being handled
  ULONG mesg_len;           // largest data length of a message
  ULONG num_mesg;           // messages in the pool
  PUCHAR mesg_pool;         // num_mesg × (OS_MESG_HEAD_SIZE + mesg_len)
  os_mesg* mesg_head;       // pending list
  os_mesg* mesg_tail;
  os_mesg* mesg_free_head;  // free list
  os_mesg* mesg_free_tail;
  NDIS_SPIN_LOCK lock;      // guards both lists and num_queued
  os_mesg_handler_t handler;
  PVOID ctx;
  // Handler lock: keeps handlers of one queue from running together.
  NDIS_SPIN_LOCK ev_spin_lock;  // timer delivery
  KGUARDED_MUTEX ev_mutex;      // work-item delivery
  os_mesgq_fn handler_lock;
  os_mesgq_fn handler_unlock;
  PMP_TIMER timer;              // timer delivery
  PMP_WORK_ITEM work_item;      // work-item delivery
  volatile LONG scheduled;      // the work item is queued and has not started
  os_mesgq_fn schedule;
  volatile LONG stopping;
} os_mesg_queue;

// 0; 0xC000000D when flags is not 0; 0xC000009A when the pool or the delivery timer or work item cannot be had.
NTSTATUS os_mesgq_init(PVOID dev_handle, os_mesg_queue* queue, ULONG mesg_len, ULONG max_queued,
                       os_mesg_handler_t handler, PVOID ctx, ULONG mesg_mode, ULONG flags);
// 0; 0xC000009A when every message is in use; 0xC000000D for data longer than the queue's messages.
NTSTATUS OS_MESGQ_SEND(os_mesg_queue* queue, USHORT mesg_type, ULONG mesg_len, const VOID* mesg_data);
// Takes every pending message off the queue, handing each to the routine when one is given.
VOID os_mesgq_drain(os_mesg_queue* queue, os_mesg_handler_t routine);
// Stops the queue: pending messages are dropped unhandled, the delivery timer or work item is freed (waiting for
// a running handler below dispatch level), and the pool is freed.
VOID os_mesgq_destroy(os_mesg_queue* queue);

VOID os_mesgq_schedule_timer(os_mesg_queue* queue);
VOID schedule_state_machine_low_priority(os_mesg_queue* queue);
VOID os_mesgq_timer_handler(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2, PVOID SystemArgument3);
VOID os_mesgq_handler_low_priority(PVOID Context, PMP_WORK_ITEM WorkItem);
VOID os_mesgq_acquire_mutex(os_mesg_queue* queue);
VOID os_mesgq_release_mutex(os_mesg_queue* queue);

// The names under which the P2P engine, radar detection and diagnostics call the queue.
inline NTSTATUS OS_MESGQ_INIT(PVOID dev_handle, os_mesg_queue* queue, ULONG mesg_len, ULONG max_queued,
                              os_mesg_handler_t handler, PVOID ctx, ULONG mesg_mode, ULONG flags) {
  return os_mesgq_init(dev_handle, queue, mesg_len, max_queued, handler, ctx, mesg_mode, flags);
}
inline VOID OS_MESGQ_DESTROY(os_mesg_queue* queue) { os_mesgq_destroy(queue); }
