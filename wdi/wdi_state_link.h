// How the adapter reaches its WDI state. seam: filled by the adapter record (one pointer field of ADAPTER); until
// the field exists, wdi/wdi_state_link_seam.cpp keeps the link.
#pragma once

#include "wdi/wdi_control.h"

// FALSE when no link can be kept.
BOOLEAN MpWdiStateAttach(PADAPTER Adapter, PWDI_ADAPTER_STATE State);
VOID MpWdiStateDetach(PADAPTER Adapter);
