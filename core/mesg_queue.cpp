// Message queue over the driver's timers and work items.
#include "core/mesg_queue.h"

#include "core/log.h"
#include "ports/nic.h"

namespace {

// Reported when the delivery work item is already queued.
constexpr NTSTATUS kMesgqAlreadyScheduled = (NTSTATUS)0xC0232001L;

// Message slots are kept pointer-aligned.
ULONG MesgStride(ULONG mesg_len) { return (OS_MESG_HEAD_SIZE + mesg_len + 7u) & ~7u; }

PVOID MesgData(os_mesg* m) { return (PUCHAR)m + OS_MESG_HEAD_SIZE; }

// Both lists use this; once the queue is in use, the caller holds the queue's lock. Head and tail
// of an empty list are null together.
void MesgAppend(os_mesg** head, os_mesg** tail, os_mesg* m) {
  m->mesg_next = nullptr;
  if (*tail != nullptr) {
    (*tail)->mesg_next = m;
  } else {
    *head = m;
  }
  *tail = m;
}

os_mesg* MesgPop(os_mesg** head, os_mesg** tail) {
  os_mesg* m = *head;
  if (m == nullptr) return nullptr;
  *head = m->mesg_next;
  // Without this, the next append would link behind the message just removed and leave the head
  // null, losing the new message.
  if (*head == nullptr) *tail = nullptr;
  m->mesg_next = nullptr;
  return m;
}

// Holding a spin lock keeps the handler at dispatch level, so in timer mode it must not wait or
// touch pageable memory.
VOID SpinHandlerLock(os_mesg_queue* q) { NdisAcquireSpinLock(&q->ev_spin_lock); }
VOID SpinHandlerUnlock(os_mesg_queue* q) { NdisReleaseSpinLock(&q->ev_spin_lock); }

bool Stopping(os_mesg_queue* q) { return ReadAcquire(&q->stopping) != 0; }

// Hands pending messages to the handler one at a time, in the order sent. The next message is taken while the
// handler lock is held, so two runs of one queue can never hand out messages out of order.
void RunQueue(os_mesg_queue* q) {
  if (Stopping(q)) return;
  for (;;) {
    q->handler_lock(q);
    NdisAcquireSpinLock(&q->lock);
    os_mesg* m = MesgPop(&q->mesg_head, &q->mesg_tail);
    NdisReleaseSpinLock(&q->lock);
    if (m == nullptr) {
      q->handler_unlock(q);
      return;
    }
    if (!Stopping(q)) q->handler(q->ctx, m->mesg_type, m->mesg_len, m->mesg_len != 0 ? MesgData(m) : nullptr);
    q->handler_unlock(q);
    // Once stopping is set the message is not put back, because os_mesgq_destroy resets the lists
    // and frees the pool.
    if (Stopping(q)) return;
    NdisAcquireSpinLock(&q->lock);
    // Counted down only after the handler has returned: a send from inside the handler raises the
    // count from 1 to 2, schedules nothing, and is picked up by the next pass of this loop.
    q->num_queued--;
    MesgAppend(&q->mesg_free_head, &q->mesg_free_tail, m);
    NdisReleaseSpinLock(&q->lock);
  }
}

}  // namespace

