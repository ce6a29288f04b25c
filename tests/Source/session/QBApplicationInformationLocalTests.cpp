// Application information answered without the session daemon: the page's
// keys by slot flags, regional display names, this process's own dictionary,
// the sandboxed clients' keys and the dictionary utilities.
#include "session/QBApplicationInformation.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "SessionPageFixture.h"

#include <gtest/gtest.h>

using namespace Quaybell::SharedMemory;
using sessiontest::addApplication;
using sessiontest::PageRef;

namespace {

// Checks the answers about applications that need no session daemon. Most of the page tests fill a
// shared memory page with slots and flags, then look up keys or serial numbers in it and compare
// with a table. The remaining tests work on plain dictionaries: regional name variants, this
// process's own information, the key list for sandboxed clients and boolean lookup. References
// returned by copy or create functions are adopted, so they are released when a test or table row
// ends.
kr::Ref<KRTypeRef> number32(int32_t v) { return kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt32Type, &v)); }

// Two outcomes are kept apart: whether the page can answer, and what it answers. Hidden state of a
// background-only application is answered with no value, while a plug-in identifier flagged as
// daemon-only is not answered at all. A dying slot still gives its pid but not its serial number,
// readiness or origins.
TEST(ApplicationInformationFromPage, KeysBySlotFlags) {
  const KRTypeRef yes = kKRBooleanTrue, no = kKRBooleanFalse;
  const KRTypeRef none = nullptr;
  // The low half 0x40 has to match the slot added in the loop, since the lookup goes by this
  // number.
  kr::Ref<KRTypeRef> asn40 = kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, 0, 0x40));
  kr::Ref<KRTypeRef> pid = number32(4000);
  struct Case {
    const char* name;
    uint32_t flags;
    KRStringRef key;
    bool answered;
    KRTypeRef value;
  } cases[] = {
      {"serial number", 0, _kQBASNKey, true, asn40.get()},
      {"serial number of a dying application", kFlagDying, _kQBASNKey, false, none},
      {"pid, even when dying", kFlagDying, _kQBPIDKey, true, pid.get()},
      {"ready", kFlagSignalledReady, _kQBApplicationHasSignalledItIsReadyKey, true, yes},
      {"not ready", 0, _kQBApplicationHasSignalledItIsReadyKey, true, no},
      {"ready but dying", kFlagSignalledReady | kFlagDying, _kQBApplicationHasSignalledItIsReadyKey, false, none},
      {"registered", kFlagRegistered, _kQBApplicationHasRegisteredKey, true, yes},
      {"frontable", kFlagReadyToBeFrontable, _kQBApplicationReadyToBeFrontableKey, true, yes},
      {"recording", kFlagRecordingEvents, _kQBRecordingOrvaneEventsKey, true, yes},
      {"relaunch suppressed", kFlagSuppressRelaunch, _kQBPersistenceSuppressRelaunchAtLoginKey, true, yes},
      {"terminated by TAL", kFlagTerminatedByTAL, _kQBApplicationWasTerminatedByTALKey, true, yes},
      {"stopped", kFlagStopped, _kQBApplicationInStoppedStateKey, true, yes},
      {"would be terminated", kFlagWouldBeTerminatedByTAL, _kQBApplicationWouldBeTerminatedByTALKey, true, yes},
      {"foreground", 0, _kQBApplicationTypeKey, true, _kQBApplicationForegroundTypeKey},
      {"UI element", kFlagUIElement, _kQBApplicationTypeKey, true, _kQBApplicationUIElementTypeKey},
      {"background only wins", kFlagUIElement | kFlagBackgroundOnly, _kQBApplicationTypeKey, true,
       _kQBApplicationBackgroundOnlyTypeKey},
      {"hidden", kFlagHidden, _kQBApplicationIsHiddenKey, true, yes},
      {"a hidden UI element is not hidden", kFlagHidden | kFlagUIElement, _kQBApplicationIsHiddenKey, true, no},
      {"hidden of background only: answered, no value", kFlagBackgroundOnly | kFlagHidden,
       _kQBApplicationIsHiddenKey, true, none},
      {"plug-in identifier: none without the flag", 0, _kQBPluginBundleIdentifierKey, true, none},
      {"plug-in identifier: only the daemon has it", kFlagHasDaemonOnlyValues, _kQBPluginBundleIdentifierKey, false,
       none},
      {"origins of a dying application", kFlagDying, _kQBActivePageUserVisibleOriginsKey, false, none},
      {"a key outside the table", 0, _kQBDisplayNameKey, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each row keeps the flags of one case from reaching the next.
    PageRef page(_QBSharedMemoryPageCreate(3));
    addApplication(page.get(), 0, 0x40, c.flags, 1, 4000);
    // Starts as null so that a lookup which answers nothing, or answers without a value, can be
    // told from one that wrote a result.
    KRTypeRef value = nullptr;
    EXPECT_EQ(_QBCopyApplicationInformationItemFromSharedMemory(page.get(), static_cast<QBASNRef>(asn40.get()), c.key,
                                                                &value),
              c.answered);
    // Takes over the reference the lookup handed out. Adopting null is harmless here and covers
    // the rows without a value.
    kr::Ref<KRTypeRef> owned = kr::adopt(value);
    if (c.value) {
      // Compares by value, because the serial number and pid may come back as different objects
      // from those in the table.
      EXPECT_TRUE(value && KREqual(value, c.value));
    } else {
      EXPECT_EQ(value, nullptr);
    }
  }
}

