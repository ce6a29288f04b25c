// Dynamic type identifiers: the format's own examples, folding, escapes and
// abbreviations, Base32, and the readers' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "TypeTestSupport.h"
#include "base/ZKRBuf.h"
#include "types/JWDynamicTypeIdentifier.h"

using namespace typestest;

namespace {

// The caller keeps its reference here. A null becomes the text "(null)", so a failed call shows up
// as a readable mismatch in EXPECT_EQ rather than a crash.
std::string textOf(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(null)"; }
// For results the caller must release: the reference is adopted and given up on return, after the
// text has been copied out. Passing a borrowed string here would release it once too often. The
// tests use it for the create functions and also for _JWDynamicGetFirstTag, despite the Get in
// that name.
std::string owned(KRStringRef s) {
  kr::Ref<KRStringRef> held = kr::adopt(s);
  return textOf(held.get());
}

// The payload an identifier encodes ("" when it is not one).
std::string payloadOf(std::string_view identifier) {
  // The first five characters are the "dyn.a" prefix. They are skipped, not compared, so the
  // caller must pass an identifier in that form; the size check keeps substr from throwing on a
  // shorter one.
  if (identifier.size() < 5) return "";
  const std::string_view text = identifier.substr(5);
  std::string bytes(_JWBase32DecodedLength(text.size()), '\0');
  // The buffer has to be sized beforehand, because the decoder writes straight into it and reports
  // only success or refusal. A refusal gives "", the same answer as an identifier with nothing
  // after its prefix.
  if (!_JWBase32Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes.data()))) return "";
  return bytes;
}

// Every value the reader reports: "kind key[index]=value".
std::vector<std::string> values(KRStringRef identifier, uint32_t kind = kJWDynamicSectionAny) {
  // The null key asks for values under any key, and the callback leaves its stop flag alone, so
  // the search runs to the end. An identifier that cannot be read gives an empty vector, which
  // IdentifiersThatAreNotOurs relies on.
  std::vector<std::string> out;
  (void)Quaybell::Types::dynamicValuesSearch(
      identifier, kind, nullptr, 0,
      [&](uint32_t k, const char* key, uint32_t keyLength, uint32_t index, const char* value, uint32_t length, bool*) {
        // Key and value come as pointer and length, so both are copied by length instead of being
        // read up to a terminator.
        out.push_back(std::to_string(k) + " " + std::string(key, keyLength) + "[" + std::to_string(index) +
                      "]=" + std::string(value, length));
      });
  return out;
}

// Makes an identifier without a context: the caller decides by fold whether the tag is
// lower-cased, since no declaration is consulted. The other tests use it to build the expected
// side of their comparisons.
std::string make(const char* tagClass, const char* tag, const char* parent, bool fold) {
  // A null parent has to stay null, since it means no parent section at all: "1=foo" rather than
  // "?0=...:1=foo".
  kr::Ref<KRStringRef> parentText = parent ? str(parent) : nullptr;
  return owned(_JWTypeCreateDynamicIdentifierForTagCommon(str(tagClass).get(), str(tag).get(), parentText.get(), fold));
}

}  // namespace

TEST(DynamicTypeIdentifiers, TheFormatsOwnExamples) {
  // The payload "1=foo" is 5 bytes, which Base32 turns into the 8 characters "ge80q55t" after
  // "dyn.a". The 1 stands for public.filename-extension.
  EXPECT_EQ(make("public.filename-extension", "foo", nullptr, true), "dyn.age80q55t");
  EXPECT_EQ(payloadOf("dyn.age80q55t"), "1=foo");
  EXPECT_EQ(make("public.filename-extension", "txt", "public.data", true), "dyn.ah62d4rv4ge81k8dy");
  // Sections are separated by a colon. The one that starts with a question mark holds an
  // attribute, here 0 for JWTypeConformsTo with the value 6 for public.data; the other holds a tag
  // class and its tag.
  EXPECT_EQ(payloadOf("dyn.ah62d4rv4ge81k8dy"), "?0=6:1=txt");
  kr::Ref<KRStringRef> identifier = str("dyn.ah62d4rv4ge81k8dy");
  EXPECT_TRUE(JWTypeIsDynamic(identifier.get()));
  EXPECT_EQ(values(identifier.get()),
            (std::vector<std::string>{"1 JWTypeConformsTo[0]=public.data", "2 public.filename-extension[0]=txt"}));
  // The class is found whatever its case, although the payload holds only its abbreviation.
  EXPECT_EQ(owned(_JWDynamicGetFirstTag(identifier.get(), KRSTR("PUBLIC.filename-extension"))), "txt");
  kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(identifier.get()));
  ASSERT_EQ(KRArrayGetCount(parents.get()), 1);
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRArrayGetValueAtIndex(parents.get(), 0))), "public.data");
}

