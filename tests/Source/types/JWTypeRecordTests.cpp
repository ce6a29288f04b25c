// Type records over the built-in types in a scratch database that the
// default service domain's contexts open: the factories, the answers of the
// three record classes, related types, persistent identifiers, secure coding
// and equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "base/ZKRBuf.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/types/TypeTestSupport.h"
#include "records/QBRecordFactories.h"
#include "types/JWDeclaredTypeRecord.h"
#include "types/JWDynamicTypeRecord.h"
#include "types/JWNeighbourServices.h"
#include "filesystem/FSNode.h"
#include "Platform/TestSupport.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"

using namespace typestest;

namespace {

// A missing string becomes the visible text "<nil>", so a failed comparison prints both sides
// instead of reading through a null pointer.
std::string textOf(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
std::string textOf(const kr::Ref<KRStringRef>& s) { return textOf(s.get()); }

// A set has no order of its own, so the texts are sorted before they are compared with a literal
// list. A null set and an empty one both give an empty vector.
std::vector<std::string> sorted(KRSetRef set) {
  std::vector<std::string> out;
  std::vector<const void*> values(size_t(set ? KRSetGetCount(set) : 0));
  // The vector's size comes from the set's count, or 0 for a null set, so this one test covers
  // both the null set and the empty one.
  if (!values.empty()) KRSetGetValues(set, values.data());
  for (const void* v : values) out.push_back(textOf(static_cast<KRStringRef>(v)));
  std::sort(out.begin(), out.end());
  return out;
}
// Keeps the set's own order, because the order of parent types is part of what the tests check.
// Null gives an empty vector, so a caller that takes front() needs a type with at least one
// parent.
std::vector<std::string> listed(KROrderedSetRef set) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = set ? KROrderedSetGetCount(set) : 0; i < n; ++i)
    out.push_back(textOf(static_cast<KRStringRef>(KROrderedSetGetValueAtIndex(set, i))));
  return out;
}
// Shifts only the letters a to z and leaves digits, dots and hyphens as they are:
// "org.sample.undeclared" becomes "ORG.SAMPLE.UNDECLARED". It serves to show that identifiers
// match whatever their case.
kr::Ref<KRStringRef> upperCaseCopy(const char* text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return str(upper);
}
// Gives the runtime class of the record, which the static type JWTypeRecord hides. Null gives
// "<nil>", so a table of cases can expect "no record" in the same column as a class name.
std::string className(const kr::Ref<JWTypeRecord>& record) {
  return record ? std::string(kr::utf8(record->rzClass()->nameString())) : std::string("<nil>");
}

// The built-in types, an application declaring two types of its own and a
// bundle of a class that declares nothing normally, in the database that
// contexts of the default service domain open.
class TypeRecordTest : public ::testing::Test {
 protected:
  // The bundles are added before the declarations, since declare() needs the unit of the bundle
  // that owns the type.
  TypeRecordTest() : db_(defaultSessionKey()) {
    pellmark_ = db_.loadPellmark();
    app_ = db_.addBundle(kQBBundleClassApplication, "org.sample.app");
    (void)db_.declare(declaration("org.sample.doc", {"public.data", "public.content"}, {extensions({"sdoc"})},
                                  {{"JWTypeReferenceURL", KRSTR("https://example.org/doc")}})
                          .get(),
                      kJWTypeFlagExported | kJWTypeFlagTrusted, app_);
    // A framework rather than an application, so that a test can ask for the declaring bundle
    // record of a type whose bundle is neither the built-in one nor an application.
    odd_ = db_.addBundle(kQBBundleClassFramework, "org.sample.framework");
    (void)db_.declare(declaration("org.sample.odd", {"public.data"}).get(), kJWTypeFlagExported, odd_);
    // byIdentifier() and most factories in these tests pass no context, so it is this scope that
    // leads them to db_. It must stay in place while a test runs.
    local_ = std::make_unique<LocalDatabaseScope>(db_);
    // For the calls that take a context explicitly, such as _declaredRecord() and
    // _typeRecordWithContext(). It refers to the same database as the scope above, so both ways
    // see the same units.
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }

  // The strict lookup: an identifier that is neither declared nor dynamic gives null. Tests that
  // dereference the result at once do so with identifiers that the fixture or the test itself has
  // declared, or with built-in or dynamic ones.
  kr::Ref<JWTypeRecord> byIdentifier(const char* identifier) {
    return JWTypeRecord::typeRecordWithIdentifier(str(identifier).get());
  }
  // The check is an EXPECT because the fatal ASSERT macros need a function that returns void.
  // After a failure the null data still goes back to the caller.
  kr::Ref<KRDataRef> archive(const JWTypeRecord& record) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
    EXPECT_TRUE(data);
    return data;
  }
  // Passes the whole list of record classes, so one helper decodes declared, dynamic and
  // undeclared records alike. Data that cannot be decoded gives null, which the test of a
  // malformed archive relies on.
  kr::Ref<JWTypeRecord> unarchive(KRDataRef data) {
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> object =
        RZKeyedUnarchiver::unarchivedObjectOfClasses(_JWTypeRecordGetClasses(), data, &error);
    // The kind is checked before the static_cast below, which would not notice an object of
    // another class. Both failures, nothing decoded and a wrong class, end in the same null.
    if (!object || !rz::isKindOf(object.get(), JWTypeRecord::staticClass())) return nullptr;
    // The unarchiver hands back a const object while the tests hold records through a non-const
    // reference, hence the const_cast.
    return kr::Ref<JWTypeRecord>(const_cast<JWTypeRecord*>(static_cast<const JWTypeRecord*>(object.get())));
  }

  // The order of the members matters on teardown. They are destroyed in reverse, so context_ lets
  // go of the database first, then the scope ends, and db_ goes last.
  TypeDatabase db_;
  QBBundleID pellmark_ = 0, app_ = 0, odd_ = 0;
  std::unique_ptr<LocalDatabaseScope> local_;
  QBContext context_;
};

