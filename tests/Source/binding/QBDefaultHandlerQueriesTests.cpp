// The public queries over a served scratch database whose applications are
// real folders: the one table of link, alias and internet-location cases of
// the default application for a URL, the content-type, role, scheme and MIME
// queries with their parameter checks, the legacy look-up by information,
// and whether an application accepts a type (registration and binding's
// bundle test faked through their contracts).
#include <gtest/gtest.h>
#include <unistd.h>

#include "QueryFixture.h"
#include "Kelvane/KRBookmark.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "binding/BindingEvaluator.h"
#include "binding/QBHandlerPref.h"
#include "Source/tables/ScopedHooks.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"

namespace {

using querytest::pathOf;
using querytest::pathsOf;
using querytest::textsOf;

// Adds nothing to its base class. The tests reach the scratch tree, the database and the
// registered applications (tree, db, viewer, viewerPath and so on) by inheritance.
class Queries : public querytest::Registered {};

// Folds domain and code into one text, the domain, a space and the code, so a single comparison
// checks both. A null error gives a readable text, because the rows that expect success also call
// this for their failure message.
std::string describe(const RZError* error) {
  if (!error) return "(no error)";
  return std::string(kr::utf8(error->domain())) + " " + std::to_string(error->code());
}

// Every kind of indirection is laid out on disk first, then one loop asks for the default
// application of each path. The chain rows sit on either side of the limit: chain/2 passes through
// ten links (2 to 11), which leaves the eleventh pass for the document, while chain/1 passes
// through eleven and has none left.
TEST_F(Queries, TheDefaultApplicationOfWhatALinkAliasOrLocationFileStandsFor) {
  const std::string doc = tree.file("Docs/report.view");
  const std::string away = tree.file("Docs/gone.view");
  tree.link("Docs/sub/relative", "../report.view");
  tree.link("Docs/toDoc", doc);
  tree.link("Docs/toLink", tree.path("Docs/toDoc"));
  tree.link("Docs/loopA", tree.path("Docs/loopB"));
  tree.link("Docs/loopB", tree.path("Docs/loopA"));
  tree.link("Docs/dangling", tree.path("Docs/nothing-here.view"));
  tree.link("Docs/toApp", viewerPath);
  // The target is 1101 bytes, a slash and 1100 letters, so it is past the 1024 named in the table.
  // Without this link its row would report another error, hence the ASSERT.
  ASSERT_EQ(symlink(("/" + std::string(1100, 'x')).c_str(), tree.path("Docs/longTarget").c_str()), 0);
  // chain/1 -> chain/2 -> ... -> chain/11 -> the document.
  for (int i = 1; i <= 11; ++i)
    tree.link("Docs/chain/" + std::to_string(i), i == 11 ? doc : tree.path("Docs/chain/" + std::to_string(i + 1)));
  aliasFile(tree.path("Docs/alias"), doc);
  // The order matters: the alias is made while gone.view still exists and the file is removed
  // afterwards, so the alias is well formed and only its item is missing.
  aliasFile(tree.path("Docs/deadAlias"), away);
  std::filesystem::remove(away);
  // Unlike deadAlias, this file has no usable bookmark in its content. Both are expected to end in
  // the same status.
  tree.file("Docs/damaged-alias", "KRAL not a bookmark");
  set(tree.path("Docs/damaged-alias"), _kKRURLPathwickInfoKey, rz::object(pathwick(0, 0x8000).get()));
  // The URL inside the file has the scheme "http", so the expected answer is the browser, not an
  // application for the .webloc file itself.
  const std::string site =
      tree.file("Docs/Site.webloc", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>URL</key>"
                                    "<string>http://example.com/</string></dict></plist>");

  // A row with an application expects success and leaves domain and code unread. A row with an
  // empty application expects no URL and exactly that domain and code.
  struct Row {
    const char* name;
    std::string path;
    std::string application;  // or empty, with the error
    const char* domain;
    int64_t code;
  } rows[] = {
      {"the document itself", doc, viewerPath, nullptr, 0},
      {"a link to the document", tree.path("Docs/toDoc"), viewerPath, nullptr, 0},
      {"a link to a link (two passes)", tree.path("Docs/toLink"), viewerPath, nullptr, 0},
      {"a relative target, against the link's folder", tree.path("Docs/sub/relative"), viewerPath, nullptr, 0},
      {"an alias file", tree.path("Docs/alias"), viewerPath, nullptr, 0},
      {"an application is its own", viewerPath, viewerPath, nullptr, 0},
      {"a link to an application", tree.path("Docs/toApp"), viewerPath, nullptr, 0},
      {"an internet-location file: its scheme's handler", site, browserPath, nullptr, 0},
      {"ten links in a row", tree.path("Docs/chain/2"), viewerPath, nullptr, 0},
      {"eleven links in a row use up the passes", tree.path("Docs/chain/1"), "", "RZPOSIXErrorDomain",
       kRZPOSIXErrorELOOP},
      {"a cycle of links ends after 11 passes", tree.path("Docs/loopA"), "", "RZPOSIXErrorDomain",
       kRZPOSIXErrorELOOP},
      {"a dangling link", tree.path("Docs/dangling"), "", "RZPOSIXErrorDomain", kRZPOSIXErrorENOENT},
      {"a target over 1024 bytes is refused, not cut", tree.path("Docs/longTarget"), "", "RZPOSIXErrorDomain",
       kRZPOSIXErrorENAMETOOLONG},
      {"an alias whose item is gone ends at once", tree.path("Docs/deadAlias"), "", "RZOSStatusErrorDomain",
       kQBFileNotFoundErr},
      {"an alias without a bookmark", tree.path("Docs/damaged-alias"), "", "RZOSStatusErrorDomain",
       kQBFileNotFoundErr},
  };
  // The error is declared inside the loop, so one left by an earlier row cannot satisfy a later
  // one. A failing ASSERT leaves the whole test, and the rows after it are then not run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> app = kr::adopt(QBCopyDefaultApplicationURLForURL(url(row.path).get(), kQBOpenRoleMask, &error));
    if (!row.application.empty()) {
      EXPECT_EQ(pathOf(app.get()), row.application) << describe(error.get());
      EXPECT_FALSE(error);
    } else {
      EXPECT_FALSE(app);
      ASSERT_TRUE(error);
      EXPECT_EQ(describe(error.get()), std::string(row.domain) + " " + std::to_string(row.code));
    }
  }
  // A null URL is a parameter error, reported through the error object like the failures in the
  // table.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBCopyDefaultApplicationURLForURL(nullptr, kQBOpenRoleMask, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBParamErr);
  // The tables reach the same body.
  kr::Ref<KRURLRef> through = kr::adopt(
      Quaybell::bindingServices().QBCopyDefaultApplicationURLForURL(url(doc).get(), kQBOpenRoleMask, &error));
  EXPECT_EQ(pathOf(through.get()), viewerPath);
}

