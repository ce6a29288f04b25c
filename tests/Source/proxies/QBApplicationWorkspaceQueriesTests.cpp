// The workspace's application, bundle and URL queries, asked by this test
// process as a client of a real qbd over fixture applications: what each
// answers, its order, its errors and their texts, and the pairing of the
// executable UUID mapping's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRUUID.h"
#include "ProxyWorld.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedEnumeration.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedURLQueries.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"
#include "Quaybell/proxies/QBApplicationWorkspace+URLQueries.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBURLOverrideAdditions.h"
#include "proxies/QBExecutableUUIDMapping.h"

namespace {

using proxytest::AppSpec;
using proxytest::ProxyWorld;
using proxytest::text;

// Null and empty arrays both give an empty vector, so a test that must tell "answered with
// nothing" from "no answer" has to check the array itself first. An element of another class
// becomes a marker string instead of being dropped, so positions and counts still match the array.
std::vector<std::string> identifiersOf(KRArrayRef proxies) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = proxies ? KRArrayGetCount(proxies) : 0; i < n; ++i) {
    const auto* proxy = rz::cast<QBBundleProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(proxies, i)));
    out.push_back(proxy ? text(proxy->bundleIdentifier()) : "<not a proxy>");
  }
  return out;
}

// Tests use this where the shared world may hold applications besides the three registered here;
// whole-list comparisons are kept for schemes and activity types that only these fixtures claim.
bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// The returned Ref owns the URL. Written inline as url("x-wsq:item").get(), the temporary lives
// until the end of the full expression, long enough for the call; storing that bare pointer for a
// later statement would leave it dangling.
kr::Ref<KRURLRef> url(const std::string& s) { return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(s).get(), nullptr)); }

// A null error, or one without user info, ends up as text(nullptr) instead of a dereference, so it
// can be called on a lookup that reported nothing. The value is cast to a string without a type
// check.
std::string debugDescription(const RZError* error) {
  const void* debug =
      error && error->userInfo() ? KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey) : nullptr;
  return text(static_cast<KRStringRef>(debug));
}

// Keeps order and duplicates, which the pairing test needs: it passes the same UUID at positions 0
// and 2. The caller gets an immutable copy of the array filled here.
kr::Ref<KRArrayRef> arrayOf(const std::vector<KRTypeRef>& values) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRTypeRef v : values) KRArrayAppendValue(out.get(), v);
  return kr::adopt(KRArrayCreateCopy(nullptr, out.get()));
}

