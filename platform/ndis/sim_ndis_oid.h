// Controls of the NDIS OID stand-in for tests, tools and the platform peer: what the miniport completed and
// indicated. Driver code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ndis/ndis_oid.h"

namespace vk::ndis {

struct OidCompletion {
  NDIS_HANDLE adapter;
  PNDIS_OID_REQUEST request;
  NDIS_STATUS status;
};

// A status indication as NDIS saw it; the status buffer is copied while the call lasts.
struct StatusIndication {
  NDIS_HANDLE adapter;
  NDIS_OBJECT_HEADER header;
  NDIS_HANDLE source;
  NDIS_PORT_NUMBER port;
  NDIS_STATUS code;
  ULONG flags;
  PVOID requestId;
  std::vector<uint8_t> buffer;
};

// Forgets recorded completions and indications and removes the listeners.
void ResetOid();
std::vector<OidCompletion> OidCompletions();
std::vector<StatusIndication> StatusIndications();
// Listeners run on the miniport's thread inside the NDIS call, after the record was kept.
void SetOidCompletionListener(std::function<void(const OidCompletion&)> listener);
void SetStatusIndicationListener(std::function<void(const StatusIndication&)> listener);
// Stop keeping records (listeners still run); for long runs such as benchmarks.
void KeepOidRecords(bool keep);
// What the platform itself does about an indication (resetting a device whose firmware stalled, say): runs after
// the listener, on the miniport's thread inside the NDIS call, so it may only queue its work. ResetOid leaves it.
void SetStatusReaction(std::function<void(const StatusIndication&)> reaction);

}  // namespace vk::ndis
