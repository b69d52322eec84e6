// Provisioning-partition reader over the kernel's file interface.
#include "core/provisioning.h"

namespace {

const WCHAR kPrefix[] = u"\\DosDevices\\C:\\DPP\\";

// Appends Text at *Used; false (and a terminated, cut path) when it does not fit with its terminator.
bool Append(PWCHAR Destination, ULONG* Used, PCWSTR Text) {
  for (; *Text != 0; ++Text) {
    if (*Used + 1 >= DPP_PATH_CHARS) {
      Destination[*Used] = 0;
      return false;
    }
    Destination[(*Used)++] = *Text;
  }
  Destination[*Used] = 0;
  return true;
}

// Opens the item for reading; *Handle is null unless DPP_SUCCESS.
ULONG OpenItem(PCWSTR Folder, PCWSTR File, PHANDLE Handle) {
  *Handle = nullptr;
  auto* path = (PWCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, DPP_PATH_CHARS * sizeof(WCHAR), DPP_PATH_TAG);
  if (path == nullptr) return DPP_NO_MEMORY;
  ULONG result = DppBuildItemPath(path, Folder, File);
  if (result == DPP_SUCCESS) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io = {};
    NTSTATUS status = ZwCreateFile(Handle, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                                   FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
      *Handle = nullptr;
      result = DPP_OPEN_FAILED;
    }
  }
  ExFreePoolWithTag(path, DPP_PATH_TAG);
  return result;
}

}  // namespace

ULONG DppBuildItemPath(PWCHAR Destination, PCWSTR Folder, PCWSTR File) {
  if (Destination == nullptr || File == nullptr) return DPP_INVALID_ARGUMENT;
  ULONG used = 0;
  Destination[0] = 0;
  if (!Append(Destination, &used, kPrefix)) return DPP_PATH_TOO_LONG;
  if (Folder != nullptr && (!Append(Destination, &used, Folder) || !Append(Destination, &used, u"\\"))) {
    return DPP_PATH_TOO_LONG;
  }
  return Append(Destination, &used, File) ? DPP_SUCCESS : DPP_PATH_TOO_LONG;
}

ULONG GetDPPItemSize_KMDF(PVOID Device, PULONG Size, PCWSTR Folder, PCWSTR File) {
  if (Size == nullptr || Folder == nullptr || File == nullptr) return DPP_INVALID_ARGUMENT;
  HANDLE file = nullptr;
  ULONG result = OpenItem(Folder, File, &file);
  if (result != DPP_SUCCESS) return result;
  IO_STATUS_BLOCK io = {};
  FILE_STANDARD_INFORMATION info = {};
  if (NT_SUCCESS(ZwQueryInformationFile(file, &io, &info, sizeof(info), FileStandardInformation))) {
    *Size = info.EndOfFile.u.LowPart;
  } else {
    result = DPP_SIZE_FAILED;
  }
  ZwClose(file);
  return result;
}

ULONG GetDPP_KMDF(PVOID Device, PVOID Buffer, ULONG Length, PCWSTR Folder, PCWSTR File) {
  if (Buffer == nullptr || Length == 0 || Folder == nullptr || File == nullptr) return DPP_INVALID_ARGUMENT;
  HANDLE file = nullptr;
  ULONG result = OpenItem(Folder, File, &file);
  if (result != DPP_SUCCESS) return result;
  IO_STATUS_BLOCK io = {};
  LARGE_INTEGER offset;
  offset.QuadPart = 0;
  // A file that shrank after the caller's size query leaves the buffer's tail stale: the callers would take it for
  // data, so anything short of the length asked for is a failed read.
  if (!NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &io, Buffer, Length, &offset, nullptr)) ||
      io.Information != Length) {
    result = DPP_READ_FAILED;
  }
  ZwClose(file);
  return result;
}
