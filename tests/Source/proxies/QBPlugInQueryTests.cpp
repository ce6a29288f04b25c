// Plug-in queries and plug-in proxies over plug-ins registered into a
// database that a read service in this process serves: priority order,
// which query tests validity, identifier, UUID, URL and unit-list queries
// with their errors, the batch fetch's retries, the proxies' fields,
// equality and archives, and extension records' compatibility objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "PluginFixture.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Support/LogCapture.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNode.h"
#include "proxies/QBContainingBundleIdentifiers.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

using proxiestest::Plugin;
using proxiestest::str;
using proxiestest::text;

// Turns the text form into a UUID. The create function returns an owned reference, which adopt
// takes over, and the null allocator means the default one.
kr::Ref<KRUUIDRef> uuidOf(const std::string& text) { return kr::adopt(KRUUIDCreateFromString(nullptr, str(text).get())); }

// The last argument marks the path as a directory, which suits plug-ins, since they are bundles.
kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path).get(), kKRURLPOSIXPathStyle, true));
}

// The list is taken by value, so the caller's vector keeps its order and the sorted copy is
// returned.
std::vector<QBPluginID> sorted(_QBDatabase* db, std::vector<QBPluginID> units) {
  _QBSortPluginsByPriority(db, units);
  return units;
}

class PluginQueries : public proxiestest::Registered {};

TEST_F(PluginQueries, PriorityOrderIsDefinedEvenWhereTheComparatorContradictsItself) {
  // Both of platform 1: the comparator says each ranks first; the order
  // given stays.
  const QBPluginID a = add({.identifier = "p.a"}), b = add({.identifier = "p.b"});
  // Both orders of the same pair come back unchanged. Since the comparator ranks each ahead of the
  // other, passing it straight to std::sort would be undefined behaviour.
  EXPECT_EQ(sorted(db, {a, b}), (std::vector<QBPluginID>{a, b}));
  EXPECT_EQ(sorted(db, {b, a}), (std::vector<QBPluginID>{b, a}));
  // The plug-ins from here on are for platform 2, so that in a pair of them the platform 1 rule
  // does not settle the order and the property that differs does. This one is the plain member
  // that others are compared with.
  const QBPluginID wen = add({.identifier = "p.wen", .platform = 2});
  const QBPluginID newer = add({.identifier = "p.newer", .platform = 2, .major = 3});
  const QBPluginID closer = add({.identifier = "p.closer", .platform = 2, .directoryClass = 0});
  const QBPluginID farther = add({.identifier = "p.farther", .platform = 2, .directoryClass = 5});
  EXPECT_EQ(sorted(db, {wen, a}), (std::vector<QBPluginID>{a, wen})) << "platform 1 first";
  EXPECT_EQ(sorted(db, {wen, newer}), (std::vector<QBPluginID>{newer, wen})) << "the higher version first";
  // The nearer directory class, 0, ranks before 5 although it was passed second.
  EXPECT_EQ(sorted(db, {farther, closer}), (std::vector<QBPluginID>{closer, farther})) << "the lower directory class";
  // A framework plug-in without a parent goes before one with a parent.
  const QBBundleID app = application("com.example.host");
  // This one has an application as its parent and the next has the framework flag and no parent;
  // they are passed with the expected loser first.
  const QBPluginID inApp = add({.identifier = "p.inapp", .platform = 2, .parent = app});
  const QBPluginID framework = add({.identifier = "p.framework", .platform = 2, .flags = kQBPluginFlagIsInFramework});
  EXPECT_EQ(sorted(db, {inApp, framework}), (std::vector<QBPluginID>{framework, inApp}));
  // A missing unit goes last, and so does a long list's order stay defined.
  EXPECT_EQ(sorted(db, {999, a}), (std::vector<QBPluginID>{a, 999}));
  std::vector<QBPluginID> many;
  // The list has 19 entries of wen and 18 of a in alternation. The repeated a entries are of
  // platform 1, so they contradict each other in the comparator many times over.
  for (int i = 0; i < 37; ++i) many.push_back(i % 2 ? a : wen);
  std::vector<QBPluginID> out = sorted(db, many);
  // A partitioned result means that no entry of wen stands before an entry of a, which is the one
  // thing the order promises here.
  EXPECT_TRUE(std::is_partitioned(out.begin(), out.end(), [&](QBPluginID u) { return u == a; }));
}

