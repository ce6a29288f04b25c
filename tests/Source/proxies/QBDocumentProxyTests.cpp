// Document proxies against a real qbd: what the makers store (names,
// "untitled", the creating process's token), the unique identifier, images
// and videos, archives (a token of another length fails), the evaluator a
// proxy stands for, the style and rank options, one result per bundle, and
// the per-rank resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "ProxyWorld.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBDocumentProxy.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "proxies/QBDocumentProxyEvaluation.h"

namespace {

namespace fs = std::filesystem;
using proxytest::AppSpec;
using proxytest::describe;
using proxytest::fileURL;
using proxytest::ProxyWorld;
using proxytest::text;
using Doc = QBDocumentProxy;


// The bundle identifiers of a list of application proxies or claim
// bindings, in order.
std::vector<std::string> identifiers(KRArrayRef list) {
  std::vector<std::string> out;
  // A null list counts as empty, which lets a missing dictionary entry be passed straight in: the
  // per-rank test then sees an empty set and fails on the comparison instead of crashing.
  for (KRIndex i = 0, n = list ? KRArrayGetCount(list) : 0; i < n; ++i) {
    // The array hands back untyped pointers, so each element is viewed as the common base object
    // and rz::cast then picks the class by a runtime check. An element of neither class still adds
    // a placeholder, so the output has one entry per list element and a stray object shows up in a
    // failure message.
    const auto* object = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(list, i));
    if (const auto* proxy = rz::cast<QBApplicationProxy>(object)) out.push_back(text(proxy->bundleIdentifier()));
    else if (const auto* binding = rz::cast<QBClaimBinding>(object))
      out.push_back(binding->bundleRecord() ? text(binding->bundleRecord()->bundleIdentifier()) : "<no bundle>");
    else out.push_back("<other>");
  }
  return out;
}
// Keeps order and duplicates, since callers check both. The world is shared and other bundles can
// answer too, so only identifiers starting with "com.example.Doc" count: "com.example.DocOwner"
// stays, "com.example.Current" goes. A new claimant for this suite needs a name starting with
// "Doc" to be seen here.
std::vector<std::string> fixtures(std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (const std::string& id : ids)
    if (id.rfind("com.example.Doc", 0) == 0) kept.push_back(id);
  return kept;
}
// Drops order and duplicates. Tests that care about duplicates therefore also compare the list's
// size with the set's: a bundle listed twice gives 5 against 4.
std::set<std::string> asSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// A failure is recorded with its error but does not stop the test, because a function returning a
// value cannot use the fatal assertions. The caller gets null and has to check it.
kr::Ref<KRDataRef> archive(const kr::Object* object) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(object, true, &error);
  EXPECT_TRUE(data) << describe(error);
  return data;
}

