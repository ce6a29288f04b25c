// Application lists, schemes with their handlers and the types or schemes a
// bundle claims, over the served scratch database of the queries: only
// viable applications are listed, flags are compared under their mask, the
// scheme and handler arrays pair by index and leave unhandled schemes out,
// and a bundle's claims give their types (tags mapped to types) or schemes
// for the roles asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "QueryFixture.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBApplicationLists.h"
#include "Quaybell/binding/QBClaimedTypesOrSchemes.h"
#include "binding/BindingEvaluator.h"
#include "tables/QBBindingServices.h"

namespace {

using querytest::pathsOf;
using querytest::textsOf;

// Adds two helpers to the registered fixture, whose viewer, editor and browser units and query
// context the tests below share.
class ApplicationLists : public querytest::Registered {
 protected:
  // Copies the whole record, replaces its item flags and writes it back from offset 0, so the
  // other fields keep their values. The flags are overwritten, not merged: a bit missing from the
  // argument is cleared. A failed ASSERT here only leaves this helper, and the calling test goes
  // on.
  void setItemFlags(QBBundleID unit, QBBundleItemFlags flags) {
    QBBundleData data = *_QBBundleGet(db, unit);
    data._itemFlags = flags;
    ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);
  }
  // Collects the claimed values as strings in a std::set, so callers compare them without regard
  // to order. A null result becomes the single entry "(none)", which keeps it apart from an empty
  // set. With types true the values are type identifiers, otherwise schemes.
  std::set<std::string> claimed(QBBundleID unit, QBRolesMask roles, bool types) {
    kr::Ref<KRSetRef> set = kr::adopt(_QBGetAllClaimedTypesOrSchemesForBundleID(&context, _QBBundleGet(db, unit), roles, types));
    std::set<std::string> out;
    if (!set) return {"(none)"};
    std::vector<const void*> values(size_t(KRSetGetCount(set.get())));
    // An empty vector's data() may be null, so the call is made only when there are values to
    // fetch.
    if (!values.empty()) KRSetGetValues(set.get(), values.data());
    for (const void* v : values) out.insert(std::string(kr::utf8(static_cast<KRStringRef>(v))));
    return out;
  }
};

