// Shared by the HTC sources: logging under HTC's print-category word and the helpers of both halves.
#pragma once

#include "core/log.h"
#include "transport/htc.h"

// HTC's print-category word: bit 0 errors, 1 warnings, 2 information, 3 function entry and exit, 8 transmit
// detail, 9 receive detail.
extern ULONG htc_debug_mask;
#define HTC_DBG_ERR 0x0001u
#define HTC_DBG_WARN 0x0002u
#define HTC_DBG_INFO 0x0004u
#define HTC_DBG_TRC 0x0008u
#define HTC_DBG_SEND 0x0100u
#define HTC_DBG_RECV 0x0200u

// A line every caller sees (errors the Parts name), and a trace line under its category bit.
#define HTC_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)
#define HTC_TRACE(bits, ...)                                          \
  do {                                                                \
    if (htc_debug_mask & (bits)) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__); \
  } while (0)

HTC_PACKET* BuildHTCTxCtrlPacket(PVOID osdev);
VOID DestroyHTCTxCtrlPacket(PVOID osdev, HTC_PACKET* packet);
VOID HTCControlTxComplete(PVOID context, HTC_PACKET* packet);
VOID HTCControlRxComplete(PVOID context, HTC_PACKET* packet);
int HTCWaitCtrlMessageRecv(HTCTargetState* target);
VOID HTCResetEndpoints(HTCTargetState* target);
VOID HTCSendCompleteIndicate(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET* packet);
VOID HTCFlushTxQueue(HTCTargetState* target, HTCEndpoint* ep);
VOID HTCDumpBuffer(const UCHAR* data, ULONG length, PCSTR title);
HTC_PACKET* HTCPacketPoolGet(HTCTargetState* target);
VOID HTCPacketPoolPut(HTCTargetState* target, HTC_PACKET* packet);

inline USHORT HtcReadU16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
inline VOID HtcWriteU16(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
}
