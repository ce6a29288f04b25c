// The options of an open request: the dictionary mapping and its defaults,
// the architecture pair check on several machines, archiving (what survives,
// what is refused), copying and the one-line description.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "LaunchTestValues.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "launch/QBOpen2Options.h"

namespace {

using launchtest::newDictionary;
using launchtest::stringArray;
using launchtest::stringDictionary;

using Options = kr::Ref<_QBOpen2Options>;

std::string text(KRStringRef s) { return std::string(kr::utf8(s)); }
// The adopting temporary lives until text() has returned its own std::string, so the description
// is released after its bytes were copied.
std::string description(const _QBOpen2Options& o) { return text(kr::adopt(o.copyDescription()).get()); }

// Numbers are made as signed 64-bit values, so kAny goes in as 4294967295 rather than -1, and a
// case can carry bits above the low 32 to see them cut off.
kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }
kr::Ref<KRURLRef> url(const char* s) { return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(s).get(), nullptr)); }
// Builds data of one repeated byte. The length is what matters to the token cases: 32 bytes make a
// token, 31 do not.
kr::Ref<KRDataRef> bytes(size_t length, uint8_t fill = 7) {
  const std::vector<uint8_t> b(length, fill);
  return kr::adopt(KRDataCreate(nullptr, b.data(), KRIndex(length)));
}

// One key and value of an options dictionary.
struct Entry {
  // Both members are owning references. The case tables build their values from temporaries such
  // as number(258), which are gone at the end of the initializer, and the entry keeps them alive
  // until dictionary() reads them.
  kr::Ref<KRStringRef> key;
  kr::Ref<const kr::Object> value;
};
template <class Handle>
Entry entry(KRStringRef key, Handle value) {
  // The key arrives as a borrowed handle, usually one of the exported constants, and the entry
  // takes a reference of its own.
  return {kr::Ref<KRStringRef>(key), kr::Ref<const kr::Object>(rz::object(value))};
}
template <class Handle>
Entry entry(const char* key, Handle value) {
  // This overload is for keys that a test spells out as text, either to check the literal string
  // or because the key is unknown to the options.
  return {kr::makeString(key), kr::Ref<const kr::Object>(rz::object(value))};
}

kr::Ref<KRDictionaryRef> dictionary(const std::vector<Entry>& entries) {
  kr::Ref<KRMutableDictionaryRef> d = newDictionary();
  for (const Entry& e : entries) KRDictionarySetValue(d.get(), e.key.get(), e.value.get());
  return d;
}

Options optionsOf(const std::vector<Entry>& entries) {
  // The dictionary is a temporary that is released when this statement ends, so whatever a test
  // reads afterwards must be held by the options themselves.
  return _QBOpen2Options::open2OptionsFromOptionsDictionary(dictionary(entries).get());
}

// Flattens an array of slices into integers, with the subtype in the upper 32 bits and the type in
// the lower, so that whole lists compare with one EXPECT_EQ. A null array gives an empty list, and
// an element of another class gives 0 instead of stopping the test.
std::vector<uint64_t> slices(KRArrayRef array) {
  std::vector<uint64_t> out;
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i) {
    const auto* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i)));
    // The casts through uint32_t prevent sign extension: a type of -1 would otherwise fill the
    // upper half with ones and hide the subtype.
    out.push_back(slice ? (uint64_t(uint32_t(slice->subtype())) << 32) | uint32_t(slice->type()) : 0);
  }
  return out;
}
// Packs an expected pair in the same way as slices(), so the two sides compare directly;
// slice(kAny, kAny) is sixty-four one bits.
constexpr uint64_t slice(uint32_t type, uint32_t subtype) { return (uint64_t(subtype) << 32) | type; }
constexpr uint32_t kAny = 0xFFFFFFFFu;

