// The built-in types made from the hand-written declarations of the source
// tree and small MIME databases: identifiers, merging, conformance, order,
// translations, and the inputs refused.
#include "BuiltInTypes.h"
#include "MIMEDatabase.h"

#include "Support/GoldenFile.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qbtypesgen::BuiltInTypes;
using qbtypesgen::identifierForMIMEType;
using qbtypesgen::makeBuiltInTypes;
using qbtypesgen::MIMEType;

using Strings = std::vector<std::string>;

// Parses the bytes as a property list of any root type. The format and error outputs are passed as
// null, so a failed parse can only be seen as a null result, which callers have to check.
kr::Ref<KRPropertyListRef> propertyList(const std::string& bytes) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
}

// The hand-written Info dictionary of the source tree.
kr::Ref<KRDictionaryRef> handWritten() {
  // Opening is not checked here: a file that cannot be read leaves the text empty and the problem
  // surfaces in what is made of that text.
  std::ifstream in(qbtest::Normaliser::sourceTreePath() + "/Source/types/Pellmark.bundle/Contents/Info.plist");
  std::ostringstream text;
  text << in.rdbuf();
  kr::Ref<KRPropertyListRef> plist = propertyList(text.str());
  // The root of a property list can be any of its types, so the type ID is compared before the
  // cast. Null for both failures lets a test stop at ASSERT_TRUE(info).
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  // Built from a raw pointer and not through kr::adopt, because `plist` still owns its reference
  // and gives it up on return.
  return kr::Ref<KRDictionaryRef>(reinterpret_cast<KRDictionaryRef>(plist.get()));
}

// The array is borrowed from `info` and is valid only while that dictionary lives. It is null when
// the key is missing, as in what withoutDeclarations() makes.
KRArrayRef declarationsOf(KRDictionaryRef info) {
  return static_cast<KRArrayRef>(KRDictionaryGetValue(info, KRSTR("JWExportedTypeDeclarations")));
}

// Null and values of another type both give an empty string, so a wrong value shows as a failed
// comparison and not as a bad cast.
std::string textOf(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                           : std::string();
}

// A missing key, a value that is no array and an empty array all give an empty list, so an
// expected `{}` matches each of them. An element that is no string keeps its place as an empty
// string.
Strings textsOf(KRTypeRef value) {
  Strings out;
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return out;
  for (KRIndex i = 0, n = KRArrayGetCount(static_cast<KRArrayRef>(value)); i < n; ++i)
    out.push_back(textOf(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(value), i)));
  return out;
}

// What one declaration of a made Info dictionary says.
struct Declared {
  // SIZE_MAX means that no declaration has the identifier; no index into the list can reach it.
  size_t position = SIZE_MAX;
  std::string description;
  Strings parents, mimeTypes, extensions, osTypes;
};

// Searches the exported declarations in order and describes the first one with this identifier. If
// there is none, or the dictionary has no list at all, the default Declared comes back.
Declared declared(KRDictionaryRef info, const std::string& identifier) {
  Declared d;
  KRArrayRef list = declarationsOf(info);
  for (KRIndex i = 0, n = list ? KRArrayGetCount(list) : 0; i < n; ++i) {
    auto declaration = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(list, i));
    if (textOf(KRDictionaryGetValue(declaration, KRSTR("JWTypeIdentifier"))) != identifier) continue;
    d.position = size_t(i);
    d.description = textOf(KRDictionaryGetValue(declaration, KRSTR("JWTypeDescription")));
    d.parents = textsOf(KRDictionaryGetValue(declaration, KRSTR("JWTypeConformsTo")));
    // The tag dictionary is optional: without it the three tag lists stay empty.
    if (auto tags = static_cast<KRDictionaryRef>(KRDictionaryGetValue(declaration, KRSTR("JWTypeTagSpecification")))) {
      d.mimeTypes = textsOf(KRDictionaryGetValue(tags, KRSTR("public.mime-type")));
      d.extensions = textsOf(KRDictionaryGetValue(tags, KRSTR("public.filename-extension")));
      d.osTypes = textsOf(KRDictionaryGetValue(tags, KRSTR("com.orvane.ostype")));
    }
    break;
  }
  return d;
}

// Wraps the given mime-type elements in a package root with the namespace and reads them with the
// real reader, so the tests need only write the elements. An empty string gives a package without
// types. EXPECT is used since ASSERT cannot return from a function that has a result; after a
// failed read the test goes on with what `out` holds.
std::vector<MIMEType> database(const std::string& types) {
  std::vector<MIMEType> out;
  std::string error;
  EXPECT_TRUE(qbtypesgen::readMIMEDatabase(
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">" + types + "</mime-info>", out, error))
      << error;
  return out;
}

