// Strings, the in-memory registry and the in-memory file tree of the kernel stand-in.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

using namespace vk::kernel::detail;

// ---------------------------------------------------------------------------------------------------------------
// Strings

size_t VkWcslen(PCWSTR s) {
  size_t n = 0;
  while (s && s[n]) n++;
  return n;
}

// Nothing is copied: the destination points at the caller's text, so that text must outlive the
// string. Lengths are in bytes: "abc" gives Length 6 and MaximumLength 8, the two extra bytes
// being the terminator.
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  // A null source is a valid empty string and succeeds, unlike a source that is too long.
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return STATUS_SUCCESS;
  }
  size_t n = VkWcslen(SourceString);
  if (n > NTSTRSAFE_UNICODE_STRING_MAX_CCH) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return STATUS_NAME_TOO_LONG;
  }
  DestinationString->Length = (USHORT)(n * sizeof(WCHAR));
  DestinationString->MaximumLength = (USHORT)(DestinationString->Length + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// The status is dropped here, so an over-long source shows up as an empty string with a null
// Buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  RtlInitUnicodeStringEx(DestinationString, SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  size_t n = SourceString ? std::strlen(SourceString) : 0;
  // The cap keeps n + 1 within a USHORT: at 0xFFFE the maximum becomes 0xFFFF instead of wrapping
  // to 0. Longer text is cut in Length, though Buffer still points at all of it.
  if (n > 0xFFFE) n = 0xFFFE;
  DestinationString->Length = (USHORT)n;
  DestinationString->MaximumLength = SourceString ? (USHORT)(n + 1) : 0;
}

// Copies into the buffer the destination already has and truncates without reporting it. A 10-byte
// source into a MaximumLength of 6 copies 6 bytes and sets Length to 6.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
  std::memcpy(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  // The terminator is optional. With 10 bytes copied and a maximum of 12 it goes to index 5; with
  // a maximum of 10 there is no room and the text ends by Length alone.
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

namespace {
// Folds ASCII letters alone, so accented letters still differ in a case-insensitive comparison.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? (WCHAR)(c - 32) : c; }

// Makes the lookup form for both maps. A path or value name that skipped it would miss entries
// stored under their lower-case form.
std::u16string Lower(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r) {
    if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
  }
  return r;
}

// Reads Length bytes and does not look for a terminator, as a counted string need not have one. A
// null string or null Buffer reads as empty.
std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return std::u16string();
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}
}  // namespace

// The sign gives the order and zero means equal. The first differing unit decides, else the
// shorter string sorts first: "ab" against "abc" gives 2 - 3 = -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n1 && i < n2; i++) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) return (LONG)a - (LONG)b;
  }
  return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  // Different lengths settle the answer before a character is read.
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  size_t bytes = (size_t)SourceString->Length * sizeof(WCHAR);
  // Tested before the USHORT casts below, which would otherwise wrap. The longest source accepted
  // has 32766 characters: 65532 bytes plus 2 for the terminator is 65534.
  if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER;
  // A buffer allocated here belongs to the caller, who gives it back with RtlFreeUnicodeString.
  // Otherwise the destination's own buffer is used and must hold the text, though not a
  // terminator.
  if (AllocateDestinationString) {
    DestinationString->Buffer =
        static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes + sizeof(WCHAR), VK_TAG('U', 's', 't', 'r')));
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
  } else if (DestinationString->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < SourceString->Length; i++) {
    // The cast through UCHAR stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    DestinationString->Buffer[i] = (WCHAR)(UCHAR)SourceString->Buffer[i];
  }
  DestinationString->Length = (USHORT)bytes;
  if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[SourceString->Length] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  // At most 32767 characters, so chars + 1 below still fits a USHORT.
  USHORT chars = SourceString->Length / sizeof(WCHAR);
  if (AllocateDestinationString) {
    DestinationString->Buffer = static_cast<PCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, chars + 1u, VK_TAG('A', 's', 't', 'r')));
    if (!DestinationString->Buffer) return STATUS_NO_MEMORY;
    DestinationString->MaximumLength = (USHORT)(chars + 1);
  } else if (DestinationString->MaximumLength < chars) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < chars; i++) {
    WCHAR c = SourceString->Buffer[i];
    // Works on single UTF-16 units, so a character stored as a surrogate pair becomes two question
    // marks.
    DestinationString->Buffer[i] = c < 0x80 ? (CHAR)c : '?';
  }
  DestinationString->Length = chars;
  if (chars < DestinationString->MaximumLength) DestinationString->Buffer[chars] = '\0';
  return STATUS_SUCCESS;
}

