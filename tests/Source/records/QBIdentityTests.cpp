// Identity strings written byte for byte, parsed strictly and dispatched on
// their kind; identity, system identity and bookmark equality and archives;
// and identities resolved to the application records they name.
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBApplicationIdentityMigrator.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "ApplicationRecordFixture.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Ostrabase/RZJSONSerialization.h"
#include "VXStore/VXStoreTable.h"
#include "Support/LogCapture.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBSystemBundleIdentity.h"
#include "Source/database/LocalDatabaseScope.h"

namespace {

using recordstest::text;

// Null gives null, so a table row can leave a value out and the helpers below pass that on
// unchanged.
kr::Ref<KRStringRef> str(const char* s) { return s ? kr::makeString(s) : nullptr; }
kr::Ref<KRURLRef> fileURL(const char* path) {
  return path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path).get(), kKRURLPOSIXPathStyle, true)) : nullptr;
}
// The strings and the URL made here live until the initializer returns, so the identity has to
// hold what it needs from them.
kr::Ref<const QBApplicationIdentity> app(const char* bundleID, const char* path, const char* persona = nullptr,
                                         QBPersonaType type = QBPersonaTypeNone) {
  return QBApplicationIdentity::initWithBundleIdentifier(str(bundleID).get(), fileURL(path).get(), str(persona).get(),
                                                         type);
}

TEST(ApplicationIdentity, IdentityStringsAreWrittenByteForByte) {
  struct Case {
    const char* what;
    const char *bundleID, *path, *persona;
    QBPersonaType type;
    const char* expected;
  };
  // Keys come in the order v, p, pt, b, P, and a null value leaves out its key together with the
  // comma. Type 4 is QBPersonaTypeNone and is not written when there is no persona string. Slashes
  // are written with a backslash before them.
  const Case cases[] = {
      {"identifier and path", "com.example.Mail", "/Applications/Mail.app", nullptr, 4,
       R"({"v":2,"b":"com.example.Mail","P":"\/Applications\/Mail.app"})"},
      {"identifier alone", "com.example.Mail", nullptr, nullptr, 4, R"({"v":2,"b":"com.example.Mail"})"},
      {"path alone: no comma before P", nullptr, "/Apps/Tool.app", nullptr, 4, R"({"v":2,"P":"\/Apps\/Tool.app"})"},
      {"persona right after the version, blanks after its commas and before the type", "com.example.Mail", nullptr,
       "ABC-123", 1, R"({"v":2,"p":"ABC-123", "pt": 1, "b":"com.example.Mail"})"},
      {"escapes in every value", "a\"b\\c", "/x/\"y\"\n", nullptr, 4,
       "{\"v\":2,\"b\":\"a\\\"b\\\\c\",\"P\":\"\\/x\\/\\\"y\\\"\\n\"}"},
      {"a persona string with quotes cannot add keys", "com.example.Mail", nullptr, "x\",\"P\":\"/evil.app", 1,
       R"({"v":2,"p":"x\",\"P\":\"\/evil.app", "pt": 1, "b":"com.example.Mail"})"},
      {"non-ASCII stays UTF-8", "com.exämple.ü", nullptr, nullptr, 4, "{\"v\":2,\"b\":\"com.exämple.ü\"}"},
  };
  for (const Case& c : cases) {
    kr::Ref<const QBApplicationIdentity> identity = app(c.bundleID, c.path, c.persona, c.type);
    ASSERT_TRUE(identity) << c.what;
    EXPECT_EQ(text(identity->identityString()), c.expected) << c.what;
    // Every string written parses back to an equal identity, keeping its values.
    kr::Ref<const QBApplicationIdentity> back = QBApplicationIdentity::initWithIdentityString(identity->identityString());
    ASSERT_TRUE(back) << c.what;
    EXPECT_TRUE(back->equals(*identity)) << c.what;
    EXPECT_EQ(back->hash(), identity->hash()) << c.what;
    EXPECT_EQ(text(back->bundleIdentifier()), text(str(c.bundleID).get())) << c.what;
    EXPECT_EQ(text(back->personaUniqueString()), text(str(c.persona).get())) << c.what;
    // Without a persona the string has no pt, and the type still reads back as 4, so a missing
    // pair means QBPersonaTypeNone.
    EXPECT_EQ(back->personaType(), c.type) << c.what;
    EXPECT_FALSE(back->needsMigration());
  }
}