TEST_F(TypeRecordTest, FactoriesByIdentifier) {
  struct Case {
    const char* identifier;
    bool allowUndeclared;
    const char* cls;
    const char* answered;  // the record's identifier
  };
  // Lookup ignores case, and a declared record answers with the declared spelling: "PUBLIC.Jpeg"
  // gives "public.jpeg". An undeclared record has no declaration to take a spelling from and keeps
  // the caller's, capital N included. A dynamic identifier needs no declaration, so both factories
  // give the same class for it.
  const Case cases[] = {
      {"public.jpeg", false, "_JWDeclaredTypeRecord", "public.jpeg"},
      {"PUBLIC.Jpeg", false, "_JWDeclaredTypeRecord", "public.jpeg"},
      {"org.sample.nothing", false, "<nil>", ""},
      {"org.sample.Nothing", true, "_JWUndeclaredTypeRecord", "org.sample.Nothing"},
      {"dyn.age80q55t", false, "_JWDynamicTypeRecord", "dyn.age80q55t"},
      {"dyn.age80q55t", true, "_JWDynamicTypeRecord", "dyn.age80q55t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    kr::Ref<JWTypeRecord> record =
        c.allowUndeclared ? JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(str(c.identifier).get())
                          : byIdentifier(c.identifier);
    EXPECT_EQ(className(record), c.cls);
    // One case expects no record. Skipping the identifier then hides nothing, since a record that
    // is missing by mistake has already failed the class comparison as "<nil>" against a real
    // name.
    if (record) {
      EXPECT_EQ(textOf(record->identifier()), c.answered);
    }
  }

  // A collection: identifiers without a record are left out.
  const void* identifiers[] = {KRSTR("public.data"), KRSTR("org.sample.nothing"), KRSTR("dyn.age80q55t")};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, identifiers, 3, &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> records = JWTypeRecord::typeRecordsWithIdentifiers(list.get());
  // Three identifiers go in and two records come out, those of public.data and the dynamic type.
  // The lookup after it shows that the absent one is the undeclared identifier, which the count
  // alone would not tell.
  EXPECT_EQ(KRDictionaryGetCount(records.get()), 2);
  EXPECT_FALSE(KRDictionaryGetValue(records.get(), KRSTR("org.sample.nothing")));
}

TEST_F(TypeRecordTest, FactoriesByTag) {
  const KRStringRef ext = KRSTR("public.filename-extension");
  struct Case {
    const char* tag;
    const char* conformingTo;  // null: any
    const char* cls;
    const char* identifierOrParent;  // the declared identifier, or the dynamic record's parent
  };
  // The constraint decides between a declared and a dynamic record. "jpg" under public.image finds
  // public.jpeg, which conforms to it. Under public.text the same tag finds no conforming
  // declaration, so a dynamic type is made with public.text as its parent. Tags match whatever
  // their case, as "JPG" shows.
  const Case cases[] = {
      {"jpg", nullptr, "_JWDeclaredTypeRecord", "public.jpeg"},
      {"JPG", "public.image", "_JWDeclaredTypeRecord", "public.jpeg"},
      {"jpg", "public.text", "_JWDynamicTypeRecord", "public.text"},
      {"zzz", "public.data", "_JWDynamicTypeRecord", "public.data"},
      // An undeclared constraint skips the tag lookup.
      {"jpg", "org.sample.undeclared", "_JWDynamicTypeRecord", "org.sample.undeclared"},
      // A declared extension with appended randomness under data is data.
      {"jpg-x7Kq2mZ9", "public.data", "_JWDeclaredTypeRecord", "public.data"},
      {"jpg-x7Kq2mZ9", "public.image", "_JWDynamicTypeRecord", "public.image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " under " + (c.conformingTo ? c.conformingTo : "anything"));
    kr::Ref<JWTypeRecord> record =
        JWTypeRecord::typeRecordWithTag(str(c.tag).get(), ext, c.conformingTo ? str(c.conformingTo).get() : nullptr);
    // Fatal, because the next line dereferences the record. A null record shows up here as
    // "<nil>".
    ASSERT_EQ(className(record), c.cls);
    if (record->isDynamic()) {
      // The identifier of a dynamic type is generated, so the table names its parent instead.
      // Comparing the whole list also shows that the constraint is the single parent.
      EXPECT_EQ(listed(record->parentTypeIdentifiers().get()), std::vector<std::string>{c.identifierOrParent});
    } else {
      EXPECT_EQ(textOf(record->identifier()), c.identifierOrParent);
    }
  }

  // Lists: the active declarations best first, else the fallback alone; an
  // undeclared constraint gives none.
  kr::Ref<KRArrayRef> jpegs = JWTypeRecord::typeRecordsWithTag(KRSTR("jpg"), ext);
  // The count is asserted first because the next check reads element 0.
  ASSERT_GE(KRArrayGetCount(jpegs.get()), 1);
  EXPECT_EQ(textOf(static_cast<const JWTypeRecord*>(KRArrayGetValueAtIndex(jpegs.get(), 0))->identifier()),
            "public.jpeg");
  for (KRIndex i = 0; i < KRArrayGetCount(jpegs.get()); ++i)
    EXPECT_TRUE(static_cast<const JWTypeRecord*>(KRArrayGetValueAtIndex(jpegs.get(), i))->isActive());
  kr::Ref<KRArrayRef> unknown = JWTypeRecord::typeRecordsWithTag(KRSTR("zzz"), ext, KRSTR("public.data"));
  ASSERT_EQ(KRArrayGetCount(unknown.get()), 1);
  EXPECT_TRUE(static_cast<const JWTypeRecord*>(KRArrayGetValueAtIndex(unknown.get(), 0))->isDynamic());
  // Here the list factory and the single one differ: with the same tag and constraint,
  // typeRecordWithTag() above gives a dynamic record, while this one gives null.
  EXPECT_FALSE(JWTypeRecord::typeRecordsWithTag(KRSTR("jpg"), ext, KRSTR("org.sample.undeclared")));

  // An imported type's files get the type that owns its first extension.
  kr::Ref<JWTypeRecord> imported =
      JWTypeRecord::typeRecordForImportedTypeWithIdentifier(KRSTR("public.jpeg"), KRSTR("public.image"));
  // The first extension of public.jpeg is "jpg", and the type that owns "jpg" is public.jpeg
  // again, so the answer comes back to the identifier it began with. An identifier without a
  // declaration has no extension to follow and gives null.
  ASSERT_TRUE(imported);
  EXPECT_EQ(textOf(imported->identifier()), "public.jpeg");
  EXPECT_FALSE(JWTypeRecord::typeRecordForImportedTypeWithIdentifier(KRSTR("org.sample.nothing")));
}

TEST_F(TypeRecordTest, DeclaredRecordAnswers) {
  kr::Ref<JWTypeRecord> jpeg = byIdentifier("public.jpeg");
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->isDeclared() && jpeg->isActive() && jpeg->isCoreType() && jpeg->isExported() &&
              jpeg->isInPublicDomain());
  EXPECT_FALSE(jpeg->isDynamic() || jpeg->isImported() || jpeg->isWildcard());
  EXPECT_EQ(listed(jpeg->parentTypeIdentifiers().get()), std::vector<std::string>{"public.image"});
  // This set includes the type itself, unlike enumeratePedigree(), which reports ancestors without
  // it. Code that moves from one to the other has to allow for that.
  kr::Ref<KRSetRef> pedigree = jpeg->pedigree();
  for (const char* ancestor : {"public.jpeg", "public.image", "public.data", "public.item"})
    EXPECT_TRUE(KRSetContainsValue(pedigree.get(), str(ancestor).get())) << ancestor;
  EXPECT_EQ(textOf(jpeg->preferredTagOfClass(KRSTR("public.filename-extension"))), "jpg");
  EXPECT_EQ(textOf(jpeg->preferredTagOfClass(KRSTR("public.mime-type"))), "image/jpeg");
  EXPECT_FALSE(jpeg->preferredTagOfClass(KRSTR("org.sample.no-class")));
  // Conformance follows the whole chain of ancestors, while the child test looks at direct
  // parents. For public.jpeg, public.image passes both, but public.data, two steps up, is in the
  // pedigree and still fails isChildOfTypeIdentifier(). Both compare identifiers without regard to
  // case.
  EXPECT_TRUE(jpeg->conformsToTypeIdentifier(KRSTR("Public.Image")));
  EXPECT_FALSE(jpeg->conformsToTypeIdentifier(KRSTR("public.text")));
  EXPECT_TRUE(jpeg->isChildOfTypeIdentifier(KRSTR("PUBLIC.image")));
  EXPECT_FALSE(jpeg->isChildOfTypeIdentifier(KRSTR("public.data")));
  kr::Ref<JWTypeRecord> image = byIdentifier("public.image");
  // The same relation read from the other end: the parent must list public.jpeg among its
  // children, not just the child name its parent.
  EXPECT_TRUE(KRSetContainsValue(image->childTypeIdentifiers().get(), KRSTR("public.jpeg")));
  EXPECT_TRUE(jpeg->conformsToTypeRecord(image.get()));

  // The declaration: only the keys the unit has.
  struct Keys {
    const char* identifier;
    std::vector<const char*> present, absent;
  };
  // A field that the unit does not set must leave its key out of the dictionary altogether.
  // public.item has no parents and no tags, so those two keys are absent, and org.sample.doc has a
  // reference URL because the fixture declares one.
  const Keys keys[] = {
      {"public.jpeg",
       {"JWTypeIdentifier", "JWTypeTagSpecification", "JWTypeConformsTo"},
       {"JWTypeVersion", "JWTypeReferenceURL", "JWTypeIsWildcard"}},
      {"public.item", {"JWTypeIdentifier", "JWTypeIsWildcard"}, {"JWTypeConformsTo", "JWTypeTagSpecification"}},
      {"org.sample.doc", {"JWTypeReferenceURL", "JWTypeConformsTo"}, {"JWTypeIsWildcard"}},
  };
  for (const Keys& k : keys) {
    SCOPED_TRACE(k.identifier);
    kr::Ref<KRDictionaryRef> d = byIdentifier(k.identifier)->declaration()->_expensiveDictionaryRepresentation();
    for (const char* key : k.present) EXPECT_TRUE(KRDictionaryGetValue(d.get(), str(key).get())) << key;
    for (const char* key : k.absent) EXPECT_FALSE(KRDictionaryGetValue(d.get(), str(key).get())) << key;
  }
  kr::Ref<JWTypeRecord> doc = byIdentifier("org.sample.doc");
  EXPECT_TRUE(byIdentifier("public.item")->isWildcard());
  ASSERT_TRUE(doc->referenceURL());
  EXPECT_EQ(textOf(KRURLGetString(doc->referenceURL().get())), "https://example.org/doc");
  // The parents come back in the order of the declaration, not sorted: public.data was declared
  // before public.content.
  EXPECT_EQ(listed(doc->parentTypeIdentifiers().get()), (std::vector<std::string>{"public.data", "public.content"}));
}

TEST_F(TypeRecordTest, DeclaringBundlesThroughTheRecordsFactories) {
  // Static, so that the lambdas below can use them without capturing anything. Statics outlive the
  // fixture, which is why the end of the test clears them.
  static kr::Ref<QBRecord> gPellmark, gApplication;
  // Stand-ins for the bundle and application records: records of the type
  // table itself, told apart by the unit.
  gPellmark = kr::Ref<QBRecord>(JWTypeRecord::_declaredRecord(&context_, db_.active("public.item")).get());
  gApplication = kr::Ref<QBRecord>(JWTypeRecord::_declaredRecord(&context_, db_.active("public.data")).get());
  Quaybell::RecordFactories fakes;
  fakes.pellmarkBundleRecord = []() { return gPellmark; };
  fakes.applicationRecord = [](QBContext*, VXStoreUnitID, const QBBundleData*) { return gApplication; };
  // The replacements are in force for the rest of this scope, so each lookup below must come after
  // this line.
  qbtest::ScopedHooks<Quaybell::RecordFactories> installed(fakes);

  // The pointers are compared, not the contents, so each check shows which factory answered. The
  // class of the declaring bundle makes the choice: the built-in types go to the pellmark factory,
  // and a type of an application goes to the application factory.
  EXPECT_EQ(byIdentifier("public.jpeg")->declaringBundleRecord().get(), gPellmark.get());
  EXPECT_EQ(byIdentifier("org.sample.doc")->declaringBundleRecord().get(), gApplication.get());
  EXPECT_FALSE(byIdentifier("org.sample.odd")->declaringBundleRecord());  // a framework: logged, nil

  // A bundle record that hands the type out answers without a lookup.
  kr::Ref<JWTypeRecord> doc = byIdentifier("org.sample.doc");
  // Without this call the record would answer gApplication, as checked above, so getting gPellmark
  // proves that the handed-over record wins. The cast holds because org.sample.doc is declared.
  // gPellmark stays referenced until after the check, so the pointer remains valid.
  static_cast<const _JWDeclaredTypeRecord&>(*doc).setWeakDeclaringBundleRecord(gPellmark.get());
  EXPECT_EQ(doc->declaringBundleRecord().get(), gPellmark.get());
  // Cleared while the fixture's database still exists, since these records were made from its
  // units and statics would otherwise keep them beyond it.
  gPellmark = nullptr;
  gApplication = nullptr;
}

TEST_F(TypeRecordTest, DynamicAndUndeclaredRecordAnswers) {
  kr::Ref<JWTypeRecord> dynamic =
      JWTypeRecord::typeRecordWithTag(KRSTR("zzz"), KRSTR("public.filename-extension"), KRSTR("public.data"));
  ASSERT_TRUE(dynamic && dynamic->isDynamic());
  EXPECT_FALSE(dynamic->isDeclared() || dynamic->isActive() || dynamic->isInPublicDomain());
  EXPECT_EQ(listed(dynamic->parentTypeIdentifiers().get()), std::vector<std::string>{"public.data"});
  EXPECT_EQ(textOf(dynamic->preferredTagOfClass(KRSTR("public.filename-extension"))), "zzz");
  kr::Ref<KRDictionaryRef> tags = dynamic->tagSpecification()->_expensiveDictionaryRepresentation();
  ASSERT_TRUE(tags);
  // The identifier was made from a single tag, so the specification holds one tag class and
  // nothing inherited from public.data.
  EXPECT_EQ(KRDictionaryGetCount(tags.get()), 1);
  // public.item is not named as a parent. It is reached through public.data, so a dynamic type
  // conforms to the declared ancestors of its parent as well.
  for (const char* ancestor : {"public.data", "PUBLIC.DATA", "public.item"})
    EXPECT_TRUE(dynamic->conformsToTypeIdentifier(str(ancestor).get())) << ancestor;
  EXPECT_FALSE(dynamic->conformsToTypeIdentifier(KRSTR("public.folder")));
  // The set is empty but not null: a dynamic type can answer the question, and the answer is that
  // it has no children.
  EXPECT_TRUE(dynamic->childTypeIdentifiers() && !KRSetGetCount(dynamic->childTypeIdentifiers().get()));
  kr::Ref<KRDictionaryRef> d = dynamic->declaration()->_expensiveDictionaryRepresentation();
  EXPECT_TRUE(KRDictionaryGetValue(d.get(), KRSTR("JWTypeConformsTo")));
  EXPECT_TRUE(KRDictionaryGetValue(d.get(), KRSTR("JWTypeTagSpecification")));
  EXPECT_FALSE(dynamic->_iconURL());

  struct Case {
    const char* identifier;
    bool publicDomain;
  };
  // The public domain test is sensitive to case, unlike the comparison of identifiers: "public."
  // counts and "Public." does not.
  for (const Case& c : {Case{"public.sample-undeclared", true}, Case{"Public.sample-undeclared", false},
                        Case{"org.sample.undeclared", false}}) {
    SCOPED_TRACE(c.identifier);
    kr::Ref<JWTypeRecord> undeclared =
        JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(str(c.identifier).get());
    ASSERT_EQ(className(undeclared), "_JWUndeclaredTypeRecord");
    EXPECT_EQ(undeclared->isInPublicDomain(), c.publicDomain);
    // An undeclared type conforms to its own identifier in any case and to nothing else, not even
    // public.data.
    EXPECT_TRUE(undeclared->conformsToTypeIdentifier(upperCaseCopy(c.identifier).get()));
    EXPECT_FALSE(undeclared->conformsToTypeIdentifier(KRSTR("public.data")));
    EXPECT_TRUE(listed(undeclared->parentTypeIdentifiers().get()).empty());
    EXPECT_FALSE(undeclared->preferredTagOfClass(KRSTR("public.filename-extension")));
    // The pedigree holds one entry, the type itself as the caller spelled it, yet the enumeration
    // below makes no calls, because it leaves the starting type out.
    EXPECT_EQ(sorted(undeclared->pedigree().get()), std::vector<std::string>{c.identifier});
    int calls = 0;
    undeclared->enumeratePedigree([&](const JWTypeRecord*, int64_t, bool*) { ++calls; });
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(TypeRecordTest, RelatedTypes) {
  using Seen = std::vector<std::pair<std::string, int64_t>>;
  // Takes the walk as a pointer to a member function, so parents, pedigree and children share one
  // collector. With stopAfter at 0 the walk runs to its end.
  auto collect = [](const JWTypeRecord& record, void (JWTypeRecord::*walk)(const JWTypeRecord::RelatedTypeBlock&) const,
                    int stopAfter = 0) {
    Seen seen;
    (record.*walk)([&](const JWTypeRecord* related, int64_t degree, bool* stop) {
      seen.emplace_back(textOf(related->identifier()), degree);
      // The entry is stored before the stop is asked for, so stopAfter 1 must give exactly one
      // entry. A walk that ignored the flag would give more.
      if (stopAfter && int(seen.size()) == stopAfter) *stop = true;
    });
    return seen;
  };
  kr::Ref<JWTypeRecord> jpeg = byIdentifier("public.jpeg");
  EXPECT_EQ(collect(*jpeg, &JWTypeRecord::enumerateParentTypes), (Seen{{"public.image", 1}}));
  Seen pedigree = collect(*jpeg, &JWTypeRecord::enumeratePedigree);
  // At least public.image, public.data and public.item. This minimum also gives the stop test
  // below its meaning, since a walk with a single ancestor would end after one entry anyway.
  ASSERT_GE(pedigree.size(), 3u);
  // The nearest ancestor comes first, with degree 1. Degrees grow upwards from the starting type
  // and are negative downwards, so a direct child has -1.
  EXPECT_EQ(pedigree.front(), (std::pair<std::string, int64_t>{"public.image", 1}));
  for (const auto& [identifier, degree] : pedigree) EXPECT_NE(identifier, "public.jpeg");
  EXPECT_EQ(collect(*jpeg, &JWTypeRecord::enumeratePedigree, 1).size(), 1u);
  Seen children = collect(*byIdentifier("public.image"), &JWTypeRecord::enumerateChildTypes);
  // Searched for rather than compared as a whole list, because public.image may have other
  // children among the built-in types.
  EXPECT_NE(std::find(children.begin(), children.end(), std::pair<std::string, int64_t>{"public.jpeg", -1}),
            children.end());

  // A dynamic type has ancestors only: its parent with degree 1, then the
  // parent's ancestors, each once.
  kr::Ref<JWTypeRecord> dynamic =
      JWTypeRecord::typeRecordWithTag(KRSTR("zzz"), KRSTR("public.filename-extension"), KRSTR("public.data"));
  EXPECT_EQ(collect(*dynamic, &JWTypeRecord::enumerateParentTypes), (Seen{{"public.data", 1}}));
  Seen dynamicPedigree = collect(*dynamic, &JWTypeRecord::enumeratePedigree);
  ASSERT_GE(dynamicPedigree.size(), 2u);
  EXPECT_EQ(dynamicPedigree[0], (std::pair<std::string, int64_t>{"public.data", 1}));
  EXPECT_EQ(dynamicPedigree[1].second, 2);
  // After sorting, equal names stand next to each other, so adjacent_find() reaching the end means
  // no ancestor was reported twice, even one that can be reached along several paths.
  std::vector<std::string> names;
  for (const auto& entry : dynamicPedigree) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_TRUE(collect(*dynamic, &JWTypeRecord::enumerateChildTypes).empty());

  // A parent that is itself dynamic is reported as such, and not walked.
  ZKRChars tag{"q", 1}, tagClass{"public.filename-extension", 25};
  kr::Ref<KRStringRef> inner = kr::adopt(_JWTypeCreateDynamicIdentifierForTagCommon(
      KRSTR("public.filename-extension"), KRSTR("inner"), KRSTR("public.data"), true));
  // A copy that has to live as long as the parents array below, which points into its characters.
  const std::string innerText(kr::utf8(inner.get()));
  ZKRChars parents[] = {{innerText.data(), uint32_t(innerText.size())}};
  kr::Ref<KRStringRef> outer = kr::adopt(_JWTypeCreateDynamicIdentifierForFileInfo(&tag, &tagClass, parents, 1));
  kr::Ref<JWTypeRecord> nested = JWTypeRecord::typeRecordWithIdentifier(outer.get());
  Seen nestedSeen = collect(*nested, &JWTypeRecord::enumeratePedigree);
  // The inner type has public.data as its own parent. If the walk went on through the inner type,
  // public.data would follow and there would be more than one entry.
  ASSERT_EQ(nestedSeen.size(), 1u);
  EXPECT_EQ(nestedSeen[0], (std::pair<std::string, int64_t>{innerText, 1}));
}

TEST_F(TypeRecordTest, PersistentIdentifiers) {
  kr::Ref<JWTypeRecord> jpeg = byIdentifier("public.jpeg");
  kr::Ref<JWTypeRecord> dynamic = byIdentifier("dyn.age80q55t");
  kr::Ref<JWTypeRecord> undeclared = JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("org.sample.u"));
  struct Case {
    const JWTypeRecord* record;
    size_t length;
    const char* cls;
  };
  // A declared record needs the 28 fixed bytes alone, as its unit is enough to find it again. The
  // other two have no unit and append their identifier: 28 + 13 = 41 bytes for "dyn.age80q55t" and
  // 28 + 12 = 40 for "org.sample.u".
  const Case cases[] = {
      {jpeg.get(), 28, "_JWDeclaredTypeRecord"},
      {dynamic.get(), 28 + std::strlen("dyn.age80q55t"), "_JWDynamicTypeRecord"},
      {undeclared.get(), 28 + std::strlen("org.sample.u"), "_JWUndeclaredTypeRecord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    kr::Ref<KRDataRef> identifier = c.record->persistentIdentifier();
    ASSERT_TRUE(identifier);
    EXPECT_EQ(size_t(KRDataGetLength(identifier.get())), c.length);
    // No class is passed, so the identifier itself must lead to the right one of the three
    // classes. The checks after it compare that class and the equality with the original record.
    kr::Ref<QBRecord> again = QBRecord::initWithPersistentIdentifier(identifier.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(kr::utf8(again->rzClass()->nameString())), c.cls);
    EXPECT_TRUE(KREqual(again.get(), c.record));
  }

  // Refused: a tail that is not UTF-8, another table's identifier asked of
  // the type records, a unit that is gone.
  std::vector<uint8_t> bytes(KRDataGetBytePtr(dynamic->persistentIdentifier().get()),
                             KRDataGetBytePtr(dynamic->persistentIdentifier().get()) + 28);
  // 0xC3 opens a two-byte UTF-8 sequence and needs a continuation byte from 0x80 to 0xBF. 0x28 is
  // an ordinary "(", so the tail cannot be decoded.
  bytes.push_back(0xC3);
  bytes.push_back(0x28);
  kr::Ref<KRDataRef> badTail = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  EXPECT_FALSE(QBRecord::initWithPersistentIdentifier(badTail.get()));
  uint8_t other[28];
  // A complete 28-byte identifier of an existing unit, but of the bundle table. It is refused
  // because the caller asks for a type record, not because of its form.
  _QBPersistentIdentifierDataMake(other, &context_, db_.schema().bundleTable, app_);
  kr::Ref<KRDataRef> bundleIdentifier = kr::adopt(KRDataCreate(nullptr, other, 28));
  EXPECT_FALSE(QBRecord::initWithPersistentIdentifier(bundleIdentifier.get(), JWTypeRecord::staticClass()));
  const JWTypeID odd = db_.active("org.sample.odd");
  // Taken before the unit is removed, so the identifier was valid when it was made and only the
  // missing unit can cause the refusal.
  kr::Ref<KRDataRef> oddIdentifier = JWTypeRecord::_declaredRecord(&context_, odd)->persistentIdentifier();
  ASSERT_EQ(_JWTypeRemove(db_.get(), odd), 0);
  EXPECT_FALSE(QBRecord::initWithPersistentIdentifier(oddIdentifier.get()));
}

TEST_F(TypeRecordTest, SecureCodingAndDetachedAnswers) {
  kr::Ref<JWTypeRecord> jpeg = byIdentifier("public.jpeg");
  kr::Ref<JWTypeRecord> decoded = unarchive(archive(*jpeg).get());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(className(decoded), "_JWDeclaredTypeRecord");
  // A decoded record works from the values that travelled with it, and the answers below must come
  // out the same without an attached database.
  EXPECT_FALSE(decoded->isAttached());
  EXPECT_EQ(textOf(decoded->identifier()), "public.jpeg");
  EXPECT_TRUE(decoded->isActive() && decoded->isCoreType());
  EXPECT_TRUE(decoded->conformsToTypeIdentifier(KRSTR("PUBLIC.image")));  // from the pedigree that travelled
  EXPECT_EQ(textOf(decoded->preferredTagOfClass(KRSTR("public.filename-extension"))), "jpg");
  EXPECT_TRUE(KREqual(decoded.get(), jpeg.get()));
  // Related types of a detached record come from this process's database.
  int parents = 0;
  decoded->enumerateParentTypes([&](const JWTypeRecord*, int64_t, bool*) { ++parents; });
  // public.jpeg has one direct parent, public.image, so one call is expected.
  EXPECT_EQ(parents, 1);

  // A detached record that never read its pedigree conforms to nothing.
  kr::Ref<JWTypeRecord> fresh = byIdentifier("public.jpeg");
  // Detached before anything asked for its pedigree, in contrast to the decoded record above,
  // whose pedigree was part of the archive.
  fresh->detach();
  EXPECT_FALSE(fresh->conformsToTypeIdentifier(KRSTR("public.image")));

  kr::Ref<JWTypeRecord> dynamic = byIdentifier("dyn.age80q55t");
  kr::Ref<JWTypeRecord> dynamicAgain = unarchive(archive(*dynamic).get());
  ASSERT_EQ(className(dynamicAgain), "_JWDynamicTypeRecord");
  EXPECT_EQ(textOf(dynamicAgain->identifier()), "dyn.age80q55t");

  // An undeclared identifier that is declared where the archive is read
  // comes out declared; one that is still undeclared stays so.
  kr::Ref<KRDataRef> laterDeclared =
      archive(*JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("org.sample.later")));
  kr::Ref<KRDataRef> neverDeclared =
      archive(*JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("org.sample.never")));
  (void)db_.declare(declaration("org.sample.later", {"public.data"}).get(), kJWTypeFlagExported, app_);
  // Both archives were made while neither identifier was declared, and the declaration came in
  // between. The class is therefore settled when the archive is read, not when it is written.
  EXPECT_EQ(className(unarchive(laterDeclared.get())), "_JWDeclaredTypeRecord");
  kr::Ref<JWTypeRecord> never = unarchive(neverDeclared.get());
  ASSERT_EQ(className(never), "_JWUndeclaredTypeRecord");
  EXPECT_EQ(textOf(never->identifier()), "org.sample.never");

  // An archive whose identifier is not a string decodes to nothing.
  kr::Ref<KRDataRef> garbage = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("bplist00"), 8));
  EXPECT_FALSE(unarchive(garbage.get()));
}

