// The host interface over copy engines (HIF): 8 pipes bound to the 8 engines, the engine and service layout
// written to the target, receive buffer posting, gather-list sends, the completion queue drained into HTC's
// callbacks, keep-awake votes, diagnostic access and the BMI exchange. Also the PCIe host-interface state record
// the engines hang off. HTC's view of HIF is transport/hif.h; this header adds what the other layers use.
#pragma once

#include "core/nbuf.h"
#include "platform/kernel/kernel.h"
#include "transport/copy_engine.h"
#include "transport/hif.h"

struct ol_cvn_softc;

#define HIF_PIPE_COUNT 8u
#define HIF_DIAG_PIPE 7u
#define HIF_STATUS_OK 0
#define HIF_STATUS_ERROR (-1)

// The PCIe host-interface state of one device (the engines, their lock, the interrupt-service thread's events).
typedef struct hif_sc {
  volatile ULONG* mem;                // mapped register base
  PVOID os_dev;                       // NIC_DEV
  ol_cvn_softc* scn;                  // offload device
  ULONG num_msi;                      // message interrupts; 0 for a line interrupt
  KSPIN_LOCK ce_lock;                 // guards every engine's rings
  ULONG ce_count;
  CE_state* CE_id_to_state[CE_COUNT_MAX];
  volatile LONG intr_active;
  struct hif_device* hif_device;
  KEVENT thread_started;
  KEVENT thread_stop;
  KEVENT thread_wake;
  HANDLE thread;
  volatile LONG msi_pending[8];
  ULONG in_pci_initializing;
  KSPIN_LOCK wake_lock;
  LONG wake_requests[16];
  LONG wake_state;
  volatile LONG ce_interrupts_enabled;  // 1 after the engines' interrupts were enabled, 0 after disabled
  // 1 from ol_config_ce_interrupt(FALSE) to ol_config_ce_interrupt(TRUE): the host masked the engines' interrupts
  // on purpose (the interrupt service also masks them, but only until its deferred part has run).
  volatile LONG ce_interrupts_held_off;
  // Service passes in a data engine (HTT's pipes), counted in before they read the hold above: the data path's stop
  // holds the interrupts off, then waits for this to drop before it frees what those engines' completions reach.
  volatile LONG data_service_active;
  // 1 while there is no HIF device to service: from the start of a probe until its engines exist, and from the
  // start of a shutdown until the next probe's engines exist. The interrupt-service thread, which raises
  // intr_active before it looks, then leaves hif_device alone.
  volatile LONG hif_gone;
  // The PCI identity handed to the offload attach.
  USHORT device_id;
  UCHAR revision_id;
  USHORT bus_kind;
} hif_sc;

typedef struct hif_completion_state {
  struct hif_completion_state* next;
  ULONG send_or_recv;  // 1 send, 2 receive, 0 free
  CE_state* copyeng;
  struct hif_pipe_info* pipe_info;
  PVOID transfer_context;  // the network buffer
  ULONG data;
  ULONG nbytes;
  ULONG transfer_id;
  ULONG flags;
} hif_completion_state;

#define HIF_CE_COMPLETE_FREE 0u
#define HIF_CE_COMPLETE_SEND 1u
#define HIF_CE_COMPLETE_RECV 2u

typedef struct hif_pipe_info {
  CE_state* ce_hdl;
  UCHAR pipe_num;
  struct hif_device* HIF_device;
  volatile LONG recv_bufs_needed;
  // Buffers a pipe's completions may take before they are replaced: the ring is refilled in batches of this many
  // (0 or 1: after every completion).
  LONG recv_refill_batch;
  ULONG buf_sz;  // receive buffer size; 0 for pipes without receive buffers
  KSPIN_LOCK recv_bufs_needed_lock;
  KSPIN_LOCK completion_freeq_lock;
  ULONG num_sends_allowed;
  hif_completion_state* completion_space;
  ULONG completion_space_count;
  hif_completion_state* completion_freeq_head;
  hif_completion_state* completion_freeq_tail;
} hif_pipe_info;

