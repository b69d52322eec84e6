/*
 * Exercises the print-control lists, which hold named categories with a 64-bit mask and a
 * verbosity, and the reader that fills them from the registry. Most tests register stack
 * categories on a root, change them by name and check the fields; a null root means the static
 * one. The sink, the lock callbacks and the register callback are process-wide, so the fixture
 * clears them around each test. In the registry tests the register callback is the link:
 * registering a category makes it look up the key of its own name and take over the settings found
 * there.
 */
#include "core/print_ctrl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"

namespace {

// Lock callbacks that record what they see.
struct RecordingLock {
  // Static because the callbacks are plain functions and ignore their argument. The counts
  // therefore outlive a test, and SetUp resets them.
  static inline int locks = 0, unlocks = 0;
  static inline std::vector<std::string> events;
  static VOID Lock(PVOID) { ++locks, events.push_back("lock"); }
  static VOID Unlock(PVOID) { ++unlocks, events.push_back("unlock"); }
  static void Reset() { locks = unlocks = 0, events.clear(); }
};

// The bodies stay empty because the tests only compare which of the two addresses is installed.
VOID SinkA(PCSTR, va_list) {}
VOID SinkB(PCSTR, va_list) {}

class PrintCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearPrintControl();
    RecordingLock::Reset();
  }
  void TearDown() override { ClearPrintControl(); }
  static void ClearPrintControl() {
    // A null sink is what empties the slot: while one is installed, a setup call with another sink
    // changes nothing, so a sink left behind would make the next test's setup a no-op.
    yvs_print_setup(nullptr, nullptr, nullptr, nullptr);
    yvs_print_set_register_cb(nullptr);
  }
};

// A category on the static root for the scope of a test, so the root is left as found.
class ScopedRegistration {
 public:
  // Declare the category before its guard. Locals are destroyed in reverse order, so the category
  // then leaves the static root while it still exists; otherwise the list would keep a pointer
  // into a dead stack frame.
  explicit ScopedRegistration(yvs_print_ctrl* c) : c_(c) { yvs_print_ctrl_register(nullptr, c_); }
  ~ScopedRegistration() { EXPECT_EQ(yvs_print_ctrl_unregister(nullptr, c_), 0); }
  // A copy would unregister the same category twice, and the second call would answer 1 and fail
  // the expectation.
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  yvs_print_ctrl* c_;
};

