// The bundle record builder's parses: what each key of the registration and
// install dictionaries becomes in the working state.
#include "bundlereading/QBBundleRecordBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Security/WyrStaticCode.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/BundleFixtureValues.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/tables/PlistTestSupport.h"
#include "VXStore/VXArray.h"
#include "bundlereading/QBInstallDictionary.h"
#include "bundlereading/QBRecordBuilderServices.h"
#include "registration/QBRegistrationBindingServices.h"

namespace {

using Quaybell::QBBundleRecordBuilder;
using Quaybell::QBBundleRecordState;
using qbtest::parsePlist;
using qbtest::PlistEntries;
using qbtest::PlistValue;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using qbtest::plistText;
using qbtest::textOf;

// The text goes into the XML as it stands, without escaping, so it has to be a valid number
// already.
PlistValue plistReal(const char* text) { return {std::string("<real>") + text + "</real>"}; }
// The argument has to be base64 text already; nothing is encoded here.
PlistValue plistData(const char* base64) { return {std::string("<data>") + base64 + "</data>"}; }

// The fields of a registration request that the builder reads.
struct RequestFields {
  // The builder copies these values into its state, with inoExec arriving there as inode. Zero for
  // inoExec means that no executable was found, which makes a bundle that names one incomplete.
  uint32_t bundleClass = 0;
  uint32_t itemFlags = 0;
  uint32_t options = 0;
  uint64_t inoExec = 0;
};

// The members are set in the order class, item flags, options, executable inode. The inode 42 only
// has to be nonzero, so that cases naming an executable are not flagged as placeholders; those
// that want the flag pass {2, 0, 0, 0}.
constexpr RequestFields kApplication{2, 0, 0, 42};

// A field added to RequestFields has to be copied here as well, or the builder will see the value
// that init() gave it.
kr::Ref<QBRegistrationInfo> registrationInfo(const RequestFields& fields) {
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->bundleClass = fields.bundleClass;
  request->itemFlags = fields.itemFlags;
  request->options = fields.options;
  request->inoExec = fields.inoExec;
  return request;
}

// A builder for the request that has parsed the dictionary.
QBBundleRecordState parsed(const PlistEntries& info, RequestFields request = kApplication) {
  // The builder is local and the state is returned by value, so a caller can keep the result. The
  // temporary request can go at the end of its statement because the builder keeps a copy of its
  // own.
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(registrationInfo(request).get(), nullptr);
  kr::Ref<KRDictionaryRef> d = parsePlist(plistDict(info));
  // Checked apart from the parse, because parseInfoPlist also answers false for null, and a
  // mistake in the fixture would then look like a fault in the builder.
  EXPECT_TRUE(d) << "fixture does not parse";
  EXPECT_TRUE(builder.parseInfoPlist(d));
  return builder.state();
}

// A missing number reads as -1, so it fails a comparison with 0 instead of passing for a stored
// zero.
int64_t integerOf(KRNumberRef number) {
  int64_t value = -1;
  if (number) KRNumberGetValue(number, kKRNumberSInt64Type, &value);
  return value;
}

// A null array gives an empty list, the same as an array without elements. Tests that care about
// the difference check the reference itself.
std::vector<std::string> texts(KRArrayRef array) {
  std::vector<std::string> out;
  const KRIndex n = array ? KRArrayGetCount(array) : 0;
  for (KRIndex i = 0; i < n; ++i) out.push_back(textOf(KRArrayGetValueAtIndex(array, i)));
  return out;
}

// The two readers judge the same value differently. The fraction 0.5 is true because it is not
// zero, yet its integer is 0. A string can be true ("YES", "t", or a nonzero digit after blanks, a
// sign and zeros), but its integer is 0 even for "  +0012". Containers and data are false and 0
// whatever they hold.
TEST(QBRecordBuilderReaders, BooleanAndIntegerAnswers) {
  struct Case {
    const char* name;
    PlistValue value;
    bool boolean;
    int64_t integer;
  } cases[] = {
      {"true", plistBool(true), true, 1},
      {"false", plistBool(false), false, 0},
      {"integer", plistInteger(7), true, 7},
      {"zero", plistInteger(0), false, 0},
      {"fraction", plistReal("0.5"), true, 0},
      {"YES", plistString("YES"), true, 0},
      {"lower-case t", plistString("t"), true, 0},
      {"white space, sign and zeros before a digit", plistString("  +0012"), true, 0},
      {"only zeros", plistString("000"), false, 0},
      {"no", plistString("no"), false, 0},
      {"empty string", plistString(""), false, 0},
      {"array", plistArray({plistBool(true)}), false, 0},
      {"data", plistData("AQ=="), false, 0},
  };
  for (const Case& c : cases) {
    kr::Ref<KRDictionaryRef> d = parsePlist(plistDict({{"k", c.value}}));
    EXPECT_EQ(_QB_BoolForKey(d, KRSTR("k")), c.boolean) << c.name;
    EXPECT_EQ(_QB_integerForKey(d, KRSTR("k")), c.integer) << c.name;
    // An absent key gives the same answers as a value of the wrong class, so these readers cannot
    // tell a caller whether the key was there.
    EXPECT_FALSE(_QB_BoolForKey(d, KRSTR("absent"))) << c.name;
    EXPECT_EQ(_QB_integerForKey(d, KRSTR("absent")), 0) << c.name;
  }
  EXPECT_FALSE(_QB_BoolForKey(nullptr, KRSTR("k")));
}

TEST(QBRecordBuilder, BuilderKinds) {
  auto builder = Quaybell::QBRecordBuilder::recordBuilderForType(0);
  ASSERT_NE(dynamic_cast<QBBundleRecordBuilder*>(builder.get()), nullptr);
  // The null database is harmless here because the builder has parsed nothing and answers with
  // unit 0.
  EXPECT_EQ(builder->registerBundleRecord(nullptr), 0u);  // nothing parsed, nothing registered
  // An unsupported type ends the process. EXPECT_DEATH runs the call in a child process, so the
  // other tests carry on.
  EXPECT_DEATH(Quaybell::QBRecordBuilder::recordBuilderForType(1), "");
}

// The flag 0x200 marks a bundle that names an executable when the request has no inode for it. A
// template escapes the flag only if its parameters name the real application, by identifier or by
// path; the template key alone is not enough. Some keys are read as Booleans, so "no" adds
// nothing, while Java counts by being present, even as an empty dictionary.
TEST(QBBundleRecordBuilder, BundleFlagsFromTheInfoDictionary) {
  struct Case {
    const char* name;
    PlistEntries info;
    RequestFields request;
    uint64_t flags;
  } cases[] = {
      {"any display name string", {{"KRBundleDisplayName", plistString("Maps")}}, kApplication, 0x2},
      {"sticker provider", {{"QBApplicationIsStickerProvider", plistBool(true)}}, kApplication, 0x20000000000},
      {"launch prohibited", {{"QBApplicationLaunchProhibited", plistString("YES")}}, kApplication, 0x20000000000},
      {"a flag key that reads false", {{"QBUIElement", plistString("no")}}, kApplication, 0},
      {"Java of any value", {{"Java", plistDict({})}}, kApplication, 0x2000},
      {"script executable", {{"QBExecutableFormat", plistString("QBExecutable#!Format")}}, kApplication, 0x10},
      {"system persona", {{"_QBUsesSystemPersona", plistInteger(1)}}, kApplication, 0x100000000000000},
      {"executable named but not found", {{"KRBundleExecutable", plistString("App")}}, {2, 0, 0, 0}, 0x200},
      {"executable named and found", {{"KRBundleExecutable", plistString("App")}}, kApplication, 0},
      {"template naming a bundle identifier",
       {{"KRBundleExecutable", plistString("App")},
        {"QBTemplateApplication", plistBool(true)},
        {"QBTemplateApplicationParameters", plistDict({{"KRBundleIdentifier", plistString("com.example.real")}})}},
       {2, 0, 0, 0},
       0},
      {"template naming a bundle path",
       {{"KRBundleExecutable", plistString("App")},
        {"QBTemplateApplication", plistInteger(1)},
        {"QBTemplateApplicationParameters", plistDict({{"QBBundlePath", plistString("/Apps/Real.app")}})}},
       {2, 0, 0, 0},
       0},
      {"template without parameters is still incomplete",
       {{"KRBundleExecutable", plistString("App")}, {"QBTemplateApplication", plistBool(true)}},
       {2, 0, 0, 0},
       0x200},
  };
  for (const Case& c : cases) {
    // A new sink for each case, made before the parse: it catches the message written during
    // parsing, and a message from an earlier case cannot satisfy a later one.
    Log::CaptureSink sink;
    const QBBundleRecordState s = parsed(c.info, c.request);
    // The bit 0x2000000000 is masked out, so its state is not compared; the other bits have to
    // match exactly.
    EXPECT_EQ(s.bundleFlags & ~0x2000000000ull, c.flags) << c.name;
    bool placeholderLogged = false;
    for (const std::string& text : sink.texts())
      placeholderLogged |= text.find("Placeholder detected - Flagging bundle") != std::string::npos;
    // The log message and the flag 0x200 have to go together: each case with the flag logs it, and
    // each case without stays silent.
    EXPECT_EQ(placeholderLogged, (c.flags & 0x200) != 0) << c.name;
  }
}

// The builder copies the request when it is set. Without the copy, a caller that reused its
// request for the next bundle would change the class and options of a parse already under way.
TEST(QBBundleRecordBuilder, KeepsARequestOfItsOwn) {
  QBBundleRecordBuilder none;
  none.setRegistrationInfo(nullptr, nullptr);
  // A null request is replaced by an empty one, so later code can read registrationInfo without a
  // null check.
  ASSERT_TRUE(none.state().registrationInfo);
  EXPECT_EQ(none.state().registrationInfo->bundleClass, 0u);
  EXPECT_EQ(none.state().inode, 0u);

  kr::Ref<QBRegistrationInfo> request = registrationInfo({2, 0x8, 0x10, 42});
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(request.get(), nullptr);
  // These changes come after setRegistrationInfo on purpose: the state must go on showing class 2
  // and options 0x10.
  request->bundleClass = 5;
  request->options = 0;
  const QBBundleRecordState& s = builder.state();
  EXPECT_NE(s.registrationInfo.get(), request.get());
  EXPECT_EQ(s.registrationInfo->bundleClass, 2u);
  EXPECT_EQ(s.registrationInfo->options, 0x10u);
  EXPECT_EQ(s.bundleClass, 2u);
  EXPECT_EQ(s.itemFlags, 0x8u);
  EXPECT_EQ(s.inode, 42u);
}

// Parsing adds bits to the flags and does not assign them anew. The mask 0x84 covers both sources:
// 0x80 was set by the caller before the parse, and 0x4 comes from the QBUIElement key.
TEST(QBBundleRecordBuilder, CallerFlagsAreNeverCleared) {
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
  builder.addBundleFlag(0x80);
  builder.addPlistFlag(0x1);
  ASSERT_TRUE(builder.parseInfoPlist(parsePlist(plistDict({{"QBUIElement", plistBool(true)}}))));
  EXPECT_EQ(builder.state().bundleFlags & 0x84, 0x84u);
  EXPECT_EQ(builder.state().plistContentFlags & 0x1, 0x1u);
}

// Anything but a dictionary is refused with false and leaves the state as it was. For the
// installation parse this holds for a value of the wrong class only: a null install dictionary
// counts as "none given" and succeeds, as the install tests below show.
TEST(QBBundleRecordBuilder, NotADictionaryChangesNothing) {
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(nullptr, nullptr);
  EXPECT_FALSE(builder.parseInfoPlist(KRSTR("not a dictionary")));
  EXPECT_FALSE(builder.parseInfoPlist(nullptr));
  EXPECT_FALSE(builder.parseInstallationInfo(KRSTR("not a dictionary")));
  EXPECT_EQ(builder.state().bundleFlags, 0u);
  EXPECT_FALSE(builder.state().identifier);
  EXPECT_FALSE(builder.state().counterpartAppBundleIDs);
}

// One environment variable beyond the exempt ones is enough to require a secure launch, even
// beside LANG. LANG and LC_ALL are exempt by name, while the stdin variable is exempt only with
// the value "1". An environment of the wrong class is ignored instead of being treated as suspect.
// The platform counts on its own: 2 and 6 require a secure launch, 1 does not.
TEST(QBBundleRecordBuilder, SecureLaunchByEnvironmentAndPlatform) {
  struct Case {
    const char* name;
    PlistEntries info;
    bool secure;
  } cases[] = {
      {"locale variables only", {{"QBEnvironment", plistDict({{"LANG", plistString("C")}, {"LC_ALL", plistString("C")}})}}, false},
      {"another variable", {{"QBEnvironment", plistDict({{"LANG", plistString("C")}, {"DYLD_X", plistString("1")}})}}, true},
      {"ignore stdin with 1", {{"QBEnvironment", plistDict({{"MW_DESKTOP_IGNORE_STDIN", plistString("1")}})}}, false},
      {"ignore stdin with 0", {{"QBEnvironment", plistDict({{"MW_DESKTOP_IGNORE_STDIN", plistString("0")}})}}, true},
      {"environment not a dictionary", {{"QBEnvironment", plistArray({plistString("X")})}}, false},
      {"phone applications on the desktop", {{"QBExecutablePlatformKey", plistInteger(6)}}, true},
      {"phone platform", {{"QBExecutablePlatformKey", plistInteger(2)}}, true},
      {"desktop platform", {{"QBExecutablePlatformKey", plistInteger(1)}}, false},
  };
  for (const Case& c : cases) {
    const QBBundleRecordState s = parsed(c.info);
    EXPECT_EQ((s.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) != 0, c.secure) << c.name;
  }
}

// Each rare key that is accepted sets its own bit in plistContentFlags and is copied into
// plistRarities; a refused key does neither. Five keys go in and three remain.
// QBTemplateApplication is false and still counts, so its bit means that the key is present, not
// that it is true.
TEST(QBBundleRecordBuilder, RareKeysTakeOnlyTheirClass) {
  const QBBundleRecordState s = parsed({
      {"UIRequiredDeviceCapabilities", plistDict({{"wifi", plistBool(true)}})},
      {"UIVPNPlugin", plistString("vpn")},
      {"UIBackgroundModes", plistArray({plistString("audio")})},
      {"QBTemplateApplication", plistBool(false)},
      {"protectedMetadata", plistString("not data")},
  });
  // The capabilities dictionary is refused (the map wants an array), a VPN
  // plug-in of any class and the template flag of a Boolean are taken.
  EXPECT_EQ(s.plistContentFlags, 0x1000u | 0x200u | 0x800000u);
  ASSERT_TRUE(s.plistRarities);
  // The count shows that the refused protectedMetadata is missing too, which the lookup of the
  // capabilities below would not reveal.
  EXPECT_EQ(KRDictionaryGetCount(s.plistRarities), 3);
  EXPECT_EQ(textOf(KRDictionaryGetValue(s.plistRarities, KRSTR("UIVPNPlugin"))), "vpn");
  EXPECT_FALSE(KRDictionaryGetValue(s.plistRarities, KRSTR("UIRequiredDeviceCapabilities")));
}

// A value of the wrong class is treated like a missing key and does not make the parse fail. No
// conversion is attempted: itemId as the string "123" stays empty, although its text is a number.
TEST(QBBundleRecordBuilder, ValuesOfTheWrongClassAreAbsent) {
  const QBBundleRecordState s = parsed({
      {"KRBundleIdentifier", plistInteger(5)},
      {"KRBundleVersion", plistString("12")},
      {"itemId", plistString("123")},
      {"rank", plistInteger(4)},
      {"HXOUUIDs", plistString("not an array")},
      {"KRBundlePackageType", plistString("APPLication")},
      {"KRBundleSignature", plistInteger(1)},
  });
  EXPECT_FALSE(s.identifier);
  EXPECT_EQ(textOf(s.version), "12");
  EXPECT_FALSE(s.itemID);
  EXPECT_EQ(integerOf(s.ratingRank), 4);
  EXPECT_FALSE(s.hxoUUIDs);
  // Only the first four characters of the type string are used, packed with the first in the
  // highest byte: A is 0x41, P is 0x50 twice and L is 0x4C. A signature that is not a string
  // leaves the creator at 0.
  EXPECT_EQ(s.hfsType, 0x4150504Cu);  // "APPL"
  EXPECT_EQ(s.hfsCreator, 0u);
}

// Both keys are needed. The wish for native execution is ignored below SDK 11 and also when no SDK
// version is given, so a missing version counts as an old one.
TEST(QBBundleRecordBuilder, NativeExecutionOnlyFromSDK11) {
  struct Case {
    const char* sdk;
    bool native;
  } cases[] = {{"10.15", false}, {"11.0", true}, {"12.3.1", true}};
  for (const Case& c : cases) {
    const QBBundleRecordState s =
        parsed({{"QBExecutableSDKVersion", plistString(c.sdk)}, {"QBRequiresNativeExecution", plistBool(true)}});
    EXPECT_EQ((s.moreFlags & kQBBundleMoreFlagRequiresNativeExecution) != 0, c.native) << c.sdk;
  }
  EXPECT_EQ(parsed({{"QBRequiresNativeExecution", plistBool(true)}}).moreFlags & kQBBundleMoreFlagRequiresNativeExecution,
            0);
}

// The "categories" list is a fallback for both fields together, not for each one. A secondary
// category alone is enough to have the list ignored, which leaves the first category empty and
// does not fill it with "games". A category key of the wrong class counts as absent, so the list
// is used. If the first element of the list is not a string, the second is dropped as well.
TEST(QBBundleRecordBuilder, CategoriesFallBackOnlyWithoutCategoryKeys) {
  struct Case {
    const char* name;
    PlistEntries info;
    std::string first, second;
  } cases[] = {
      {"both from the list",
       {{"categories", plistArray({plistString("games"), plistString("puzzle")})}},
       "games",
       "puzzle"},
      {"a category key wins",
       {{"QBApplicationSecondaryCategoryType", plistString("b")}, {"categories", plistArray({plistString("games")})}},
       "<none>",
       "b"},
      {"a category key of the wrong class does not count",
       {{"QBApplicationCategoryType", plistInteger(1)}, {"categories", plistArray({plistString("games")})}},
       "games",
       "<none>"},
      {"a first element that is not a string",
       {{"categories", plistArray({plistInteger(1), plistString("puzzle")})}},
       "<none>",
       "<none>"},
  };
  for (const Case& c : cases) {
    const QBBundleRecordState s = parsed(c.info);
    EXPECT_EQ(textOf(s.categoryType), c.first) << c.name;
    EXPECT_EQ(textOf(s.secondCategoryType), c.second) << c.name;
  }
}

// The private schemes are turned into a claim dictionary of the same shape as those in
// KRBundleURLTypes, marked as private. Later steps can then handle one list, whichever key a
// scheme came from.
TEST(QBBundleRecordBuilder, URLClaimsWithPrivateSchemes) {
  const QBBundleRecordState alone = parsed({{"PrivateURLSchemes", plistArray({plistString("secret")})}});
  ASSERT_TRUE(alone.URLClaims);
  ASSERT_EQ(KRArrayGetCount(alone.URLClaims), 1);
  // The whole dictionary is compared, so an additional key in the made-up claim would fail the
  // test as well.
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(alone.URLClaims, 0),
                      parsePlist(plistDict({{"KRBundleURLIsPrivate", plistBool(true)},
                                            {"KRBundleURLSchemes", plistArray({plistString("secret")})}})).get()))
      << plistText(alone.URLClaims);
  const QBBundleRecordState both =
      parsed({{"PrivateURLSchemes", plistArray({plistString("secret")})},
              {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("web")})}})})}});
  ASSERT_TRUE(both.URLClaims);
  // The private claim is added to the declared one and does not replace it.
  EXPECT_EQ(KRArrayGetCount(both.URLClaims), 2);
  const QBBundleRecordState none = parsed({{"KRBundleURLTypes", plistString("wrong")}});
  // With no usable claim the field stays null; it is not an empty array.
  EXPECT_FALSE(none.URLClaims);
}

