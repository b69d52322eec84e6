// The demonstration's OID exchange: the platform's WDI layer sends WDI commands and standard OIDs to an open
// adapter and prints the answers and indications readably.
#pragma once

#include <functional>
#include <string>

#include "platform/ndis/ndis.h"

namespace vk::host {

using SayFn = std::function<void(const char* who, const std::string& what)>;
// Runs the exchange on the adapter through the driver's registered OID handlers; returns the number of answers
// that differed from what the driver must answer. Each request is announced, then `driverTrace` runs (the caller
// prints what the driver traced while it handled the request), then the answer and any indications are printed.
int RunWdiOidExchange(NDIS_HANDLE adapterContext, const SayFn& say,
                      const std::function<void()>& driverTrace = [] {});

}  // namespace vk::host
