// The bundle and application queries over applications registered through a
// real qbd: what each yields, its errors and their texts, stopping early,
// equality and hashing by value, archives, and redaction of the account
// identifiers of what is resolved for a peer.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBBundleQuery.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "ProxyWorld.h"
#include "Source/database/DaemonProcessSupport.h"
#include "proxies/QBBundleQuerySupport.h"

namespace {

using proxytest::AppSpec;
using proxytest::ProxyWorld;
using proxytest::text;

// The references keep each result alive after the enumeration ends. The lists needn't be equally
// long: an is-installed answer is a result without an identifier, and an error adds to neither
// list.
struct Outcome {
  std::vector<std::string> identifiers;  // of the proxies yielded
  std::vector<kr::Ref<const _QBQueryResult>> results;
  std::vector<std::string> errors;       // "<domain> <code>"
};

// Passing no connection runs the query for this process itself. The block's answer tells the query
// whether to go on: with stopAfter 2, the first result gives 1 < 2 and continues, the second gives
// 2 < 2 and stops. Errors don't count towards the limit, and the default never stops.
Outcome run(const _QBQuery& query, size_t stopAfter = SIZE_MAX) {
  Outcome out;
  query._enumerateWithDWQConnection(nullptr, [&](const _QBQueryResult* result, const RZError* error) {
    // The result is only lent to the block, so a reference of its own is taken here and not
    // adopted.
    if (result) out.results.push_back(kr::Ref<const _QBQueryResult>(result));
    if (const auto* proxy = rz::cast<QBBundleProxy>(result)) out.identifiers.push_back(text(proxy->bundleIdentifier()));
    if (error) out.errors.push_back(text(error->domain()) + " " + std::to_string(error->code()));
    return out.results.size() < stopAfter;
  });
  return out;
}

// Tests ask for membership and not for exact lists, because the world is shared and applications
// registered elsewhere can turn up in the same enumeration.
bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// peer <identifier>: runs three queries for a connection's peer and for this
// process, and says "peer <n redacted> own <n redacted>" of the proxies of
// the identifier each yielded. A child of its own: the anonymous listener
// and connection it makes are not the test process's.
int peerQueriesRole() {
  // Each command line is split into its first word and a stream with the rest. Any word but peer
  // is passed over without an answer.
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command != "peer") return;
    std::string identifier;
    arguments >> identifier;
    kr::Ref<KRStringRef> wanted = kr::makeString(identifier);
    // The listener has no name, so its endpoint is the only way to it. It is activated before the
    // connection is made from that endpoint, and both stay in scope while the queries run.
    kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
    listener->activate();
    kr::Ref<RZDWQConnection> peer = RZDWQConnection::initWithListenerEndpoint(listener->endpoint().get());
    // One query goes straight to the identifier; the other two enumerate all applications, which
    // is why the block below has to pick out the wanted one.
    const kr::Ref<const _QBQuery> queries[] = {
        _QBApplicationProxyForIdentifierQuery::queryWithIdentifier(wanted.get()),
        _QBApplicationProxiesOfTypeQuery::queryWithType(QBBundleTypeApplication),
        _QBBundleProxiesOfTypeQuery::queryWithType(QBBundleTypeApplication),
    };
    // Index 0 counts for the peer, index 1 for the process itself, matching the loop variable own.
    int redacted[2] = {0, 0};
    // Three queries, each run twice, make six enumerations. The same query object serves both
    // runs, so the connection is the only difference between them.
    for (const kr::Ref<const _QBQuery>& query : queries)
      for (int own = 0; own < 2; ++own)
        query->_enumerateWithDWQConnection(own ? nullptr : peer.get(), [&](const _QBQueryResult* result, const RZError*) {
          // Results that aren't application proxies give null here and are skipped, as are errors,
          // whose result is null.
          const auto* app = rz::cast<QBApplicationProxy>(result);
          // The record is tested before the next line goes through it to the account data.
          if (app && app->correspondingApplicationRecord() && KREqual(app->bundleIdentifier(), wanted.get()))
            redacted[own] += app->correspondingApplicationRecord()->sensitiveDataProxy()->isRedacted();
          // Going on to the end lets an enumeration that yielded the application twice show up as
          // a count that is too high.
          return true;
        });
    // Both numbers count redacted proxies only, so the good answer for own is 0.
    dbprocess::say("peer " + std::to_string(redacted[0]) + " own " + std::to_string(redacted[1]));
  });
  return 0;
}

