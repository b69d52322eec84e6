// Kept only for the includes of ports/ap_port.cpp and ports/ap_station_indications.cpp, which still name this
// header: everything it declared is built (wdi/oid_entry.h). Switch those includes and delete this file.
#pragma once

#include "wdi/oid_entry.h"
