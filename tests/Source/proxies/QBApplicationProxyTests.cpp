// Application proxies over applications registered through a real qbd: the
// lookups (and the proxy an unknown identifier still gets), state, claims and
// the handler rank of a content type, what the proxy passes to its record by
// name, the proxy records make as their compatibility object, and detaching
// (the claims of a detached proxy answer what its store held).
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "ProxyWorld.h"

namespace {

using proxytest::AppSpec;
using proxytest::fileURL;
using proxytest::pathOf;
using proxytest::ProxyWorld;
using proxytest::text;

// Joins the strings of a set into one line a test can compare. The values come out of a set in no
// order worth relying on, so they are sorted first: a set of "b" and "a" gives "a,b". A null set
// gives "<nil>" and an empty one "", so the two stay apart in a failure. Each member is cast to a
// string unchecked, so pass only sets of strings.
std::string sorted(KRSetRef set) {
  if (!set) return "<nil>";
  // KRSetGetValues is given a bare pointer and no length, so the buffer must already have room for
  // each member of the set.
  std::vector<const void*> values(size_t(KRSetGetCount(set)));
  KRSetGetValues(set, values.data());
  std::vector<std::string> texts;
  for (const void* v : values) texts.push_back(text(static_cast<KRStringRef>(v)));
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// The world is shared and held by reference, and nothing here unregisters what a test registers.
// Each test therefore uses an application name of its own; a new test that reused "Editor" or
// "Revised" could meet the claims another one left behind.
class ApplicationProxies : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs its lookups when the
  // daemon is not serving.
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  ProxyWorld& world_ = ProxyWorld::shared();
};

// A proxy that is not null says nothing about installation: the lookup by identifier succeeds for
// an unknown application too. Callers have to ask isInstalled or look for the record.
TEST_F(ApplicationProxies, AnUnknownIdentifierStillGetsAProxyOfThatIdentifier) {
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.NotHere"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.NotHere");
  EXPECT_FALSE(proxy->bundleURL());
  EXPECT_FALSE(proxy->correspondingApplicationRecord());
  EXPECT_FALSE(proxy->isInstalled());
  EXPECT_EQ(text(proxy->appState()->bundleIdentifier()), "com.example.NotHere") << "a fresh state of the identifier";
  EXPECT_EQ(proxy->appState()->stateFlags(), 0u);
  EXPECT_FALSE(proxy->bundleType()) << "not installed: no type";
  // Its questions go to the shared invalid record, which answers empty.
  EXPECT_TRUE(proxy->forwardingTarget()->isIntentionallyInvalid());
  // The pointers are compared, not the contents: two different unknown identifiers lead to the
  // very same target object.
  EXPECT_EQ(proxy->forwardingTarget(),
            QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.AlsoNotHere"))->forwardingTarget());
  EXPECT_FALSE(proxy->platform()) << "platform 0 is no number";
  QBApplicationProxy::Ref other = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.NotHere"));
  // Both proxies carry the same identifier and still differ, so equality does not rest on the
  // identifier alone. The registered application further down gives the opposite case, where two
  // separately made proxies are equal.
  EXPECT_FALSE(KREqual(proxy.get(), other.get())) << "proxies without record and type never are equal";

  // The lookups that say so answer nothing.
  kr::Ref<KRNumberRef> item = kr::adopt(_KRNumberCreateWithUInt64(nullptr, 424242));
  // Unlike applicationProxyForIdentifier, these four give null when nothing matches, so their
  // results must be checked before use.
  EXPECT_FALSE(QBApplicationProxy::applicationProxyForCompanionIdentifier(KRSTR("com.example.NotHere")));
  EXPECT_FALSE(QBApplicationProxy::applicationProxyForItemID(item.get()));
  EXPECT_FALSE(QBApplicationProxy::applicationProxyForSystemPlaceholder(KRSTR("com.example.NotHere")));
  EXPECT_FALSE(QBApplicationProxy::applicationProxyWithBundleUnitID(0, nullptr));
}

TEST_F(ApplicationProxies, ARegisteredApplicationsStateClaimsAndRanks) {
  // The folder is made apart from the registration because its path is needed again below, for the
  // bundle URL and for the lookup by URL.
  const proxytest::fs::path folder = world_.application(
      {.name = "Editor",
       .documentTypes = {{"com.example.note", "Owner"}, {"com.example.sketch", "Alternate"}},
       .schemes = {"qbedit", "qbedit-sync"}});
  ASSERT_NE(world_.registerApplication(folder), 0u);
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Editor"));
  // Checking the proxy alone would prove nothing, since an unknown identifier gets one as well;
  // the record is what shows that the registration was found.
  ASSERT_TRUE(proxy && proxy->correspondingApplicationRecord());
  EXPECT_TRUE(proxy->isInstalled());
  EXPECT_FALSE(proxy->isPlaceholder());
  EXPECT_EQ(proxy->installType(), 0u) << "an installed application's install type is 0";
  EXPECT_EQ(text(proxy->bundleType()), "User");
  EXPECT_EQ(text(proxy->applicationType()), "User");
  // The expected path is made canonical because the proxy reports the folder with symbolic links
  // resolved, which may differ from the path the fixture was made under.
  EXPECT_EQ(pathOf(proxy->bundleURL()), proxytest::fs::canonical(folder).string());
  EXPECT_TRUE(proxy->platform());
  EXPECT_TRUE(proxy->isWhitelisted());
  EXPECT_EQ(proxy->fleetwardPolicy(), 0) << "no device-management library here";
  EXPECT_EQ(text(proxy->applicationZQID()), "0");

  EXPECT_EQ(sorted(proxy->claimedDocumentContentTypes().get()), "com.example.note,com.example.sketch");
  EXPECT_EQ(sorted(proxy->claimedURLSchemes().get()), "qbedit,qbedit-sync");
  // Ranks by content type. A type nobody claims does not give one of the rank names but a value
  // that prints as "# (-32768)", so a caller cannot take every answer for a name such as "Owner".
  const struct {
    KRStringRef type;
    const char* rank;
  } ranks[] = {
      {KRSTR("com.example.note"), "Owner"},
      {KRSTR("COM.EXAMPLE.NOTE"), "Owner"},  // types match without case
      {KRSTR("com.example.sketch"), "Alternate"},
      {KRSTR("com.example.unclaimed"), "# (-32768)"},
  };
  for (const auto& r : ranks) EXPECT_EQ(text(proxy->handlerRankOfClaimForContentType(r.type)), r.rank) << text(r.type);

  // By URL and by bundle type, the same application.
  QBApplicationProxy::Ref byURL = QBApplicationProxy::applicationProxyForBundleURL(fileURL(folder).get());
  EXPECT_EQ(text(byURL->bundleIdentifier()), "com.example.Editor");
  EXPECT_TRUE(KREqual(byURL.get(), proxy.get()));
  // The second argument asks for the placeholder. The installed application is not used as a
  // substitute: the result is a proxy that has the identifier and no record, just as for an
  // unknown one.
  QBApplicationProxy::Ref placeholder =
      QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Editor"), true);
  EXPECT_FALSE(placeholder->correspondingApplicationRecord()) << "no placeholder of it is registered";
  EXPECT_EQ(text(placeholder->bundleIdentifier()), "com.example.Editor");
  // The -1 stands for a null list, so that a missing list fails the check instead of passing as an
  // empty one.
  EXPECT_EQ(proxy->hookwellPlugins().get() ? KRArrayGetCount(proxy->hookwellPlugins().get()) : -1, 0)
      << "no plug-ins: an empty list";
  // Both temporary references live until the comparison is done, so equal addresses mean one
  // object and not memory used again for a second list.
  EXPECT_EQ(proxy->hookwellPlugins().get(), proxy->hookwellPlugins().get()) << "made once";
}

TEST_F(ApplicationProxies, WhatTheProxyPassesToItsRecordByName) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Forwarded", .version = "6.2"}), 0u);
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Forwarded"));
  ASSERT_TRUE(proxy && proxy->correspondingApplicationRecord());
  // The proxy column is what respondsToSelector answers; the record column is what both
  // recordRespondsToSelector and the found flag of forwardedValueForKey answer. For
  // handlerRankOfClaimForContentType they part: the proxy responds, but forwarding finds nothing,
  // because forwarding asks only the record.
  const struct {
    const char* selector;
    bool proxy, record;
  } selectors[] = {
      {"supportsMultiwindow", true, true},  // the record's alone
      {"shortVersionString", true, true},
      {"isLaunchProhibited", true, true},
      {"bundleIdentifier", true, true},     // both answer it
      {"handlerRankOfClaimForContentType", true, false},  // the proxy's alone
      {"noSuchSelector", false, false},
  };
  for (const auto& s : selectors) {
    SCOPED_TRACE(s.selector);
    EXPECT_EQ(proxy->respondsToSelector(s.selector), s.proxy);
    EXPECT_EQ(QBApplicationProxy::recordRespondsToSelector(s.selector), s.record);
    // Starts as false for each selector, so a true from the row before cannot pass for an answer
    // to this one.
    bool found = false;
    (void)proxy->forwardedValueForKey(s.selector, &found);
    EXPECT_EQ(found, s.record);
  }
  kr::Ref<const kr::Object> version = proxy->forwardedValueForKey("shortVersionString");
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(version.get()))), "6.2");
  kr::Ref<const kr::Object> prohibited = proxy->forwardedValueForKey("isLaunchProhibited");
  // The boolean comes back boxed as the shared false constant, so comparing addresses is enough.
  EXPECT_EQ(static_cast<const void*>(prohibited.get()), static_cast<const void*>(kKRBooleanFalse));
  // Through the shared invalid record a proxy without record answers empty.
  QBApplicationProxy::Ref none = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Nowhere"));
  bool found = false;
  // Found says that the selector is known, not that there is a value. Here the result is null
  // while found is true, so a caller who needs to tell the two apart must look at both.
  EXPECT_FALSE(none->forwardedValueForKey("shortVersionString", &found));
  EXPECT_TRUE(found);
}