typedef struct hif_device {
  hif_sc* sc;
  volatile LONG started;  // 1 once started: set after the callbacks and receive buffers, read by the service thread
  KSPIN_LOCK keep_awake_lock;
  ULONG keep_awake_count;
  ULONG verified_awake;
  KSPIN_LOCK completion_pendingq_lock;
  hif_completion_state* completion_pendingq_head;
  hif_completion_state* completion_pendingq_tail;
  volatile LONG fw_event_pending;
  volatile LONG hif_thread_idle;  // 1 when the completion routine is free
  // 1 after a refill could not get or map a buffer: until one succeeds, every receive completion retries, whatever its
  // pipe's count (a pipe whose ring drained meanwhile has no completions of its own left to trigger it).
  volatile LONG recv_refill_failed;
  // A failed refill also arms this timer, whose routine retries while the target is up: when every ring has drained
  // there is no completion left to retry, and the buffers going back to the pool tell nobody. Stopped (and its
  // routine waited for) before the rings are torn down.
  KTIMER recv_refill_timer;
  KDPC recv_refill_dpc;
  hif_pipe_info pipe_info[HIF_PIPE_COUNT];
  hif_msg_callbacks msg_callbacks_pending;
  hif_msg_callbacks msg_callbacks_current;
  PVOID claimedContext;
  ULONG fw_indicator_address;
  CE_state* ce_diag;
  hif_sc* targid;
  ULONG max_awake_wait_us;  // longest wait for the target seen by a keep-awake vote
  // Set while HIFStop tears the pipes down: the interrupt-service thread and senders' polls then leave the engines
  // alone, and HIFStop waits until no interrupt is being handled (the interrupt-activity count of `hif_sc` is 0)
  // and no poll is under way.
  volatile LONG stopping;
  volatile LONG polls_active;  // HIFPollSendCompletions calls servicing an engine (on senders' threads)
} hif_device;

// The static engine attributes of the 8 engines.
extern const CE_attr host_CE_config[HIF_PIPE_COUNT];

// Sizes of what the probe writes into target memory.
#define HIF_TARGET_CE_CONFIG_BYTES 168u
#define HIF_TARGET_SERVICE_MAP_BYTES 204u
// Byte offsets in the host-interest area.
#define HI_ITEM_PCIE_STATE 0xF8u
#define HI_ITEM_EARLY_ALLOC 0x100u
#define HI_ITEM_OPTION_FLAG2 0xCCu
#define HI_EARLY_ALLOC_MAGIC 0x6D8A0000u
#define HI_OPTION_FLAG2_PROBED 0x10u
#define PCIE_CONFIG_FLAG_ENABLE 0x3u

// The target engine configuration and the service-to-pipe map as the probe writes them.
VOID hif_target_ce_config_bytes(UCHAR out[HIF_TARGET_CE_CONFIG_BYTES]);
VOID hif_target_service_map_bytes(UCHAR out[HIF_TARGET_SERVICE_MAP_BYTES]);

// The target type the probe addresses the host-interest area for (13 until set).
VOID hif_set_target_type(ULONG target_type);

int HIF_State_Init(hif_sc* sc);
int HIF_PCIDeviceProbed(hif_sc* sc);
VOID HIFClaimDevice(hif_device* hif, PVOID context);
VOID HIFReleaseDevice(hif_device* hif);
VOID HIFShutDownDevice(hif_device* hif);
int HIF_fw_interrupt_handler(PVOID unused, hif_sc* sc);
VOID hif_completion_thread(hif_device* hif);
VOID hif_install_ce_callbacks(hif_device* hif);
int hif_post_recv_buffers_all(hif_device* hif);
int hif_post_recv_buffers_for_pipe(hif_pipe_info* pipe_info);
// Arms the refill retry when a refill failed (the resume of a target that slept with a ring short of buffers).
VOID hif_recv_refill_retry_arm(hif_device* hif);
VOID HIF_PCI_CE_send_done(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                          ULONG transfer_id);
VOID HIF_PCI_CE_recv_data(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                          ULONG transfer_id, ULONG flags);