// The archive with every data value of `from` replaced by `to`.
kr::Ref<KRDataRef> withDataReplaced(KRDataRef archived, const std::string& from, const std::string& to) {
  // Parsed with mutable containers because the edits below are made in place; the const_casts that
  // follow are valid only with this option.
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(
      nullptr, archived, kKRPropertyListMutableContainersAndLeaves, nullptr, nullptr));
  auto top = static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<const void*>(plist.get())));
  // The archive keeps its encoded objects in one flat array under "$objects", so a single pass
  // over it reaches the token without following references from the root.
  auto objects = static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(top, KRSTR("$objects"))));
  kr::Ref<KRDataRef> replacement =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(to.data()), KRIndex(to.size())));
  for (KRIndex i = 0, n = KRArrayGetCount(objects); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(objects, i);
    // Entries may be plain strings or other leaves; asking those for a key would be a type error,
    // so they are skipped before the cast.
    if (KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    auto dict = static_cast<KRMutableDictionaryRef>(const_cast<void*>(entry));
    KRTypeRef value = KRDictionaryGetValue(dict, KRSTR("v"));
    if (!value || KRGetTypeID(value) != KRDataGetTypeID()) continue;
    auto bytes = static_cast<KRDataRef>(value);
    // Compared as length plus bytes, since a token contains zero bytes that would end a C string
    // early. If nothing matches, the contents stay as they were and decoding succeeds, so the
    // caller's expectation of a failure also catches a replacement that missed.
    if (std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(bytes)), size_t(KRDataGetLength(bytes))) == from)
      KRDictionarySetValue(dict, KRSTR("v"), replacement.get());
  }
  // Written back in the binary property list format, so the unarchiver gets a well-formed archive
  // whose only change is the replaced data.
  return kr::adopt(KRPropertyListCreateData(nullptr, plist.get(), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
}

// Fills the eight words with consecutive values, so a lost, swapped or shortened word changes the
// result: seed 7 gives 7, 8, … 14.
audit_token_t tokenOf(uint32_t seed) {
  audit_token_t token{};
  for (unsigned i = 0; i < 8; ++i) token.val[i] = seed + i;
  return token;
}
// The length is given explicitly, 8 words of 4 bytes, because small word values leave zero bytes
// inside the token. The string is a copy, so it outlives the proxy the token pointer came from.
std::string bytesOf(const audit_token_t& token) { return std::string(reinterpret_cast<const char*>(&token), 32); }

// The claimants are registered once for the whole suite and then only read, so the tests can run
// in any order. A further claimant of "public.mpeg" with a matching name changes the expected sets
// in several tests below.
class DocumentProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProxyWorld& world = ProxyWorld::shared();
    // Returns quietly when the daemon is not up; the assertion in SetUp then reports it for each
    // test.
    if (!world.serving()) return;
    // One claimant of "public.mpeg" per rank, and one with two claims.
    world.registerApplication(AppSpec{.name = "DocOwner", .documentTypes = {{"public.mpeg", "Owner"}}});
    world.registerApplication(AppSpec{.name = "DocDefault", .documentTypes = {{"public.mpeg", "Default"}}});
    world.registerApplication(AppSpec{.name = "DocAlternate", .documentTypes = {{"public.mpeg", "Alternate"}}});
    world.registerApplication(AppSpec{.name = "DocNone", .documentTypes = {{"public.mpeg", "None"}}});
    // The two claims are on the same type with different ranks. This makes the bundle the probe
    // for duplicates when no rank is asked, and it has to appear under both Alternate and Default
    // when ranks are.
    world.registerApplication(
        AppSpec{.name = "DocTwice",
                .documentTypes = {{"public.mpeg", "Alternate"}, {"public.mpeg", "Default"}}});
    _QBContextInvalidate();
  }
  void SetUp() override { ASSERT_TRUE(ProxyWorld::shared().serving()) << "qbd did not start"; }
};

TEST_F(DocumentProxies, MakersStoreNamesAndTokens) {
  Doc::Ref untitled = Doc::documentProxyForName(nullptr, KRSTR("public.image"), nullptr);
  EXPECT_EQ(text(untitled->name()), "untitled");
  EXPECT_EQ(text(untitled->localizedName()), "untitled");
  EXPECT_FALSE(untitled->URL());
  EXPECT_FALSE(untitled->isContentManaged());
  // The pointer is asserted before it is dereferenced; it is the reference for the makers that get
  // no token, or ignore the one they get.
  const audit_token_t* own = _QBGetAuditTokenForSelf();
  ASSERT_TRUE(own);
  EXPECT_EQ(bytesOf(*untitled->sourceAuditToken()), bytesOf(*own));

  // A URL's name is its last path component, the empty one included.
  kr::Ref<KRURLRef> file = fileURL("/tmp/some/notes.txt", false);
  EXPECT_EQ(text(Doc::documentProxyForURL(file.get())->name()), "notes.txt");
  kr::Ref<KRURLRef> emptyPath = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("qbfour:"), nullptr));
  // The "untitled" name replaces a null name only. This URL has no path, so its name is an empty
  // string and stays empty.
  EXPECT_EQ(text(Doc::documentProxyForURL(emptyPath.get())->name()), "");

  // Words 7 to 14 are chosen to differ from this process's own token, so the checks can tell a
  // stored token from the default one.
  const audit_token_t given = tokenOf(7);
  Doc::Ref managed = Doc::documentProxyForURL(file.get(), true, &given);
  EXPECT_TRUE(managed->isContentManaged());
  EXPECT_EQ(bytesOf(*managed->sourceAuditToken()), bytesOf(given));
  // The older forms ignore what they are given beyond the URL or the name.
  EXPECT_FALSE(Doc::documentProxyForURLSourceIsManaged(file.get(), true)->isContentManaged());
  // The temporary proxy lives until the end of the full expression, long enough for bytesOf to
  // copy the token out of it.
  EXPECT_EQ(bytesOf(*Doc::documentProxyForNameManagedSourceAuditToken(KRSTR("a"), nullptr, nullptr, &given)
                         ->sourceAuditToken()),
            bytesOf(*own));

  // A proxy made from a URL alone has no type and no MIME type, and both print as (null). The
  // managed flag and the token, though set here, do not appear in the description.
  EXPECT_EQ(text(kr::adopt(managed->copyDescription())), "QBDocumentProxy: Name=notes.txt JWX=(null) MIMEType=(null)");
}

