// The code-evaluation record: prompt names, the option rule, and the secure
// coding that a UI service's answer goes through before its results reach an
// evaluation.
#include "Quaybell/security/QBCodeEvaluationInfo.h"
#include "Quaybell/security/QBCodeEvaluation.h"

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "SecurityTestSupport.h"
#include "base/QBSecureCoding.h"
#include "Kelvane/KRUUID.h"

#include <gtest/gtest.h>

#include <functional>

// What a peer may send in place of a record: it archives as the record's
// class, with the identifier or without, and a string under one key.
class ForgedRecord final : public RZObject {
  RZ_DECLARE_CLASS(ForgedRecord);
  bool withIdentifier = true;
  const char* stringKey = nullptr;
  // The two members choose the forgery. With stringKey "url" the archive holds a UUID under
  // "identifier" and a string under "url". With stringKey "identifier" the UUID is left out, so
  // that the key is written once and holds the string.
  void encodeWithCoder(RZCoder& coder) const override {
    if (withIdentifier && !(stringKey && std::string_view(stringKey) == "identifier"))
      coder.encodeObject(rz::object(kr::adopt(KRUUIDCreate(nullptr)).get()), KRSTR("identifier"));
    if (stringKey) coder.encodeObject(rz::object(KRSTR("/forged")), sectest::str(stringKey).get());
  }
  // The archive names the record's class in place of this one, so decoding runs the record's own
  // checks on the forged contents.
  const RZClass* classForCoder() const noexcept override { return QBCodeEvaluationInfo::staticClass(); }
  // No archive made here names this class, so decoding has no use for this method. It is there to
  // complete the coding interface.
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

// An archiving failure is reported here with its code, which keeps it apart from a refusal while
// decoding. The tests of refused records rely on that: their archives must be made without
// trouble, and only reading them back may fail.
kr::Ref<KRDataRef> archive(const RZObject* info) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(info, true, &error);
  EXPECT_TRUE(data) << (error ? error->code() : 0);
  return data;
}

// Decodes with the record's class as the one expected at the root. The result is retained in its
// own right because the object it comes from is released when this function returns. A failed
// decode gives null.
kr::Ref<const QBCodeEvaluationInfo> unarchive(KRDataRef data, int64_t* code = nullptr) {
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> object = qb_unarchivedObjectOfClass(QBCodeEvaluationInfo::staticClass(), data, &error);
  // A code of 0 means that no error was reported, so a caller that expects success can compare
  // with it.
  if (code) *code = error ? error->code() : 0;
  return kr::Ref<const QBCodeEvaluationInfo>::retain(rz::cast<QBCodeEvaluationInfo>(object.get()));
}

// A value of the field's class that names the field (dates differ by the
// variant too).
kr::Ref<const kr::Object> sampleValue(Field field, const std::string& variant = "") {
  // The key goes into strings and URLs, so two fields of the same class get different values and a
  // mix-up between them shows. Dates carry no key: the empty variant gives 12345.5 and the variant
  // "2", one character long, gives 12346.5. Two variants of equal length would give the same date.
  const std::string key = text(QBCodeEvaluationInfo::keyOf(field));
  if (QBCodeEvaluationInfo::classOf(field) == RZClass::url())
    return kr::Ref<const kr::Object>(rz::object(fileURL(("/u" + variant + "/" + key).c_str()).get()));
  if (QBCodeEvaluationInfo::classOf(field) == RZClass::date())
    return kr::Ref<const kr::Object>(rz::object(kr::adopt(KRDateCreate(nullptr, 12345.5 + double(variant.size()))).get()));
  return kr::Ref<const kr::Object>(rz::object(str("v" + variant + "-" + key).get()));
}