// Every flag and every object field of the two objects agree (objects by
// value); the three fields that archives drop are compared only when asked,
// and the creation dictionary unless told not to.
void expectSameFields(const _QBOpen2Options& a, const _QBOpen2Options& b, bool withUnarchived,
                      bool withCreationDictionary = true) {
  EXPECT_EQ(a.preferRunningInstance(), b.preferRunningInstance());
  EXPECT_EQ(a.allowErrorUI(), b.allowErrorUI());
  EXPECT_EQ(a.requiresUniversalLinks(), b.requiresUniversalLinks());
  EXPECT_EQ(a.skipWaitForCheckIn(), b.skipWaitForCheckIn());
  EXPECT_EQ(a.launchWhenThisProcessExits(), b.launchWhenThisProcessExits());
  EXPECT_EQ(a.notRelaunchedForTAL(), b.notRelaunchedForTAL());
  EXPECT_EQ(a.launchOutOfProcess(), b.launchOutOfProcess());
  EXPECT_EQ(a.inheritCurrentEnvironment(), b.inheritCurrentEnvironment());
  // Holding the fields as plain type references lets one loop compare strings, URLs, arrays,
  // dictionaries and data alike. A field added to the class needs a new pair here, or a loss in
  // archiving or copying goes unnoticed. The trace below names a failing field by its index in
  // this list.
  const std::pair<KRTypeRef, KRTypeRef> objects[] = {
      {a.launchReason(), b.launchReason()},
      {a.launchInfo(), b.launchInfo()},
      {a.referrerURL(), b.referrerURL()},
      {a.userInfo(), b.userInfo()},
      {a.overrideBackgroundPriorityName(), b.overrideBackgroundPriorityName()},
      {a.overrideApplicationType(), b.overrideApplicationType()},
      {a.stdInPath(), b.stdInPath()},
      {a.stdOutPath(), b.stdOutPath()},
      {a.stdErrPath(), b.stdErrPath()},
      {a.launcherAuditTokenData(), b.launcherAuditTokenData()},
      {a.requestedArchitectures(), b.requestedArchitectures()},
      {a.overriddenSpawnConstraints(), b.overriddenSpawnConstraints()},
      {a.spawnConstraints(), b.spawnConstraints()},
      {a.templateApplicationBundleURL(), b.templateApplicationBundleURL()},
      {withCreationDictionary ? a.creationDictionary() : nullptr,
       withCreationDictionary ? b.creationDictionary() : nullptr},
  };
  for (size_t i = 0; i < std::size(objects); ++i) {
    SCOPED_TRACE("object field " + std::to_string(i));
    // One side null and the other not is a failure in itself, and it must be settled before
    // KREqual sees the pair. A failed ASSERT leaves this helper, not the calling test, so the
    // remaining fields go unchecked while the test carries on.
    ASSERT_EQ(objects[i].first == nullptr, objects[i].second == nullptr);
    if (objects[i].first) {
      EXPECT_TRUE(KREqual(objects[i].first, objects[i].second));
    }
  }
  // Decoded objects stop here, since these three fields do not travel in an archive and would
  // differ from the source.
  if (!withUnarchived) return;
  EXPECT_EQ(a.captureDiagnostics(), b.captureDiagnostics());
  EXPECT_TRUE(KREqual(a.launchUID(), b.launchUID()));
  EXPECT_TRUE(KREqual(a.launchSessionID(), b.launchSessionID()));
}

// An object with every field set to something other than its default.
Options everythingSet() {
  const Options o = _QBOpen2Options::init();
  // 2 differs both from the 0 of init() and from the 1 of defaultOptions(), so a value that fell
  // back to either would show up in a comparison.
  o->setPreferRunningInstance(2);
  o->setCaptureDiagnostics(true);
  o->setAllowErrorUI(true);
  o->setRequiresUniversalLinks(true);
  o->setSkipWaitForCheckIn(true);
  o->setLaunchWhenThisProcessExits(true);
  o->setNotRelaunchedForTAL(true);
  o->setLaunchOutOfProcess(true);
  // False is what sets this object apart from defaultOptions(), where the environment is
  // inherited; init() already starts with false.
  o->setInheritCurrentEnvironment(false);
  o->setLaunchReason(KRSTR("reason"));
  o->setLaunchInfo(stringDictionary({{"k", "v"}}).get());
  o->setReferrerURL(url("https://example.invalid/page").get());
  o->setUserInfo(rz::object(stringArray({"one", "two"}).get()));
  o->setOverrideBackgroundPriorityName(KRSTR("LaunchRoleBackground"));
  o->setLaunchUID(number(501).get());
  o->setLaunchSessionID(number(100007).get());
  o->setOverrideApplicationType(KRSTR("UIElement"));
  o->setStdInPath(url("file:///tmp/in").get());
  o->setStdOutPath(url("file:///tmp/out").get());
  o->setStdErrPath(url("file:///tmp/err").get());
  audit_token_t token{};
  // The eight words get the distinct values 10 to 17, so a lost or swapped word cannot compare
  // equal.
  for (uint32_t i = 0; i < 8; ++i) token.val[i] = 10 + i;
  o->setLauncherAuditToken(token);
  kr::Ref<KRMutableArrayRef> archs = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  // The slice is a temporary released at the end of this statement, so the array needs the type
  // callbacks given above to hold its own reference.
  KRArrayAppendValue(archs.get(), QBSliceInfo::initWithTypeSubtype(kQBCPUTypeX86_64, 3).get());
  o->setRequestedArchitectures(archs.get());
  o->setOverriddenSpawnConstraints(stringDictionary({{"$in", "x"}}).get());
  o->setSpawnConstraints(stringDictionary({{"team", "y"}}).get());
  o->setTemplateApplicationBundleURL(url("file:///Apps/Template.app/").get());
  return o;
}

// Errors are not collected here; callers that go on to use the data check it for null.
kr::Ref<KRDataRef> archive(const _QBOpen2Options& o) {
  return RZKeyedArchiver::archivedDataWithRootObject(&o, true, nullptr);
}
kr::Ref<const _QBOpen2Options> unarchive(KRDataRef data, kr::Ref<const RZError>* error = nullptr) {
  // A decode that fails leaves this null, and the cast then yields a null result. On success the
  // returned reference is taken before the local one is released, so the object outlives this
  // function.
  const kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBOpen2Options::staticClass(), data, error);
  return kr::Ref<const _QBOpen2Options>(rz::cast<_QBOpen2Options>(decoded.get()));
}