// The initialiser runs with the program's other globals, so the role is registered before any test
// can ask for a child that plays it.
const bool gRoles = dbprocess::registerRoles({{"peer-queries", &peerQueriesRole}});

// The three applications are registered once for the suite and only read by the tests; tests that
// need one to themselves register it under another name (Required, Peered).
class BundleQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProxyWorld& world = ProxyWorld::shared();
    // No assertion is made at this point; without a daemon, SetUp fails each test with its own
    // message.
    if (!world.serving()) return;
    // Three is more than the two at which the early-stop test breaks off, so the stop there is a
    // real one and not just the end of the list.
    for (const char* name : {"QueriedA", "QueriedB", "QueriedC"}) world.registerApplication(AppSpec{.name = name});
  }
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  ProxyWorld& world_ = ProxyWorld::shared();
};

TEST_F(BundleQueries, EnumerationsYieldTheRegisteredApplicationsAndStopWhenAsked) {
  for (QBProxyBundleType type : {QBBundleTypeAnyApplication, QBBundleTypeApplication}) {
    SCOPED_TRACE(type);
    // The query is a temporary, which lives until run returns. The results hold references of
    // their own and outlast it.
    Outcome all = run(*_QBBundleProxiesOfTypeQuery::queryWithType(type));
    EXPECT_TRUE(all.errors.empty());
    for (const char* id : {"com.example.QueriedA", "com.example.QueriedB", "com.example.QueriedC"})
      EXPECT_TRUE(contains(all.identifiers, id)) << id;
    // If the block's false were ignored, at least three results would arrive instead of two.
    EXPECT_EQ(run(*_QBBundleProxiesOfTypeQuery::queryWithType(type), 2).results.size(), 2u) << "stops when told";
  }
  // No placeholder is ever registered, so here the type does narrow the result, unlike in the
  // application query that follows.
  EXPECT_TRUE(run(*_QBBundleProxiesOfTypeQuery::queryWithType(QBBundleTypePlaceholderApplication)).identifiers.empty());

  // The type of an application query does not narrow it.
  Outcome one = run(*_QBApplicationProxiesOfTypeQuery::queryWithType(QBBundleTypeApplication));
  Outcome other = run(*_QBApplicationProxiesOfTypeQuery::queryWithType(QBBundleTypePlaceholderApplication));
  // Sets leave order and repeats out of the comparison: what counts is that the placeholder type
  // yields the same applications as the ordinary one.
  EXPECT_EQ(std::set<std::string>(one.identifiers.begin(), one.identifiers.end()),
            std::set<std::string>(other.identifiers.begin(), other.identifiers.end()));
  EXPECT_TRUE(contains(one.identifiers, "com.example.QueriedB"));

  // Flags: none asked yields every application with an identifier; a bit no
  // fixture has yields none of them.
  Outcome flagged = run(*_QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(0, 0));
  EXPECT_TRUE(contains(flagged.identifiers, "com.example.QueriedC"));
  // The flag goes in as the second argument. The answer needn't be empty, but an ordinary
  // application must be missing from it.
  Outcome placeholders = run(*_QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(0, kQBBundleFlagPlaceholder));
  EXPECT_FALSE(contains(placeholders.identifiers, "com.example.QueriedC"));
}

TEST_F(BundleQueries, ErrorsAreReportedThroughTheBlock) {
  // The text has the form that run gives its errors: domain, space, code.
  const std::string workspace = "QBApplicationWorkspaceErrorDomain 110";
  // These types are refused outright, with one error and no results, which differs from a
  // permitted type that merely matches nothing.
  for (QBProxyBundleType type : {QBBundleTypeNone, QBBundleTypeUnrestrictedApplication, QBBundleTypeVPNPlugin}) {
    SCOPED_TRACE(type);
    Outcome refused = run(*_QBBundleProxiesOfTypeQuery::queryWithType(type));
    EXPECT_TRUE(refused.results.empty());
    EXPECT_EQ(refused.errors, std::vector<std::string>{workspace});
  }
  // The factory accepts a null identifier; the refusal comes only when the query runs.
  Outcome noIdentifier = run(*_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(nullptr));
  ASSERT_EQ(noIdentifier.errors.size(), 1u);
  EXPECT_EQ(noIdentifier.errors[0], "RZOSStatusErrorDomain -50");
  // The query is run directly this time because run keeps only domain and code, while this check
  // needs the error's user info. The run above has already shown that the block is called with
  // exactly one error.
  _QBApplicationProxyForIdentifierQuery::queryWithIdentifier(nullptr)->_enumerateWithDWQConnection(
      nullptr, [](const _QBQueryResult*, const RZError* error) {
        // A missing error or user info leaves debug null, which text shows as "<nil>", so the
        // comparison fails cleanly.
        const void* debug = error && error->userInfo()
                                ? KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey)
                                : nullptr;
        EXPECT_EQ(text(static_cast<KRStringRef>(debug)), "invalid input parameters");
        return true;
      });
  // The same mistake gives another code in this query: -54, not -50.
  EXPECT_EQ(run(*_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(nullptr)).errors,
            std::vector<std::string>{"RZOSStatusErrorDomain -54"});
}