TEST_F(DocumentProxies, UniqueIdentifierJoinsTheTextsWithoutSeparators) {
  kr::Ref<KRURLRef> a = fileURL("/tmp/a/x.txt", false), b = fileURL("/tmp/b/x.txt", false);
  // These two differ in folder and in the managed flag but share name, type and MIME type, so
  // equal identifiers show that neither the URL nor the flag goes into the text.
  Doc::Ref first = Doc::initWithURL(a.get(), KRSTR("x.txt"), KRSTR("t"), nullptr, false, nullptr);
  Doc::Ref second = Doc::initWithURL(b.get(), KRSTR("x.txt"), KRSTR("t"), nullptr, true, nullptr);
  EXPECT_EQ(text(first->uniqueIdentifier()), text(second->uniqueIdentifier()));
  // "ab" + "c" and "a" + "bc" both join to "abc", so distinct proxies can share an identifier and
  // it must not be used as a unique key for name and type.
  EXPECT_EQ(text(Doc::documentProxyForName(KRSTR("ab"), KRSTR("c"), nullptr)->uniqueIdentifier()),
            text(Doc::documentProxyForName(KRSTR("a"), KRSTR("bc"), nullptr)->uniqueIdentifier()));
  // The MIME type is part of the text as well: "ab" against "abc".
  EXPECT_NE(text(Doc::documentProxyForName(KRSTR("ab"), nullptr, nullptr)->uniqueIdentifier()),
            text(Doc::documentProxyForName(KRSTR("ab"), nullptr, KRSTR("c"))->uniqueIdentifier()));
  // An MD5 name-based UUID: version 3, variant 10.
  kr::Ref<KRUUIDRef> uuid = first->uniqueIdentifierUUID();
  ASSERT_TRUE(uuid);
  const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(uuid.get());
  // The version is the high four bits of byte 6, and the variant the top two bits of byte 8:
  // binary 10 is 2, so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(bytes.byte6 >> 4, 3);
  EXPECT_EQ(bytes.byte8 >> 6, 2);
}

TEST_F(DocumentProxies, ImagesAndVideosAreJudgedByTheNamesExtension) {
  struct Case {
    const char* name;
    const char* type;
    bool expected;
  } const cases[] = {
      {"clip.mpg", nullptr, true},
      {"photo.png", nullptr, true},
      {"notes.txt", nullptr, false},
      {nullptr, "public.image", false},  // "untitled": the type is not asked
      {"noextension", nullptr, false},
  };
  // The strings are temporaries whose raw pointers are passed on; they last until the whole
  // expression has been evaluated, which includes the isImageOrVideo call.
  for (const Case& c : cases)
    EXPECT_EQ(Doc::documentProxyForName(c.name ? kr::makeString(c.name).get() : nullptr,
                                        c.type ? kr::makeString(c.type).get() : nullptr, nullptr)
                  ->isImageOrVideo(),
              c.expected)
        << (c.name ? c.name : "untitled");
}