TEST(ApplicationIdentity, ParsingIsStrict) {
  struct Case {
    const char* what;
    const char* text;
    OSStatus status;  // 0: parses
  };
  // p and pt are valid as a pair, and b or P must be present; v may be left out. A value of the
  // wrong type is treated as missing, so b of 7 leaves neither b nor P, and p of 3 leaves pt
  // alone. 18446744073709551615 is 2^64 - 1 and refused, while 2.0 is whole and passes.
  const Case cases[] = {
      {"identifier only", R"({"v":2,"b":"com.example.A"})", 0},
      {"path only", R"({"P":"/A.app"})", 0},
      {"persona and type", R"({"p":"X","pt":2,"b":"com.example.A"})", 0},
      {"p without pt", R"({"v":2,"p":"X","b":"com.example.A"})", -50},
      {"pt without p", R"({"v":2,"pt":1,"b":"com.example.A"})", -50},
      {"neither b nor P", R"({"v":2,"p":"X","pt":1})", -50},
      {"b of another type counts as absent", R"({"v":2,"b":7})", -50},
      {"p of another type counts as absent", R"({"p":3,"pt":1,"b":"com.example.A"})", -50},
      {"not an object", R"(["com.example.A"])", -50},
      // A type that is no whole number from 0 up would not read back the
      // same once written as the unsigned number it stands for.
      {"a negative persona type", R"({"p":"X","pt":-1,"b":"com.example.A"})", -50},
      {"a fractional persona type", R"({"p":"X","pt":1.5,"b":"com.example.A"})", -50},
      {"a persona type past 2^63", R"({"p":"X","pt":18446744073709551615,"b":"com.example.A"})", -50},
      {"a whole persona type written with a fraction", R"({"p":"X","pt":2.0,"b":"com.example.A"})", 0},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> s = str(c.text);
    kr::Ref<const RZError> jsonError;
    kr::Ref<const kr::Object> parsed = RZJSONSerialization::JSONObjectWithData(
        kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(c.text), KRIndex(strlen(c.text)))).get(), 0,
        &jsonError);
    // The text must be readable JSON even in the failing rows, so that the refusal comes from the
    // identity rules and not from the reader.
    ASSERT_TRUE(parsed) << c.what;
    kr::Ref<const RZError> error;
    kr::Ref<const QBApplicationIdentity> identity =
        QBApplicationIdentity::initWithIdentityString(s.get(), parsed.get(), &error);
    if (c.status == 0) {
      ASSERT_TRUE(identity) << c.what;
      EXPECT_FALSE(error) << c.what;
      // An accepted identity keeps the given text and does not write a new one: the row with just
      // a path keeps its plain slashes and gets no v, and 2.0 stays 2.0.
      EXPECT_EQ(text(identity->identityString()), c.text) << c.what << ": kept byte for byte";
    } else {
      EXPECT_FALSE(identity) << c.what;
      ASSERT_TRUE(error) << c.what;
      EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain)) << c.what;
      EXPECT_EQ(error->code(), c.status) << c.what;
    }
  }
  Log::CaptureSink sink;
  // The first call passes neither a parsed object nor a place for an error, the second uses the
  // short form. A persona pair names no application by itself, so both are refused.
  EXPECT_FALSE(QBApplicationIdentity::initWithIdentityString(str(R"({"v":2})").get(), nullptr, nullptr));
  EXPECT_FALSE(QBApplicationIdentity::initWithIdentityString(str(R"({"v":2,"p":"X","pt":1})").get()));
  EXPECT_TRUE(qbtest::logged(sink, "Neither path nor bundleID in identity string: the identity string "));
  for (const char* bad : {"", "{", "not json", R"({"b":"a",})", "\xff"}) {
    // A new sink for each text keeps the message of an earlier text from satisfying the check.
    Log::CaptureSink badSink;
    EXPECT_FALSE(QBApplicationIdentity::initWithIdentityString(str(bad).get())) << bad;
    // The lone byte 0xff is not valid UTF-8 and may yield no string at all. There is then no text
    // to log about, and being refused is enough.
    if (str(bad)) {
      EXPECT_TRUE(qbtest::logged(badSink, "Bad input initializing with identity string: ")) << bad;
    }
  }
}

