// The readers of the key handshakes and of the frames the simulated peers (and the host's supplicant and
// authenticator) take from outside: EAPOL-Key frames through both handshake roles, key data, RSNEs, MAC headers,
// management bodies and protected frames. Nothing may be read past the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "sim/air/dot11.h"
#include "sim/air/wpa_crypto.h"
#include "sim/air/wpa_handshake.h"

using namespace vk::air;

namespace handshake_fuzz {

HandshakeParams Params(uint32_t akm) {
  static const Bytes pmk = PmkFromPassphrase("fuzz passphrase", "fuzz");
  Rsne ap;
  ap.akms = {akm};
  if (akm == kAkmPskSha256) {
    ap.capabilities = kRsnCapMfpCapable;
    ap.group_mgmt_cipher = kCipherBipCmac;
  }
  return HandshakeParams{pmk, {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, akm, RsneElement(ap), RsneElement(ap)};
}

}  // namespace handshake_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace handshake_fuzz;
  static const Bytes key(16, 0x5A);
  vkfuzz::Input input;
  ParseRsne(data, size);
  ParseKeyData(data, size);
  ParseEapolKey(data, size);
  ParseElements(data, size);
  ParseAuth(data, size);
  ParseAssocRequest(false, data, size);
  ParseAssocRequest(true, data, size);
  ParseAssocResponse(data, size);
  if (auto b = ParseBeacon(data, size)) {
    if (auto tim = FindElement(b->elements, kEidTim)) TimHasAid(*tim, 9);
  }
  if (auto f = ParseFrame(data, size)) IsRobustMgmt(*f);
  DescribeFrame(data, size);
  CcmpDecrypt(key, data, size);
  BipVerify(key, data, size);
  for (uint32_t akm : {kAkmPsk, kAkmPskSha256}) {
    Supplicant s(Params(akm), std::array<uint8_t, 32>{1});
    s.Receive(data, size);
    Authenticator a(Params(akm), GroupKey{1, key, 0}, GroupKey{4, key, 0});
    a.Start(std::array<uint8_t, 32>{2});
    a.Receive(data, size);
  }
  return 0;
}