// Resolves a serial number to the low half the daemon assigned, with 0 meaning none. A (0, low)
// number passes through even if its slot is marked invalid, as 0x43 shows, whereas a (1, pid)
// number has to find a usable slot.
TEST(ApplicationInformationFromPage, WhichSlotASerialNumberNames) {
  PageRef page(_QBSharedMemoryPageCreate(3));
  // Pid 4000 gets three slots so the choice is visible: 0x42 is the highest but dying, so it is
  // skipped, and 0x41 wins over 0x40.
  addApplication(page.get(), 0, 0x40, 0, 1, 4000);
  addApplication(page.get(), 1, 0x41, 0, 2, 4000);
  addApplication(page.get(), 2, 0x42, kFlagDying, 0, 4000);
  addApplication(page.get(), 3, 0x43, kFlagInvalid, 0, 4001);
  // Gives the reserved number (0, 1) a target, so looking it up yields 0x41 instead of 1.
  _QBSharedMemorySetSystemProcessASNLow(page.get(), 0x41);
  const auto* object = QBSharedMemoryPage::FromRef(page.get());
  struct Case {
    const char* name;
    uint32_t high, low;
    uint32_t slot;
  } cases[] = {
      {"a daemon number", 0, 0x43, 0x43},
      {"the system process", 0, 1, 0x41},
      {"a process: its highest slot that is not dying", 1, 4000, 0x41},
      {"a process with no slot", 1, 4444, 0},
      {"a process whose slot is invalid", 1, 4001, 0},
      {"pid 0", 1, 0, 0},
      {"another high half", 2, 0x40, 0},
      {"this process without a canonical number", 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRTypeRef> asn = kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, c.high, c.low));
    EXPECT_EQ(ConvertToCanonicalASNLow(object, asn.get()), c.slot);
  }
  // An object of another type is turned away with 0, and so is a null page together with a null
  // object.
  EXPECT_EQ(ConvertToCanonicalASNLow(object, KRSTR("not a serial number")), 0u);
  EXPECT_EQ(ConvertToCanonicalASNLow(nullptr, nullptr), 0u);
}