// Texts in the writers' own shapes are read directly, any other through the
// JSON reader: both must find the same identity in every text, the near
// misses of the shapes included.
TEST(ApplicationIdentity, TheWritersShapesAndOtherTextsReadTheSame) {
  // The first texts have the writers' shapes, with blanks around pt as they write them. Later ones
  // depart by a detail, such as a leading zero, a fraction, blanks elsewhere, another key order or
  // a key given twice. Some are no JSON and must be refused both ways.
  const char* texts[] = {
      R"({"v":2,"b":"com.example.Mail","P":"\/Applications\/Mail.app"})",
      R"({"v":2,"p":"ME", "pt": 1, "b":"com.example.Mail","P":"\/A.app"})",
      R"({"v":2,"p":"ME", "pt": 1, "P":"\/A.app"})",
      R"({"v":2,"P":"\/A.app"})",
      R"({"v":2,"b":"com.example.Settings","it":1})",
      R"({"v":2,"b":"com.example.Settings","it":2})",
      R"({"v":2,"b":"com.example.Settings","P":"\/S.app","it":0})",
      R"({"v":2,"b":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n"})",
      "{\"v\":2,\"b\":\"caf\xc3\xa9\"}",
      R"({"v":2,"p":"ME", "pt": 01, "b":"com.example.Mail"})",      // no JSON
      R"({"v":2,"p":"ME", "pt": 1.0, "b":"com.example.Mail"})",     // a double
      R"({"v":2,"p":"ME", "pt": -1, "b":"com.example.Mail"})",
      R"({"v":2,"p":"ME", "pt": 1234567890123456789, "b":"com.example.Mail"})",
      R"({"v":2,"p":"ME","pt":1,"b":"com.example.Mail"})",          // blanks elsewhere
      R"({"v":02,"b":"com.example.Mail"})",
      R"({"v":2,"b":"com.example.A","b":"com.example.B"})",         // the last one counts
      R"({"v":2,"P":"\/A.app","b":"com.example.A"})",
      R"({"v":2,"b":"com.example.A"} )",
      R"({"v":2,"b":"com.example.A"}})",
      R"({"v":2,"b":"bad \x escape"})",
      "{\"v\":2,\"b\":\"raw \x01 control\"}",
      R"({"v":2,"b":"\ud800"})",
      R"({"v":2,"p":null, "pt": 1, "b":"com.example.A"})",
      R"({"v":2,})",
      R"({"v":2})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    kr::Ref<KRStringRef> s = str(t);
    ASSERT_TRUE(s);
    kr::Ref<const kr::Object> parsed = RZJSONSerialization::JSONObjectWithData(
        kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(t), KRIndex(strlen(t)))).get(), 0, nullptr);
    // Handing over the parsed object makes this the general way, while the call with the text
    // alone may read it directly. A text that is no JSON has no general result, so the direct call
    // has to refuse it too.
    kr::Ref<const QBApplicationIdentity> general =
        parsed ? QBApplicationIdentity::initWithIdentityString(s.get(), parsed.get(), nullptr) : nullptr;
    kr::Ref<const QBApplicationIdentity> read = QBApplicationIdentity::initWithIdentityString(s.get());
    ASSERT_EQ(bool(read), bool(general));
    if (read) {
      EXPECT_TRUE(read->equals(*general));
      EXPECT_EQ(text(read->bundleIdentifier()), text(general->bundleIdentifier()));
      EXPECT_EQ(read->personaType(), general->personaType());
    }
    kr::Ref<const RZError> error;
    // A text can be refused as an identity and still be JSON with a b, as the one with pt of -1
    // is. There is then no identity to compare with, so the check is that asking with and without
    // an error gives the same answer.
    EXPECT_EQ(text(QBApplicationIdentity::bundleIdentifierForIdentityString(s.get(), &error)),
              general ? text(general->bundleIdentifier()) : text(QBApplicationIdentity::bundleIdentifierForIdentityString(s.get(), nullptr)));
    EXPECT_EQ(bool(error), !parsed) << "the JSON error only for what is no JSON";
    kr::Ref<const QBBundleIdentity> dispatched = QBBundleIdentity::bundleIdentityForIdentityString(s.get());
    // A text with it of 1 becomes a system identity and one with it of 2 becomes nothing, so just
    // the application results are compared with the general reading.
    if (dispatched && rz::cast<QBApplicationIdentity>(dispatched.get())) {
      EXPECT_TRUE(general && dispatched->equals(*general));
    }
  }
}

