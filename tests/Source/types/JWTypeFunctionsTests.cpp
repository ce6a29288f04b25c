// The exported type functions over the built-in types, and the built-in
// types bundle itself: every exported constant is declared, every parent too,
// and the conformance graph has no cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Source/types/TypeTestSupport.h"

using namespace typestest;

namespace {

// Takes over the reference that a Create or Copy function returns, so the string is released here;
// a borrowed string must not be passed. Null becomes "<nil>", so that a check can expect it.
std::string owned(KRStringRef s) {
  kr::Ref<KRStringRef> held = kr::adopt(s);
  return held ? std::string(kr::utf8(held.get())) : std::string("<nil>");
}
std::vector<std::string> ownedList(KRArrayRef a) {
  kr::Ref<KRArrayRef> held = kr::adopt(a);
  std::vector<std::string> out;
  // A null array and an empty one stay distinct: {"<nil>"} against {}. The pedigree cases depend
  // on this, since a valid undeclared identifier gives an empty array there.
  if (!held) return {"<nil>"};
  for (KRIndex i = 0; i < KRArrayGetCount(held.get()); ++i)
    out.push_back(std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(held.get(), i)))));
  return out;
}

// The exported functions take no database argument, and local_ makes db_ the one they use. It is
// declared after db_ and is therefore destroyed before it.
class TypeFunctionsTest : public ::testing::Test {
 protected:
  TypeFunctionsTest() : db_(defaultSessionKey()) {
    (void)db_.loadPellmark();
    // Held by pointer, so the scope can be opened here, after the built-in types are loaded, and
    // not in the initialiser list.
    local_ = std::make_unique<LocalDatabaseScope>(db_);
  }
  TypeDatabase db_;
  std::unique_ptr<LocalDatabaseScope> local_;
};