// Meant for buffers that came from the pool, such as those RtlAnsiStringToUnicodeString allocates.
// A string set by RtlInitUnicodeString points at the caller's text and must not come here. The
// fields are cleared, so a second call finds a null Buffer and frees nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Skips blanks, takes one optional sign, then reads digits up to the first character that is not
// one. Trailing text is no error, and text with no digits yields 0 with success.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  std::u16string s = FromUnicodeString(String);
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  // A prefix is recognised just for base 0, and in lower case: "0x1F" gives 31. With base 16
  // passed explicitly the same text gives 0, because reading stops at the x.
  if (Base == 0) {
    Base = 10;
    if (i + 1 < s.size() && s[i] == u'0') {
      char16_t p = s[i + 1];
      if (p == u'x') Base = 16, i += 2;
      else if (p == u'o') Base = 8, i += 2;
      else if (p == u'b') Base = 2, i += 2;
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    // Leaves *Value unwritten.
    return STATUS_INVALID_PARAMETER;
  }
  ULONG v = 0;
  for (; i < s.size(); i++) {
    char16_t c = s[i];
    ULONG d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    // A digit outside the base ends the number: "19" in base 8 gives 1.
    if (d >= Base) break;
    v = v * Base + d;
  }
  *Value = neg ? (ULONG)(-(LONG)v) : v;
  return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  char16_t tmp[40];
  int n = 0;
  // Digits come out lowest first. The test sits at the end so that 0 still produces one digit.
  do {
    ULONG d = Value % Base;
    tmp[n++] = (char16_t)(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value);
  // Checked before the first write, so a buffer that is too small keeps its contents and Length.
  if ((size_t)n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  // Puts the digits in reading order: 26 in base 16 is held as "A", "1" and written as "1A".
  for (int i = 0; i < n; i++) String->Buffer[i] = tmp[n - 1 - i];
  String->Length = (USHORT)(n * sizeof(WCHAR));
  if (String->Length + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Registry

namespace {

struct RegValue {
  std::u16string name;  // as written
  uint32_t type;
  std::vector<uint8_t> data;
};
// A key does not know its children: the hierarchy exists only in the path strings that index
// g_keys.
struct RegKey {
  std::map<std::u16string, RegValue> values;  // by lower-case name
};

// Guards g_keys and the values inside it. It is not recursive, so helpers that expect it held must
// not take it again.
std::mutex g_regLock;
std::map<std::u16string, RegKey> g_keys;  // by lower-case full path

// Holds the path, not a pointer to the key, so each call looks the key up anew. A handle that
// outlives ResetRegistryAndFiles then finds no key instead of a dangling one.
struct RegKeyHandle {
  std::u16string path;  // lower-case
};

std::u16string JoinPath(HANDLE root, const std::u16string& name, bool* ok) {
  *ok = true;
  // Without a root handle the name is already the full path.
  if (!root) return Lower(name);
  PVOID o;
  if (!HandleLookup(root, HandleKind::Key, &o)) {
    *ok = false;
    return std::u16string();
  }
  std::u16string base = static_cast<RegKeyHandle*>(o)->path;
  // An empty name under a root handle means the root key itself, with no separator added.
  if (name.empty()) return base;
  return base + u"\\" + Lower(name);
}

HANDLE NewKeyHandle(const std::u16string& path) {
  // The record goes into the handle table together with the function that deletes it, as the table
  // sees it as an untyped pointer.
  return HandleInsert(HandleKind::Key, new RegKeyHandle{path}, [](PVOID o) { delete static_cast<RegKeyHandle*>(o); });
}

// Makes "a\b\" and "a\b" the same key. KeyPath applies it before a path is stored in a handle, so
// JoinPath can add exactly one separator to a base.
std::u16string TrimSlashes(std::u16string s) {
  while (!s.empty() && s.back() == u'\\') s.pop_back();
  return s;
}

// The full key path the attributes name (relative to their root key); false for an unknown root handle.
bool KeyPath(POBJECT_ATTRIBUTES attributes, std::u16string* path) {
  // Needs no initial value: JoinPath sets it before doing anything else.
  bool ok;
  *path = TrimSlashes(JoinPath(attributes->RootDirectory, FromUnicodeString(attributes->ObjectName), &ok));
  return ok;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  if (!KeyPath(ObjectAttributes, &path)) return STATUS_INVALID_HANDLE;
  {
    // The lock covers the existence test and is released before the handle is made. The handle
    // carries the path alone, so nothing in the map has to stay put.
    std::lock_guard<std::mutex> lk(g_regLock);
    if (!g_keys.count(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *KeyHandle = NewKeyHandle(path);
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG Disposition) {
  if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
  std::u16string path;
  if (!KeyPath(ObjectAttributes, &path)) return STATUS_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(g_regLock);
    // Must be read before the next statement, since operator[] inserts a missing key.
    bool existed = g_keys.count(path) != 0;
    // Adds the named key with no values, or leaves an existing key and its values as they are.
    // Parents are not added here, unlike in CreateKeyLocked.
    g_keys[path];
    if (Disposition) *Disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  }
  *KeyHandle = NewKeyHandle(path);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS Class,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  PVOID o;
  if (!HandleLookup(KeyHandle, HandleKind::Key, &o)) return STATUS_INVALID_HANDLE;
  if (Class != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(g_regLock);
  auto k = g_keys.find(static_cast<RegKeyHandle*>(o)->path);
  if (k == g_keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto v = k->second.values.find(Lower(FromUnicodeString(ValueName)));
  if (v == k->second.values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The fixed fields before Data take 12 bytes, so a 4-byte value needs 16. A Length of 8 is
  // refused, 14 returns the header and 2 data bytes with STATUS_BUFFER_OVERFLOW, and 16 succeeds.
  const ULONG header = (ULONG)offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  ULONG needed = header + (ULONG)v->second.data.size();
  // Set before the size checks, so a caller can ask with a Length of 0, allocate what is reported
  // and call again.
  if (ResultLength) *ResultLength = needed;
  if (Length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
  info->TitleIndex = 0;
  info->Type = v->second.type;
  // The full size, even when fewer bytes fit below.
  info->DataLength = (ULONG)v->second.data.size();
  ULONG room = Length - header;
  ULONG n = std::min<ULONG>(room, info->DataLength);
  if (n) std::memcpy(info->Data, v->second.data.data(), n);
  return Length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  PVOID o;
  if (!HandleLookup(KeyHandle, HandleKind::Key, &o)) return STATUS_INVALID_HANDLE;
  std::u16string name = FromUnicodeString(ValueName);
  std::lock_guard<std::mutex> lk(g_regLock);
  // Adds the key again if it has been cleared since the handle was opened, so a write through an
  // old handle still succeeds.
  auto& key = g_keys[static_cast<RegKeyHandle*>(o)->path];
  auto* bytes = static_cast<const uint8_t*>(Data);
  // Replaces type, data and the spelling of the name together. A null Data stores an empty value
  // whatever DataSize says.
  key.values[Lower(name)] = RegValue{name, Type, std::vector<uint8_t>(bytes, bytes + (Data ? DataSize : 0))};
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  PVOID o;
  if (!HandleLookup(KeyHandle, HandleKind::Key, &o)) return STATUS_INVALID_HANDLE;
  std::lock_guard<std::mutex> lk(g_regLock);
  auto k = g_keys.find(static_cast<RegKeyHandle*>(o)->path);
  // erase returns how many entries went, so 0 means there was no such value. A missing key and a
  // missing value give the same status.
  if (k == g_keys.end() || !k->second.values.erase(Lower(FromUnicodeString(ValueName)))) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Files

namespace {

// Guards g_files and also the position in each open handle, which reads and writes update while
// holding it.
std::mutex g_fileLock;
std::map<std::u16string, std::pair<std::u16string, std::vector<uint8_t>>> g_files;  // lower path -> (path, bytes)

// Refers to the file by path, so several handles share one content while each keeps its own
// position and access.
struct FileHandle {
  std::u16string path;  // lower-case
  uint64_t position = 0;
  bool canRead = false;
  bool canWrite = false;
  bool append = false;
};

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition, ULONG,
                      PVOID, ULONG) {
  if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(ObjectAttributes->ObjectName);
  std::u16string key = Lower(name);
  // Held from the existence test to the end, so two creators of one path cannot both find it
  // missing.
  std::lock_guard<std::mutex> lk(g_fileLock);
  bool exists = g_files.count(key) != 0;
  ULONG_PTR info = 1;  // FILE_OPENED
  switch (CreateDisposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      g_files[key] = {name, {}};
      info = 2;  // FILE_CREATED
      break;
    case FILE_OPEN_IF:
      if (!exists) g_files[key] = {name, {}}, info = 2;
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      // Empties the content but keeps the stored spelling of the path; the supersede case below
      // replaces both.
      g_files[key].second.clear();
      info = 3;  // FILE_OVERWRITTEN
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      g_files[key] = {name, {}};
      info = exists ? 3 : 2;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // The parameter named FileHandle hides the type of that name, hence the struct keyword here and
  // in the functions below.
  auto* fh = new struct FileHandle();
  fh->path = key;
  fh->canRead = (DesiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  fh->canWrite = (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) != 0;
  // Append mode means append access without GENERIC_WRITE. With both bits set, writes follow the
  // offset or the position as usual.
  fh->append = (DesiredAccess & FILE_APPEND_DATA) != 0 && !(DesiredAccess & GENERIC_WRITE);
  *FileHandle = HandleInsert(HandleKind::File, fh, [](PVOID o) { delete static_cast<struct FileHandle*>(o); });
  if (IoStatusBlock) {
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = info;
  }
  return STATUS_SUCCESS;
}

namespace {
// The open file behind a handle, when the handle is a file opened for the access asked; the position an I/O starts
// at (an explicit offset, else the handle's position).
NTSTATUS OpenFileFor(HANDLE h, bool write, FileHandle** out) {
  PVOID o;
  if (!HandleLookup(h, HandleKind::File, &o)) return STATUS_INVALID_HANDLE;
  auto* fh = static_cast<FileHandle*>(o);
  // Access is decided once at open time, and the flags in the record are all that is consulted
  // here.
  if (!(write ? fh->canWrite : fh->canRead)) return STATUS_ACCESS_DENIED;
  *out = fh;
  return STATUS_SUCCESS;
}

uint64_t StartOf(const FileHandle* fh, const LARGE_INTEGER* offset) {
  // Zero is a real offset, the start of the file. A null pointer or a negative value falls back to
  // the handle's position.
  return offset && offset->QuadPart >= 0 ? (uint64_t)offset->QuadPart : fh->position;
}
}  // namespace

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  struct FileHandle* fh;
  NTSTATUS status = OpenFileFor(FileHandle, false, &fh);
  if (!NT_SUCCESS(status)) return status;
  // Stays held through the copy, because a write from another thread may reallocate the bytes.
  std::lock_guard<std::mutex> lk(g_fileLock);
  auto it = g_files.find(fh->path);
  if (it == g_files.end()) return STATUS_NO_SUCH_FILE;
  const auto& bytes = it->second.second;
  uint64_t pos = StartOf(fh, ByteOffset);
  // Starting exactly at the end counts as end of file, so an empty file reports it on the first
  // read. The position does not move.
  if (pos >= bytes.size()) {
    if (IoStatusBlock) IoStatusBlock->Status = STATUS_END_OF_FILE, IoStatusBlock->Information = 0;
    return STATUS_END_OF_FILE;
  }
  // A short read is a success: with 10 bytes, position 8 and Length 4 it returns 2 bytes, and the
  // next read reports end of file.
  ULONG n = (ULONG)std::min<uint64_t>(Length, bytes.size() - pos);
  std::memcpy(Buffer, bytes.data() + pos, n);
  // An explicit offset moves the position too, so a later read without one continues from here.
  fh->position = pos + n;
  if (IoStatusBlock) IoStatusBlock->Status = STATUS_SUCCESS, IoStatusBlock->Information = n;
  return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  struct FileHandle* fh;
  NTSTATUS status = OpenFileFor(FileHandle, true, &fh);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> lk(g_fileLock);
  auto& bytes = g_files[fh->path].second;
  // In append mode ByteOffset is ignored. The end is taken under the lock, so two appending
  // handles cannot overwrite each other.
  uint64_t pos = fh->append ? bytes.size() : StartOf(fh, ByteOffset);
  // Grows the file and never shrinks it. Writing 2 bytes at offset 5 of a 3-byte file makes it 7
  // bytes long, with zeros at offsets 3 and 4.
  if (bytes.size() < pos + Length) bytes.resize(pos + Length);
  std::memcpy(bytes.data() + pos, Buffer, Length);
  fh->position = pos + Length;
  if (IoStatusBlock) IoStatusBlock->Status = STATUS_SUCCESS, IoStatusBlock->Information = Length;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  PVOID o;
  if (!HandleLookup(FileHandle, HandleKind::File, &o)) return STATUS_INVALID_HANDLE;
  if (FileInformationClass != FileStandardInformation) return STATUS_INVALID_INFO_CLASS;
  if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  auto* fh = static_cast<struct FileHandle*>(o);
  std::lock_guard<std::mutex> lk(g_fileLock);
  auto it = g_files.find(fh->path);
  if (it == g_files.end()) return STATUS_NO_SUCH_FILE;
  auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
  // Fields not set below, such as the directory and delete-pending flags, read as zero.
  std::memset(info, 0, sizeof(*info));
  info->EndOfFile.QuadPart = (LONGLONG)it->second.second.size();
  // Rounds up to a multiple of 4096: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
  info->AllocationSize.QuadPart = (LONGLONG)((it->second.second.size() + 4095) & ~(size_t)4095);
  info->NumberOfLinks = 1;
  if (IoStatusBlock) IoStatusBlock->Status = STATUS_SUCCESS, IoStatusBlock->Information = sizeof(*info);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Test controls

namespace vk::kernel {

namespace detail {
// The locks are taken one after the other, never together, so no lock order arises between them.
// Open handles are not closed; they keep their paths.
void ResetRegistryAndFiles() {
  {
    std::lock_guard<std::mutex> lk(g_regLock);
    g_keys.clear();
  }
  std::lock_guard<std::mutex> lk(g_fileLock);
  g_files.clear();
}
}  // namespace detail

namespace {
// Creating a key creates its parents, as a registry editor would.
RegKey& CreateKeyLocked(const std::u16string& key) {
  // The caller holds g_regLock, and must keep it while using the returned reference.
  std::u16string path = TrimSlashes(Lower(key));
  // Starting at 1 keeps a leading backslash from creating a key with an empty path. For "\a\b\c"
  // the loop adds "\a" and "\a\b", and the return adds the full path.
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] == u'\\') g_keys[path.substr(0, i)];
  }
  return g_keys[path];
}
}  // namespace

// The typed setters below all end here. An existing value of the same name, in whatever case, is
// replaced.
void RegistrySetRaw(const std::u16string& key, const std::u16string& value, uint32_t type,
                    const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lk(g_regLock);
  CreateKeyLocked(key).values[Lower(value)] = RegValue{value, type, data};
}

void RegistrySetDword(const std::u16string& key, const std::u16string& value, uint32_t data) {
  std::vector<uint8_t> b(4);
  // Stores the number in the host's byte order.
  std::memcpy(b.data(), &data, 4);
  RegistrySetRaw(key, value, REG_DWORD, b);
}

void RegistrySetString(const std::u16string& key, const std::u16string& value, const std::u16string& data) {
  // One extra unit, already zero, ends the text and counts in the stored size: "ab" takes 6 bytes.
  std::vector<uint8_t> b((data.size() + 1) * 2, 0);
  std::memcpy(b.data(), data.data(), data.size() * 2);
  RegistrySetRaw(key, value, REG_SZ, b);
}

void RegistrySetBinary(const std::u16string& key, const std::u16string& value, const std::vector<uint8_t>& data) {
  RegistrySetRaw(key, value, REG_BINARY, data);
}

void RegistryCreateKey(const std::u16string& key) {
  std::lock_guard<std::mutex> lk(g_regLock);
  CreateKeyLocked(key);
}

bool RegistryKeyExists(const std::u16string& key) {
  std::lock_guard<std::mutex> lk(g_regLock);
  return g_keys.count(TrimSlashes(Lower(key))) != 0;
}

// Either output pointer may be null, and on false neither output is written.
bool RegistryGet(const std::u16string& key, const std::u16string& value, uint32_t* type, std::vector<uint8_t>* data) {
  std::lock_guard<std::mutex> lk(g_regLock);
  auto k = g_keys.find(TrimSlashes(Lower(key)));
  if (k == g_keys.end()) return false;
  auto v = k->second.values.find(Lower(value));
  if (v == k->second.values.end()) return false;
  if (type) *type = v->second.type;
  if (data) *data = v->second.data;
  return true;
}

void RegistryDeleteValue(const std::u16string& key, const std::u16string& value) {
  std::lock_guard<std::mutex> lk(g_regLock);
  auto k = g_keys.find(TrimSlashes(Lower(key)));
  // A missing key or value is ignored, so a test can clear a value without checking for it first.
  if (k != g_keys.end()) k->second.values.erase(Lower(value));
}

void FileSet(const std::u16string& path, const std::vector<uint8_t>& content) {
  std::lock_guard<std::mutex> lk(g_fileLock);
  // Replaces the content under handles that are already open; they keep their positions and meet
  // the new bytes on the next read.
  g_files[Lower(path)] = {path, content};
}

bool FileGet(const std::u16string& path, std::vector<uint8_t>* content) {
  std::lock_guard<std::mutex> lk(g_fileLock);
  auto it = g_files.find(Lower(path));
  if (it == g_files.end()) return false;
  if (content) *content = it->second.second;
  return true;
}

void FileRemove(const std::u16string& path) {
  std::lock_guard<std::mutex> lk(g_fileLock);
  // Open handles stay valid as handles, but a read or a size query through them then returns
  // STATUS_NO_SUCH_FILE.
  g_files.erase(Lower(path));
}

std::vector<std::u16string> FileList() {
  std::lock_guard<std::mutex> lk(g_fileLock);
  std::vector<std::u16string> r;
  // The order follows the lower-case paths, while the strings returned keep the spelling they were
  // stored with.
  for (auto& kv : g_files) r.push_back(kv.second.first);
  return r;
}

// Widens byte by byte with no decoding, so the input has to be plain ASCII.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const std::u16string& s) {
  std::string r;
  // One output character per UTF-16 unit, so the length is kept even where text is replaced by
  // question marks.
  for (char16_t c : s) r.push_back(c < 0x80 ? (char)c : '?');
  return r;
}

}  // namespace vk::kernel