TEST_F(BundleQueries, BundleUnitRequirementsStillApplyWhenAskedDirectly) {
  // The identifier string the units name must exist: take a registered one's.
  const QBBundleID unit = world_.registerApplication(AppSpec{.name = "Required"});
  // The context stays open through all rows, since real points at what the database holds and the
  // queries resolve the identifier string through it.
  QBContext context;
  ASSERT_EQ(_QBContextInit(&context), 0);
  // The braces zero every field, so only what is set below can influence the verdict.
  QBBundleData application{};
  application._clas = kQBBundleClassApplication;
  // This value is provisional; the loop below replaces it with the identifier string of the
  // registered unit.
  application.base.exactIdentifier = 1;  // any stored string
  // Each variant is a copy of the ordinary application with just one field changed, so a differing
  // verdict can be traced to that field.
  QBBundleData placeholder = application;
  placeholder._bundleFlags = kQBBundleFlagPlaceholder;
  QBBundleData prohibited = application;
  prohibited._bundleFlags = kQBBundleFlagLaunchProhibited;
  QBBundleData vpn = application;
  vpn._clas = kQBBundleClassVPNPlugin;
  const QBBundleData* real = _QBBundleGet(context.db.get(), unit);
  ASSERT_TRUE(real);
  // The copies were taken before the real identifier was known, so all four have to be updated,
  // not only the first.
  for (QBBundleData* d : {&application, &placeholder, &prohibited, &vpn}) d->base.exactIdentifier = real->base.exactIdentifier;
  // Type 0 takes every application, even a placeholder or one barred from launching, but no VPN
  // plug-in. Types 1 and 4 take only the ordinary one, 3 only the placeholder, 5 only the VPN
  // plug-in, and 2 none. The plug-in type is refused when enumerated, yet its requirement still
  // answers when asked directly.
  const struct {
    QBProxyBundleType type;
    bool application, placeholder, prohibited, vpn;
  } rows[] = {
      {0, true, true, true, false},   {1, true, false, false, false}, {2, false, false, false, false},
      {3, false, true, false, false}, {4, true, false, false, false}, {5, false, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    kr::Ref<const _QBBundleProxiesOfTypeQuery> q = _QBBundleProxiesOfTypeQuery::queryWithType(r.type);
    // The unit number is the same in all four calls, so the differing answers come from the data
    // passed alongside it.
    EXPECT_EQ(q->bundleUnitMeetsRequirements(unit, &application, &context), r.application);
    EXPECT_EQ(q->bundleUnitMeetsRequirements(unit, &placeholder, &context), r.placeholder);
    EXPECT_EQ(q->bundleUnitMeetsRequirements(unit, &prohibited, &context), r.prohibited);
    EXPECT_EQ(q->bundleUnitMeetsRequirements(unit, &vpn, &context), r.vpn);
    // Missing data or a missing context means no for every type, even for type 0, which accepts
    // the most.
    EXPECT_FALSE(q->bundleUnitMeetsRequirements(unit, nullptr, &context));
    EXPECT_FALSE(q->bundleUnitMeetsRequirements(unit, &application, nullptr));
  }
  _QBContextDestroy(&context);
}

TEST_F(BundleQueries, IsInstalledAndTheProxyForAnIdentifier) {
  Outcome installed = run(*_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("com.example.QueriedA")));
  ASSERT_EQ(installed.results.size(), 1u);
  const auto* answer = rz::cast<_QBQueryResultWithPropertyList>(installed.results[0].get());
  ASSERT_TRUE(answer);
  // The boolean is a shared constant, so comparing addresses is enough; another object that merely
  // means true would fail.
  EXPECT_EQ(static_cast<const void*>(answer->propertyList()), static_cast<const void*>(kKRBooleanTrue));
  // There is no false answer: an empty enumeration without an error is how the query says no.
  Outcome missing = run(*_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("com.example.Absent")));
  EXPECT_TRUE(missing.results.empty() && missing.errors.empty()) << "not installed: no result at all";

  Outcome proxy = run(*_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("com.example.QueriedB")));
  EXPECT_EQ(proxy.identifiers, std::vector<std::string>{"com.example.QueriedB"});
  // This query yields a proxy even for an identifier nobody registered, so getting one doesn't
  // prove that the application is installed; the is-installed query is the one to ask.
  Outcome unknown = run(*_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("com.example.Absent")));
  EXPECT_EQ(unknown.identifiers, std::vector<std::string>{"com.example.Absent"}) << "a proxy of the identifier";

  // The need for the entitlement depends on the query's contents: without an identifier the query
  // fails before it has anything to look up.
  EXPECT_FALSE(_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(nullptr)->_requiresDatabaseMappingEntitlement());
  EXPECT_TRUE(_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("a"))->_requiresDatabaseMappingEntitlement());
  EXPECT_FALSE(_QBCurrentBundleProxyQuery::currentBundleProxyQuery()->_requiresDatabaseMappingEntitlement());
  EXPECT_EQ(_QBCurrentBundleProxyQuery::cacheInterval(), 5.0);
}