// The hand-written dictionary without its declarations.
kr::Ref<KRDictionaryRef> withoutDeclarations() {
  // The parsed dictionary is immutable, so the key is removed from a mutable copy. The temporary
  // that handWritten() returns lives until the end of this statement, long enough to be copied.
  kr::Ref<KRMutableDictionaryRef> out = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, handWritten().get()));
  KRDictionaryRemoveValue(out.get(), KRSTR("JWExportedTypeDeclarations"));
  return kr::Ref<KRDictionaryRef>(out.get());
}

// The hand-written dictionary with a declaration left out, or given other
// parents.
kr::Ref<KRDictionaryRef> changed(const std::string& identifier, const Strings* parents) {
  // Rebuilds the declaration list in its old order. With null `parents` the named declaration is
  // dropped, otherwise a copy with the new parents takes the same place; an identifier that is not
  // in the list changes nothing.
  kr::Ref<KRDictionaryRef> info = handWritten();
  KRArrayRef list = declarationsOf(info.get());
  kr::Ref<KRMutableArrayRef> kept = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
    auto declaration = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(list, i));
    if (textOf(KRDictionaryGetValue(declaration, KRSTR("JWTypeIdentifier"))) != identifier) {
      KRArrayAppendValue(kept.get(), declaration);
      continue;
    }
    if (!parents) continue;
    // Only the copy gets the new parents; all its other keys, the tags among them, stay as they
    // were.
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, declaration));
    kr::Ref<KRMutableArrayRef> values = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // Each string is a temporary that ends with its statement; the array's type callbacks retain
    // it, which keeps it alive in the list.
    for (const std::string& parent : *parents) KRArrayAppendValue(values.get(), kr::makeString(parent).get());
    KRDictionarySetValue(copy.get(), KRSTR("JWTypeConformsTo"), values.get());
    KRArrayAppendValue(kept.get(), copy.get());
  }
  kr::Ref<KRMutableDictionaryRef> out = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info.get()));
  KRDictionarySetValue(out.get(), KRSTR("JWExportedTypeDeclarations"), kept.get());
  return kr::Ref<KRDictionaryRef>(out.get());
}

