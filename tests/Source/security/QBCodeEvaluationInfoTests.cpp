// The code-evaluation record: prompt names, the option rule, and the secure
// coding that a UI service's answer goes through before its results reach an
// evaluation.
#include "Quaybell/security/QBCodeEvaluationInfo.h"

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "SecurityTestSupport.h"
#include "base/QBSecureCoding.h"
#include "Kelvane/KRUUID.h"

#include <gtest/gtest.h>

// What a peer may send in place of a record: it archives as the record's
// class, with the identifier or without, and a string under one key.
class ForgedRecord final : public RZObject {
  RZ_DECLARE_CLASS(ForgedRecord);
  bool withIdentifier = true;
  const char* stringKey = nullptr;
  void encodeWithCoder(RZCoder& coder) const override {
    if (withIdentifier && !(stringKey && std::string_view(stringKey) == "identifier"))
      coder.encodeObject(rz::object(kr::adopt(KRUUIDCreate(nullptr)).get()), KRSTR("identifier"));
    if (stringKey) coder.encodeObject(rz::object(KRSTR("/forged")), sectest::str(stringKey).get());
  }
  const RZClass* classForCoder() const noexcept override { return QBCodeEvaluationInfo::staticClass(); }
  static kr::Ref<const ForgedRecord> initWithCoder(RZCoder&) { return nullptr; }
};
RZ_REGISTER_CLASS(ForgedRecord, RZObject);

namespace {

using Field = QBCodeEvaluationInfo::Field;
using sectest::str;

std::string text(KRStringRef s) { return fstest::text(s); }

kr::Ref<KRURLRef> fileURL(const char* path, bool directory = false) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path).get(), kKRURLPOSIXPathStyle, directory));
}

kr::Ref<KRDataRef> archive(const RZObject* info) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(info, true, &error);
  EXPECT_TRUE(data) << (error ? error->code() : 0);
  return data;
}

kr::Ref<const QBCodeEvaluationInfo> unarchive(KRDataRef data, int64_t* code = nullptr) {
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> object = qb_unarchivedObjectOfClass(QBCodeEvaluationInfo::staticClass(), data, &error);
  if (code) *code = error ? error->code() : 0;
  return kr::Ref<const QBCodeEvaluationInfo>::retain(rz::cast<QBCodeEvaluationInfo>(object.get()));
}

TEST(QBCodeEvaluationNames, TypesAndResponses) {
  const struct {
    int64_t value;
    const char* type;
    const char* response;
  } cases[] = {
      {0, "Signature", "Error"},
      {4, "32BitDeprecation", "Allow Team"},
      {9, "Revoked", "Show in Pathwick"},
      {10, "UnwantedSoftware", "Restore Name & Icon"},
      {12, "InvalidProfile", "Send to Orvane"},
      {13, "UntrustedEnterpriseDeveloper", "Unknown (13)"},
      {17, "InvalidBetaProfile", "Unknown (17)"},
      {18, "Unknown (18)", "Unknown (18)"},
      {-1, "Unknown (-1)", "Unknown (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(text(kr::adopt(StringFromQBCEPromptType(c.value)).get()), c.type);
    EXPECT_EQ(text(kr::adopt(StringFromQBCEPromptResponse(c.value)).get()), c.response);
  }
}

TEST(QBCodeEvaluationNames, AtMostOneOptionBit) {
  const struct {
    uint64_t options;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {0x40, true}, {0x8000000000000000ull, true},
               {3, false}, {0x8000000000000001ull, false}, {~0ull, false}};
  for (const auto& c : cases) EXPECT_EQ(isOneOrNoneQBCodeEvaluationPromptOptionsSet(c.options), c.accepted) << c.options;
}

TEST(QBCodeEvaluationInfo, RoundTripsEveryValue) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  info->setURL(fileURL("/Applications/Tool.app", true).get());
  for (size_t i = 1; i < size_t(Field::count_); ++i) {
    const Field field = Field(i);
    kr::Ref<const kr::Object> value;
    if (QBCodeEvaluationInfo::classOf(field) == RZClass::url())
      value = kr::Ref<const kr::Object>::retain(rz::object(fileURL(("/u/" + text(QBCodeEvaluationInfo::keyOf(field))).c_str()).get()));
    else if (QBCodeEvaluationInfo::classOf(field) == RZClass::date())
      value = kr::Ref<const kr::Object>::retain(rz::object(kr::adopt(KRDateCreate(nullptr, 12345.5)).get()));
    else
      value = kr::Ref<const kr::Object>::retain(rz::object(str("v-" + text(QBCodeEvaluationInfo::keyOf(field))).get()));
    ASSERT_TRUE(info->setValue(field, value.get())) << text(QBCodeEvaluationInfo::keyOf(field));
  }
  info->setUID(kQBCodeEvaluationNoUser);
  info->setTotalUnits(int64_t(1) << 40);
  info->setCompletedUnits(-3);
  info->setNotarized(true);
  info->setMovedToTrash(true);
  kr::Ref<KRMutableDictionaryRef> inner = sectest::dictionary();
  sectest::setInt(inner.get(), "depth", 2);
  kr::Ref<KRMutableDictionaryRef> results = sectest::dictionary();
  sectest::set(results.get(), "QBCEResultAlwaysAllowDeveloper", kKRBooleanTrue);
  sectest::set(results.get(), "nested", inner.get());
  sectest::setText(results.get(), "note", "kept");
  info->setResults(results.get());

  kr::Ref<const QBCodeEvaluationInfo> back = unarchive(archive(info.get()).get());
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back->identifier(), info->identifier()));
  for (size_t i = 0; i < size_t(Field::count_); ++i)
    EXPECT_TRUE(KREqual(back->value(Field(i)).get(), info->value(Field(i)).get()))
        << text(QBCodeEvaluationInfo::keyOf(Field(i)));
  EXPECT_EQ(back->uid(), kQBCodeEvaluationNoUser);
  EXPECT_EQ(back->totalUnits(), int64_t(1) << 40);
  EXPECT_EQ(back->completedUnits(), -3);
  EXPECT_TRUE(back->isNotarized());
  EXPECT_TRUE(back->isMovedToTrash());
  EXPECT_TRUE(back->isDeterminate());
  EXPECT_TRUE(KREqual(back->results().get(), results.get()));
}