// A caller passing a message on by name learns who answers it and what kind
// of value comes back; the kind agrees with the value the proxy boxes, and a
// signature exists exactly for the selectors the proxy responds to.
TEST_F(ApplicationProxies, SignaturesSayWhoAnswersASelectorAndWhatItGives) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Signed", .version = "2.5"}), 0u);
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Signed"));
  ASSERT_TRUE(proxy && proxy->correspondingApplicationRecord());
  using Signature = QBApplicationProxy::Signature;
  using Value = Signature::Value;
  constexpr auto kRecord = Signature::Implementer::Record;
  // An empty optional stands for no signature at all. The rows with an empty name and with a
  // trailing space show that names have to match exactly.
  const struct {
    const char* selector;
    std::optional<Signature> signature;
  } cases[] = {
      {"isWebBrowser", Signature{kRecord, Value::Boolean, 0}},
      {"_rawBundleFlags", Signature{kRecord, Value::UnsignedInteger, 0}},
      {"platform", Signature{Signature::Implementer::Proxy, Value::Unspecified, 0}},  // both; the proxy's
      {"developerType", Signature{kRecord, Value::SignedInteger, 0}},
      {"shortVersionString", Signature{kRecord, Value::Object, 0}},
      {"URL", Signature{kRecord, Value::Object, 0}},
      // Both answer it: the proxy's own member wins, as respondsToSelector's does.
      {"bundleIdentifier", Signature{Signature::Implementer::Proxy, Value::Unspecified, 0}},
      {"handlerRankOfClaimForContentType", Signature{Signature::Implementer::Proxy, Value::Unspecified, 0}},
      {"noSuchSelector", std::nullopt},
      {"", std::nullopt},
      {"isWebBrowser ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    const std::optional<Signature> signature = QBApplicationProxy::methodSignatureForSelector(c.selector);
    EXPECT_EQ(signature, c.signature);
    EXPECT_EQ(signature.has_value(), proxy->respondsToSelector(c.selector));
    // Only signatures implemented by the record can be held against a forwarded value. For
    // bundleIdentifier the record has an answer too, but the signature names the proxy and leaves
    // the kind unspecified, so there is nothing to compare.
    if (!signature || signature->implementer != kRecord) continue;
    kr::Ref<const kr::Object> value = proxy->forwardedValueForKey(c.selector);
    switch (signature->value) {
      case Value::Boolean:
        // A scalar is boxed and so must give an object even when it is false or zero. A failure
        // here leaves the whole test, not just this row.
        ASSERT_TRUE(value);
        EXPECT_EQ(value->typeID(), KRBooleanGetTypeID());
        break;
      case Value::SignedInteger:
      // Signed and unsigned values share one boxed type, so the type ID confirms a number but
      // cannot tell which of the two it is.
      case Value::UnsignedInteger:
        ASSERT_TRUE(value);
        EXPECT_EQ(value->typeID(), KRNumberGetTypeID());
        break;
      default:
        // A property of object kind may have no value, so null is accepted; only a boxed number
        // would contradict the signature.
        if (value) {
          EXPECT_NE(value->typeID(), KRNumberGetTypeID());
        }
    }
  }
}

