// The channels of the Wi-Fi Direct roles as the platform hears of them: the group operating channel of a client or
// group-owner port, and the device port's operating channel, listen channel and P2P channel list.
#include <cstring>
#include <vector>

#include "core/log.h"
#include "ports/wfd_device.h"
#include "umac/core/country.h"
#include "umac/core/vap.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

#define IND_LOG(Level, ...) MP_LOG(MP_DBG_INDICATIONS, (Level), __VA_ARGS__)

// The global operating-class table: the third octet of every country string the platform hears from the device.
constexpr UCHAR kGlobalOperatingClasses = 4;

// Generates the message with a header that names only the port and indicates it.
VOID Indicate(PMP_PORT Port, ULONG MessageId, ULONG StatusCode, const VOID* Record, PCSTR Function) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The generator sets buffer and length and leaves room for the header at the front. On failure
  // nothing is indicated and nothing is freed.
  if (WdiGenerateMessage(MessageId, Record, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer) !=
      NDIS_STATUS_SUCCESS) {
    IND_LOG(1, "[ERROR] WDI %s:%d \n", Function, __LINE__);
    return;
  }
  // The reserved bytes are cleared before the port number goes in, so the other header fields go
  // out as zero.
  auto* header = (PWDI_MESSAGE_HEADER)buffer;
  *header = WDI_MESSAGE_HEADER{};
  header->PortId = (USHORT)Port->PortNumber;
  // The message is freed right after this call, so the order of the two must stay.
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)StatusCode, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
}

// Country is exactly three octets and not a terminated string, hence the fixed copy.
WDI_P2P_CHANNEL Channel(const UCHAR Country[3], UCHAR Class, UCHAR Number) {
  WDI_P2P_CHANNEL c{};
  std::memcpy(c.CountryString, Country, 3);
  c.OperatingClass = Class;
  c.ChannelNumber = Number;
  return c;
}

}  // namespace

// Indicates the given channel together with the reason for the report. SwitchKind is 1 when no
// channel switch is pending; after a switch it is 2 for a station vap, 3 for a host AP vap and 0
// for another mode.
VOID P2PWdiIndicateGroupOperatingChannel(PMP_PORT Port, const WDI_P2P_CHANNEL* Channel) {
  WDI_P2P_GROUP_OPERATING_CHANNEL_PARAMETERS p{};
  p.Channel = *Channel;
  p.SwitchKind = 1;
  ieee80211_vap* vap = Port->Vap;
  if (vap != nullptr) {
    // The end of a channel switch sets the mark under the vap's lock, beside other bits of the same word.
    NdisAcquireSpinLock(&vap->iv_lock);
    // Test and clear happen under one hold of the lock, so a finished switch is reported once and
    // a bit set at the same time by another thread is not lost.
    const bool switched = (ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_SWITCH_EVENT_PENDING) != 0;
    ieee80211_vap_word_clear(&vap->iv_flags_ext, IEEE80211_FEXT_SWITCH_EVENT_PENDING);
    NdisReleaseSpinLock(&vap->iv_lock);
    if (switched) p.SwitchKind = vap->iv_opmode == IEEE80211_M_STA ? 2 : vap->iv_opmode == IEEE80211_M_HOSTAP ? 3 : 0;
  }
  Indicate(Port, WDI_MSG_INDICATION_P2P_GROUP_OPERATING_CHANNEL, NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL,
           &p, "P2PWdiIndicateGroupOperatingChannel");
}

// Asks the P2P engine for the country, class and channel of this port's vap and passes them on.
VOID WfdIndicateGroupOpChan(PMP_PORT Port) {
  static const char kFn[] = "WfdIndicateGroupOpChan";
  UCHAR country[3] = {};
  UCHAR reg_class = 0, channel = 0;
  NTSTATUS rc = wlan_p2p_prot_get_chan_info(Port->Scn, Port->Vap, country, &reg_class, &channel);
  // Nothing is indicated on failure, and a pending switch mark stays set for the next successful
  // report, because it is cleared in P2PWdiIndicateGroupOperatingChannel.
  if (rc != 0) {
    IND_LOG(1, "%s: Error: wlan_p2p_prot_client_get_chan_info ret=0x%x.\n", kFn, (ULONG)rc);
    return;
  }
  IND_LOG(1, "%s: indicating WFD_GROUP_OPERATING_CHANNEL: Country=0x%x 0x%x 0x%x, OpClass=%d, Chan=%d\n", kFn,
          country[0], country[1], country[2], reg_class, channel);
  const WDI_P2P_CHANNEL c = Channel(country, reg_class, channel);
  P2PWdiIndicateGroupOperatingChannel(Port, &c);
}