TEST(QBCodeEvaluationNames, TypesAndResponses) {
  // One number is looked up in both lists, where it means different things: 4 is a deprecation
  // prompt as a type and "Allow Team" as a response. 13 still names a type but is unknown as a
  // response, and 18 is unknown as both. An unknown number is printed with its sign.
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
  // 0x40 is a single bit and passes, as does the highest bit alone. 3 sets the two lowest bits and
  // fails. 0x8000000000000001 joins the highest and the lowest bit, so a check that looked at 32
  // bits only would wrongly accept it.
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
  // The loop starts at 1 to leave the URL as it was set above, as a folder.
  for (size_t i = 1; i < size_t(Field::count_); ++i) {
    const Field field = Field(i);
    ASSERT_TRUE(info->setValue(field, sampleValue(field).get())) << text(QBCodeEvaluationInfo::keyOf(field));
  }
  info->setUID(kQBCodeEvaluationNoUser);
  // 2^40 does not fit into 32 bits and -3 needs its sign, so a narrower or unsigned encoding of
  // either count would show after the round trip.
  info->setTotalUnits(int64_t(1) << 40);
  info->setCompletedUnits(-3);
  info->setNotarized(true);
  info->setMovedToTrash(true);
  // The results hold a boolean, a string and a dictionary with a number inside. These are the
  // kinds that must pass the class check on decoding, at the top and one level down.
  kr::Ref<KRMutableDictionaryRef> inner = sectest::dictionary();
  sectest::setInt(inner.get(), "depth", 2);
  kr::Ref<KRMutableDictionaryRef> results = sectest::dictionary();
  sectest::set(results.get(), "QBCEResultAlwaysAllowDeveloper", kKRBooleanTrue);
  sectest::set(results.get(), "nested", inner.get());
  sectest::setText(results.get(), "note", "kept");
  info->setResults(results.get());

  kr::Ref<const QBCodeEvaluationInfo> back = unarchive(archive(info.get()).get());
  ASSERT_TRUE(back);
  // The identifier was made by init and not set by the test. Decoding must bring back that one and
  // not make a new one.
  EXPECT_TRUE(KREqual(back->identifier(), info->identifier()));
  // This loop starts at 0, so the folder URL is compared along with the other fields.
  for (size_t i = 0; i < size_t(Field::count_); ++i)
    EXPECT_TRUE(KREqual(back->value(Field(i)).get(), info->value(Field(i)).get()))
        << text(QBCodeEvaluationInfo::keyOf(Field(i)));
  EXPECT_EQ(back->uid(), kQBCodeEvaluationNoUser);
  EXPECT_EQ(back->totalUnits(), int64_t(1) << 40);
  EXPECT_EQ(back->completedUnits(), -3);
  EXPECT_TRUE(back->isNotarized());
  EXPECT_TRUE(back->isMovedToTrash());
  // No setter was called for this answer: a record with a total of 2^40 units gives it as true.
  EXPECT_TRUE(back->isDeterminate());
  EXPECT_TRUE(KREqual(back->results().get(), results.get()));
}

