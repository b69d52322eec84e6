// The demonstration's OID exchange: the platform's WDI layer sends WDI commands and standard OIDs to an open
// adapter and prints the answers and indications readably.
#pragma once

#include <functional>
#include <string>

#include "platform/ndis/ndis.h"

namespace vk::host {

using SayFn = std::function<void(const char* who, const std::string& what)>;
// Runs the exchange on the adapter through the driver's registered OID handlers; returns the number of answers
// that differed from what the driver must answer.
int RunWdiOidExchange(NDIS_HANDLE adapterContext, const SayFn& say);

}  // namespace vk::host