TEST_F(PluginQueries, IdentifierAndUUIDQueriesReadTheMapsWithoutTestingValidity) {
  // Two plug-ins share one identifier and differ in version, so a lookup by identifier has more
  // than one unit to report.
  const QBPluginID old = add({.identifier = "com.example.share.one", .major = 1});
  const QBPluginID newer = add({.identifier = "com.example.share.one", .major = 2});
  add({.identifier = "com.example.share.gone", .mounted = false});
  // The fourth plug-in added; the UUID query below finds it as uuidText(4).
  add({.identifier = "com.example.widget.w", .point = "com.example.widget"});
  serve();
  (void)old;
  (void)newer;

  // Both units are reported: the higher version does not hide the lower one.
  EXPECT_EQ(run(QBPlugInQuery::pluginQueryWithIdentifier(str("com.example.share.one").get()).get()).identifiers,
            (std::vector<std::string>{"com.example.share.one", "com.example.share.one"}));
  EXPECT_EQ(run(QBPlugInQuery::pluginQueryWithIdentifier(str("com.example.share.gone").get()).get()).identifiers,
            (std::vector<std::string>{"com.example.share.gone"}))
      << "an unmounted plug-in is no valid one, and still found by identifier";
  EXPECT_EQ(run(QBPlugInQueryWithIdentifier::_initWithIdentifier(str("com.example.widget").get(), kQBBindingMapPluginProtocol).get())
                .identifiers,
            (std::vector<std::string>{"com.example.widget.w"}))
      << "map 12 names extension points";
  EXPECT_EQ(run(QBPlugInQuery::pluginQueryWithUUID(uuidOf(uuidText(4)).get()).get()).identifiers,
            (std::vector<std::string>{"com.example.widget.w"}));
  // An identifier that no plug-in has gives an empty result, unlike a missing identifier, which is
  // an error further down.
  EXPECT_TRUE(run(QBPlugInQuery::pluginQueryWithIdentifier(str("com.example.none").get()).get()).identifiers.empty());

  std::vector<std::string> all = run(QBPlugInQuery::pluginQuery().get()).identifiers;
  // Sorted here because this check is about which plug-ins are reported and not about their order.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"com.example.share.one", "com.example.share.one", "com.example.widget.w"}))
      << "the all-plug-ins query leaves out the invalid one";

  struct Bad {
    const char* what;
    kr::Ref<const QBPlugInQuery> query;
  };
  // Neither query fails when it is made. The error comes when it is run, and both cases give the
  // same code and text, even though the first one does have an identifier.
  const Bad bad[] = {
      {"map 14", kr::Ref<const QBPlugInQuery>(
                     QBPlugInQueryWithIdentifier::_initWithIdentifier(str("x").get(), kQBBindingMapExtensionPointID).get())},
      {"no identifier", QBPlugInQuery::pluginQueryWithIdentifier(nullptr)},
  };
  for (const Bad& b : bad) {
    Outcome out = run(b.query.get());
    EXPECT_EQ(out.error, kQBParamErr) << b.what;
    EXPECT_EQ(out.description, "invalid bundleIdentifier") << b.what;
  }
}