TEST(QBBundleRecordBuilder, DocumentClaimsThroughBindingsFilterAndShellRole) {
  const PlistEntries info = {{"KRBundleDocumentTypes",
                              plistArray({plistString("not a claim"), plistDict({{"KRBundleTypeRole", plistString("Editor")}}),
                                          plistDict({{"KRBundleTypeRole", plistString("sHeLl")}})})}};
  // The role is matched without regard to case, as "sHeLl" shows. Without a replacement for the
  // filter, all three elements stay in the claims, including the string that is no claim at all.
  EXPECT_NE(parsed(info).moreFlags & kQBBundleMoreFlagHasShellRole, 0);
  EXPECT_EQ(KRArrayGetCount(parsed(info).documentClaims), 3);

  // Binding's filter decides which claims stay, and the shell role is looked
  // for among those only.
  Quaybell::RegistrationBindingServices fakes;
  fakes.QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes = [](KRArrayRef claims) -> kr::Ref<KRArrayRef> {
    const void* first = KRArrayGetValueAtIndex(claims, 1);
    return kr::adopt(KRArrayCreate(nullptr, &first, 1, &kKRTypeArrayCallBacks));
  };
  // The replacement holds until this object goes out of scope, so the default behaviour has to be
  // checked before this line.
  qbtest::ScopedHooks<Quaybell::RegistrationBindingServices> installed(fakes);
  const QBBundleRecordState s = parsed(info);
  EXPECT_EQ(s.moreFlags & kQBBundleMoreFlagHasShellRole, 0);
  EXPECT_EQ(KRArrayGetCount(s.documentClaims), 1);
}

