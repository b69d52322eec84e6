// The demonstration's OID exchange.
#include "sim/host/wdi_demo.h"

#include <cstdio>

#include "platform/kernel/status_names.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/host/wdi_peer.h"
#include "wdi/wdi_control.h"

namespace vk::host {

namespace {
// Pads to at least eight hex digits, so 0x10107 prints as 0x00010107; a wider value prints in
// full, and even 16 digits fit the buffer.
std::string DemoHex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%08llX", (unsigned long long)v);
  return b;
}
std::string Status(NDIS_STATUS s) { return vk::StatusText(s, true); }
}  // namespace

// Returns the number of mismatches, so 0 means every check held; a missing registration or adapter
// context also gives 1, before anything is sent. driverTrace is called untested, so it must hold a
// callable.
int RunWdiOidExchange(NDIS_HANDLE adapterContext, const SayFn& say, const std::function<void()>& driverTrace) {
  auto reg = ndis::CurrentRegistration();
  if (!reg || adapterContext == nullptr) {
    say("platform", "no adapter to send OIDs to");
    return 1;
  }
  WdiPeer peer(adapterContext, reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
  int wrong = 0;
  size_t shown = 0;
  // The shown index outlives each call, so an indication is printed once, after the exchange that
  // first reveals it.
  auto showIndications = [&] {
    for (; shown < peer.Indications().size(); shown++) say("driver", "indication " + WdiPeer::Describe(peer.Indications()[shown]));
  };
  // The send is an argument, so it has finished before this body runs and driverTrace comes after
  // the driver's work. Only the answer's own status is judged; the header status is just printed.
  auto expect = [&](const std::string& what, const WdiAnswer& a, NDIS_STATUS expected) {
    driverTrace();
    say("driver", what + " -> " + Status(a.status) + "; header status " + Status(a.header.Status) +
                      ", transaction " + std::to_string(a.header.TransactionId) + ", " +
                      std::to_string(a.bytesWritten) + " bytes written");
    showIndications();
    wrong += a.status != expected;
  };

  say("platform", "WDI task DELETE_PEER_STATE, OID " + DemoHex(OID_WDI_TASK_DELETE_PEER_STATE) +
                      " (outside the driver's command table)");
  expect("DELETE_PEER_STATE", peer.Send(OID_WDI_TASK_DELETE_PEER_STATE, 0), NDIS_STATUS_NOT_SUPPORTED);

  say("platform", "WDI task SCAN, OID " + DemoHex(OID_WDI_TASK_SCAN) +
                      ", addressed to the adapter (port 0xFFFF) with one SSID and two channels");
  WDI_SCAN_PARAMETERS scan{};
  // No terminator is stored, so sizeof gives the SSID length of 4.
  UCHAR ssid[] = {'h', 'o', 'm', 'e'};
  WDI_SSID_ENTRY entry{ssid, sizeof(ssid)};
  ULONG channels[] = {1, 6};
  scan.Ssids = &entry;
  scan.SsidCount = 1;
  scan.Channels = channels;
  scan.ChannelCount = 2;
  expect("SCAN on the adapter", peer.SendMessage(OID_WDI_TASK_SCAN, 0xFFFF, &scan), NDIS_STATUS_INVALID_PORT);

  say("platform", "WDI task CREATE_PORT, OID " + DemoHex(OID_WDI_TASK_CREATE_PORT) + ", in a 15-byte buffer");
  WdiAnswer shortAnswer = peer.Send(OID_WDI_TASK_CREATE_PORT, 0xFFFF, {}, false, 15);
  expect("CREATE_PORT (short buffer)", shortAnswer, NDIS_STATUS_BUFFER_OVERFLOW);

  say("platform", "direct OID TASK_OPEN, OID " + DemoHex(OID_WDI_TASK_OPEN) + " (not one of the four direct OIDs)");
  expect("direct TASK_OPEN", peer.Send(OID_WDI_TASK_OPEN, 0, {}, true), NDIS_STATUS_NOT_SUPPORTED);

  const ULONG kLinkSpeed = 0x00010107;  // OID_GEN_LINK_SPEED
  say("platform", "query OID_GEN_LINK_SPEED, OID " + DemoHex(kLinkSpeed) + ", on port 5");
  std::vector<uint8_t> speed(8);
  // A plain OID yields a bare status rather than a WdiAnswer, so the trace, print and count steps
  // of expect are repeated by hand.
  NDIS_STATUS s = peer.SendPlain(NdisRequestQueryInformation, kLinkSpeed, 5, &speed);
  driverTrace();
  say("driver", "OID_GEN_LINK_SPEED on port 5 -> " + Status(s));
  wrong += s != NDIS_STATUS_INVALID_PORT;

  say("platform", "the host-target transport reports that the firmware stalled");
  // This calls straight into the driver, so the context must really be its PADAPTER.
  NDIS_STATUS stall = MpWdiIndicateFwStall(static_cast<PADAPTER>(adapterContext));
  driverTrace();
  say("driver", "firmware-stall indication sent: " + Status(stall));
  showIndications();
  // The empty test must come first, since back() needs an element. The stall has to be the newest
  // indication; its returned status is printed but not counted.
  wrong += peer.Indications().empty() || peer.Indications().back().code != NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED;

  for (const auto& p : peer.Problems()) say("platform", "problem: " + p);
  // Each problem the peer noted adds one, so the result can be nonzero even when every status
  // matched.
  wrong += (int)peer.Problems().size();
  return wrong;
}

}  // namespace vk::host
