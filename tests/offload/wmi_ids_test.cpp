// Names of WMI commands, events and radio parameters.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "offload/wmi_ids.h"

namespace {

// Checks the name lookups for WMI commands, events and pdev parameters from two sides. This test
// tries hand-picked ids, including gaps between table entries and the ends of the parameter range,
// where a fixed fallback text must come back. The second test expands the id lists themselves,
// looks each entry up again and checks that nothing repeats.
TEST(WmiIds, NamesAndUnknownIds) {
  struct Case {
    PCSTR (*lookup)(ULONG);
    ULONG id;
    const char* name;
  };
  const Case cases[] = {
      {wmi_cmd_id_name, 0x1, "WMI_INIT_CMDID"},
      {wmi_cmd_id_name, 0x0, "UNKNOWN_WMI_CMDID"},
      {wmi_cmd_id_name, 0x3007, "UNKNOWN_WMI_CMDID"},
      {wmi_cmd_id_name, 0x5009, "WMI_VDEV_INSTALL_KEY_CMDID"},
      {wmi_cmd_id_name, 0x1300a, "WMI_D0_WOW_ENABLE_DISABLE_CMDID"},
      {wmi_cmd_id_name, 0x2c008, "WMI_EXTSCAN_GET_CAPABILITIES_CMDID"},
      {wmi_cmd_id_name, 0x01005002, "UNKNOWN_WMI_CMDID"},  // bits above 23 are part of the comparison
      {wmi_event_id_name, 0x1, "WMI_SERVICE_READY_EVENTID"},
      {wmi_event_id_name, 0x1d010, "UNKNOWN_WMI_EVENTID"},
      {wmi_event_id_name, 0x1d011, "WMI_DIAG_EVENTID"},
      {wmi_event_id_name, 0x2c007, "WMI_EXTSCAN_CAPABILITIES_EVENTID"},
      {wmi_pdev_param_name, 0, "***UNKNOWN***"},
      {wmi_pdev_param_name, 1, "WMI_PDEV_PARAM_TX_CHAIN_MASK"},
      {wmi_pdev_param_name, 55, "WMI_PDEV_PARAM_LED_ENABLE"},
      {wmi_pdev_param_name, 56, "***UNKNOWN***"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.lookup(c.id), c.name) << std::hex << c.id;
}

TEST(WmiIds, EveryTabledIdHasItsOwnName) {
  struct List {
    std::set<ULONG> ids;
    std::set<std::string> names;
    size_t entries = 0;
  } cmds, events, params;
// Builds one lambda per list that records an entry and looks it up at once. The sets drop
// duplicates while entries counts each call, so the later size comparisons fail as soon as an id
// or a name occurs twice.
#define COLLECT(list, lookup)                       \
  [&](ULONG id, const char* name) {                 \
    list.ids.insert(id);                            \
    list.names.insert(name);                        \
    list.entries++;                                 \
    EXPECT_STREQ(lookup(id), name);                 \
  }
  auto cmd = COLLECT(cmds, wmi_cmd_id_name);
  auto event = COLLECT(events, wmi_event_id_name);
  auto param = COLLECT(params, wmi_pdev_param_name);
#undef COLLECT
// #name turns the listed identifier into the expected text, so the test needs no second copy of
// the names.
#define CALL_CMD(name, value) cmd(value, #name);
#define CALL_EVENT(name, value) event(value, #name);
#define CALL_PARAM(name, value) param(value, #name);
  WMI_CMD_ID_LIST(CALL_CMD)
  WMI_EVENT_ID_LIST(CALL_EVENT)
  WMI_PDEV_PARAM_LIST(CALL_PARAM)
  EXPECT_EQ(cmds.entries, 186u);
  EXPECT_EQ(events.entries, 83u);
  EXPECT_EQ(params.entries, 55u);
  EXPECT_EQ(cmds.ids.size(), cmds.entries);
  EXPECT_EQ(cmds.names.size(), cmds.entries);
  EXPECT_EQ(events.names.size(), events.entries);
  EXPECT_EQ(events.ids.size(), events.entries);
  EXPECT_EQ(params.ids.size(), params.entries);
  // A std::set is sorted, so these are the lowest and highest ids. With 55 distinct ids, bounds of
  // 1 and 55 leave no room for a gap.
  EXPECT_EQ(*params.ids.begin(), 1u);
  EXPECT_EQ(*params.ids.rbegin(), 55u);
}

}  // namespace