// The bodies of the calls HTC makes (transport/hif.h); those names forward here.
VOID hif_pci_post_init(hif_device* hif, PVOID context, const hif_msg_callbacks* callbacks);
VOID hif_pci_detach_htc(hif_device* hif);
int hif_pci_start(hif_device* hif);
VOID hif_pci_stop(hif_device* hif);
int hif_pci_map_service_to_pipe(hif_device* hif, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe, int* ul_polled,
                                int* dl_polled);
VOID hif_pci_get_control_pipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe);
VOID hif_pci_buffer_cleanup(hif_device* hif);
PVOID hif_pci_get_target_id(hif_device* hif);
int hif_pci_send_head(hif_device* hif, UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf);
ULONG hif_pci_get_free_queue_number(hif_device* hif, UCHAR pipe);
VOID hif_pci_send_hold(hif_device* hif, UCHAR pipe, BOOLEAN hold);
VOID hif_pci_poll_send_completions(hif_device* hif, UCHAR pipe, int force);
// Hands up the completions queued so far, or waits for the thread handing them up, however long it takes: on return
// each of them has reached the layer above. Never from a completion routine (it would wait for itself).
VOID hif_pci_wait_completions_handed_up(hif_device* hif);
VOID hif_pci_sleep_state_adjust(PVOID sc, BOOLEAN sleep_ok, BOOLEAN wait_for_it);

// Trace categories of HIF (bit 0 errors, bit 1 receive traces).
extern ULONG hif_debug_mask;

// ----- Target memory access and the BMI exchange ------------------------------------------------------------
#define HIF_DIAG_STATUS_NO_BUFFER 2
#define HIF_DIAG_STATUS_ADDRESS_MISMATCH 5
#define HIF_DIAG_STATUS_TIMEOUT 13
#define HIF_DIAG_STATUS_NBYTES_MISMATCH 15
#define HIF_DIAG_CHUNK_MAX 2048u
#define HIF_MEM_WINDOW_SELECT_ADDRESS 0x3A018u
#define HIF_BMI_EXCHANGE_TIMEOUT_MS 5000u

int HIFDiagRead32(hif_device* hif, ULONG address, ULONG* value);
int HIFDiagWrite32(hif_device* hif, ULONG address, ULONG value);
int HIFDiagReadBlock(hif_device* hif, ULONG address, PUCHAR data, ULONG nbytes);
int HIFDiagReadMemEss(hif_device* hif, ULONG address, PUCHAR data, ULONG nbytes);
int HIFDiagWriteMem(hif_device* hif, ULONG address, const UCHAR* data, ULONG nbytes);
int HIFDiagWriteHostPhysicalMem(hif_device* hif, ULONG host_address, const UCHAR* data, ULONG nbytes);
int HIFMemWindowSelect(hif_device* hif, ULONG window);
// The copy engines' view of a target address.
ULONG hif_diag_engine_address(hif_device* hif, ULONG address);
// The last failed diagnostic read, for dumps.
typedef struct hif_diag_failure_record {
  ULONG line;
  ULONG ce_address;
  int status;
} hif_diag_failure_record;
extern hif_diag_failure_record hif_diag_last_failure;

NTSTATUS HIFExchangeBMIMsg(hif_device* hif, PUCHAR request, ULONG request_length, PUCHAR response,
                           ULONG* response_length, ULONG timeout_ms);
// DMA-able memory: through the pool's allocator when it has one, else NDIS shared memory (cached).
PVOID hif_alloc_dma_mem(PVOID pool, ULONG length, ULONG* physical);
VOID hif_free_dma_mem(PVOID pool, ULONG length, PVOID va, ULONG physical);
VOID hif_bmi_send_complete(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                           ULONG transfer_id);
VOID hif_bmi_recv_complete(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                           ULONG transfer_id, ULONG flags);