TEST_F(PluginQueries, QueriesAreValuesThatSurviveAnArchive) {
  kr::Ref<KRArrayRef> units = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // One query of each kind, so that each class goes through the archive. The unit-list query uses
  // an empty list, which still has to keep its database UUID.
  const kr::Ref<const QBPlugInQuery> queries[] = {
      QBPlugInQuery::pluginQuery(),
      kr::Ref<const QBPlugInQuery>(QBPlugInQueryAllUnits::make().get()),
      QBPlugInQuery::pluginQueryWithIdentifier(str("com.example.a").get()),
      QBPlugInQuery::pluginQueryWithUUID(uuidOf(uuidText(1)).get()),
      QBPlugInQuery::pluginQueryWithURL(fileURL("/tmp/x.appex").get()),
      kr::Ref<const QBPlugInQuery>(QBPlugInQueryWithUnits::initWithPlugInUnits(units.get(), uuidOf(uuidText(2)).get()).get()),
  };
  for (const auto& query : queries) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(query.get(), true, &error);
    ASSERT_TRUE(data) << text(query->rzClass()->nameString());
    // Decoding asks for the common base class; the concrete class has to come from the archive
    // itself, and the next lines check that it did.
    kr::Ref<const kr::Object> back = qb_unarchivedObjectOfClass(_QBQuery::staticClass(), data.get(), &error);
    ASSERT_TRUE(back) << text(query->rzClass()->nameString());
    EXPECT_EQ(rz::classOf(back.get()), query->rzClass());
    // The decoded query is another object, so equality has to be by value, and equal queries need
    // equal hashes to work as keys in sets and dictionaries.
    EXPECT_TRUE(KREqual(back.get(), query.get())) << text(query->rzClass()->nameString());
    EXPECT_EQ(KRHash(back.get()), KRHash(query.get())) << text(query->rzClass()->nameString());
  }
  // The map takes no part in equality; the all-plug-ins and all-units
  // queries are different questions.
  EXPECT_TRUE(KREqual(QBPlugInQuery::pluginQueryWithIdentifier(str("x").get()).get(),
                      QBPlugInQueryWithIdentifier::_initWithIdentifier(str("x").get(), kQBBindingMapPluginProtocol).get()));
  // These two hold nothing that could differ, so they must be told apart by their class.
  EXPECT_FALSE(KREqual(QBPlugInQuery::pluginQuery().get(), QBPlugInQueryAllUnits::make().get()));
  // Two unit lists are two questions, even of one database.
  kr::Ref<KRNumberRef> seven = proxiestest::num(7);
  // The array constructor takes a C array of pointers; seven keeps the number alive until the new
  // array has been made.
  const void* one[] = {seven.get()};
  kr::Ref<KRArrayRef> listed = kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
  // Both queries carry the same database UUID, so the unit lists are the only difference.
  EXPECT_FALSE(KREqual(QBPlugInQueryWithUnits::initWithPlugInUnits(units.get(), uuidOf(uuidText(2)).get()).get(),
                       QBPlugInQueryWithUnits::initWithPlugInUnits(listed.get(), uuidOf(uuidText(2)).get()).get()));
  // A trailing slash makes no difference to which plug-in the URL names.
  EXPECT_TRUE(KREqual(QBPlugInQuery::pluginQueryWithURL(fileURL("/tmp/x.appex").get()).get(),
                      QBPlugInQuery::pluginQueryWithURL(fileURL("/tmp/x.appex/").get()).get()));
}

TEST_F(PluginQueries, URLQueryReportsTheFirstMatchOnlyAndNothingWithoutAPath) {
  const QBPluginID unit = add({.identifier = "com.example.share.url"});
  serve();
  // The callback is counted whatever it delivers, so a second match, an error or an extra closing
  // call would all raise the number above 1.
  int calls = 0;
  std::string found;
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      QBPlugInQuery::pluginQueryWithURL(fileURL(paths[unit]).get()).get(),
      [&](const _QBQueryResult* result, const RZError*, bool*) {
        ++calls;
        // The name is recorded only when the result is a plug-in proxy; otherwise it stays empty
        // and the check below fails.
        if (const auto* proxy = rz::cast<QBHookwellProxy>(result)) found = text(proxy->pluginIdentifier());
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(found, "com.example.share.url");
  // A web address has no file system path to look up. The query then reports neither a plug-in nor
  // an error.
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, str("https://example.com/x").get(), nullptr));
  Outcome none = run(QBPlugInQuery::pluginQueryWithURL(web.get()).get());
  EXPECT_TRUE(none.identifiers.empty());
  EXPECT_EQ(none.error, 0);
  // The direct lookup by URL must reach the same plug-in as the query.
  EXPECT_EQ(text(QBHookwellProxy::hookwellProxyForURL(fileURL(paths[unit]).get())->pluginIdentifier()),
            "com.example.share.url");
}