// Each bad row breaks one condition: no type, a text that is no valid identifier, and a valid type
// with no roles. All three must give the same status and the same description.
TEST_F(Queries, ContentTypesNeedAValidIdentifierAndRoles) {
  struct Row {
    const char* type;
    QBRolesMask roles;
  } bad[] = {{nullptr, kQBOpenRoleMask}, {"a", kQBOpenRoleMask}, {"com.example.doc", 0}};
  for (const Row& row : bad) {
    SCOPED_TRACE(row.type ? row.type : "(none)");
    kr::Ref<const RZError> error;
    // The temporary string lives until the end of this full expression, so the bare pointer stays
    // valid for the call.
    EXPECT_FALSE(QBCopyDefaultApplicationURLForContentType(row.type ? kr::makeString(row.type).get() : nullptr,
                                                           row.roles, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBParamErr);
    // The value is borrowed from the error's dictionary and must not be released.
    KRTypeRef text = KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey);
    ASSERT_TRUE(text);
    EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(text)), "invalid input parameters");
  }
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> best = kr::adopt(QBCopyDefaultApplicationURLForContentType(KRSTR("com.example.doc"), 0x2, &error));
  EXPECT_EQ(pathOf(best.get()), viewerPath);
  kr::Ref<KRArrayRef> all = kr::adopt(_QBCopyApplicationURLsForContentType(KRSTR("com.example.doc"), 0x2, &error));
  // The comparison is by order as well as content: the first element has to be the application the
  // single-result query returned.
  EXPECT_EQ(pathsOf(all.get()), (std::vector<std::string>{viewerPath, editorPath}));
  // When no application serves the role, the result is null with an error, not an empty array.
  EXPECT_FALSE(_QBCopyApplicationURLsForContentType(KRSTR("com.example.doc"), kQBRolesShell, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
}

// These functions take no error argument, so a role nobody serves and a missing type both show up
// as null alone.
TEST_F(Queries, HandlersByRoleAreIdentifiersInRankOrder) {
  kr::Ref<KRStringRef> first = kr::adopt(QBCopyDefaultRoleHandlerForContentType(KRSTR("com.example.doc"), 0x2));
  ASSERT_TRUE(first);
  EXPECT_EQ(kr::utf8(first.get()), "com.example.Viewer");
  kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllRoleHandlersForContentType(KRSTR("com.example.doc"), 0x2));
  EXPECT_EQ(textsOf(all.get()), (std::vector<std::string>{"com.example.Viewer", "com.example.Editor"}));
  EXPECT_FALSE(QBCopyAllRoleHandlersForContentType(KRSTR("com.example.doc"), kQBRolesEditor));
  EXPECT_FALSE(QBCopyDefaultRoleHandlerForContentType(nullptr, 0x2));
}

