// History rings of the WMI channel.
#include "offload/wmi_history.h"

wmi_history* wmi_command_log_buffer = nullptr;
wmi_history* wmi_event_log_buffer = nullptr;

namespace {

// Install-key command: the key bytes follow the 96-byte fixed part and the byte-array header.
constexpr ULONG kInstallKeyKeyOffset = 100;
// GTK offload command: KEK and KCK, 16 bytes each, at TLV offset 12.
constexpr ULONG kGtkOffloadKeyOffset = 12;
constexpr ULONG kGtkOffloadKeyLength = 32;
// GTK offload status (event and wake-event element, 64 bytes): the IGTK at offset 32.
constexpr ULONG kGtkStatusSize = 64;
constexpr ULONG kGtkStatusKeyOffset = 32;
constexpr ULONG kGtkStatusKeyLength = 32;
// Order of the GTK status array in the wake event.
constexpr ULONG kWakeEventGtkOrder = 4;

VOID Zero(UCHAR* data, ULONG length, ULONG from, ULONG count) {
  if (from >= length) return;
  if (count > length - from) count = length - from;
  RtlZeroMemory(data + from, count);
}

ULONG ReadU32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }

// The wake event: walks its TLVs to the GTK status array and zeroes the IGTK of every element.
VOID MaskWakeEventGtk(UCHAR* data, ULONG length) {
  ULONG offset = 0;
  for (ULONG order = 0; offset + WMITLV_HDR_SIZE <= length; order++) {
    ULONG header = ReadU32(data + offset);
    ULONG body = WMITLV_GET_TLVLEN(header);
    ULONG tag = WMITLV_GET_TLVTAG(header);
    ULONG start = offset + (WMITLV_TAG_IS_ARRAY(tag) ? WMITLV_HDR_SIZE : 0);
    ULONG end = offset + WMITLV_HDR_SIZE + body;
    if (order == kWakeEventGtkOrder) {
      for (ULONG element = start; element < end && element < length; element += kGtkStatusSize) {
        Zero(data, length, element + kGtkStatusKeyOffset, kGtkStatusKeyLength);
      }
      return;
    }
    offset = end;
  }
}

}  // namespace

VOID wmi_history_mask_secrets(ULONG id, BOOLEAN is_cmd, UCHAR* data, ULONG length) {
  if (is_cmd) {
    // The logged copy starts with the header word.
    if (id == WMI_VDEV_INSTALL_KEY_CMDID) {
      Zero(data, length, WMI_CMD_HDR_SIZE + kInstallKeyKeyOffset, length);
    } else if (id == WMI_GTK_OFFLOAD_CMDID) {
      Zero(data, length, WMI_CMD_HDR_SIZE + kGtkOffloadKeyOffset, kGtkOffloadKeyLength);
    }
    return;
  }
  if (id == WMI_GTK_OFFLOAD_STATUS_EVENTID) {
    Zero(data, length, kGtkStatusKeyOffset, kGtkStatusKeyLength);
  } else if (id == WMI_WOW_WAKEUP_HOST_EVENTID) {
    MaskWakeEventGtk(data, length);
  }
}

wmi_history* wmi_history_alloc(yvs_amem_instance* allocator) {
  auto* ring = (wmi_history*)yvs_amem_alloc(allocator, sizeof(wmi_history), nullptr);
  if (ring != nullptr) RtlZeroMemory(ring, sizeof(*ring));
  return ring;
}

VOID wmi_history_record(wmi_history* ring, NDIS_SPIN_LOCK* lock, ULONG id, ULONG time, const UCHAR* src,
                        ULONG length, BOOLEAN is_cmd) {
  if (length > WMI_HISTORY_DATA_SIZE) length = WMI_HISTORY_DATA_SIZE;
  NdisAcquireSpinLock(lock);
  if (ring->next >= WMI_HISTORY_ENTRIES) ring->next %= WMI_HISTORY_ENTRIES;
  wmi_history_entry& entry = ring->entries[ring->next];
  entry.id = id;
  entry.time = time;
  entry.length = length;
  RtlCopyMemory(entry.data, src, length);
  wmi_history_mask_secrets(id, is_cmd, entry.data, length);
  ring->next++;
  ring->total++;
  NdisReleaseSpinLock(lock);
}
