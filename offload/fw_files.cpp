// Firmware files: the file reader (at passive level, normally in a work item), board data from the provisioning
// partition, the choice of the image file, the image container and its sign header and trailer, the segmented
// fast-download format and the verified writes into target memory.
#include <cstring>
#include <string>

#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/provisioning.h"
#include "diag/dbglog.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "offload/ol_wire.h"
#include "transport/bmi.h"
#include "transport/hif_pci.h"

namespace {

constexpr ULONG kFileOpenFailed = 0xC0010007u;
constexpr ULONG kFileNoMemory = 0xC001001Eu;
using ol_wire::kAllOnes;
constexpr ULONG kVerifyReads = 5;
constexpr ULONG kWindowBytes = 0x100000;
constexpr ULONG kDefaultWindow = 0;
constexpr ULONG kTargetWindowBase = 0x400000;  // the target memory reached through the diagnostic window

using namespace byte_order;

BOOLEAN VersionIn(ULONG v, std::initializer_list<ULONG> list) {
  for (ULONG x : list) {
    if (x == v) return TRUE;
  }
  return FALSE;
}

// A path as the file calls want it.
struct Path {
  std::u16string text;
  UNICODE_STRING us{};
  explicit Path(const std::string& ascii) : text(ascii.begin(), ascii.end()) {
    us.Buffer = (PWSTR)text.c_str();
    us.Length = (USHORT)(text.size() * 2);
    us.MaximumLength = us.Length + 2;
  }
};

// A name without a directory is looked up in the drivers directory; a name that tries to leave it is refused.
BOOLEAN PlainName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// Reads a whole file into one allocation of its length; `who` names the reader in its messages (and `alloc` its
// allocator in the one for a failed allocation).
NTSTATUS ReadWhole(PCUNICODE_STRING path, PUCHAR* buffer, PULONG length, ULONG tag, const char* who,
                   const char* alloc = "yvf_os_mem_alloc") {
  *buffer = nullptr;
  *length = 0;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, (PUNICODE_STRING)path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io = {};
  NTSTATUS s = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                            nullptr, 0);
  if (!NT_SUCCESS(s)) {
    OL_LOG("%s:ZwCreateFile failed Status = 0x%X\n", who, s);
    return (NTSTATUS)kFileOpenFailed;
  }
  FILE_STANDARD_INFORMATION info = {};
  s = ZwQueryInformationFile(h, &io, &info, sizeof(info), FileStandardInformation);
  if (!NT_SUCCESS(s) || info.EndOfFile.QuadPart > 0x7FFFFFFF) {
    OL_LOG("%s:ZwQueryInformationFile failed Status = 0x%X\n", who, s);
    ZwClose(h);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG size = (ULONG)info.EndOfFile.QuadPart;
  OL_LOG("%s: fileSize is (%d)\n", who, size);
  auto* data = (PUCHAR)MpAllocateMemory(nullptr, size == 0 ? 1 : size, tag, 16, __func__, __LINE__, 0);
  if (data == nullptr) {
    OL_LOG("%s:%s failed\n", who, alloc);
    ZwClose(h);
    return (NTSTATUS)kFileNoMemory;
  }
  // A failed or short read hands nothing on: an unread buffer must never reach the target.
  s = size != 0 ? ZwReadFile(h, nullptr, nullptr, nullptr, &io, data, size, nullptr, nullptr) : STATUS_SUCCESS;
  ZwClose(h);
  if (!NT_SUCCESS(s) || (size != 0 && io.Information != size)) {
    OL_LOG("%s:ZwReadFile failed Status = 0x%X\n", who, s);
    MpFreeMemory(data);
    return STATUS_UNSUCCESSFUL;
  }
  *buffer = data;
  *length = size;
  return STATUS_SUCCESS;
}

// What a read request reads: a file, the provisioning partition's board data, or the MAC address file.
enum class ReadKind { kFile, kDppBoard, kMacFile };

struct ReadRequest {
  ol_cvn_softc* scn;
  PCUNICODE_STRING path;
  PUCHAR* buffer;
  PULONG length;
  KEVENT done;
  NTSTATUS result;
  ReadKind kind;
};

NTSTATUS Read(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length, ReadKind kind) {
  switch (kind) {
    case ReadKind::kDppBoard: return ol_dpp_information_get_board(scn, buffer, length);
    case ReadKind::kMacFile: return ol_read_Mac_file(scn, path, buffer, length);
    default: return ol_read_bin_file_dir(scn, path, buffer, length);
  }
}

// The firmware message database, read with the first firmware file while it is not loaded and parsed by the
// diagnostics under their lock; the text is freed once parsed.
VOID LoadMessageDatabase(ol_cvn_softc* scn) {
  if (!diag_dbfile_wanted()) return;
  diag_dbfile_attempted();
  Path path("\\SystemRoot\\System32\\drivers\\Data.msc");
  PUCHAR text = nullptr;
  ULONG length = 0;
  if (Read_dbfile(nullptr, &path.us, &text, &length) != STATUS_SUCCESS) return;
  BOOLEAN built = diag_load_dbfile(scn->sc_osdev != nullptr ? scn->sc_osdev->NdisHandle : nullptr, text, length);
  OL_LOG(built ? "Read_dbfile:Diag Initialized\n" : "Read_dbfile:**ERROR** Diag not Initialized\n");
  MpFreeMemory(text);
}

VOID ReadWorkItem(PVOID context, struct _MP_WORK_ITEM* work) {
  auto* r = (ReadRequest*)context;
  r->result = Read(r->scn, r->path, r->buffer, r->length, r->kind);
  if (r->kind == ReadKind::kFile) LoadMessageDatabase(r->scn);
  MpWorkItemFree(work);
  KeSetEvent(&r->done, 0, FALSE);
}

// The adapter holds its work (a low-power transition): a queued item would not run before the transition ends.
BOOLEAN WorkHeld(PADAPTER a) {
  return MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED) || ReadAcquire(&a->WorkItemHoldCount) != 0;
}