TEST(DynamicTypeIdentifiers, Folding) {
  // Folding follows the class; the class and parents are always lower-cased.
  EXPECT_EQ(make("public.filename-extension", "TXT", nullptr, true), make("public.filename-extension", "txt", nullptr, true));
  // With fold false the tag keeps its case, so TEXT and text must give different identifiers.
  EXPECT_NE(make("com.orvane.ostype", "TEXT", nullptr, false), make("com.orvane.ostype", "text", nullptr, false));
  EXPECT_EQ(make("PUBLIC.MIME-TYPE", "x/y", "Public.Data", false), make("public.mime-type", "x/y", "public.data", false));
  // This maker is given no class: it takes the string as a filename extension and folds it. The
  // flag picks the parent, public.data when false and com.orvane.package when true.
  EXPECT_EQ(owned(_JWTypeCreateDynamicIdentifierForTaggedPointerObject(KRSTR("ZIP"), false)),
            make("public.filename-extension", "zip", "public.data", true));
  EXPECT_EQ(owned(_JWTypeCreateDynamicIdentifierForTaggedPointerObject(KRSTR("Bndl"), true)),
            make("public.filename-extension", "bndl", "com.orvane.package", true));

  // With a context the class's declaration decides.
  TypeDatabase db;
  (void)db.loadPellmark();
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  // No fold flag is passed here; the function has to find out from the context's database whether
  // the class folds.
  auto withContext = [&](const char* tagClass, const char* tag) {
    return owned(_JWTypeCreateDynamicIdentifierForTag(&context, str(tagClass).get(), str(tag).get(), nullptr));
  };
  EXPECT_EQ(withContext("public.filename-extension", "ABC"), make("public.filename-extension", "abc", nullptr, true));
  EXPECT_EQ(withContext("public.mime-type", "X/Y"), make("public.mime-type", "x/y", nullptr, true));
  EXPECT_EQ(withContext("com.orvane.ostype", "ABCD"), make("com.orvane.ostype", "ABCD", nullptr, false));
  // A class with no declaration does not fold, so ABC keeps its case.
  EXPECT_EQ(withContext("org.sample.undeclared-class", "ABC"), make("org.sample.undeclared-class", "ABC", nullptr, false));
  EXPECT_EQ(_JWTypeCreateDynamicIdentifierForTag(&context, nullptr, KRSTR("abc"), nullptr), nullptr);
  EXPECT_EQ(_JWTypeCreateDynamicIdentifierForTag(&context, KRSTR("public.filename-extension"), nullptr, nullptr),
            nullptr);
  // The tag here is a real object that is not a string. The maker must check the object's type and
  // answer null before it reads any characters.
  EXPECT_EQ(_JWTypeCreateDynamicIdentifierForTagCommon(KRSTR("public.filename-extension"),
                                                       reinterpret_cast<KRStringRef>(kKRBooleanTrue), nullptr, true),
            nullptr);
}

