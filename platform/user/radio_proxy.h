// The radio-interface proxy's calls, imported by ordinal from its module. Every query takes the client handle and a
// caller-chosen token and answers later, on the proxy's thread, through the client's result routine.
#pragma once

#include "platform/user/win32.h"

#define RADIO_PROXY_MODULE u"rilproxy.dll"

typedef VOID(CALLBACK* RADIO_RESULT_ROUTINE)(HANDLE client, LONG resultCode, ULONG token, const void* data,
                                             DWORD length, PVOID context);
typedef VOID(CALLBACK* RADIO_NOTIFY_ROUTINE)(HANDLE client, DWORD code, const void* data, DWORD length,
                                             PVOID context);

// Ordinal 1: open a client. 0 on success.
typedef LONG (*RADIO_OPEN_CLIENT)(DWORD version, RADIO_RESULT_ROUTINE result, RADIO_NOTIFY_ROUTINE notify,
                                  const DWORD* codes, DWORD codeCount, PVOID context, LPCSTR clientName,
                                  HANDLE* client);
// Ordinal 4: enable notifications. Negative on failure.
typedef LONG (*RADIO_ENABLE_NOTIFICATIONS)(HANDLE client, ULONG token, const DWORD* codes, DWORD count);
// Ordinals 7, 14, 45, 84, 114: a query with one argument; ordinal 13: a query without. Negative on failure.
typedef LONG (*RADIO_QUERY)(HANDLE client, ULONG token, DWORD argument);
typedef LONG (*RADIO_QUERY_NOARG)(HANDLE client, ULONG token);

enum : WORD {
  RADIO_ORD_OPEN = 1,
  RADIO_ORD_ENABLE_NOTIFICATIONS = 4,
  RADIO_ORD_CONFIGURATION = 7,
  RADIO_ORD_CAPABILITIES = 13,
  RADIO_ORD_CAPABILITY_RECORD = 14,
  RADIO_ORD_REGISTRATION = 45,
  RADIO_ORD_CELL_INFO = 84,
  RADIO_ORD_EMERGENCY = 114,
};