TEST_F(TypeFunctionsTest, IdentifierTests) {
  struct Case {
    const char* identifier;
    // The table fixes the values: -1 for a text that is no identifier, 0 for a valid but
    // undeclared one, 1 for a declared one and 2 for a dynamic one. Null counts as -1.
    int32_t status;
  };
  const Case cases[] = {
      {"abc", -1}, {"dyn.age80q55t", 2}, {"public.jpeg", 1}, {"PUBLIC.JPEG", 1}, {"org.sample.undeclared", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(_JWTypeGetStatus(str(c.identifier).get()), c.status);
    // Compares with 1 and not with non-zero, since a dynamic identifier has status 2 but is not
    // declared.
    EXPECT_EQ(bool(JWTypeIsDeclared(str(c.identifier).get())), c.status == 1);
  }
  EXPECT_EQ(_JWTypeGetStatus(nullptr), -1);
  EXPECT_TRUE(JWTypeEqual(KRSTR("public.Data"), KRSTR("public.data")));
  // Null equals nothing, not even another null.
  EXPECT_FALSE(JWTypeEqual(nullptr, nullptr));
  EXPECT_FALSE(JWTypeEqual(KRSTR("public.data"), KRSTR("public.text")));
  // Identifiers that compare equal must hash alike; otherwise a hash table keyed by them could
  // miss "public.Data" after storing "public.data".
  EXPECT_EQ(_JWTypeHash(KRSTR("public.Data")), _JWTypeHash(KRSTR("public.data")));
  EXPECT_TRUE(_JWTypeIsWildcard(KRSTR("public.item")));
  EXPECT_FALSE(_JWTypeIsWildcard(KRSTR("public.data")));
  EXPECT_FALSE(_JWTypeIsWildcard(nullptr));
}

TEST_F(TypeFunctionsTest, Tags) {
  const KRStringRef ext = kJWTagClassFilenameExtension;
  EXPECT_EQ(owned(JWTypeCreatePreferredIdentifierForTag(ext, KRSTR("jpg"), nullptr)), "public.jpeg");
  EXPECT_EQ(owned(JWTypeCreatePreferredIdentifierForTag(kJWTagClassMIMEType, KRSTR("image/jpeg"), nullptr)),
            "public.jpeg");
  // No built-in type declares "zzz", so a dynamic identifier is made under the given parent.
  // Further down the tag is read back out of it.
  const std::string dynamic = owned(JWTypeCreatePreferredIdentifierForTag(ext, KRSTR("zzz"), kJWTypeData));
  EXPECT_EQ(dynamic.rfind("dyn.a", 0), 0u);
  EXPECT_EQ(owned(JWTypeCreatePreferredIdentifierForTag(nullptr, KRSTR("jpg"), nullptr)), "<nil>");
  EXPECT_EQ(ownedList(JWTypeCreateAllIdentifiersForTag(ext, KRSTR("jpg"), kJWTypeImage)).front(), "public.jpeg");
  // "jpg" is bound, but an undeclared type to conform to makes the call fail: it gives a null
  // array, neither an empty list nor an unfiltered one.
  EXPECT_EQ(ownedList(JWTypeCreateAllIdentifiersForTag(ext, KRSTR("jpg"), KRSTR("org.sample.undeclared"))),
            std::vector<std::string>{"<nil>"});

  // The order is part of the check: the first tag is the preferred one, which is why "Holiday"
  // becomes "Holiday.jpg" in the next test and not "Holiday.jpeg".
  EXPECT_EQ(ownedList(JWTypeCopyAllTagsWithClass(kJWTypeJPEG, ext)), (std::vector<std::string>{"jpg", "jpeg", "jpe"}));
  EXPECT_EQ(owned(JWTypeCopyPreferredTagWithClass(kJWTypeJPEG, kJWTagClassMIMEType)), "image/jpeg");
  EXPECT_EQ(owned(JWTypeCopyPreferredTagWithClass(kJWTypeJPEG, KRSTR("org.sample.no-class"))), "<nil>");
  EXPECT_EQ(owned(JWTypeCopyPreferredTagWithClass(str(dynamic).get(), ext)), "zzz");

  // Dynamic identifiers of a type's tags: each under data; none for a type
  // without tags; a dynamic identifier gives itself.
  std::vector<std::string> jpegDynamic = ownedList(_JWTypeCopyDynamicIdentifiersForTags(kJWTypeJPEG));
  // One for each of the three extensions at the least; the bound is left open because JPEG has
  // tags of other classes too, such as "image/jpeg".
  EXPECT_GE(jpegDynamic.size(), 3u);
  for (const std::string& identifier : jpegDynamic) {
    kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(str(identifier).get()));
    ASSERT_TRUE(parents);
    // The dynamic identifiers stand under "public.data", although the parent of JPEG itself is
    // "public.image".
    EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(parents.get(), 0), kJWTypeData));
  }
  EXPECT_EQ(ownedList(_JWTypeCopyDynamicIdentifiersForTags(kJWTypeItem)), std::vector<std::string>{"<nil>"});
  EXPECT_EQ(ownedList(_JWTypeCopyDynamicIdentifiersForTags(str(dynamic).get())), std::vector<std::string>{dynamic});
}

TEST_F(TypeFunctionsTest, HierarchyAndDeclarations) {
  EXPECT_EQ(ownedList(JWTypeCopyParentIdentifiers(kJWTypeJPEG)), std::vector<std::string>{"public.image"});
  std::vector<std::string> children = ownedList(JWTypeCopyChildIdentifiers(kJWTypeImage));
  EXPECT_NE(std::find(children.begin(), children.end(), "public.jpeg"), children.end());
  EXPECT_EQ(ownedList(JWTypeCopyChildIdentifiers(KRSTR("dyn.age80q55t"))), std::vector<std::string>{"<nil>"});

  // The pedigree as an array: an invalid identifier gives itself, a valid
  // undeclared one nothing, a dynamic one without declared parents nothing.
  struct Case {
    const char* identifier;
    std::vector<std::string> pedigree;  // sorted
  };
  const Case cases[] = {
      {"not valid!", {"not valid!"}},
      {"org.sample.undeclared", {}},
      {"dyn.age80q55t", {}},
      {"public.content", {"public.content", "public.item"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    std::vector<std::string> pedigree = ownedList(_JWTypeCopyPedigree(str(c.identifier).get()));
    // Sorted because the order of the pedigree is not part of what is checked.
    std::sort(pedigree.begin(), pedigree.end());
    EXPECT_EQ(pedigree, c.pedigree);
  }

  kr::Ref<KRDictionaryRef> declaration = kr::adopt(JWTypeCopyDeclaration(kJWTypeJPEG));
  ASSERT_TRUE(declaration);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(declaration.get(), kJWTypeIdentifierKey), kJWTypeJPEG));
  EXPECT_FALSE(JWTypeCopyDeclaration(KRSTR("dyn.age80q55t")));
  EXPECT_FALSE(_JWTypeCopyIconFileURL(KRSTR("dyn.age80q55t")));

  kr::Ref<KRArrayRef> declared = kr::adopt(_JWCopyDeclaredTypeIdentifiers());
  ASSERT_TRUE(declared);
  EXPECT_TRUE(KRArrayContainsValue(declared.get(), KRRangeMake(0, KRArrayGetCount(declared.get())), kJWTypeJPEG));

  EXPECT_EQ(owned(_JWTypeCreateSuggestedFilename(KRSTR("Holiday"), kJWTypeJPEG)), "Holiday.jpg");
  EXPECT_EQ(owned(_JWTypeCreateSuggestedFilename(KRSTR("Holiday"), KRSTR("org.sample.undeclared"))), "Holiday");
  EXPECT_EQ(owned(_JWTypeCreateSuggestedFilename(nullptr, kJWTypeJPEG)), "<nil>");
  // The model code leads to no more specific type here, so the answer is the general
  // "public.device".
  EXPECT_EQ(owned(_QBCreateDeviceTypeIdentifierWithModelCode(KRSTR("Model1,1"))), "public.device");
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_JWTypeCopyKindStringForNonMaterializedItem(kJWTypeJPEG, nullptr, &error));
  EXPECT_TRUE(error);
}

