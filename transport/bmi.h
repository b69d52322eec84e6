// Bootloader messages (BMI): requests to the target's boot loader before the firmware runs, each exchanged over
// pipes 0 and 1 with a 5000-ms limit.
#pragma once

#include "platform/kernel/kernel.h"

struct hif_device;
struct ol_cvn_softc;

#define BMI_NO_COMMAND 0u
#define BMI_DONE 1u
#define BMI_READ_MEMORY 2u
#define BMI_WRITE_MEMORY 3u
#define BMI_EXECUTE 4u
#define BMI_SET_APP_START 5u
#define BMI_READ_SOC_REGISTER 6u
#define BMI_WRITE_SOC_REGISTER 7u
#define BMI_GET_TARGET_INFO 8u
#define BMI_LZ_STREAM_START 13u
#define BMI_LZ_DATA 14u
#define BMI_SIGN_STREAM_START 17u

#define BMI_BUFFER_SIZE 268u
#define BMI_READ_CHUNK_MAX 256u
#define BMI_WRITE_CHUNK_MAX 244u
#define BMI_LZ_CHUNK_MAX 248u
#define BMI_TARGET_INFO_SIZE 12u

// Trace categories (bit 0 errors, bit 8 BMI traces).
extern ULONG bmi_debug_mask;

// The fields of the offload device owned by BMI.
typedef struct ol_bmi_state {
  ULONG bmiDone;
  PUCHAR pBMICmdBuf;
  ULONG BMICmdBuf_pa;
  PUCHAR pBMIRspBuf;
  ULONG BMIRspBuf_pa;
} ol_bmi_state;

// The BMI fields of the offload device (offload/ol_device.cpp).
ol_bmi_state* ol_cvn_bmi_state(ol_cvn_softc* scn);

// The 12-byte target information.
typedef struct bmi_target_info {
  ULONG target_info_byte_count;  // not used
  ULONG target_ver;
  ULONG target_type;
} bmi_target_info;

int BMIInit(hif_device* hif, ol_cvn_softc* scn);
VOID BMICleanup(hif_device* hif, ol_cvn_softc* scn);
int BMIDone(hif_device* hif, ol_cvn_softc* scn);
int BMIGetTargetInfo(hif_device* hif, bmi_target_info* info, ol_cvn_softc* scn);
int BMIReadMemory(hif_device* hif, ULONG address, PUCHAR buffer, ULONG length, ol_cvn_softc* scn);
int BMIWriteMemory(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn);
int BMIExecute(hif_device* hif, ULONG address, ULONG* param, ol_cvn_softc* scn);
int BMISetAppStart(hif_device* hif, ULONG address, ol_cvn_softc* scn);
int BMIReadSOCRegister(hif_device* hif, ULONG address, ULONG* value, ol_cvn_softc* scn);
int BMIWriteSOCRegister(hif_device* hif, ULONG address, ULONG value, ol_cvn_softc* scn);
int BMILZStreamStart(hif_device* hif, ULONG address, ol_cvn_softc* scn);
int BMILZData(hif_device* hif, const UCHAR* data, ULONG length, ol_cvn_softc* scn);
int BMIFastDownload(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn);
int BMISignStreamStart(hif_device* hif, ULONG address, const UCHAR* data, ULONG length, ol_cvn_softc* scn);