TEST_F(PluginQueries, UnitListsBelongToTheirDatabase) {
  const QBPluginID unit = add({.identifier = "com.example.share.listed"});
  serve();
  // The cache GUID of the served database, as an all-units query reports it.
  kr::Ref<const RZError> error;
  kr::Ref<const QBPlugInQueryAllUnits> allUnits = QBPlugInQueryAllUnits::make();
  // The same pointer goes into the set as the member and later into the dictionary as the key: the
  // resolved results are filed under the query that asked for them.
  const void* member = proxiestest::obj(allUnits.get());
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, &member, 1, &kKRTypeSetCallBacks));
  // The result arrays belong to this dictionary and are used through raw pointers below, as is the
  // unit result inside, so resolved has to stay alive for the rest of the test.
  kr::Ref<KRDictionaryRef> resolved = _QBQueryContext::defaultContext().resolveQueries(set.get(), &error);
  ASSERT_TRUE(resolved);
  auto results = static_cast<KRArrayRef>(KRDictionaryGetValue(resolved.get(), member));
  ASSERT_EQ(KRArrayGetCount(results), 1);
  const auto* all = rz::cast<QBPlugInQueryAllUnitsResult>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(results, 0)));
  // The database UUID is needed for the table below, so a missing one ends the test here.
  ASSERT_TRUE(all && all->dbUUID());
  EXPECT_EQ(KRArrayGetCount(all->pluginUnits()), 1);

  // Builds the list in a mutable array and hands out an immutable copy. Each number is a
  // temporary, which the array has to retain by its type callbacks.
  auto listOf = [](std::vector<int64_t> numbers) {
    kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (int64_t n : numbers) KRArrayAppendValue(out.get(), proxiestest::num(n).get());
    return kr::adopt(KRArrayCreateCopy(nullptr, out.get()));
  };
  struct Case {
    const char* what;
    std::vector<int64_t> units;
    bool sameDatabase;
    std::vector<std::string> identifiers;
    int64_t error;
    std::string description;
  };
  // One unknown unit fails the whole list: with the real unit and 4242 nothing is reported, not
  // even the unit that exists. The last row uses a valid unit number with a foreign UUID and fails
  // too, because unit numbers mean something only within the database they came from.
  const Case cases[] = {
      {"the listed plug-in", {int64_t(unit)}, true, {"com.example.share.listed"}, 0, ""},
      {"an empty list reports nothing", {}, true, {}, 0, ""},
      {"a unit that is not there", {int64_t(unit), 4242}, true, {}, 114, "specified plugin units were not available"},
      {"another database's list", {int64_t(unit)}, false, {}, 114, "DB UUID mismatch"},
  };
  for (const Case& c : cases) {
    // uuidText(77) takes the place of another database's UUID.
    kr::Ref<KRUUIDRef> uuid = c.sameDatabase ? kr::Ref<KRUUIDRef>(all->dbUUID()) : uuidOf(uuidText(77));
    Outcome out = run(QBPlugInQueryWithUnits::initWithPlugInUnits(listOf(c.units).get(), uuid.get()).get());
    EXPECT_EQ(out.identifiers, c.identifiers) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_EQ(out.description, c.description) << c.what;
  }
}

// Answers the batch fetch from a script: each resolution of a set either
// fails with the next scripted error or is handed to the local resolver.
class ScriptedResolver final : public _QBQueryResolving {
  RZ_DECLARE_CLASS(ScriptedResolver);

 public:
  // The constructor takes no arguments, so the script is moved in afterwards. An empty script
  // makes the object a plain pass-through that counts.
  static kr::Ref<ScriptedResolver> make(std::vector<kr::Ref<const RZError>> failures) {
    auto r = kr::Ref<ScriptedResolver>::adopt(new ScriptedResolver);
    r->failures_ = std::move(failures);
    return r;
  }
  kr::Ref<KRDictionaryRef> _resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                           kr::Ref<const RZError>* error) const override {
    // Scripted failures count as well, so the number includes failed attempts and not just the
    // resolutions that reached the local resolver.
    ++calls;
    // Each failure is used once and in order; after the last one the resolver stays with the local
    // resolver for good.
    if (next_ < failures_.size()) {
      *error = failures_[next_++];
      return nullptr;
    }
    return local->_resolveQueries(queries, connection, error);
  }
  // Enumeration is passed straight on and is neither counted nor scripted; the batch fetch is
  // measured by its set resolutions.
  void _enumerateResolvedResultsOfQuery(const _QBQuery* query, RZDWQConnection* connection,
                                        const _QBQueryEnumerationBlock& block) const override {
    local->_enumerateResolvedResultsOfQuery(query, connection, block);
  }
  // The interface's methods are const, so the counter and the position in the script have to be
  // mutable.
  mutable int calls = 0;

 private:
  ScriptedResolver() = default;
  kr::Ref<const _QBLocalQueryResolver> local = _QBLocalQueryResolver::make();
  std::vector<kr::Ref<const RZError>> failures_;
  mutable size_t next_ = 0;
};

}  // namespace

