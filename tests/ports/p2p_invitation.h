// The platform's Invitation Request task that re-invokes a persistent group: to a Wi-Fi Direct device of the air (on
// its listen channel), naming the group by its owner's device address and its SSID.
#pragma once

#include <algorithm>
#include <string>

#include "platform/wdi/wdi_messages.h"
#include "sim/air/p2p_peer.h"

namespace vk::ports_test {

// `ssid` is kept by the caller for the task's life.
inline WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS PersistentGroupInvitation(const vk::air::P2pPeerConfig& peer,
                                                                               UCHAR token, const UCHAR owner[6],
                                                                               std::string& ssid) {
  WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS m{};
  m.FrameType = WDI_P2P_ACTION_FRAME_INVITATION_REQUEST;
  std::copy(peer.device_address.begin(), peer.device_address.end(), m.PeerDeviceAddress);
  m.DialogToken = token;
  m.SendTimeout = 3000;
  m.Present = (1u << 5) | (1u << 7);  // the target device, the invitation
  std::copy(peer.device_address.begin(), peer.device_address.end(), m.TargetDevice.DeviceAddress);
  m.TargetDevice.ListenChannel = peer.listen_channel;
  m.Invitation.InvitationFlags = 1;  // invoke the persistent group
  m.Invitation.GoConfigTimeout = 10;
  m.Invitation.ClientConfigTimeout = 10;
  std::copy(owner, owner + 6, m.Invitation.GroupId.DeviceAddress);
  m.Invitation.GroupId.Ssid = (PUCHAR)ssid.data();
  m.Invitation.GroupId.SsidLength = (ULONG)ssid.size();
  return m;
}

}  // namespace vk::ports_test
