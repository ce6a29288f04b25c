// Bundle and application proxies over applications registered through a
// real qbd: the fields copied from the bundle unit, the lazy Info dictionary,
// the factories and what they answer for unknown bundles, the initialiser's
// forms without a unit or a context, equality, paths and icon names, and
// archives that accept only the proxies' own classes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "ProxyWorld.h"
#include "Support/LogCapture.h"
#include "System/AuditToken.h"
#include "database/QBDatabase.h"

namespace {

using proxytest::AppSpec;
using proxytest::fileURL;
using proxytest::pathOf;
using proxytest::ProxyWorld;
using proxytest::text;

// Both halves share one error slot, and null alone doesn't say which half failed. A failed
// encoding returns at once, so the unarchiver is never handed a null archive. The slot isn't
// cleared here: a caller that checks an error after an earlier failure has to reset it first.
kr::Ref<const kr::Object> roundTrip(const kr::Object* object, const RZClass* cls, kr::Ref<const RZError>* error) {
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object, true, error);
  if (!archive) return nullptr;
  return RZKeyedUnarchiver::unarchivedObjectOfClass(cls, archive.get(), error);
}

// The world comes from shared() and isn't built for each test, so an application registered by one
// test can still be present in the next. For that reason each test registers under a name of its
// own (Fields, Running, Contained, Archived, Damaged); a new test should pick an unused one.
class BundleProxies : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs its lookups without
  // a serving daemon.
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  ProxyWorld& world_ = ProxyWorld::shared();
};

TEST_F(BundleProxies, AProxyForARegisteredApplicationCarriesItsUnitsFields) {
  // The folder is made apart from its registration because the test later compares the proxy's URL
  // with it and looks the proxy up by it. The name Fields becomes the identifier
  // com.example.Fields.
  const proxytest::fs::path folder = world_.application({.name = "Fields", .version = "2.5"});
  const QBBundleID unit = world_.registerApplication(folder);
  ASSERT_NE(unit, 0u);

  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForIdentifier(KRSTR("com.example.Fields"));
  ASSERT_TRUE(proxy);
  // The factory's return type is the base class; the cast yields null unless the object really is
  // the subclass.
  EXPECT_TRUE(rz::cast<QBApplicationProxy>(proxy.get())) << "an application's proxy is an application proxy";
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.Fields");
  // canonical resolves symbolic links. The expected path must be the resolved one, or a folder
  // reached through a linked temporary directory would differ as text.
  EXPECT_EQ(pathOf(proxy->bundleURL()), proxytest::fs::canonical(folder).string());
  EXPECT_EQ(text(proxy->bundleVersion()), "2.5");
  EXPECT_TRUE(proxy->foundBackingBundle());
  EXPECT_FALSE(proxy->isContainerized());
  // The text helper turns a null string into "<nil>", so this asks only that some executable name
  // is present.
  EXPECT_NE(text(proxy->bundleExecutable()), "<nil>");
  EXPECT_NE(text(proxy->canonicalExecutablePath()).find("Run"), std::string::npos);

  // The lineage identifier and the unit's own sequence number, as the
  // database holds them.
  QBContext context;
  // Init answers 0 on success and is paired with the destroy below. What is read through the
  // context, such as data, is a plain pointer and is used only before that destroy.
  ASSERT_EQ(_QBContextInit(&context), 0);
  // A Copy function hands its reference to the caller; adopt takes that reference over without
  // adding another.
  kr::Ref<KRUUIDRef> guid = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  const QBBundleData* data = _QBBundleGet(context.db.get(), unit);
  ASSERT_TRUE(data);
  // The null test comes first, so KREqual is reached only when the proxy has a GUID.
  EXPECT_TRUE(proxy->cacheGUID() && KREqual(proxy->cacheGUID(), guid.get()));
  EXPECT_EQ(proxy->sequenceNumber(), data->sequenceNumber);
  _QBContextDestroy(&context);

  // The Info dictionary is read when asked, with its class filter.
  kr::Ref<const kr::Object> value = proxy->objectForInfoDictionaryKey(KRSTR("QBFixtureValue"), RZClass::string());
  // The detour through const void* turns the object pointer into a string reference. That is sound
  // only because the call asked for the string class; a missing value would show as "<nil>" and
  // fail the comparison.
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(value.get()))), "present");
  // The same key holds a string, so asking for a number gives null: the filter rejects and doesn't
  // convert.
  EXPECT_FALSE(proxy->objectForInfoDictionaryKey(KRSTR("QBFixtureValue"), RZClass::number()))
      << "a value of another class is not handed out";

  // By URL the same application.
  kr::Ref<const RZError> error;
  // This takes a second route to the same application, so the equality below compares two
  // separately requested proxies and not one pointer with itself.
  kr::Ref<const QBBundleProxy> byURL = QBBundleProxy::bundleProxyForURL(fileURL(folder).get(), &error);
  ASSERT_TRUE(byURL) << (error ? error->code() : 0);
  EXPECT_EQ(text(byURL->bundleIdentifier()), "com.example.Fields");
  EXPECT_TRUE(KREqual(byURL.get(), proxy.get())) << "two application proxies of one bundle are equal";
  // Equal objects must hash alike, or sets and dictionaries keyed by proxies would hold the same
  // application twice.
  EXPECT_EQ(KRHash(byURL.get()), KRHash(proxy.get()));
}

