// What the platform advertises of the local Wi-Fi Direct device (extra IEs, capabilities, device information,
// secondary device types, services and their name prefixes), handed to the P2P engine's device object, and the
// Wi-Fi Display IEs merged into the extra IEs and the P2P action frames.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/ap.h"
#include "ports/p2p_client.h"
#include "ports/wfd_device.h"
#include "umac/core/osdev.h"
#include "umac/core/radio.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_prot_module.h"

namespace {

#define ADV_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

// A store entry's IE bytes follow this header directly, so the next entry starts at 16 plus the IE
// length.
constexpr ULONG kStoreEntryHeader = 16;  // word, frame-kind mask, word, IE length
// Bits tested against an entry's frame-kind mask, so one entry can serve several kinds: a mask of
// 0x5 matches both beacon and probe response.
constexpr ULONG kWfdKindBeacon = 0x1, kWfdKindProbeRequest = 0x2, kWfdKindProbeResponse = 0x4;
// Compared with the four bytes that follow an element's id and length when searching a list.
constexpr UCHAR kWfdOui[4] = {0x50, 0x6F, 0x9A, 0x0A};

// Copies the bytes instead of casting the pointer, because IE lengths are arbitrary and an entry
// can start at an unaligned offset: a 5-byte IE in the first entry puts the second at 21.
ULONG Word(const UCHAR* At) {
  ULONG v;
  std::memcpy(&v, At, 4);
  return v;
}

// The device object is dereferenced unchecked, so callers first establish that the port is a
// WFDDEV_PORT.
ieee80211_p2p_prot* Engine(PMP_PORT Port) { return P2pWfdDevice(Port)->P2pProtHandle; }

// The object an advertisement part goes to: the device port's engine, the group owner's or the client's object.
enum Target { kNone = -1, kDevice = 0, kGroupOwner = 1, kClient = 2 };
// A part's parameter identifier per target (-1: the target has no such parameter).
struct PartIds {
  // Indexed by Target, so the initializers below must keep the order device, group owner, client.
  // kNone is -1 and must never be used as an index.
  int id[3];
};
constexpr PartIds kDeviceCapabilityIds = {{WLAN_P2P_PROT_DEVICE_CAPABILITY, 9, 5}};
constexpr PartIds kDeviceCapabilityAuxIds = {{WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, 11, 6}};
constexpr PartIds kConfigMethodsIds = {{WLAN_P2P_PROT_CONFIG_METHODS, 8, 4}};
constexpr PartIds kPrimaryTypeIds = {{WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, 6, 2}};
constexpr PartIds kDeviceNameIds = {{WLAN_P2P_PROT_DEVICE_NAME, 13, 7}};
// The device engine has no such parameter, which is why WdiP2pSetDeviceInfo returns before the
// address step on a device port.
constexpr PartIds kDeviceAddressIds = {{-1, 14, 8}};
// Group parameters have no client identifier, so a client port is turned away by Supported.
constexpr PartIds kGroupCapabilityIds = {{WLAN_P2P_PROT_GROUP_CAPABILITY, 10, -1}};
constexpr PartIds kMaxGroupLimitIds = {{WLAN_P2P_PROT_MAX_GROUP_LIMIT, 12, -1}};
constexpr PartIds kSecondaryTypesIds = {{WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, 7, 3}};
constexpr PartIds kServicesIds = {{WLAN_P2P_PROT_ADVERTISED_SERVICES, 15, 9}};
constexpr PartIds kPrefixesIds = {{WLAN_P2P_PROT_SERVICE_PREFIX_NAMES, 16, 10}};

// A port of the right type whose engine or P2P object does not exist yet also yields kNone. The
// setters therefore fail early instead of passing a null handle on.
Target TargetOf(PMP_PORT Port) {
  switch (Port->PortType) {
    case WFDDEV_PORT: return Engine(Port) != nullptr ? kDevice : kNone;
    case WFDGO_PORT: return MP_GET_AP(Port)->P2pGoHandle != nullptr ? kGroupOwner : kNone;
    case WFDCLIENT_PORT: return P2pClientOf(Port)->P2pClientHandle != nullptr ? kClient : kNone;
    default: return kNone;
  }
}

// The target of the port when it has the part, else kNone with "Port(%u): WFD <what> config on unsupported port
// type." logged.
Target Supported(PMP_PORT Port, const PartIds& Part, PCSTR What) {
  const Target t = TargetOf(Port);
  // The kNone test has to come first, since it guards the array index that follows.
  if (t != kNone && Part.id[t] >= 0) return t;
  ADV_LOG(1, "Port(%u): WFD %s config on unsupported port type.\n", Port->PortNumber, What);
  return kNone;
}

// Identifiers are cast to unsigned without a check, so a -1 entry would go out as 0xFFFFFFFF.
// Callers must have had the target accepted by Supported, for this part or for one with the same
// targets.
NTSTATUS SetParam(PMP_PORT Port, Target T, const PartIds& Part, ULONG Value) {
  switch (T) {
    case kDevice: return wlan_p2p_prot_set_param(Engine(Port), (uint32_t)Part.id[kDevice], Value);
    case kGroupOwner: return wlan_p2p_go_set_param(MP_GET_AP(Port)->P2pGoHandle, (uint32_t)Part.id[kGroupOwner], Value);
    case kClient:
      return wlan_p2p_client_set_param(P2pClientOf(Port)->P2pClientHandle, (uint32_t)Part.id[kClient], Value);
    default: return STATUS_INVALID_PARAMETER;
  }
}

// Same precondition as SetParam. Who owns Buffer afterwards depends on the parameter: the list
// setters hand over heap blocks on success, while the device information setter passes buffers
// that stay its own.
NTSTATUS SetArray(PMP_PORT Port, Target T, const PartIds& Part, PVOID Buffer, ULONG Length) {
  switch (T) {
    case kDevice: return wlan_p2p_prot_set_param_array(Engine(Port), (uint32_t)Part.id[kDevice], Buffer, Length);
    case kGroupOwner:
      return wlan_p2p_go_set_param_array(MP_GET_AP(Port)->P2pGoHandle, (uint32_t)Part.id[kGroupOwner], (uint8_t*)Buffer,
                                         Length);
    case kClient:
      return wlan_p2p_client_set_param_array(P2pClientOf(Port)->P2pClientHandle, (uint32_t)Part.id[kClient], Buffer,
                                             Length);
    default: return STATUS_INVALID_PARAMETER;
  }
}

// A device type in the P2P attribute form: category and sub-category big-endian, the OUI in order.
VOID PutDeviceType(PUCHAR Out, const WDI_P2P_DEVICE_TYPE& Type) {
  // Writes exactly 8 bytes. For example, category 0x0102 and sub-category 0x0304 give 01 02, the
  // four OUI bytes, then 03 04. The shifts make the result independent of the host's byte order.
  Out[0] = (UCHAR)(Type.CategoryId >> 8);
  Out[1] = (UCHAR)Type.CategoryId;
  std::memcpy(Out + 2, Type.Oui, 4);
  Out[6] = (UCHAR)(Type.SubCategoryId >> 8);
  Out[7] = (UCHAR)Type.SubCategoryId;
}

// Sets the IEs of one frame kind merged with the Wi-Fi Display IEs of the kind.
// The device port hands them to its engine, the group owner and the client set them as the vap's own elements.
NDIS_STATUS SetMergedIe(PMP_PORT Port, ULONG AppIeKind, ULONG WfdKind, const UCHAR* Ies, ULONG Length, PCSTR What) {
  static const char kFn[] = "WdiP2pSetAdditionalIEs";
  ULONG merged_len = 0;
  PUCHAR merged = P2pWfdMergeWfdIe(Port, Ies, Length, WfdKind, &merged_len);
  // A null result alone is no failure: an empty platform list gives null with length 0, while a
  // failed allocation gives null with a nonzero length. This test relies on merged_len having been
  // preset to 0.
  if (merged == nullptr && merged_len != 0) {
    ADV_LOG(1, "[Error] WDI %s: Failed to allocate IE buffer\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  const ULONG len = merged != nullptr ? merged_len : 0;
  // The caller must have checked the port with TargetOf, because neither the engine handle nor the
  // vap is tested here.
  NTSTATUS rc = Port->PortType == WFDDEV_PORT ? wlan_p2p_prot_set_app_ie(Engine(Port), AppIeKind, merged, len)
                                              : wlan_mlme_set_appie(Port->Vap, AppIeKind, merged, len);
  // The merged buffer is freed whether or not the call succeeded, so ownership stays here, unlike
  // the lists passed through SetArray.
  ieee80211_osdev_free(P2pWfdOsDev(Port), merged);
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
  // This exit leaves *Length untouched, so callers must preset it to 0 or they may mistake an
  // absent store for a failed allocation.
  if (a->WfdIeStore == nullptr || Length == nullptr || a->WfdIeStoreLength < kStoreEntryHeader) return nullptr;
  *Length = 0;
  if (a->WfdDisplayCapable == 0) {
    ADV_LOG(2, "[WFDIE] get wfd ie buf fail, display cap flag is 0\n");
    return nullptr;
  }
  // The whole store's length is a sufficient upper bound, because the output holds a subset of the
  // entries without their headers.
  auto* out = (PUCHAR)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), a->WfdIeStoreLength);
  if (out == nullptr) {
    *Length = a->WfdIeStoreLength;
    return nullptr;
  }
  ULONG at = 0, written = 0;
  // The unsigned subtraction cannot wrap, since the length check below keeps `at` within the
  // store. In a 60-byte store, a first IE of 20 bytes moves `at` to 36; the 24 bytes left can hold
  // another header and an IE of up to 8 bytes.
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

// Returns a new buffer, owned by the caller, with the platform's IEs first and the matching Wi-Fi
// Display IEs after them: 30 bytes plus 12 give 42, the second part starting at offset 30. On a
// failed allocation it returns null with *OutLength nonzero.
PUCHAR P2pWfdMergeWfdIe(PMP_PORT Port, const UCHAR* Ies, ULONG Length, ULONG KindMask, PULONG OutLength) {
  // *OutLength is not written here, so the caller's preset 0 is what marks this case as empty and
  // not failed.
  if (Ies == nullptr || Length == 0 || OutLength == nullptr) return nullptr;
  ULONG wfd_len = 0;
  PUCHAR wfd = P2pWfdGetWfdIeBuffer(Port, KindMask, &wfd_len);
  // Only a failed allocation ends the merge. A missing store or a cleared display flag leaves wfd
  // null with length 0, and the platform's IEs are copied alone.
  if (wfd == nullptr && wfd_len != 0) {
    *OutLength = wfd_len;
    return nullptr;
  }
  const ULONG total = Length + (wfd != nullptr ? wfd_len : 0);
  *OutLength = total;
  auto* merged = (PUCHAR)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), total);
  if (merged == nullptr) {
    ieee80211_osdev_free(P2pWfdOsDev(Port), wfd);
    return nullptr;
  }
  ADV_LOG(2, "[WFDIE] append wfd buf %x len = %d to ms buf %x len = %d\n", KindMask, wfd_len, KindMask, Length);
  std::memcpy(merged, Ies, Length);
  if (wfd != nullptr && wfd_len != 0) std::memcpy(merged + Length, wfd, wfd_len);
  ieee80211_osdev_free(P2pWfdOsDev(Port), wfd);
  return merged;
}