// The registration stands outside the unnamed namespace, which is closed before it and opened
// again after it. The class can still be named here because this is the same translation unit.
RZ_REGISTER_CLASS(ScriptedResolver, _QBQueryResolving);

namespace {

TEST_F(PluginQueries, BatchFetchRetriesOnlyLineageFailuresAndFetchesInSlices) {
  // 120 is more than two full slices, so the fetch has to make two slices of 50 and one of 20.
  for (int i = 0; i < 120; ++i) add({.identifier = "com.example.share.batch" + std::to_string(i)});
  serve();
  // The two errors differ in domain and code: 114 in the workspace domain makes the fetch start
  // again, while the parameter error does not.
  auto lineage = Quaybell::makeRZError(QBApplicationWorkspaceErrorDomain, 114, "test", 1);
  auto param = Quaybell::makeRZError(RZOSStatusErrorDomain, kQBParamErr, "test", 1);

  kr::Ref<ScriptedResolver> fine = ScriptedResolver::make({lineage, lineage});
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> proxies = QBPlugInQueryAll::make()->resolveExpensiveQueryRemotelyUsingResolver(*fine, &error);
  ASSERT_TRUE(proxies);
  EXPECT_EQ(KRArrayGetCount(proxies.get()), 120);
  EXPECT_EQ(fine->calls, 2 + 1 + 3) << "two failed attempts, then the units and three slices of at most 50";

  // With 20 failures the script is longer than the fetch's patience: it gives up after ten
  // attempts and returns the error, so half of the script is never reached.
  kr::Ref<ScriptedResolver> hopeless = ScriptedResolver::make(std::vector<kr::Ref<const RZError>>(20, lineage));
  EXPECT_FALSE(QBPlugInQueryAll::make()->resolveExpensiveQueryRemotelyUsingResolver(*hopeless, &error));
  EXPECT_EQ(hopeless->calls, 10);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 114);

  // One failure is enough here. If the error were retried, the second attempt would reach the
  // local resolver and succeed.
  kr::Ref<ScriptedResolver> refused = ScriptedResolver::make({param});
  EXPECT_FALSE(QBPlugInQueryAll::make()->resolveExpensiveQueryRemotelyUsingResolver(*refused, &error));
  EXPECT_EQ(refused->calls, 1) << "any other error ends the fetch at once";
  EXPECT_EQ(error->code(), kQBParamErr);
}

class PluginProxies : public proxiestest::Registered {};