// Whether a class folds is kept with the types: the answer follows every
// change of the class's declaration, in any spelling of the class.
TEST(DynamicTypeIdentifiers, AClassFoldsAsItsCurrentDeclarationSays) {
  TypeDatabase db;
  (void)db.loadPellmark();
  const QBBundleID app = db.addBundle();
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  auto withContext = [&](const char* tagClass, const char* tag) {
    return owned(_JWTypeCreateDynamicIdentifierForTag(&context, str(tagClass).get(), str(tag).get(), nullptr));
  };
  const std::string folded = make("public.filename-extension", "abc", nullptr, true);
  const std::string kept = make("public.filename-extension", "ABC", nullptr, false);
  // The second round asks for the same classes again, so it also covers answers kept from the
  // first. A kept answer must be the same as a fresh one.
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(withContext("public.filename-extension", "ABC"), folded);
    EXPECT_EQ(withContext("PUBLIC.Filename-Extension", "ABC"), folded);
    EXPECT_EQ(withContext("com.orvane.ostype", "ABCD"), make("com.orvane.ostype", "ABCD", nullptr, false));
  }
  const JWTypeID extensionClass = db.active("public.filename-extension");
  ASSERT_NE(extensionClass, 0u);
  // Removing the declaration must also drop the kept answer. Otherwise the next line would still
  // get the folded "abc" instead of "ABC".
  ASSERT_EQ(_JWTypeRemove(db, extensionClass), 0);
  EXPECT_EQ(withContext("public.filename-extension", "ABC"), kept);
  // Conforming to public.case-insensitive-text is what makes the class fold again. The "does not
  // fold" answer kept by the line before must not outlive this declaration.
  ASSERT_NE(db.declare(declaration("public.filename-extension", {"public.case-insensitive-text"}),
                       kJWTypeFlagTrusted | kJWTypeFlagExported, app),
            0u);
  EXPECT_EQ(withContext("Public.Filename-Extension", "ABC"), folded);

  // A tag long enough that the identifier is made on the heap.
  const std::string tag(400, 'q');
  const std::string identifier = withContext("public.filename-extension", tag.c_str());
  // The payload is "1=" and 400 letters, 402 bytes: 80 groups of 8 characters and 4 more for the
  // last 2 bytes, 644 in all, or 649 with the prefix.
  ASSERT_GT(identifier.size(), 512u);
  const std::string payload = payloadOf(identifier);
  EXPECT_EQ(payload.substr(payload.size() - tag.size() - 1), "=" + tag);
}

