// The ancestors and descendants searches, conformance, pedigrees and the
// related-type and tag sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "TypeTestSupport.h"

using namespace typestest;

namespace {

// Builds a fresh type database for each test, declares types or loads a ready set of them, then
// walks the conforms-to links up and down and compares what comes out. The helpers turn search
// callbacks and unordered sets into plain vectors, so expectations can be written as lists. Units
// belong to the database that issued them, so parents, bundles and searches in a test must use the
// same one. The yes/no answers, pedigrees and tag sets are checked on the same kinds of graph as
// the raw searches.
constexpr JWTypeFlags kTrustedExport = kJWTypeFlagTrusted | kJWTypeFlagExported;

// The texts of a set, sorted.
std::vector<std::string> texts(KRSetRef set) {
  // A null set comes out as an empty vector, the same as an empty set. A test that cares about the
  // difference has to compare the pointer with nullptr itself.
  std::vector<std::string> out;
  if (!set) return out;
  // The buffer must be sized before KRSetGetValues fills it. It holds borrowed pointers, valid
  // while the set lives, so the texts are copied out.
  std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(set)));
  KRSetGetValues(set, values.data());
  for (const void* value : values) out.emplace_back(kr::utf8(static_cast<KRStringRef>(value)));
  // A set has no order to rely on, so the texts are put in byte order; expected lists must be
  // written in that order too.
  std::sort(out.begin(), out.end());
  return out;
}

// Makes the strings first and the set from raw pointers to them. The caller owns the result.
kr::Ref<KRSetRef> setOf(std::initializer_list<const char*> identifiers) {
  std::vector<kr::Ref<KRStringRef>> owned;
  std::vector<const void*> values;
  for (const char* identifier : identifiers) {
    owned.push_back(str(identifier));
    // Taken from the reference just stored: growing the vector moves the references but not the
    // strings, so earlier pointers stay good.
    values.push_back(owned.back().get());
  }
  // The owned references go away on return, so the set has to hold its own; hence the type
  // callbacks rather than none.
  return kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// The visits of a search: "identifier@depth" in order.
std::vector<std::string> visits(TypeDatabase& db, JWTypeID start, int64_t limit, bool descendants) {
  // Filled in callback order, so comparing the vector checks the order of the walk as well as its
  // members.
  std::vector<std::string> seen;
  // Leaves the stop flag alone, so a search runs until it is exhausted or reaches the limit.
  auto record = [&](JWTypeID unit, const _JWTypeData*, int64_t depth, bool*) {
    seen.push_back(db.identifierOf(unit) + "@" + std::to_string(depth));
  };
  // The search's own result is dropped; the tests that check it call the search functions
  // directly.
  if (descendants)
    (void)_JWTypeSearchConformingTypesWithBlock(db, start, limit, nullptr, record);
  else
    (void)_JWTypeSearchConformsToTypesWithBlock(db, start, limit, nullptr, record);
  return seen;
}

}  // namespace