TEST(BundleIdentity, DispatchOnTheKind) {
  kr::Ref<const QBSystemBundleIdentity> system = QBSystemBundleIdentity::initWithBundleIdentifier(KRSTR("com.example.Sys"));
  EXPECT_EQ(text(system->identityString()), R"({"v":2,"b":"com.example.Sys","it":1})");
  EXPECT_FALSE(system->personaUniqueString());
  EXPECT_EQ(system->personaType(), QBPersonaTypeNone);

  struct Case {
    const char* what;
    const char* text;
    const RZClass* made;  // null: none
  };
  // The key it decides the class: 1 gives a system identity; absent, 0 or no number gives an
  // application identity; 2 gives none. The chosen class then applies its own rules, so a text
  // with just v fails as an application, while one with just it of 1 passes as a system identity.
  const Case cases[] = {
      {"system identity string", R"({"v":2,"b":"com.example.Sys","it":1})", QBSystemBundleIdentity::staticClass()},
      {"no it: an application", R"({"v":2,"b":"com.example.Sys"})", QBApplicationIdentity::staticClass()},
      {"it 0", R"({"v":2,"b":"com.example.Sys","it":0})", QBApplicationIdentity::staticClass()},
      {"it not a number counts as 0", R"({"b":"com.example.Sys","it":"1"})", QBApplicationIdentity::staticClass()},
      {"it 2", R"({"v":2,"b":"com.example.Sys","it":2})", nullptr},
      {"an array", R"([1])", nullptr},
      {"not JSON", R"({"b")", nullptr},
      {"an unusable application string", R"({"v":2})", nullptr},
      {"a system identity without b still is one", R"({"it":1})", QBSystemBundleIdentity::staticClass()},
  };
  for (const Case& c : cases) {
    kr::Ref<const QBBundleIdentity> identity = QBBundleIdentity::bundleIdentityForIdentityString(str(c.text).get());
    if (!c.made) {
      EXPECT_FALSE(identity) << c.what;
      continue;
    }
    ASSERT_TRUE(identity) << c.what;
    // isMemberOf asks for the exact class, where a kind test would let a subclass pass as well.
    EXPECT_TRUE(rz::isMemberOf(identity.get(), c.made)) << c.what;
  }
  kr::Ref<const QBBundleIdentity> back =
      QBBundleIdentity::bundleIdentityForIdentityString(system->identityString());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(*system));
  EXPECT_EQ(back->hash(), system->hash());

  // Same bundle identifier, other kinds: never equal, either way round.
  kr::Ref<const QBApplicationIdentity> application = app("com.example.Sys", nullptr);
  EXPECT_FALSE(system->equals(*application));
  EXPECT_FALSE(application->equals(*system));
  EXPECT_FALSE(system->equals(*QBSystemBundleIdentity::initWithBundleIdentifier(KRSTR("com.example.Other"))));
  // The literal is 23 bytes long, 15 of them com.example.Sys, and the count has to follow a change
  // to it. The text given beside it is not JSON, so the identifier comes from the parsed object,
  // and the differing texts do not affect equality.
  EXPECT_TRUE(system->equals(*QBSystemBundleIdentity::initWithIdentityString(
      KRSTR("another text"), RZJSONSerialization::JSONObjectWithData(
                                 kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(R"({"b":"com.example.Sys"})"), 23)).get(), 0, nullptr).get(),
      nullptr)))
      << "system identities compare their identifiers only";
}