TEST_F(DocumentProxies, ArchivesKeepTheTokenAndRefuseOtherLengths) {
  const audit_token_t given = tokenOf(0x51);
  kr::Ref<KRURLRef> url = fileURL("/tmp/a/x.txt", false);
  // All fields are set, and the managed flag is true, so a field dropped by the archive cannot
  // pass as a default value.
  Doc::Ref proxy = Doc::initWithURL(url.get(), KRSTR("x.txt"), KRSTR("public.plain-text"), KRSTR("text/plain"), true,
                                    &given);
  kr::Ref<KRDataRef> data = archive(proxy.get());
  ASSERT_TRUE(data);
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(Doc::staticClass(), data.get(), &error);
  const auto* decoded = rz::cast<QBDocumentProxy>(back.get());
  ASSERT_TRUE(decoded) << describe(error);
  EXPECT_EQ(bytesOf(*decoded->sourceAuditToken()), bytesOf(given));
  EXPECT_TRUE(decoded->isContentManaged());
  EXPECT_EQ(text(decoded->typeIdentifier()), "public.plain-text");
  EXPECT_EQ(text(decoded->MIMEType()), "text/plain");
  EXPECT_EQ(text(decoded->localizedName()), "x.txt");
  EXPECT_TRUE(KREqual(decoded->URL(), url.get()));

  // Lengths just below, just above and far from the valid 32. For 31 the token loses its last
  // byte; for 33 all 32 bytes are kept and one 'x' is added; for 0 the data is present but empty.
  for (size_t length : {size_t(31), size_t(33), size_t(0)}) {
    kr::Ref<KRDataRef> bad = withDataReplaced(data.get(), bytesOf(given), bytesOf(given).substr(0, std::min<size_t>(length, 32)) +
                                                                           std::string(length > 32 ? length - 32 : 0, 'x'));
    ASSERT_TRUE(bad);
    // Cleared on each round, so an error left by the previous length cannot satisfy the check
    // below.
    error = nullptr;
    EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(Doc::staticClass(), bad.get(), &error)) << length;
    EXPECT_EQ(describe(error), "RZMochrelErrorDomain 4864") << length;
  }

  // The query keeps its proxy, the low 8 bits of its style, its rank and flag.
  _QBDocumentProxyBindingQuery::Ref query =
      _QBDocumentProxyBindingQuery::initWithDocumentProxy(proxy.get(), 2, KRSTR("oWnEr"));
  // The initializer takes only proxy, style and rank, so the flag is set separately; true differs
  // from the plain case and shows that the archive carries it.
  query->setYieldClaimBindings(true);
  kr::Ref<KRDataRef> queryData = archive(query.get());
  error = nullptr;
  back = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBDocumentProxyBindingQuery::staticClass(), queryData.get(), &error);
  const auto* decodedQuery = rz::cast<_QBDocumentProxyBindingQuery>(back.get());
  ASSERT_TRUE(decodedQuery) << describe(error);
  EXPECT_EQ(decodedQuery->style(), 2);
  // The odd spelling comes back unchanged: the rank is stored as given, and case is ignored only
  // when claims are matched.
  EXPECT_EQ(text(decodedQuery->handlerRank()), "oWnEr");
  EXPECT_TRUE(decodedQuery->yieldClaimBindings());
  ASSERT_TRUE(decodedQuery->documentProxy());
  EXPECT_EQ(bytesOf(*decodedQuery->documentProxy()->sourceAuditToken()), bytesOf(given));
}

TEST_F(DocumentProxies, QueriesAreEqualByProxyStyleRankAndFlag) {
  Doc::Ref proxy = Doc::documentProxyForName(KRSTR("x.mpg"), nullptr, nullptr);
  // Made from the same arguments as the first proxy, yet a query on it has to differ from one on
  // the first: matching contents in another proxy object are not enough.
  Doc::Ref other = Doc::documentProxyForName(KRSTR("x.mpg"), nullptr, nullptr);
  auto make = [](const QBDocumentProxy* p, uint8_t style, KRStringRef rank, bool claims) {
    _QBDocumentProxyBindingQuery::Ref q = _QBDocumentProxyBindingQuery::initWithDocumentProxy(p, style, rank);
    q->setYieldClaimBindings(claims);
    return q;
  };
  auto base = make(proxy.get(), 0, nullptr, false);
  EXPECT_TRUE(KREqual(base.get(), make(proxy.get(), 0, nullptr, false).get()));
  // Equal objects must hash alike, or sets and dictionaries keyed by queries would miss them.
  EXPECT_EQ(KRHash(base.get()), KRHash(make(proxy.get(), 0, nullptr, false).get()));
  EXPECT_TRUE(KREqual(make(nullptr, 1, KRSTR("None"), true).get(), make(nullptr, 1, KRSTR("None"), true).get()));
  // Each variant differs from the base in exactly one field, so a failure points to the field that
  // the comparison ignores.
  for (auto differing : {make(other.get(), 0, nullptr, false), make(proxy.get(), 1, nullptr, false),
                         make(proxy.get(), 0, KRSTR("Owner"), false), make(proxy.get(), 0, nullptr, true)})
    EXPECT_FALSE(KREqual(base.get(), differing.get()));
}

TEST_F(DocumentProxies, StylesAndRanksAddTheirOptionBits) {
  struct Case {
    uint8_t style;
    bool rankNone;
    uint32_t bits;
  } const cases[] = {{0, false, 0}, {0, true, 0x1000}, {1, false, 0x140}, {1, true, 0x1140},
                     {2, false, 0x3020}, {2, true, 0x3020}, {3, false, 0}};
  // Rank None adds 0x1000 to styles 0 and 1, as in 0x140 | 0x1000 = 0x1140. Style 2 already
  // contains that bit (0x3020 = 0x2000 | 0x1000 | 0x20), so the rank changes nothing there. Style
  // 3 adds no bits.
  for (const Case& c : cases)
    EXPECT_EQ(_QBDocumentProxyBindingQuery::optionsForStyle(c.style, c.rankNone), c.bits)
        << int(c.style) << " " << c.rankNone;
}

