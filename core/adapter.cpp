// Driver-wide adapter pointer.
#include "core/adapter.h"

PADAPTER MpGlobalAdapter = nullptr;