TEST_F(BundleQueries, EqualityAndHashAreByValue) {
  // Both halves are needed: equal queries with different hashes would miss each other in a hashed
  // collection.
  auto same = [](const _QBQuery& a, const _QBQuery& b) { return KREqual(&a, &b) && KRHash(&a) == KRHash(&b); };
  EXPECT_TRUE(same(*_QBCurrentBundleProxyQuery::currentBundleProxyQuery(),
                   *_QBCurrentBundleProxyQuery::currentBundleProxyQuery()));
  EXPECT_TRUE(same(*_QBBundleProxiesOfTypeQuery::queryWithType(1), *_QBBundleProxiesOfTypeQuery::queryWithType(1)));
  EXPECT_FALSE(KREqual(_QBBundleProxiesOfTypeQuery::queryWithType(1).get(), _QBBundleProxiesOfTypeQuery::queryWithType(3).get()));
  // Both hold type 1, so the class must take part in equality; otherwise one kind of query could
  // stand in for the other.
  EXPECT_FALSE(KREqual(_QBBundleProxiesOfTypeQuery::queryWithType(1).get(),
                       _QBApplicationProxiesOfTypeQuery::queryWithType(1).get()))
      << "another class";
  EXPECT_TRUE(same(*_QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(2, 8),
                   *_QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(2, 8)));
  // The same two numbers swapped are not equal: each flag word is compared with its own
  // counterpart.
  EXPECT_FALSE(KREqual(_QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(2, 8).get(),
                       _QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(8, 2).get()));
  EXPECT_TRUE(same(*_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("x")),
                   *_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("x"))));
  // Null never matches null here, so such a query equals only itself at most.
  EXPECT_FALSE(KREqual(_QBApplicationProxyForIdentifierQuery::queryWithIdentifier(nullptr).get(),
                       _QBApplicationProxyForIdentifierQuery::queryWithIdentifier(nullptr).get()))
      << "two identifier queries without identifier are not equal";
  // Is-installed queries for different applications never meet.
  EXPECT_TRUE(same(*_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("a")),
                   *_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("a"))));
  EXPECT_FALSE(KREqual(_QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("a")).get(),
                       _QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("b")).get()));
  // The legacy flag takes part.
  kr::Ref<const _QBBundleProxiesOfTypeQuery> legacy = _QBBundleProxiesOfTypeQuery::queryWithType(1);
  // The factory returns a const query, and the flag can be set only by casting that away.
  const_cast<_QBBundleProxiesOfTypeQuery*>(legacy.get())->setLegacy(true);
  EXPECT_FALSE(KREqual(legacy.get(), _QBBundleProxiesOfTypeQuery::queryWithType(1).get()));
}