TEST_F(TypeRecordTest, EqualityAndDescriptions) {
  // The two identifiers differ only in case. The records must be equal, and then their hashes must
  // agree too, or a set or dictionary could hold both.
  kr::Ref<JWTypeRecord> a = JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("org.sample.Case"));
  kr::Ref<JWTypeRecord> b = JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("ORG.sample.case"));
  EXPECT_TRUE(KREqual(a.get(), b.get()));
  EXPECT_EQ(KRHash(a.get()), KRHash(b.get()));
  EXPECT_FALSE(KREqual(a.get(), byIdentifier("public.data").get()));
  // A string with the very same text is still not equal to the record, so equality takes the kind
  // of object into account and not just the identifier.
  EXPECT_FALSE(KREqual(a.get(), KRSTR("org.sample.Case")));
  char expected[128];
  // The description contains the address of the record, so the expected text has to be built at
  // run time from the same object.
  std::snprintf(expected, sizeof expected, "<_JWUndeclaredTypeRecord %p> { identifier: org.sample.Case }",
                static_cast<const void*>(a.get()));
  EXPECT_EQ(textOf(kr::adopt(a->copyDebugDescription())), expected);
}

TEST_F(TypeRecordTest, PromisesFromTheirResourceValues) {
  struct Case {
    const char* what;
    // Null leaves the resource type key out of the dictionary altogether, which the last case
    // uses.
    KRStringRef resourceType;
    std::vector<KRStringRef> flags;  // boolean keys set true
    const char* name;
    const char* expected;  // identifier, "dyn under <parent>" or "error <code>"
  };
  // The kind of item is settled before the name counts. The alias flag, a volume, a link or a
  // plain folder decides alone, so "x.jpg" and "link.jpg" are not images. The package flag makes a
  // folder's extension count: "Tool.app" is public.folder without it and
  // com.orvane.application-bundle with it. An unknown extension gives a dynamic type under
  // public.data for a file and under com.orvane.package for a package.
  const Case cases[] = {
      {"a regular file of a declared extension", RZURLFileResourceTypeRegular, {}, "photo.jpg", "public.jpeg"},
      {"an undeclared extension", RZURLFileResourceTypeRegular, {}, "report.zzz", "dyn under public.data"},
      {"no extension", RZURLFileResourceTypeRegular, {}, "README", "public.data"},
      {"an alias file, whatever its name",
       RZURLFileResourceTypeRegular,
       {RZURLIsAliasFileKey},
       "x.jpg",
       "com.orvane.alias-file"},
      {"a plain folder, whatever its name", RZURLFileResourceTypeDirectory, {}, "Tool.app", "public.folder"},
      {"a package", RZURLFileResourceTypeDirectory, {RZURLIsPackageKey}, "Tool.app", "com.orvane.application-bundle"},
      {"a package of an undeclared extension",
       RZURLFileResourceTypeDirectory,
       {RZURLIsPackageKey},
       "Thing.zzz",
       "dyn under com.orvane.package"},
      {"a volume", RZURLFileResourceTypeDirectory, {RZURLIsVolumeKey}, "Disk", "public.volume"},
      {"a symbolic link", RZURLFileResourceTypeSymbolicLink, {}, "link.jpg", "public.symlink"},
      {"a socket", RZURLFileResourceTypeSocket, {}, "s", "error -10813"},
      {"no file resource type", nullptr, {}, "photo.jpg", "error -10813"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (c.resourceType) KRDictionarySetValue(values.get(), RZURLFileResourceTypeKey, c.resourceType);
    for (KRStringRef key : c.flags) KRDictionarySetValue(values.get(), key, kKRBooleanTrue);
    KRDictionarySetValue(values.get(), RZURLNameKey, str(c.name).get());
    kr::Ref<const RZError> error;
    kr::Ref<JWTypeRecord> record = JWTypeRecord::_typeRecordWithContext(&context_, values.get(), &error);
    std::string answer;
    // The three possible outcomes are folded into one string, so that the table needs a single
    // expected column. A failure that left no error object would read "error 0" and match no case.
    if (!record) {
      answer = "error " + std::to_string(error ? error->code() : 0);
    } else if (record->isDynamic()) {
      // Takes the first parent, which is enough because these dynamic types are made under a
      // single one. An empty list would make front() invalid.
      answer = "dyn under " + listed(record->parentTypeIdentifiers().get()).front();
    } else {
      answer = textOf(record->identifier());
    }
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(TypeRecordTest, IconDictionaries) {
  // The unit's icon fields, with the declared icons dictionary winning on
  // equal keys; a type with neither has none.
  kr::Ref<KRDictionaryRef> icons = dictionaryOf(KRSTR("JWTypeIconName"), KRSTR("DeclaredName"));
  (void)db_.declare(declaration("org.sample.iconic", {"public.data"}, {},
                                {{"JWTypeIconName", KRSTR("UnitName")},
                                 {"JWTypeGlyphName", KRSTR("Glyph")},
                                 {"JWTypeIconFile", KRSTR("Doc.png")},
                                 {"JWTypeIcons", icons.get()}})
                        .get(),
                    kJWTypeFlagExported, app_);
  (void)db_.declare(declaration("org.sample.glyphonly", {"public.data"}, {}, {{"JWTypeGlyphName", KRSTR("G")}}).get(),
                    kJWTypeFlagExported, app_);
  // JWTypeIconName is given twice, as "UnitName" in the unit and as "DeclaredName" in the icons
  // dictionary, and the latter must win. The glyph name and the icon file appear in the unit alone
  // and must survive the merge.
  kr::Ref<KRDictionaryRef> iconic = byIdentifier("org.sample.iconic")->iconDictionary();
  ASSERT_TRUE(iconic);
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRDictionaryGetValue(iconic.get(), KRSTR("JWTypeIconName")))),
            "DeclaredName");
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRDictionaryGetValue(iconic.get(), KRSTR("JWTypeGlyphName")))), "Glyph");
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRDictionaryGetValue(iconic.get(), KRSTR("JWTypeIconFile")))), "Doc.png");
  kr::Ref<KRDictionaryRef> glyph = byIdentifier("org.sample.glyphonly")->iconDictionary();
  ASSERT_TRUE(glyph);
  // Exactly one key: a field the unit does not set adds no empty entry.
  EXPECT_EQ(KRDictionaryGetCount(glyph.get()), 1);
  // Null rather than an empty dictionary, so a caller can test the result itself to learn whether
  // the type has icons of its own.
  EXPECT_FALSE(byIdentifier("org.sample.doc")->iconDictionary());
  EXPECT_FALSE(byIdentifier("dyn.age80q55t")->iconDictionary());
}