// The built-in types made from the platform's MIME database: each MIME type
// and alias, and the extensions of its globs, lead to one type, and the
// types conform as a user expects (files to public.data, their formats to
// the base of their kind; a folder and a volume's contents to no data).
TEST_F(TypeFunctionsTest, TheMIMEDatabasesTypesAnswerByTagAndConform) {
  const std::string own = "com.orvane.quaybell.mime.";
  const struct {
    KRStringRef tagClass;
    const char* tag;
    std::string identifier;
  } tags[] = {
      {kJWTagClassMIMEType, "image/png", "public.png"},
      {kJWTagClassMIMEType, "text/calendar", "public.calendar-event"},
      {kJWTagClassMIMEType, "text/x-vcalendar", "public.calendar-event"},  // an alias
      {kJWTagClassMIMEType, "message/rfc822", "public.email-message"},
      {kJWTagClassMIMEType, "application/pdf", own + "application.pdf"},
      {kJWTagClassMIMEType, "Application/X-PDF", own + "application.pdf"},
      {kJWTagClassMIMEType, "inode/directory", "public.folder"},
      {kJWTagClassMIMEType, "application/x-shellscript", "public.shell-script"},
      {kJWTagClassFilenameExtension, "pdf", own + "application.pdf"},
      {kJWTagClassFilenameExtension, "odt", own + "application.vnd.oasis.opendocument.text"},
      {kJWTagClassFilenameExtension, "ics", "public.calendar-event"},
      {kJWTagClassFilenameExtension, "tgz", own + "application.x-compressed-tar"},
      {kJWTagClassFilenameExtension, "txt", "public.plain-text"},  // the hand-written type first
  };
  // "Application/X-PDF" differs from "application/pdf" in its name as well as in case, and still
  // has to lead to the same type.
  for (const auto& c : tags) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(owned(JWTypeCreatePreferredIdentifierForTag(c.tagClass, str(c.tag).get(), nullptr)), c.identifier);
  }
  // The way back gives the main MIME type and not the "x-pdf" spelling that also finds it.
  EXPECT_EQ(owned(JWTypeCopyPreferredTagWithClass(str(own + "application.pdf").get(), kJWTagClassMIMEType)),
            "application/pdf");
  const struct {
    std::string type, ancestor;
    bool conforms;
  } conformance[] = {
      {"public.calendar-event", "public.data", true},
      {"public.email-message", "public.data", true},
      {"public.email-message", "public.message", true},
      {own + "application.pdf", "public.data", true},
      {own + "application.pdf", "public.content", true},
      {own + "application.vnd.oasis.opendocument.text", "public.zip-archive", true},
      {own + "application.x-compressed-tar", "public.archive", true},
      {own + "text.markdown", "public.plain-text", true},
      {own + "text.x-java", "public.c-source", true},
      {own + "image.webp", "public.image", true},
      {own + "audio.flac", "public.audio", true},
      {own + "video.webm", "public.movie", true},
      {own + "font.ttf", "public.font", true},
      {"public.folder", "public.data", false},
      {own + "x-content.image-dcf", "public.volume", true},
      {own + "x-content.image-dcf", "public.data", false},
      {own + "image.webp", "public.audio", false},
  };
  for (const auto& c : conformance) {
    SCOPED_TRACE(c.type + " to " + c.ancestor);
    // Checked as well because an undeclared type would not conform either, and the rows that
    // expect false could then pass for the wrong reason.
    EXPECT_TRUE(JWTypeIsDeclared(str(c.type).get()));
    EXPECT_EQ(bool(JWTypeConformsTo(str(c.type).get(), str(c.ancestor).get())), c.conforms);
  }
}