// Finds the first Wi-Fi Display element and returns a pointer into Ies, with *OutLength covering
// the two header bytes as well. Nothing is allocated, so the result must not be freed and is valid
// only as long as the list. Lists shorter than 15 bytes return null with *OutLength unchanged.
const UCHAR* GetWfdIeFromMsIe(const UCHAR* Ies, ULONG Length, PULONG OutLength) {
  if (Ies == nullptr || OutLength == nullptr || Length < 15) return nullptr;
  *OutLength = 0;
  // More than 5 bytes must remain, because the id, the length and the four compared bytes take 6.
  for (ULONG at = 0; Length - at > 5;) {
    const UCHAR id = Ies[at], len = Ies[at + 1];
    // A found IE lies inside the list.
    if (id == 0xDD && std::memcmp(Ies + at + 2, kWfdOui, 4) == 0 && at + 2u + len <= Length) {
      *OutLength = len + 2u;
      ADV_LOG(2, "GetWfdIeFromMsIe len(%d)\n", *OutLength);
      return Ies + at;
    }
    // Steps over the id, length and body. With `at` 5 and a body of 10 the next element is at 17;
    // in a 17-byte list the following check stops there, before Length - at could wrap on a body
    // that overruns the list.
    at += 2u + len;
    if (at >= Length) break;
  }
  return nullptr;
}