TEST(TypeConformance, TheAncestorsSearch) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // base ← left, right (both conform to base); diamond conforms to left and
  // right; self names itself; orphan's only parent is undeclared.
  (void)db.declare(declaration("org.sample.base"), kTrustedExport, app);
  (void)db.declare(declaration("org.sample.left", {"org.sample.base"}), kTrustedExport, app);
  (void)db.declare(declaration("org.sample.right", {"org.sample.base"}), kTrustedExport, app);
  // The order of the parents matters: left is named first, so base is reached through left at
  // depth 2 before right is visited at depth 1.
  const JWTypeID diamond =
      db.declare(declaration("org.sample.diamond", {"org.sample.left", "org.sample.right"}), kTrustedExport, app);
  // A cycle of length one: the walk must not visit the type again when it meets it as its own
  // parent.
  const JWTypeID self = db.declare(declaration("org.sample.self", {"org.sample.self", "org.sample.base"}),
                                   kTrustedExport, app);
  const JWTypeID orphan = db.declare(declaration("org.sample.orphan", {"org.sample.undeclared"}), kTrustedExport, app);

  // The shared ancestor once, on the first parent's path.
  EXPECT_EQ(visits(db, diamond, -1, false),
            (std::vector<std::string>{"org.sample.diamond@0", "org.sample.left@1", "org.sample.base@2",
                                      "org.sample.right@1"}));
  // Self appears once, at depth 0, although it is also its own first parent; base still follows at
  // depth 1.
  EXPECT_EQ(visits(db, self, -1, false), (std::vector<std::string>{"org.sample.self@0", "org.sample.base@1"}));
  EXPECT_EQ(visits(db, orphan, -1, false), std::vector<std::string>{"org.sample.orphan@0"});
  // The limit is inclusive: with 1, left and right at depth 1 are visited and base at depth 2 is
  // cut. With 0 just the start remains.
  EXPECT_EQ(visits(db, diamond, 1, false),
            (std::vector<std::string>{"org.sample.diamond@0", "org.sample.left@1", "org.sample.right@1"}));
  EXPECT_EQ(visits(db, diamond, 0, false), std::vector<std::string>{"org.sample.diamond@0"});
  // When the start has no unit there is no visit, not even one at depth 0.
  EXPECT_EQ(visits(db, 0x7FFFFFFC, -1, false), std::vector<std::string>{});

  EXPECT_TRUE(_JWTypeConformsTo(db, diamond, db.active("org.sample.base")));
  // A type conforms to itself, which matches the start being visited at depth 0.
  EXPECT_TRUE(_JWTypeConformsTo(db, diamond, diamond));
  EXPECT_FALSE(_JWTypeConformsTo(db, db.active("org.sample.base"), diamond));
  // The undeclared parent leads nowhere, so the walk from orphan ends at orphan.
  EXPECT_FALSE(_JWTypeConformsTo(db, orphan, db.active("org.sample.base")));
  // Cached answers stay the same.
  EXPECT_TRUE(_JWTypeConformsTo(db, diamond, db.active("org.sample.base")));
  EXPECT_FALSE(_JWTypeConformsTo(db, db.active("org.sample.base"), diamond));

  // A search ends where the callback says so, with that type.
  JWTypeID found = 0;
  // A named variable, because the search takes the address of the value to compare with.
  const JWTypeID right = db.active("org.sample.right");
  // Going up, both the returned unit and the id written to found are those of the match, here
  // right and not the start, diamond. The descendants search differs.
  EXPECT_EQ(_JWTypeSearchConformsToTypes(db, diamond, _JWTypeSearchEqual, const_cast<JWTypeID*>(&right), &found),
            db.unit(right));
  EXPECT_EQ(found, right);
}

TEST(TypeConformance, TheDepthLimit) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // t0 ← t1 ← … ← t40: each conforms to the one before.
  (void)db.declare(declaration("org.chain.t0"), kTrustedExport, app);
  // Runs upwards so that every parent is declared before the type that names it; with t0 this
  // makes 41 types.
  for (int i = 1; i <= 40; ++i)
    (void)db.declare(declaration("org.chain.t" + std::to_string(i), {"org.chain.t" + std::to_string(i - 1)}),
                     kTrustedExport, app);
  const JWTypeID top = db.active("org.chain.t40");
  EXPECT_TRUE(_JWTypeConformsTo(db, top, db.active("org.chain.t8")));   // 32 steps up
  EXPECT_FALSE(_JWTypeConformsTo(db, top, db.active("org.chain.t7")));  // 33: beyond the limit
  // A limit of -1 stops at the same 32 steps: depths 0 to 32, t40 down to t8, are 33 visits.
  EXPECT_EQ(visits(db, top, -1, false).size(), 33u);
  // An explicit large limit lifts that bound: from t0 the walk reaches t40 at depth 40, which is
  // 41 visits with the start.
  EXPECT_EQ(visits(db, db.active("org.chain.t0"), 0x7FFFFFFFFFFFFFFF, true).size(), 41u);
}

TEST(TypeConformance, ALongChainIsWalkedWithoutRecursion) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  (void)db.declare(declaration("org.deep.t0"), kTrustedExport, app);
  // Deep enough that a walk nesting one call per level would put thousands of frames on the stack.
  const int length = 5000;
  for (int i = 1; i <= length; ++i)
    (void)db.declare(declaration("org.deep.t" + std::to_string(i), {"org.deep.t" + std::to_string(i - 1)}),
                     kTrustedExport, app);
  // One visit per type, t0 to t5000, so 5001; a walk cut short by a depth bound would give fewer.
  EXPECT_EQ(visits(db, db.active("org.deep.t0"), 0x7FFFFFFFFFFFFFFF, true).size(), size_t(length + 1));
}

