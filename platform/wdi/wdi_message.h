// The WDI message library: WDI messages are TLV streams behind a 16-byte message header. A TLV is {u16 type,
// u16 length, value}, little-endian; containers nest TLVs in their value. One generic codec, driven by a
// descriptor table per message (one row per field), parses a message body into a plain record, generates a
// message from a record, and cleans up what a parse allocated. Every allocation goes through the caller's
// allocator callbacks. The same library serves the driver and the platform's side.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"

// ----- Message header -------------------------------------------------------------------------------------------
typedef struct _WDI_MESSAGE_HEADER {
  USHORT PortId;         // 0 to 4 a port, WDI_PORT_ID_ADAPTER the adapter
  USHORT Reserved;
  NDIS_STATUS Status;    // written by the driver in every answer
  ULONG TransactionId;
  ULONG IhvSpecificId;
} WDI_MESSAGE_HEADER, *PWDI_MESSAGE_HEADER;
static_assert(sizeof(WDI_MESSAGE_HEADER) == 16);
#define WDI_MESSAGE_HEADER_SIZE 16u
#define WDI_PORT_ID_ADAPTER 0xFFFFu

// ----- TLV framing ----------------------------------------------------------------------------------------------
#define WDI_TLV_HEADER_SIZE 4u
#define WDI_TLV_MAX_VALUE 0xFFFFu

// One TLV seen by a walk over a body; Value points into the walked buffer.
typedef struct _WDI_TLV_VIEW {
  USHORT Type;
  USHORT Length;
  const UCHAR* Value;
} WDI_TLV_VIEW;

// Takes the TLV at *Offset of [Buffer, +Length) and advances *Offset behind it. FALSE at the end of the buffer;
// *Malformed is set when a header or a value would run past the end (nothing is read past it).
BOOLEAN WdiTlvNext(const UCHAR* Buffer, ULONG Length, ULONG* Offset, WDI_TLV_VIEW* Tlv, BOOLEAN* Malformed);
// Writes one TLV header at Out (4 bytes).
VOID WdiTlvWriteHeader(UCHAR* Out, USHORT Type, USHORT Length);

// ----- Allocator callbacks --------------------------------------------------------------------------------------
typedef PVOID (*WDI_ALLOC_FN)(ULONG Size, PVOID Context);  // a zeroed block, or null
typedef VOID (*WDI_FREE_FN)(PVOID Block);
typedef struct _WDI_ALLOCATOR {
  WDI_ALLOC_FN Alloc;
  WDI_FREE_FN Free;
  PVOID Context;
} WDI_ALLOCATOR;
typedef const WDI_ALLOCATOR* PCWDI_ALLOCATOR;

// ----- Descriptors ----------------------------------------------------------------------------------------------
typedef enum _WDI_FIELD_KIND : UCHAR {
  WDI_FIELD_U8,              // value of exactly 1 byte
  WDI_FIELD_U16,             // 2 bytes
  WDI_FIELD_U32,             // 4 bytes
  WDI_FIELD_FIXED,           // exactly Size bytes copied into the record
  WDI_FIELD_BYTES,           // a byte string: pointer at Offset, ULONG length at CountOffset, at most MaxCount
  WDI_FIELD_ARRAY,           // packed elements of Size bytes: pointer at Offset, ULONG count at CountOffset
  WDI_FIELD_CONTAINER,       // nested TLVs parsed into the embedded record at Offset
  WDI_FIELD_CONTAINER_LIST,  // repeated container TLVs: pointer to records at Offset, ULONG count at CountOffset
} WDI_FIELD_KIND;

struct _WDI_MESSAGE_DESC;
typedef struct _WDI_FIELD_DESC {
  USHORT TlvType;
  WDI_FIELD_KIND Kind;
  UCHAR Required;     // a parse without it fails; a generate always writes it
  ULONG Offset;
  ULONG Size;         // FIXED: bytes; ARRAY: element size
  ULONG CountOffset;  // BYTES, ARRAY, CONTAINER_LIST
  ULONG MaxCount;     // BYTES: bytes; ARRAY and CONTAINER_LIST: elements (0: what fits a TLV)
  const struct _WDI_MESSAGE_DESC* Nested;
} WDI_FIELD_DESC;