TEST(Open2Options, EmptyMissingAndDefaultDictionariesGiveTheDefaults) {
  const kr::Ref<KRDictionaryRef> empty = newDictionary();
  // Three routes should lead to the same defaults: an empty dictionary, no dictionary at all, and
  // the factory for default options.
  const Options made[] = {_QBOpen2Options::open2OptionsFromOptionsDictionary(empty.get()),
                          _QBOpen2Options::open2OptionsFromOptionsDictionary(nullptr),
                          _QBOpen2Options::defaultOptions()};
  for (size_t i = 0; i < std::size(made); ++i) {
    SCOPED_TRACE(i);
    const _QBOpen2Options& o = *made[i];
    EXPECT_EQ(o.preferRunningInstance(), 1);
    EXPECT_TRUE(o.inheritCurrentEnvironment());
    EXPECT_FALSE(o.captureDiagnostics() || o.allowErrorUI() || o.requiresUniversalLinks() || o.skipWaitForCheckIn() ||
                 o.launchWhenThisProcessExits() || o.notRelaunchedForTAL() || o.launchOutOfProcess());
    // The expected object is built by hand: init() with the instance preference raised to 1 and
    // inheritance switched on. Those are the two values in which the defaults differ from a bare
    // object.
    const Options bare = _QBOpen2Options::init();
    bare->setPreferRunningInstance(1);
    bare->setInheritCurrentEnvironment(true);
    // The creation dictionary is left out of the comparison because the bare object has none,
    // while two of the three objects hold an empty one.
    expectSameFields(o, *bare, true, false);  // every object field none ...
    EXPECT_EQ(description(o), "QBOpen2Options(preferRunning )");
  }
  // ... except the creation dictionary: empty, or none for a missing one.
  ASSERT_TRUE(made[0]->creationDictionary());
  EXPECT_EQ(KRDictionaryGetCount(made[0]->creationDictionary()), 0);
  EXPECT_FALSE(made[1]->creationDictionary());
  ASSERT_TRUE(made[2]->creationDictionary());
  EXPECT_EQ(KRDictionaryGetCount(made[2]->creationDictionary()), 0);

  const Options plain = _QBOpen2Options::init();
  // A bare object is not the same as default options, so code that calls init() itself has to set
  // these two values.
  EXPECT_EQ(plain->preferRunningInstance(), 0);
  EXPECT_FALSE(plain->inheritCurrentEnvironment());
}