TEST_F(ApplicationLists, OnlyViableApplicationsAreListedByTheirFlags) {
  // Neither a bundle on no container nor one of another class is listed...
  tablestest::BundleSpec spec;
  spec.identifier = "com.example.Unmounted";
  spec.path = tree.dir("Applications/Unmounted.app");
  (void)factory.add(spec);
  spec.identifier = "com.example.Framework";
  spec.path = tree.dir("Library/Kit.framework");
  spec.bundleClass = kQBBundleClassFramework;
  // The spec is reused, so this container stays set for com.example.Broken below, and that bundle
  // cannot be left out for lack of one.
  spec.container = mounted;
  (void)factory.add(spec);
  // Nor an application without an executable, which cannot run here.
  spec.identifier = "com.example.Broken";
  spec.path = tree.dir("Applications/Broken.app");
  spec.bundleClass = kQBBundleClassApplication;
  setItemFlags(factory.add(spec), kQBBundleItemIsApplication);
  // These three flag sets decide the rows below: viewer is scriptable, editor is not, and browser
  // is both scriptable and invisible.
  setItemFlags(viewer, kQBBundleItemIsPackage | kQBBundleItemIsScriptable);
  setItemFlags(editor, kQBBundleItemIsPackage);
  setItemFlags(browser, kQBBundleItemIsPackage | kQBBundleItemIsScriptable | kQBBundleItemIsInvisible);

  // The lists are compared as vectors, so the order viewer, editor, browser is part of what is
  // expected.
  const std::vector<std::string> all = {viewerPath, editorPath, browserPath};
  KRArrayRef urls = nullptr;
  ASSERT_EQ(_QBCopyAllApplicationURLs(&urls), 0);
  EXPECT_EQ(pathsOf(urls), all);
  if (urls) KRRelease(urls);

  // An application matches when its flags ANDed with the mask equal the value. With the mask
  // scriptable|invisible and the value scriptable, viewer gives scriptable and matches, browser
  // gives both bits and does not, and editor gives 0 and does not. A value bit outside the mask
  // can never be equal to the masked flags.
  struct Row {
    const char* name;
    QBBundleItemFlags mask, value;
    std::vector<std::string> expected;
  } rows[] = {
      {"mask 0 lists every application", 0, 0, all},
      {"a set bit", kQBBundleItemIsScriptable, kQBBundleItemIsScriptable, {viewerPath, browserPath}},
      {"a clear bit", kQBBundleItemIsScriptable, 0, {editorPath}},
      {"two bits under one mask", kQBBundleItemIsScriptable | kQBBundleItemIsInvisible, kQBBundleItemIsScriptable,
       {viewerPath}},
      {"a value outside the mask matches nothing", kQBBundleItemIsScriptable, kQBBundleItemIsInvisible, {}},
      // Applications that cannot run here are not viable, so never visited.
      {"unsupported format", kQBBundleItemHasUnsupportedFormat, kQBBundleItemHasUnsupportedFormat, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<KRArrayRef> found = kr::adopt(_QBCopyApplicationURLsWithInfoFlags(row.mask, row.value));
    EXPECT_EQ(found ? pathsOf(found.get()) : std::vector<std::string>{}, row.expected);
    if (row.expected.empty()) {
      EXPECT_FALSE(found);  // never an empty array
    }
  }
}

// Stopping the walk and accepting an application are separate answers. For viewer the predicate
// returns false and goes on; for editor it sets stop and still returns true, so editor is listed.
// Browser comes after editor and is never visited.
TEST_F(ApplicationLists, ThePredicateSeesEachApplicationAndMayStopTheWalk) {
  std::vector<QBBundleID> seen;
  KRArrayRef urls = nullptr;
  ASSERT_EQ(_QBCopyMatchingApplicationURLs(&urls,
                                           [&](QBContext* ctx, QBBundleID unit, const QBBundleData* data, bool* stop) {
                                             EXPECT_TRUE(ctx && data);
                                             seen.push_back(unit);
                                             *stop = unit == editor;
                                             return unit != viewer;
                                           }),
            0);
  EXPECT_EQ(seen, (std::vector<QBBundleID>{viewer, editor}));
  EXPECT_EQ(pathsOf(urls), (std::vector<std::string>{editorPath}));
  if (urls) KRRelease(urls);
  // The pointer starts as a non-null dummy so that the check below proves the call writes null
  // when nothing matches. It must never be released or read.
  urls = reinterpret_cast<KRArrayRef>(1);
  ASSERT_EQ(_QBCopyMatchingApplicationURLs(&urls, [](QBContext*, QBBundleID, const QBBundleData*, bool*) { return false; }),
            0);
  EXPECT_FALSE(urls);  // nothing matched
}

TEST_F(ApplicationLists, SchemesPairWithTheirHandlersAndUnhandledOnesAreLeftOut) {
  // "orphan" is claimed for importing only, which a scheme evaluation's
  // default roles do not ask for.
  const VXStoreUnitID orphan = factory.claim(editor, kQBClaimFlagURLType, kQBBindingMapURLScheme, {"orphan"});
  // Narrowing the claim to the importer role is what leaves "orphan" without a handler; the scheme
  // itself stays claimed.
  setRoles(orphan, kQBRolesImporter);

  KRArrayRef schemes = nullptr, handlers = nullptr;
  // Without a handlers argument no scheme is dropped, so "orphan" is still in this list, while the
  // paired call below leaves it out.
  ASSERT_EQ(_QBCopySchemesAndHandlerURLs(&schemes, nullptr), 0);
  const std::vector<std::string> every = textsOf(schemes);
  EXPECT_EQ(std::set<std::string>(every.begin(), every.end()), (std::set<std::string>{"viewer", "http", "orphan"}));
  if (schemes) KRRelease(schemes);

  schemes = nullptr;
  ASSERT_EQ(_QBCopySchemesAndHandlerURLs(&schemes, &handlers), 0);
  const std::vector<std::string> names = textsOf(schemes), urls = pathsOf(handlers);
  // The loop below indexes both vectors with one counter, so a difference in length has to end the
  // test here.
  ASSERT_EQ(names.size(), urls.size());
  std::map<std::string, std::string> pairs;
  for (size_t i = 0; i < names.size(); ++i) pairs[names[i]] = urls[i];
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"viewer", viewerPath}, {"http", browserPath}}));
  if (schemes) KRRelease(schemes);
  if (handlers) KRRelease(handlers);

  handlers = nullptr;
  // Asking for handlers alone still leaves the unhandled scheme out: three schemes are claimed and
  // two handlers come back.
  ASSERT_EQ(_QBCopySchemesAndHandlerURLs(nullptr, &handlers), 0);
  EXPECT_EQ(pathsOf(handlers).size(), 2u);
  if (handlers) KRRelease(handlers);
  EXPECT_EQ(_QBCopySchemesAndHandlerURLs(nullptr, nullptr), 0);
}

