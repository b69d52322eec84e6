// What HTC uses of the host interface (HIF) over the copy engines: the message callbacks HTC installs, the
// binding of services to pipes, and the send, completion and keep-awake calls.
#pragma once

#include "core/nbuf.h"
#include "platform/kernel/kernel.h"

struct hif_device;

// Installed by HTC through HIFPostInit; HIF calls them with no HIF lock held.
typedef struct hif_msg_callbacks {
  PVOID Context;  // the HTC target
  // A send completed: the network buffer handed to HIFSend_head and its transfer id (the endpoint).
  int (*txCompletionHandler)(PVOID Context, yvf_nbuf_t netbuf, ULONG transferID);
  // A received frame on a pipe; the buffer's length is the byte count the engine reported.
  int (*rxCompletionHandler)(PVOID Context, yvf_nbuf_t netbuf, UCHAR pipeID);
  VOID (*txResourceAvailHandler)(PVOID Context, UCHAR pipe);  // never called by HIF
  VOID (*fwEventHandler)(PVOID Context);
} hif_msg_callbacks;

// HIF statuses.
#define HIF_STATUS_NO_PIPE 1
#define HIF_STATUS_NO_RESOURCES 22

VOID HIFPostInit(hif_device* hif, PVOID context, const hif_msg_callbacks* callbacks);
VOID HIFDetachHTC(hif_device* hif);
int HIFStart(hif_device* hif);
VOID HIFStop(hif_device* hif);
// Upload and download pipes of a service; 0, or 1 for a service without pipes (outputs unchanged).
int HIFMapServiceToPipe(hif_device* hif, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe, int* ul_is_polled,
                        int* dl_is_polled);
// The control service's pipes (service 1).
VOID HIFGetControlPipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe);
// Takes back posted receive buffers and cancels unsent sends.
VOID hif_buffer_cleanup(hif_device* hif);
// The device's `hif_sc`, the argument of the keep-awake vote.
PVOID HIFGetTargetId(hif_device* hif);

// Sends `nbytes` of the buffer's fragments on the pipe: 0, 22 when the pipe has too few send slots, another
// status of the engine.
int HIFSend_head(hif_device* hif, UCHAR pipe, ULONG transferID, ULONG nbytes, yvf_nbuf_t netbuf);
// Holds the pipe's doorbell back while a burst is sent (hold TRUE), and rings it once when let go (FALSE); every
// hold is let go by the thread that took it, right after its burst.
VOID HIFSendHold(hif_device* hif, UCHAR pipe, BOOLEAN hold);
// The sends the pipe still allows.
ULONG HIFGetFreeQueueNumber(hif_device* hif, UCHAR pipe);
// Reaps the pipe's send completions (unless forced, only when its free entries are an eighth or fewer).
VOID HIFPollSendCompletions(hif_device* hif, UCHAR pipe, int force);
// Keep-awake vote: sleep_ok 0 takes a vote (waiting for the target when wait_for_it), 1 releases one.
VOID HIFTargetSleepStateAdjust(PVOID hif_sc, BOOLEAN sleep_ok, BOOLEAN wait_for_it);