TEST_F(TypeRecordTest, IconURLsUnderTheDeclaringBundlesNode) {
  // The declaring bundle's node is the folder /tmp/<bundle unit>.
  Quaybell::NeighbourServices fakes = Quaybell::Hooks<Quaybell::NeighbourServices>::get();
  fakes._QBBundleCopyNode = [](_QBDatabase*, QBBundleID unit, VXStringID, uint32_t, FSNode** outNode) -> OSStatus {
    // The unit number is part of the path, so the final URL also shows which bundle was asked for:
    // unit 7 would give /tmp/bundle-7.
    const std::string path = "/tmp/bundle-" + std::to_string(unit);
    *outNode = FSNode::nodeWithFileSystemRepresentation(path.c_str(), kFSNodeFlagIsDirectory, nullptr).leak();
    // The reference was released with leak() into outNode, so the caller now owns the node. A null
    // node is reported through the status instead.
    return *outNode ? 0 : -43;
  };
  qbtest::ScopedHooks<Quaybell::NeighbourServices> installed(fakes);
  (void)db_.declare(
      declaration("org.sample.iconed", {"public.data"}, {}, {{"_QBIconPath", KRSTR("Resources/Doc.icns")}}).get(),
      kJWTypeFlagExported, app_);
  (void)db_.declare(declaration("org.sample.heir", {"org.sample.iconed"}).get(), kJWTypeFlagExported, app_);
  (void)db_.declare(declaration("org.sample.kext", {"public.data"}, {},
                                {{"_QBIconPath", KRSTR("K.icns")}, {"JWKEXTIdentifier", KRSTR("org.sample.driver")}})
                        .get(),
                    kJWTypeFlagExported, app_);
  const std::string expected = "/tmp/bundle-" + std::to_string(app_) + "/Resources/Doc.icns";
  // org.sample.heir declares no icon and gets the one of its parent, org.sample.iconed. Both must
  // therefore end at the same path: the folder of the bundle followed by the relative icon path.
  for (const char* identifier : {"org.sample.iconed", "org.sample.heir"}) {
    SCOPED_TRACE(identifier);
    kr::Ref<KRURLRef> url = byIdentifier(identifier)->_iconURL();
    ASSERT_TRUE(url);
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
    EXPECT_EQ(textOf(path), expected);
  }
  // This type does declare an icon path, but with a JWKEXTIdentifier beside it no URL is given.
  // The two after it have no icon path to start from.
  EXPECT_FALSE(byIdentifier("org.sample.kext")->_iconURL());
  EXPECT_FALSE(byIdentifier("org.sample.doc")->_iconURL());
  EXPECT_FALSE(byIdentifier("dyn.age80q55t")->_iconURL());
}

