// The Wi-Fi Direct group start parameters (the group owner's channel, possibly the one a peer advertised not long
// ago) and the two private settings of the group-owner channel: the connection-sharing channel and PHY mode, and
// the device's operating channel.
#include "core/log.h"
#include "ports/ap.h"
#include "ports/port.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"
#include "wdi/oid_handlers.h"

namespace {

constexpr ULONG kSmartGoWindowMs = 60000;  // a learned channel is followed this long
// Exclusive bound: modes 0 to 25 pass, 26 and up are refused.
constexpr ULONG kPhyModeCount = 26;
// Length in bytes of the operating channel setting; both the minimum accepted and the exact amount
// handed on.
constexpr ULONG kOperatingChannelSetting = 5;

// Channels 1 to 14 are the 2.4-GHz band (14 is 2484 MHz).
bool Is2GHz(ULONG Channel) { return Channel <= 14; }
// A coarse range test only: 15 to 35 fail here, while a number inside the upper range such as 37
// passes and is left to the radio's channel lookup.
bool ValidIcsChannel(ULONG c) { return (c >= 1 && c <= 14) || (c >= 36 && c <= 169); }

}  // namespace

// Starts from the advertised channel and replaces it with the learned one when that is recent
// enough. RegClass only takes part in the comparison with the learned class, and Country is only
// logged.
VOID MpWfdGroupStartParameters(PMP_PORT Port, const UCHAR Country[3], UCHAR RegClass, UCHAR Channel) {
  static const char kFn[] = "MpWfdGroupStartParameters";
  PADAPTER a = Port->Adapter;
  UCHAR channel = Channel;
  ULONG twoGHz = Is2GHz(channel) ? 1 : 0;
  MP_LOG(MP_DBG_OID, 1, "%s: Port %d, Ad OpChan is Class=%d, Num=%d, country=%x %x %x, derived twoGHzBand=%d\n", kFn,
         Port->PortNumber, RegClass, Channel, Country[0], Country[1], Country[2], twoGHz);
  if (a->EnableSmartGO) {
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    // Time, channel and class are copied under one hold of the lock, so that a writer taking the
    // same lock cannot leave a mix of two choices here.
    NdisAcquireSpinLock(&a->PreferredGoLock);
    const ULONG elapsed = (ULONG)((ULONGLONG)now.QuadPart - a->PreferredGoChoiceTimeMs);
    const UCHAR learned = a->PreferredGoOpChannel, learnedClass = a->PreferredGoOpClass;
    NdisReleaseSpinLock(&a->PreferredGoLock);
    // A zero channel or class means nothing was learned, and an identical pair changes nothing.
    // The window is inclusive: with channel 6 advertised and 36 learned, an age of 60000 ms gives
    // channel 36 and twoGHz 0, while 60001 ms keeps channel 6.
    if (learned != 0 && learnedClass != 0 && (learnedClass != RegClass || learned != Channel) &&
        elapsed <= kSmartGoWindowMs) {
      channel = learned;
      twoGHz = Is2GHz(channel) ? 1 : 0;
      MP_LOG(MP_DBG_OID, 1,
             "%s: Port %d, Ad OpChan updated( %d ms): Class=%d, Num=%d, country=%x %x %x, derived twoGHzBand=%d\n",
             kFn, Port->PortNumber, elapsed, learnedClass, learned, Country[0], Country[1], Country[2], twoGHz);
    }
    // Set even when the advertised channel was kept.
    Port->SmartGoEnabled = 1;
  }
  Ap11SetDesiredChan(Port, channel, twoGHz);
}

// Reads the mode from byte 1 and the channel from byte 2; byte 0 is ignored. The radio is left
// untouched unless every check passes.
NDIS_STATUS MpWfdSetICSChannelPhymode(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG, PULONG Needed) {
  static const char kFn[] = "MpWfdSetICSChannelPhymode";
  if (Length < 3) {
    if (Needed != nullptr) *Needed = 3;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* b = (const UCHAR*)Buffer;
  const ULONG mode = b[1], channel = b[2];
  if (!ValidIcsChannel(channel)) {
    MP_LOG(MP_DBG_OID, 1, "%s SetICSChannel Failure %d\n", kFn, channel);
    return NDIS_STATUS_FAILURE;
  }
  if (mode >= kPhyModeCount) {
    MP_LOG(MP_DBG_OID, 1, "%s SetICSPhymode Failure %d\n", kFn, mode);
    return NDIS_STATUS_FAILURE;
  }
  ieee80211_radio* ic = Port->Scn;
  // Both values can be in range and still not fit together, so the radio must have a channel entry
  // for this exact pair.
  if (ic == nullptr || ieee80211_find_dot11_channel(ic, channel, mode) == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s ERROR: SetICSChannelPhymode phymode = %d, channel = %d, they are not match \n", kFn, mode,
           channel);
    return NDIS_STATUS_FAILURE;
  }
  ic->ic_sap_phymode = mode;
  ic->ic_sap_op_chan = (UCHAR)channel;
  ic->ic_bSetICSChanPyh = 1;
  MP_LOG(MP_DBG_OID, 1, "%s SetICSChannelPhymode phymode = %d, channel = %d \n", kFn, mode, channel);
  return NDIS_STATUS_SUCCESS;
}

// Read and Needed must not be null here, as both are written before the length check.
NDIS_STATUS MpWfdSetOperatingChannel(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed) {
  MP_LOG(MP_DBG_FW_STATS, 1, "%s: Port=%d ********* Set Operating Channel Request **********\n",
         "MpWfdSetOperatingChannel", Port->PortNumber);
  *Read = 0;
  *Needed = kOperatingChannelSetting;
  if (Length < kOperatingChannelSetting) {
    MP_LOG(MP_DBG_OID, 1,
           "Bad length provided for Set p2p Operating Channel Request. Length needed: %d, Length provided: %d\n",
           kOperatingChannelSetting, Length);
    *Read = Length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Bytes beyond the fifth in a longer buffer are not passed on.
  const NDIS_STATUS status = P2pWfd11SetOperatingChannel(Port, (const UCHAR*)Buffer, kOperatingChannelSetting);
  // On failure Read keeps the 0 set above.
  if (status == NDIS_STATUS_SUCCESS) *Read = kOperatingChannelSetting;
  return status;
}