// The expected numbers follow from the claims. The type has the 40 new applications plus Viewer
// and Editor, so 42. The scheme has the 40 plus Viewer, so 41. The URL form of the type query
// stops at 32 of its 42.
TEST_F(Queries, AllHandlersAreMoreThanAnEvaluatorsDefaultLimit) {
  // 40 more applications claim both the type and the scheme "viewer".
  for (int i = 0; i < 40; ++i) {
    // The number goes into both the identifier and the folder, so each application is a separate
    // bundle with a separate path.
    const std::string name = "com.example.More" + std::to_string(i);
    const QBBundleID unit = bundle(name, tree.dir("Applications/More" + std::to_string(i) + ".app"), {"viewer"});
    claimType(unit, kQBHandlerRankAlternate);
  }
  kr::Ref<KRArrayRef> types = kr::adopt(QBCopyAllRoleHandlersForContentType(KRSTR("com.example.doc"), 0x2));
  EXPECT_EQ(textsOf(types.get()).size(), 42u);
  kr::Ref<KRArrayRef> schemes = kr::adopt(QBCopyAllHandlersForURLScheme(KRSTR("viewer")));
  EXPECT_EQ(textsOf(schemes.get()).size(), 41u);
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> urls = kr::adopt(_QBCopyApplicationURLsForContentType(KRSTR("com.example.doc"), 0x2, &error));
  EXPECT_EQ(pathsOf(urls.get()).size(), 32u);  // the evaluator's default limit
}

// The same claim is asked for through both forms. With importing as its only role, the identifier
// form still finds the browser and the URL form finds nothing.
TEST_F(Queries, SchemeHandlersByIdentifierWeighEveryRoleTheURLFormOnlyTheOpenRoles) {
  // The browser's only claim of "http" serves importing alone.
  const QBBundleData* data = _QBBundleGet(db, browser);
  // The callback never sets its stop flag, so every claim of the browser loses its other roles. A
  // claim left as it was could still answer the URL form below.
  _VXArrayEnumerateAllValues(db.store(), data->claims, [&](uint32_t, uint32_t claim, bool*) {
    setRoles(claim, kQBRolesImporter);
  });
  kr::Ref<KRStringRef> any = kr::adopt(QBCopyDefaultHandlerForURLScheme(KRSTR("http")));
  ASSERT_TRUE(any);
  EXPECT_EQ(kr::utf8(any.get()), "com.example.Browser");
  // The upper-case scheme must find the same handler as "http" above.
  kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllHandlersForURLScheme(KRSTR("HTTP")));
  EXPECT_EQ(textsOf(all.get()), (std::vector<std::string>{"com.example.Browser"}));
  KRURLRef handler = nullptr;
  EXPECT_EQ(_QBCopyDefaultSchemeHandlerURL(KRSTR("http"), &handler), kQBApplicationNotFoundErr);
  // The counterpart to the refusal above: a scheme whose claim keeps its roles is found by the
  // same function.
  EXPECT_EQ(_QBCopyDefaultSchemeHandlerURL(KRSTR("viewer"), &handler), 0);
  EXPECT_EQ(pathOf(handler), viewerPath);
  // The caller owns the returned URL. After this release the variable is stale; the calls below
  // only pass its address and nothing reads it again.
  if (handler) KRRelease(handler);
  EXPECT_EQ(_QBCopyDefaultSchemeHandlerURL(nullptr, &handler), kQBParamErr);
  EXPECT_EQ(_QBCopyDefaultSchemeHandlerURL(KRSTR("viewer"), nullptr), kQBParamErr);
}