TEST(ApplicationInformation, RegionalDisplayNames) {
  // A regional variant is the plain key followed by "#" and a region: KRBundleName with FR is
  // looked up as "KRBundleName#FR" and gives "Nom". CN is the exception, read from the "#CH"
  // entry.
  const void* keys[] = {KRSTR("KRBundleDisplayName"), KRSTR("KRBundleDisplayName#CH"), KRSTR("KRBundleName#FR")};
  const void* values[] = {KRSTR("Plain"), KRSTR("Swiss name"), KRSTR("Nom")};
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  struct Case {
    const char* name;
    KRStringRef key;
    // An empty optional stands for an unknown locale, which yields no name, just as a null key
    // does.
    std::optional<std::string> country;
    const char* expected;  // null: none
  } cases[] = {
      {"CN reads the CH variant", KRSTR("KRBundleDisplayName"), "CN", "Swiss name"},
      {"CH itself", KRSTR("KRBundleDisplayName"), "CH", "Swiss name"},
      {"another key", KRSTR("KRBundleName"), "FR", "Nom"},
      {"no variant for the region", KRSTR("KRBundleName"), "DE", nullptr},
      {"no locale", KRSTR("KRBundleName"), std::nullopt, nullptr},
      {"no key", nullptr, "FR", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRStringRef> name = kr::adopt(Quaybell::Session::copyRevisedBundleDisplayNameString(info.get(), c.key, c.country));
    if (c.expected) {
      EXPECT_EQ(kr::utf8(name.get()), c.expected);
    } else {
      EXPECT_EQ(name.get(), nullptr);
    }
  }

  // A regional key must begin with the name key and have at least one character after "#":
  // "KRBundleName#F" counts, while "KRBundleName#" and the version with a leading X do not.
  struct KeyCase {
    const char* key;
    bool regional;
  } keyCases[] = {{"KRBundleDisplayName#CH", true}, {"KRBundleName#F", true}, {"KRBundleName#", false},
                  {"KRBundleDisplayName", false},    {"XKRBundleName#CH", false}};
  for (const KeyCase& k : keyCases) {
    kr::Ref<KRStringRef> key = kr::makeString(k.key);
    kr::Ref<KRDictionaryRef> d = kr::adopt(KRDictionaryCreateWithItem(key.get(), KRSTR("x")));
    EXPECT_EQ(QBInfoDictionaryHasRegionalDisplayNameKey(d.get()), k.regional) << k.key;
  }
}

TEST(ApplicationInformation, OwnInformationSandboxKeysAndUtilities) {
  kr::Ref<KRDictionaryRef> mine = kr::adopt(KRDictionaryCreateWithItem(_kQBDisplayNameKey, KRSTR("Me")));
  QBSetCurrentApplicationInformation(mine.get());
  kr::Ref<KRDictionaryRef> copied = kr::adopt(QBCopyCurrentApplicationInformation());
  // Pointer equality shows that the stored dictionary is shared by reference, not duplicated.
  EXPECT_EQ(copied.get(), mine.get());
  QBSetCurrentApplicationInformation(mine.get());
  // The three references are mine, copied and the stored one. A second set that retained without
  // releasing the old value would make it four.
  EXPECT_EQ(KRGetRetainCount(mine.get()), 3) << "setting the same dictionary again keeps one reference";
  // Null clears the stored dictionary, which also keeps it from leaking into later tests in this
  // process.
  QBSetCurrentApplicationInformation(nullptr);
  EXPECT_EQ(QBCopyCurrentApplicationInformation(), nullptr);

  kr::Ref<KRArrayRef> keys = kr::adopt(CopyQBApplicationInformationKeysAcceptedFromSandboxedClients());
  kr::Ref<KRArrayRef> again = kr::adopt(CopyQBApplicationInformationKeysAcceptedFromSandboxedClients());
  // Both calls hand out the same array, so callers must treat it as shared and not change it.
  EXPECT_EQ(keys.get(), again.get());
  // The checks below use indexes 0 and 27 and the range of 28, so the count has to be right before
  // they run.
  ASSERT_EQ(KRArrayGetCount(keys.get()), 28);
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(keys.get(), 0), KRSTR("QBDisplayName")));
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(keys.get(), 27), KRSTR("PanespanService")));
  EXPECT_FALSE(KRArrayContainsValue(keys.get(), KRRangeMake(0, 28), _kQBASNKey));

  EXPECT_EQ(KRDictionaryCreateWithItem(nullptr, KRSTR("v")), nullptr);
  EXPECT_EQ(KRDictionaryCreateWithItem(KRSTR("k"), nullptr), nullptr);
  // "one" holds the number 1 instead of a boolean, to show that the lookup does not convert
  // numbers: it gives false where "yes" gives true.
  kr::Ref<KRDictionaryRef> flags = kr::adopt(KRDictionaryCreateWithItems(KRSTR("yes"), kKRBooleanTrue, KRSTR("one"),
                                                                         number32(1).get()));
  struct Case {
    KRDictionaryRef dictionary;
    KRTypeRef key;
    // The fallback is returned for a missing key or a null dictionary. Those rows use true as
    // fallback, so a plain false result would be noticed.
    Boolean fallback, expected;
  } cases[] = {{flags.get(), KRSTR("yes"), false, true},
               {flags.get(), KRSTR("one"), false, false},
               {flags.get(), KRSTR("missing"), true, true},
               {nullptr, KRSTR("yes"), true, true},
               {flags.get(), nullptr, false, false}};
  for (const Case& c : cases) EXPECT_EQ(KRDictionaryGetBooleanValue(c.dictionary, c.key, c.fallback), c.expected);
}

}  // namespace