VOID P2pIndicateGroupOpChan(PMP_PORT Port) { WfdIndicateGroupOpChan(Port); }

// Turns the engine's channel list into WDI entries and indicates them with the operating and
// listen channels. ChannelList must point to a p2p_chan_list or be null.
VOID P2PWdiIndicateOpchanAttributes(PMP_PORT Port, UCHAR Country[3], UCHAR OperatingChannel, UCHAR OperatingClass,
                                    UCHAR ListenChannel, UCHAR ListenClass, const void* ChannelList) {
  // This writes into the caller's array, so the caller sees the changed octet afterwards.
  Country[2] = kGlobalOperatingClasses;
  const auto* list = static_cast<const p2p_chan_list*>(ChannelList);
  // A missing list or an impossible class count gives an empty list; the operating and listen
  // channels are still indicated.
  const ULONG classes = list != nullptr && list->reg_classes <= P2P_MAX_REG_CLASSES ? (ULONG)list->reg_classes : 0;
  std::vector<WDI_P2P_CHANNEL_LIST_ENTRY> entries(classes);
  std::vector<ULONG> channels;
  // The entries keep raw pointers into this vector, so it must not reallocate while it is filled.
  // The reserve covers the largest case, as each class adds at most P2P_MAX_REG_CLASS_CHANNELS.
  channels.reserve(classes * P2P_MAX_REG_CLASS_CHANNELS);
  for (ULONG i = 0; i < classes; i++) {
    const p2p_reg_class& r = list->reg_class[i];
    // Too many channels in one class are cut to the maximum, unlike too many classes, which drop
    // the whole list.
    const ULONG n = r.channels <= P2P_MAX_REG_CLASS_CHANNELS ? r.channels : P2P_MAX_REG_CLASS_CHANNELS;
    entries[i].OperatingClass = r.reg_class;
    entries[i].ChannelCount = n;
    // Points at the place where this class's first channel is about to be pushed. With classes of
    // 3 and 5 channels, the second entry starts at index 3.
    entries[i].Channels = channels.data() + channels.size();
    for (ULONG k = 0; k < n; k++) channels.push_back(r.channel[k]);
  }
  WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS p{};
  p.OperatingChannel = Channel(Country, OperatingClass, OperatingChannel);
  std::memcpy(p.ChannelList.CountryString, Country, 3);
  p.ChannelList.Entries = entries.data();
  p.ChannelList.EntryCount = classes;
  p.ListenChannel = Channel(Country, ListenClass, ListenChannel);
  // The parameters point into the local vectors, which therefore have to live until the message
  // has been generated inside this call.
  Indicate(Port, WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES,
           NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, &p, "P2PWdiIndicateOpchanAttributes");
}

VOID WfdIndicateOpchanAttributes(PMP_PORT Port) {
  ieee80211_p2p_prot* prot = P2pWfdDevice(Port)->P2pProtHandle;
  // The list starts zeroed, so a port without an engine handle reports no classes.
  p2p_chan_list list{};
  if (prot != nullptr) wlan_p2p_prot_get_chanlist(prot, &list);
  CHAR iso[4] = {};
  wlan_get_country_iso(Port->Scn, iso);
  UCHAR country[3] = {(UCHAR)iso[0], (UCHAR)iso[1], (UCHAR)iso[2]};
  if (Port->Vap != nullptr)
    IND_LOG(2, "Overwrite country code 3rd octet from 0x%x to 0x%x.\n", country[2], kGlobalOperatingClasses);
  // Applied whether or not there is a vap; the condition above governs just the log line.
  country[2] = kGlobalOperatingClasses;
  // Zero start values mean that a getter which writes nothing leaves channel 0 and class 0 in the
  // report.
  UCHAR op = 0, opClass = 0, listen = 0, listenClass = 0;
  wlan_p2p_prot_get_op_chan(Port->Scn, &op, &opClass);
  wlan_p2p_prot_get_listen_chan(Port->Scn, &listen, &listenClass);
  P2PWdiIndicateOpchanAttributes(Port, country, op, opClass, listen, listenClass, &list);
}