TEST_F(BundleProxies, AProcessIsFoundThroughItsAuditToken) {
  const proxytest::fs::path folder = world_.application({.name = "Running"});
  ASSERT_NE(world_.registerApplication(folder), 0u);
  // The program stays alive for the whole test, because the object is destroyed only at scope end.
  // The pid and the token made from it therefore still name a live process when the proxy is
  // looked up.
  recordprocess::RunningProgram running(qbtest::BundleFixture(folder).executables() / "Run");
  ASSERT_TRUE(running.started());
  // The optional is empty when no token could be had for the pid, so it is asserted before being
  // dereferenced.
  const std::optional<audit_token_t> token = sys::auditTokenForPid(running.pid());
  ASSERT_TRUE(token);
  kr::Ref<const RZError> error;
  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyWithAuditToken(*token, &error);
  ASSERT_TRUE(proxy) << (error ? error->code() : 0);
  EXPECT_TRUE(rz::cast<QBApplicationProxy>(proxy.get()));
  EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.Running");
  // The Info dictionary's localized values, from the table "InfoPlist" when
  // none is named.
  proxytest::fs::create_directories(folder / "Contents/Resources/en.lproj");
  // The strings file is written after the application was registered and the proxy made, so the
  // value found below must be read from the bundle on request. The temporary stream closes at the
  // end of this statement, which puts the text on disk before the lookup.
  std::ofstream(folder / "Contents/Resources/en.lproj/InfoPlist.strings") << "\"KRBundleName\" = \"Running Localized\";\n";
  const void* keys[] = {KRSTR("KRBundleName")};
  // The count of 1 must match the length of keys, as the set is built from a bare array.
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, keys, 1, &kKRTypeSetCallBacks));
  kr::Ref<const QBBundleInfoCachedValues> values = proxy->localizedValuesForKeys(set.get(), nullptr);
  ASSERT_TRUE(values);
  // This is a plain pointer that holds no reference of its own; values stays in scope until the
  // comparison is done.
  const kr::Object* name = values->objectForKey(KRSTR("KRBundleName"), RZClass::string());
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(name))), "Running Localized");
}

TEST_F(BundleProxies, FactoriesAnswerNothingForBundlesNobodyRegistered) {
  EXPECT_FALSE(QBBundleProxy::bundleProxyForIdentifier(KRSTR("com.example.NobodyHasThis")));
  // Two different misses are tried: Stray.app exists as a folder but was never registered, and
  // Missing.app doesn't exist at all.
  const proxytest::fs::path stray = world_.place().path() / "Stray.app";
  proxytest::fs::create_directories(stray);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBBundleProxy::bundleProxyForURL(fileURL(stray).get(), &error));
  EXPECT_TRUE(error) << "the lookups' error reaches the caller";
  // Null is passed for the error, so this also checks that a caller may decline it on a failing
  // lookup.
  EXPECT_FALSE(QBBundleProxy::bundleProxyForURL(fileURL(world_.place().path() / "Missing.app").get(), nullptr));
}