TEST(BundleIdentity, EqualityDescriptionAndBookmarks) {
  // The pairs from here differ in nothing, in the path, in the persona string and in the persona
  // type, which shows that each of these three takes part in equality.
  EXPECT_TRUE(app("com.example.A", "/A.app")->equals(*app("com.example.A", "/A.app")));
  EXPECT_FALSE(app("com.example.A", "/A.app")->equals(*app("com.example.A", "/B.app")));
  EXPECT_FALSE(app("com.example.A", nullptr, "P1", 1)->equals(*app("com.example.A", nullptr, "P2", 1)));
  EXPECT_FALSE(app("com.example.A", nullptr, "P1", 1)->equals(*app("com.example.A", nullptr, "P1", 2)));

  kr::Ref<const QBApplicationIdentity> a = app("com.example.A", nullptr);
  // The address changes from run to run, so a pattern stands for it. The braces are escaped
  // because the expression would otherwise read them as a repeat count.
  EXPECT_TRUE(std::regex_match(text(kr::adopt(a->copyDescription()).get()),
                               std::regex(R"(<QBApplicationIdentity: 0x[0-9a-f]+ \{"v":2,"b":"com.example.A"\}>)")))
      << text(kr::adopt(a->copyDescription()).get());
  EXPECT_EQ(a->copy().get(), a.get());

  // Either value may be missing, and a missing one counts as a difference: two bookmarks for
  // /A.app are unequal when one has no identifier. With both missing no bookmark is made.
  auto bookmark = [](const char* path, const char* id) {
    return QBHaldenApplicationIdentityBookmark::initWithURL(fileURL(path).get(), str(id).get());
  };
  EXPECT_TRUE(bookmark(nullptr, "com.example.A")->equals(*bookmark(nullptr, "com.example.A")));
  EXPECT_EQ(bookmark(nullptr, "com.example.A")->hash(), bookmark(nullptr, "com.example.A")->hash());
  EXPECT_FALSE(bookmark("/A.app", "com.example.A")->equals(*bookmark(nullptr, "com.example.A")));
  EXPECT_FALSE(bookmark("/A.app", nullptr)->equals(*bookmark("/A.app", "com.example.A")));
  Log::CaptureSink sink;
  EXPECT_FALSE(bookmark(nullptr, nullptr));
  EXPECT_TRUE(qbtest::logged(
      sink, "making a QBHaldenApplicationIdentityBookmark with nil URL AND nil bundleIdentifier identifies nothing"));
}

TEST(ApplicationIdentity, PersonaMismatchesAreLoggedAndKept) {
  Log::CaptureSink sink;
  kr::Ref<const QBApplicationIdentity> noneWithString = app("com.example.A", nullptr, "P", QBPersonaTypeNone);
  ASSERT_TRUE(noneWithString);
  EXPECT_TRUE(qbtest::logged(sink, "Persona unique string was provided but personaType was QBPersonaTypeNone!"));
  // The string is kept and QBPersonaTypeNone is written beside it as 4, so the text still has the
  // pair that the parser asks for.
  EXPECT_EQ(text(noneWithString->identityString()), R"({"v":2,"p":"P", "pt": 4, "b":"com.example.A"})");
  kr::Ref<const QBApplicationIdentity> typeWithoutString = app("com.example.A", nullptr, nullptr, 1);
  ASSERT_TRUE(typeWithoutString);
  EXPECT_TRUE(qbtest::logged(sink, "No persona unique string provided but personaType was not QBPersonaTypeNone!"));
  // pt is not written without p, so the type 1 does not reach the text, and reading this text back
  // gives QBPersonaTypeNone.
  EXPECT_EQ(text(typeWithoutString->identityString()), R"({"v":2,"b":"com.example.A"})");
}