// One bad value discards the whole localized dictionary. In the second case the integer under
// KRBundleName also costs the display names, which are valid by themselves, so a record does not
// end up with half of its names.
TEST(QBBundleRecordBuilder, LocalizedStringsAreTakenWholeOrNotAtAll) {
  const PlistValue names = plistDict({{"en", plistString("Maps")}, {"de", plistString("Karten")}});
  const QBBundleRecordState good = parsed(
      {{"_QBLocalizedStringsDictionary", plistDict({{"KRBundleDisplayName", names}, {"KRBundleName", plistDict({})}})}});
  EXPECT_TRUE(good.localizedStrings);
  ASSERT_TRUE(good.localizedNames);
  EXPECT_EQ(KRDictionaryGetCount(good.localizedNames), 2);
  // An empty table does not spoil the rest, but it is not stored either: the field is null, unlike
  // unlocalizedNamesWithContext below, which exists with no entries.
  EXPECT_FALSE(good.localizedShortNames);  // present but empty
  ASSERT_TRUE(good.unlocalizedNamesWithContext);
  EXPECT_EQ(KRDictionaryGetCount(good.unlocalizedNamesWithContext), 0);

  const QBBundleRecordState bad = parsed({{"_QBLocalizedStringsDictionary",
                                           plistDict({{"KRBundleDisplayName", names},
                                                      {"KRBundleName", plistDict({{"en", plistInteger(3)}})}})}});
  EXPECT_FALSE(bad.localizedStrings);
  EXPECT_FALSE(bad.localizedNames);
}