// The const_cast is there because KRSetCreate takes a pointer to non-const elements, while data()
// of a const vector gives a pointer to const ones.
kr::Ref<KRSetRef> setOf(const std::vector<KRTypeRef>& values) {
  return kr::adopt(KRSetCreate(nullptr, const_cast<const void**>(values.data()), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// Turns a set of strings or UUIDs into sorted text, so that expectations don't depend on the set's
// own iteration order. A null set gives an empty result.
std::set<std::string> textsOf(KRSetRef set) {
  std::set<std::string> out;
  // KRSetGetValues fills a buffer supplied by the caller, so it has to be sized from the count
  // beforehand.
  std::vector<const void*> members(size_t(set ? KRSetGetCount(set) : 0));
  if (!members.empty()) KRSetGetValues(set, members.data());
  // A UUID is recognised by its type ID and written in its string form; other members are taken to
  // be strings. The Ref adopted for the UUID's string lives until the insert is done, so text()
  // reads a live string.
  for (const void* m : members)
    out.insert(KRGetTypeID(m) == KRUUIDGetTypeID() ? text(kr::adopt(KRUUIDCreateString(nullptr, static_cast<KRUUIDRef>(m))).get())
                                                   : text(static_cast<KRStringRef>(m)));
  return out;
}

// The three applications are registered once for the suite and shared by its tests, which only
// query them. A test added here should not unregister or change them, or the results of the others
// would depend on run order.
class WorkspaceQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProxyWorld& world = ProxyWorld::shared();
    // Returns quietly because a failure is reported by SetUp, which checks the same condition
    // before each test.
    if (!world.serving()) return;
    // Two handlers of one scheme: the alternate ranks its claim above the
    // owner's, so the default is decided by rank, and both are candidates.
    world.registerApplication(AppSpec{.name = "WsqOwner", .schemes = {"x-wsq"}});
    // This is the only one of the three with activity types and audio components, so those queries
    // can expect it and reject the others. One activity type is a system type and one its own,
    // because the two are claimed in different forms.
    world.registerApplication(AppSpec{
        .name = "WsqAlternate",
        .schemes = {"x-wsq"},
        .extraInfo = {{"RZUserActivityTypes", qbtest::plistArray({qbtest::plistString("RZUserActivityTypeBrowsingWeb"),
                                                                   qbtest::plistString("com.example.wsq.edit")})},
                      {"AudioComponents", qbtest::plistArray({qbtest::plistDict(
                                              {{"name", qbtest::plistString("Wsq: Tone")}})})}}});
    // Claims no scheme, activity type or component: it is the counterexample for the capability
    // queries and the simple subject for lookups by identifier.
    world.registerApplication(AppSpec{.name = "WsqPlain"});
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies can count on a
  // serving daemon.
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  ProxyWorld& world_ = ProxyWorld::shared();
  // Through the shared workspace, which answers every query of its mixins.
  const QBApplicationWorkspace& ws = *QBApplicationWorkspace::defaultWorkspace();
};

TEST_F(WorkspaceQueries, ApplicationIsInstalled) {
  const struct {
    const char* identifier;  // null: nil
    bool installed;
  } cases[] = {
      {"com.example.WsqPlain", true},
      {"com.example.WsqOwner", true},
      {"com.example.wsq.never-registered", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier ? c.identifier : "nil");
    // A null identifier stays a null Ref, so the query really receives null and not an empty
    // string. The Ref also keeps the string alive during the call.
    kr::Ref<KRStringRef> identifier = c.identifier ? kr::makeString(c.identifier) : nullptr;
    EXPECT_EQ(ws.applicationIsInstalled(identifier.get()), c.installed);
  }
}

TEST_F(WorkspaceQueries, InfoDictionaryCapabilitiesSelectTheirApplications) {
  std::vector<std::string> audio = identifiersOf(ws.applicationsWithAudioComponents().get());
  EXPECT_TRUE(contains(audio, "com.example.WsqAlternate"));
  EXPECT_FALSE(contains(audio, "com.example.WsqPlain"));
  // The three queries must answer with an array even though the fixture has none of these
  // capabilities. The non-null check comes first because identifiersOf would turn a missing answer
  // into an empty list and the second check would pass anyway.
  for (const kr::Ref<KRArrayRef>& none :
       {ws.directionsApplications(), ws.applicationsWithUIBackgroundModes(), ws.applicationsWithVPNPlugins()}) {
    ASSERT_TRUE(none);
    EXPECT_FALSE(contains(identifiersOf(none.get()), "com.example.WsqAlternate"));
  }
  EXPECT_TRUE(contains(identifiersOf(ws.applicationProxiesWithPlistFlags(0, 0).get()), "com.example.WsqPlain"))
      << "no bits asked: every application";
}

// An application claims an activity type in its advertised form: with its
// team before a colon (an unsigned fixture has none), a system type bare.
kr::Ref<KRStringRef> advertised(KRStringRef type) {
  return kr::adopt(_QBCopyAdvertisementStringForTeamIdentifierAndActivityType(nullptr, nullptr, type));
}

TEST_F(WorkspaceQueries, UserActivityTypesFindDetachedProxies) {
  // Shows the form the later lookups depend on: the team, a colon, then the type. With no team,
  // nothing stands before the colon.
  EXPECT_EQ(text(advertised(KRSTR("com.example.wsq.edit")).get()), ":com.example.wsq.edit");
  kr::Ref<KRArrayRef> continuing = ws.applicationsForUserActivityType(advertised(KRSTR("com.example.wsq.edit")).get());
  ASSERT_TRUE(continuing);
  // The whole list is compared, so a second fixture claiming this type would break the test.
  EXPECT_EQ(identifiersOf(continuing.get()), std::vector<std::string>{"com.example.WsqAlternate"});
  // The system type is passed bare, without going through advertised(), since that is how it is
  // claimed.
  QBApplicationProxy::Ref first = ws.applicationForUserActivityType(KRSTR("RZUserActivityTypeBrowsingWeb"));
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->bundleIdentifier()), "com.example.WsqAlternate");
  ASSERT_TRUE(first->correspondingApplicationRecord());
  EXPECT_FALSE(first->correspondingApplicationRecord()->isAttached()) << "handed out detached";

  // nil asks for the empty type, which nothing claims; an unclaimed type and
  // an unknown domain find nothing either.
  kr::Ref<KRArrayRef> empty = ws.applicationsForUserActivityType(nullptr);
  ASSERT_TRUE(empty) << "the empty type is asked, not refused";
  // The plural query answers the empty type with an empty array, while the singular one below
  // answers it with null.
  EXPECT_EQ(KRArrayGetCount(empty.get()), 0);
  EXPECT_FALSE(ws.applicationForUserActivityType(nullptr));
  EXPECT_FALSE(ws.applicationForUserActivityType(advertised(KRSTR("com.example.wsq.unclaimed")).get()));
  EXPECT_FALSE(ws.applicationForUserActivityType(KRSTR("com.example.wsq.edit"))) << "only the advertised form is claimed";
  EXPECT_FALSE(ws.applicationForUserActivityDomainName(nullptr));
  EXPECT_FALSE(ws.applicationForUserActivityDomainName(KRSTR("wsq.example.com")));
}