// Coding through a keyed coder over a plain dictionary of values, to read
// archives of shapes the archiver no longer writes.
class DictionaryCoder final : public RZCoder {
 public:
  // Objects and integers sit in separate maps because each decoding method looks in its own; a key
  // in either one counts as present.
  std::map<std::string, kr::Ref<const kr::Object>> objects;
  std::map<std::string, int64_t> integers;
  bool requiresSecureCoding() const noexcept override { return true; }
  bool containsValueForKey(KRStringRef key) const override {
    return objects.count(std::string(kr::utf8(key))) || integers.count(std::string(kr::utf8(key)));
  }
  // A value is returned when it is of one of the asked classes or a subclass. A value of another
  // class answers null like a missing key and sets no error, so the caller has to notice it.
  kr::Ref<const kr::Object> decodeObjectOfClasses(std::span<const RZClass* const> classes, KRStringRef key) override {
    auto it = objects.find(std::string(kr::utf8(key)));
    if (it == objects.end()) return nullptr;
    for (const RZClass* cls : classes)
      if (rz::isKindOf(it->second.get(), cls)) return it->second;
    return nullptr;
  }
  // A missing integer reads as 0, the same as a stored 0; containsValueForKey tells the two apart.
  int64_t decodeInt64ForKey(KRStringRef key) override {
    auto it = integers.find(std::string(kr::utf8(key)));
    return it == integers.end() ? 0 : it->second;
  }
  // The first error is kept and later ones are dropped, so the original reason of a failure stays
  // visible.
  void failWithError(const RZError* e) override {
    if (!error_) error_ = kr::Ref<const RZError>(e);
  }
  const RZError* error() const noexcept override { return error_.get(); }

 private:
  kr::Ref<const RZError> error_;
};

TEST(ApplicationIdentity, Archives) {
  // The three have an identifier with a path, a path with a persona of type 3, and an identifier
  // alone, so each optional part is coded both present and missing.
  for (const kr::Ref<const QBApplicationIdentity>& original :
       {app("com.example.A", "/A.app"), app(nullptr, "/B.app", "P", 3), app("com.example.C", nullptr)}) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(original.get(), true, &error);
    ASSERT_TRUE(archive);
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationIdentity::staticClass(), archive.get(), &error);
    ASSERT_TRUE(decoded) << text(original->identityString());
    EXPECT_TRUE(decoded->equals(*original)) << text(original->identityString());
  }
  kr::Ref<const QBSystemBundleIdentity> system = QBSystemBundleIdentity::initWithBundleIdentifier(KRSTR("com.example.S"));
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(system.get(), true, nullptr);
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBSystemBundleIdentity::staticClass(), archive.get(), nullptr);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->equals(*system));

  // An older archive whose bookmark is the bundle identifier alone.
  DictionaryCoder legacy;
  legacy.objects["identityString"] = kr::Ref<const kr::Object>(KRSTR(R"({"v":2,"b":"com.example.Old"})"));
  // A string stands here instead of a bookmark object, so the initializer has to accept both under
  // this key. The bare identifier becomes a bookmark without a URL, and the result equals a new
  // identity made from the identifier alone.
  legacy.objects["identityBookmark"] = kr::Ref<const kr::Object>(KRSTR("com.example.Old"));
  legacy.integers["personaType"] = 4;
  kr::Ref<const QBApplicationIdentity> old = QBApplicationIdentity::initWithCoder(legacy);
  ASSERT_TRUE(old);
  EXPECT_EQ(text(old->bundleIdentifier()), "com.example.Old");
  EXPECT_FALSE(old->identityBookmark()->URL());
  EXPECT_TRUE(old->equals(*app("com.example.Old", nullptr)));

  // The identity string is complete, but the bookmark is missing and is not rebuilt from the
  // string. The initializer reports this through failWithError, where the coder keeps it for the
  // checks below.
  DictionaryCoder missing;
  missing.objects["identityString"] = kr::Ref<const kr::Object>(KRSTR(R"({"v":2,"b":"com.example.Old"})"));
  EXPECT_FALSE(QBApplicationIdentity::initWithCoder(missing));
  ASSERT_TRUE(missing.error());
  EXPECT_TRUE(KREqual(missing.error()->domain(), QBApplicationWorkspaceErrorDomain));
  EXPECT_EQ(missing.error()->code(), 118);
  // The user info value comes back as a general object, and the two casts lead from it to the
  // string that text takes.
  EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<KRTypeRef>(missing.error()->userInfoValue(RZDebugDescriptionErrorKey)))),
            "could not decode identity (missing bundleID?)");

  DictionaryCoder noString;
  noString.objects["identityBookmark"] = kr::Ref<const kr::Object>(KRSTR("com.example.Old"));
  EXPECT_FALSE(QBApplicationIdentity::initWithCoder(noString)) << "no identity string: null";
  EXPECT_FALSE(QBSystemBundleIdentity::initWithCoder(noString));
}

