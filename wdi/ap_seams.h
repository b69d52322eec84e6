// seam: filled by the driver core's group-owner settings (the radio's configured group-owner channel and PHY mode,
// chosen by the port's band) and by the group owner's channel preparation (MpPrepareWfdGo, declared in
// wdi/ap_channel.h). Until they land these stand-ins answer what a test programmed (core/seam_recorder.h), else
// 0: no group-owner channel configured; the preparation refuses (0xC0000001), so a group owner's start-AP task
// fails cleanly.
#pragma once

#include "ports/port.h"

ULONG MpGetGoChannel(PMP_PORT Port);
ULONG MpGetGoPhymode(PMP_PORT Port);