TEST_F(ApplicationProxies, RecordsMakeTheirProxyAndDetachedProxiesOutliveTheirContext) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Compatible"}), 0u);
  kr::Ref<QBApplicationRecord> record =
      QBApplicationRecord::initWithBundleIdentifier(KRSTR("com.example.Compatible"), false, nullptr);
  ASSERT_TRUE(record);
  kr::Ref<const kr::Object> object = record->compatibilityObject();
  // This pointer is borrowed from object, which has to stay in scope for as long as the proxy is
  // used.
  const auto* proxy = rz::cast<QBApplicationProxy>(object.get());
  ASSERT_TRUE(proxy) << "an application record's compatibility object is its proxy";
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.Compatible");
  EXPECT_NE(proxy->correspondingApplicationRecord(), record.get()) << "the proxy has a record of its own";
  EXPECT_TRUE(record->isAttached()) << "making the proxy leaves the caller's record as it was";

  // A thread that asks for detached proxies gets records that answer
  // without their database.
  _QBDatabaseContextSetDetachProxyObjects(true);
  // The setting matters while the proxy is being made, so the lookup sits between turning it on
  // and turning it off.
  QBApplicationProxy::Ref detached = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Compatible"));
  // Turned off before the first assertion: a failed ASSERT returns at once and would otherwise
  // leave the thread making detached proxies for the tests that follow.
  _QBDatabaseContextSetDetachProxyObjects(false);
  ASSERT_TRUE(detached->correspondingApplicationRecord());
  EXPECT_FALSE(detached->correspondingApplicationRecord()->isAttached());
  EXPECT_TRUE(detached->isInstalled());
  EXPECT_EQ(text(detached->localizedName()), "Compatible");

  QBApplicationProxy::Ref attached = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Compatible"));
  EXPECT_TRUE(attached->correspondingApplicationRecord()->isAttached());
  // The other way to the same state: a proxy made attached is detached afterwards by an explicit
  // call, and its record, fetched again, must still answer.
  attached->detach();
  EXPECT_FALSE(attached->correspondingApplicationRecord()->isAttached());
  EXPECT_TRUE(attached->isInstalled()) << "detaching resolved the record first";
}