TEST(ApplicationIdentity, ClassConveniences) {
  kr::Ref<const RZError> error;
  EXPECT_EQ(text(QBApplicationIdentity::bundleIdentifierForIdentityString(KRSTR(R"({"b":"com.example.A"})"), &error).get()),
            "com.example.A");
  EXPECT_FALSE(error);
  // A b that is no string gives no identifier and yet no error, since the JSON itself could be
  // read. The same error variable serves these calls, so it must still be empty here.
  EXPECT_FALSE(QBApplicationIdentity::bundleIdentifierForIdentityString(KRSTR(R"({"b":1})"), &error));
  EXPECT_FALSE(error) << "fine JSON: no error";
  EXPECT_FALSE(QBApplicationIdentity::bundleIdentifierForIdentityString(KRSTR("{"), &error));
  EXPECT_TRUE(error) << "the JSON error";

  // The call before has already set error, so the code -4, and not the mere presence of an error,
  // shows that this call reported its own.
  EXPECT_FALSE(QBApplicationIdentity::identityStringsForApplicationWithBundleIdentifier(KRSTR("com.example.A"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -4);

  // The 9 is a start value that the call must leave alone: on failure the type is not written, so
  // a caller must not take it for a result.
  QBPersonaType type = 9;
  EXPECT_FALSE(QBApplicationIdentity::personaWithUniqueString(KRSTR("P"), &type, &error)) << "no persona framework";
  EXPECT_EQ(type, 9u);
}

// Identities over a scratch database that the default contexts open.
class IdentityLookupTest : public ::testing::Test {
 protected:
  IdentityLookupTest() : db_(dbtest::defaultSessionKey()) {
    // The current services are copied and just the function for the best binding is replaced, so
    // the others stay as they were. hooks_ holds the replacement for the life of the fixture.
    Quaybell::BindingServices binding = Quaybell::Hooks<Quaybell::BindingServices>::get();
    binding.BindingEvaluator_getBestBinding = &recordstest::FakeEvaluator::best;
    hooks_.emplace(binding);
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    local_.emplace(db_.get());
  }
  // Makes the directory on disk and returns the unit's data without adding it to the bundle table;
  // record does that. The path in the unit therefore exists by the time its record is opened.
  QBBundleData unit(const char* identifier, QBBundleFlags flags = 0) {
    std::filesystem::create_directories(dir_.path() / identifier);
    return recordstest::applicationUnit(db_, identifier, flags, (dir_.path() / identifier).string());
  }
  // The unit is added as part of this call, so calling it twice with the same data adds twice. A
  // failure is reported here and comes back as null, which a caller that uses the record must
  // check.
  kr::Ref<QBApplicationRecord> record(const QBBundleData& data) {
    kr::Ref<const RZError> error;
    kr::Ref<QBApplicationRecord> made =
        QBApplicationRecord::_initWithContext(&context_, db_.addUnit(db_.schema().bundleTable, data), nullptr, &error);
    EXPECT_TRUE(made) << text(rz::description(error.get()).get());
    return made;
  }

  // Declared first and so destroyed last, after the database whose units name paths inside it.
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  std::optional<qbtest::ScopedHooks<Quaybell::BindingServices>> hooks_;
  std::optional<dbtest::LocalDatabaseScope> local_;
};

TEST_F(IdentityLookupTest, IdentitiesFindTheirRecordsWithoutPlaceholders) {
  kr::Ref<QBApplicationRecord> mail = record(unit("com.example.Mail"));
  ASSERT_TRUE(mail);
  record(unit("com.example.Pending", kQBBundleFlagPlaceholder));

  kr::Ref<const RZError> error;
  kr::Ref<const QBApplicationIdentity> byID =
      QBApplicationIdentity::initWithBundleIdentifier(KRSTR("com.example.Mail"), false, KRSTR("P"), &error);
  ASSERT_TRUE(byID) << text(rz::description(error.get()).get());
  EXPECT_EQ(byID->personaType(), QBPersonaTypeUnknown) << "a given persona string has type unknown";
  // The caller gave just the identifier, so the URL in the bookmark comes from the record that the
  // lookup found.
  EXPECT_TRUE(KREqual(byID->identityBookmark()->URL(), mail->URL().get()));
  kr::Ref<QBApplicationRecord> found = app("com.example.Mail", nullptr)->findApplicationRecordWithError(&error);
  ASSERT_TRUE(found) << text(rz::description(error.get()).get());
  EXPECT_EQ(found->unitID(), mail->unitID());

  kr::Ref<const QBApplicationIdentity> plain = QBApplicationIdentity::initForRecord(mail.get(), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->personaType(), QBPersonaTypeNone);
  EXPECT_FALSE(plain->personaUniqueString());

  // This form looks the application up while making the identity, so an unknown identifier gives
  // no identity at all.
  EXPECT_FALSE(QBApplicationIdentity::initWithBundleIdentifier(KRSTR("com.example.None"), false, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBApplicationNotFoundErr);

  // The helper does no lookup, so the identity exists although its unit is a placeholder. Finding
  // its record fails even with true passed.
  kr::Ref<const QBApplicationIdentity> pending = app("com.example.Pending", nullptr);
  EXPECT_FALSE(pending->findApplicationRecordFetchingPlaceholder(true, &error)) << "never a placeholder";
}

TEST_F(IdentityLookupTest, AnIdentityNamingAnUnregisteredPathRegistersNothing) {
  record(unit("com.example.Mail"));
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "Stranger.app").string();
  // The directories really exist, so the lookup cannot fail merely because the path is missing on
  // disk.
  std::filesystem::create_directories(path + "/Contents");
  // Counts the units in the bundle table straight from the store and not through records, so a
  // unit added as a side effect would show.
  auto bundles = [&] {
    int n = 0;
    _VXStoreEnumerateUnits(db_.store(), db_.schema().bundleTable, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++n; });
    return n;
  };
  const int before = bundles();
  // The path goes in with plain slashes, which the parser accepts, but unescaped, so it must hold
  // no quote or backslash. The local name text hides the helper function of that name for the rest
  // of the test.
  const std::string text = std::string(R"({"v":2,"P":")") + path + R"("})";
  kr::Ref<const QBApplicationIdentity> stranger = QBApplicationIdentity::initWithIdentityString(kr::makeString(text).get());
  ASSERT_TRUE(stranger);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(stranger->findApplicationRecordWithError(&error));
  EXPECT_EQ(bundles(), before) << "resolving looks records up and never registers";
}

}  // namespace

namespace {

TEST(ApplicationIdentityMigration, EveryIdentityMigratesToItself) {
  // The first and third are equal but separate objects, so the result has to find its entries by
  // value and not by address.
  const kr::Ref<const QBApplicationIdentity> identities[] = {app("com.example.A", nullptr), app(nullptr, "/B.app"),
                                                             app("com.example.A", nullptr)};
  kr::Ref<const RZError> error;
  QBApplicationIdentityMigrationResult result = QBApplicationIdentityMigrator::migrateIdentities(identities, &error);
  EXPECT_FALSE(error);
  for (const kr::Ref<const QBApplicationIdentity>& identity : identities) {
    QBApplicationIdentityMigrationResult::Identities to = result.migratedIdentitiesForIdentity(*identity);
    // com.example.A was handed in twice and still gets one target, not two. The assertion also
    // guards the access to the first element below.
    ASSERT_EQ(to.size(), 1u) << "equal identities share one entry";
    EXPECT_TRUE(to[0]->equals(*identity));
    EXPECT_TRUE(result.bestMigratedIdentityForIdentity(*identity)->equals(*identity));
  }
  // An identity that was not handed in has no entry, so the result does not fall back to the
  // identity asked about. Migrated by itself, it does map to itself.
  kr::Ref<const QBApplicationIdentity> other = app("com.example.Other", nullptr);
  EXPECT_TRUE(result.migratedIdentitiesForIdentity(*other).empty());
  EXPECT_FALSE(result.bestMigratedIdentityForIdentity(*other));
  EXPECT_TRUE(QBApplicationIdentityMigrator::migrateIdentity(other, nullptr).bestMigratedIdentityForIdentity(*other));
}

}  // namespace
