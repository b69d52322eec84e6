// What the platform clients and diagnostics use of their neighbours: the data path's and offload control's headers,
// the port layer (port records, the access point, the Wi-Fi Direct device port, disconnect, BSS RSSI, port channel),
// and the 802.11 core's and management's calls (vap and device parameters, power save, WMM, country, templates, the
// scan table).
#pragma once

#include "core/adapter.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_beacon.h"      // beacon headers by vdev
#include "offload/ol_bringup.h"     // configuration parameters, frequency to channel
#include "offload/ol_firmware.h"    // the firmware download
#include "offload/ol_radio.h"       // the thermal level
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"         // vap records by vdev
#include "offload/wmi_pdev.h"       // OTP dump, adaptive scheduling
#include "offload/wmi_unified.h"
#include "ports/ap.h"
#include "ports/nic_accessors.h"    // BSS RSSI
#include "ports/port.h"
#include "ports/port_roles.h"       // access-point stop and peer disassociation
#include "ports/wfd_device.h"       // the Wi-Fi Direct device port's disallowed channels
#include "umac/core/country.h"
#include "umac/core/power_save.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"       // beacon and probe-response templates
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_prot.h"      // the P2P channel list
#include "wdi/wdi_port_tasks.h"     // disconnect
