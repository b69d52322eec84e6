// Runs a shell command from a test (the packet analyser, say) and returns what it wrote to its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace vk::test {

inline std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace vk::test