// Two things have to hold for redaction: the content is marked as secured system content, and none
// of its personas is of type 2. A value that is no persona is skipped, so the string "enterprise"
// does not stop redaction.
TEST(QBBundleRecordBuilder, PersonasDecideRedaction) {
  // Persona values stand for themselves here: a number n is a persona of type n.
  Quaybell::RecordBuilderServices fakes;
  fakes.getPersonaType = [](KRTypeRef value, uint32_t* type) {
    // Returning false tells the builder that the value is no persona; the type is then left
    // unwritten and must not be read.
    if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return false;
    int64_t n = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    *type = static_cast<uint32_t>(n);
    return true;
  };
  // The hooks are in place before the first parse, because the builder asks for the persona types
  // while it parses.
  qbtest::ScopedHooks<Quaybell::RecordBuilderServices> installed(fakes);
  struct Case {
    const char* name;
    PlistEntries info;
    bool redactible;
  } cases[] = {
      {"not secured", {{"bundlePersonas", plistArray({plistInteger(1)})}}, false},
      {"personal and system",
       {{"QBIsSecuredSystemContent", plistBool(true)}, {"bundlePersonas", plistArray({plistInteger(1), plistInteger(3)})}},
       true},
      {"an enterprise persona",
       {{"QBIsSecuredSystemContent", plistBool(true)}, {"bundlePersonas", plistArray({plistInteger(1), plistInteger(2)})}},
       false},
      {"values that are not personas",
       {{"QBIsSecuredSystemContent", plistBool(true)}, {"bundlePersonas", plistArray({plistString("enterprise")})}},
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ((parsed(c.info).baseFlags & kQBBundleBaseFlagRedactible) != 0, c.redactible) << c.name;
}

// Three answers are kept for each preference: the value, whether the bundle stated it, and whether
// it may still be changed. Any string under GPUSelectionPolicy rules out a change, even one that
// is not known; such a policy also turns use off without counting as explicit. A number under the
// key is treated as if the key were missing.
TEST(QBBundleRecordBuilder, CapabilityPreferences) {
  struct Case {
    const char* name;
    PlistEntries info;
    bool canUse, isExplicit, canChange;
  } cases[] = {
      {"no policy", {}, true, false, true},
      {"avoid removable", {{"GPUSelectionPolicy", plistString("avoidRemovable")}}, false, true, false},
      {"prefer removable", {{"GPUSelectionPolicy", plistString("preferRemovable")}}, true, true, false},
      {"unknown policy", {{"GPUSelectionPolicy", plistString("other")}}, false, false, false},
      {"policy of the wrong class", {{"GPUSelectionPolicy", plistInteger(1)}}, true, false, true},
  };
  for (const Case& c : cases) {
    const QBBundleRecordState s = parsed(c.info);
    EXPECT_EQ(s.canUse_eGPU, c.canUse) << c.name;
    EXPECT_EQ(s.eGPUExplicit, c.isExplicit) << c.name;
    EXPECT_EQ(s.canChange_eGPU, c.canChange) << c.name;
  }
  const QBBundleRecordState safe =
      parsed({{"RZPrefersDisplaySafeAreaCompatibilityMode", plistString("YES")}, {"QBDefaultSystemHidden", plistInteger(0)}});
  EXPECT_TRUE(safe.prefersSafeApertureWindowedCompat);
  // One key settles all three safe-aperture preferences at once, so each of them has to be marked
  // as explicit.
  EXPECT_TRUE(safe.prefersSafeApertureWindowedCompatExplicit && safe.prefersSafeApertureAppFullscreenCompatExplicit &&
              safe.prefersSafeApertureSystemFullscreenCompatExplicit);
  EXPECT_FALSE(safe.canChange_safeApertureWindowedCompat);
  // The number 0 says that the bundle can be hidden but is not hidden by default, so the presence
  // of the key and its value carry separate meanings. The string "1" further down is not accepted
  // as a number and leaves the ability off.
  EXPECT_TRUE(safe.canBeSystemHidden);
  EXPECT_FALSE(safe.defaultSystemHidden);
  EXPECT_TRUE(parsed({}).canChange_safeApertureWindowedCompat);
  EXPECT_FALSE(parsed({{"QBDefaultSystemHidden", plistString("1")}}).canBeSystemHidden);
}

// The sources of an icon have a rank. An explicit _QBIconPath takes the place of the icon file and
// gives flag 0x1. A catalog name gives 0x4, and there the icon file is kept in the list beside the
// name.
TEST(QBBundleRecordBuilder, IconsAndDeviceFamily) {
  const QBBundleRecordState catalog = parsed({{"KRBundleIconName", plistString("AppIcon")},
                                              {"KRBundleIconFile", plistString("icon.icns")},
                                              {"KRBundleIcons", plistDict({{"KRBundlePrimaryIcon", plistDict({})}})}});
  EXPECT_EQ(catalog.iconFlags, 0x4);
  EXPECT_EQ(textOf(catalog.primaryIconName), "AppIcon");
  EXPECT_EQ(texts(catalog.iconFileNames), std::vector<std::string>{"icon.icns"});
  const QBBundleRecordState path =
      parsed({{"_QBIconPath", plistString("Resources/app.png")}, {"KRBundleIconFile", plistString("icon.icns")}});
  EXPECT_EQ(path.iconFlags, 0x1);
  EXPECT_EQ(texts(path.iconFileNames), std::vector<std::string>{"Resources/app.png"});
  EXPECT_FALSE(path.primaryIconName);

  // A single number and a product type are each wrapped into an array of one element. The search
  // stops at the first key that is present, even if its value is unusable: the dictionary under
  // UIDeviceFamily gives no family, although DeviceFamily holds a valid number.
  struct Case {
    const char* name;
    PlistEntries info;
    KRIndex count;
  } families[] = {
      {"array", {{"UIDeviceFamily", plistArray({plistInteger(1), plistInteger(2)})}}, 2},
      {"number", {{"DeviceFamily", plistInteger(1)}}, 1},
      {"string from the product type", {{"ProductType", plistString("Mac")}}, 1},
      {"first key present decides", {{"UIDeviceFamily", plistDict({})}, {"DeviceFamily", plistInteger(1)}}, 0},
  };
  for (const Case& c : families) {
    const QBBundleRecordState s = parsed(c.info);
    // A null family counts as 0, so the last case does not distinguish between no array and an
    // empty one.
    EXPECT_EQ(s.deviceFamily ? KRArrayGetCount(s.deviceFamily) : 0, c.count) << c.name;
  }
}

// The counterparts are also equivalents: a and b from the first key and c from the second give
// three equivalent identifiers, while the counterpart set keeps its two. QBWrappedBundleInfo marks
// a wrapper by being present, even when it is empty.
TEST(QBBundleRecordBuilder, IdentifierSetsAndStoreKeys) {
  const QBBundleRecordState s = parsed({
      {"QBCounterpartIdentifiers", plistArray({plistString("a"), plistString("b")})},
      {"RZEquivalentBundleIdentifiers", plistArray({plistString("c")})},
      {"betaExternalVersionIdentifier", plistInteger(9)},
      {"KRBundleName", plistString("Short")},
      {"KRBundleIdentifier", plistString("com.example.app")},
      {"QBWrappedBundleInfo", plistDict({})},
  });
  EXPECT_EQ(KRSetGetCount(s.counterpartAppBundleIDs), 2);
  EXPECT_EQ(KRSetGetCount(s.equivalentBundleIDs), 3);
  EXPECT_EQ(integerOf(s.versionID), 9);
  EXPECT_EQ(textOf(s.shortDisplayName), "Short");
  EXPECT_EQ(textOf(s.identifier), "com.example.app");
  EXPECT_NE(s.moreFlags & kQBBundleMoreFlagIsWrapper, 0);
  // The beta version identifier is only a fallback: it gives 9 above, where it stands alone, and
  // loses to the 3 of the regular key here.
  EXPECT_EQ(integerOf(parsed({{"softwareVersionExternalIdentifier", plistInteger(3)},
                              {"betaExternalVersionIdentifier", plistInteger(9)}})
                          .versionID),
            3);
}

// --- the install dictionary -------------------------------------------------

QBBundleRecordState installed(const PlistEntries& info, const PlistValue& install,
                              RequestFields request = kApplication) {
  // One builder takes both dictionaries, the info dictionary first, as the install dictionary may
  // replace or empty what the first one set. Parsing them in separate builders would hide those
  // effects.
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(registrationInfo(request).get(), nullptr);
  EXPECT_TRUE(builder.parseInfoPlist(parsePlist(plistDict(info))));
  EXPECT_TRUE(builder.parseInstallationInfo(parsePlist(install)));
  return builder.state();
}

TEST(QBBundleRecordBuilderInstall, NoDictionaryChangesNothing) {
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
  ASSERT_TRUE(builder.parseInfoPlist(parsePlist(plistDict({{"PurchaserID", plistInteger(5)}}))));
  // Null means that there is no install dictionary, which is a success. The account read from the
  // info dictionary has to survive it.
  EXPECT_TRUE(builder.parseInstallationInfo(nullptr));
  EXPECT_FALSE(builder.state().containerized);
  EXPECT_EQ(integerOf(builder.state().purchaserZQID), 5);
  // The phone platform is containerized whatever the install dictionary says.
  EXPECT_TRUE(installed({{"QBExecutablePlatformKey", plistInteger(2)}}, plistDict({})).containerized);
}

// The data container is taken only for a containerized application, and here the sandbox
// entitlement makes it one. The bundle container depends on the request instead: it is ignored
// with options 0 and taken with 0x10. The second half swaps the two conditions, so each path is
// seen both accepted and ignored.
TEST(QBBundleRecordBuilderInstall, ContainersAndAccounts) {
  const QBBundleRecordState sandboxed = installed(
      {{"PurchaserID", plistInteger(5)}},
      plistDict({{"Entitlements", plistDict({{"com.orvane.security.app-sandbox", plistBool(true)}})},
                 {"Container", plistString("/data/c1")},
                 {"BundleContainer", plistString("/data/b1")},
                 {"ApplicationZQID", plistString("not a number")},
                 {"DownloaderZQID", plistInteger(8)},
                 {"QBInstallType", plistInteger(3)},
                 {"UniqueInstallID", plistData("AQID")},
                 {"InstallSessionID", plistString("not data")},
                 {"IsOnDemandInstallCapable", plistBool(true)},
                 {"ProfileValidated", plistBool(true)}}));
  EXPECT_TRUE(sandboxed.containerized);
  EXPECT_NE(sandboxed.bundleFlags & 0x4000000000, 0u);
  EXPECT_NE(sandboxed.bundleFlags & 0x1000000000000000, 0u);
  EXPECT_EQ(qbtest::pathOf(sandboxed.dataContainerURL), "/data/c1");
  EXPECT_FALSE(sandboxed.bundleContainerURL);  // only for an installation request
  // The info dictionary had set 5. The install dictionary's account is a string and thus unusable,
  // and the field is emptied instead of keeping the older value.
  EXPECT_FALSE(sandboxed.purchaserZQID);       // emptied by a wrong-class account
  EXPECT_EQ(integerOf(sandboxed.downloaderZQID), 8);
  EXPECT_EQ(integerOf(sandboxed.installType), 3);
  EXPECT_EQ(sandboxed.profileValidationState, kQBProfileValidated);
  ASSERT_TRUE(sandboxed.deployraIDs);
  // Two identifiers were offered, but the session identifier is not data and is refused, which
  // leaves one entry.
  EXPECT_EQ(KRDictionaryGetCount(sandboxed.deployraIDs), 1);

  const QBBundleRecordState installation =
      installed({}, plistDict({{"BundleContainer", plistString("/data/b1")}, {"Container", plistString("/data/c1")}}),
                {2, 0, 0x10, 42});
  EXPECT_EQ(qbtest::pathOf(installation.bundleContainerURL), "/data/b1");
  EXPECT_FALSE(installation.containerized);
  EXPECT_FALSE(installation.dataContainerURL);
  // Without any identifier the dictionary is not created at all, so readers have to allow for
  // null.
  EXPECT_FALSE(installation.deployraIDs);
}

// An entitlement counts by its prefix, so an unknown name below com.orvane.security.quaybell. also
// requires a secure launch. The prefix has to be at the start of the key, which the case beginning
// with "x." shows. The two known names are logged under names of their own, any other with a
// general text.
TEST(QBBundleRecordBuilderInstall, SecureLaunchByEntitlement) {
  struct Case {
    const char* key;
    bool secure;
    const char* log;
  } cases[] = {
      {"com.orvane.security.quaybell.launch.allowedEnvironmentVariables", true,
       "kQBAllowedToBeLaunchedWithSpecificEnvironmentVariablesArrayEntitlement"},
      {"com.orvane.security.quaybell.launch.disallowedEnvironmentVariables", true,
       "kQBDisallowedLaunchWithSpecifiedEnvironmentVariablesArrayEntitlement"},
      {"com.orvane.security.quaybell.anything", true, "a com.orvane.security.quaybell. entitlement"},
      {"x.com.orvane.security.quaybell", false, nullptr},
  };
  for (const Case& c : cases) {
    Log::CaptureSink sink;
    const QBBundleRecordState s =
        installed({}, plistDict({{"Entitlements", plistDict({{c.key, plistBool(true)}})}}));
    EXPECT_EQ((s.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) != 0, c.secure) << c.key;
    bool logged = false;
    // The test of c.log comes first because a null pointer must not be passed to find().
    for (const std::string& text : sink.texts()) logged |= c.log && text.find(c.log) != std::string::npos;
    EXPECT_EQ(logged, c.log != nullptr) << c.key;
  }
}

// The info dictionary is empty, so what is checked here comes out of the install parse. The string
// "YES" and the integer 1 are as good as a Boolean for these keys, in line with the Boolean reader
// tested above.
TEST(QBBundleRecordBuilderInstall, InstallKeysAddFlagsAndRarities) {
  const QBBundleRecordState s = installed(
      {}, plistDict({{"IsPlaceholder", plistBool(true)},
                     {"storeCohort", plistString("c")},
                     {"IsSandlotsApp", plistString("YES")},
                     {"IsMarketplace", plistBool(true)},
                     {"IsWebNotificationBundle", plistInteger(1)},
                     {"AppManagementDomain", plistString("corp")}}));
  EXPECT_NE(s.bundleFlags & 0x40000, 0u);
  EXPECT_NE(s.plistContentFlags & 0x4000, 0u);
  EXPECT_NE(s.moreFlags & kQBBundleMoreFlagIsSandlotsApp, 0);
  EXPECT_NE(s.moreFlags & kQBBundleMoreFlagIsManagedAppDistributor, 0);
  EXPECT_TRUE(s.webNotificationPlaceholder);
  EXPECT_EQ(textOf(s.applicationManagementDomain), "corp");
}

// The platform chooses the source of the team. For 0 and 1 it is the team of the code signature;
// for 2 it is the entitlements, where an explicit team identifier wins over the part of the
// application identifier before the first dot: "ABCDE12345.com.example" gives "ABCDE12345".
TEST(QBBundleRecordBuilderInstall, TeamIdentifierByPlatform) {
  kr::Ref<KRMutableDictionaryRef> install = kr::adopt(KRDictionaryCreateMutableCopy(
      nullptr, 0,
      parsePlist(plistDict({{"Entitlements", plistDict({{"application-identifier", plistString("ABCDE12345.com.example")}})}}))));
  // The signer's team is stored under the code-signing key at the top level, beside the
  // entitlements and not within them.
  KRDictionarySetValue(install, kWyrCodeInfoTeamIdentifier, KRSTR("SIGNED"));
  EXPECT_EQ(textOf(_QBGetTeamIdentifierFromInstallDict(install, 1)), "SIGNED");
  EXPECT_EQ(textOf(_QBGetTeamIdentifierFromInstallDict(install, 0)), "SIGNED");
  EXPECT_EQ(textOf(_QBGetTeamIdentifierFromInstallDict(install, 2)), "ABCDE12345");
  kr::Ref<KRDictionaryRef> explicitTeam = parsePlist(plistDict(
      {{"Entitlements", plistDict({{"com.orvane.developer.team-identifier", plistString("T2")},
                                   {"application-identifier", plistString("ABCDE12345.com.example")}})}}));
  EXPECT_EQ(textOf(_QBGetTeamIdentifierFromInstallDict(explicitTeam, 2)), "T2");
  // There is no fallback from one source to the other: without a signer's team, platform 1 gets
  // nothing, even though the entitlements name T2.
  EXPECT_FALSE(_QBGetTeamIdentifierFromInstallDict(explicitTeam, 1));
  EXPECT_FALSE(_QBGetTeamIdentifierFromInstallDict(nullptr, 2));
}

// --- the parses after the install dictionary --------------------------------

TEST(QBBundleRecordBuilderDefinitions, ExtensionPointsNeedTheEntitlementOrTheSetting) {
  // Two ways lead to definitions. With the entitlement, the RZExtensionSDK dictionary in the
  // registration is taken. With only the feature setting, the listed files are read instead, and
  // the right to define system points stays false. With neither, nothing is taken.
  qbtest::TemporaryFolder dir;
  const auto writeDefinitions = [&](const std::string& name, const std::string& key) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a builder reads it.
    std::ofstream(dir / name) << qbtest::plistDocument(plistDict({{key, plistDict({})}}));
    return qbtest::fixtureURL(std::filesystem::path(dir / name), false);
  };
  kr::Ref<KRURLRef> first = writeDefinitions("a.plist", "com.example.first");
  kr::Ref<KRURLRef> second = writeDefinitions("b.plist", "com.example.second");
  // A mutable copy is needed because the list added below holds URL objects, which a parsed
  // property list cannot contain.
  kr::Ref<KRMutableDictionaryRef> registration = kr::adopt(KRDictionaryCreateMutableCopy(
      nullptr, 0, parsePlist(plistDict({{"RZExtensionSDK", plistDict({{"com.example.sdk", plistDict({})}})}}))));
  // The string stands between two valid URLs on purpose, so that the result shows whether reading
  // stops there or skips only the bad element.
  const void* files[] = {first.get(), KRSTR("not a URL"), second.get()};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, files, 3, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(registration, KRSTR("_QBBundleExtensionPoints"), list);

  const auto definitions = [&](const PlistValue& install) {
    // The order of the three parses matters: the install dictionary brings the entitlements, and
    // these have to be known before the definitions are read.
    QBBundleRecordBuilder builder;
    builder.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
    EXPECT_TRUE(builder.parseInfoPlist(registration));
    EXPECT_TRUE(builder.parseInstallationInfo(parsePlist(install)));
    builder.parseRZExtensionSDKDefinitionsFromDictionary(registration);
    std::vector<std::string> keys;
    if (KRDictionaryRef sdk = builder.state().extensionSDK) {
      // The second vector takes its size from the first, which is already built because
      // declarators are initialised from left to right. Both need room for every entry, since the
      // call fills them without checking.
      std::vector<const void*> k(static_cast<size_t>(KRDictionaryGetCount(sdk))), v(k.size());
      KRDictionaryGetKeysAndValues(sdk, k.data(), v.data());
      for (const void* key : k) keys.push_back(textOf(key));
      std::sort(keys.begin(), keys.end());
    }
    return std::make_pair(builder.state().canDefineSystemExtensionPoint, keys);
  };
  // The value is false on purpose: having the entitlement is what counts, not what it is set to.
  const PlistValue entitled =
      plistDict({{"Entitlements", plistDict({{"com.orvane.private.stratabase.definesExtensionPoint", plistBool(false)}})}});
  {
    // The variable is removed for this block, so a setting in the environment of the person
    // running the tests cannot grant the right.
    qbtest::ScopedEnvironment environment{{"QB_FEATURE_FLAGS", std::nullopt}};
    EXPECT_EQ(definitions(plistDict({})), std::make_pair(false, std::vector<std::string>{}));
    EXPECT_EQ(definitions(entitled), std::make_pair(true, std::vector<std::string>{"com.example.sdk"}));
  }
  {
    qbtest::ScopedEnvironment environment{
        {"QB_FEATURE_FLAGS", "Annexory/allows_unentitled_app_extension_point_declaration"}};
    Log::CaptureSink sink;
    // Reading stops at the string: the second file is never read.
    EXPECT_EQ(definitions(plistDict({})), std::make_pair(false, std::vector<std::string>{"com.example.first"}));
    bool unexpected = false;
    // Only the end of the message is compared, as the text in front of it is not what this test is
    // about.
    for (const std::string& text : sink.texts())
      unexpected |= text.ends_with(" Unexpected type `KRString` found in `_QBBundleExtensionPoints`");
    EXPECT_TRUE(unexpected) << testing::PrintToString(sink.texts());
  }
}

TEST(QBBundleRecordBuilderDefinitions, CodeHashesAndActivityTypes) {
  QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
  kr::Ref<KRDictionaryRef> wrong = parsePlist(plistDict({{"cdhashes", plistString("abc")}}));
  // A string under cdhashes is ignored and leaves the field null; the valid array that follows
  // shows that the same builder can still take one.
  builder.parseCDHashesFromDictionary(wrong);
  EXPECT_FALSE(builder.state().trustedCDHashesForArchitectures);
  builder.parseCDHashesFromDictionary(parsePlist(plistDict({{"cdhashes", plistArray({plistString("00ff")})}})));
  EXPECT_EQ(texts(builder.state().trustedCDHashesForArchitectures), std::vector<std::string>{"00ff"});

  // Activity types are hashed for the entitlements' team, else the signer's.
  const auto asSet = [](KRArrayRef array) {
    // The arrays are compared as sets because their order does not matter. The guard avoids asking
    // for the values of an empty or null array.
    std::vector<const void*> values(static_cast<size_t>(array ? KRArrayGetCount(array) : 0));
    if (!values.empty()) KRArrayGetValues(array, KRRangeMake(0, static_cast<KRIndex>(values.size())), values.data());
    return kr::adopt(KRSetCreate(nullptr, values.data(), static_cast<KRIndex>(values.size()), &kKRTypeSetCallBacks));
  };
  kr::Ref<KRDictionaryRef> info = parsePlist(plistDict({{"KRBundleIdentifier", plistString("com.example.app")},
                                                        {"RZUserActivityTypes", plistArray({plistString("com.example.edit")})}}));
  // The cases follow the order of preference: the team meant for activities (T9) wins over the
  // general one (T8), then the part in front of the application identifier is used. With empty
  // entitlements the expected strings are made with a null team, as this dictionary does not name
  // a signer either.
  struct Case {
    const char* name;
    PlistValue install;
    KRStringRef team;
  } cases[] = {
      {"activity team entitlement",
       plistDict({{"Entitlements", plistDict({{"useractivity-team-identifier", plistString("T9")},
                                              {"com.orvane.developer.team-identifier", plistString("T8")}})}}),
       KRSTR("T9")},
      {"application identifier",
       plistDict({{"Entitlements", plistDict({{"application-identifier", plistString("FGHIJ67890.com.example.app")}})}}),
       KRSTR("FGHIJ67890")},
      {"the signer's team", plistDict({{"Entitlements", plistDict({})}}), nullptr},
  };
  for (const Case& c : cases) {
    QBBundleRecordBuilder activities;
    activities.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
    ASSERT_TRUE(activities.parseInfoPlist(info));
    kr::Ref<KRDictionaryRef> install = parsePlist(c.install);
    // This has to come before the activity parse, which takes the team from the entitlements
    // stored here.
    ASSERT_TRUE(activities.parseInstallationInfo(install));
    activities.parseActivityTypesFromDictionary(info);
    kr::Ref<KRArrayRef> expected = kr::adopt(_QBCopyActivityTypesClaimedHashedAdvertisingStrings(
        KRSTR("com.example.app"), c.team, info, activities.state().entitlements));
    // Stops before the comparison, because asSet() turns null into an empty set and two missing
    // results would otherwise pass as equal.
    ASSERT_TRUE(expected) << c.name;
    EXPECT_TRUE(KREqual(asSet(activities.state().activityTypes).get(), asSet(expected).get())) << c.name;
  }
}

// --- the bindings of a stored unit ------------------------------------------

// An application unit with no fields set, to fill before it is stored.
QBBundleData applicationUnit() {
  // The braces set every field to zero, so the names a test does not fill are absent. The revision
  // and class are set for all units made here.
  QBBundleData data{};
  data.revision = kQBBundleDataRevision;
  data._clas = kQBBundleClassApplication;
  return data;
}

// The units bound under the text in the map.
std::vector<uint32_t> boundUnder(const tablestest::ScratchDatabase& db, QBBindingMapID map, const char* text) {
  // The callback leaves the stop argument alone, so the enumeration runs to its end and a unit
  // bound twice would show up twice. The cases rely on this when they compare with a list of
  // exactly one unit.
  std::vector<uint32_t> units;
  const VXStringID key = db.string(text);
  _QBDatabaseEnumeratingBindingMap(db, map, key, [&](uint32_t value, bool*) { units.push_back(value); });
  return units;
}

// A unit is found by its identifier in one map and by its file name, bundle name and alternate
// names in the other. Missing optional names are skipped and are no error. Unit 0 is refused with
// -50, and nothing at all may be bound then.
TEST(QBBundleRecordBuilderBindings, IdentifierNamesAndAlternateNames) {
  struct Case {
    const char* name;
    bool withBundleName;
    bool withAlternates;
    bool unitZero;
    OSStatus status;
  } cases[] = {
      {"every name", true, true, false, 0},
      {"no bundle name is no failure", false, true, false, 0},
      {"no alternate names", true, false, false, 0},
      {"a unit the maps refuse", true, true, true, -50},
  };
  for (const Case& c : cases) {
    // Each case has a database of its own, so bindings made by an earlier case cannot appear in a
    // later one.
    tablestest::ScratchDatabase db;
    QBBundleData data = applicationUnit();
    data.identifier = db.string("com.example.maps");
    data.filename = db.string("maps.app");
    if (c.withBundleName) data.base.bundleName = db.string("Maps");
    if (c.withAlternates) {
      const uint32_t names[] = {db.string("atlas"), db.string("charts")};
      OSStatus status = 0;
      data.alternateNames = _VXArrayCreate(db.store(), names, 2, &status);
      ASSERT_EQ(status, 0) << c.name;
    }
    QBBundleID stored = 0;
    ASSERT_EQ(_QBBundleAdd(db, data, &stored), 0) << c.name;
    // The unit is stored in every case; for the refused case only the number handed to the builder
    // is replaced by 0.
    const QBBundleID unit = c.unitZero ? 0 : stored;

    QBBundleRecordBuilder builder;
    EXPECT_EQ(builder.bindNames(db, unit, data), c.status) << c.name;

    const std::vector<uint32_t> none;
    // After a failure each lookup has to be empty; otherwise it holds the stored unit and nothing
    // else.
    const std::vector<uint32_t> it = c.status ? none : std::vector<uint32_t>{stored};
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleID, "com.example.maps"), it) << c.name;
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleName, "maps.app"), it) << c.name;
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleName, "Maps"), c.withBundleName ? it : none) << c.name;
    for (const char* alternate : {"atlas", "charts"})
      EXPECT_EQ(boundUnder(db, kQBBindingMapBundleName, alternate), c.withAlternates ? it : none)
          << c.name << ": " << alternate;
    // Only the bundle-name map holds names, only the identifier map the identifier.
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleName, "com.example.maps"), none) << c.name;
    EXPECT_EQ(boundUnder(db, kQBBindingMapBundleID, "maps.app"), none) << c.name;
  }
}

