// Basic types of the Windows kernel as driver code sees them, on an LP64 host.
// Widths follow the platform's LLP64 model: LONG and ULONG are 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Pins the kernel's type names to fixed-width standard types, so that a LONG stays 32 bits even
// where the host's own long has 64. Names such as SIZE_T and ULONG_PTR follow the host's pointer
// width instead, which lets an address pass through them unchanged. The macros and plain
// structures further down build on these names.
typedef void VOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef const void* PCVOID;

typedef char CHAR;
typedef char CCHAR;
typedef unsigned char UCHAR;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef uintptr_t KAFFINITY;
// One byte wide, unlike BOOL: a flag test such as Value & 0x100 stored here truncates to 0, so
// compare with zero first.
typedef UCHAR BOOLEAN;
typedef int BOOL;
// UTF-16 code unit, as on the platform: write wide literals as u"...".
typedef char16_t WCHAR;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCCH;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef ULONGLONG* PULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONG64* PULONG64;
typedef UINT8* PUINT8;
typedef UINT16* PUINT16;
typedef UINT32* PUINT32;
typedef UINT64* PUINT64;
typedef SHORT* PSHORT;
typedef INT* PINT;
typedef LONG64* PLONG64;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef BYTE* PBYTE;
typedef DWORD* PDWORD;
typedef UINT* PUINT;

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// Tests only the sign bit: 0x00000103 counts as success, while 0xC000000D turns negative as a
// 32-bit LONG and fails.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Subtracts in bytes, hence the PCHAR cast: with a field at offset 0x10, address 0x1010 gives the
// record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Needs a real array: WCHAR[8] gives 16 / 2 = 8, but a pointer would compile too and give its own
// size divided by the element's.
#define ARRAYSIZE(A) (sizeof(A) / sizeof((A)[0]))
#define RTL_NUMBER_OF(A) ARRAYSIZE(A)

// Pool tags are written as four-character literals read little-endian, as the platform does.
#define VK_TAG(a, b, c, d) \
  ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

// Both views share the same eight bytes. On a little-endian host a QuadPart of -1 reads as LowPart
// 0xFFFFFFFF and HighPart -1, the sign living in HighPart.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID* PCGUID;

// Comparing raw bytes works because the fields (4 + 2 + 2 + 8) fill all 16 bytes without padding.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Lengths count bytes, not characters: u"abc" has Length 6. Code must stop at Length, since Buffer
// need not be terminated.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// The links point at other LIST_ENTRY members, not at the records holding them; CONTAINING_RECORD
// gets from one to the other.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY, SLIST_ENTRY, *PSLIST_ENTRY;

typedef struct _TIME_FIELDS {
  SHORT Year;
  SHORT Month;
  SHORT Day;
  SHORT Hour;
  SHORT Minute;
  SHORT Second;
  SHORT Milliseconds;
  SHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;