// ----- Setters
// ----------------------------------------------------------------------------------------------------------
NDIS_STATUS WdiP2pSetAdditionalIEs(PMP_PORT Port, const WDI_P2P_ADDITIONAL_IES* Ies) {
  static const char kFn[] = "WdiP2pSetAdditionalIEs";
  const Target t = TargetOf(Port);
  if (t == kNone) {
    ADV_LOG(1, "Port(%u): WFD additional IE config on unsupported port type.\n", Port->PortNumber);
    return NDIS_STATUS_FAILURE;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (t == kGroupOwner && (Ies->Present & (1u << 0))) {
    // The beacon's elements; a Wi-Fi Display element among them also answers association requests.
    ULONG merged_len = 0;
    PUCHAR merged = P2pWfdMergeWfdIe(Port, Ies->BeaconIes, Ies->BeaconIesLength, kWfdKindBeacon, &merged_len);
    if (merged == nullptr && merged_len != 0) {
      ADV_LOG(1, "[Error] WDI %s: Failed to allocate IE buffer\n", kFn);
      return NDIS_STATUS_RESOURCES;
    }
    const ULONG len = merged != nullptr ? merged_len : 0;
    NTSTATUS rc = wlan_mlme_set_appie(Port->Vap, IEEE80211_FRAME_TYPE_BEACON, merged, len);
    ULONG wfd_len = 0;
    // The search runs over the merged list, so the element may come from the platform or from the
    // store. The platform's bytes come first, so its element wins if both have one.
    const UCHAR* wfd = merged != nullptr ? GetWfdIeFromMsIe(merged, len, &wfd_len) : nullptr;
    if (wfd != nullptr) {
      ADV_LOG(2, "wlan_mlme_set_appie GO port Assoc Resp   ielen(%d)\n", wfd_len);
      rc = wlan_mlme_set_appie(Port->Vap, IEEE80211_FRAME_TYPE_ASSOCRESP, wfd, wfd_len);
    }
    // Freed only now because wfd points into this buffer.
    ieee80211_osdev_free(P2pWfdOsDev(Port), merged);
    if (rc != 0) {
      ADV_LOG(1, "Port(%u): Failed to allocate %d bytes for WFD GO port\n", Port->PortNumber, len);
      return NDIS_STATUS_RESOURCES;
    }
    ADV_LOG(1, "%s: Port(%u): add IE for Beacon, len=%d\n", kFn, Port->PortNumber, len);
    // The beacon template is updated after the new elements are set; without a bss node there is
    // nothing to pass.
    if (Port->Vap->iv_bss != nullptr) ieee80211_beacon_template_update(Port->Vap->iv_bss);
  }
  if (t != kClient && (Ies->Present & (1u << 1)))
    status = SetMergedIe(Port, IEEE80211_FRAME_TYPE_PROBERESP, kWfdKindProbeResponse, Ies->ProbeResponseIes,
                         Ies->ProbeResponseIesLength, "ProbeResp");
  // The probe request part is tried only if the probe response part succeeded or was not asked
  // for.
  if (status == NDIS_STATUS_SUCCESS && t != kGroupOwner && (Ies->Present & (1u << 2)))
    status = SetMergedIe(Port, IEEE80211_FRAME_TYPE_PROBEREQ, kWfdKindProbeRequest, Ies->ProbeRequestIes,
                         Ies->ProbeRequestIesLength, "ProbeReq");
  return status;
}

NDIS_STATUS WdiP2pSetDeviceCapability(PMP_PORT Port, const WDI_P2P_DEVICE_CAPABILITY* Capability) {
  // One check covers both parameters, since the auxiliary table has an identifier for the same
  // targets.
  const Target t = Supported(Port, kDeviceCapabilityIds, "device capability");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  SetParam(Port, t, kDeviceCapabilityIds, Capability->DeviceCapabilityBitmap);
  SetParam(Port, t, kDeviceCapabilityAuxIds, Capability->SecondValue);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetDeviceInfo(PMP_PORT Port, const WDI_P2P_DEVICE_INFO* Info) {
  static const char kFn[] = "WdiP2pSetDeviceInfo";
  const Target t = Supported(Port, kDeviceNameIds, "device type");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  const UCHAR* d = Info->DeviceAddress;
  ADV_LOG(2, "Port(%u): WFD Device address(%0x:%0x:%0x:%0x:%0x:%0x)\n", Port->PortNumber, d[0], d[1], d[2], d[3], d[4],
          d[5]);
  // These bits are only tested for the log; the complete mask is passed on below.
  if (Info->ConfigMethods & 0x0008) ADV_LOG(2, "Port(%u): ConfigMethods has DISPLAY.\n", Port->PortNumber);
  if (Info->ConfigMethods & 0x0100) ADV_LOG(2, "Port(%u): ConfigMethods has KEYPAD.\n", Port->PortNumber);
  if (Info->ConfigMethods & 0x0080) ADV_LOG(2, "Port(%u): ConfigMethods has PUSHBUTTON.\n", Port->PortNumber);
  SetParam(Port, t, kConfigMethodsIds, Info->ConfigMethods);
  // The encoded type lives on this stack frame, so it is valid only during the SetArray call.
  UCHAR type[P2P_WFD_DEVICE_TYPE_LEN];
  PutDeviceType(type, Info->PrimaryDeviceType);
  SetArray(Port, t, kPrimaryTypeIds, type, sizeof(type));
  SetArray(Port, t, kDeviceNameIds, Info->DeviceName, Info->DeviceNameLength);
  // The engine's address identifier is -1, so continuing would send an invalid parameter number.
  if (t == kDevice) return NDIS_STATUS_SUCCESS;
  UCHAR address[6];
  // SetArray takes a writable pointer while Info is const, hence the local copy.
  std::memcpy(address, Info->DeviceAddress, 6);
  const NTSTATUS rc = SetArray(Port, t, kDeviceAddressIds, address, sizeof(address));
  if (rc != 0) {
    ADV_LOG(1, t == kGroupOwner ? "%s: Port(%u): wlan_p2p_go_set_param_array returns err=0x%x.\n"
                                : "%s: Port(%u): wlan_p2p_client_set_param_array returns err=0x%x.\n",
            kFn, Port->PortNumber, rc);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetGroupOwnerCapability(PMP_PORT Port, const WDI_P2P_GO_CAPABILITY* Capability) {
  // Only device and group owner ports pass. The group limit table has the same gap for clients, so
  // this check holds for both parameters.
  const Target t = Supported(Port, kGroupCapabilityIds, "group capability");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  ADV_LOG(2, "%s: Port=%u: groupCap=0x%x, uMaximumGroupLimit=%d.\n", "WdiP2pSetGroupOwnerCapability", Port->PortNumber,
          Capability->GroupCapabilityBitmap, Capability->uMaximumGroupLimit);
  SetParam(Port, t, kGroupCapabilityIds, Capability->GroupCapabilityBitmap);
  SetParam(Port, t, kMaxGroupLimitIds, Capability->uMaximumGroupLimit);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiP2pSetSecondDeviceTypes(PMP_PORT Port, const WDI_P2P_SECONDARY_DEVICE_TYPES* Types) {
  const Target t = Supported(Port, kSecondaryTypesIds, "device type");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  const ULONG count = Types->Count;
  // With no types, the target gets a null list of length 0.
  PUCHAR list = nullptr;
  if (count != 0) {
    list = (PUCHAR)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), count * P2P_WFD_DEVICE_TYPE_LEN);
    if (list == nullptr) return NDIS_STATUS_FAILURE;
    // Entries are packed back to back at P2P_WFD_DEVICE_TYPE_LEN intervals, in the platform's
    // order.
    for (ULONG i = 0; i < count; i++) PutDeviceType(list + i * P2P_WFD_DEVICE_TYPE_LEN, Types->Types[i]);
  }
  // The engine takes the list over; a list it refuses stays ours to free.
  if (SetArray(Port, t, kSecondaryTypesIds, list, count * P2P_WFD_DEVICE_TYPE_LEN) != 0) {
    ADV_LOG(1, "Port(%u): wlan_p2p_client_set_param_array ret error=0x%x.\n", Port->PortNumber, NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(P2pWfdOsDev(Port), list);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// Packs the services into a single allocation: the block header, the entry array, then each name
// followed by its service information. The entries point into that same block, so one free
// releases everything, and the block must not be moved or copied bytewise to another address.
NDIS_STATUS WdiP2pSetAdvertisedServices(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services) {
  static const char kFn[] = "WdiP2pSetAdvertisedServices";
  const Target t = Supported(Port, kServicesIds, "device type");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  const WDI_P2P_SERVICE_LIST& in = Services->Services;
  p2p_service_block* block = nullptr;
  ULONG size = 0;
  // An empty list is a valid request: block stays null and size 0, and that pair goes to the
  // target.
  if (in.Count == 0) {
    ADV_LOG(1, "[Warning] WDI %s:%d No Service Entry. to Clear cached Services\n", kFn, __LINE__);
  } else {
    size = (ULONG)offsetof(p2p_service_block, entries) + in.Count * (ULONG)sizeof(p2p_service_entry);
    // This sum must count exactly what the second loop copies, as the text pointer is not checked
    // against the end of the block.
    for (ULONG i = 0; i < in.Count; i++) size += in.Entries[i].NameLength + in.Entries[i].ServiceInformationLength;
    block = (p2p_service_block*)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), size);
    if (block == nullptr) return NDIS_STATUS_FAILURE;
    block->count = (uint16_t)in.Count;
    // The text area starts right behind the last entry. With names of 4 and 6 bytes and
    // information of 0 and 10, the first name is at 0, the second at 4 and its information at 10,
    // ending at 20.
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
      // Set even when there is no information; it then points at the next entry's name or the end
      // of the block, so readers must go by info_len. Neither text is null-terminated here.
      e.info = text;
      // The guard keeps a possibly null source away from memcpy, which does not permit one even
      // for zero bytes.
      if (s.ServiceInformationLength != 0) std::memcpy(text, s.ServiceInformation, s.ServiceInformationLength);
      text += s.ServiceInformationLength;
      ADV_LOG(2, "%s: Port(%u): srv advID 0x%08d methods 0x%04x nameLen %d srvLen %d\n", kFn, Port->PortNumber,
              e.adv_id, e.config_methods, e.name_len, e.info_len);
    }
  }
  // After success the block is deliberately not freed, since the target holds it from then on;
  // only a refused block is released here.
  if (SetArray(Port, t, kServicesIds, block, size) != 0) {
    ADV_LOG(1, "%s: Port(%u): wlan_p2p_prot_set_param_array returns err=0x%x.\n", kFn, Port->PortNumber,
            NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(P2pWfdOsDev(Port), block);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// Works like WdiP2pSetAdvertisedServices on the Prefixes list, with one text per entry. Ownership
// follows the same rule, and an empty list again passes null and 0.
NDIS_STATUS WdiP2pSetAdvertisedServicePrefixNames(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services) {
  static const char kFn[] = "WdiP2pSetAdvertisedServicePrefixNames";
  const Target t = Supported(Port, kPrefixesIds, "device type");
  if (t == kNone) return NDIS_STATUS_FAILURE;
  const WDI_P2P_SERVICE_PREFIX_LIST& in = Services->Prefixes;
  p2p_prefix_block* block = nullptr;
  ULONG size = 0;
  if (in.Count == 0) {
    ADV_LOG(1, "[Warning] WDI %s:%d No prefix entry. To clear cached prefix names\n", kFn, __LINE__);
  } else {
    size = (ULONG)offsetof(p2p_prefix_block, entries) + in.Count * (ULONG)sizeof(p2p_prefix_entry);
    for (ULONG i = 0; i < in.Count; i++) size += in.Entries[i].NameLength;
    block = (p2p_prefix_block*)ieee80211_osdev_zalloc(P2pWfdOsDev(Port), size);
    if (block == nullptr) return NDIS_STATUS_FAILURE;
    block->count = (uint16_t)in.Count;
    // Prefixes of 3 and 5 bytes land at offsets 0 and 3 of this area, filling the 8 bytes added to
    // size above.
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
  if (SetArray(Port, t, kPrefixesIds, block, size) != 0) {
    ADV_LOG(1, "%s: Port(%u): wlan_p2p_prot_set_param_array returns err=0x%x.\n", kFn, Port->PortNumber,
            NDIS_STATUS_FAILURE);
    ieee80211_osdev_free(P2pWfdOsDev(Port), block);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}