TEST(TypeConformance, TheDescendantsSearchSeesActiveDeclarationsOnly) {
  TypeDatabase db;
  const QBBundleID app = db.addBundle();
  // A second bundle, so that two declarations of one identifier can compete.
  const QBBundleID other = db.addBundle();
  const JWTypeID base = db.declare(declaration("org.sample.base"), kTrustedExport, app);
  (void)db.declare(declaration("org.sample.kid", {"org.sample.base"}), kTrustedExport, app);
  (void)db.declare(declaration("org.sample.grandkid", {"org.sample.kid"}), kTrustedExport, app);
  // An inactive declaration that names base is no descendant.
  (void)db.declare(declaration("org.sample.contested", {"org.sample.kid"}), kTrustedExport, app);
  // Lacks the trusted flag that the first declaration of this identifier carries, and comes
  // second.
  const JWTypeID loser = db.declare(declaration("org.sample.contested", {"org.sample.base"}), kJWTypeFlagExported, other);
  // Must hold before going on: if this declaration were active, the depths expected below would be
  // wrong for another reason.
  ASSERT_FALSE(db.flags(loser) & kJWTypeFlagActive);
  // Contested is found at depth 2 through kid, the parent its active declaration names. Had the
  // inactive one counted, it would show up at depth 1 under base.
  EXPECT_EQ(visits(db, base, -1, true),
            (std::vector<std::string>{"org.sample.base@0", "org.sample.kid@1", "org.sample.grandkid@2",
                                      "org.sample.contested@2"}));
  EXPECT_EQ(visits(db, base, 1, true), (std::vector<std::string>{"org.sample.base@0", "org.sample.kid@1"}));
  // The result is the start when the callback ended it anywhere.
  const JWTypeID grandkid = db.active("org.sample.grandkid");
  JWTypeID out = 0;
  // Grandkid is what matches, two levels down, yet both the returned unit and out name base. A
  // caller who needs the matching type must record it in the callback.
  EXPECT_EQ(_JWTypeSearchConformingTypes(db, base, _JWTypeSearchEqual, const_cast<JWTypeID*>(&grandkid), &out),
            db.unit(base));
  EXPECT_EQ(out, base);
  JWTypeID absent = 0x7FFFFFFC;
  // No match gives null, and the out pointer may be null too.
  EXPECT_EQ(_JWTypeSearchConformingTypes(db, base, _JWTypeSearchEqual, &absent, nullptr), nullptr);
}

TEST(TypeConformance, Identifiers) {
  TypeDatabase db(defaultSessionKey());
  (void)db.loadPellmark();
  // Without the database.
  EXPECT_TRUE(JWTypeConformsTo(KRSTR("Public.Data"), KRSTR("public.data")));
  // A null on either side is answered with false.
  EXPECT_FALSE(JWTypeConformsTo(nullptr, KRSTR("public.data")));
  EXPECT_FALSE(JWTypeConformsTo(KRSTR("public.data"), nullptr));
  // The calls below take identifiers and no database, so the scope has to be in place first. It is
  // declared after db and therefore ends before it.
  LocalDatabaseScope local(db);
  struct Case {
    const char* a;
    const char* b;
    bool conforms;
  };
  // The pairs cover both directions of one link, undeclared names on either side, and two tag
  // classes of which one conforms to case-insensitive text and the other does not.
  const Case cases[] = {
      {"public.plain-text", "public.data", true},
      {"public.jpeg", "public.image", true},
      {"public.image", "public.jpeg", false},
      {"org.sample.undeclared", "org.sample.other", false},
      {"public.plain-text", "org.sample.undeclared", false},
      {"com.orvane.application-bundle", "com.orvane.package", true},
      {"public.filename-extension", "public.case-insensitive-text", true},
      {"com.orvane.ostype", "public.case-insensitive-text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " → " + c.b);
    EXPECT_EQ(bool(JWTypeConformsTo(str(c.a).get(), str(c.b).get())), c.conforms);
  }
  // A dynamic identifier conforms to its parents and theirs.
  kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("zzq"), KRSTR("public.plain-text"), true));
  // Reached in two steps: the dynamic identifier names public.plain-text as its parent, and that
  // type's declaration leads on to public.text.
  EXPECT_TRUE(JWTypeConformsTo(dynamic.get(), KRSTR("public.text")));
  EXPECT_TRUE(JWTypeConformsTo(dynamic.get(), KRSTR("public.plain-text")));
  EXPECT_FALSE(JWTypeConformsTo(dynamic.get(), KRSTR("public.image")));
}