TEST_F(DocumentProxies, TheEvaluatorFollowsURLTypeNameAndMIMEType) {
  const fs::path folder = ProxyWorld::shared().place().bundles() / "Documents";
  fs::create_directories(folder);
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the evaluator looks at it.
  std::ofstream(folder / "readable.txt") << "text";
  kr::Ref<KRURLRef> readable = fileURL(folder / "readable.txt", false);
  using Quaybell::Proxies::documentBindingEvaluator;

  // A URL this process may read is bound as itself.
  EXPECT_TRUE(documentBindingEvaluator(*Doc::documentProxyForURL(readable.get()), nullptr).node());
  // A type identifier with the name.
  Quaybell::BindingEvaluator typed = documentBindingEvaluator(
      *Doc::documentProxyForName(KRSTR("n.x"), KRSTR("public.mpeg"), KRSTR("text/plain")), nullptr);
  // The type identifier wins over the MIME type, which would have given plain text.
  EXPECT_EQ(text(typed.typeIdentifier()), "public.mpeg");
  EXPECT_EQ(text(typed.itemName()), "n.x");
  // The name's extension; "untitled" has the empty one, so the MIME type is
  // never asked while there is a name.
  Quaybell::BindingEvaluator byName =
      documentBindingEvaluator(*Doc::documentProxyForName(KRSTR("n.txt"), nullptr, nullptr), nullptr);
  EXPECT_EQ(text(byName.typeIdentifier()), "public.plain-text");
  Quaybell::BindingEvaluator untitled =
      documentBindingEvaluator(*Doc::documentProxyForName(nullptr, nullptr, KRSTR("text/plain")), nullptr);
  EXPECT_NE(text(untitled.typeIdentifier()), "public.plain-text");
  EXPECT_EQ(text(untitled.itemName()), "untitled");
}

TEST_F(DocumentProxies, OneResultPerBundleInEveryStyle) {
  Doc::Ref proxy = Doc::documentProxyForName(KRSTR("report.mpg"), KRSTR("public.mpeg"), nullptr);
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> apps = proxy->applicationsAvailableForOpeningWithError(&error);
  ASSERT_TRUE(apps) << describe(error);
  const std::vector<std::string> ids = fixtures(identifiers(apps.get()));
  // DocNone claims the type too, but its rank is None, and such claims are left out unless that
  // rank is asked for.
  EXPECT_EQ(asSet(ids), (std::set<std::string>{"com.example.DocOwner", "com.example.DocDefault",
                                               "com.example.DocAlternate", "com.example.DocTwice"}));
  EXPECT_EQ(ids.size(), asSet(ids).size()) << "a bundle listed twice";
  EXPECT_EQ(ids.front(), "com.example.DocOwner");

  // Both methods share one signature, so they are called through member pointers. Their lists may
  // be narrower than the plain one, so only the absence of duplicates and the presence of the
  // bundle with two claims are required.
  for (auto call : {&Doc::applicationsAvailableForOpeningFromSkyhandWithError,
                    &Doc::applicationsAvailableForOpeningByDraggingAndDroppingWithError}) {
    kr::Ref<KRArrayRef> listed = ((*proxy).*call)(&error);
    ASSERT_TRUE(listed) << describe(error);
    const std::vector<std::string> some = fixtures(identifiers(listed.get()));
    EXPECT_EQ(some.size(), asSet(some).size());
    EXPECT_TRUE(asSet(some).count("com.example.DocTwice"));
  }

  // Claim bindings, with a limit that is not applied.
  kr::Ref<KRArrayRef> claims = proxy->claimBindingsAvailableForOpeningWithStyle(0, nullptr, 1, nullptr, &error);
  ASSERT_TRUE(claims) << describe(error);
  // Compared as ordered lists: the claim bindings name the same four bundles in the same sequence
  // as the applications did, although the limit passed was 1.
  EXPECT_EQ(fixtures(identifiers(claims.get())), ids);
}

