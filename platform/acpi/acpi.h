// ACPI method evaluation as a driver reaches it: an I/O control sent synchronously to the framework device's local
// I/O target, which the ACPI driver below the device answers.
#pragma once

#include "platform/wdf/wdf.h"

#define IOCTL_ACPI_EVAL_METHOD 0x0032C004u
// Signature of the simple-integer input form: the bytes 'A', 'e', 'i', 'I' in memory order.
#define ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE 0x49696541u
#define ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE 0x426F6541u  // 'A', 'e', 'o', 'B'

typedef struct _ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER {
  ULONG Signature;
  union {
    UCHAR MethodName[4];
    ULONG MethodNameAsUlong;
  };
  ULONG IntegerArgument;
} ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER, *PACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER;
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER) == 12);

typedef struct _ACPI_METHOD_ARGUMENT {
  USHORT Type;
  USHORT DataLength;
  ULONG Argument;
} ACPI_METHOD_ARGUMENT;

typedef struct _ACPI_EVAL_OUTPUT_BUFFER {
  ULONG Signature;
  ULONG Length;
  ULONG Count;
  ACPI_METHOD_ARGUMENT Argument[1];
} ACPI_EVAL_OUTPUT_BUFFER, *PACPI_EVAL_OUTPUT_BUFFER;
static_assert(sizeof(ACPI_EVAL_OUTPUT_BUFFER) == 20);

// ----- The framework's synchronous I/O-control send, as far as requests reach the ACPI driver -------------------
typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  struct {
    PVOID Buffer;
    ULONG Length;
  } BufferType;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG Length) {
  Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  Descriptor->BufferType.Buffer = Buffer;
  Descriptor->BufferType.Length = Length;
}

struct _WDF_REQUEST_SEND_OPTIONS;
// Sends the I/O control to the target and waits for its completion. Runs below dispatch level only.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           struct _WDF_REQUEST_SEND_OPTIONS* RequestOptions, PULONG_PTR BytesReturned);
