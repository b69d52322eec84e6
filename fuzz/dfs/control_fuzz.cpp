// Control requests of the radar-detection instance, as the diagnostic tools hand them in: thresholds, NOL use, the
// debug mask, detection on and off, the NOL listing and a NOL with the entry count the caller claims.
// Input: byte 0 bits 0-1 the domain, bit 2 a 40-MHz channel; then requests, each: the id (one byte), the input size
// and the output size (u16 little-endian each), then the input bytes (as many as the input size, as far as the
// input goes; the rest of the declared size is zeros).
#include <cstring>
#include <vector>

#include "fuzz/dfs/fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_dfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dfsfuzz::Radio& r = dfsfuzz::Radio::Get();
  vkfuzz::Input input;
  if (size < 1) return 0;
  for (auto& c : r.chans) {
    c.ic_flags = dfsfuzz::kDfsChanFlags;
    c.ic_extflags = 0;
  }
  if (data[0] & 4) r.chans[1].ic_flags |= IEEE80211_CHAN_HT40PLUS;
  // A fresh instance per input: whatever the requests leave (NOL entries with their timers) goes with it.
  if (dfs_attach(r.ic) != 0) __builtin_trap();
  dfs_radar_info info;
  ol_if_dfs_build_radar_info(data[0] & 3, &info);
  dfs_radar_enable(r.ic, &info);
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left >= 5) {
    const ULONG id = p[0];
    const size_t insize = p[1] | (p[2] << 8);
    const size_t outsize = p[3] | (p[4] << 8);
    p += 5;
    left -= 5;
    const size_t given = insize < left ? insize : left;
    // Buffers of exactly the declared sizes: a read or write past them is caught.
    std::vector<uint8_t> in(insize ? insize : 1, 0);
    std::memcpy(in.data(), p, given);
    std::vector<uint8_t> out(outsize ? outsize : 1, 0);
    ULONG outlen = static_cast<ULONG>(outsize);
    dfs_control(r.ic, id, insize ? in.data() : nullptr, static_cast<ULONG>(insize), outsize ? out.data() : nullptr,
                &outlen);
    if (outlen > outsize) __builtin_trap();  // a result longer than the caller's buffer
    p += given;
    left -= given;
  }
  dfs_detach(r.ic);
  return 0;
}