TEST(Open2Options, DictionaryMapping) {
  // Some checks below capture this URL by reference, so it must be declared before the table and
  // live as long as it.
  const kr::Ref<KRURLRef> somewhere = url("file:///tmp/somewhere");
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::function<void(const _QBOpen2Options&)> check;
  };
  // Each row gives a dictionary and a check on the options made from it. For the preference, 258
  // is 0x102 and its low 8 bits are 2. A value of the wrong class is treated as though its key
  // were absent, so the string "0" leaves the default of 1. For the application type, the
  // foreground key comes first: a false number there ends the search, while a string is passed
  // over and the next type key is tried.
  const Case cases[] = {
      {"prefer 258 keeps 8 bits",
       {entry(_kQBOpenOptionPreferRunningInstanceKey, number(258).get())},
       [](const auto& o) { EXPECT_EQ(o.preferRunningInstance(), 2); }},
      {"prefer 0",
       {entry(_kQBOpenOptionPreferRunningInstanceKey, number(0).get())},
       [](const auto& o) { EXPECT_EQ(o.preferRunningInstance(), 0); }},
      {"prefer as a string is skipped",
       {entry(_kQBOpenOptionPreferRunningInstanceKey, KRSTR("0"))},
       [](const auto& o) { EXPECT_EQ(o.preferRunningInstance(), 1); }},
      {"diagnostics are ignored outside the test harness",
       {entry(_kQBOpenOptionCaptureDiagnosticsKey, kKRBooleanTrue)},
       [](const auto& o) { EXPECT_FALSE(o.captureDiagnostics()); }},
      {"flags from Booleans and numbers",
       {entry(_kQBOpenOptionAllowErrorUIKey, kKRBooleanTrue), entry(_kQBOpenOptionRequiresUniversalLinksKey, number(1).get()),
        entry(_kQBOpenOptionLaunchWhenThisProcessExitsKey, kKRBooleanTrue),
        entry(_kQBOpenOptionNotRelaunchedForTALKey, number(7).get()),
        entry(_kQBOpenOptionLaunchOutOfProcessKey, kKRBooleanTrue)},
       [](const auto& o) {
         // Any number can serve as a flag: Booleans, 1 and 7 all read as true.
         EXPECT_TRUE(o.allowErrorUI() && o.requiresUniversalLinks() && o.launchWhenThisProcessExits() &&
                     o.notRelaunchedForTAL() && o.launchOutOfProcess());
       }},
      {"a flag given as a string is skipped",
       {entry(_kQBOpenOptionAllowErrorUIKey, KRSTR("YES"))},
       [](const auto& o) { EXPECT_FALSE(o.allowErrorUI()); }},
      {"foreground false ends the type search",
       {entry(_kQBOpenOptionForegroundLaunchKey, kKRBooleanFalse), entry(_kQBOpenOptionBackgroundLaunchKey, kKRBooleanTrue)},
       [](const auto& o) { EXPECT_FALSE(o.overrideApplicationType()); }},
      {"a type key that is not a number is passed over",
       {entry(_kQBOpenOptionForegroundLaunchKey, KRSTR("no")), entry(_kQBOpenOptionUIElementLaunchKey, kKRBooleanTrue),
        entry(_kQBOpenOptionBackgroundLaunchKey, kKRBooleanTrue)},
       [](const auto& o) { EXPECT_EQ(text(o.overrideApplicationType()), "UIElement"); }},
      {"background only",
       {entry(_kQBOpenOptionBackgroundLaunchKey, kKRBooleanTrue)},
       [](const auto& o) { EXPECT_EQ(text(o.overrideApplicationType()), "BackgroundOnly"); }},
      {"reason, information, user and session",
       {entry(_kQBOpenOptionBackgroundLaunchReasonKey, KRSTR("why")),
        entry(_kQBOpenOptionBackgroundLaunchInformationKey, stringDictionary({{"a", "b"}}).get()),
        entry(_kQBOpenOptionLaunchUIDKey, number(501).get()), entry(_kQBOpenOptionLaunchSessionIDDKey, number(9).get())},
       [](const auto& o) {
         EXPECT_EQ(text(o.launchReason()), "why");
         // A failed ASSERT returns from this lambda alone, which is enough to keep the next line
         // from reading a null dictionary.
         ASSERT_TRUE(o.launchInfo());
         EXPECT_EQ(launchtest::entries(o.launchInfo()), (std::map<std::string, std::string>{{"a", "b"}}));
         EXPECT_TRUE(KREqual(o.launchUID(), number(501).get()));
         EXPECT_TRUE(KREqual(o.launchSessionID(), number(9).get()));
       }},
      {"values of the wrong class are skipped",
       {entry(_kQBOpenOptionBackgroundLaunchReasonKey, number(1).get()),
        entry(_kQBOpenOptionBackgroundLaunchInformationKey, stringArray({"a"}).get()),
        entry(_kQBOpenOptionLaunchUIDKey, KRSTR("501")), entry(_kQBOpenOptionOverrideAuditTokenKey, KRSTR("token")),
        entry(_kQBOpenOptionSpawnConstraintsDictionaryKey, stringArray({"a"}).get()),
        entry("_kQBOpenOptionReferrerURLKey", KRSTR("https://example.invalid/")),
        entry("_kQBOpenOptionTemplateApplicationsKey", KRSTR("/Apps/T.app"))},
       [](const auto& o) {
         // One expression covers all the fields, as each must be null. The referrer and template
         // keys are the right ones here, but their values are strings where URLs are needed.
         EXPECT_FALSE(o.launchReason() || o.launchInfo() || o.launchUID() || o.launcherAuditTokenData() ||
                      o.spawnConstraints() || o.referrerURL() || o.templateApplicationBundleURL());
       }},
      {"user information of any class",
       {entry(_kQBOpenOptionUserInfoKey, stringArray({"x"}).get())},
       [](const auto& o) { EXPECT_TRUE(KREqual(o.userInfo(), stringArray({"x"}).get())); }},
      {"streams: a URL is kept, a path string is not",
       {entry(_kQBOpenOptionLaunchStdInPathKey, somewhere.get()), entry(_kQBOpenOptionLaunchStdOutPathKey, KRSTR("/tmp/o")),
        entry(_kQBOpenOptionLaunchStdErrPathKey, somewhere.get())},
       [&](const auto& o) {
         EXPECT_TRUE(KREqual(o.stdInPath(), somewhere.get()));
         // The path string is dropped without affecting its neighbours: the input and error
         // streams given as URLs are both kept.
         EXPECT_FALSE(o.stdOutPath());
         EXPECT_TRUE(KREqual(o.stdErrPath(), somewhere.get()));
       }},
      {"waiting for check-in false skips the wait",
       {entry(_kQBOpenOptionWaitForApplicationToCheckInKey, kKRBooleanFalse)},
       [](const auto& o) { EXPECT_TRUE(o.skipWaitForCheckIn()); }},
      {"waiting for check-in true keeps it",
       {entry(_kQBOpenOptionWaitForApplicationToCheckInKey, kKRBooleanTrue)},
       [](const auto& o) { EXPECT_FALSE(o.skipWaitForCheckIn()); }},
      {"a 31-byte token is stored but is no token",
       {entry(_kQBOpenOptionOverrideAuditTokenKey, bytes(31).get())},
       [](const auto& o) {
         ASSERT_TRUE(o.launcherAuditTokenData());
         // The dictionary route checks the class of the value, not its length, so the odd data is
         // kept as given. The length matters when the data is read as a token, and 31 bytes then
         // give null. Decoding an archive is stricter and drops such data.
         EXPECT_EQ(KRDataGetLength(o.launcherAuditTokenData()), 31);
         EXPECT_FALSE(o.launcherAuditToken());
       }},
      {"a 32-byte token",
       {entry(_kQBOpenOptionOverrideAuditTokenKey, bytes(32, 3).get())},
       [](const auto& o) {
         ASSERT_TRUE(o.launcherAuditToken());
         // The 32 bytes are read as eight 32-bit words. With 3 in each byte, a word is 0x03030303
         // in either byte order, so the check does not depend on the machine.
         EXPECT_EQ(o.launcherAuditToken()->val[5], 0x03030303u);
       }},
      {"not inheriting the environment",
       {entry(_kQBOpenOptionIncludeCurrentEnvironmentValuesKey, kKRBooleanFalse)},
       [](const auto& o) { EXPECT_FALSE(o.inheritCurrentEnvironment()); }},
      {"inheriting, when the value is not a number",
       {entry(_kQBOpenOptionIncludeCurrentEnvironmentValuesKey, KRSTR("no"))},
       [](const auto& o) { EXPECT_TRUE(o.inheritCurrentEnvironment()); }},
      {"constraints, referrer and template by their key strings",
       {entry("_QBOpenOptionSpawnConstraintsDictionary", stringDictionary({{"a", "1"}}).get()),
        entry("_QBOpenOptionOverriddenSpawnConstraintsDictionary", stringDictionary({{"b", "2"}}).get()),
        entry("_kQBOpenOptionReferrerURLKey", somewhere.get()),
        entry("_kQBOpenOptionTemplateApplicationsKey", somewhere.get())},
       [&](const auto& o) {
         // These entries use literal strings instead of constants, so renaming a key's text breaks
         // this case even if the constant follows along.
         EXPECT_EQ(launchtest::entries(o.spawnConstraints()), (std::map<std::string, std::string>{{"a", "1"}}));
         EXPECT_EQ(launchtest::entries(o.overriddenSpawnConstraints()), (std::map<std::string, std::string>{{"b", "2"}}));
         EXPECT_TRUE(KREqual(o.referrerURL(), somewhere.get()));
         EXPECT_TRUE(KREqual(o.templateApplicationBundleURL(), somewhere.get()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are a temporary that lasts until the check returns, so a check must not keep
    // pointers into them.
    c.check(*optionsOf(c.entries));
  }
  // The key constants are the strings callers put into their dictionaries.
  EXPECT_EQ(text(_kQBOpenOptionLaunchSessionIDDKey), "_kQBOpenOptionLaunchSessionIDDKey");
  // The text of this key and the next differs from the constant's name: it has no k after the
  // underscore and no Key at the end. Deriving the string from the name would give a key that is
  // not recognised.
  EXPECT_EQ(text(_kQBOpenOptionSpawnConstraintsDictionaryKey), "_QBOpenOptionSpawnConstraintsDictionary");
  EXPECT_EQ(text(_kQBOpenOptionOverriddenSpawnConstraintsDictionaryKey),
            "_QBOpenOptionOverriddenSpawnConstraintsDictionary");
}

TEST(Open2Options, RoleNames) {
  // Most short names gain the prefix Launch, but RoleNonUserInteractive becomes
  // LaunchRoleBackground, so the mapping is a table and not a plain prefix rule. Matching is exact
  // and respects case: names that are already long, lower-case or unknown are stored unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"RoleUserInteractiveFocal", "LaunchRoleUserInteractiveFocal"},
      {"RoleUserInteractiveNonFocal", "LaunchRoleUserInteractiveNonFocal"},
      {"RoleUserInteractive", "LaunchRoleUserInteractive"},
      {"RoleNonUserInteractive", "LaunchRoleBackground"},
      {"RoleLaunchTAL", "LaunchRoleLaunchTAL"},
      {"LaunchRoleUserInteractive", "LaunchRoleUserInteractive"},
      {"roleuserinteractive", "roleuserinteractive"},
      {"Custom", "Custom"},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    const Options o =
        optionsOf({entry(_kQBOpenOptionOverrideBackgroundPriorityDomainNameKey, kr::makeString(given).get())});
    EXPECT_EQ(text(o->overrideBackgroundPriorityName()), stored);
  }
}

TEST(Open2Options, TheCreationDictionaryIsAnImmutableCopyWithEveryKey) {
  kr::Ref<KRMutableDictionaryRef> given = newDictionary();
  KRDictionarySetValue(given.get(), KRSTR("someUnknownKey"), KRSTR("kept"));
  KRDictionarySetValue(given.get(), _kQBOpenOptionAllowErrorUIKey, kKRBooleanTrue);
  const Options o = _QBOpen2Options::open2OptionsFromOptionsDictionary(given.get());
  // This entry is added after the options were made. The count of 2 below shows that they hold a
  // copy and not the caller's dictionary.
  KRDictionarySetValue(given.get(), KRSTR("later"), KRSTR("not seen"));
  ASSERT_TRUE(o->creationDictionary());
  EXPECT_EQ(KRDictionaryGetCount(o->creationDictionary()), 2);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(o->creationDictionary(), KRSTR("someUnknownKey")), KRSTR("kept")));
  // The source was mutable, so this makes sure that the copy did not keep the mutable class.
  EXPECT_FALSE(rz::isKindOf(rz::object(o->creationDictionary()), RZClass::mutableDictionary()));

  // The setters keep copies too: a mutable value changed afterwards does not
  // change the options.
  kr::Ref<KRMutableDictionaryRef> constraints = newDictionary();
  KRDictionarySetValue(constraints.get(), KRSTR("a"), KRSTR("1"));
  o->setSpawnConstraints(constraints.get());
  KRDictionarySetValue(constraints.get(), KRSTR("b"), KRSTR("2"));
  // The count stays at 1, as the entry "b" went into the caller's dictionary after the setter had
  // taken its copy.
  EXPECT_EQ(KRDictionaryGetCount(o->spawnConstraints()), 1);
}

