// What the platform advertises of the local Wi-Fi Direct device (extra IEs, capabilities, device information,
// secondary device types, services and their name prefixes), handed to the P2P engine's device object, and the
// Wi-Fi Display IEs merged into the extra IEs and the P2P action frames.
#include <cstring>

#include "core/log.h"
#include "core/seam_recorder.h"
#include "core/tracked_memory.h"
#include "ports/wfd_device.h"
#include "umac/core/osdev.h"
#include "umac/core/radio.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_prot_module.h"

namespace {

#define ADV_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr ULONG kStoreEntryHeader = 16;  // word, frame-kind mask, word, IE length
constexpr ULONG kWfdKindProbeRequest = 0x2, kWfdKindProbeResponse = 0x4;
constexpr UCHAR kWfdOui[4] = {0x50, 0x6F, 0x9A, 0x0A};

ULONG Word(const UCHAR* At) {
  ULONG v;
  std::memcpy(&v, At, 4);
  return v;
}

NIC_DEV* OsDev(PMP_PORT Port) { return Port->Scn != nullptr ? Port->Scn->ic_osdev : nullptr; }

ieee80211_p2p_prot* Engine(PMP_PORT Port) { return P2pWfdDevice(Port)->P2pProtHandle; }

// The device port with its engine object; other ports are the group-owner and client objects' (not here).
bool IsDevice(PMP_PORT Port) { return Port->PortType == WFDDEV_PORT && Engine(Port) != nullptr; }

NDIS_STATUS Unsupported(PMP_PORT Port, PCSTR What) {
  if (Port->PortType == WFDCLIENT_PORT || Port->PortType == WFDGO_PORT)
    return MpSeamCall("P2pRoleSetAdvertisement", NDIS_STATUS_SUCCESS);
  ADV_LOG(1, "Port(%u): WFD %s config on unsupported port type.\n", Port->PortNumber, What);
  return NDIS_STATUS_FAILURE;
}

// A device type in the P2P attribute form: category and sub-category big-endian, the OUI in order.
VOID PutDeviceType(PUCHAR Out, const WDI_P2P_DEVICE_TYPE& Type) {
  Out[0] = (UCHAR)(Type.CategoryId >> 8);
  Out[1] = (UCHAR)Type.CategoryId;
  std::memcpy(Out + 2, Type.Oui, 4);
  Out[6] = (UCHAR)(Type.SubCategoryId >> 8);
  Out[7] = (UCHAR)Type.SubCategoryId;
}

// Sets the IEs of one frame kind merged with the Wi-Fi Display IEs of the kind.
NDIS_STATUS SetMergedIe(PMP_PORT Port, ULONG AppIeKind, ULONG WfdKind, const UCHAR* Ies, ULONG Length, PCSTR What) {
  static const char kFn[] = "WdiP2pSetAdditionalIEs";
  ULONG merged_len = 0;
  PUCHAR merged = P2pWfdMergeWfdIe(Port, Ies, Length, WfdKind, &merged_len);
  if (merged == nullptr && merged_len != 0) {
    ADV_LOG(1, "[Error] WDI %s: Failed to allocate IE buffer\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  NTSTATUS rc = wlan_p2p_prot_set_app_ie(Engine(Port), AppIeKind, merged, merged != nullptr ? merged_len : 0);
  ieee80211_osdev_free(OsDev(Port), merged);
  if (rc != 0) {
    ADV_LOG(1, "Port(%u): Failed to allocate %d bytes for WFD port\n", Port->PortNumber, merged_len);
    return NDIS_STATUS_RESOURCES;
  }
  ADV_LOG(1, "%s: Port(%u): add IE for %s, len=%d\n", kFn, Port->PortNumber, What, merged_len);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ----- Wi-Fi Display IEs
// ----------------------------------------------------------------------------------------------
PUCHAR P2pWfdGetWfdIeBuffer(PMP_PORT Port, ULONG KindMask, PULONG Length) {
  PADAPTER a = Port->Adapter;
  if (a->WfdIeStore == nullptr || Length == nullptr || a->WfdIeStoreLength < kStoreEntryHeader) return nullptr;
  *Length = 0;
  if (a->WfdDisplayCapable == 0) {
    ADV_LOG(2, "[WFDIE] get wfd ie buf fail, display cap flag is 0\n");
    return nullptr;
  }
  auto* out = (PUCHAR)ieee80211_osdev_zalloc(OsDev(Port), a->WfdIeStoreLength);
  if (out == nullptr) {
    *Length = a->WfdIeStoreLength;
    return nullptr;
  }
  ULONG at = 0, written = 0;
  while (a->WfdIeStoreLength - at >= kStoreEntryHeader) {
    const UCHAR* e = a->WfdIeStore + at;
    const ULONG ie_len = Word(e + 12);
    // An entry whose IE runs past the store ends the walk.
    if (ie_len > a->WfdIeStoreLength - at - kStoreEntryHeader) break;
    if ((Word(e + 4) & KindMask) != 0) {
      std::memcpy(out + written, e + kStoreEntryHeader, ie_len);
      written += ie_len;
    }
    at += kStoreEntryHeader + ie_len;
  }
  *Length = written;
  ADV_LOG(2, "[WFDIE] get wfd buf %x len = %d\n", KindMask, written);
  return out;
}

PUCHAR P2pWfdMergeWfdIe(PMP_PORT Port, const UCHAR* Ies, ULONG Length, ULONG KindMask, PULONG OutLength) {
  if (Ies == nullptr || Length == 0 || OutLength == nullptr) return nullptr;
  ULONG wfd_len = 0;
  PUCHAR wfd = P2pWfdGetWfdIeBuffer(Port, KindMask, &wfd_len);
  if (wfd == nullptr && wfd_len != 0) {
    *OutLength = wfd_len;
    return nullptr;
  }
  const ULONG total = Length + (wfd != nullptr ? wfd_len : 0);
  *OutLength = total;
  auto* merged = (PUCHAR)ieee80211_osdev_zalloc(OsDev(Port), total);
  if (merged == nullptr) {
    ieee80211_osdev_free(OsDev(Port), wfd);
    return nullptr;
  }
  ADV_LOG(2, "[WFDIE] append wfd buf %x len = %d to ms buf %x len = %d\n", KindMask, wfd_len, KindMask, Length);
  std::memcpy(merged, Ies, Length);
  if (wfd != nullptr && wfd_len != 0) std::memcpy(merged + Length, wfd, wfd_len);
  ieee80211_osdev_free(OsDev(Port), wfd);
  return merged;
}

const UCHAR* GetWfdIeFromMsIe(const UCHAR* Ies, ULONG Length, PULONG OutLength) {
  if (Ies == nullptr || OutLength == nullptr || Length < 15) return nullptr;
  *OutLength = 0;
  for (ULONG at = 0; Length - at > 5;) {
    const UCHAR id = Ies[at], len = Ies[at + 1];
    // A found IE lies inside the list.
    if (id == 0xDD && std::memcmp(Ies + at + 2, kWfdOui, 4) == 0 && at + 2u + len <= Length) {
      *OutLength = len + 2u;
      ADV_LOG(2, "GetWfdIeFromMsIe len(%d)\n", *OutLength);
      return Ies + at;
    }
    at += 2u + len;
    if (at >= Length) break;
  }
  return nullptr;
}

// ----- Setters
// ----------------------------------------------------------------------------------------------------------
NDIS_STATUS WdiP2pSetAdditionalIEs(PMP_PORT Port, const WDI_P2P_ADDITIONAL_IES* Ies) {
  if (!IsDevice(Port)) return Unsupported(Port, "additional IE");
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Ies->Present & (1u << 1))
    status = SetMergedIe(Port, P2P_APP_IE_PROBE_RESP, kWfdKindProbeResponse, Ies->ProbeResponseIes,
                         Ies->ProbeResponseIesLength, "ProbeResp");
  if (status == NDIS_STATUS_SUCCESS && (Ies->Present & (1u << 2)))
    status = SetMergedIe(Port, P2P_APP_IE_PROBE_REQ, kWfdKindProbeRequest, Ies->ProbeRequestIes,
                         Ies->ProbeRequestIesLength, "ProbeReq");
  return status;
}

NDIS_STATUS WdiP2pSetDeviceCapability(PMP_PORT Port, const WDI_P2P_DEVICE_CAPABILITY* Capability) {
  if (!IsDevice(Port)) return Unsupported(Port, "device capability");
  wlan_p2p_prot_set_param(Engine(Port), WLAN_P2P_PROT_DEVICE_CAPABILITY, Capability->DeviceCapabilityBitmap);
  wlan_p2p_prot_set_param(Engine(Port), WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, Capability->SecondValue);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetDeviceInfo(PMP_PORT Port, const WDI_P2P_DEVICE_INFO* Info) {
  if (!IsDevice(Port)) return Unsupported(Port, "device type");
  const UCHAR* d = Info->DeviceAddress;
  ADV_LOG(2, "Port(%u): WFD Device address(%0x:%0x:%0x:%0x:%0x:%0x)\n", Port->PortNumber, d[0], d[1], d[2], d[3], d[4],
          d[5]);
  if (Info->ConfigMethods & 0x0008) ADV_LOG(2, "Port(%u): ConfigMethods has DISPLAY.\n", Port->PortNumber);
  if (Info->ConfigMethods & 0x0100) ADV_LOG(2, "Port(%u): ConfigMethods has KEYPAD.\n", Port->PortNumber);
  if (Info->ConfigMethods & 0x0080) ADV_LOG(2, "Port(%u): ConfigMethods has PUSHBUTTON.\n", Port->PortNumber);
  wlan_p2p_prot_set_param(Engine(Port), WLAN_P2P_PROT_CONFIG_METHODS, Info->ConfigMethods);
  UCHAR type[P2P_WFD_DEVICE_TYPE_LEN];
  PutDeviceType(type, Info->PrimaryDeviceType);
  wlan_p2p_prot_set_param_array(Engine(Port), WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, type, sizeof(type));
  wlan_p2p_prot_set_param_array(Engine(Port), WLAN_P2P_PROT_DEVICE_NAME, Info->DeviceName, Info->DeviceNameLength);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetGroupOwnerCapability(PMP_PORT Port, const WDI_P2P_GO_CAPABILITY* Capability) {
  if (!IsDevice(Port)) return Unsupported(Port, "group capability");
  ADV_LOG(2, "%s: Port=%u: groupCap=0x%x, uMaximumGroupLimit=%d.\n", "WdiP2pSetGroupOwnerCapability", Port->PortNumber,
          Capability->GroupCapabilityBitmap, Capability->uMaximumGroupLimit);
  wlan_p2p_prot_set_param(Engine(Port), WLAN_P2P_PROT_GROUP_CAPABILITY, Capability->GroupCapabilityBitmap);
  wlan_p2p_prot_set_param(Engine(Port), WLAN_P2P_PROT_MAX_GROUP_LIMIT, Capability->uMaximumGroupLimit);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetSecondDeviceTypes(PMP_PORT Port, const WDI_P2P_SECONDARY_DEVICE_TYPES* Types) {
  if (!IsDevice(Port)) return Unsupported(Port, "device type");
  const ULONG count = Types->Count;
  PUCHAR list = nullptr;
  if (count != 0) {
    list = (PUCHAR)ieee80211_osdev_zalloc(OsDev(Port), count * P2P_WFD_DEVICE_TYPE_LEN);
    if (list == nullptr) return NDIS_STATUS_FAILURE;
    for (ULONG i = 0; i < count; i++) PutDeviceType(list + i * P2P_WFD_DEVICE_TYPE_LEN, Types->Types[i]);
  }
  // The engine takes the list over; a list it refuses stays ours to free.
  if (wlan_p2p_prot_set_param_array(Engine(Port), WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, list,
                                    count * P2P_WFD_DEVICE_TYPE_LEN) != 0) {
    ADV_LOG(1, "Port(%u): wlan_p2p_client_set_param_array ret error=0x%x.\n", Port->PortNumber, NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(OsDev(Port), list);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetAdvertisedServices(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services) {
  static const char kFn[] = "WdiP2pSetAdvertisedServices";
  if (!IsDevice(Port)) return Unsupported(Port, "device type");
  const WDI_P2P_SERVICE_LIST& in = Services->Services;
  p2p_service_block* block = nullptr;
  ULONG size = 0;
  if (in.Count == 0) {
    ADV_LOG(1, "[Warning] WDI %s:%d No Service Entry. to Clear cached Services\n", kFn, __LINE__);
  } else {
    size = (ULONG)offsetof(p2p_service_block, entries) + in.Count * (ULONG)sizeof(p2p_service_entry);
    for (ULONG i = 0; i < in.Count; i++) size += in.Entries[i].NameLength + in.Entries[i].ServiceInformationLength;
    block = (p2p_service_block*)ieee80211_osdev_zalloc(OsDev(Port), size);
    if (block == nullptr) return NDIS_STATUS_FAILURE;
    block->count = (uint16_t)in.Count;
    PUCHAR text = (PUCHAR)&block->entries[in.Count];
    for (ULONG i = 0; i < in.Count; i++) {
      const WDI_P2P_SERVICE_ENTRY& s = in.Entries[i];
      p2p_service_entry& e = block->entries[i];
      e.adv_id = s.AdvertisementId;
      e.config_methods = s.ConfigMethods;
      std::memcpy(e.name_hash, s.NameHash, 6);
      e.name_len = (uint8_t)s.NameLength;  // the message library holds names to 255 bytes
      e.info_len = (uint16_t)s.ServiceInformationLength;
      e.name = text;
      std::memcpy(text, s.Name, s.NameLength);
      text += s.NameLength;
      e.info = text;
      if (s.ServiceInformationLength != 0) std::memcpy(text, s.ServiceInformation, s.ServiceInformationLength);
      text += s.ServiceInformationLength;
      ADV_LOG(2, "%s: Port(%u): srv advID 0x%08d methods 0x%04x nameLen %d srvLen %d\n", kFn, Port->PortNumber,
              e.adv_id, e.config_methods, e.name_len, e.info_len);
    }
  }
  if (wlan_p2p_prot_set_param_array(Engine(Port), WLAN_P2P_PROT_ADVERTISED_SERVICES, block, size) != 0) {
    ADV_LOG(1, "%s: Port(%u): wlan_p2p_prot_set_param_array returns err=0x%x.\n", kFn, Port->PortNumber,
            NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(OsDev(Port), block);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetAdvertisedServicePrefixNames(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services) {
  static const char kFn[] = "WdiP2pSetAdvertisedServicePrefixNames";
  if (!IsDevice(Port)) return Unsupported(Port, "device type");
  const WDI_P2P_SERVICE_PREFIX_LIST& in = Services->Prefixes;
  p2p_prefix_block* block = nullptr;
  ULONG size = 0;
  if (in.Count == 0) {
    ADV_LOG(1, "[Warning] WDI %s:%d No prefix entry. To clear cached prefix names\n", kFn, __LINE__);
  } else {
    size = (ULONG)offsetof(p2p_prefix_block, entries) + in.Count * (ULONG)sizeof(p2p_prefix_entry);
    for (ULONG i = 0; i < in.Count; i++) size += in.Entries[i].NameLength;
    block = (p2p_prefix_block*)ieee80211_osdev_zalloc(OsDev(Port), size);
    if (block == nullptr) return NDIS_STATUS_FAILURE;
    block->count = (uint16_t)in.Count;
    PUCHAR text = (PUCHAR)&block->entries[in.Count];
    for (ULONG i = 0; i < in.Count; i++) {
      p2p_prefix_entry& e = block->entries[i];
      std::memcpy(e.hash, in.Entries[i].NameHash, 6);
      e.len = (uint8_t)in.Entries[i].NameLength;
      e.prefix = text;
      std::memcpy(text, in.Entries[i].Name, in.Entries[i].NameLength);
      text += in.Entries[i].NameLength;
    }
  }
  if (wlan_p2p_prot_set_param_array(Engine(Port), WLAN_P2P_PROT_SERVICE_PREFIX_NAMES, block, size) != 0) {
    ADV_LOG(1, "%s: Port(%u): wlan_p2p_prot_set_param_array returns err=0x%x.\n", kFn, Port->PortNumber,
            NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(OsDev(Port), block);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}