TEST_F(WorkspaceQueries, ClaimedActivityTypesAreCollected) {
  kr::Ref<KRSetRef> types, domains;
  ASSERT_TRUE(ws.getClaimedActivityTypes(&types, &domains));
  const std::set<std::string> claimed = textsOf(types.get());
  // Joined only for the failure message, so that a missing type shows what was collected instead.
  std::string all;
  for (const std::string& c : claimed) all += c + " ";
  EXPECT_TRUE(claimed.count(":com.example.wsq.edit")) << all;
  EXPECT_TRUE(claimed.count("RZUserActivityTypeBrowsingWeb"));
  ASSERT_TRUE(domains);
  EXPECT_EQ(KRSetGetCount(domains.get()), 0) << "no shared web credentials on this platform";
  EXPECT_TRUE(ws.getClaimedActivityTypes(nullptr, nullptr)) << "null pointers: success, nothing stored";
}

TEST_F(WorkspaceQueries, EnumerationsByTypeAndTheirOlderLists) {
  std::vector<std::string> seen;
  ws.enumerateBundlesOfType(QBBundleTypeApplication, [&](const QBBundleProxy* proxy, bool*) {
    seen.push_back(text(proxy->bundleIdentifier()));
  });
  EXPECT_TRUE(contains(seen, "com.example.WsqPlain"));
  size_t calls = 0;
  // The first call sets stop, so a count of 1 shows both that something was enumerated and that
  // nothing followed it.
  ws.enumerateApplicationsOfType(QBBundleTypeAnyApplication, [&](const QBBundleProxy*, bool* stop) {
    ++calls;
    *stop = true;
  });
  EXPECT_EQ(calls, 1u) << "the block's stop ends the enumeration";
  ws.enumerateBundlesOfType(QBBundleTypeApplication, QBApplicationWorkspaceQueries::BundleBlock());  // nil: nothing

  // The older lists are asked on an object of their own class, not through the shared workspace.
  QBApplicationWorkspaceDeprecatedEnumeration older;
  EXPECT_TRUE(contains(identifiersOf(older.allApplications().get()), "com.example.WsqOwner"));
  EXPECT_TRUE(contains(identifiersOf(older.allInstalledApplications().get()), "com.example.WsqOwner"));
  // WsqOwner is a real application, not a placeholder, and is still listed when placeholders are
  // asked for. The dedicated placeholder list below does leave it out.
  EXPECT_TRUE(contains(identifiersOf(older.applicationsOfType(QBBundleTypePlaceholderApplication).get()),
                       "com.example.WsqOwner"))
      << "the type of an application enumeration does not narrow it";
  EXPECT_FALSE(contains(identifiersOf(older.placeholderApplications().get()), "com.example.WsqOwner"));
  kr::Ref<KRArrayRef> unrestricted = older.unrestrictedApplications();
  // Checked before counting: the refused type must still give an array, only an empty one.
  ASSERT_TRUE(unrestricted);
  EXPECT_EQ(KRArrayGetCount(unrestricted.get()), 0) << "type 4 is refused with an error the list skips";
  size_t olderCalls = 0;
  older.enumerateBundlesOfTypeUsingBlock(QBBundleTypeNone, [&](const QBBundleProxy*, bool*) { ++olderCalls; });
  EXPECT_EQ(olderCalls, 0u);
}