TEST_F(TypeRecordTest, TheEnumeratorYieldsEveryActiveTypeAndSkipsRemovedOnes) {
  kr::Ref<QBEnumerator> all = JWTypeRecord::enumerator();
  size_t count = 0;
  bool sawDoc = false;
  // Null ends the enumeration. Each object is released at the end of its turn, so nothing read
  // from it may be kept beyond the loop body.
  while (kr::Ref<const kr::Object> object = all->nextObject()) {
    const auto* record = static_cast<const JWTypeRecord*>(object.get());
    EXPECT_TRUE(record->isActive());
    sawDoc = sawDoc || textOf(record->identifier()) == "org.sample.doc";
    ++count;
  }
  EXPECT_TRUE(sawDoc);
  size_t active = 0;
  // An independent count taken straight from the database. Equal totals, together with the check
  // that each record is active, guard against types left out or given twice.
  _JWEnumerateActiveTypes(db_.get(), [&](JWTypeID, const _JWTypeData*, bool*) { ++active; });
  EXPECT_EQ(count, active);

  // A unit removed between preparation and retrieval is skipped.
  kr::Ref<QBEnumerator> later = JWTypeRecord::enumerator();
  // Fetching one object first makes sure the enumeration is under way, so the removal below
  // happens after the list of units was prepared.
  kr::Ref<const kr::Object> first = later->nextObject();
  ASSERT_TRUE(first);
  ASSERT_EQ(_JWTypeRemove(db_.get(), db_.active("org.sample.odd")), 0);
  // Starts at 1 for the object already fetched. With 40 active types, one removal must leave a
  // total of 39.
  size_t rest = 1;
  while (kr::Ref<const kr::Object> object = later->nextObject()) {
    EXPECT_NE(textOf(static_cast<const JWTypeRecord*>(object.get())->identifier()), "org.sample.odd");
    ++rest;
  }
  EXPECT_EQ(rest, active - 1);
}