TEST(TypeConformance, Pedigrees) {
  TypeDatabase db;
  (void)db.loadPellmark();
  // Built with the plain constructor and not kr::adopt, since db keeps its own reference to the
  // database.
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  // Looked up in capitals, while the pedigree below holds the lower-case text.
  const JWTypeID jpeg = db.active("PUBLIC.JPEG");
  kr::Ref<KRSetRef> pedigree = kr::adopt(_JWTypeGetPedigreeInternal(&context, jpeg, db.unit(jpeg)));
  EXPECT_EQ(texts(pedigree.get()),
            (std::vector<std::string>{"public.content", "public.data", "public.image", "public.item", "public.jpeg"}));
  // A dynamic identifier: itself, and its parent's pedigree.
  kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("zzq"), KRSTR("public.data"), true));
  kr::Ref<KRSetRef> dynamicPedigree = kr::adopt(_JWDynamicGetPedigree(&context, dynamic.get()));
  // The dynamic identifier is listed first because its text sorts before "public.data"; the
  // comparison is on sorted texts.
  EXPECT_EQ(texts(dynamicPedigree.get()),
            (std::vector<std::string>{std::string(kr::utf8(dynamic.get())), "public.data", "public.item"}));
  // A dynamic parent brings its own pedigree; an undeclared valid parent
  // itself; an invalid one nothing.
  kr::Ref<KRStringRef> nested = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("com.orvane.ostype"), KRSTR("ZZZZ"), dynamic.get(), false));
  kr::Ref<KRSetRef> nestedPedigree = kr::adopt(_JWDynamicGetPedigree(&context, nested.get()));
  // The four are nested itself, its parent dynamic, and that parent's public.data and public.item.
  EXPECT_EQ(texts(nestedPedigree.get()).size(), 4u);
  kr::Ref<KRStringRef> undeclared = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("qq"), KRSTR("org.sample.nowhere"), true));
  kr::Ref<KRSetRef> undeclaredPedigree = kr::adopt(_JWDynamicGetPedigree(&context, undeclared.get()));
  EXPECT_EQ(texts(undeclaredPedigree.get()),
            (std::vector<std::string>{std::string(kr::utf8(undeclared.get())), "org.sample.nowhere"}));
  // Without a context there is no pedigree at all, not a set with just the identifier.
  EXPECT_EQ(_JWDynamicGetPedigree(nullptr, dynamic.get()), nullptr);
}

