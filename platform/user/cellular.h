// The cellular connection manager's calls: activate a named cellular data connection, deactivate one.
#pragma once

#include "platform/user/win32.h"

// Returns 1 on success with the connection's description (UTF-16, up to 64 characters and a terminator), its kind
// and its handle.
BOOL ActivateCellularConnection(LPCWSTR name, WCHAR description[65], DWORD* kind, ULONG64* handle);
BOOL DeactivateCellularConnection(ULONG64 handle);