TEST_F(PrintCtrlTest, RegisterPushesAtTheHeadUnderTheLockThenCallsBack) {
  int lockObject = 0;
  yvs_print_setup(SinkA, RecordingLock::Lock, RecordingLock::Unlock, &lockObject);
  // Static so that the lambda needs no capture and still converts to a plain function pointer. It
  // is set to null separately because a static's initializer runs only once, even when the test is
  // repeated.
  static yvs_print_ctrl* seen;
  seen = nullptr;
  yvs_print_set_register_cb([](yvs_print_ctrl* c) {
    seen = c;
    RecordingLock::events.push_back("callback");
  });

  yvs_print_ctrl_root root = {0, nullptr, YVS_PRINT_CTRL_ROOT_TAG};
  yvs_print_ctrl a = {0, 0, "a", nullptr}, b = {0, 0, "b", nullptr};
  yvs_print_ctrl_register(&root, &a);
  yvs_print_ctrl_register(&root, &b);
  EXPECT_EQ(root.count, 2u);
  EXPECT_EQ(root.head, &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_EQ(seen, &b);
  // The callback comes after the unlock, so it may use the lists itself without waiting for a lock
  // its own caller holds.
  EXPECT_EQ(RecordingLock::events,
            (std::vector<std::string>{"lock", "unlock", "callback", "lock", "unlock", "callback"}));

  yvs_print_ctrl_register(&root, nullptr);  // nothing at all
  EXPECT_EQ(root.count, 2u);
  // Still the two locks of the two real registrations: a null category is turned away before the
  // lock is taken.
  EXPECT_EQ(RecordingLock::locks, 2);

  yvs_print_ctrl_register(&root, &a);  // already on the list: ignored, and not linked to itself
  EXPECT_EQ(root.count, 2u);
  EXPECT_EQ(root.head, &b);
  // The list is b, then a. Pushing a again would set a.next to b while b.next still names a, and a
  // walk would circle between them.
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(seen, &b);
  yvs_print_mask_set_by_name(&root, "a", 1, TRUE);  // a walk of the list ends
  EXPECT_EQ(a.category_mask, 0x2u);

  yvs_print_ctrl never = {0, 0, "never", nullptr};
  // Unregistering answers 0 when the category was found and unlinked, and 1 when it was not on the
  // list or was null.
  EXPECT_EQ(yvs_print_ctrl_unregister(&root, &never), 1);
  EXPECT_EQ(yvs_print_ctrl_unregister(&root, nullptr), 1);
  EXPECT_EQ(yvs_print_ctrl_unregister(&root, &b), 0);
  EXPECT_EQ(root.count, 1u);
  EXPECT_EQ(root.head, &a);
  // A miss must not touch the count: it stays 1 here, so removing a afterwards brings it to
  // exactly 0.
  EXPECT_EQ(yvs_print_ctrl_unregister(&root, &b), 1);
  EXPECT_EQ(yvs_print_ctrl_unregister(&root, &a), 0);
  EXPECT_EQ(root.count, 0u);
  EXPECT_EQ(root.head, nullptr);
}

TEST_F(PrintCtrlTest, RootWithoutItsTagIsNeverChanged) {
  yvs_print_ctrl_root bad = {0, nullptr, 0x12345678u};
  yvs_print_ctrl a = {0, 0, "a", nullptr};
  yvs_print_ctrl_register(&bad, &a);
  EXPECT_EQ(bad.count, 0u);
  EXPECT_EQ(bad.head, nullptr);
  EXPECT_EQ(yvs_print_ctrl_unregister(&bad, &a), 1);

  // A root that names a category but lost its tag is not walked either.
  bad.head = &a;
  // The name matches the category at the head, so only the missing tag can explain the unchanged
  // fields; with a good tag they would become 0x8 and 7.
  yvs_print_mask_set_by_name(&bad, "a", 3, TRUE);
  yvs_print_verb_set_by_name(&bad, "a", 7);
  EXPECT_EQ(a.category_mask, 0u);
  EXPECT_EQ(a.verbosity, 0u);
}

// Clearing bit 4 of 0x30 (bits 4 and 5) leaves 0x20. Bits 64 and 200 must be refused before any
// shift, because shifting a 64-bit value by 64 or more is undefined in C++.
TEST_F(PrintCtrlTest, MaskBitsSetAndClearOnlyWithinSixtyFourBits) {
  struct Case {
    ULONGLONG before;
    ULONG bit;
    BOOLEAN on;
    ULONGLONG after;
  } cases[] = {
      {0, 0, TRUE, 0x1},
      {0, 63, TRUE, 0x8000000000000000ULL},
      {~0ULL, 63, FALSE, 0x7FFFFFFFFFFFFFFFULL},
      {0x30, 4, FALSE, 0x20},
      {0x5, 64, TRUE, 0x5},
      {0x5, 64, FALSE, 0x5},
      {0x5, 200, TRUE, 0x5},
  };
  for (const Case& c : cases) {
    yvs_print_ctrl cat = {c.before, 0, "x", nullptr};
    yvs_print_mask_set(&cat, c.bit, c.on);
    EXPECT_EQ(cat.category_mask, c.after) << "bit " << c.bit;
  }
  yvs_print_mask_set(nullptr, 1, TRUE);  // no category: nothing to do
}

TEST_F(PrintCtrlTest, ByNameChangesEveryCategoryOfThatNameOrAllForNoName) {
  yvs_print_ctrl vap0 = {0, 0, "vap_common", nullptr}, vap1 = {0, 0, "vap_common", nullptr},
                 other = {0, 0, "vap_other", nullptr};
  ScopedRegistration r0(&vap0), r1(&vap1), r2(&other);

  yvs_print_mask_set_by_name(nullptr, "vap_common", 5, TRUE);
  yvs_print_verb_set_by_name(nullptr, "vap_common", 3);
  EXPECT_EQ(vap0.category_mask, 0x20u);
  EXPECT_EQ(vap1.category_mask, 0x20u);
  EXPECT_EQ(other.category_mask, 0u);
  EXPECT_EQ(vap0.verbosity, 3u);
  EXPECT_EQ(other.verbosity, 0u);

  yvs_print_mask_set_by_name(nullptr, nullptr, 1, TRUE);
  yvs_print_verb_set_by_name(nullptr, nullptr, 9);
  // Bit 5 from the call by name and bit 1 from the call for all categories add up: 0x20 | 0x2 =
  // 0x22.
  EXPECT_EQ(vap0.category_mask, 0x22u);
  EXPECT_EQ(other.category_mask, 0x2u);
  EXPECT_EQ(other.verbosity, 9u);

  yvs_print_mask_set_by_name(nullptr, nullptr, 65, TRUE);
  // Bit 65 was out of range and changed nothing, so clearing bit 5 takes 0x22 back to 0x2.
  yvs_print_mask_set_by_name(nullptr, "vap_common", 5, FALSE);
  EXPECT_EQ(vap1.category_mask, 0x2u);
  EXPECT_EQ(other.category_mask, 0x2u);
}

TEST_F(PrintCtrlTest, SetupKeepsAnInstalledSinkAndTakesLocksOnlyAllThreeTogether) {
  int lockObject = 0;
  yvs_print_setup(SinkA, RecordingLock::Lock, RecordingLock::Unlock, &lockObject);
  EXPECT_EQ(yvs_print_global.sink, SinkA);
  EXPECT_EQ(yvs_print_global.lock_object, &lockObject);

  yvs_print_setup(SinkB, nullptr, nullptr, nullptr);  // an installed sink stays, and so do its locks
  EXPECT_EQ(yvs_print_global.sink, SinkA);
  EXPECT_EQ(yvs_print_global.lock, RecordingLock::Lock);

  yvs_print_setup(nullptr, RecordingLock::Lock, RecordingLock::Unlock, nullptr);  // cleared; locks incomplete
  EXPECT_EQ(yvs_print_global.sink, nullptr);
  EXPECT_EQ(yvs_print_global.lock, nullptr);
  EXPECT_EQ(yvs_print_global.unlock, nullptr);

  // The slot is empty after the clearing call, so SinkB is accepted now. Without an unlock
  // callback the lock callback is dropped too, since a lock taken could never be released.
  yvs_print_setup(SinkB, RecordingLock::Lock, nullptr, &lockObject);
  EXPECT_EQ(yvs_print_global.sink, SinkB);
  EXPECT_EQ(yvs_print_global.lock, nullptr);

  // Without lock callbacks the lists are walked without a lock.
  yvs_print_ctrl a = {0, 0, "a", nullptr};
  ScopedRegistration r(&a);
  yvs_print_mask_set_by_name(nullptr, "a", 0, TRUE);
  // Covers the registration as well as the change by name, as the count has run since SetUp.
  EXPECT_EQ(RecordingLock::locks, 0);
  EXPECT_EQ(a.category_mask, 1u);
}

TEST_F(PrintCtrlTest, DriverSpinLockCallbacksGuardTheLists) {
  NDIS_SPIN_LOCK lock;
  NdisAllocateSpinLock(&lock);
  yvs_print_setup(MpLogVPrint, __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb, &lock);
  static KIRQL irqlInCallback;
  yvs_print_set_register_cb([](yvs_print_ctrl*) { irqlInCallback = KeGetCurrentIrql(); });
  // PASSIVE_LEVEL is 0, so a start value of 0 could not show whether the callback ran at all.
  // Under the spin lock it would have recorded DISPATCH_LEVEL.
  irqlInCallback = 0xFF;

  yvs_print_ctrl a = {0, 0, "a", nullptr};
  ScopedRegistration r(&a);
  EXPECT_EQ(irqlInCallback, PASSIVE_LEVEL);  // called after the lock was let go
  yvs_print_mask_set_by_name(nullptr, "a", 7, TRUE);
  EXPECT_EQ(a.category_mask, 0x80u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// ----- Settings from the registry ----------------------------------------------------------------------------

const std::u16string kDriverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";
// Each category has a subkey of its own name below this key.
const std::u16string kPrintCtrlKey = kDriverKey + u"\\Parameters\\YvsPrintCtrl";

class PrintCtrlRegistryTest : public PrintCtrlTest {
 protected:
  void SetUp() override {
    PrintCtrlTest::SetUp();
    vk::kernel::Reset();
    // The tests compare whole debug lines, so the output settings are brought to known values
    // first.
    MpSetDebugLevel(MP_DEBUG_LEVEL_DEFAULT);
    MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT);
    MpSetDebugBypassEtw(1);
  }
  // As a member it is constructed before SetUp changes the debug settings and destroyed after
  // TearDown.
  DebugSettingsGuard settings_;
};

TEST_F(PrintCtrlRegistryTest, RegisteredCategoryTakesItsModuleSettings) {
  ScopedDriverConfiguration driver(kDriverKey);
  vk::kernel::RegistrySetBinary(kPrintCtrlKey + u"\\vap_common", u"categories", {0x05, 0x80});
  vk::kernel::RegistrySetDword(kPrintCtrlKey + u"\\vap_common", u"verbosity", 3);
  // Must be installed before the categories are registered, because the registration is what
  // triggers the reading.
  yvs_print_set_register_cb(MpApplyYvsPrintCtrl);

  // Bit 1 is set to show that the bytes replace bits instead of adding to them: 0x05 gives bits 0
  // and 2, 0x80 in byte 1 gives bit 15, together 0x8005 with bit 1 gone.
  yvs_print_ctrl vap0 = {0xFFFF000000000002ULL, 1, "vap_common", nullptr};
  yvs_print_ctrl other = {0x2, 1, "vap_other", nullptr};
  ScopedRegistration r0(&vap0), r1(&other);
  // Bits 0 to 15 follow the registry bytes (bit 8i + j is bit j of byte i); the others are left alone.
  EXPECT_EQ(vap0.category_mask, 0xFFFF000000008005ULL);
  EXPECT_EQ(vap0.verbosity, 3u);
  EXPECT_EQ(other.category_mask, 0x2u);  // no key of its own
  EXPECT_EQ(other.verbosity, 1u);

  const auto lines = DebugLines();
  const std::vector<std::string> expected = {"MP: module vap_common categories:\n", "MP:   0x5\n", "MP:   0x80\n",
                                             "MP: module = vap_common, verbosity = 0x3\n",
                                             "MP: Unable to read subkey vap_other. \n"};
  EXPECT_EQ(lines, expected);
}

TEST_F(PrintCtrlRegistryTest, ReaderRefusesWhatItCannotUse) {
  const std::string name64(64, 'n'), name65(65, 'n');
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string module;
    // 1 as soon as the module's key is opened, even if neither value is usable; the two valid
    // flags tell which one can be applied.
    ULONG result;
    bool categoriesValid, verbosityValid;
    std::vector<std::string> lines;
  } cases[] = {
      {"name too long", [] {}, name65, 0, false, false, {"MP: String length is not in range.\n"}},
      {"empty name", [] {}, "", 0, false, false, {"MP: String length is not in range.\n"}},
      {"no Parameters", [] { vk::kernel::RegistryCreateKey(kDriverKey); }, "m", 0, false, false,
       {"MP: Unable to read subkey parameters. \n"}},
      {"no YvsPrintCtrl", [] { vk::kernel::RegistryCreateKey(kDriverKey + u"\\Parameters"); }, "m", 0, false, false,
       {"MP: Unable to read subkey YvsPrintCtrl. \n"}},
      {"no module", [] { vk::kernel::RegistryCreateKey(kPrintCtrlKey); }, "m", 0, false, false,
       {"MP: Unable to read subkey m. \n"}},
      {"empty module key", [] { vk::kernel::RegistryCreateKey(kPrintCtrlKey + u"\\m"); }, "m", 1, false, false,
       {"MP: module = m, Unable to read subkey categories value. \n",
        "MP: module = m, Unable to read subkey verbosity value. \n"}},
      {"17 category bytes",
       [] {
         // One byte over the limit refuses the whole value instead of cutting it to 16, while the
         // verbosity beside it is still read.
         vk::kernel::RegistrySetBinary(kPrintCtrlKey + u"\\m", u"categories", std::vector<uint8_t>(17, 0xFF));
         vk::kernel::RegistrySetDword(kPrintCtrlKey + u"\\m", u"verbosity", 2);
       },
       "m", 1, false, true,
       {"MP: module m categories:\n", "MP: Category length is greater than 16\n",
        "MP: module = m, verbosity = 0x2\n"}},
      {"values of the wrong type",
       [] {
         // A value of the wrong type is reported just like a missing one.
         vk::kernel::RegistrySetDword(kPrintCtrlKey + u"\\m", u"categories", 7);
         vk::kernel::RegistrySetBinary(kPrintCtrlKey + u"\\m", u"verbosity", {1});
       },
       "m", 1, false, false,
       {"MP: module = m, Unable to read subkey categories value. \n",
        "MP: module = m, Unable to read subkey verbosity value. \n"}},
      {"64-character name",
       [name64] {
         vk::kernel::RegistrySetBinary(kPrintCtrlKey + u"\\" + vk::kernel::U16(name64), u"categories",
                                       std::vector<uint8_t>(16, 0x01));
       },
       name64, 1, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys made by one case would otherwise still be found by the next.
    vk::kernel::Reset();
    ScopedDriverConfiguration driver(kDriverKey);
    c.arrange();
    UCHAR categories[MP_YVS_PRINT_CTRL_CATEGORY_BYTES] = {};
    MP_YVS_PRINT_CTRL_SETTINGS settings = {};
    settings.Categories = categories;
    settings.CategoriesCapacity = sizeof(categories);
    EXPECT_EQ(MpReadYvsPrintCtrl(c.module.c_str(), &settings), c.result);
    EXPECT_EQ(settings.CategoriesValid, c.categoriesValid);
    EXPECT_EQ(settings.VerbosityValid, c.verbosityValid);
    // An empty list means the output is not compared, not that silence is expected.
    if (!c.lines.empty()) {
      EXPECT_EQ(DebugLines(), c.lines);
    }
    if (c.categoriesValid) {
      EXPECT_EQ(settings.CategoryBytes, 16u);
      // The buffer started as zeros, so a set last byte shows that the copy reached the end.
      EXPECT_EQ(categories[15], 0x01);
    } else {
      EXPECT_EQ(settings.CategoryBytes, 0u);
      EXPECT_EQ(categories[0], 0);
    }
  }

  // Without the driver's handle nothing is read and nothing is said.
  vk::kernel::ClearDebugOutput();
  // The last case's driver configuration ended with its loop iteration, so none is active here.
  MP_YVS_PRINT_CTRL_SETTINGS settings = {};
  EXPECT_EQ(MpReadYvsPrintCtrl("m", &settings), 0u);
  EXPECT_TRUE(DebugLines().empty());
}

}  // namespace