TEST_F(PluginProxies, AProxyFromTheUnitCarriesItsFieldsAndEqualsItsArchive) {
  // The info dictionary is laid out for the scope table below: Kind lies among the extension
  // attributes, Mode one level up in RZExtension, Name at the top, and Size in two places with two
  // different types.
  const QBPluginID unit = add({.identifier = "com.example.share.full", .platform = 2, .major = 4,
                               .info = "{ RZExtension = { RZExtensionAttributes = { Kind = photo; Size = big; }; "
                                       "Mode = quick; }; Size = { Top = level; }; Name = top; }"});
  serve();
  kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForIdentifier(str("com.example.share.full").get());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(text(proxy->pluginIdentifier()), "com.example.share.full");
  EXPECT_EQ(text(proxy->originalIdentifier()), "com.example.share.full");
  EXPECT_EQ(text(proxy->protocol()), "com.example.share");
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.share.full");
  // The version text comes from the unit's version number: major 4 reads as "4.0".
  EXPECT_EQ(text(proxy->bundleVersion()), "4.0");
  EXPECT_EQ(text(proxy->bundleType()), "HookwellPlugin");
  EXPECT_TRUE(proxy->bundleURL());
  EXPECT_TRUE(proxy->correspondingApplicationExtensionRecord());
  EXPECT_TRUE(proxy->pluginCanProvideIcon()) << "no containing bundle";
  int64_t platform = 0;
  // The platform is a number object, so it is read into a 64-bit integer before comparing.
  KRNumberGetValue(proxy->platform().get(), kKRNumberSInt64Type, &platform);
  EXPECT_EQ(platform, 2);
  kr::Ref<const QBExtensionPoint> point = proxy->extensionPoint();
  ASSERT_TRUE(point) << "platform 2 finds the point declared for 6";

  // Info-dictionary scopes: attributes first, without falling back on a
  // value of the wrong class.
  struct Scope {
    const char* key;
    int64_t scope;
    const RZClass* cls;
    std::string expected;
  };
  // Scope 0 looks among the extension attributes and then at the top level, which is how it finds
  // Name. Size exists in both places: asked for as a dictionary, the search stops at the attribute
  // "big", which is a string, and gives none instead of going on to the dictionary at the top.
  // Scope 1 finds Mode within RZExtension, scope 2 reads the top level and so misses Kind, and
  // scope 3 finds nothing.
  const Scope scopes[] = {
      {"Kind", 0, RZClass::string(), "photo"},
      {"Name", 0, RZClass::string(), "top"},
      {"Size", 0, RZClass::dictionary(), "(none)"},
      {"Mode", 1, RZClass::string(), "quick"},
      {"Name", 2, RZClass::string(), "top"},
      {"Kind", 2, RZClass::string(), "(none)"},
      {"Name", 3, RZClass::string(), "(none)"},
  };
  for (const Scope& s : scopes) {
    kr::Ref<const kr::Object> found = proxy->objectForInfoDictionaryKey(str(s.key).get(), s.cls, s.scope);
    // The type is checked before the cast, which goes through a void pointer and would not notice
    // a wrong class. A value of another type reads as "(object)", so it cannot pass for a missing
    // one.
    const std::string got = found && found->typeID() == KRStringGetTypeID()
                                ? text(static_cast<KRStringRef>(static_cast<const void*>(found.get())))
                                : (found ? "(object)" : "(none)");
    EXPECT_EQ(got, s.expected) << s.key << " in scope " << s.scope;
  }

  // An archive of the proxy decodes to an equal proxy with the same hash.
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(proxy.get(), true, &error);
  ASSERT_TRUE(data) << rz::description(error.get()).get();
  kr::Ref<const kr::Object> back = qb_unarchivedObjectOfClass(QBHookwellProxy::staticClass(), data.get(), &error);
  const auto* decoded = rz::cast<QBHookwellProxy>(back.get());
  ASSERT_TRUE(decoded) << rz::description(error.get()).get();
  // Equality holds although the decoded proxy has lost its flags, so the flags take no part in it.
  EXPECT_TRUE(KREqual(decoded, proxy.get()));
  EXPECT_EQ(KRHash(decoded), KRHash(proxy.get()));
  EXPECT_EQ(decoded->pluginFlags(), 0u) << "flags are not archived";
  EXPECT_EQ(text(decoded->protocol()), "com.example.share");
  // Archives name the allowed classes only.
  EXPECT_FALSE(qb_unarchivedObjectOfClass(QBVPNPluginProxy::staticClass(), data.get(), &error));
  ASSERT_TRUE(error);
  // The archive holds a QBHookwellProxy, so asking for the VPN class is refused with the decoding
  // error and not answered with a converted object.
  EXPECT_EQ(error->code(), 4864);

  // The extension record's compatibility object is such a proxy.
  kr::Ref<QBApplicationExtensionRecord> record =
      QBApplicationExtensionRecord::initWithBundleIdentifier(str("com.example.share.full").get(), false, 0, &error);
  ASSERT_TRUE(record);
  kr::Ref<const kr::Object> compatible = record->compatibilityObject();
  ASSERT_TRUE(rz::cast<QBHookwellProxy>(compatible.get()));
  // The record was looked up separately by identifier, yet its compatibility object has to equal
  // the proxy made from the unit.
  EXPECT_TRUE(KREqual(compatible.get(), proxy.get()));
  (void)unit;
}

