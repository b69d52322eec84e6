// Driver entry, registration and unload as the platform sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/driver_entry.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "core/tracked_memory.h"
#include "platform/wdf/wdf.h"
#include "sim/host/platform_peer.h"

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VK_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
// Allocations made between the disable and enable calls are left out of LeakSanitizer's report.
// The calls nest per thread, so each disable needs its enable, or later real leaks on that thread
// would go unreported.
#define VK_LSAN_DISABLE() __lsan_disable()
#define VK_LSAN_ENABLE() __lsan_enable()
#else
// Without AddressSanitizer both macros expand to nothing, so tests can use them unconditionally
// and leave just an empty statement.
#define VK_LSAN_DISABLE()
#define VK_LSAN_ENABLE()
#endif

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;

// Matches a whole trace line, not a fragment, so the expected text must include its trailing
// newline.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(DriverEntry, RegistersTheWdiMiniportUnderNdis650) {
  PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  auto reg = peer.Registration();
  // Fatal on purpose: the optional is dereferenced on the next line.
  ASSERT_TRUE(reg.has_value());
  const auto& m = reg->miniport;
  EXPECT_EQ(m.Header.Type, 0x8A);
  EXPECT_EQ(m.Header.Revision, 2);
  EXPECT_EQ(m.Header.Size, 152);
  EXPECT_EQ(m.MajorNdisVersion, 6);
  // The minor version is hexadecimal: 0x32 is 50, which with major 6 makes NDIS 6.50.
  EXPECT_EQ(m.MinorNdisVersion, 0x32);
  EXPECT_EQ(m.MajorDriverVersion, 1);
  EXPECT_EQ(m.MinorDriverVersion, 9);
  EXPECT_EQ(m.Flags, 0u);
  EXPECT_EQ(m.SetOptionsHandler, &MPSetOptions);
  EXPECT_EQ(m.UnloadHandler, &DriverUnload);
  EXPECT_EQ(m.OidRequestHandler, &MPOidRequest);
  EXPECT_EQ(m.DevicePnPEventNotifyHandler, &MPDevicePnPEvent);
  EXPECT_EQ(m.ShutdownHandlerEx, &MPAdapterShutdown);
  EXPECT_EQ(m.DirectOidRequestHandler, &MPDirectOidRequest);
  EXPECT_EQ(m.CancelOidRequestHandler, &MpEmptyFunction);
  EXPECT_EQ(m.CancelDirectOidRequestHandler, &MpEmptyFunction);
  // WDI owns initialise, halt, pause, restart, send, return, cancel-send, check-for-hang and reset.
  for (PVOID h : {m.InitializeHandlerEx, m.HaltHandlerEx, m.PauseHandler, m.RestartHandler, m.SendNetBufferListsHandler,
                  m.ReturnNetBufferListsHandler, m.CancelSendHandler, m.CheckForHangHandlerEx, m.ResetHandlerEx,
                  m.SynchronousOidRequestHandler}) {
    EXPECT_EQ(h, nullptr);
  }
  const auto& w = reg->wdi;
  EXPECT_EQ(w.Header.Type, 0xC0);
  EXPECT_EQ(w.Header.Revision, 1);
  EXPECT_EQ(w.Header.Size, 112);
  EXPECT_EQ(w.WdiVersion, 0x10001u);
  // The two arrays run in parallel: entry i here must name the function expected in entry i of the
  // second array. Casting to PVOID gives all the handlers one comparable type. A new handler has
  // to go into both arrays at the same position, since the loop's bound comes from this one alone.
  const PVOID expected[] = {(PVOID)&MPWdiAllocateAdapter, (PVOID)&MPWdiFreeAdapter, (PVOID)&MPWdiOpenAdapter,
                            (PVOID)&MPWdiCloseAdapter, (PVOID)&MPWdiStartOperation, (PVOID)&MPWdiStopOperation,
                            (PVOID)&MPWdiPostPause, (PVOID)&MPWdiPostRestart, (PVOID)&MPWdiAdapterHangDiagnose,
                            (PVOID)&TalHandler_TalTxRxInitialize, (PVOID)&TalHandler_TalTxRxDeinitialize};
  const PVOID got[] = {(PVOID)w.AllocateAdapterHandler, (PVOID)w.FreeAdapterHandler, (PVOID)w.OpenAdapterHandler,
                       (PVOID)w.CloseAdapterHandler, (PVOID)w.StartOperationHandler, (PVOID)w.StopOperationHandler,
                       (PVOID)w.PostMiniportPauseHandler, (PVOID)w.PostMiniportRestartHandler,
                       (PVOID)w.AdapterHangDiagnoseHandler, (PVOID)w.TalTxRxInitializeHandler,
                       (PVOID)w.TalTxRxDeinitializeHandler};
  // The message counts from one, so a mismatch at i = 0 prints as handler 1.
  for (size_t i = 0; i < ARRAYSIZE(expected); i++) EXPECT_EQ(got[i], expected[i]) << "WDI handler " << i + 1;
  EXPECT_EQ(w.Reserved1, nullptr);
  EXPECT_EQ(w.Reserved2, nullptr);
  EXPECT_EQ(reg->driverContext, nullptr);

  auto wdf = vk::wdf::LastDriverCreate();
  EXPECT_EQ(wdf.configSize, 32u);
  EXPECT_FALSE(wdf.hasDeviceAdd);
  EXPECT_FALSE(wdf.hasUnload);
  EXPECT_EQ(wdf.initFlags, 2u);
  EXPECT_EQ(wdf.poolTag, VK_TAG('C', 'v', 'n', '6'));
  EXPECT_FALSE(wdf.hadAttributes);
  EXPECT_TRUE(vk::etw::IsRegistered(MpEtwProviderGuid));
  EXPECT_TRUE(HasLine(peer.TraceLines(), "MP: DriverEntry, LE reports WDI Version : 0x10001\n"));
  // Called directly with two null arguments, so success here can't depend on a driver handle or
  // context.
  EXPECT_EQ(MPSetOptions(nullptr, nullptr), NDIS_STATUS_SUCCESS);
}