// A bundle's types are trusted unless its launch is disabled. Registration with any class marks
// them as core instead, even for a bundle that is launch-disabled, and without the trusted flag.
// In the last case the maker's flag is added to the trusted one and does not replace it.
TEST(QBBundleRecordBuilderTypes, DeclarationFlagsOfTheBundlesTypes) {
  const struct {
    const char* name;
    QBBundleFlags bundleFlags;
    QBBundleBaseFlags baseFlags;
    uint32_t options;
    uint32_t flags;
  } cases[] = {
      {"trusted", 0, 0, 0, kJWTypeFlagTrusted},
      {"launch-disabled", kQBBundleFlagLaunchDisabled, 0, 0, 0},
      {"any class counts as core", kQBBundleFlagLaunchDisabled, 0, kQBRegisterAnyClass, kJWTypeFlagCore},
      {"the maker's own, trusted", 0, kQBBundleBaseFlagOrvaneInternal, kQBRegisterInstallation,
       kJWTypeFlagTrusted | kJWTypeFlagOrvaneInternal},
  };
  for (const auto& c : cases) {
    // A copy, because kApplication is constant and only the options change from case to case.
    RequestFields fields = kApplication;
    fields.options = c.options;
    QBBundleRecordBuilder builder;
    builder.setRegistrationInfo(registrationInfo(fields).get(), nullptr);
    QBBundleData data = applicationUnit();
    data._bundleFlags = c.bundleFlags;
    data.base.flags = c.baseFlags;
    EXPECT_EQ(builder.declarationFlags(data), c.flags) << c.name;
  }
}