NTSTATUS os_mesgq_init(PVOID dev_handle, os_mesg_queue* queue, ULONG mesg_len, ULONG max_queued,
                       os_mesg_handler_t handler, PVOID ctx, ULONG mesg_mode, ULONG flags) {
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  // Leaves mesg_pool null, so os_mesgq_destroy returns at once if setup fails below.
  NdisZeroMemory(queue, sizeof(*queue));
  queue->dev_handle = dev_handle;
  queue->mesg_mode = mesg_mode;
  queue->mesg_len = mesg_len;
  queue->num_mesg = max_queued;
  queue->handler = handler;
  queue->ctx = ctx;

  const ULONGLONG poolSize = (ULONGLONG)MesgStride(mesg_len) * max_queued;
  // A message keeps its length in a USHORT, hence the 0xFFFF limit. The product is 64 bits wide so
  // that it can be checked before it is narrowed. For mesg_len 20 the stride is (16 + 20 + 7) & ~7
  // = 40, so 64 messages take 2560 bytes; max_queued 0 gives 0 and is refused.
  if (mesg_len > 0xFFFFu || poolSize == 0 || poolSize > 0xFFFFFFFFull) return STATUS_INSUFFICIENT_RESOURCES;
  queue->mesg_pool = (PUCHAR)yvs_amem_alloc(MpOsDevAllocator(dev_handle), (ULONG)poolSize, nullptr);
  if (queue->mesg_pool == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < max_queued; ++i) {
    os_mesg* m = (os_mesg*)(queue->mesg_pool + (SIZE_T)i * MesgStride(mesg_len));
    NdisZeroMemory(m, OS_MESG_HEAD_SIZE);
    MesgAppend(&queue->mesg_free_head, &queue->mesg_free_tail, m);
  }
  NdisAllocateSpinLock(&queue->lock);

  bool ready;
  if (mesg_mode == OS_MESGQ_MODE_TIMER) {
    NdisAllocateSpinLock(&queue->ev_spin_lock);
    queue->handler_lock = SpinHandlerLock;
    queue->handler_unlock = SpinHandlerUnlock;
    queue->schedule = os_mesgq_schedule_timer;
    ready = MpTimerInit(dev_handle, &queue->timer, os_mesgq_timer_handler, queue) == NDIS_STATUS_SUCCESS;
  } else {
    KeInitializeGuardedMutex(&queue->ev_mutex);
    queue->handler_lock = os_mesgq_acquire_mutex;
    queue->handler_unlock = os_mesgq_release_mutex;
    queue->schedule = schedule_state_machine_low_priority;
    queue->work_item = MpWorkItemAlloc(MpOsDevNdisHandle(dev_handle));
    ready = queue->work_item != nullptr;
  }
  if (!ready) {
    yvs_amem_free(MpOsDevAllocator(dev_handle), queue->mesg_pool);
    queue->mesg_pool = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS OS_MESGQ_SEND(os_mesg_queue* queue, USHORT mesg_type, ULONG mesg_len, const VOID* mesg_data) {
  // Keeps the copy below inside its slot and, with the limit set at init, makes the cast to USHORT
  // lossless.
  if (mesg_len > queue->mesg_len || (mesg_len != 0 && mesg_data == nullptr)) {
    MpLogPrint(0, nullptr, nullptr, "len <= queue->mesg_len");
    return STATUS_INVALID_PARAMETER;
  }
  NdisAcquireSpinLock(&queue->lock);
  os_mesg* m = MesgPop(&queue->mesg_free_head, &queue->mesg_free_tail);
  if (m == nullptr) {
    NdisReleaseSpinLock(&queue->lock);
    DbgPrint("No more message queue buffers !!! \n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m->mesg_type = mesg_type;
  m->mesg_len = (USHORT)mesg_len;
  if (mesg_len != 0) NdisMoveMemory(MesgData(m), mesg_data, mesg_len);
  MesgAppend(&queue->mesg_head, &queue->mesg_tail, m);
  // Only the step from 0 to 1 schedules a run: three sends before it starts count 1, 2, 3 and
  // schedule once, and that run works through all three.
  const bool becameBusy = ++queue->num_queued == 1;
  NdisReleaseSpinLock(&queue->lock);
  if (becameBusy) queue->schedule(queue);
  return STATUS_SUCCESS;
}

// Detaches the whole pending list under the lock, then walks it privately. The handler lock is not
// taken, so the routine can run while the handler is busy with an earlier message. Without a
// routine the messages just return to the free list.
VOID os_mesgq_drain(os_mesg_queue* queue, os_mesg_handler_t routine) {
  NdisAcquireSpinLock(&queue->lock);
  if (queue->mesg_mode == OS_MESGQ_MODE_TIMER) MpTimerCancel(&queue->timer);
  os_mesg* drained = queue->mesg_head;
  queue->mesg_head = queue->mesg_tail = nullptr;
  // A message being handled right now stays counted until its handler returns.
  for (os_mesg* m = drained; m != nullptr; m = m->mesg_next) queue->num_queued--;
  NdisReleaseSpinLock(&queue->lock);

  // The routine runs outside the queue's lock, so that it may send to this queue again.
  os_mesg* m = drained;
  while (m != nullptr) {
    // Read first, because MesgAppend clears mesg_next when the message goes to the free list.
    os_mesg* next = m->mesg_next;
    if (routine != nullptr) routine(queue->ctx, m->mesg_type, m->mesg_len, m->mesg_len != 0 ? MesgData(m) : nullptr);
    NdisAcquireSpinLock(&queue->lock);
    MesgAppend(&queue->mesg_free_head, &queue->mesg_free_tail, m);
    NdisReleaseSpinLock(&queue->lock);
    m = next;
  }
}

// Must not be called from the queue's own handler: that message is still counted, so the handler
// lock, already held there, would be requested again and never granted.
VOID os_mesgq_destroy(os_mesg_queue* queue) {
  if (queue->mesg_pool == nullptr) return;
  InterlockedExchange(&queue->stopping, 1);
  NdisAcquireSpinLock(&queue->lock);
  const ULONG queued = queue->num_queued;
  NdisReleaseSpinLock(&queue->lock);
  if (queued != 0) DbgPrint("%s: Freeing WorkItem num_queued=%d\n", "OS_MESGQ_DESTROY", queued);

  // After this no delivery of the queue starts, and below dispatch level none still runs.
  if (queue->mesg_mode == OS_MESGQ_MODE_TIMER) {
    MpTimerCancel(&queue->timer);
    MpTimerFree(&queue->timer);
  } else {
    MpWorkItemFree(queue->work_item);
    queue->work_item = nullptr;
  }
  // A nonzero count may include a message still in its handler. Passing through the handler lock
  // waits for that call to return before the pool goes away. In work-item mode this takes a
  // guarded mutex, which needs an IRQL of at most APC_LEVEL.
  if (queued != 0) {
    queue->handler_lock(queue);
    queue->handler_unlock(queue);
  }

  NdisAcquireSpinLock(&queue->lock);
  queue->mesg_head = queue->mesg_tail = nullptr;
  queue->mesg_free_head = queue->mesg_free_tail = nullptr;
  queue->num_queued = 0;
  NdisReleaseSpinLock(&queue->lock);
  yvs_amem_free(MpOsDevAllocator(queue->dev_handle), queue->mesg_pool);
  queue->mesg_pool = nullptr;
}

VOID os_mesgq_schedule_timer(os_mesg_queue* queue) { MpTimerSet(&queue->timer, 0); }

VOID schedule_state_machine_low_priority(os_mesg_queue* queue) {
  // Can already be 1 when a drain emptied the queue before the work item ran: the next send counts
  // from 0 to 1 again, and the item still waiting will deliver its message.
  if (InterlockedCompareExchange(&queue->scheduled, 1, 0) != 0) {
    DbgPrint("%s: Scheduling WorkItem rc=%d queued=%d num_queued=%d\n", "schedule_state_machine_low_priority",
             (int)kMesgqAlreadyScheduled, 1, (int)queue->num_queued);
    return;
  }
  MpWorkItemQueue(queue->work_item, os_mesgq_handler_low_priority, queue, 1, 0, 0);
}

VOID os_mesgq_timer_handler(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2, PVOID SystemArgument3) {
  RunQueue((os_mesg_queue*)Context);
}

VOID os_mesgq_handler_low_priority(PVOID Context, PMP_WORK_ITEM WorkItem) {
  os_mesg_queue* q = (os_mesg_queue*)Context;
  // Cleared before the run, not after it: a send that arrives once RunQueue has found the list
  // empty must be able to queue the work item again, or its message would stay pending.
  if (InterlockedExchange(&q->scheduled, 0) == 0) {
    DbgPrint("%s: rc=%d\n", "os_mesgq_handler_low_priority", (int)STATUS_INVALID_PARAMETER);
  }
  RunQueue(q);
}

// Unlike the spin lock, this leaves the handler at passive level, where it may wait, though with
// APC delivery disabled.
VOID os_mesgq_acquire_mutex(os_mesg_queue* queue) { KeAcquireGuardedMutex(&queue->ev_mutex); }
VOID os_mesgq_release_mutex(os_mesg_queue* queue) { KeReleaseGuardedMutex(&queue->ev_mutex); }