TEST(DynamicTypeIdentifiers, EscapesAndAbbreviations) {
  struct Case {
    const char* tagClass;
    const char* tag;
    const char* parent;
    const char* payload;
  };
  // Colon, equals sign, comma and backslash get a backslash before them in classes, tags and
  // parents alike, since the first three separate parts of the payload. Abbreviations are
  // hexadecimal indexes: F is entry 15 and com.orvane.package, written 10, is entry 16.
  const Case cases[] = {
      {"public.filename-extension", "a:b=c,d\\e", nullptr, "1=a\\:b\\=c\\,d\\\\e"},
      {"org.sample.class", "x", "public.folder", "?0=F:org.sample.class=x"},
      {"org.sample.class", "x", "com.orvane.package", "?0=10:org.sample.class=x"},
      {"public.bluetooth-vendor-product-id", "1234", "public.url", "?0=11:15=1234"},
      {"public.filename-extension", "public.data", nullptr, "1=public.data"},  // tags are never abbreviated
      {"org.sample.c=lass", "t", "org.sample.p,arent", "?0=org.sample.p\\,arent:org.sample.c\\=lass=t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string identifier = make(c.tagClass, c.tag, c.parent, false);
    EXPECT_EQ(payloadOf(identifier), c.payload);
    kr::Ref<KRStringRef> text = str(identifier);
    // Everything comes back unchanged.
    kr::Ref<KRStringRef> tagClass = str(c.tagClass);
    // Searching by the full, unescaped class shows that the reader undoes both the escapes and the
    // abbreviation before it compares.
    EXPECT_EQ(owned(_JWDynamicGetFirstTag(text.get(), tagClass.get())), c.tag);
    if (c.parent) {
      std::vector<std::string> parents;
      (void)_JWDynamicEnumerateParentIdentifiers(text.get(), [&](KRStringRef parent, bool*) {
        parents.push_back(textOf(parent));
      });
      EXPECT_EQ(parents, std::vector<std::string>{c.parent});
    }
  }
  // Terms: the table's entries by index, shorter terms as they are.
  struct Term {
    const char* written;
    const char* expanded;
  };
  // A term is read as a hexadecimal number in a lenient way: leading space, a sign and leading
  // zeros are accepted, and reading stops at the first other character, so "5z" is entry 5. Terms
  // that give no entry, such as "16", "-1" or "zz", come back as written.
  const Term terms[] = {
      {"0", "JWTypeConformsTo"}, {"00", "JWTypeConformsTo"}, {"5", "public.url-scheme"}, {" 5", "public.url-scheme"},
      {"+5", "public.url-scheme"}, {"F", "public.folder"}, {"f", "public.folder"}, {"15", "public.bluetooth-vendor-product-id"},
      {"5z", "public.url-scheme"}, {"16", "16"}, {"zz", "zz"}, {"-1", "-1"}, {"-0", "JWTypeConformsTo"}, {"abc", "abc"},
  };
  for (const Term& t : terms) {
    const ZKRChars expanded = _JWDebreviateTerm({t.written, uint32_t(std::strlen(t.written))});
    EXPECT_EQ(std::string(expanded.data, expanded.length), t.expanded) << t.written;
  }
  // An empty term gives null data, not an empty string, so a caller has to check before using the
  // pointer.
  EXPECT_EQ(_JWDebreviateTerm({"", 0}).data, nullptr);
  ZKRBuf buffer;
  (void)ZKRBufInitWithBytes(&buffer, "ab", 2, false);
  _JWAbbreviateTerm(&buffer);
  EXPECT_EQ(buffer.view(), "ab");
  (void)ZKRBufInitWithBytes(&buffer, "public.content", 14, false);
  // The term is replaced in place by its index in hexadecimal: public.content is entry 19, written
  // 13.
  _JWAbbreviateTerm(&buffer);
  EXPECT_EQ(buffer.view(), "13");
  (void)ZKRBufInitWithBytes(&buffer, "Public.Content", 14, false);
  _JWAbbreviateTerm(&buffer);
  EXPECT_EQ(buffer.view(), "Public.Content");  // terms match with their case
}

TEST(DynamicTypeIdentifiers, Base32) {
  // Lengths 0 to 12 cover each possible remainder after groups of 5 bytes, with no, one and two
  // whole groups before it.
  for (size_t n = 0; n <= 12; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(0x9D * (i + 1));
    std::string text(_JWBase32EncodedLength(n), '?');
    _JWBase32Encode(bytes.data(), n, text.data());
    // Characters needed for a last group of 0 to 4 bytes, at 5 bits a character. Seven bytes, for
    // example, take 8 for the whole group and 4 for the other two, 12 in all.
    const size_t tail[] = {0, 2, 4, 5, 7};
    EXPECT_EQ(text.size(), 8 * (n / 5) + tail[n % 5]);
    // The alphabet is 22 letters and 10 digits; i, j, l and o are left out.
    EXPECT_EQ(text.find_first_not_of("abcdefghkmnpqrstuvwxyz0123456789"), std::string::npos);
    // Whole groups are encoded apart from the last: each reads as the group
    // encoded alone.
    for (size_t at = 0; at < n; at += 5) {
      const uint32_t count = n - at < 5 ? uint32_t(n - at) : 5;
      std::string alone(_JWBase32EncodedLength(count), '?');
      _JWBase32EncodeDatum(bytes.data() + at, count, alone.data());
      EXPECT_EQ(text.substr(8 * (at / 5), alone.size()), alone) << at;
    }
    // For text the encoder made, the decoded length is exact, so comparing the vectors checks the
    // size as well as the bytes.
    std::vector<uint8_t> back(_JWBase32DecodedLength(text.size()));
    ASSERT_TRUE(_JWBase32Decode(text.data(), text.size(), back.data()));
    EXPECT_EQ(back, bytes);
    // Upper case reads the same.
    std::string upper = text;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::vector<uint8_t> fromUpper(back.size());
    ASSERT_TRUE(_JWBase32Decode(upper.data(), upper.size(), fromUpper.data()));
    EXPECT_EQ(fromUpper, bytes);
  }
  // Refused are characters outside the alphabet, including "=" since there is no padding, and
  // final runs of 1, 3 or 6 characters, which no number of bytes encodes to. The two literals side
  // by side join into one text of 14 characters, a run of 6.
  for (const char* text : {"ai", "al", "ao", "a", "abc", "abcdefgh" "abcdef", "a\xC3\xA9", "a-", "a="}) {
    // The extra byte keeps the buffer from being empty: "a" has a decoded length of 0, and data()
    // of an empty vector may be null.
    std::vector<uint8_t> out(_JWBase32DecodedLength(std::strlen(text)) + 1);
    EXPECT_FALSE(_JWBase32Decode(text, std::strlen(text), out.data())) << text;
  }
  // The length function also answers for lengths the decoder refuses, by counting whole bytes in 5
  // bits a character: 9 characters are 45 bits, so 5 bytes, and 14 are 70 bits, so 8.
  EXPECT_EQ(_JWBase32DecodedLength(9), 5u);   // a final run of 1 reserves nothing
  EXPECT_EQ(_JWBase32DecodedLength(11), 6u);  // of 3, one byte
  EXPECT_EQ(_JWBase32DecodedLength(14), 8u);  // of 6, three bytes
}

TEST(DynamicTypeIdentifiers, IdentifiersThatAreNotOurs) {
  const std::string good = make("public.filename-extension", "txt", "public.data", true);
  std::string upper = good;
  // Starts after the prefix, because the version letter must stay a lower-case a.
  for (size_t i = 5; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string shouted = "DYN." + good.substr(4);
  struct Case {
    std::string identifier;
    bool read;
  };
  // The good identifier has 16 characters after "dyn.a". Replacing one with "i" keeps that length,
  // so only the alphabet can refuse it; adding one makes 17, which is two whole groups and a
  // single character left over.
  const Case cases[] = {
      {good, true},
      {"DYN.a" + upper.substr(5), true},  // "DYN." and an upper-case text
      {shouted, true},
      {"dyn.b" + good.substr(5), false},  // another version letter
      {"dyn.A" + good.substr(5), false},  // the version letter is a lower-case a
      {good.substr(0, 8) + "i" + good.substr(9), false},
      {good + "a", false},                // a final run of 3 characters
      {"dyn.a", false},
      {"dyn.", false},
      {"dyn.a" + std::string("aaaa"), false},  // decodes to a section without "="
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    kr::Ref<KRStringRef> identifier = str(c.identifier);
    EXPECT_EQ(!values(identifier.get()).empty(), c.read);
  }
  // For an identifier that cannot be read, these readers answer null rather than an empty
  // collection, and a null identifier is treated the same way.
  kr::Ref<KRStringRef> bad = str("dyn.b" + good.substr(5));
  EXPECT_EQ(_JWDynamicGetTagSpecification(bad.get()), nullptr);
  EXPECT_EQ(_JWDynamicGetParentIdentifiers(bad.get()), nullptr);
  EXPECT_EQ(_JWDynamicGetFirstTag(bad.get(), KRSTR("public.filename-extension")), nullptr);
  EXPECT_EQ(_JWDynamicGetTagSpecification(nullptr), nullptr);
}

TEST(DynamicTypeIdentifiers, Readers) {
  // Several classes and tags, a parent, empty values and a stop.
  ZKRChars parents[] = {{"public.data", 11}, {"org.sample.two", 14}};
  ZKRChars tag{"one", 3};
  ZKRChars tagClass{"public.filename-extension", 25};
  kr::Ref<KRStringRef> identifier = kr::adopt(_JWTypeCreateDynamicIdentifierForFileInfo(&tag, &tagClass, parents, 2));
  // Several parents share one section, separated by commas. Each is abbreviated by itself:
  // public.data becomes 6, while org.sample.two is not in the table and stays whole.
  EXPECT_EQ(payloadOf(kr::utf8(identifier.get())), "?0=6,org.sample.two:1=one");
  // A payload made by hand: "1=a,,b:3=x/y:1=c".
  const std::string payload = "1=a,,b:3=x/y:1=c";
  std::string text(_JWBase32EncodedLength(payload.size()), '?');
  _JWBase32Encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), text.data());
  kr::Ref<KRStringRef> several = str("dyn.a" + text);
  // An empty value is not reported but still takes up an index, so b has index 2. The second
  // section of the same class starts again at 0.
  EXPECT_EQ(values(several.get()),
            (std::vector<std::string>{"2 public.filename-extension[0]=a", "2 public.filename-extension[2]=b",
                                      "2 public.mime-type[0]=x/y", "2 public.filename-extension[0]=c"}));
  // The two filename-extension sections are merged under one key, which leaves 2 keys for 3
  // sections.
  kr::Ref<KRDictionaryRef> tags = kr::adopt(_JWDynamicGetTagSpecification(several.get()));
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(KRDictionaryGetCount(tags.get()), 2);
  auto extensionsOf = static_cast<KRArrayRef>(KRDictionaryGetValue(tags.get(), KRSTR("public.filename-extension")));
  ASSERT_NE(extensionsOf, nullptr);
  EXPECT_EQ(KRArrayGetCount(extensionsOf), 3);  // in order of appearance
  EXPECT_EQ(textOf(static_cast<KRStringRef>(KRArrayGetValueAtIndex(extensionsOf, 2))), "c");
  EXPECT_EQ(_JWDynamicGetParentIdentifiers(several.get()), nullptr);
  // Without tag sections there is no payload.
  const std::string onlyParents = "?0=6";
  std::string onlyText(_JWBase32EncodedLength(onlyParents.size()), '?');
  _JWBase32Encode(reinterpret_cast<const uint8_t*>(onlyParents.data()), onlyParents.size(), onlyText.data());
  kr::Ref<KRStringRef> parentOnly = str("dyn.a" + onlyText);
  EXPECT_EQ(_JWDynamicGetTagSpecification(parentOnly.get()), nullptr);

  // The search stops where the callback says, and only for the kind and key asked.
  int calls = 0;
  const ZKRChars mime{"public.mime-type", 16};
  // The callback is a plain function pointer and cannot capture, so the counter travels through
  // the context argument. Returning true stops the search and becomes its result; the extension
  // values are filtered out by the key, hence a single call.
  EXPECT_TRUE(_JWDynamicValuesSearch(
      nullptr, several.get(), kJWDynamicSectionTagClass, &mime,
      [](const _JWDynamicValuesSearchProcInfo* info) {
        ++*static_cast<int*>(info->context);
        return std::string_view(info->value, info->valueLength) == "x/y";
      },
      &calls));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // This payload has no attribute section, so the callback must not run. It would return true on
  // its first call, so a wrong match would show in both the result and the count.
  EXPECT_FALSE(_JWDynamicValuesSearch(
      nullptr, several.get(), kJWDynamicSectionAttribute, nullptr,
      [](const _JWDynamicValuesSearchProcInfo* info) { return ++*static_cast<int*>(info->context) > 0; }, &calls));
  EXPECT_EQ(calls, 0);
}

TEST(DynamicTypeIdentifiers, TagsFoundInTheDatabase) {
  TypeDatabase db(defaultSessionKey());
  (void)db.loadPellmark();
  LocalDatabaseScope local(db);
  // Four tags, of which two should be found: TXT matches the stored txt because its class folds,
  // and TEXT matches with its case. The unknown extension and the tag of an undeclared class are
  // passed over without ending the enumeration.
  const std::string payload = "1=TXT,nosuchext:2=TEXT:org.sample.no-class=x";
  std::string text(_JWBase32EncodedLength(payload.size()), '?');
  _JWBase32Encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), text.data());
  kr::Ref<KRStringRef> identifier = str("dyn.a" + text);
  std::vector<std::string> found;
  _JWDynamicEnumerateTagsFoundInDatabase(db, identifier.get(), [&](VXStringID tagClass, VXStringID tag, bool*) {
    found.push_back(db.text(tagClass) + "=" + db.text(tag));
  });
  // Sorted so that the test does not depend on the order in which the tags are reported.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"com.orvane.ostype=TEXT", "public.filename-extension=txt"}));
}