TEST_F(TypeRecordTest, TheDeclaringBundlesBookmarkAndURL) {
  // A library bundle at a real folder: its bookmark is recorded, and a type
  // it declares with a library delegate lies under its library path.
  testsupport::TempDir folder;
  // The folders really exist on disk, because the bookmark is made from a node and the URL is
  // built from it again later.
  std::filesystem::create_directories(folder.path() / "Library" / "Plug.bundle");
  kr::Ref<FSNode> node =
      FSNode::nodeWithFileSystemRepresentation(folder.path().c_str(), kFSNodeFlagIsDirectory, nullptr);
  ASSERT_TRUE(node);
  // All other fields start at zero, so the unit has just the class, the bookmark and the library
  // path set here.
  QBBundleData data{};
  data._clas = kQBBundleClassSystemLibrary;
  // Recorded in the same database as the unit, since the unit stores a reference to the bookmark
  // and not the path itself.
  data.base.bookmark = _QBAliasAddNode(db_.get(), node.get(), nullptr);
  ASSERT_TRUE(data.base.bookmark);
  data.libraryPath = db_.string("Library");
  // The unit is added directly rather than through addBundle(), as the test needs to fill in the
  // bookmark and the library path itself.
  const QBBundleID library = db_.addUnit(db_.schema().bundleTable, data);
  (void)db_.declare(
      declaration("org.sample.plugged", {"public.data"}, {}, {{"_QBBundleLibraryDelegate", KRSTR("Plug.bundle")}})
          .get(),
      kJWTypeFlagExported, library);
  kr::Ref<JWTypeRecord> plugged = byIdentifier("org.sample.plugged");
  ASSERT_TRUE(plugged->_declaringBundleBookmark());
  // The bundle's library path and the delegate declared by the type are joined: "Library" and
  // "Plug.bundle" give "Library/Plug.bundle". The path is relative, and the URL below puts the
  // bookmarked folder in front of it.
  EXPECT_EQ(textOf(plugged->_delegatePath()), "Library/Plug.bundle");
  kr::Ref<KRURLRef> url = kr::adopt(JWTypeCopyDeclaringBundleURL(KRSTR("org.sample.plugged")));
  ASSERT_TRUE(url);
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  EXPECT_EQ(textOf(path), (folder.path() / "Library" / "Plug.bundle").string());
  // Without a bookmark (the scratch application has none) there is no URL.
  EXPECT_FALSE(byIdentifier("org.sample.doc")->_declaringBundleBookmark());
  // The types of the scratch application and the dynamic type both give null, the first for lack
  // of a bookmark and the second for lack of a declaring bundle.
  EXPECT_FALSE(JWTypeCopyDeclaringBundleURL(KRSTR("org.sample.doc")));
  EXPECT_FALSE(JWTypeCopyDeclaringBundleURL(KRSTR("dyn.age80q55t")));
}