// Every constant and every parent the built-in types name is declared there,
// and following parents never comes back to where it started.
TEST(BuiltInTypes, DeclareEveryConstantAndParentWithoutCycles) {
  // Reads the property list directly, so an identifier declared twice is seen before a database
  // has dealt with it.
  kr::Ref<KRPropertyListRef> info = propertyListFromFile(pellmarkInfoPath());
  ASSERT_TRUE(info);
  const auto declarations = static_cast<KRArrayRef>(
      KRDictionaryGetValue(reinterpret_cast<KRDictionaryRef>(info.get()), kJWExportedTypeDeclarationsKey));
  ASSERT_TRUE(declarations);
  std::map<std::string, std::vector<std::string>> parents;
  for (KRIndex i = 0; i < KRArrayGetCount(declarations); ++i) {
    const auto d = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(declarations, i));
    const auto identifier = static_cast<KRStringRef>(KRDictionaryGetValue(d, kJWTypeIdentifierKey));
    ASSERT_TRUE(identifier);
    std::string key(kr::utf8(identifier));
    // Has to come before the next line, where parents[key] adds the entry; after it, the count
    // would be 1 for a first declaration too.
    EXPECT_FALSE(parents.count(key)) << "declared twice: " << key;
    // Adds an entry even for a type without parents, so that such a type counts as declared in the
    // checks below.
    std::vector<std::string>& list = parents[key];
    if (const auto conformsTo = static_cast<KRArrayRef>(KRDictionaryGetValue(d, kJWTypeConformsToKey)))
      for (KRIndex p = 0; p < KRArrayGetCount(conformsTo); ++p)
        list.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(conformsTo, p))));
  }
  std::vector<std::string> constants;
// The two lists are macros that apply their argument to the name and value of a constant.
// Collected this way, a constant added to a list is checked without a change here.
#define QB_COLLECT(name, value) constants.push_back(value);
  QB_JW_TYPE_IDENTIFIERS(QB_COLLECT)
  QB_JW_TAG_CLASSES(QB_COLLECT)
#undef QB_COLLECT
  for (const std::string& constant : constants) EXPECT_TRUE(parents.count(constant)) << "not declared: " << constant;
  for (const auto& [identifier, list] : parents)
    for (const std::string& parent : list) EXPECT_TRUE(parents.count(parent)) << identifier << " → " << parent;

  // Depth-first walk with the path on a stack: a parent already on the path
  // is a cycle; every type reaches "public.item".
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> cycles;
  // A std::function, because the lambda has to call itself by name. The marks tell a cycle from a
  // shared ancestor. With A → B → A, visit(A) marks A with 1, visit(B) finds that 1 and records "B
  // → A"; a parent marked 2 was finished on another path and is passed over.
  std::function<void(const std::string&)> visit = [&](const std::string& identifier) {
    state[identifier] = 1;
    // operator[] gives an undeclared parent an empty entry, so the walk ends there. Adding to a
    // std::map leaves iterators and references valid, so the loops already running over it can go
    // on.
    for (const std::string& parent : parents[identifier]) {
      if (state[parent] == 1) cycles.push_back(identifier + " → " + parent);
      if (!state[parent]) visit(parent);
    }
    state[identifier] = 2;
  };
  for (const auto& entry : parents)
    if (!state[entry.first]) visit(entry.first);
  // The condition keeps front() off an empty list.
  EXPECT_TRUE(cycles.empty()) << (cycles.empty() ? "" : cycles.front());

  // And each one loads: every identifier has an active declaration.
  TypeDatabase db;
  (void)db.loadPellmark();
  for (const auto& entry : parents) EXPECT_TRUE(db.active(entry.first)) << entry.first;
}

}  // namespace
