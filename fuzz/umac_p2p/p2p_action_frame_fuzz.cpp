// Received action frames: the public and vendor-specific P2P headers, the dialog-token tracker and the body parse.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"

// Byte 0 sets logging; the rest is one frame, offered to both header parsers whatever the first
// one returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2pfuzz::Init();
  vkfuzz::Input input;
  if (size < 1) return 0;
  ieee80211_vap vap = p2pfuzz::Vap(data[0]);
  // An exact-size copy, so the sanitizer can catch reads past the frame; a one-byte input gives an
  // empty frame.
  std::vector<uint8_t> frame(data + 1, data + size);
  uint8_t subtype = 0, token = 0;
  if (ieee80211_parse_p2p_action_frame_type_and_dialog_token(&vap, frame.data(), frame.size(), &subtype, &token)) {
    // Static, so its contents carry over from one input to the next.
    static p2p_dialog_token_entry table[P2P_DIALOG_TOKEN_ENTRIES];
    ieee80211_check_p2p_dialog_token(&vap, table, frame.data(), subtype, token);
    ieee80211_p2p_parsed_ie parsed;
    // Relies on the header check having refused frames under 31 bytes: at 30 the length would
    // wrap.
    ieee80211_p2p_parse(nullptr, &vap, frame.data() + 31, frame.size() - 31, &parsed);
    ieee80211_p2p_parse_free(&parsed);
  }
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  if (ieee80211_parse_p2p_vender_specific_action_frame(&vap, frame.data(), frame.size(), &subtype, &body, &body_len,
                                                       &token)) {
    ieee80211_p2p_parsed_ie parsed;
    // The free below reads this record whatever the parse returned, so it must not hold stack
    // garbage.
    memset(&parsed, 0, sizeof(parsed));
    ieee80211_p2p_parse_ies(nullptr, &vap, body, body_len, &parsed);
    ieee80211_p2p_parse_free(&parsed);
  }
  return 0;
}