#define WDI_MAX_FIELDS 32u
#define WDI_NO_PRESENT_WORD 0xFFFFFFFFu
typedef struct _WDI_MESSAGE_DESC {
  ULONG Id;            // message id: the low byte of the OID or of the status code (0 for a nested record)
  PCSTR Name;
  ULONG RecordSize;
  ULONG PresentOffset; // ULONG with a field's Present bit set when it is there, or WDI_NO_PRESENT_WORD
  const WDI_FIELD_DESC* Fields;
  ULONG FieldCount;    // at most WDI_MAX_FIELDS
  const ULONG* PresentBits;  // the Present bit of each field; null: bit i for field i
} WDI_MESSAGE_DESC, *PWDI_MESSAGE_DESC;
typedef const WDI_MESSAGE_DESC* PCWDI_MESSAGE_DESC;

// The Present bit of field Index of a record (a message whose presence word leaves bits unused names its own).
ULONG WdiPresentBit(PCWDI_MESSAGE_DESC Desc, ULONG Index);

// ----- Codec ----------------------------------------------------------------------------------------------------
// Parses a message body (what follows the 16-byte header) into Record (RecordSize bytes, zeroed first).
// 0; 0xC0010015 for a malformed body (framing, a wrong value length, a duplicate single field, a missing required
// field, too many elements), found before anything is allocated; 0xC000009A when an allocation fails. On failure
// the record is cleaned up. What a parse allocates is bounded by the body: its values, and one record per list
// entry that holds at least its required fields.
NDIS_STATUS WdiParseRecord(PCWDI_MESSAGE_DESC Desc, ULONG BodyLength, const UCHAR* Body, PCWDI_ALLOCATOR Allocator,
                           PVOID Record);
// Frees what a parse allocated and zeroes the record. A null record is ignored.
VOID WdiCleanupRecord(PCWDI_MESSAGE_DESC Desc, PCWDI_ALLOCATOR Allocator, PVOID Record);
// A new buffer of HeaderRoom zeroed bytes followed by the message body of Record. 0; 0xC0010015 for a record whose
// message the parse would refuse (a string, array or list over its limit, an empty required list, a count without
// its values); 0xC0010014 when a value does not fit a TLV; 0xC000009A when the allocation fails (*Buffer null on
// any failure). Parsing the body and generating again gives the same bytes.
NDIS_STATUS WdiGenerateRecord(PCWDI_MESSAGE_DESC Desc, const VOID* Record, ULONG HeaderRoom,
                              PCWDI_ALLOCATOR Allocator, ULONG* Length, UCHAR** Buffer);
// Frees a generated buffer; null is ignored.
VOID WdiFreeGenerated(PCWDI_ALLOCATOR Allocator, UCHAR* Buffer);

// ----- Messages by id -------------------------------------------------------------------------------------------
// The descriptor of a message id (low byte of an OID or a status code), or null for a message this library does
// not know.
PCWDI_MESSAGE_DESC WdiFindMessage(ULONG MessageId);
// Every message the library knows, for round-trip checks.
size_t WdiMessageCount();
PCWDI_MESSAGE_DESC WdiMessageAt(size_t Index);

// The id-based calls of the library, as handlers use them.
NDIS_STATUS WdiParseMessage(ULONG MessageId, ULONG BodyLength, const UCHAR* Body, PCWDI_ALLOCATOR Allocator,
                            PVOID Record);
VOID WdiCleanupMessage(ULONG MessageId, PCWDI_ALLOCATOR Allocator, PVOID Record);
NDIS_STATUS WdiGenerateMessage(ULONG MessageId, const VOID* Record, ULONG HeaderRoom, PCWDI_ALLOCATOR Allocator,
                               ULONG* Length, UCHAR** Buffer);