// The initialiser's forms without a unit or without a context: which fields
// are set, and that the bundle container argument wins.
TEST_F(BundleProxies, TheInitialiserWithoutUnitOrContext) {
  // The first URL is handed over as the eighth argument of the initialiser, the second as the
  // sixth, the bundle container. The positions are easy to mix up because most of the other
  // arguments are null.
  kr::Ref<KRURLRef> resources = fileURL("/opt/Plugin.appex");
  kr::Ref<KRURLRef> container = fileURL("/opt/Container");
  // A unit of 0 means that none is given. The two flags and url are what the proxy must answer for
  // that mixture of unit and type, always with a null context.
  struct Case {
    const char* name;
    VXStoreUnitID unit;
    QBProxyBundleType type;
    bool found, containerized;
    std::string url;
  };
  // Unit 7 counts as found although nothing can be looked up without a context, and the URL
  // argument is ignored. With unit 0 the type decides: a plug-in is taken as described by its
  // arguments, so it is found, containerized and has the URL given, while an application is
  // neither found nor given a URL.
  const Case cases[] = {
      {"unit without context", 7, QBBundleTypeApplication, true, false, "<nil>"},
      {"plug-in described without unit", 0, QBBundleTypeHookwellPlugin, true, true, "/opt/Plugin.appex"},
      {"application without unit", 0, QBBundleTypeApplication, false, false, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identifier and version are the fourth and the last argument. They reach the proxy in every
    // row, whether or not the bundle counts as found.
    kr::Ref<const QBBundleProxy> proxy =
        QBBundleProxy::_initWithBundleUnit(c.unit, nullptr, c.type, KRSTR("com.example.Described"), nullptr,
                                           nullptr, nullptr, resources.get(), nullptr, nullptr, KRSTR("3.0"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->foundBackingBundle(), c.found);
    EXPECT_EQ(proxy->isContainerized(), c.containerized);
    EXPECT_EQ(pathOf(proxy->bundleURL()), c.url);
    EXPECT_EQ(text(proxy->bundleIdentifier()), "com.example.Described");
    EXPECT_EQ(text(proxy->bundleVersion()), "3.0");
    EXPECT_FALSE(proxy->bundleExecutable());
    EXPECT_FALSE(proxy->hxoUUIDs());
    EXPECT_FALSE(proxy->_infoDictionary());
    // Only the row with a unit is checked for 0. A plug-in without a unit opens a context itself
    // when given none, as the end of this test shows, and so carries the database's sequence
    // number.
    if (c.unit) {
      EXPECT_EQ(proxy->sequenceNumber(), 0u);
    }
  }

  // A registered unit with a container URL given: the argument wins.
  const QBBundleID unit = world_.registerApplication(AppSpec{.name = "Contained"});
  ASSERT_NE(unit, 0u);
  // This one context serves the rest of the test: the contained application, the absent unit and
  // the plug-in. It has to stay open until the last comparison with its database.
  QBContext context;
  ASSERT_EQ(_QBContextInit(&context), 0);
  kr::Ref<const QBBundleProxy> contained =
      QBBundleProxy::_initWithBundleUnit(unit, &context, QBBundleTypeApplication, KRSTR("com.example.Contained"),
                                         nullptr, container.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(pathOf(contained->bundleContainerURL()), "/opt/Container");
  // A unit the database does not hold: the database's sequence number, no
  // fields, the failure logged.
  Log::CaptureSink sink;
  // The sink above is created before this call because the message is logged while the proxy is
  // being made.
  kr::Ref<const QBBundleProxy> gone = QBBundleProxy::_initWithBundleUnit(
      0x7ffff0, &context, QBBundleTypeApplication, KRSTR("com.example.Gone"), nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr);
  // Being found follows from a nonzero unit having been passed, not from the lookup's success,
  // just as for unit 7 above. A caller can't use it to tell that the database still holds the
  // unit.
  EXPECT_TRUE(gone->foundBackingBundle());
  EXPECT_EQ(gone->sequenceNumber(), _QBDatabaseGetSequenceNumber(context.db.get()));
  EXPECT_FALSE(gone->bundleURL());
  EXPECT_TRUE(qbtest::logged(sink, "_QBBundleGet() failed, can't create QBBundleProxy for"));
  // A plug-in's proxy has no bundle unit: it describes the database of the
  // caller's context, or without one that of a context it opens (here the
  // same database).
  kr::Ref<KRUUIDRef> knowledge = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  // The cast gives both list entries the type QBContext*; a bare nullptr beside &context would
  // leave the loop's list without a single element type.
  for (QBContext* given : {&context, static_cast<QBContext*>(nullptr)}) {
    SCOPED_TRACE(given ? "the caller's context" : "no context");
    kr::Ref<const QBBundleProxy> plugin =
        QBBundleProxy::_initWithBundleUnit(0, given, QBBundleTypeHookwellPlugin, KRSTR("com.example.Plugged"), nullptr,
                                           nullptr, nullptr, resources.get(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(plugin);
    // The expected GUID was read once, before the loop, so both rounds are held to the same
    // database.
    EXPECT_TRUE(plugin->cacheGUID() && KREqual(plugin->cacheGUID(), knowledge.get()));
    EXPECT_EQ(plugin->sequenceNumber(), _QBDatabaseGetSequenceNumber(context.db.get()));
  }
  _QBContextDestroy(&context);
}

TEST_F(BundleProxies, BaseProxiesWithOneURLAreNotEqualButHashAlike) {
  kr::Ref<KRURLRef> url = fileURL("/opt/Same.app");
  // Each call builds a new object from identical arguments, so a and b differ in identity alone.
  auto make = [&] {
    return QBBundleProxy::_initWithBundleUnit(0, nullptr, QBBundleTypeHookwellPlugin, KRSTR("com.example.Same"),
                                              nullptr, nullptr, nullptr, url.get(), nullptr, nullptr, nullptr);
  };
  kr::Ref<const QBBundleProxy> a = make(), b = make();
  // A proxy equals itself, yet two alike base proxies don't equal each other, unlike the
  // application proxies compared in the first test.
  EXPECT_TRUE(KREqual(a.get(), a.get()));
  EXPECT_FALSE(KREqual(a.get(), b.get())) << "the base class answers no bundle type";
  // Unequal objects may share a hash; only the reverse, equal objects with different hashes, is
  // forbidden.
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
}

TEST_F(BundleProxies, ContainerURLFollowsTheBundlesPlace) {
  // In the first two rows the container is the folder that holds the bundle, and a leading
  // /private is kept as given. The last row also has a folder called Applications, but outside
  // /var/mobile, so it gets the fixed answer /var/mobile: the folder's name alone isn't enough.
  const struct {
    const char* bundle;
    const char* container;
  } cases[] = {
      {"/private/var/mobile/Applications/ABC/Game.app", "/private/var/mobile/Applications/ABC"},
      {"/var/mobile/Applications/XYZ/Game.app", "/var/mobile/Applications/XYZ"},
      {"/opt/Applications/Game.app", "/var/mobile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    kr::Ref<const QBBundleProxy> proxy =
        QBBundleProxy::_initWithBundleUnit(0, nullptr, QBBundleTypeHookwellPlugin, KRSTR("com.example.Game"), nullptr,
                                           nullptr, nullptr, fileURL(c.bundle).get(), nullptr, nullptr, nullptr);
    // containerURL returns a reference object, not a plain pointer; the temporary lives until the
    // comparison has finished.
    EXPECT_EQ(pathOf(proxy->containerURL().get()), c.container);
  }
}

TEST_F(BundleProxies, PrimaryIconNameReadsOnlyStrings) {
  // The primary icon may be a dictionary that holds a name or the name itself. Both rows with a
  // number answer null, but only the wrong type inside the dictionary is logged; a number in place
  // of the whole entry passes in silence.
  const struct {
    const char* name;
    const char* icons;  // XML of the icon dictionary
    const char* expected;
    bool logs;
  } cases[] = {
      {"dictionary", "<dict><key>KRBundlePrimaryIcon</key><dict><key>KRBundleIconName</key><string>AppIcon</string></dict></dict>",
       "AppIcon", false},
      {"string", "<dict><key>KRBundlePrimaryIcon</key><string>Flat</string></dict>", "Flat", false},
      {"number", "<dict><key>KRBundlePrimaryIcon</key><integer>4</integer></dict>", "<nil>", false},
      {"name is a number",
       "<dict><key>KRBundlePrimaryIcon</key><dict><key>KRBundleIconName</key><integer>4</integer></dict></dict>",
       "<nil>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row holds just the inner dictionary; the wrapper makes it a complete XML property list
    // that can be parsed.
    const std::string document = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") + c.icons + "</plist>";
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(document.data()),
                                                     KRIndex(document.size())));
    // Everything but the type is null or 0, so the icon name can come only from the dictionary set
    // next.
    kr::Ref<const QBBundleProxy> proxy =
        QBBundleProxy::_initWithBundleUnit(0, nullptr, QBBundleTypeHookwellPlugin, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
    proxy->_setIconsDictionary(_QBLazyPropertyList::lazyPropertyListWithPropertyListData(data.get()).get());
    // The sink is new in every round, so a message from one row can't satisfy another. It starts
    // after the dictionary is set, which means the message must come from reading the name.
    Log::CaptureSink sink;
    EXPECT_EQ(text(proxy->primaryIconName()), c.expected);
    // The comparison works both ways: a row that expects no message fails when one appears.
    EXPECT_EQ(qbtest::logged(sink, "Expected icon name to be a string"), c.logs);
  }
}

TEST_F(BundleProxies, ArchivesKeepTheFieldsAndRefuseForeignClasses) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Archived", .version = "4.1"}), 0u);
  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForIdentifier(KRSTR("com.example.Archived"));
  ASSERT_TRUE(proxy);
  kr::Ref<const RZError> error;
  // The decoder is asked for the application class, and the cast below needs that class too: a
  // plain bundle proxy coming back would fail the test.
  kr::Ref<const kr::Object> back = roundTrip(proxy.get(), QBApplicationProxy::staticClass(), &error);
  const auto* decoded = rz::cast<QBApplicationProxy>(back.get());
  ASSERT_TRUE(decoded) << (error ? error->code() : 0);
  EXPECT_EQ(text(decoded->bundleIdentifier()), "com.example.Archived");
  EXPECT_EQ(text(decoded->bundleVersion()), "4.1");
  EXPECT_EQ(decoded->sequenceNumber(), proxy->sequenceNumber());
  // Sequence number and GUID must come through unchanged, as together they tell which state of
  // which database the proxy was made from.
  EXPECT_TRUE(KREqual(decoded->cacheGUID(), proxy->cacheGUID()));
  EXPECT_TRUE(decoded->correspondingApplicationRecord()) << "the record travels with the proxy";
  EXPECT_EQ(text(decoded->forwardingTarget()->bundleIdentifier()), "com.example.Archived");
  EXPECT_TRUE(decoded->isInstalled()) << "a decoded proxy answers from its archived record";
  kr::Ref<const kr::Object> info = decoded->objectForInfoDictionaryKey(KRSTR("QBFixtureValue"), RZClass::string());
  EXPECT_TRUE(info) << "the Info dictionary travels with its bytes";

  // Reading an application proxy's archive as another class is refused:
  // only the class asked for (and its subclasses) is allowed at the root.
  EXPECT_TRUE(roundTrip(proxy.get(), QBResourceProxy::staticClass(), &error)) << "a kind of resource proxy";
  // The record class is no ancestor of the application proxy, whereas the resource proxy accepted
  // above is one.
  EXPECT_FALSE(roundTrip(proxy.get(), QBApplicationRecord::staticClass(), &error));
  // A missing error counts as code 0, so it fails as a plain mismatch instead of dereferencing
  // null.
  EXPECT_EQ(error ? error->code() : 0, 4864);

  // A value of a foreign class under one of the proxy's keys fails the
  // archive with 4864.
  class Forged final : public RZObject {
   public:
    // The key is one that the bundle proxy reads, but the value is a string where a URL belongs.
    void encodeWithCoder(RZCoder& coder) const override {
      coder.encodeObject(rz::object(KRSTR("not a URL")), KRSTR("bundleURL"));
    }
    // The archive records this class and not Forged, so the unarchiver decodes the forged keys
    // with the bundle proxy's own code.
    const RZClass* classForCoder() const noexcept override { return QBBundleProxy::staticClass(); }
  };
  kr::Ref<Forged> forged = kr::Ref<Forged>::adopt(new Forged());
  // The slot still holds the 4864 of the refused record class above. Without this reset, the last
  // check would pass even if the forged archive set no error.
  error = nullptr;
  EXPECT_FALSE(roundTrip(forged.get(), QBBundleProxy::staticClass(), &error));
  EXPECT_EQ(error ? error->code() : 0, 4864);
}

// An application proxy's archive edited at the property-list level: edit
// gets the archive's top dictionary and its object table.
using ArchiveEdit = std::function<void(KRMutableDictionaryRef top, KRMutableArrayRef objects)>;
// Parses the archive, lets edit change it in place and writes it out again as a binary property
// list. The input bytes stay as they were, so one archive can serve many edits. The archive must
// be intact on the way in: neither the parse result nor the object table is checked for null.
kr::Ref<KRDataRef> edited(KRDataRef archived, const ArchiveEdit& edit) {
  // Mutable containers are asked for because the casts below drop const from what the parser
  // returns; with immutable containers the edits would not be permitted.
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(
      nullptr, archived, kKRPropertyListMutableContainersAndLeaves, nullptr, nullptr));
  auto top = static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<const void*>(plist.get())));
  edit(top, static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(top, KRSTR("$objects")))));
  return kr::adopt(KRPropertyListCreateData(nullptr, plist.get(), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
}

// An object reference of an archive: a list of one entry index.
kr::Ref<KRArrayRef> reference(int64_t index) {
  // The number type has to match the 64-bit variable, since the value is read through its address.
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &index));
  const void* values[] = {number.get()};
  // The array keeps its own reference to the number through the type callbacks, so the local one
  // may end with the function.
  return kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
}