// Runs the read in a work item of the adapter and waits for it; without one, or while the adapter holds its work
// (the return to D0 re-attaches before it lets its work go, and would wait for the item for ever), reads here
// (passive level).
NTSTATUS ReadThroughWorkItem(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length, ReadKind kind) {
  ReadRequest r = {scn, path, buffer, length, {}, STATUS_UNSUCCESSFUL, kind};
  KeInitializeEvent(&r.done, NotificationEvent, FALSE);
  PADAPTER a = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  PMP_WORK_ITEM work = a != nullptr && a->WorkItemThread != nullptr && !WorkHeld(a)
                           ? MpWorkItemAlloc(a->MiniportAdapterHandle)
                           : nullptr;
  if (work == nullptr) return Read(scn, path, buffer, length, kind);
  MpWorkItemQueue(work, ReadWorkItem, &r, 0, 0, 0);
  KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
  return r.result;
}

}  // namespace

// ----- File reader --------------------------------------------------------------------------------------------------

NTSTATUS ol_read_bin_file(BOOLEAN use_work_item, ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer,
                          PULONG length) {
  OL_LOG("\r\n---------download_binary::file : %wZ\n", path);
  return use_work_item ? ReadThroughWorkItem(scn, path, buffer, length, ReadKind::kFile)
                       : ol_read_bin_file_dir(scn, path, buffer, length);
}

NTSTATUS ol_read_bin_file_dir(ol_cvn_softc*, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length) {
  return ReadWhole(path, buffer, length, OL_SOFTC_TAG, "ol_read_bin_file_dir");
}

NTSTATUS Read_dbfile(NDIS_HANDLE, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length) {
  return ReadWhole(path, buffer, length, VK_TAG('C', 'v', 'n', 'W'), "Read_dbfile", "MP_ALLOCATE_MEMORY");
}