TEST_F(WorkspaceQueries, ApplicationsForAURLListTheDefaultFirstAndEachOnce) {
  kr::Ref<KRURLRef> wsq = url("x-wsq:item");
  kr::Ref<const RZError> error;
  // The default is looked up instead of being written into the test, so the order check below
  // compares the list with what the daemon itself chooses.
  kr::Ref<KRURLRef> defaultURL = kr::adopt(QBCopyDefaultApplicationURLForURL(wsq.get(), 0xE, &error));
  ASSERT_TRUE(defaultURL) << "some fixture handles x-wsq";
  const std::string defaultIdentifier = text(QBApplicationProxy::applicationProxyForBundleURL(defaultURL.get())->bundleIdentifier());

  QBApplicationWorkspaceURLQueries urls;
  std::vector<std::string> handlers = identifiersOf(urls.applicationsAvailableForOpeningURL(wsq.get()).get());
  // Fatal because handlers[0] is read next. Together with the set comparison, a size of 2 proves
  // that each handler appears exactly once.
  ASSERT_EQ(handlers.size(), 2u) << "the default is also a candidate, yet listed once";
  EXPECT_EQ(handlers[0], defaultIdentifier);
  EXPECT_EQ(std::set<std::string>(handlers.begin(), handlers.end()),
            (std::set<std::string>{"com.example.WsqOwner", "com.example.WsqAlternate"}));

  QBApplicationWorkspaceDeprecatedURLQueries older;
  // Compared as a vector, so the scheme form must also give the same order, default first.
  EXPECT_EQ(identifiersOf(older.applicationsAvailableForHandlingURLScheme(KRSTR("x-wsq")).get()), handlers);
  QBApplicationProxy::Ref resource = older.applicationForOpeningResource(wsq.get());
  ASSERT_TRUE(resource);
  EXPECT_EQ(text(resource->bundleIdentifier()), defaultIdentifier);
  // Null, not an empty array, is the answer for the file scheme and for a null scheme. An
  // unclaimed URL given to applicationsAvailableForOpeningURL gets an empty array instead.
  EXPECT_FALSE(older.applicationsAvailableForHandlingURLScheme(KRSTR("file"))) << "no file URL is asked about";
  EXPECT_FALSE(older.applicationsAvailableForHandlingURLScheme(nullptr));
  EXPECT_FALSE(older.applicationForOpeningResource(url("x-wsq-unclaimed:item").get()));
}

TEST_F(WorkspaceQueries, AvailabilityToOpenAURL) {
  QBApplicationWorkspaceURLQueries urls;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(urls.isApplicationAvailableToOpenURL(url("x-wsq:item").get(), &error));
  // Success must leave the error null. This also means that the error checked after the unclaimed
  // URL can only come from that call.
  EXPECT_FALSE(error);
  // The overload with an extra flag, also called with no place to store an error.
  EXPECT_TRUE(urls.isApplicationAvailableToOpenURL(url("x-wsq:item").get(), false, nullptr));
  EXPECT_FALSE(urls.isApplicationAvailableToOpenURL(url("x-wsq-unclaimed:item").get(), &error));
  ASSERT_TRUE(error) << "the lookup's error comes back";
  EXPECT_EQ(error->code(), -10814);
  EXPECT_EQ(KRArrayGetCount(urls.applicationsAvailableForOpeningURL(url("x-wsq-unclaimed:item").get()).get()), 0);
}

