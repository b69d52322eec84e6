// The adapter's reset of its 802.11 state around the ports' reset notifications; used by target recovery.
#pragma once

#include "core/adapter.h"

#define MP_RESET_TYPE_DOT11 2u
#define MP_RESET_FLAG_FULL 0x10u  // the 802.11 stack's full reset start and end

typedef struct _MP_RESET_REQUEST {
  ULONG Type;
  ULONG Flags;
} MP_RESET_REQUEST, *PMP_RESET_REQUEST;

// Resets the port's 802.11 state (nothing for an access-point port without a vap, or no port).
NDIS_STATUS MpResetInternalRoutine(PADAPTER Adapter, const MP_RESET_REQUEST* Request, struct _MP_PORT* Port);