TEST(QBCodeEvaluationInfo, RefusesResultsOfOtherClasses) {
  // A date is a proper value for the notarization date, but not inside the results. The refusal
  // has to reach nested dictionaries too, since a check of the top level alone would let the
  // second case through.
  const struct {
    const char* name;
    bool nestDate;  // the date sits inside a nested dictionary
  } cases[] = {{"date at the top", false}, {"date one level down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
    kr::Ref<KRMutableDictionaryRef> results = sectest::dictionary();
    kr::Ref<KRMutableDictionaryRef> inner = sectest::dictionary();
    // The inner dictionary is added in both cases and is empty in the first, so the cases differ
    // only in where the date sits.
    sectest::setDate(c.nestDate ? inner.get() : results.get(), "when", 1.0);
    sectest::set(results.get(), "inner", inner.get());
    info->setResults(results.get());
    int64_t code = 0;
    // Setting and archiving such results succeeds; the refusal comes when the record is read back,
    // and it costs the whole record, not just the results.
    EXPECT_FALSE(unarchive(archive(info.get()).get(), &code));
    EXPECT_EQ(code, RZCoderReadCorruptError);
  }
}

TEST(QBCodeEvaluationInfo, RefusesForgedRecords) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  // The setter checks the class as well: a string offered as the URL is turned down and the field
  // stays empty.
  EXPECT_FALSE(info->setValue(Field::url, rz::object(str("/not/a/url").get())));
  EXPECT_FALSE(info->value(Field::url));

  // The first case shows that an identifier alone makes a complete record, so the other failures
  // come from the one thing changed in each. A value of the wrong class counts as corrupt, whereas
  // a missing identifier is reported as a value not found.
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
    // -1 is none of the expected codes, so a code that was not filled in would fail the
    // comparison.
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
  // The copy gets another user and another URL, so the two records now agree in little but their
  // identifier. They must still be equal and have equal hashes, which hashed collections need for
  // equal objects.
  const_cast<QBCodeEvaluationInfo*>(copy.get())->setUID(0);
  const_cast<QBCodeEvaluationInfo*>(copy.get())->setURL(fileURL("/elsewhere").get());
  EXPECT_TRUE(KREqual(rz::object(info.get()), rz::object(copy.get())));
  EXPECT_EQ(KRHash(rz::object(info.get())), KRHash(rz::object(copy.get())));
  // Two records made by init differ although both are nearly empty, because each has an identifier
  // of its own.
  EXPECT_FALSE(KREqual(rz::object(info.get()), rz::object(QBCodeEvaluationInfo::init().get())));
}

TEST(QBCodeEvaluationInfo, Description) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  info->setURL(fileURL("/Downloads/Tool.app", true).get());
  info->setValue(Field::teamName, rz::object(str("Makers").get()));
  info->setValue(Field::displayBundleURL, rz::object(fileURL("/Applications/Tool.app", true).get()));
  info->setUID(501);
  // The parts come in a fixed order and not in that of the calls: the user was set last but stands
  // before the bundle. Fields left empty, such as the signing identifiers, add nothing to the
  // text.
  EXPECT_EQ(text(kr::adopt(info->copyDescription()).get()),
            "path=/Downloads/Tool.app team=Makers uid=501 bundle=/Applications/Tool.app");
}

