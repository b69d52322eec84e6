// Kept only for the includes of ports/ap_port.cpp, which still names this header: everything it declared is built
// (wdi/oid_handlers.h, core/device_power.h, ports/port_roles.h). Switch that include and delete this file.
#pragma once

#include "core/adapter.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