NTSTATUS ol_read_Mac_file(ol_cvn_softc*, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length) {
  return ReadWhole(path, buffer, length, OL_SOFTC_TAG, "ol_read_Mac_file");
}

NTSTATUS ol_dpp_read_mac_file(ol_cvn_softc* scn, PCUNICODE_STRING path, PUCHAR* buffer, PULONG length) {
  return ReadThroughWorkItem(scn, path, buffer, length, ReadKind::kMacFile);
}

NTSTATUS ol_transfer_DPP_boarddata(ol_cvn_softc* scn, PUCHAR* buffer, PULONG length) {
  OL_LOG("ol_transfer_DPP_boarddata: queue workitem\n");
  NTSTATUS s = ReadThroughWorkItem(scn, nullptr, buffer, length, ReadKind::kDppBoard);
  OL_LOG("ol_transfer_DPP_boarddata: quit\n");
  return s;
}

NTSTATUS ol_dpp_information_get_board(ol_cvn_softc* scn, PUCHAR* buffer, PULONG length) {
  OL_LOG("Try to get content from DPP\n");
  *buffer = nullptr;
  *length = 0;
  PVOID device = scn->nbuf_pool != nullptr ? scn->nbuf_pool->wdf_device : nullptr;
  ULONG size = 0;
  if (GetDPPItemSize_KMDF(device, &size, u"VLKR", u"WLAN_CLPC.PROVISION") != DPP_SUCCESS || size < 8000) {
    OL_LOG("ol_dpp_information_get_board:  GetDPPItemSize_KMDF Failed! dppDataSize %d\n", size);
    return STATUS_UNSUCCESSFUL;
  }
  auto* data = (PUCHAR)MpAllocateMemory(nullptr, size, OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  if (GetDPP_KMDF(device, data, size, u"VLKR", u"WLAN_CLPC.PROVISION") != DPP_SUCCESS) {
    OL_LOG("ol_dpp_information_get_board:  GetDPP_KMDF Failed! dppDataSize %d\n", size);
    MpFreeMemory(data);
    return STATUS_UNSUCCESSFUL;
  }
  *buffer = data;
  *length = size;
  return STATUS_SUCCESS;
}

// ----- Container and segment lists --------------------------------------------------------------------------------

namespace {
const char kTransferFn[] = "ol_transfer_bin_file";

VOID TagOffsetError(const ol_container_tag& t, ULONG offset) {
  OL_LOG("%s: tag offset is error: bin id: %d, bin len: %d, tag offset: %d \n", kTransferFn, t.bin_id, t.data_length,
         offset);
}

// The tag at `offset` (inside the file), counted as the `walked`-th of a walk.
ol_container_tag TagAt(const UCHAR* file, ULONG offset, ULONG walked) {
  const UCHAR* t = file + offset;
  ol_container_tag tag = {offset,       Le32(t + 4),  Le32(t + 8),  Le32(t + 12),
                          Le32(t + 16), Le32(t + 20), Le32(t + 24), walked};
  return tag;
}

// A chain may go on from `tag` when its next tag lies inside the file and the walk has not yet visited as many tags
// as the file can hold (tags do not overlap, so a longer chain turns back on itself).
BOOLEAN NextInside(const ol_container_tag& tag, ULONG size) {
  return (ULONGLONG)tag.next_offset + OL_CONTAINER_TAG_BYTES <= size && tag.walked < size / OL_CONTAINER_TAG_BYTES;
}

// Follows the chain from the tag at `offset` (inside the file) to the first tag of the wanted type. A chain that
// ends without one is OL_CONTAINER_END; a tag whose data or next tag lies outside the file is all ones.
ULONG Walk(const UCHAR* file, ULONG size, ULONG offset, ULONG wanted_type, ol_container_tag* tag) {
  ULONG walked = tag->walked;
  for (;;) {
    ol_container_tag cur = TagAt(file, offset, ++walked);
    OL_LOG("%s: bin id: %X, bin len: %X, next tag offset: %X\n", kTransferFn, cur.bin_id, cur.data_length,
           cur.next_offset);
    if ((ULONGLONG)cur.data_offset + cur.data_length > size) {
      TagOffsetError(cur, cur.data_offset);
      return kAllOnes;
    }
    if (cur.image_type == wanted_type) {
      *tag = cur;
      return 0;
    }
    if (cur.next_offset == 0) {
      *tag = cur;
      return OL_CONTAINER_END;
    }
    if (!NextInside(cur, size)) {
      TagOffsetError(cur, cur.next_offset);
      return kAllOnes;
    }
    offset = cur.next_offset;
  }
}

// The whole chain from the first tag holds together: every tag and its data inside the file, and an end within as
// many tags as the file can hold. Checked before any image is taken from it, so that a malformed container sends
// nothing to the target, and an image whose chain comes back to it is not downloaded and run over and over.
BOOLEAN ChainHolds(const UCHAR* file, ULONG size, ULONG first) {
  for (ULONG offset = first, walked = 1;; walked++) {
    ol_container_tag cur = TagAt(file, offset, walked);
    if ((ULONGLONG)cur.data_offset + cur.data_length > size) {
      TagOffsetError(cur, cur.data_offset);
      return FALSE;
    }
    if (cur.next_offset == 0) return TRUE;
    if (!NextInside(cur, size)) {
      TagOffsetError(cur, cur.next_offset);
      return FALSE;
    }
    offset = cur.next_offset;
  }
}
}  // namespace

ULONG ol_container_find(const UCHAR* file, ULONG size, ULONG wanted_type, ol_container_tag* tag) {
  if (file == nullptr || size < OL_CONTAINER_HEADER_MIN) {
    OL_LOG("%s: file size error!\n", kTransferFn);
    return kAllOnes;
  }
  if (std::memcmp(file, "VRCW", 4) != 0) {
    OL_LOG("%s: one binary magic num is error: %d\n", kTransferFn, Le32(file));
    return kAllOnes;
  }
  ULONG first = Le32(file + 12);
  if ((ULONGLONG)first + OL_CONTAINER_TAG_BYTES >= size) {
    OL_LOG("%s: one binary first tag offset is error: %d\n", kTransferFn, first);
    return kAllOnes;
  }
  if (!ChainHolds(file, size, first)) return kAllOnes;
  tag->walked = 0;
  ULONG status = Walk(file, size, first, wanted_type, tag);
  // The first walk must find the wanted image: a chain without one is a tag-offset error.
  if (status == OL_CONTAINER_END) {
    TagOffsetError(*tag, tag->next_offset);
    return kAllOnes;
  }
  return status;
}

ULONG ol_container_next(const UCHAR* file, ULONG size, ULONG wanted_type, ol_container_tag* tag) {
  if (tag->next_offset == 0) return OL_CONTAINER_END;
  if (!NextInside(*tag, size)) {
    TagOffsetError(*tag, tag->next_offset);
    return kAllOnes;
  }
  return Walk(file, size, tag->next_offset, wanted_type, tag);
}

ULONG ol_image_part_of(const UCHAR* file, ULONG size, const ol_container_tag* tag, ol_image_part* part) {
  *part = {};
  if ((ULONGLONG)tag->data_offset + tag->data_length > size) {
    TagOffsetError(*tag, tag->data_offset);
    return kAllOnes;
  }
  const UCHAR* data = file + tag->data_offset;
  ULONG length = tag->data_length;
  BOOLEAN sign = (tag->flags & OL_TAG_FLAG_SIGNED) != 0;
  OL_LOG(sign ? "fw sign is true.\n" : "fw sign is false.\n");
  if (!sign) {
    part->payload = data;
    part->payload_length = length;
    return 0;
  }
  ULONG total = length >= OL_SIGN_HEADER_BYTES ? Le32(data + 4) : 0;
  ULONG header_and_payload = length >= OL_SIGN_HEADER_BYTES ? Le32(data + 8) : 0;
  // The header's lengths come from the file: they must describe what the tag holds.
  if (length < OL_SIGN_HEADER_BYTES || header_and_payload < OL_SIGN_HEADER_BYTES || header_and_payload > length ||
      total < header_and_payload || total > length) {
    OL_LOG("%s: sign header size is error: bin id: %d, bin len: %d, sign header size: %d \n", kTransferFn, tag->bin_id,
           length, length < OL_SIGN_HEADER_BYTES ? OL_SIGN_HEADER_BYTES : header_and_payload);
    return kAllOnes;
  }
  part->sign_header = data;
  part->payload = data + OL_SIGN_HEADER_BYTES;
  part->payload_length = header_and_payload - OL_SIGN_HEADER_BYTES;
  part->trailer = data + header_and_payload;
  part->trailer_length = total - header_and_payload;
  return 0;
}

ULONG ol_segments_walk(const UCHAR* image, ULONG length, ol_segment_record_fn record, ol_segment_start_fn start,
                       PVOID context) {
  ULONG at = 0;
  for (;;) {
    ULONG found = length;
    for (ULONG i = at; i + 4 <= length; i++) {
      if (std::memcmp(image + i, "SGMT", 4) == 0) {
        found = i;
        break;
      }
    }
    if (found >= length) return 0;
    if ((ULONGLONG)found + 8 > length || Le32(image + found + 4) != 0) return kAllOnes;
    at = found + 8;
    for (;;) {
      if ((ULONGLONG)at + 8 > length) return kAllOnes;
      ULONG address = Le32(image + at), len = Le32(image + at + 4);
      at += 8;
      if (len == 0xFFFFFFFFu) break;
      if (len == 0xFFFFFFFDu) {
        if (start != nullptr) start(context, address);
        continue;
      }
      if (len > length - at) return kAllOnes;
      if (record != nullptr && record(context, address, image + at, len) != 0) return kAllOnes;
      at += len;
    }
  }
}

ULONG ol_board_data_size(ULONG target_type) {
  if (target_type == 5 || target_type == 7) return 7168;
  if (target_type == 8 || (target_type >= 11 && target_type <= 13)) return 8192;
  return 0;
}

// ----- Verified writes ----------------------------------------------------------------------------------------------

ULONG ol_cvn_diag_write_verify(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn) {
  ULONG whole = length & ~3u, tail = length - whole;
  int s = whole != 0 ? HIFDiagWriteMem(hif, address, data, whole) : 0;
  if (s != 0) return (ULONG)s;
  if (tail != 0 && BMIWriteMemory(hif, address + whole, data + whole, tail, scn) != 0) return kAllOnes;
  if (!(scn->fast_dl_binary & 2)) return 0;
  auto* back = (PUCHAR)MpAllocateMemory(nullptr, length == 0 ? 1 : length, OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
  if (back == nullptr) return 2;
  ULONG result = kAllOnes;
  for (ULONG i = 0; i < kVerifyReads; i++) {
    BOOLEAN ok = (whole == 0 || HIFDiagReadMemEss(hif, address, back, whole) == 0) &&
                 (tail == 0 || BMIReadMemory(hif, address + whole, back + whole, tail, scn) == 0);
    if (ok && std::memcmp(back, data, length) == 0) {
      result = 0;
      break;
    }
  }
  MpFreeMemory(back);
  return result;
}

ULONG ol_cvn_diag_write_window(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc*) {
  ULONG window = (address >> 20) & 15;
  ULONG offset = address & (kWindowBytes - 1);
  if (HIFMemWindowSelect(hif, window) != 0) return kAllOnes;
  ULONG first = offset + length > kWindowBytes ? kWindowBytes - offset : length;
  int s = HIFDiagWriteMem(hif, kTargetWindowBase + offset, data, first);
  if (s == 0 && first < length) {
    if (HIFMemWindowSelect(hif, (window + 1) & 15) != 0) return kAllOnes;
    s = HIFDiagWriteMem(hif, kTargetWindowBase, data + first, length - first);
  }
  if (HIFMemWindowSelect(hif, kDefaultWindow) != 0) return kAllOnes;
  return (ULONG)s;
}

VOID ol_cvn_clear_fast_download(ol_cvn_softc* scn) {
  auto* g5 = (MpConfigGroup5*)ol_cvn_config_group(scn, MP_REG_GROUP_HAL);
  if (g5 != nullptr) g5->fastDlBinary = 0;
  scn->fast_dl_binary = 0;
}

namespace {
struct FastDownload {
  hif_device* hif;
  ol_cvn_softc* scn;
};
ULONG FastRecord(PVOID context, ULONG address, const UCHAR* data, ULONG length) {
  auto* f = (FastDownload*)context;
  if (address < kTargetWindowBase + kWindowBytes) {
    return ol_cvn_diag_write_verify(f->hif, address & 0x7FFFFF, data, length, f->scn);
  }
  return ol_cvn_diag_write_window(f->hif, address, data, length, f->scn);
}
VOID FastStart(PVOID context, ULONG address) {
  auto* f = (FastDownload*)context;
  BMISetAppStart(f->hif, address, f->scn);
}
}  // namespace

ULONG ol_cvn_fast_download(ULONG file_type, hif_device* hif, ULONG address, const UCHAR* image, ULONG length,
                           ol_cvn_softc* scn) {
  if (file_type == OL_FILE_TYPE_BOARD_DATA) return ol_cvn_diag_write_verify(hif, address & 0x7FFFFF, image, length, scn);
  FastDownload f = {hif, scn};
  return ol_segments_walk(image, length, FastRecord, FastStart, &f) == 0 ? 0 : kAllOnes;
}

// ----- One image ----------------------------------------------------------------------------------------------------

ULONG ol_transfer_bin_file(ol_cvn_softc* scn, ULONG file_type, ULONG address, BOOLEAN compressed) {
  const char* fn = "ol_transfer_bin_file";
  ULONG v = scn->target_version;
  BOOLEAN utf = scn->driver_mode != 0;
  BOOLEAN fallback = FALSE, container = FALSE;
  ULONG wanted = utf ? 0x40000000u : 0x80000000u;
  std::string file;
  auto drivers = [](const char* name) { return std::string(OL_DRIVERS_DIR) + name; };
  const BOOLEAN v50 = VersionIn(v, {0x5000000, 0x5000001, 0x5000003, 0x5010000, 0x5020000, 0x5030000, 0x1000000});
  const BOOLEAN v50b = VersionIn(v, {0x5000000, 0x5000001, 0x5000003, 0x5010000, 0x5020000, 0x5020001, 0x5030000});
  switch (file_type) {
    case OL_FILE_TYPE_OTP:
      if (VersionIn(v, {0x30000623, 0x31C8088A, 0x4100270F})) {
        file = drivers("otp.bin");
      } else if (v == 0x4000002C) {
        file = drivers("otp_VR1200v1.bin");
      } else if (v == 0x4100016C) {
        file = drivers("otp_VR1200v2.bin");
      } else if (v50) {
        if (scn->single_binary) return OL_OTP_SKIPPED;
        file = drivers("otp_VR2300.bin");
      } else {
        OL_LOG("%s: no otp file defined\n", fn);
        return (ULONG)STATUS_INSUFFICIENT_RESOURCES;
      }
      compressed = FALSE;
      break;
    case OL_FILE_TYPE_FIRMWARE: {
      std::string configured(scn->FWFileName, strnlen(scn->FWFileName, OL_PATH_CHARS));
      // The registry names a file of the drivers directory: a name that leaves it is not read.
      if (configured.rfind(OL_DRIVERS_DIR, 0) == 0 && !PlainName(configured.substr(sizeof(OL_DRIVERS_DIR) - 1))) {
        configured = drivers("");
      }
      if (VersionIn(v, {0x30000623, 0x31C8088A, 0x4000002C, 0x4100270F})) {
        file = configured;
      } else if (v == 0x4100016C) {
        file = utf ? drivers("utf_4100016c.bin") : configured;
      } else if (v == 0x1000000) {
        file = utf ? drivers("utf.bin") : configured;
      } else if (v50b) {
        if (scn->single_binary) {
          file = configured;
          container = TRUE;
          fallback = TRUE;
        } else if (utf) {
          if (v == 0x5020001) {
            OL_LOG("%s: no UTF firmware file defined\n", fn);
            return 0;
          }
          file = drivers("utf.bin");
        } else {
          file = configured;
        }
      } else {
        OL_LOG("%s: no firmware file defined\n", fn);
        return 0;
      }
      OL_LOG("%s: Configured firmware file %s\n", fn, scn->FWFileName);
      compressed = FALSE;
      break;
    }
    case OL_FILE_TYPE_PATCH:
      OL_LOG("%s: no Patch file defined\n", fn);
      return 0;
    case OL_FILE_TYPE_BOARD_DATA:
      if (VersionIn(v, {0x30000623, 0x31C8088A, 0x4000002C, 0x4100016C, 0x4100270F, 0x1000000})) {
        file = scn->BoardDataPathName;
      } else if (v50b) {
        file = scn->BoardDataPathName;
        fallback = TRUE;
      } else {
        OL_LOG("%s: no Board data file defined\n", fn);
        return 0;
      }
      OL_LOG("%s: Configured board data file %s\n", fn, scn->BoardDataPathName);
      break;
    default:
      OL_LOG("%s: Unknown file type\n", fn);
      return kAllOnes;
  }
  (void)compressed;
  hif_device* hif = scn->hif_device;
  PUCHAR data = nullptr;
  ULONG size = 0;
  Path path(file);
  if (file_type == OL_FILE_TYPE_OTP) OL_LOG("%s: otp file %wZ\n", fn, &path.us);
  if (file_type == OL_FILE_TYPE_FIRMWARE) OL_LOG("%s: Firmware file %wZ\n", fn, &path.us);
  NTSTATUS read = ol_read_bin_file(TRUE, scn, &path.us, &data, &size);
  if (read != STATUS_SUCCESS && file_type == OL_FILE_TYPE_BOARD_DATA) {
    OL_LOG("BoarddataFileName registry exist failed,  get from DPP\n");
    read = ol_transfer_DPP_boarddata(scn, &data, &size);
  }
  if (read != STATUS_SUCCESS && fallback) {
    const char* first = file_type == OL_FILE_TYPE_FIRMWARE ? "\\SystemRoot\\System32\\drivers\\vr45x0.bin"
                                                           : "\\SystemRoot\\System32\\drivers\\fakeBoardData_VR2300.bin";
    const char* second = file_type == OL_FILE_TYPE_FIRMWARE ? "\\SystemRoot\\System32\\DRIVERS\\zwlan30.bin"
                                                            : "\\SystemRoot\\System32\\DRIVERS\\bdwlan30.bin";
    for (const char* alt : {first, second}) {
      Path p(alt);
      read = ol_read_bin_file(TRUE, scn, &p.us, &data, &size);
      if (read == STATUS_SUCCESS) break;
    }
  }
  if (read != STATUS_SUCCESS) return file_type == OL_FILE_TYPE_OTP ? OL_OTP_SKIPPED : (ULONG)read;

  ULONG status = 0;
  if (file_type == OL_FILE_TYPE_BOARD_DATA) {
    ULONG base = ol_host_interest_ctl_base(scn->target_type);
    ULONG ext = 0;
    if (BMIReadMemory(hif, base != 0 ? base + 0xAC : 0xAC, (PUCHAR)&ext, 4, scn) != 0) {
      OL_LOG("%s: BMI operation failed: %d\n", fn, __LINE__);
      MpFreeMemory(data);
      return kAllOnes;
    }
    OL_LOG("Board extended Data download address: 0x%x\n", ext);
    if (ext != 0 && size == ol_board_data_size(scn->target_type)) {
      ULONG one = 1;
      if (BMIWriteMemory(hif, base != 0 ? base + 0xB0 : 0xB0, (const UCHAR*)&one, 4, scn) != 0) {
        OL_LOG("%s: BMI operation failed: %d\n", fn, __LINE__);
        MpFreeMemory(data);
        return kAllOnes;
      }
    }
  }
  // A file that is no container is one unsigned image.
  ol_container_tag tag = {0, 0, wanted, 0, 0, size, 0, 0};
  if (container && ol_container_find(data, size, wanted, &tag) != 0) {
    MpFreeMemory(data);
    return kAllOnes;
  }
  for (;;) {
    ol_image_part part;
    if (ol_image_part_of(data, size, &tag, &part) != 0) {
      status = kAllOnes;
      break;
    }
    if (part.sign_header != nullptr &&
        BMISignStreamStart(hif, address, part.sign_header, OL_SIGN_HEADER_BYTES, scn) != 0) {
      OL_LOG("%s: unable to start sign stream\n", fn);
      status = kAllOnes;
      break;
    }
    const UCHAR* bytes = part.payload;
    ULONG length = part.payload_length;
    if (file_type == OL_FILE_TYPE_BOARD_DATA) {
      status = (scn->fast_dl_binary & 1) ? ol_cvn_fast_download(OL_FILE_TYPE_BOARD_DATA, hif, address, bytes, length, scn)
                                          : (BMIWriteMemory(hif, address, bytes, length, scn) == 0 ? 0 : kAllOnes);
      if (status == 0 && v == 0x31C8088A) {
        BMIWriteSOCRegister(hif, 0x00400854, 0x00436400, scn);
        BMIWriteSOCRegister(hif, 0x00400858, length, scn);
      }
    } else if (!(scn->fast_dl_binary & 1) || wanted == 0x40000000u) {
      status = BMIWriteMemory(hif, address, bytes, length, scn) == 0 ? 0 : kAllOnes;
    } else {
      status = ol_cvn_fast_download(file_type, hif, address, bytes, length, scn);
      if (status != 0) {
        OL_LOG("%s: fast download failed %d, clear the fast download settings : %d\n", fn, status, scn->fast_dl_binary);
        ol_cvn_clear_fast_download(scn);
        break;
      }
    }
    if (status != 0) {
      OL_LOG("%s: BMI operation failed: %d\n", fn, __LINE__);
      break;
    }
    if (part.trailer_length != 0 && BMISignStreamStart(hif, 0, part.trailer, part.trailer_length, scn) != 0) {
      OL_LOG("%s: unable to end sign stream\n", fn);
      status = kAllOnes;
      break;
    }
    if ((tag.flags & OL_TAG_FLAG_EXECUTE) == OL_TAG_FLAG_EXECUTE) {
      ULONG param = (tag.bin_id == 2 || tag.bin_id == 32) ? scn->otp_param : 0;
      if (BMIExecute(hif, address, &param, scn) != 0) {
        status = kAllOnes;
        break;
      }
    }
    if (!container) break;
    // Only a next tag of the wanted type continues the image: a tag of another type ends it, a malformed
    // one fails the download.
    if (tag.next_offset != 0 && (ULONGLONG)tag.next_offset + OL_CONTAINER_TAG_BYTES <= size &&
        Le32(data + tag.next_offset + 8) != wanted)
      break;
    ULONG next = ol_container_next(data, size, wanted, &tag);
    if (next == OL_CONTAINER_END) break;
    if (next != 0) {
      status = kAllOnes;
      break;
    }
  }
  if (status != 0) OL_LOG("BMI operation failed: %d\n", status);
  MpFreeMemory(data);
  return status;
}