// An evaluation made from a record that came through an archive answers
// every property of that record, and its setters reach the record.
TEST(QBCodeEvaluation, AnswersEachPropertyOfADecodedRecord) {
  kr::Ref<QBCodeEvaluationInfo> info = QBCodeEvaluationInfo::init();
  // Every field from 0 on gets its sample value, so the getters below can be checked against
  // sampleValue without a second list of expectations.
  for (size_t i = 0; i < size_t(Field::count_); ++i) ASSERT_TRUE(info->setValue(Field(i), sampleValue(Field(i)).get()));
  info->setUID(501);  // a user's own evaluation: the manager keeps the user
  info->setNotarized(true);
  info->setMovedToTrash(true);
  kr::Ref<const QBCodeEvaluationInfo> decoded = unarchive(archive(info.get()).get());
  ASSERT_TRUE(decoded);
  // Records are shared by the evaluation and the manager, which change them.
  kr::Ref<QBCodeEvaluation> e = QBCodeEvaluation::initWithInfo(const_cast<QBCodeEvaluationInfo*>(decoded.get()));

  using Getter = std::function<kr::Ref<const kr::Object>()>;
  // The getters return references of different types. This turns each into a plain object, so that
  // one table and one loop serve them all.
  const auto of = [](auto ref) { return kr::Ref<const kr::Object>(rz::object(ref.get())); };
  // The responsible URL stands here twice because responsibleURL and responsibleBundleURL both
  // read that one field.
  const std::pair<Field, Getter> getters[] = {
      {Field::url, [&] { return of(e->url()); }},
      {Field::teamName, [&] { return of(e->teamName()); }},
      {Field::displayBundleURL, [&] { return of(e->displayBundleURL()); }},
      {Field::processURL, [&] { return of(e->processURL()); }},
      {Field::responsibleURL, [&] { return of(e->responsibleURL()); }},
      {Field::responsibleURL, [&] { return of(e->responsibleBundleURL()); }},
      {Field::signingID, [&] { return of(e->signingID()); }},
      {Field::processSigningID, [&] { return of(e->processSigningID()); }},
      {Field::responsibleSigningID, [&] { return of(e->responsibleSigningID()); }},
      {Field::teamID, [&] { return of(e->teamID()); }},
      {Field::processTeamID, [&] { return of(e->processTeamID()); }},
      {Field::responsibleTeamID, [&] { return of(e->responsibleTeamID()); }},
      {Field::malwareName, [&] { return of(e->malwareName()); }},
      {Field::notarizationDate, [&] { return of(e->notarizationDate()); }},
      {Field::trashedURL, [&] { return of(e->trashedURL()); }},
  };
  for (const auto& [field, get] : getters) {
    SCOPED_TRACE(text(QBCodeEvaluationInfo::keyOf(field)));
    const kr::Ref<const kr::Object> value = get();
    // An absent value stops the test here, under the key named by the trace, before anything is
    // compared.
    ASSERT_TRUE(value);
    EXPECT_TRUE(KREqual(value.get(), sampleValue(field).get()));
  }
  EXPECT_TRUE(KREqual(e->identifier(), info->identifier()));
  EXPECT_EQ(e->uid(), 501u);
  EXPECT_TRUE(e->isNotarized());
  EXPECT_TRUE(e->isMovedToTrash());

  // The writable ones store into the record the evaluation holds.
  const std::string v = "2";
  // The variant "2" differs from every value stored so far: a string that began with "v-" now
  // begins with "v2-". A setter that did nothing would leave the old value and fail the loop
  // below.
  e->setProcessURL(rz::handle<KRURLRef>(sampleValue(Field::processURL, v).get()));
  // The setter has the bundle in its name, but the value goes into the responsibleURL field, which
  // is where the loop looks for it.
  e->setResponsibleBundleURL(rz::handle<KRURLRef>(sampleValue(Field::responsibleURL, v).get()));
  e->setSigningID(rz::handle<KRStringRef>(sampleValue(Field::signingID, v).get()));
  e->setProcessSigningID(rz::handle<KRStringRef>(sampleValue(Field::processSigningID, v).get()));
  e->setResponsibleSigningID(rz::handle<KRStringRef>(sampleValue(Field::responsibleSigningID, v).get()));
  e->setTeamID(rz::handle<KRStringRef>(sampleValue(Field::teamID, v).get()));
  e->setProcessTeamID(rz::handle<KRStringRef>(sampleValue(Field::processTeamID, v).get()));
  e->setResponsibleTeamID(rz::handle<KRStringRef>(sampleValue(Field::responsibleTeamID, v).get()));
  e->setMalwareName(rz::handle<KRStringRef>(sampleValue(Field::malwareName, v).get()));
  e->setNotarizationDate(rz::handle<KRDateRef>(sampleValue(Field::notarizationDate, v).get()));
  e->setTrashedURL(rz::handle<KRURLRef>(sampleValue(Field::trashedURL, v).get()));
  e->setNotarized(false);
  e->setMovedToTrash(false);
  // The values are read from the decoded record and not through the evaluation. A setter that
  // changed a private copy would satisfy the evaluation's own getters but not this loop.
  for (const Field field : {Field::processURL, Field::responsibleURL, Field::signingID, Field::processSigningID,
                            Field::responsibleSigningID, Field::teamID, Field::processTeamID, Field::responsibleTeamID,
                            Field::malwareName, Field::notarizationDate, Field::trashedURL}) {
    SCOPED_TRACE(text(QBCodeEvaluationInfo::keyOf(field)));
    EXPECT_TRUE(KREqual(decoded->value(field).get(), sampleValue(field, v).get()));
  }
  EXPECT_FALSE(decoded->isNotarized());
  EXPECT_FALSE(decoded->isMovedToTrash());
  e->finish();
}

}  // namespace