// The URL overrides (below the workspace) ask it through the hooks it
// installs: availability as the workspace answers it, and an office-suite
// application's name only when it is installed.
TEST_F(WorkspaceQueries, TheURLOverridesAskTheWorkspace) {
  // The hook is fetched the way code below the workspace does it, so this checks that an
  // implementation is installed as well as what it answers.
  const auto& availability = Quaybell::Hooks<Quaybell::URLOverrides::ApplicationAvailability>::get();
  EXPECT_TRUE(availability.isApplicationAvailableToOpenURL(url("x-wsq:item").get(), nullptr));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(availability.isApplicationAvailableToOpenURL(url("x-wsq-unclaimed:item").get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10814);

  const auto& suite = Quaybell::Hooks<Quaybell::URLOverrides::QuilleryApplications>::get();
  EXPECT_FALSE(suite.localizedNameIfInstalled(KRSTR("com.orvane.quillery.Scribe"))) << "not installed here";
  // A fixture application takes the place of an installed suite application: the hook checks
  // whether the identifier is installed, not whether it belongs to the suite.
  kr::Ref<KRStringRef> name = suite.localizedNameIfInstalled(KRSTR("com.example.WsqOwner"));
  ASSERT_TRUE(name);
  // The expected name is read from the application's own proxy, so the test holds whatever
  // localized name the fixture ends up with.
  EXPECT_EQ(text(name.get()),
            text(QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.WsqOwner"))->localizedName().get()));
}

// The daemon answers the mapping only to entitled peers; this program has no
// entitlement, so both directions report the daemon's refusal.
TEST_F(WorkspaceQueries, TheExecutableMappingIsRefusedWithoutTheEntitlement) {
  // Both sets are non-empty and hold members of the right class, so the error reported is the
  // refusal and not a complaint about the input.
  kr::Ref<KRSetRef> identifiers = setOf({KRSTR("com.example.WsqPlain")});
  kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreate(nullptr));
  kr::Ref<KRSetRef> uuids = setOf({uuid.get()});
  kr::Ref<const RZError> error;
  EXPECT_FALSE(ws.hxoUUIDsForBundleIdentifiers(identifiers.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -54);
  EXPECT_EQ(debugDescription(error.get()), "Caller is not allowed to map bundleIDs/UUIDs, required entitlement missing");
  // Cleared so that the next assertion can't pass on the error left by the first direction.
  error = nullptr;
  EXPECT_FALSE(ws.bundleIdentifiersForHXOUUIDs(uuids.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -54);
  EXPECT_FALSE(ws.bundleIdentifiersForHXOUUIDs(uuids.get(), nullptr)) << "no error pointer: still nil";
}

// What the daemon pairs, asked of this process's own mapped database: one
// pair per executable UUID of each matching bundle, in either direction.
TEST_F(WorkspaceQueries, TheDaemonPairsEachExecutableUUIDWithItsBundle) {
  QBApplicationProxy::Ref plain = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.WsqPlain"));
  ASSERT_TRUE(plain);
  // Held as a bare reference without a Ref of its own, so plain has to stay in scope while own is
  // used.
  KRArrayRef own = plain->hxoUUIDs();
  if (!own || KRArrayGetCount(own) == 0) GTEST_SKIP() << "the fixture executable records no UUID here";
  QBContext context;
  kr::Ref<const RZError> opened;
  // The context is set up by hand because executableUUIDPairs takes it directly, without a request
  // to the daemon. It is destroyed at the end of the test, after the last use.
  ASSERT_TRUE(_QBContextInitReturningError(&context, &opened));
  kr::Ref<KRArrayRef> uuids, identifiers;
  // The unregistered identifier must add no pair: if WsqPlain has two UUIDs, the result is two
  // pairs, not three.
  kr::Ref<KRSetRef> byIdentifier = setOf({KRSTR("com.example.WsqPlain"), KRSTR("com.example.wsq.never-registered")});
  Quaybell::Proxies::executableUUIDPairs(&context, byIdentifier.get(), nullptr, &uuids, &identifiers);
  ASSERT_EQ(KRArrayGetCount(uuids.get()), KRArrayGetCount(own));
  EXPECT_EQ(KRArrayGetCount(identifiers.get()), KRArrayGetCount(own));
  // The two arrays run in parallel: entry i of identifiers names the bundle that owns entry i of
  // uuids.
  for (KRIndex i = 0; i < KRArrayGetCount(uuids.get()); ++i) {
    EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers.get(), i))), "com.example.WsqPlain");
    EXPECT_TRUE(KRArrayContainsValue(own, KRRangeMake(0, KRArrayGetCount(own)), KRArrayGetValueAtIndex(uuids.get(), i)));
  }
  kr::Ref<KRSetRef> byUUID = setOf({KRArrayGetValueAtIndex(own, 0)});
  Quaybell::Proxies::executableUUIDPairs(&context, nullptr, byUUID.get(), &uuids, &identifiers);
  // A lower bound, because other applications using the same executable are paired with the same
  // UUID.
  ASSERT_GE(KRArrayGetCount(identifiers.get()), 1);
  std::set<std::string> owners;
  for (KRIndex i = 0; i < KRArrayGetCount(identifiers.get()); ++i)
    owners.insert(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers.get(), i))));
  EXPECT_TRUE(owners.count("com.example.WsqPlain")) << "the fixtures share one executable, so each owns the UUID";
  // The output arrays still hold the previous result here, so a count of 0 shows that the call
  // replaces what they held and doesn't append to it.
  Quaybell::Proxies::executableUUIDPairs(&context, nullptr, nullptr, &uuids, &identifiers);
  EXPECT_EQ(KRArrayGetCount(uuids.get()), 0) << "nothing asked, nothing paired";
  _QBContextDestroy(&context);
}