// A bundle record's exported and imported type records: the units its types
// array lists, split by the exported flag, each with the bundle record as
// its declaring bundle, before and after an archive.
TEST_F(TypeRecordTest, ABundleRecordHandsOutItsTypeRecords) {
  const JWTypeID exported = db_.declare(declaration("org.sample.own").get(), kJWTypeFlagExported, app_);
  // Flags of 0 leave out the exported flag, and that alone puts the type among the imported ones.
  const JWTypeID imported = db_.declare(declaration("org.sample.borrowed").get(), 0, app_);
  // A copy of the whole unit, so that writing it back below changes the types array and keeps
  // every other field.
  QBBundleData data = *_QBBundleGet(db_, app_);
  const uint32_t types[] = {exported, imported, 0x7FF0};  // a unit that is no type is left out
  // The array is stored first and the unit written afterwards, because the unit refers to the
  // array by the value returned here.
  data.types = _VXArrayCreate(db_.store(), types, 3, nullptr);
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, app_, 0, sizeof data, &data), 0);
  testsupport::TempDir dir;
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, str(dir.path().string()).get(), kKRURLPOSIXPathStyle, true));
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url.get(), 0, nullptr);
  // Created after the unit was rewritten, and given the same data, so the record sees the new
  // types array.
  kr::Ref<QBBundleRecord> bundle = QBBundleRecord::_initWithNode(node.get(), nullptr, &context_,
                                                                 db_.schema().bundleTable, app_, &data.base, nullptr);
  ASSERT_TRUE(bundle);

  // Run on the original record and on the decoded one, so both must satisfy the same expectations.
  // The text in when tells the two runs apart in a failure.
  auto check = [](const QBBundleRecord& owner, const char* when) {
    SCOPED_TRACE(when);
    auto identifiers = [&](KRSetRef set) {
      std::vector<std::string> out;
      std::vector<const void*> values(size_t(KRSetGetCount(set)));
      if (!values.empty()) KRSetGetValues(set, values.data());
      for (const void* v : values) {
        const auto* type = rz::cast<JWTypeRecord>(static_cast<const kr::Object*>(v));
        EXPECT_TRUE(type);
        // The lambda returns a value, so a fatal ASSERT is not possible here. The entry is skipped
        // instead, and the failure is already recorded.
        if (!type) continue;
        out.push_back(textOf(type->identifier()));
        // Compares addresses: each type must lead back to the very record that handed it out.
        // After decoding that is the decoded bundle record, not an equal copy or the original.
        EXPECT_EQ(type->declaringBundleRecord().get(), &owner);
      }
      return out;
    };
    // One type is expected on each side, so the undefined order of a set does not matter. More
    // types would need sorting first.
    EXPECT_EQ(identifiers(owner.exportedTypeRecords().get()), std::vector<std::string>{"org.sample.own"});
    EXPECT_EQ(identifiers(owner.importedTypeRecords().get()), std::vector<std::string>{"org.sample.borrowed"});
  };
  check(*bundle, "attached");

  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(bundle.get(), true, &error);
  ASSERT_TRUE(archive) << textOf(rz::description(error.get()));
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBBundleRecord::staticClass(), archive.get(), &error);
  // Points into decoded without owning it, so decoded has to stay alive until the last check.
  const auto* back = rz::cast<QBBundleRecord>(decoded.get());
  ASSERT_TRUE(back) << textOf(rz::description(error.get()));
  check(*back, "decoded");
}

}  // namespace