TEST(QBCodeEvaluationInfo, RefusesResultsOfOtherClasses) {
  const struct {
    const char* name;
    bool nestDate;  // the date sits inside a nested dictionary
  } cases[] = {{"date at the top", false}, {"date one level down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
    kr::Ref<KRMutableDictionaryRef> results = sectest::dictionary();
    kr::Ref<KRMutableDictionaryRef> inner = sectest::dictionary();
    sectest::setDate(c.nestDate ? inner.get() : results.get(), "when", 1.0);
    sectest::set(results.get(), "inner", inner.get());
    info->setResults(results.get());
    int64_t code = 0;
    EXPECT_FALSE(unarchive(archive(info.get()).get(), &code));
    EXPECT_EQ(code, RZCoderReadCorruptError);
  }
}

TEST(QBCodeEvaluationInfo, RefusesForgedRecords) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  EXPECT_FALSE(info->setValue(Field::url, rz::object(str("/not/a/url").get())));
  EXPECT_FALSE(info->value(Field::url));

  const struct {
    const char* name;
    bool withIdentifier;
    const char* key;  // gets a string; null: nothing more
    int64_t code;     // 0: decodes
  } cases[] = {
      {"a well-formed minimal record", true, nullptr, 0},
      {"a string for the URL", true, "url", RZCoderReadCorruptError},
      {"a string for the date", true, "notarizationDate", RZCoderReadCorruptError},
      {"a string for the results", true, "results", RZCoderReadCorruptError},
      {"a string for the identifier", true, "identifier", RZCoderReadCorruptError},
      {"no identifier", false, nullptr, RZCoderValueNotFoundError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<ForgedRecord> forged = kr::Ref<ForgedRecord>::adopt(new ForgedRecord());
    forged->withIdentifier = c.withIdentifier;
    forged->stringKey = c.key;
    int64_t code = -1;
    kr::Ref<const QBCodeEvaluationInfo> decoded = unarchive(archive(forged.get()).get(), &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(bool(decoded), c.code == 0);
  }
}

TEST(QBCodeEvaluationInfo, IdentityIsTheIdentifier) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  info->setUID(501);
  kr::Ref<const QBCodeEvaluationInfo> copy = unarchive(archive(info.get()).get());
  ASSERT_TRUE(copy);
  const_cast<QBCodeEvaluationInfo*>(copy.get())->setUID(0);
  const_cast<QBCodeEvaluationInfo*>(copy.get())->setURL(fileURL("/elsewhere").get());
  EXPECT_TRUE(KREqual(rz::object(info.get()), rz::object(copy.get())));
  EXPECT_EQ(KRHash(rz::object(info.get())), KRHash(rz::object(copy.get())));
  EXPECT_FALSE(KREqual(rz::object(info.get()), rz::object(QBCodeEvaluationInfo::init().get())));
}

TEST(QBCodeEvaluationInfo, Description) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  info->setURL(fileURL("/Downloads/Tool.app", true).get());
  info->setValue(Field::teamName, rz::object(str("Makers").get()));
  info->setValue(Field::displayBundleURL, rz::object(fileURL("/Applications/Tool.app", true).get()));
  info->setUID(501);
  EXPECT_EQ(text(kr::adopt(info->copyDescription()).get()),
            "path=/Downloads/Tool.app team=Makers uid=501 bundle=/Applications/Tool.app");
}

}  // namespace