// A reply's arrays pair up to the shorter length, and a key met several
// times collects all its values in one set.
TEST(WorkspaceMapping, RepliesPairUpToTheShorterArray) {
  // Fixed UUIDs with letters in upper case, the form in which textsOf is expected to return them
  // below.
  kr::Ref<KRUUIDRef> a = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("0A0A0A0A-0000-4000-8000-000000000001")));
  kr::Ref<KRUUIDRef> b = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("0B0B0B0B-0000-4000-8000-000000000002")));
  kr::Ref<KRUUIDRef> c = kr::adopt(KRUUIDCreateFromString(nullptr, KRSTR("0C0C0C0C-0000-4000-8000-000000000003")));
  kr::Ref<KRArrayRef> uuids = arrayOf({a.get(), b.get(), a.get(), c.get()});
  // Four UUIDs against three identifiers give the pairs (a, one), (b, one) and (a, two); the
  // fourth UUID, c, is dropped.
  kr::Ref<KRArrayRef> ids = arrayOf({KRSTR("com.example.one"), KRSTR("com.example.one"), KRSTR("com.example.two")});

  // With true the UUIDs are the keys: a collects {one, two} and b gets {one}, so there are two
  // entries.
  kr::Ref<KRDictionaryRef> byUUID = QBApplicationWorkspaceQueries::pairUpMapping(uuids.get(), ids.get(), true);
  ASSERT_EQ(KRDictionaryGetCount(byUUID.get()), 2) << "c has no partner";
  EXPECT_EQ(textsOf(static_cast<KRSetRef>(KRDictionaryGetValue(byUUID.get(), a.get()))),
            (std::set<std::string>{"com.example.one", "com.example.two"}));
  EXPECT_EQ(textsOf(static_cast<KRSetRef>(KRDictionaryGetValue(byUUID.get(), b.get()))),
            (std::set<std::string>{"com.example.one"}));

  // With false the identifiers are the keys: one collects {a, b} and two gets {a}. That is again
  // two entries, from the same three pairs.
  kr::Ref<KRDictionaryRef> byIdentifier = QBApplicationWorkspaceQueries::pairUpMapping(uuids.get(), ids.get(), false);
  ASSERT_EQ(KRDictionaryGetCount(byIdentifier.get()), 2);
  EXPECT_EQ(textsOf(static_cast<KRSetRef>(KRDictionaryGetValue(byIdentifier.get(), KRSTR("com.example.one")))),
            (std::set<std::string>{"0A0A0A0A-0000-4000-8000-000000000001", "0B0B0B0B-0000-4000-8000-000000000002"}));

  // The string sits where a UUID is expected, opposite the first identifier. Its pair is dropped
  // whole, so not even an empty set is left under a key.
  kr::Ref<KRArrayRef> wrong = arrayOf({KRSTR("not a uuid")});
  EXPECT_EQ(KRDictionaryGetCount(QBApplicationWorkspaceQueries::pairUpMapping(wrong.get(), ids.get(), true).get()), 0)
      << "elements of the wrong class are skipped";
  // Null arrays count as length zero and give an empty dictionary.
  EXPECT_EQ(KRDictionaryGetCount(QBApplicationWorkspaceQueries::pairUpMapping(nullptr, nullptr, true).get()), 0);
}

// The document form asks the document proxy itself, for style 0 with no
// limit, no connection and no error pointer, and hands back its answer.
struct FakeDocument {
  // Mutable because the query method is const yet has to record how it was called.
  mutable std::vector<std::string> asked;
  kr::Ref<KRArrayRef> answer = arrayOf({KRSTR("answer")});
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningWithStyle(uint64_t style, uint64_t limit, const void* connection,
                                                               kr::Ref<const RZError>* error) const {
    // Each call leaves one line: the style, then the limit, then a word for each optional pointer
    // that was passed. Style 0 with the largest limit and two null pointers gives "0 unlimited";
    // with an error pointer it would be "0 unlimited error".
    asked.push_back(std::to_string(style) + " " + (limit == UINT64_MAX ? "unlimited" : std::to_string(limit)) +
                    (connection ? " connection" : "") + (error ? " error" : ""));
    return answer;
  }
};

TEST(WorkspaceDocuments, TheDocumentProxyAnswersForStyleZeroWithoutALimit) {
  FakeDocument document;
  kr::Ref<KRArrayRef> answered = QBApplicationWorkspaceDeprecatedEnumeration().applicationsAvailableForOpeningDocument(&document);
  // Compares pointers, not contents: the document's own array has to come back, not a rebuilt one.
  EXPECT_EQ(answered.get(), document.answer.get());
  // A single entry also proves that the document was asked exactly once.
  EXPECT_EQ(document.asked, std::vector<std::string>{"0 unlimited"});
}

}  // namespace