TEST_F(PluginProxies, TheStringLocalizerReadsThePluginsOwnTables) {
  const QBPluginID unit = add({.identifier = "com.example.share.words"});
  // These are real files inside the plug-in's bundle on disk, since the localizer reads its tables
  // from there and not from the database.
  const std::filesystem::path lproj = std::filesystem::path(paths[unit]) / "Contents/Resources/en.lproj";
  std::filesystem::create_directories(lproj);
  // The stream is a temporary and is closed at the end of the statement, so the table is
  // completely written before it is read.
  std::ofstream(lproj / "Words.strings") << "\"Greeting\" = \"Hello\";\n";
  std::ofstream(std::filesystem::path(paths[unit]) / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>KRBundleIdentifier</key>"
         "<string>com.example.share.words</string><key>KRBundleDevelopmentRegion</key><string>en</string></dict></plist>";
  serve();
  kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForIdentifier(str("com.example.share.words").get());
  ASSERT_TRUE(proxy);
  // The table is asked for by its name without the ".strings" ending.
  kr::Ref<const RZObject> table = proxy->_stringLocalizerForTable(str("Words").get());
  const auto* localizer = rz::cast<_QBStringLocalizer>(table.get());
  ASSERT_TRUE(localizer);
  kr::Ref<KRStringRef> english = str("en");
  // The preferred language is passed in, so the result does not depend on the language settings of
  // the machine that runs the test.
  const void* one[] = {english.get()};
  kr::Ref<KRArrayRef> preferred = kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
  EXPECT_EQ(text(localizer->localizedStringWithString(str("Greeting").get(), preferred.get()).get()), "Hello");
}

TEST_F(PluginProxies, OverridesArePreferredAndTrashedPluginsHaveNoProxy) {
  // Version 9 would put this plug-in first by rank; that is what makes the override's win visible.
  add({.identifier = "com.example.share.orig", .major = 9});
  // The override keeps its own identifier and takes the replaced plug-in's as its effective one.
  // It is therefore found under "com.example.share.orig", and originalIdentifier still tells which
  // plug-in it is.
  add({.identifier = "com.example.share.replacement", .flags = kQBPluginFlagIsOverride,
       .effective = "com.example.share.orig"});
  add({.identifier = "com.example.share.binned", .trashed = true});
  serve();
  kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForIdentifier(str("com.example.share.orig").get());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(text(proxy->originalIdentifier()), "com.example.share.replacement") << "the override, though it ranks lower";
  EXPECT_EQ(text(proxy->pluginIdentifier()), "com.example.share.orig");
  // The sink is set up after the successful lookup, so the messages checked below come from the
  // two lookups that fail.
  Log::CaptureSink sink;
  EXPECT_FALSE(QBHookwellProxy::hookwellProxyForIdentifier(str("com.example.share.binned").get()));
  EXPECT_TRUE(qbtest::logged(sink, "Failed to create QBHookwellProxy object (after sorting) for"));
  // No plug-in here has this UUID; the lookup gives no proxy and logs a message of its own.
  EXPECT_FALSE(QBHookwellProxy::hookwellProxyForUUID(uuidOf(uuidText(99)).get()));
  EXPECT_TRUE(qbtest::logged(sink, "Failed to find plugin with UUID"));
}

TEST_F(PluginProxies, AProxyFromValuesHasNoRecordPlatformOrExtensionPoint) {
  kr::Ref<const QBHookwellProxy> proxy = QBHookwellProxy::hookwellProxyForUUID(
      uuidOf(uuidText(5)).get(), str("com.example.b").get(), str("com.example.p").get(), str("com.example.e").get(),
      str("2.0").get(), fileURL("/tmp/p.appex").get());
  // The proxy answers with the effective identifier "com.example.e" and keeps "com.example.p" as
  // the original. Where no effective identifier is given, as in the second proxy below, the
  // plug-in's own takes its place.
  EXPECT_EQ(text(proxy->pluginIdentifier()), "com.example.e");
  EXPECT_EQ(text(proxy->originalIdentifier()), "com.example.p");
  EXPECT_FALSE(proxy->platform());
  EXPECT_FALSE(proxy->dataContainerURL());
  EXPECT_FALSE(proxy->correspondingApplicationExtensionRecord());
  // The proxy was made from values and not from a unit, so there is no extension point to look up;
  // the call returns none and logs the reason.
  Log::CaptureSink sink;
  EXPECT_FALSE(proxy->extensionPoint());
  EXPECT_TRUE(qbtest::logged(sink, "Failed to get the extension point ID of plugin"));
  // Equal to any proxy of the same UUID, whatever else it says.
  kr::Ref<const QBHookwellProxy> same = QBHookwellProxy::hookwellProxyForUUID(
      uuidOf(uuidText(5)).get(), str("other").get(), str("other").get(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(KREqual(proxy.get(), same.get()));
  EXPECT_EQ(text(same->pluginIdentifier()), "other");
}

TEST_F(PluginProxies, AProxyFromValuesIsOnTheSystemPartitionOnlyOnTheRootVolume) {
  // A null path stands for a proxy without a URL. The temporary URL lives until the call has
  // returned, so passing its raw pointer is enough.
  auto made = [](const char* path) {
    return QBHookwellProxy::hookwellProxyForUUID(uuidOf(uuidText(6)).get(), str("b").get(), str("p").get(), nullptr,
                                                 nullptr, path ? fileURL(path).get() : nullptr);
  };
  // The root volume node is fixed once per process under the platform root;
  // where the program's qbd world set that root first, no volume is the root
  // volume and only the refusals below can be seen (ctest runs this test in a
  // process of its own, without that world).
  kr::Ref<KRStringRef> root = kr::adopt(KRURLCopyFileSystemPath(FSNode::rootVolumeNode()->URL(), kKRURLPOSIXPathStyle));
  // The positive case is checked only where the root volume node really is "/"; elsewhere it would
  // test the setup and not the proxy.
  if (text(root.get()) == "/") {
    EXPECT_TRUE(made("/")->isOnSystemPartition());
  }
  // On Linux /proc is a file system of its own, so this path is never on the root volume.
  EXPECT_FALSE(made("/proc/self")->isOnSystemPartition()) << "another volume";
  EXPECT_FALSE(made(nullptr)->isOnSystemPartition()) << "no location to go by";
}

TEST_F(PluginProxies, ContainingBundlesAreMappedOnlyForEntitledCallers) {
  const QBBundleID app = application("com.example.host");
  // The plug-in does have a containing application, so the refusal below cannot be mistaken for an
  // empty mapping.
  add({.identifier = "com.example.share.hosted", .parent = app});
  serve();
  kr::Ref<KRStringRef> hosted = str("com.example.share.hosted");
  const void* member = proxiestest::obj(hosted.get());
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, &member, 1, &kKRTypeSetCallBacks));
  kr::Ref<const RZError> error;
  // The call returns no dictionary at all and sets the error; it does not return an empty one.
  EXPECT_FALSE(QBHookwellProxy::containingBundleIdentifiersForPlugInBundleIdentifiers(set.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBPermissionErr) << "this test program has no mapping entitlement";
}

TEST_F(PluginProxies, TheDaemonMapsEachIdentifierToItsFirstContainingBundle) {
  const QBBundleID host = application("com.example.host");
  add({.identifier = "com.example.share.loose"});
  // The same identifier is registered twice, first without a parent and then with one. The mapping
  // must not stop at the unit that has no containing bundle.
  add({.identifier = "com.example.share.hosted", .major = 1});
  add({.identifier = "com.example.share.hosted", .major = 2, .parent = host});
  // This vector owns the strings, while members below holds bare pointers to them, so it has to
  // outlive the creation of the set.
  std::vector<kr::Ref<KRStringRef>> asked = {str("com.example.share.loose"), str("com.example.share.hosted"),
                                             str("com.example.share.unknown")};
  std::vector<const void*> members;
  for (auto& a : asked) members.push_back(proxiestest::obj(a.get()));
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, members.data(), KRIndex(members.size()), &kKRTypeSetCallBacks));
  // Calls the daemon's side directly with the database, so the entitlement that the previous test
  // lacks plays no part.
  kr::Ref<KRDictionaryRef> mapped = Quaybell::Proxies::containingBundleIdentifiers(db, set.get());
  ASSERT_TRUE(mapped);
  // Of the three identifiers asked for, the loose plug-in has no parent and the unknown one no
  // unit. Both are left out of the dictionary and neither causes an error.
  EXPECT_EQ(KRDictionaryGetCount(mapped.get()), 1) << "only a plug-in with a parent is mapped";
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(mapped.get(), asked[1].get()))), "com.example.host");
}

TEST_F(PluginProxies, AVPNPluginProxyWithoutABundleKeepsItsIdentifier) {
  serve();
  // No plug-in is registered in this test, and still a proxy comes back. It carries the identifier
  // it was asked for and has no bundle URL, so a caller has to check the URL and not just the
  // proxy.
  kr::Ref<const QBVPNPluginProxy> proxy = QBVPNPluginProxy::VPNPluginProxyForIdentifier(str("com.example.vpn").get());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.vpn");
  EXPECT_FALSE(proxy->bundleURL());
}

}  // namespace