// The rows show the spelling rules: letters are lower-cased, the slash becomes a dot, "+" becomes
// "-plus-" and "_" becomes "-x5f-", its hexadecimal code. So "X-C++Src" turns into
// "x-c-plus--plus-src", with two hyphens where the two plus signs meet. A name with an empty part,
// or with a part that would begin or end in a hyphen, gives an empty string: "a+" would become
// "a-plus-".
TEST(BuiltInTypes, IdentifiersOfOurOwnSpellEveryMIMETypeValidly) {
  const struct {
    const char* mimeType;
    const char* identifier;  // empty: none can be made
  } cases[] = {
      {"application/pdf", "com.orvane.quaybell.mime.application.pdf"},
      {"image/svg+xml", "com.orvane.quaybell.mime.image.svg-plus-xml"},
      {"application/vnd.ms-excel.sheet.macroEnabled.12", "com.orvane.quaybell.mime.application.vnd.ms-excel.sheet.macroenabled.12"},
      {"Text/X-C++Src", "com.orvane.quaybell.mime.text.x-c-plus--plus-src"},
      {"application/vnd.emusic-emusic_package", "com.orvane.quaybell.mime.application.vnd.emusic-emusic-x5f-package"},
      {"text/x.gcode", "com.orvane.quaybell.mime.text.x.gcode"},
      {"", ""},
      {"application/", ""},
      {"/pdf", ""},
      {"application/x-", ""},
      {"application/-x", ""},
      {"application/a..b", ""},
      {"application/a+", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(identifierForMIMEType(c.mimeType), c.identifier) << c.mimeType;
}

// image/png is the well-known public.png: its hand-written declaration keeps
// its description, conformance and own tags, and gains the database's alias
// and the translation of its description; no declaration of its own is made.
TEST(BuiltInTypes, AWellKnownFormatJoinsItsHandWrittenDeclaration) {
  kr::Ref<KRDictionaryRef> info = handWritten();
  ASSERT_TRUE(info);
  // Taken from the input, so the expectations follow the hand-written file when its description,
  // parents or OS types are edited.
  const Declared before = declared(info.get(), "public.png");
  BuiltInTypes made;
  std::string error;
  ASSERT_TRUE(makeBuiltInTypes(info.get(),
                               database(R"(<mime-type type="image/png"><comment>PNG picture</comment>
                                   <comment xml:lang="de">PNG-Bild</comment><alias type="image/x-png"/>
                                   <sub-class-of type="application/octet-stream"/>
                                   <glob pattern="*.png"/><glob pattern="*.PNG"/><glob pattern="*.apng"/></mime-type>)"),
                               made, error))
      << error;
  // The input names application/octet-stream as a parent and "PNG picture" as the comment; the
  // comparisons with `before` show that neither gets into the joined declaration.
  const Declared after = declared(made.info.get(), "public.png");
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.description, before.description);
  EXPECT_EQ(after.parents, before.parents);
  EXPECT_EQ(after.osTypes, before.osTypes);
  // The type's own name comes first and its alias after it.
  EXPECT_EQ(after.mimeTypes, (Strings{"image/png", "image/x-png"}));
  // "*.png" and "*.PNG" are not case-sensitive and count as the same extension, so "png" appears
  // once, and "apng" is added after it.
  EXPECT_EQ(after.extensions, (Strings{"png", "apng"}));
  // Equal counts show that the type was merged and not declared a second time under an identifier
  // of our own.
  EXPECT_EQ(KRArrayGetCount(declarationsOf(made.info.get())), KRArrayGetCount(declarationsOf(info.get())));
  // The outer key is the language, the inner key the text being translated. That key is the
  // hand-written description and not the database's "PNG picture", since the description is what
  // the bundle shows and looks up.
  EXPECT_EQ(made.strings, (std::map<std::string, std::map<std::string, std::string>>{{"de", {{before.description, "PNG-Bild"}}}}));
  // The bundle's other keys stay as written.
  EXPECT_EQ(textOf(KRDictionaryGetValue(made.info.get(), KRSTR("KRBundleIdentifier"))), "com.orvane.Pellmark");
}

// One database covers the ways a parent is found: a sub-class-of element, the generic icon, and
// the media type before the slash as the last resort. application/zip, text/x-csrc, text/plain and
// inode/directory are there to be joined to hand-written declarations, so their children must name
// the public identifiers.
TEST(BuiltInTypes, EveryOtherMIMETypeIsDeclaredUnderItsParentsAndBases) {
  kr::Ref<KRDictionaryRef> info = handWritten();
  BuiltInTypes made;
  std::string error;
  ASSERT_TRUE(makeBuiltInTypes(info.get(), database(R"(
      <mime-type type="application/zip"><comment>Zip archive</comment><glob pattern="*.zip"/></mime-type>
      <mime-type type="text/x-csrc"><comment>C source code</comment><glob pattern="*.c" case-sensitive="true"/></mime-type>
      <mime-type type="text/plain"><comment>plain text document</comment></mime-type>
      <mime-type type="application/pdf"><comment>PDF document</comment><generic-icon name="x-office-document"/>
        <alias type="application/x-pdf"/><glob pattern="*.pdf"/></mime-type>
      <mime-type type="application/vnd.oasis.opendocument.text"><comment>ODT document</comment>
        <sub-class-of type="application/zip"/><generic-icon name="x-office-document"/><glob pattern="*.odt"/></mime-type>
      <mime-type type="text/x-java"><comment>Java source code</comment><sub-class-of type="text/x-csrc"/>
        <glob pattern="*.java"/></mime-type>
      <mime-type type="text/markdown"><alias type="text/x-markdown"/><sub-class-of type="text/x-plain-alias"/>
        <glob pattern="*.md"/><glob pattern="README*"/></mime-type>
      <mime-type type="text/x-fortran"><comment>Fortran source code</comment><sub-class-of type="text/plain"/>
        <glob pattern="*.F" case-sensitive="true"/><glob pattern="*.f90"/><glob pattern="*.anim[1-9j]"/></mime-type>
      <mime-type type="application/gzip"><comment>Gzip archive</comment><generic-icon name="package-x-generic"/>
        <glob pattern="*.gz"/></mime-type>
      <mime-type type="application/x-compressed-tar"><sub-class-of type="application/gzip"/>
        <glob pattern="*.tar.gz"/><glob pattern="*.tgz"/></mime-type>
      <mime-type type="application/x-thing"><comment>thing</comment></mime-type>
      <mime-type type="application/x-vcalendar"><generic-icon name="x-office-calendar"/><glob pattern="*.vcs"/></mime-type>
      <mime-type type="image/webp"><comment>WebP image</comment><glob pattern="*.webp"/></mime-type>
      <mime-type type="inode/x-door"><comment>door</comment></mime-type>
      <mime-type type="x-content/image-dcf"><comment>digital photos</comment></mime-type>
      <mime-type type="inode/directory"><comment>folder</comment><generic-icon name="folder"/></mime-type>
      <mime-type type="text/x-a"><sub-class-of type="text/x-b"/></mime-type>
      <mime-type type="text/x-b"><sub-class-of type="text/x-a"/></mime-type>
  )"),
                               made, error))
      << error;
  const std::string own = "com.orvane.quaybell.mime.";
  // Parents come from several sources and their order counts. The ODT row has public.zip-archive
  // from its sub-class-of element and then public.content from its office icon, while x-thing has
  // neither and gets the plain public.data. image/webp gets public.image from its media type
  // alone.
  const struct {
    std::string identifier;
    Strings parents, mimeTypes, extensions;
  } cases[] = {
      {own + "application.pdf", {"public.content", "public.data"}, {"application/pdf", "application/x-pdf"}, {"pdf"}},
      {own + "application.vnd.oasis.opendocument.text", {"public.zip-archive", "public.content"},
       {"application/vnd.oasis.opendocument.text"}, {"odt"}},
      {own + "text.x-java", {"public.c-source"}, {"text/x-java"}, {"java"}},
      // A parent the database does not know counts for nothing.
      {own + "text.markdown", {"public.plain-text"}, {"text/markdown", "text/x-markdown"}, {"md"}},
      // A case-sensitive glob with upper-case letters and a glob that is no
      // plain extension name no extension.
      {own + "text.x-fortran", {"public.plain-text"}, {"text/x-fortran"}, {"f90"}},
      {own + "application.gzip", {"public.archive"}, {"application/gzip"}, {"gz"}},
      {own + "application.x-compressed-tar", {own + "application.gzip"}, {"application/x-compressed-tar"}, {"tar.gz", "tgz"}},
      {own + "application.x-thing", {"public.data"}, {"application/x-thing"}, {}},
      {own + "application.x-vcalendar", {"public.calendar-event"}, {"application/x-vcalendar"}, {"vcs"}},
      {own + "image.webp", {"public.image"}, {"image/webp"}, {"webp"}},
      {own + "inode.x-door", {"public.item"}, {"inode/x-door"}, {}},
      {own + "x-content.image-dcf", {"public.volume"}, {"x-content/image-dcf"}, {}},
      // Parents of each other: the edge that would close the cycle is left out.
      {own + "text.x-a", {own + "text.x-b"}, {"text/x-a"}, {}},
      {own + "text.x-b", {"public.plain-text"}, {"text/x-b"}, {}},
  };
  // The lists are compared element by element, so a changed order fails just as a missing entry
  // does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    const Declared d = declared(made.info.get(), c.identifier);
    // Checked first, because a declaration that was not found has empty lists, and the failures
    // after it would only blur the cause.
    ASSERT_NE(d.position, SIZE_MAX);
    EXPECT_EQ(d.parents, c.parents);
    EXPECT_EQ(d.mimeTypes, c.mimeTypes);
    EXPECT_EQ(d.extensions, c.extensions);
  }
  EXPECT_EQ(declared(made.info.get(), own + "application.pdf").description, "PDF document");
  EXPECT_EQ(declared(made.info.get(), own + "application.x-compressed-tar").description, "application/x-compressed-tar")
      << "a type without a comment is described by its name";
  // The well-known ones joined their declarations; a case-sensitive glob in
  // lower case is kept.
  EXPECT_EQ(declared(made.info.get(), "public.c-source").extensions, (Strings{"c"}));
  // inode/directory joins public.folder, whereas inode/x-door in the table above is declared anew
  // under public.item.
  EXPECT_EQ(declared(made.info.get(), "public.folder").mimeTypes, (Strings{"inode/directory"}));
  // Here SIZE_MAX is the wanted result: text/plain joined public.plain-text and must not be
  // declared a second time.
  EXPECT_EQ(declared(made.info.get(), own + "text.plain").position, SIZE_MAX);
}