TEST(TypeConformance, RelatedTypeSets) {
  TypeDatabase db;
  (void)db.loadPellmark();
  const QBBundleID app = db.addBundle();
  const QBBundleID other = db.addBundle();
  // Two declarations of one identifier: the active one conforms to
  // public.text, the other to public.image.
  (void)db.declare(declaration("org.sample.two-faced", {"public.text"}), kTrustedExport, app);
  (void)db.declare(declaration("org.sample.two-faced", {"public.image"}), kJWTypeFlagExported, other);
  kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("zzq"), KRSTR("public.folder"), true));

  struct Case {
    const char* name;
    std::vector<const char*> identifiers;
    bool allDeclarations;
    std::vector<std::string> conformsTo;
  };
  // The first two cases differ in the flag: with all declarations, public.image from the inactive
  // one joins the ancestors of public.text. The second also asks in capitals and gets the
  // lower-case text back. An undeclared identifier still comes back as itself.
  const std::vector<Case> cases = {
      {"active only", {"org.sample.two-faced"}, false,
       {"org.sample.two-faced", "public.content", "public.data", "public.item", "public.text"}},
      {"all declarations", {"ORG.SAMPLE.TWO-FACED"}, true,
       {"org.sample.two-faced", "public.content", "public.data", "public.image", "public.item", "public.text"}},
      {"undeclared", {"org.sample.undeclared"}, false, {"org.sample.undeclared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the strings alive until the set has been made from the raw pointers.
    std::vector<kr::Ref<KRStringRef>> owned;
    std::vector<const void*> values;
    for (const char* identifier : c.identifiers) {
      owned.push_back(str(identifier));
      values.push_back(owned.back().get());
    }
    kr::Ref<KRSetRef> identifiers =
        kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
    kr::Ref<KRMutableSetRef> related =
        kr::adopt(_JWTypeSetCopyConformsToTypeSet(db, identifiers.get(), c.allDeclarations));
    EXPECT_EQ(texts(related.get()), c.conformsTo);
  }
  // A dynamic identifier contributes its parents' ancestors, not itself.
  const void* one[] = {dynamic.get()};
  kr::Ref<KRSetRef> dynamicSet = kr::adopt(KRSetCreate(nullptr, one, 1, &kKRTypeSetCallBacks));
  kr::Ref<KRMutableSetRef> ancestors = kr::adopt(_JWTypeSetCopyConformsToTypeSet(db, dynamicSet.get(), false));
  // Here public.folder, the parent, is in the result but the dynamic identifier is not, unlike in
  // its pedigree, which starts with itself.
  EXPECT_EQ(texts(ancestors.get()),
            (std::vector<std::string>{"public.directory", "public.folder", "public.item"}));
  // Descendants: each declared identifier is in its own result.
  kr::Ref<KRMutableSetRef> images = kr::adopt(_JWTypeSetCopyConformingTypeSet(db, setOf({"public.image"}).get(), false));
  // Checked by membership and not as a whole list, so further image types in the loaded
  // declarations do not break the test.
  const std::vector<std::string> imageTypes = texts(images.get());
  EXPECT_TRUE(std::count(imageTypes.begin(), imageTypes.end(), "public.image"));
  EXPECT_TRUE(std::count(imageTypes.begin(), imageTypes.end(), "public.png"));
  EXPECT_FALSE(std::count(imageTypes.begin(), imageTypes.end(), "org.sample.two-faced"));  // inactive declaration
  // The set compares without case.
  EXPECT_TRUE(KRSetContainsValue(images.get(), KRSTR("PUBLIC.PNG")));
}

TEST(TypeConformance, TagSets) {
  TypeDatabase db(defaultSessionKey());
  (void)db.loadPellmark();
  LocalDatabaseScope local(db);
  kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("zzq"), KRSTR("public.data"), true));
  // A mix on purpose: two declared types, a dynamic one that carries its tag in itself, and an
  // undeclared one that adds no tag.
  std::vector<const void*> values = {KRSTR("public.jpeg"), KRSTR("public.html"), dynamic.get(),
                                     KRSTR("org.sample.undeclared")};
  kr::Ref<KRSetRef> identifiers =
      kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
  // The tag class is given in mixed case and is still matched.
  kr::Ref<KRMutableSetRef> extensions =
      kr::adopt(_JWTypeSetCopyTagSet(db, identifiers.get(), KRSTR("Public.Filename-Extension")));
  // The tags of the types are merged into one set; zzq comes from the dynamic identifier, which no
  // declaration lists.
  EXPECT_EQ(texts(extensions.get()), (std::vector<std::string>{"htm", "html", "jpe", "jpeg", "jpg", "shtml", "zzq"}));
  EXPECT_TRUE(KRSetContainsValue(extensions.get(), KRSTR("JPG")));  // a case-insensitive class
  kr::Ref<KRMutableSetRef> codes = kr::adopt(_JWTypeSetCopyTagSet(db, identifiers.get(), KRSTR("com.orvane.ostype")));
  // The dynamic identifier's tag is of the other class, so it is left out here.
  EXPECT_EQ(texts(codes.get()), std::vector<std::string>{"JPEG"});
  // How the set compares depends on the tag class: JPG was found among the extensions, but jpeg
  // does not match JPEG here.
  EXPECT_FALSE(KRSetContainsValue(codes.get(), KRSTR("jpeg")));
  // Types without tags of the class give no set at all.
  EXPECT_EQ(_JWTypeSetCopyTagSet(db, setOf({"public.item", "public.content"}).get(), KRSTR("public.mime-type")),
            nullptr);
}
