// Command and event history rings of the WMI channel (32 entries each; read and written to files by the target
// failure handling). Key material never reaches a ring in the clear.
#pragma once

#include "core/tracked_memory.h"
#include "offload/wmi_unified.h"

// A zeroed ring from the allocator instance, or null.
wmi_history* wmi_history_alloc(yvs_amem_instance* allocator);

// Writes one entry under `lock` (raised to dispatch level): the index wraps to 0 from 32, `length` bytes of `src`
// are kept (a command's counted from its header word, an event's from its TLV block) with their key bytes masked,
// then the index and the total count advance.
VOID wmi_history_record(wmi_history* ring, NDIS_SPIN_LOCK* lock, ULONG id, ULONG time, const UCHAR* src,
                        ULONG length, BOOLEAN is_cmd);

// Zeroes the key bytes of a logged message in place: the key of an install-key command, the KEK and KCK of a GTK
// offload command, the IGTK of a GTK offload status event and of the wake event's GTK elements. `data` is the
// logged copy (a command's starts with its header word) and `length` its size.
VOID wmi_history_mask_secrets(ULONG id, BOOLEAN is_cmd, UCHAR* data, ULONG length);

// The target's low-frequency timer, the time stamp of history entries: 0 without a handle or host interface.
ULONG OlGetLFTimer(wmi_handle* wmi);