// Of two generated types sharing an extension, the one whose glob weighs
// more comes first, whatever the identifiers; with equal weights the
// identifiers decide. Hand-written declarations stay in front.
TEST(BuiltInTypes, TypesSharingAnExtensionAreOrderedByTheirGlobsWeight) {
  // In each pair the type that should come second is written first in the database, so keeping the
  // file's order would fail the test.
  BuiltInTypes made;
  std::string error;
  ASSERT_TRUE(makeBuiltInTypes(handWritten().get(), database(R"(
      <mime-type type="application/pgp-keys"><glob pattern="*.key"/></mime-type>
      <mime-type type="application/zz-presentation"><glob pattern="*.key" weight="80"/></mime-type>
      <mime-type type="font/otf"><glob pattern="*.otf"/></mime-type>
      <mime-type type="application/vnd.formula-template"><glob pattern="*.otf"/></mime-type>
  )"),
                               made, error))
      << error;
  const std::string own = "com.orvane.quaybell.mime.";
  // handWritten() returns a temporary that lasts to the end of this statement, so the borrowed
  // array is still valid when it is counted.
  const size_t handWrittenCount = size_t(KRArrayGetCount(declarationsOf(handWritten().get())));
  // Weight 80 beats the default 50, although "application.pgp-keys" sorts before
  // "application.zz-presentation".
  EXPECT_LT(declared(made.info.get(), own + "application.zz-presentation").position,
            declared(made.info.get(), own + "application.pgp-keys").position);
  // Both globs have the default weight 50, so the identifiers decide:
  // "application.vnd.formula-template" sorts before "font.otf".
  EXPECT_LT(declared(made.info.get(), own + "application.vnd.formula-template").position,
            declared(made.info.get(), own + "font.otf").position);
  // The hand-written declarations take the positions from 0 to handWrittenCount - 1, so a
  // generated one can start at handWrittenCount at the earliest.
  EXPECT_GE(declared(made.info.get(), own + "application.pgp-keys").position, handWrittenCount);
}