// Every property of a claim record, in one line; claimingBundleRecord as
// whether it is the owner given.
std::string everyProperty(const QBClaimRecord& claim, const QBRecord* owner) {
  // Keeps the order of the array, unlike sorted above. A null array gives the same empty text as
  // an empty one, so these lines do not tell them apart.
  auto list = [](KRArrayRef array) {
    std::string out;
    for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
      out += (i ? "," : "") + text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i)));
    return out;
  };
  kr::Ref<KRDictionaryRef> icons = claim.iconDictionary();
  kr::Ref<QBBundleRecord> bundle = claim.claimingBundleRecord();
  // The owner comes last on purpose: the claims test cuts each line at its last " owner " to
  // change that part alone. It is written as a word and not as an identity, so lines taken from
  // two different records of one application can be equal. A null bundle is tested first, so it
  // reads "none" even when the owner given is null.
  return "types " + list(claim.typeIdentifiers().get()) + " schemes " + list(claim.URLSchemes().get()) + " rank " +
         text(claim.handlerRank()) + " role " + std::to_string(claim.role()) + " flags " +
         std::to_string(claim._rawFlags()) + " name " + text(claim.localizedName()) + " icons " +
         std::to_string(icons ? KRDictionaryGetCount(icons.get()) : -1) + " icon bundle " +
         pathOf(claim.iconResourceBundleURL().get()) + " owner " +
         (!bundle ? "none" : bundle.get() == owner ? "the record" : "another");
}