TEST_F(DocumentProxies, ARankKeepsOnlyItsClaims) {
  Doc::Ref proxy = Doc::documentProxyForName(KRSTR("report.mpg"), KRSTR("public.mpeg"), nullptr);
  struct Case {
    const char* rank;
    std::set<std::string> expected;
  } const cases[] = {
      {"Owner", {"com.example.DocOwner"}},
      {"default", {"com.example.DocDefault", "com.example.DocTwice"}},
      {"ALTERNATE", {"com.example.DocAlternate", "com.example.DocTwice"}},
      // None, in any case, also lets None-rank claims through.
      {"nOnE", {"com.example.DocNone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rank);
    kr::Ref<const RZError> error;
    // The ranks in the table are spelled in mixed case on purpose; each has to match its claims
    // regardless of case.
    kr::Ref<KRArrayRef> claims =
        proxy->availableClaimBindingsForMode(1, kr::makeString(c.rank).get(), &error);
    ASSERT_TRUE(claims) << describe(error);
    const std::vector<std::string> ids = fixtures(identifiers(claims.get()));
    EXPECT_EQ(asSet(ids), c.expected);
    EXPECT_EQ(ids.size(), asSet(ids).size());
  }
}

TEST_F(DocumentProxies, PerRankResolutionAnswersEveryRank) {
  Doc::Ref proxy = Doc::documentProxyForName(KRSTR("report.mpg"), KRSTR("public.mpeg"), nullptr);
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> byRank = proxy->applicationsAvailableForOpeningWithHandlerRanks(nullptr, &error);
  ASSERT_TRUE(byRank) << describe(error);
  // A null set of ranks asks for all four, each with its own key.
  EXPECT_EQ(KRDictionaryGetCount(byRank.get()), 4);
  // Captures byRank by reference, so after the second query below it reads the new answer. Lookup
  // is by the exact spelling of the key, and a missing key yields an empty set.
  auto at = [&](const char* rank) {
    return asSet(fixtures(identifiers(static_cast<KRArrayRef>(KRDictionaryGetValue(byRank.get(), kr::makeString(rank).get())))));
  };
  EXPECT_EQ(at("Owner"), (std::set<std::string>{"com.example.DocOwner"}));
  EXPECT_EQ(at("Default"), (std::set<std::string>{"com.example.DocDefault", "com.example.DocTwice"}));
  EXPECT_EQ(at("Alternate"), (std::set<std::string>{"com.example.DocAlternate", "com.example.DocTwice"}));
  EXPECT_EQ(at("None"), (std::set<std::string>{"com.example.DocNone"}));

  // The ranks as the caller spelled them; a string that names no rank counts
  // as None.
  const void* asked[] = {KRSTR("oWNER"), KRSTR("Bogus")};
  kr::Ref<KRSetRef> ranks = kr::adopt(KRSetCreate(nullptr, asked, 2, &kKRTypeSetCallBacks));
  byRank = proxy->applicationsAvailableForOpeningWithHandlerRanks(ranks.get(), &error);
  ASSERT_TRUE(byRank) << describe(error);
  // Only the ranks asked for are answered, so the default four keys are not added.
  EXPECT_EQ(KRDictionaryGetCount(byRank.get()), 2);
  EXPECT_EQ(at("oWNER"), (std::set<std::string>{"com.example.DocOwner"}));
  EXPECT_EQ(at("Bogus"), (std::set<std::string>{"com.example.DocNone"}));
}

TEST_F(DocumentProxies, NoProxyIsAnErrorAndNoApplicationAnEmptyList) {
  _QBDocumentProxyBindingQuery::Ref query = _QBDocumentProxyBindingQuery::initWithDocumentProxy(nullptr, 0, nullptr);
  std::vector<std::string> seen;
  // The callback records each call, and comparing the whole vector shows that it runs exactly
  // once, with an error and no result.
  query->_enumerateWithDWQConnection(nullptr, [&](const _QBQueryResult* result, const RZError* error) {
    seen.push_back(result ? "result" : describe(error));
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"RZOSStatusErrorDomain -50"});

  // A type nobody claims: the fallback claims of the built-in bundle may
  // answer, but no fixture does, and it is never an error.
  Doc::Ref nobody = Doc::documentProxyForName(KRSTR("x.qbnobody"), KRSTR("com.example.nobody-claims-this"), nullptr);
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> apps = nobody->applicationsAvailableForOpeningWithError(&error);
  // Having no claimant must give a list, possibly empty, and not null; null is reserved for
  // errors.
  ASSERT_TRUE(apps) << describe(error);
  EXPECT_TRUE(fixtures(identifiers(apps.get())).empty());
}

}  // namespace
