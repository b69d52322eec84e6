// Id-to-name lookups of the WMI protocol.
#include "offload/wmi_ids.h"

// Turns WMI command, event and pdev parameter numbers into their identifiers' text by expanding
// shared id lists into switch cases, with a fixed fallback string for numbers not listed.
#define WMI_ID_NAME_CASE(name, value) \
  case value:                         \
    return #name;

PCSTR wmi_cmd_id_name(ULONG id) {
  switch (id) {
    WMI_CMD_ID_LIST(WMI_ID_NAME_CASE)
    default:
      return "UNKNOWN_WMI_CMDID";
  }
}

PCSTR wmi_event_id_name(ULONG id) {
  switch (id) {
    WMI_EVENT_ID_LIST(WMI_ID_NAME_CASE)
    default:
      return "UNKNOWN_WMI_EVENTID";
  }
}

PCSTR wmi_pdev_param_name(ULONG id) {
  switch (id) {
    WMI_PDEV_PARAM_LIST(WMI_ID_NAME_CASE)
    default:
      return "***UNKNOWN***";
  }
}