// The lines of every claim of the set, sorted.
std::vector<std::string> claimLines(KRSetRef claims, const QBRecord* owner) {
  std::vector<std::string> lines;
  // A null set gives no lines. Members that are not claim records are left out below, which a
  // check on the number of lines would show.
  std::vector<const void*> values(size_t(claims ? KRSetGetCount(claims) : 0));
  if (claims) KRSetGetValues(claims, values.data());
  for (const void* value : values)
    if (const auto* claim = rz::cast<QBClaimRecord>(static_cast<const kr::Object*>(value)))
      lines.push_back(everyProperty(*claim, owner));
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ApplicationProxies, ADetachedProxysClaimsAnswerWhatItsStoreHeldAfterTheStoreIsReplaced) {
  AppSpec spec{.name = "Revised",
               .documentTypes = {{"com.example.draft", "Owner"}, {"com.example.outline", "Alternate"}},
               .schemes = {"qbrevised"}};
  ASSERT_NE(world_.registerApplication(spec), 0u);
  // What the claims answer read from the store, before any proxy is made.
  kr::Ref<QBApplicationRecord> attached =
      QBApplicationRecord::initWithBundleIdentifier(KRSTR("com.example.Revised"), false, nullptr);
  ASSERT_TRUE(attached);
  // The lines are plain strings, so this baseline stays as it is when the record is released and
  // the store replaced.
  const std::vector<std::string> before = claimLines(attached->claimRecords().get(), attached.get());
  ASSERT_EQ(before.size(), 3u) << "two document types and the schemes";
  attached = nullptr;

  _QBDatabaseContextSetDetachProxyObjects(true);
  QBApplicationProxy::Ref detached = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Revised"));
  _QBDatabaseContextSetDetachProxyObjects(false);
  ASSERT_TRUE(detached->correspondingApplicationRecord());
  EXPECT_FALSE(detached->correspondingApplicationRecord()->isAttached());
  // Taken before the second registration and held to the end, so that the last check can ask these
  // claims once their proxy and record are gone.
  kr::Ref<KRSetRef> claims = detached->correspondingApplicationRecord()->claimRecords();

  // The application registered again with other claims: a new store.
  spec.version = "2.0";
  spec.documentTypes = {{"com.example.sheet", "Default"}};
  spec.schemes = {"qbrevised-two"};
  ASSERT_NE(world_.registerApplication(spec), 0u);
  QBApplicationProxy::Ref revised = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Revised"));
  // Guards the checks below: had the old store still been in place, the detached proxy would match
  // the baseline without proving anything.
  ASSERT_EQ(sorted(revised->claimedDocumentContentTypes().get()), "com.example.sheet") << "the store was replaced";

  // Borrowed from the detached proxy, so it must not be used after that proxy is released below.
  const QBApplicationRecord* record = detached->correspondingApplicationRecord();
  EXPECT_EQ(claimLines(record->claimRecords().get(), record), before);
  EXPECT_EQ(sorted(detached->claimedDocumentContentTypes().get()), "com.example.draft,com.example.outline");
  EXPECT_EQ(sorted(detached->claimedURLSchemes().get()), "qbrevised");

  // Claims kept after their proxy and record are gone still know the
  // bundle their icons come from, and no longer their owner.
  detached = nullptr;
  std::vector<std::string> ownerless = before;
  // Only the owner changes: a line ending in " owner the record" now ends in " owner none". All
  // that stands before it, the path of the icon bundle included, must still match the baseline.
  for (std::string& line : ownerless) line.replace(line.rfind(" owner "), std::string::npos, " owner none");
  EXPECT_EQ(claimLines(claims.get(), nullptr), ownerless);
}

}  // namespace
