// The status-name table against the headers that define the codes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "platform/kernel/nt_status.h"
#include "platform/kernel/status_names.h"

namespace {

// name -> value of every "#define <prefix>X ((TYPE)0xV...)" in a header.
std::map<std::string, LONG> Defined(const std::string& header, const std::string& prefix) {
  std::ifstream in(std::string(VK_SOURCE_DIR) + "/" + header);
  EXPECT_TRUE(in.good()) << header;
  std::map<std::string, LONG> codes;
  // The prefix must follow "#define " directly, so a search for STATUS_ passes over NDIS_STATUS_
  // names. Only a cast hex literal in double parentheses matches; a code defined through another
  // name is left out.
  const std::regex line("#define (" + prefix + "[A-Z0-9_]+) \\(\\([A-Z_]+\\)(0x[0-9A-Fa-f]+)L?\\)");
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    // Parsed as unsigned because failure codes have the top bit set: 0xC00000BB becomes a negative
    // LONG, the type the lookups take.
    if (std::regex_search(text, m, line)) codes[m[1]] = (LONG)std::stoul(m[2], nullptr, 16);
  }
  return codes;
}

TEST(StatusNames, EveryDefinedCodeReadsAsItsNameOrAnAliasOfIt) {
  struct Family {
    const char* header;
    const char* prefix;
    PCSTR (*lookup)(LONG);
  };
  for (const Family& f : {Family{"platform/kernel/nt_status.h", "STATUS_", VkNtStatusName},
                          Family{"platform/ndis/ndis.h", "NDIS_STATUS_", VkNdisStatusName}}) {
    std::map<std::string, LONG> codes = Defined(f.header, f.prefix);
    // An unreadable header or a changed define style would leave the map almost empty, and the
    // loop below would pass without checking anything.
    EXPECT_GT(codes.size(), 20u) << f.header;
    for (const auto& [name, value] : codes) {
      // Names may share a value and the lookup returns just one, so the test asks that the
      // returned name be defined in the same header with the same value.
      PCSTR got = f.lookup(value);
      ASSERT_NE(got, nullptr) << name << " has no entry in the table";
      auto it = codes.find(got);
      ASSERT_NE(it, codes.end()) << name << " reads as " << got;
      EXPECT_EQ(it->second, value) << name << " reads as " << got;
    }
  }
}

TEST(StatusNames, TextIsTheCodeThenItsName) {
  struct Case {
    LONG status;
    bool ndis;
    const char* text;
  };
  // The flag decides the name: 0xC00000BB has one in each family. A code without a name gives the
  // bare eight digits, with no trailing space.
  const Case cases[] = {
      {STATUS_NOT_SUPPORTED, false, "0xC00000BB STATUS_NOT_SUPPORTED"},
      {STATUS_NOT_SUPPORTED, true, "0xC00000BB NDIS_STATUS_NOT_SUPPORTED"},
      {STATUS_SUCCESS, false, "0x00000000 STATUS_SUCCESS"},
      {STATUS_TIMEOUT, true, "0x00000102 STATUS_TIMEOUT"},  // NDIS passes kernel codes through
      {(LONG)0xC023002D, true, "0xC023002D NDIS_STATUS_INVALID_PORT"},
      {(LONG)0xC023002D, false, "0xC023002D"},  // no kernel name
      {0x12345678, true, "0x12345678"},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::StatusText(c.status, c.ndis), c.text);
}

}  // namespace