// --- the extension points a bundle declares ----------------------------------

TEST(QBBundleRecordBuilderExtensionPoints, SystemPointsOnlyWithTheRightToDefineThem) {
  qbtest::useOwnNotifyFolder();
  // The identifier is written twice, in the definition itself and as the point's name in its
  // dictionary, so the two always agree. Platform 1 has to match the one used by the lookup below.
  const auto definition = [](const char* identifier) {
    Quaybell::ExtensionPointDefinition d;
    d.identifier = kr::makeString(identifier);
    d.platform = 1;
    d.SDKDictionary = plisttest::dictionary(std::string("{RZExtension = {RZExtensionAttributes = {RZExtensionPointName = \"") +
                                            identifier + "\";};};}");
    return d;
  };
  // One identifier starts with com.orvane. and counts as a system point, the other does not. Both
  // are registered in one call, so the test also shows that refusing the first does not stop the
  // second.
  const Quaybell::ExtensionPointDefinition definitions[] = {definition("com.orvane.point"),
                                                            definition("org.sample.point")};
  const struct {
    const char* name;
    PlistValue install;
    bool systemPointRegistered;
  } cases[] = {
      {"unentitled", plistDict({}), false},
      {"entitled",
       plistDict({{"Entitlements",
                   plistDict({{"com.orvane.private.stratabase.definesExtensionPoint", plistBool(false)}})}}),
       true},
  };
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The defaults object is shared by the whole process, so its role is remembered here and put
  // back after the loop for the tests that follow.
  const bool wasServer = defaults->isServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->setServer(false);  // the database is made outside the daemon's role
    tablestest::ScratchDatabase db;
    // The role is switched only once the database exists; everything from here on, including the
    // registration, runs in the daemon's role.
    defaults->setServer(true);
    QBBundleID unit = 0;
    ASSERT_EQ(_QBBundleAdd(db, applicationUnit(), &unit), 0);

    QBBundleRecordBuilder builder;
    builder.setRegistrationInfo(registrationInfo(kApplication).get(), nullptr);
    const kr::Ref<KRDictionaryRef> info = parsePlist(plistDict({{"KRBundleIdentifier", plistString("com.example.maps")}}));
    ASSERT_TRUE(builder.parseInfoPlist(info));
    ASSERT_TRUE(builder.parseInstallationInfo(parsePlist(c.install)));
    // The right to define system points is settled by the parses up to here, so they have to be
    // finished before the points are registered.
    builder.parseRZExtensionSDKDefinitionsFromDictionary(info);

    // Created after the parses, so that their messages are not among the entries searched below.
    Log::CaptureSink sink;
    builder.registerExtensionPoints(db, unit, definitions);
    const auto registered = [&](const char* identifier) {
      QBExtensionPointID point = 0;
      // Both conditions are needed: the lookup has to report success and also deliver a point
      // other than 0.
      return _QBExtensionPointFindWithIdentifier(db, kr::makeString(identifier).get(), 1, unit, &point, nullptr) == 0 &&
             point != 0;
    };
    EXPECT_EQ(registered("com.orvane.point"), c.systemPointRegistered);
    EXPECT_TRUE(registered("org.sample.point"));
    bool refusalLogged = false;
    // The identifiers appear as "<private>" in the captured text, so the message can be compared
    // whole, without the names of the test. Level and category have to match as well.
    for (const Log::CaptureSink::Entry& e : sink.entries())
      refusalLogged |= e.level == Log::Level::Error && e.category == "extensions" &&
                       e.text == "<private> Skipping extension point '<private>' unentitled app '<private>' is not "
                                 "permitted to register a system extension point";
    // The refusal is logged exactly when the system point was left out; an entitled bundle must
    // not produce the message.
    EXPECT_EQ(refusalLogged, !c.systemPointRegistered) << ::testing::PrintToString(sink.texts());
  }
  defaults->setServer(wasServer);
}

}  // namespace