TEST(DriverEntry, RefusesNdisOlderThan640AndLeavesNothingRegistered) {
  // The major version sits in the upper 16 bits and the minor in the lower: 0x6001E is 6.30,
  // 0x60027 is 6.39 and 0x60028 is 6.40. The last two cases pin both sides of the limit.
  struct Case {
    ULONG version;
    NTSTATUS expect;
  } cases[] = {{0x6001E, STATUS_UNSUCCESSFUL}, {0x60027, STATUS_UNSUCCESSFUL}, {0x60028, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    PeerOptions o;
    o.ndisVersion = c.version;
    // The version is set in the options before the peer is built, so each case loads on a peer of
    // its own.
    PlatformPeer peer(o);
    EXPECT_EQ(peer.Load(), c.expect) << std::hex << c.version;
    if (c.expect == STATUS_SUCCESS) {
      EXPECT_TRUE(peer.Registration().has_value());
      continue;
    }
    EXPECT_FALSE(peer.Registration().has_value());
    // Zero calls shows that the version is checked before registration is attempted, not
    // registered and then undone.
    EXPECT_EQ(vk::ndis::RegisterCalls(), 0u);
    EXPECT_FALSE(vk::etw::IsRegistered(MpEtwProviderGuid));
    EXPECT_EQ(MpEtwRegHandle, 0u);
    // The refusal is logged while the provider is still registered.
    EXPECT_TRUE(HasLine(peer.TraceLines(), "MP: WDI Driver not supported for NDIS version < 6.4\n"));
  }
}

TEST(DriverEntry, FailedRegistrationReturnsItsStatusWithoutDeregistering) {
  PlatformPeer peer;
  // The failure has to be armed before Load, which makes the registration call.
  vk::ndis::FailNextRegistration(NDIS_STATUS_RESOURCES);
  EXPECT_EQ(peer.Load(), NDIS_STATUS_RESOURCES);
  // A failed registration yields no handle, so there is nothing to deregister.
  EXPECT_EQ(vk::ndis::DeregisterCalls(), 0u);
  EXPECT_EQ(MpMiniportDriverHandle, nullptr);
  EXPECT_FALSE(vk::etw::IsRegistered(MpEtwProviderGuid));
  EXPECT_TRUE(HasLine(peer.TraceLines(), "MP: Failed to register miniport with NDIS WDI. Status = 0xc000009a\n"));
}

TEST(DriverEntry, FailedFrameworkDriverReturnsItsStatus) {
  PlatformPeer peer;
  vk::wdf::FailNextDriverCreate(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(peer.Load(), STATUS_INSUFFICIENT_RESOURCES);
  // The framework driver is created before the NDIS registration, so its failure must stop the
  // entry short of that call.
  EXPECT_EQ(vk::ndis::RegisterCalls(), 0u);
  EXPECT_FALSE(vk::etw::IsRegistered(MpEtwProviderGuid));
}

TEST(DriverEntry, ReadsTheLoadTimeDebugSettings) {
  PlatformPeer peer;
  // Both values must be in the service key before Load, because the entry reads them. They differ,
  // so swapping the two settings would fail the test.
  vk::kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"MPGlobalDebugLevel", 3);
  vk::kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"MPGlobalDebugComponents", 0x2);
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  EXPECT_EQ(MPGlobalDebugLevel, 3u);
  EXPECT_EQ(MPGlobalDebugComponents, 0x2u);
}