TEST_F(BundleQueries, ArchivesKeepTheFieldsButNotTheLegacyFlag) {
  // Type 3 is neither zero nor the type used by the next query, so a lost or mixed-up value would
  // be noticed.
  kr::Ref<const _QBBundleProxiesOfTypeQuery> typed = _QBBundleProxiesOfTypeQuery::queryWithType(3);
  const_cast<_QBBundleProxiesOfTypeQuery*>(typed.get())->setLegacy(true);
  // The second flag word is bit 38, so an archive that kept only 32 bits would bring it back as 0
  // and fail the equality check.
  const kr::Ref<const _QBQuery> queries[] = {
      typed,
      _QBApplicationProxiesOfTypeQuery::queryWithType(4),
      _QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(0x10, 0x4000000000ULL),
      _QBApplicationProxyForIdentifierQuery::queryWithIdentifier(KRSTR("com.example.Archived")),
      _QBApplicationIsInstalledQuery::queryWithBundleIdentifier(KRSTR("com.example.Archived")),
      kr::Ref<const _QBQuery>(_QBCurrentBundleProxyQuery::currentBundleProxyQuery()),
  };
  for (const kr::Ref<const _QBQuery>& query : queries) {
    SCOPED_TRACE(query->rzClass()->name());
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(query.get(), true, &error);
    ASSERT_TRUE(data);
    // The base class is asked for, and each query must come back as its own subclass; KREqual
    // below would reject any other.
    kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBQuery::staticClass(), data.get(), &error);
    const auto* decoded = rz::cast<_QBQuery>(back.get());
    ASSERT_TRUE(decoded) << (error ? error->code() : 0);
    EXPECT_FALSE(decoded->isLegacy());
    // The legacy flag takes part in equality and isn't archived, so the decoded copy can't equal
    // this original. Its type is checked alone instead.
    if (query->isLegacy()) {
      const auto* back = rz::cast<_QBBundleProxiesOfTypeQuery>(decoded);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->type(), 3u) << "the type is kept";
    } else {
      EXPECT_TRUE(KREqual(decoded, query.get()));
    }
  }
}

// The factory refuses the plug-in type as a programming error; an archive
// is outside input, so one that names it is refused as damaged instead.
TEST_F(BundleQueries, AnArchivedPlugInTypeIsRefusedWithoutEndingTheProcess) {
  class Forged final : public RZObject {
   public:
    // 6 is the plug-in type, stored under the key from which the query reads its type.
    void encodeWithCoder(RZCoder& coder) const override { coder.encodeInt64(6, KRSTR("type")); }
    const RZClass* classForCoder() const noexcept override { return _QBBundleProxiesOfTypeQuery::staticClass(); }
  };
  kr::Ref<Forged> forged = kr::Ref<Forged>::adopt(new Forged());
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(forged.get(), true, &error);
  ASSERT_TRUE(data);
  // The process surviving this call is half of the check; the other half is the null result with
  // its error.
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(_QBQuery::staticClass(), data.get(), &error));
  EXPECT_EQ(error ? error->code() : 0, 4864);
}

TEST_F(BundleQueries, WhatIsResolvedForAPeerCarriesRedactedAccountIdentifiers) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Peered"}), 0u);
  // The proxy is made within this process, so it starts out with its account identifiers readable,
  // which the next lines confirm before anything is changed.
  QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Peered"));
  ASSERT_TRUE(proxy && proxy->correspondingApplicationRecord());
  kr::Ref<const _QBApplicationSensitiveDataProxy> before = proxy->correspondingApplicationRecord()->sensitiveDataProxy();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->isRedacted());
  // The proxy is changed in place: the same object answers redacted afterwards. A caller that
  // still needs the identifiers must not pass its own proxy with true.
  Quaybell::Proxies::prepareForPeer(proxy.get(), true);
  EXPECT_TRUE(proxy->correspondingApplicationRecord()->sensitiveDataProxy()->isRedacted());
  // Through the queries, in a child: each of the three yields the
  // application once for the peer, redacted, and once for the process
  // itself, not.
  (void)gRoles;
  // The child is held by a unique_ptr, so it ends with the test.
  std::unique_ptr<dbprocess::Child> child = dbprocess::startRole("peer-queries");
  // Three is one redacted proxy from each of the three queries; 30 seconds bounds the wait for the
  // child's answer.
  EXPECT_EQ(child->ask("peer com.example.Peered", std::chrono::seconds(30)), "peer 3 own 0");

  // The same application is fetched again after the first proxy was redacted. If the two shared a
  // record, this one would be redacted as well.
  QBApplicationProxy::Ref own = QBApplicationProxy::applicationProxyForIdentifier(KRSTR("com.example.Peered"));
  Quaybell::Proxies::prepareForPeer(own.get(), false);
  EXPECT_FALSE(own->correspondingApplicationRecord()->sensitiveDataProxy()->isRedacted())
      << "the process's own results keep them, and each proxy has a record of its own";
}

}  // namespace