TEST_F(ApplicationLists, ABundleClaimsItsTypesAndSchemesForTheRolesAsked) {
  // Tags of other classes are mapped to types: a declared one, or a dynamic
  // identifier for a tag nothing declares.
  appendClaim(editor, factory.claim(editor, kQBClaimFlagDocumentType, kQBBindingMapExtension, {"view", "zzq"}));
  const std::set<std::string> types = claimed(editor, kQBOpenRoleMask, true);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_TRUE(types.count("com.example.doc"));
  // Only the "dyn." prefix is checked for the tag "zzq". "view" gives the declared
  // com.example.doc, and together they make the two types counted above.
  EXPECT_EQ(std::count_if(types.begin(), types.end(), [](const std::string& t) { return t.starts_with("dyn."); }), 1);

  EXPECT_EQ(claimed(viewer, kQBOpenRoleMask, true), (std::set<std::string>{"com.example.doc"}));
  EXPECT_EQ(claimed(viewer, kQBOpenRoleMask, false), (std::set<std::string>{"viewer"}));
  EXPECT_EQ(claimed(viewer, kQBRolesEditor, true), (std::set<std::string>{}));  // an empty set, not none

  // The walk hands each value out with its claim, in the claims' order.
  std::vector<std::pair<std::string, QBRolesMask>> walked;
  // The mask sets sixteen role bits, yet the visitor is expected to see only the viewer role,
  // because it reads the claim's own roles and not the mask.
  _QBEnumerateAllClaimedTypesOrSchemesForBundleID(&context, _QBBundleGet(db, browser), QBRolesMask(0xFFFF), false,
                                                  [&](KRStringRef scheme, const QBClaimData* claim) {
                                                    walked.emplace_back(kr::utf8(scheme), claim->roles);
                                                  });
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, QBRolesMask>>{{"http", kQBRolesViewer}}));

  // The tables' dump and claimed-type queries reach the same body.
  kr::Ref<KRSetRef> through = kr::adopt(Quaybell::bindingServices()._QBGetAllClaimedTypesOrSchemesForBundleID(
      &context, _QBBundleGet(db, viewer), kQBOpenRoleMask, false));
  ASSERT_TRUE(through);
  EXPECT_TRUE(KRSetContainsValue(through.get(), KRSTR("viewer")));
}

// Serves a scratch database in which no bundle is registered.
class EmptyDatabase : public nodetest::PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    served.start(db);
  }
  tablestest::ScratchDatabase db;
  // Declared after db so that it is destroyed first, while the database it was started with still
  // exists.
  nodeextras::ServedDatabase served;
};

// Having no schemes is reported as an error, whereas having no applications is a success with a
// null array. The dummy pointer in urls shows again that the null is written by the call.
TEST_F(EmptyDatabase, NoSchemeAtAllIsApplicationNotFound) {
  KRArrayRef schemes = nullptr;
  EXPECT_EQ(_QBCopySchemesAndHandlerURLs(&schemes, nullptr), kQBApplicationNotFoundErr);
  EXPECT_FALSE(schemes);
  KRArrayRef urls = reinterpret_cast<KRArrayRef>(1);
  EXPECT_EQ(_QBCopyAllApplicationURLs(&urls), 0);
  EXPECT_FALSE(urls);
  EXPECT_FALSE(_QBCopyApplicationURLsWithInfoFlags(0, 0));
}

// Each call lacks exactly one required argument, and the process must die with a message that
// contains that parameter's name. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST(ApplicationListsDeathTest, AMissingArgumentIsAProgrammingError) {
  nodeextras::ContextDatabase database;
  // A zeroed record is enough here, since it only has to be a non-null argument while another one
  // is missing.
  const QBBundleData data{};
  const QBClaimedTypeOrSchemeVisitor ignore = [](KRStringRef, const QBClaimData*) {};
  EXPECT_DEATH(_QBEnumerateAllClaimedTypesOrSchemesForBundleID(nullptr, &data, 2, true, ignore), "inContext");
  EXPECT_DEATH(_QBEnumerateAllClaimedTypesOrSchemesForBundleID(database.get(), nullptr, 2, true, ignore),
               "inBundleData");
  EXPECT_DEATH(_QBEnumerateAllClaimedTypesOrSchemesForBundleID(database.get(), &data, 2, true, nullptr), "inBlock");
  KRArrayRef urls = nullptr;
  EXPECT_DEATH((void)_QBCopyMatchingApplicationURLs(&urls, nullptr), "predicate");
  EXPECT_DEATH((void)_QBCopyMatchingApplicationURLs(nullptr, [](QBContext*, QBBundleID, const QBBundleData*, bool*) {
                 return true;
               }),
               "outURLs");
}

}  // namespace