TEST(DriverUnload, UndoesTheEntryAndReportsNoLeaks) {
  PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  // The allocation needs the handle that Load sets. Freeing the block before the unload gives the
  // leak report a tracked allocation that has come and gone.
  PVOID block = MpAllocateMemory(MpMiniportDriverHandle, 64, VK_TAG('C', 'v', 'n', 'T'), 16, "test", __LINE__, 0);
  ASSERT_NE(block, nullptr);
  MpFreeMemory(block);
  peer.Unload();
  EXPECT_FALSE(peer.Registration().has_value());
  EXPECT_EQ(vk::ndis::DeregisterCalls(), 1u);
  EXPECT_EQ(vk::wdf::MiniportUnloadCalls(), 1u);
  EXPECT_EQ(vk::wdf::LiveObjects(), 0u);
  EXPECT_FALSE(vk::etw::IsRegistered(MpEtwProviderGuid));
  EXPECT_TRUE(peer.BugChecks().empty());
  for (const auto& line : peer.TraceLines()) EXPECT_EQ(line.find("LEAK"), std::string::npos) << line;
}

TEST(DriverUnload, LeakWithBugcheckInMemLeakEndsInBugCheck7E) {
  PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  // The leaked block is listed and kept for the crash dump: the host's leak checker is told not to mind it.
  VK_LSAN_DISABLE();
  PVOID block = MpAllocateMemory(MpMiniportDriverHandle, 16, VK_TAG('C', 'v', 'n', 'T'), 16, "LeakyCaller", 42, 0);
  VK_LSAN_ENABLE();
  ASSERT_NE(block, nullptr);
  bugcheckInMemLeak = TRUE;
  // EXPECT rather than ASSERT lets the test go on if nothing is thrown, so the global flag and the
  // trace registration below are still restored for later tests.
  EXPECT_THROW(peer.Unload(), vk::kernel::KeBugCheckException);
  bugcheckInMemLeak = FALSE;
  // The bug check stopped the unload before its last step: the trace provider's registration goes here, or the
  // next test's driver would write to a handle no session knows.
  EtwUnregister(MpEtwRegHandle);
  MpEtwRegHandle = 0;
  auto checks = peer.BugChecks();
  // Fatal because the lines below index the first record, which an empty list wouldn't have.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].code, 0x7Eu);
  EXPECT_EQ(checks[0].p1, 0x80000003u);
}

}  // namespace