// The keyed values of the first object entry that has key.
KRMutableDictionaryRef keysWith(KRArrayRef objects, const char* key) {
  // The result points into objects and carries no reference, so it is valid only while the
  // property list lives. If several entries have the key, the first one wins.
  kr::Ref<KRStringRef> name = kr::makeString(key);
  for (KRIndex i = 0, n = KRArrayGetCount(objects); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(objects, i);
    // Entries in the object table can be of other types, so the type is checked before the cast to
    // a dictionary.
    if (KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    KRTypeRef keys = KRDictionaryGetValue(static_cast<KRDictionaryRef>(entry), KRSTR("$keys"));
    // The order matters: present, then a dictionary, then asked for the key. Each test makes the
    // next one valid.
    if (keys && KRGetTypeID(keys) == KRDictionaryGetTypeID() && KRDictionaryContainsKey(static_cast<KRDictionaryRef>(keys), name.get()))
      return static_cast<KRMutableDictionaryRef>(const_cast<void*>(keys));
  }
  // Null means that no object has the key; callers assert on it before they edit.
  return nullptr;
}

// Every way a damaged application proxy archive fails names its error; only
// an archive whose root is the null entry (what archiving nothing makes)
// answers nothing without one.
TEST_F(BundleProxies, DamagedApplicationProxyArchivesFailWithAnError) {
  ASSERT_NE(world_.registerApplication(AppSpec{.name = "Damaged"}), 0u);
  kr::Ref<const QBBundleProxy> proxy = QBBundleProxy::bundleProxyForIdentifier(KRSTR("com.example.Damaged"));
  ASSERT_TRUE(proxy);
  kr::Ref<const RZError> error;
  // The proxy is archived once, and every case below edits its own copy of these bytes.
  kr::Ref<KRDataRef> archived = RZKeyedArchiver::archivedDataWithRootObject(proxy.get(), true, &error);
  ASSERT_TRUE(archived);
  // Here owner is a key that finds the object and key is the entry to replace. A failed assertion
  // leaves only this lambda; the archive then goes on unedited, decodes normally and fails the
  // case's check for null.
  auto setKey = [](KRArrayRef objects, const char* owner, const char* key, KRTypeRef value) {
    KRMutableDictionaryRef keys = keysWith(objects, owner);
    ASSERT_TRUE(keys) << owner;
    KRDictionarySetValue(keys, kr::makeString(key).get(), value);
  };
  // The index is 1,099,511,627,776, far beyond the table. Its low 32 bits are all zero, so an
  // index cut to 32 bits would land on entry 0, the null entry, and the damage would pass for an
  // empty archive. The cast widens the 1 before the shift, which would overflow an int.
  kr::Ref<KRArrayRef> farReference = reference(int64_t(1) << 40);
  struct Case {
    const char* what;
    ArchiveEdit edit;
  };
  const Case cases[] = {
      {"a string where the sequence number's integer is",
       [&](auto, KRMutableArrayRef objects) { setKey(objects, "sequenceNumber", "sequenceNumber", KRSTR("16")); }},
      {"a boolean of another type",
       [&](auto, KRMutableArrayRef objects) { setKey(objects, "foundBundle", "foundBundle", KRSTR("yes")); }},
      {"the record refers to an object the archive does not hold",
       [&](auto, KRMutableArrayRef objects) { setKey(objects, "record", "record", farReference.get()); }},
      {"the record without its resolved values",
       [&](auto, KRMutableArrayRef objects) {
         // This removes an entry where the cases above replace one: the record itself can still be
         // reached but lacks a key it needs.
         KRMutableDictionaryRef keys = keysWith(objects, "resolvedProperties");
         ASSERT_TRUE(keys);
         KRDictionaryRemoveValue(keys, KRSTR("resolvedProperties"));
       }},
      {"the root names an object the archive does not hold",
       [&](KRMutableDictionaryRef top, auto) {
         // $top maps names to references; redirecting root leaves the object table itself intact.
         auto values = static_cast<KRMutableDictionaryRef>(const_cast<void*>(KRDictionaryGetValue(top, KRSTR("$top"))));
         KRDictionarySetValue(values, KRSTR("root"), farReference.get());
       }},
      {"an unknown class in the class table",
       [&](KRMutableDictionaryRef top, auto) {
         // Only the name in slot 0 changes. The table keeps its length, so the other class indexes
         // still lead where they did.
         auto classes = static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(top, KRSTR("$classes"))));
         KRArraySetValueAtIndex(classes, 0, KRSTR("QBNoSuchProxy"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared in each round, or the error left by one case would satisfy the assertion in the
    // next.
    error = nullptr;
    kr::Ref<const kr::Object> made =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationProxy::staticClass(), edited(archived.get(), c.edit).get(), &error);
    EXPECT_FALSE(made);
    ASSERT_TRUE(error);
    // Either code will do, since the cases break at different stages of decoding; what matters is
    // that a null result comes with an error.
    EXPECT_TRUE(error->code() == 4864 || error->code() == 4865) << error->code();
  }

  // The root as the null entry: nothing was archived, which is no failure.
  kr::Ref<KRArrayRef> nullReference = reference(0);
  // The loop leaves an error behind, and the last check needs the slot to be empty.
  error = nullptr;
  kr::Ref<const kr::Object> nothing = RZKeyedUnarchiver::unarchivedObjectOfClass(
      QBApplicationProxy::staticClass(), edited(archived.get(), [&](KRMutableDictionaryRef top, auto) {
        // This is the same edit as in the far-reference case, but with index 0, which does exist.
        auto values = static_cast<KRMutableDictionaryRef>(const_cast<void*>(KRDictionaryGetValue(top, KRSTR("$top"))));
        KRDictionarySetValue(values, KRSTR("root"), nullReference.get());
      }).get(), &error);
  EXPECT_FALSE(nothing);
  // Null comes back here as it does for damage, so the error is the only thing that tells the two
  // apart.
  EXPECT_FALSE(error);
}

}  // namespace