// These forms return a status and hand the result out through a pointer, which the caller must
// release. They refuse a missing input, and the MIME query also refuses a missing place for the
// result.
TEST_F(Queries, ItemURLsMIMETypesAndLegacyInformation) {
  const std::string doc = tree.file("Docs/report.view");
  KRArrayRef urls = nullptr;
  EXPECT_EQ(_QBCopyApplicationURLsForItemURL(url(doc).get(), 0x2, &urls), 0);
  EXPECT_EQ(pathsOf(urls), (std::vector<std::string>{viewerPath, editorPath}));
  if (urls) KRRelease(urls);
  EXPECT_EQ(_QBCopyApplicationURLsForItemURL(nullptr, 0x2, &urls), kQBParamErr);
  kr::Ref<KRArrayRef> same = kr::adopt(QBCopyApplicationURLsForURL(url(doc).get(), 0x2));
  EXPECT_EQ(pathsOf(same.get()).size(), 2u);
  // This form has no status to return, so finding nothing is just null.
  EXPECT_FALSE(QBCopyApplicationURLsForURL(url(doc).get(), kQBRolesShell));

  KRURLRef app = nullptr;
  EXPECT_EQ(QBCopyApplicationForMIMEType(KRSTR("application/x-view"), 0x2, &app), 0);
  EXPECT_EQ(pathOf(app), viewerPath);
  if (app) KRRelease(app);
  EXPECT_EQ(QBCopyApplicationForMIMEType(nullptr, 0x2, &app), kQBParamErr);
  EXPECT_EQ(QBCopyApplicationForMIMEType(KRSTR("application/x-view"), 0x2, nullptr), kQBParamErr);

  // The first two rows share a type code and differ only in the extension, which shows that the
  // extension alone found the application. In the last two, 0x3F3F3F3F in both codes counts as no
  // information, just as zeros do.
  struct Row {
    const char* name;
    OSType type, creator;
    const char* extension;
    OSStatus status;
  } rows[] = {
      {"the extension wins over the type", 0x58585858, 0, "view", 0},
      {"an unknown type code binds nothing", 0x58585858, 0, nullptr, kQBApplicationNotFoundErr},
      {"nothing to go on", 0x3F3F3F3F, 0x3F3F3F3F, nullptr, kQBParamErr},
      {"no information at all", 0, 0, nullptr, kQBParamErr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so the release at the end of the loop only ever sees this row's result.
    KRURLRef found = nullptr;
    EXPECT_EQ(QBGetApplicationForInfo(row.type, row.creator, row.extension ? kr::makeString(row.extension).get() : nullptr,
                                      0x2, nullptr, &found),
              row.status);
    if (row.status == 0) {
      EXPECT_EQ(pathOf(found), viewerPath);
    }
    if (found) KRRelease(found);
  }
}

// Without a stored choice the tests above get Viewer for the type and the scheme. Here Editor is
// stored for both, and each query must now return it.
TEST_F(Queries, TheUsersChoiceOfHandlerAnswersFirst) {
  QBBindingMapID map = 0;
  // The call yields both the tag and the map it belongs to, and the next call needs the two
  // together. For a scheme the tag is the scheme's own string and the map is fixed.
  const VXStringID type = QBHandlerPref::CreateTagForContentType(db, KRSTR("com.example.doc"), &map);
  QBHandlerPref::SetRoleHandlerForTag(db, type, map, kQBAllRolesMask, db.string("com.example.editor"), {});
  // Editor is not among the 41 handlers counted for "viewer" above, so the stored choice wins even
  // for a scheme the application does not claim. The identifier is stored in lower case, yet the
  // answers below spell it "com.example.Editor".
  QBHandlerPref::SetRoleHandlerForTag(db, db.string("viewer"), kQBBindingMapURLScheme, kQBAllRolesMask,
                                                db.string("com.example.editor"), {});
  const std::string doc = tree.file("Docs/report.view");
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> forURL = kr::adopt(QBCopyDefaultApplicationURLForURL(url(doc).get(), kQBOpenRoleMask, &error));
  EXPECT_EQ(pathOf(forURL.get()), editorPath);
  kr::Ref<KRURLRef> forType = kr::adopt(QBCopyDefaultApplicationURLForContentType(KRSTR("com.example.doc"), 0x2, &error));
  EXPECT_EQ(pathOf(forType.get()), editorPath);
  kr::Ref<KRStringRef> role = kr::adopt(QBCopyDefaultRoleHandlerForContentType(KRSTR("com.example.doc"), 0x2));
  // A null result becomes "(none)", so a failure prints a mismatch and does not read a null
  // string.
  EXPECT_EQ(role ? std::string(kr::utf8(role.get())) : "(none)", "com.example.Editor");
  kr::Ref<KRStringRef> scheme = kr::adopt(QBCopyDefaultHandlerForURLScheme(KRSTR("viewer")));
  EXPECT_EQ(scheme ? std::string(kr::utf8(scheme.get())) : "(none)", "com.example.Editor");
  // The document's own strong binding is left to the strong-binding tests.
}

// The fakes below are lambdas without captures, so they exchange values with the tests through
// these globals. gRegistered has to be set before the call under test. gAskedWithItem starts as
// true, so finding it false shows that the fake ran. gAskedType keeps the bare pointer without a
// reference of its own.
QBBundleID gRegistered = 0;
KRStringRef gAskedType = nullptr;
bool gAskedWithItem = true;

TEST_F(Queries, AnApplicationAcceptsATypeWhenItsBundleCanHandleIt) {
  Quaybell::RegistrationServices registration;
  // Only this function is filled in; the binding services further down start as a copy of the
  // current ones, so everything but the replaced test stays as it was.
  registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode* node, QBContainerID, uint32_t options,
                                                KRDictionaryRef, QBBundleID* outUnit,
                                                const QBBundleData**) -> OSStatus {
    // Checks the caller as well: with other options the registration fails, and the expected "yes"
    // below cannot come about.
    if (options != 0xA000000) return kQBParamErr;
    if (querytest::pathOf(node->URL()).ends_with("Unregistrable.app")) return -10811;
    *outUnit = gRegistered;
    return 0;
  };
  Quaybell::BindingServices binding = Quaybell::bindingServices();
  binding._QBCanBundleHandleNodeOrSchemeOrJWX = [](QBContext*, QBBundleID bundle, const FSNodePropertyProviding* node,
                                                    KRStringRef scheme, KRStringRef type, QBRolesMask) -> Boolean {
    gAskedType = type;
    // False only when both the node and the scheme are null, meaning the question was put by type
    // alone.
    gAskedWithItem = node || scheme;
    return bundle == gRegistered;
  };
  qbtest::ScopedHooks<Quaybell::RegistrationServices> fakeRegistration(registration);
  qbtest::ScopedHooks<Quaybell::BindingServices> fakeBinding(binding);
  gRegistered = viewer;

  kr::Ref<const RZError> error;
  kr::Ref<KRBooleanRef> yes =
      kr::adopt(_QBCanURLAcceptContentType(KRSTR("com.example.doc"), url(viewerPath).get(), 0x2, &error));
  // Compares with the shared constant by pointer, not by value.
  EXPECT_EQ(yes.get(), kKRBooleanTrue);
  ASSERT_TRUE(gAskedType);
  EXPECT_EQ(kr::utf8(gAskedType), "com.example.doc");
  EXPECT_FALSE(gAskedWithItem);

  // The folder is real; only its name makes the fake refuse it. The fake's status must come back
  // to the caller unchanged.
  const std::string unregistrable = tree.dir("Applications/Unregistrable.app");
  EXPECT_FALSE(_QBCanURLAcceptContentType(KRSTR("com.example.doc"), url(unregistrable).get(), 0x2, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10811);
}

// Holds a copy of the path, so it can be compared after the node given to the fake is gone.
std::string gAcceptedItem;

// Swapping the two references must change the answer, which is how the test pins down their order.
TEST_F(Queries, LegacyReferencesNameTheItemFirstAndTheApplicationSecond) {
  const std::string doc = tree.file("Docs/report.view");
  kr::Ref<const RZError> error;
  FSRef docRef{}, appRef{};
  ASSERT_TRUE(FSNode::getFSRef(&docRef, url(doc).get(), 1, &error));
  ASSERT_TRUE(FSNode::getFSRef(&appRef, url(viewerPath).get(), 1, &error));

  FSRef found{};
  KRURLRef foundURL = nullptr;
  ASSERT_EQ(QBGetApplicationForItem(&docRef, 0x2, &found, &foundURL), 0);
  EXPECT_EQ(pathOf(foundURL), viewerPath);
  if (foundURL) KRRelease(foundURL);
  KRURLRef again = nullptr;
  // Feeding the returned reference back in shows that it was really filled. It also shows that a
  // caller may leave out the reference and ask for the URL alone.
  ASSERT_EQ(QBGetApplicationForItem(&found, 0x2, nullptr, &again), 0);  // an application is its own
  EXPECT_EQ(pathOf(again), viewerPath);
  if (again) KRRelease(again);

  Quaybell::RegistrationServices registration;
  // A path not ending in "Viewer.app" succeeds with unit 0, so the swapped call below gets past
  // registration and is decided by the acceptance test.
  registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode* node, QBContainerID, uint32_t, KRDictionaryRef,
                                                QBBundleID* outUnit, const QBBundleData**) -> OSStatus {
    *outUnit = querytest::pathOf(node->URL()).ends_with("Viewer.app") ? gRegistered : 0;
    return 0;
  };
  Quaybell::BindingServices binding = Quaybell::bindingServices();
  binding._QBCanBundleHandleNodeOrSchemeOrJWX = [](QBContext*, QBBundleID bundle, const FSNodePropertyProviding* node,
                                                    KRStringRef, KRStringRef, QBRolesMask) -> Boolean {
    gAcceptedItem = node ? querytest::pathOf(node->URL()) : "(none)";
    // The check for 0 keeps an item without a bundle from being accepted should gRegistered itself
    // be 0.
    return bundle == gRegistered && bundle != 0;
  };
  qbtest::ScopedHooks<Quaybell::RegistrationServices> fakeRegistration(registration);
  qbtest::ScopedHooks<Quaybell::BindingServices> fakeBinding(binding);
  gRegistered = viewer;
  Boolean accepts = false;
  ASSERT_EQ(QBCanRefAcceptItem(&docRef, &appRef, 0x2, 0, &accepts), 0);
  EXPECT_TRUE(accepts);
  EXPECT_EQ(gAcceptedItem, doc);
  // The document now stands in the application's place and gets unit 0. The call itself succeeds,
  // and accepts, still true from the call before, must be overwritten with false.
  ASSERT_EQ(QBCanRefAcceptItem(&appRef, &docRef, 0x2, 0, &accepts), 0);
  EXPECT_FALSE(accepts);
  EXPECT_EQ(QBCanRefAcceptItem(nullptr, &appRef, 0x2, 0, &accepts), kQBParamErr);
}

// A null type or application ends the process instead of returning an error, and the text it
// prints must name the missing argument. The suite name ends in DeathTest so that GoogleTest runs
// it ahead of the other suites.
TEST(QueriesDeathTest, AMissingTypeOrApplicationIsAProgrammingError) {
  kr::Ref<KRURLRef> app = fstest::fileURL("/Applications/Viewer.app");
  EXPECT_DEATH((void)_QBCanURLAcceptContentType(nullptr, app.get(), 0x2, nullptr), "contentType");
  EXPECT_DEATH((void)_QBCanURLAcceptContentType(KRSTR("com.example.doc"), nullptr, 0x2, nullptr), "applicationURL");
}

}  // namespace
