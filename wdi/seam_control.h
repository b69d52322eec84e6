// Test controls of the WDI handler seams (wdi/wdi_handler_seams.cpp). Driver code never includes this.
#pragma once

#include <functional>
#include <string>

#include "wdi/wdi_control.h"

namespace vk::seams::wdi {

// Runs in place of every handler seam while set; gets the command and the handler's name. Without a hook a seam
// records its call (core/seam_recorder.h) and answers 0xC00000BB unless a result was programmed for its name.
using HandlerHook = std::function<NDIS_STATUS(PWDI_PENDING_CMD, const std::string&)>;
void SetHandlerHook(HandlerHook hook);
// The port's queue of held-back requests (the port layer keeps it once it lands): appends a request (the copy
// inside an MP_OID_CLONE) and tells how many are still queued.
void HoldBackRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
size_t HeldBackCount(struct _MP_PORT* Port);
// Runs a handler seam (the hook, or the recorder and its programmed result).
NDIS_STATUS RunHandler(PWDI_PENDING_CMD Cmd, const char* Name);
void Reset();

}  // namespace vk::seams::wdi