// Each row breaks one condition, either in the hand-written dictionary or in the database, and
// `reason` is a part of the expected message. In the row with one identifier twice, "a/b+c" is
// spelled "a.b-plus-c", the same as "a/b-plus-c", so two different MIME types would share one
// identifier.
TEST(BuiltInTypes, RefusesInputsThatWouldMakeWrongTypes) {
  // Leaves public.data out of the parents, which makes public.calendar-event a type that stands
  // for files but does not conform to data.
  const Strings contentOnly{"public.content"};
  const struct {
    const char* name;
    kr::Ref<KRDictionaryRef> handWritten;
    std::string types;
    const char* reason;
  } cases[] = {
      {"a base that is not declared", changed("public.image", nullptr), "", "public.image of image is not a hand-written type"},
      {"a well-known type that is not declared", changed("public.png", nullptr), "<mime-type type=\"image/png\"/>",
       "maps image/png to public.png, which the hand-written types do not declare"},
      {"a type of files that is not data", changed("public.calendar-event", &contentOnly),
       "<mime-type type=\"text/calendar\"/>", "public.calendar-event stands for the MIME type text/calendar"},
      {"no identifier", handWritten(), "<mime-type type=\"application/x-\"/>", "no identifier can be made for"},
      {"one identifier twice", handWritten(),
       "<mime-type type=\"a/b+c\"/><mime-type type=\"a/b-plus-c\"/>", "already taken"},
      {"no declarations", withoutDeclarations(), "", "declares no types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltInTypes made;
    std::string error;
    // The databases themselves are readable, which database() checks, so the refusal has to come
    // from makeBuiltInTypes.
    EXPECT_FALSE(makeBuiltInTypes(c.handWritten.get(), database(c.types), made, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A refusal must leave no Info dictionary behind that a caller could take for a finished one.
    EXPECT_FALSE(made.info);
  }
}

// A strings file reads back, through the property-list reader the bundles'
// strings are read with, as the very entries it was made of, in the binary
// form.
TEST(BuiltInTypes, StringsFilesReadBackAsTheirEntries) {
  // The entries hold what a text form would have to escape or encode: quotes, a backslash, a line
  // break, a tab, and UTF-8 characters of two and three bytes, in keys as well as in values.
  const std::map<std::string, std::string> entries{
      {"PDF document", "PDF-Dokument"},
      {"say \"hi\"", "back\\slash"},
      {"two\nlines", "tab\there"},
      {"caf\xc3\xa9", "\xe6\x96\x87\xe6\xa1\xa3"},
  };
  // Filled in by the read below and compared afterwards, since a text property list with the same
  // entries would pass the other checks.
  KRPropertyListFormat format = 0;
  const std::string bytes = qbtypesgen::stringsFileData(entries);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> read =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, &format, nullptr));
  ASSERT_TRUE(read && KRGetTypeID(read.get()) == KRDictionaryGetTypeID());
  EXPECT_EQ(format, kKRPropertyListBinaryFormat_v1_0);
  auto dictionary = reinterpret_cast<KRDictionaryRef>(read.get());
  // With equal counts, finding each entry in the loop below proves that nothing was added either.
  // A missing key would read as an empty string, which no entry has as its value.
  EXPECT_EQ(size_t(KRDictionaryGetCount(dictionary)), entries.size());
  for (const auto& [key, value] : entries)
    EXPECT_EQ(textOf(KRDictionaryGetValue(dictionary, kr::makeString(key).get())), value) << key;
}

}  // namespace
