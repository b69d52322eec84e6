// Pieces of the deferred-work services shared by their source files. Not for other code.
#pragma once

#include "core/os_services.h"

// Initialise the global timer list and the global work-item list (called by MpOsGlobalsInit).
VOID MpTimerGlobalsInit();
VOID MpWorkItemGlobalsInit();

// Creates a system thread running Routine(Adapter) and returns a referenced thread object.
NTSTATUS MpStartServiceThread(PKSTART_ROUTINE Routine, PADAPTER Adapter, PKTHREAD* Thread);
// Waits for a referenced thread object to end and drops the reference.
VOID MpJoinServiceThread(PKTHREAD Thread);