TEST(Open2Options, ArchitecturePairsOnSeveralMachines) {
  // The members of a host are its CPU type, whether it can translate x86-64 programs, and whether
  // it has the feature set that the Haswell subtype needs. Passing the host in lets one machine
  // check the rules of all five.
  const QBOpenOptionsHost intel{kQBCPUTypeX86_64, false, false};
  const QBOpenOptionsHost haswell{kQBCPUTypeX86_64, false, true};
  const QBOpenOptionsHost arm{kQBCPUTypeARM64, false, false};
  const QBOpenOptionsHost armTranslating{kQBCPUTypeARM64, true, false};
  const QBOpenOptionsHost old32{kQBCPUTypeX86, false, false};
  const int32_t any = kQBCPUTypeAny;
  // The result and the fault are separate columns because a pair can be refused in two ways:
  // quietly, when it is well formed but this host cannot run it, or with a logged fault, when the
  // request itself is taken as a client's mistake.
  struct Case {
    const char* name;
    QBOpenOptionsHost host;
    int32_t type, subtype;
    bool valid;
    bool faults;
  };
  // Capability bits sit at the top of the subtype and are ignored in the comparison: 0x80000003
  // counts as 3 and 0x80000002 as 2. Arm64 on an Intel host and x86-64 without translation are
  // refused without a fault. Haswell without its feature set, unknown subtypes and a host type
  // that the check does not handle are refused with one, the last even though host and request
  // agree.
  const Case cases[] = {
      {"any with any", intel, any, any, true, false},
      {"any type with a subtype", intel, any, 3, false, true},
      {"x86-64 of any subtype", intel, kQBCPUTypeX86_64, any, true, false},
      {"x86-64 all", intel, kQBCPUTypeX86_64, 3, true, false},
      {"x86-64 all with capability bits", intel, kQBCPUTypeX86_64, int32_t(0x80000003), true, false},
      {"x86-64 Haswell without the feature set", intel, kQBCPUTypeX86_64, 8, false, true},
      {"x86-64 Haswell with it", haswell, kQBCPUTypeX86_64, 8, true, false},
      {"x86-64 of an unknown subtype", haswell, kQBCPUTypeX86_64, 4, false, true},
      {"arm64 on an x86 machine", intel, kQBCPUTypeARM64, 0, false, false},
      {"arm64 all", arm, kQBCPUTypeARM64, 0, true, false},
      {"arm64e", arm, kQBCPUTypeARM64, 2, true, false},
      {"arm64e with capability bits", arm, kQBCPUTypeARM64, int32_t(0x80000002), true, false},
      {"arm64 subtype 1", arm, kQBCPUTypeARM64, 1, false, true},
      {"x86-64 without translation", arm, kQBCPUTypeX86_64, 3, false, false},
      {"x86-64 under translation", armTranslating, kQBCPUTypeX86_64, 3, true, false},
      {"a machine of another type", old32, kQBCPUTypeX86, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is made anew in each round, so the entries counted below belong to this one check.
    Log::CaptureSink sink;
    EXPECT_EQ(validateCPUTypeSubtypeOnHost(c.type, c.subtype, c.host), c.valid);
    const std::vector<Log::CaptureSink::Entry> logged = sink.entries();
    ASSERT_EQ(logged.size(), c.faults ? 1u : 0u);
    // Quiet cases have no entry to look at; the size was asserted above, so logged[0] exists from
    // here on.
    if (!c.faults) continue;
    EXPECT_EQ(logged[0].level, Log::Level::Fault);
    EXPECT_EQ(logged[0].category, "open");
    // The prefix is tested at position 0, leaving the rest of the message free to vary with the
    // kind of mistake.
    EXPECT_EQ(logged[0].text.rfind("Bug in Quaybell client: ", 0), 0u) << logged[0].text;
  }
}

TEST(Open2Options, RequestedArchitecturesFromTheDictionary) {
  // Here the type comes from the real machine, because the dictionary route offers no way to pass
  // a host in. The expected slices are therefore built from this value.
  const uint32_t host = uint32_t(_QBGetCPUType());
  ASSERT_NE(host, 0u);
  // A type this machine refuses without logging a fault: 32-bit x86 on an arm64 host, arm64 on any
  // other.
  const uint32_t other = host == uint32_t(kQBCPUTypeARM64) ? uint32_t(kQBCPUTypeX86) : uint32_t(kQBCPUTypeARM64);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<uint64_t> slices;
    const char* logged;
  };
  // A type without a subtype means any subtype, and a slice of any type is added last as a
  // fallback, so the host's type alone gives two slices. Asking for any with any gives one slice,
  // since the fallback would repeat it. In the third row 0x700000000 lies above the low 32 bits
  // and is cut off, leaving the host's type. A refused pair leaves no slices, not even the
  // fallback.
  const Case cases[] = {
      {"no type, no slices", {entry(_kQBOpenOptionArchitectureSubtypeKey, number(3).get())}, {}, nullptr},
      {"the machine's type, any subtype, then any",
       {entry(_kQBOpenOptionArchitectureKey, number(host).get())},
       {slice(host, kAny), slice(kAny, kAny)},
       nullptr},
      {"the low 32 bits of the type",
       {entry(_kQBOpenOptionArchitectureKey, number(int64_t(0x700000000) | host).get())},
       {slice(host, kAny), slice(kAny, kAny)},
       nullptr},
      {"any with any alone",
       {entry(_kQBOpenOptionArchitectureKey, number(kAny).get()),
        entry(_kQBOpenOptionArchitectureSubtypeKey, number(kAny).get())},
       {slice(kAny, kAny)},
       nullptr},
      {"any with subtype 3",
       {entry(_kQBOpenOptionArchitectureKey, number(kAny).get()),
        entry(_kQBOpenOptionArchitectureSubtypeKey, number(3).get())},
       {},
       "Bug in Quaybell client: CPU subtype of 0x3 is meaningless paired with CPU_TYPE_ANY."},
      {"another machine's type", {entry(_kQBOpenOptionArchitectureKey, number(other).get())}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink(Log::Level::Fault);
    const Options o = optionsOf(c.entries);
    EXPECT_EQ(slices(o->requestedArchitectures()), c.slices);
    // slices() returns an empty list for a null array and for an empty one, so this line adds that
    // a request without usable slices leaves the field null.
    EXPECT_EQ(o->requestedArchitectures() == nullptr, c.slices.empty());
    // The whole list of texts is compared, so an unexpected extra fault fails the case as well as
    // a missing one.
    EXPECT_EQ(sink.texts(), c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST(Open2Options, ArchivesAllButThreeFieldsAndCopiesAll) {
  const Options o = everythingSet();
  const kr::Ref<KRDataRef> data = archive(*o);
  ASSERT_TRUE(data);
  const kr::Ref<const _QBOpen2Options> decoded = unarchive(data.get());
  ASSERT_TRUE(decoded);
  // The three fields that archives drop are skipped here and checked separately below, where each
  // must be back at its unset value.
  expectSameFields(*o, *decoded, false);
  EXPECT_FALSE(decoded->captureDiagnostics());
  EXPECT_FALSE(decoded->launchUID());
  EXPECT_FALSE(decoded->launchSessionID());

  const kr::Ref<_QBOpen2Options> copy = o->copyOptions();
  expectSameFields(*o, *copy, true);
  // Changing a flag and clearing an object on the copy must leave the original as it was, which
  // shows that the two share no state for these fields.
  copy->setAllowErrorUI(false);
  copy->setReferrerURL(nullptr);
  EXPECT_TRUE(o->allowErrorUI());
  EXPECT_TRUE(o->referrerURL());
  // The general copy() returns a plain RZObject, so the class is checked first; its fields must
  // then match just as those of copyOptions() do.
  const kr::Ref<const RZObject> viaCopy = o->copy();
  ASSERT_TRUE(rz::cast<_QBOpen2Options>(viaCopy.get()));
  expectSameFields(*o, *rz::cast<_QBOpen2Options>(viaCopy.get()), true);

  // The options made from a dictionary come back with the same dictionary.
  const Options made = optionsOf({entry(_kQBOpenOptionAllowErrorUIKey, kKRBooleanTrue),
                                  entry("unknown", url("https://example.invalid/").get())});
  const kr::Ref<const _QBOpen2Options> again = unarchive(archive(*made).get());
  ASSERT_TRUE(again);
  // The creation dictionary is part of this comparison, so the URL stored under a key the options
  // do not know must have survived the archive too.
  expectSameFields(*made, *again, false);
}

TEST(Open2Options, DecodingRefusesForeignClassesAndDropsMisfits) {
  // A value whose class is outside the key's set fails the whole decode.
  struct Refused {
    // Each row names a misfit and puts it into otherwise default options, so the refusal can be
    // traced to that one field.
    const char* name;
    std::function<void(_QBOpen2Options&)> spoil;
  };
  // The rz::handle calls pass an object under a handle type that is not its own, which is how a
  // value of the wrong class gets past the typed setters. User information takes objects of many
  // classes when set, yet a slice is outside what decoding accepts for it.
  const Refused refused[] = {
      {"a number as the launch reason",
       [](auto& o) { o.setLaunchReason(rz::handle<KRStringRef>(rz::object(number(3).get()))); }},
      {"a string as a stream URL", [](auto& o) { o.setStdErrPath(rz::handle<KRURLRef>(rz::object(KRSTR("/tmp/e")))); }},
      {"a slice as user information",
       [](auto& o) { o.setUserInfo(QBSliceInfo::initWithTypeSubtype(kQBCPUTypeX86_64, 3).get()); }},
      {"strings as requested architectures", [](auto& o) { o.setRequestedArchitectures(stringArray({"x86_64"}).get()); }},
      {"a string as the token data",
       [](auto& o) { o.setLauncherAuditTokenData(rz::handle<KRDataRef>(rz::object(KRSTR("token")))); }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const Options o = _QBOpen2Options::defaultOptions();
    r.spoil(*o);
    const kr::Ref<KRDataRef> data = archive(*o);
    // Archiving must succeed in spite of the misfit, or the null result below would say nothing
    // about the class check in decoding.
    ASSERT_TRUE(data);
    kr::Ref<const RZError> error;
    // A single foreign value costs the whole object: the result is null and the error is filled
    // in, in contrast to the second half of this test.
    EXPECT_FALSE(unarchive(data.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4864);
  }

  // Token data of another length than 32 bytes and constraints that are not
  // dictionaries are dropped; the rest decodes.
  const Options o = _QBOpen2Options::defaultOptions();
  o->setLauncherAuditTokenData(bytes(31).get());
  // An array and, on the next line, a string pass the class check for the constraint keys but are
  // not dictionaries, so each is discarded by itself without failing the decode.
  o->setSpawnConstraints(rz::handle<KRDictionaryRef>(rz::object(stringArray({"a"}).get())));
  o->setOverriddenSpawnConstraints(rz::handle<KRDictionaryRef>(rz::object(KRSTR("x"))));
  // This flag is the witness that the rest of the object came through, since its default is false.
  o->setAllowErrorUI(true);
  const kr::Ref<const _QBOpen2Options> decoded = unarchive(archive(*o).get());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->launcherAuditTokenData());
  EXPECT_FALSE(decoded->spawnConstraints());
  EXPECT_FALSE(decoded->overriddenSpawnConstraints());
  EXPECT_TRUE(decoded->allowErrorUI());
  EXPECT_TRUE(decoded->inheritCurrentEnvironment());
}

TEST(Open2Options, Descriptions) {
  // The description compares the launch user with the effective user of this process, so the
  // expected texts must be built at run time.
  const std::string euid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(_QBOpen2Options&)> set;
    std::string expected;
  };
  // The texts are compared to the letter, including their uneven spacing: most words leave a blank
  // before the closing parenthesis, while notRelaunchedForTAL and the template URL do not. The
  // instance preference reads spawnNew for 0, preferRunning for 1 and preferIdentical for 2;
  // another value is printed as a number, such as 200.
  const Case cases[] = {
      {"spawn new, not inheriting",
       [](auto& o) {
         o.setPreferRunningInstance(0);
         o.setInheritCurrentEnvironment(false);
       },
       "QBOpen2Options(spawnNew dontInheritEnv )"},
      {"another instance value", [](auto& o) { o.setPreferRunningInstance(200); }, "QBOpen2Options(runningInstance:200 )"},
      {"type, referrer, reason and the flags",
       [](auto& o) {
         o.setPreferRunningInstance(2);
         o.setOverrideApplicationType(KRSTR("UIElement"));
         // The expected text holds the bare word referrerURL and not the address, so a URL with
         // private parts does not reach the logs through a description.
         o.setReferrerURL(url("https://example.invalid/secret").get());
         o.setLaunchReason(KRSTR("why"));
         o.setAllowErrorUI(true);
         o.setRequiresUniversalLinks(true);
         o.setSkipWaitForCheckIn(true);
         o.setLaunchWhenThisProcessExits(true);
         o.setNotRelaunchedForTAL(true);
       },
       "QBOpen2Options(preferIdentical asType:UIElement referrerURL launchReason:why allowErrorUI requireUL "
       "skipWaitForCheckin launchWhenThisProcessExits notRelaunchedForTAL)"},
      {"this user, a session and a role",
       [](auto& o) {
         // When the launch user equals the effective user, the number stands alone; for a
         // different user, "/euid=" and the effective user follow it.
         o.setLaunchUID(number(::geteuid()).get());
         o.setLaunchSessionID(number(100007).get());
         o.setOverrideBackgroundPriorityName(KRSTR("LaunchRoleBackground"));
         o.setCaptureDiagnostics(true);
         o.setLaunchOutOfProcess(true);
       },
       "QBOpen2Options(preferRunning launchUID:" + euid +
           " launchSession:100007 bgPriority:LaunchRoleBackground captureDiagnostics outOfProcessLaunch )"},
      {"another user", [](auto& o) { o.setLaunchUID(number(int64_t(::geteuid()) + 1).get()); },
       "QBOpen2Options(preferRunning launchUID:" + std::to_string(::geteuid() + 1) + "/euid=" + euid + " )"},
      {"token, two streams, information",
       [](auto& o) {
         // The words are printed in another order than they are stored: the process and its
         // version come first as 4242/9, then the users as effective, real and audit in 501/502/3,
         // then the groups as effective and real in 20/21, and the audit session 77 last. Distinct
         // values make a mix-up visible.
         audit_token_t t{};
         t.val[0] = 3;    // audit user
         t.val[1] = 501;  // effective user
         t.val[2] = 20;   // effective group
         t.val[3] = 502;  // real user
         t.val[4] = 21;   // real group
         t.val[5] = 4242; // process
         t.val[6] = 77;   // audit session
         t.val[7] = 9;    // process version
         o.setLauncherAuditToken(t);
         o.setStdInPath(url("file:///tmp/i").get());
         // The output stream is left unset, so the streams are summed up as withStdInErr, naming
         // the two that are present. No blank follows that word in the expected text.
         o.setStdErrPath(url("file:///tmp/e").get());
         o.setLaunchInfo(stringDictionary({{"a", "b"}}).get());
         // User information and launch information appear by name alone; their contents are not
         // printed.
         o.setUserInfo(rz::object(KRSTR("u")));
       },
       "QBOpen2Options(preferRunning launcherAuditToken=[pid:4242/9 uid:501/502/3 gid:20/21 77]withStdInErr"
       "launchInfo userInfo )"},
      {"a short token is no token", [](auto& o) { o.setLauncherAuditTokenData(bytes(31).get()); },
       "QBOpen2Options(preferRunning )"},
      {"overridden constraints win over added ones",
       [](auto& o) {
         // Both kinds of constraints are set here, but the text mentions the overridden ones and
         // leaves out the added ones, which appear when they stand alone, as in the next case.
         o.setSpawnConstraints(stringDictionary({{"a", "1"}}).get());
         o.setOverriddenSpawnConstraints(stringDictionary({{"b", "2"}}).get());
       },
       "QBOpen2Options(preferRunning overriddenSpawnConstraints )"},
      {"added constraints and a template",
       [](auto& o) {
         o.setSpawnConstraints(stringDictionary({{"a", "1"}}).get());
         o.setTemplateApplicationBundleURL(url("file:///Apps/T.app/").get());
       },
       "QBOpen2Options(preferRunning additionalSpawnConstraint templateApplicationBundleURL=file:///Apps/T.app/)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from default options, which is why most texts begin with preferRunning, and
    // why dontInheritEnv shows up just where a case switches inheritance off.
    const Options o = _QBOpen2Options::defaultOptions();
    c.set(*o);
    EXPECT_EQ(description(*o), c.expected);
  }
}

}  // namespace
