// Preconditions: the state rule, isMet against a database, descriptions
// (golden), secure archives and forged archives.
#include <gtest/gtest.h>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Ostrabase/Ostrabase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Support/GoldenFile.h"
#include "registration/QBBundleRegistrationStatePrecondition.h"

#include "../tables/ScratchDatabase.h"

namespace {

using Quaybell::Registration::registrationStateMeets;

// Both helpers hand out the shared boolean constants, so a test can tell YES from NO by comparing
// pointers, as the failure message below does with `c.full == yes()`. A null pointer stands for a
// state that was not given.
const kr::Object* yes() { return rz::object(kKRBooleanTrue); }
const kr::Object* no() { return rz::object(kKRBooleanFalse); }

// A state that is not given accepts either finding, and a given one must equal its found flag.
// With placeholder NO and full YES, finding only the full application is met. Finding both fails
// on the placeholder, and finding neither fails on the full application.
TEST(RegistrationStateRule, EachGivenStateMustMatchWhatIsRegistered) {
  struct Case {
    const kr::Object* placeholder;
    const kr::Object* full;
    bool placeholderFound, fullFound, met;
  } cases[] = {
      {nullptr, nullptr, false, false, true},  {nullptr, nullptr, true, true, true},
      {no(), yes(), false, true, true},        {no(), yes(), true, true, false},
      {no(), yes(), false, false, false},      {no(), yes(), true, false, false},
      {yes(), nullptr, true, false, true},     {yes(), nullptr, false, true, false},
      {nullptr, no(), true, false, true},      {nullptr, no(), false, true, false},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each row that fails.
  for (const Case& c : cases)
    EXPECT_EQ(registrationStateMeets(c.placeholder, c.full, c.placeholderFound, c.fullFound), c.met)
        << "placeholder " << (c.placeholder ? (c.placeholder == yes() ? "YES" : "NO") : "nil") << " full "
        << (c.full ? (c.full == yes() ? "YES" : "NO") : "nil") << " found " << c.placeholderFound << c.fullFound;
}

// The std::string copies the text while the temporary description is still alive, so callers keep
// nothing that depends on the object.
std::string describe(const kr::Object* object) { return std::string(kr::utf8(rz::description(object).get())); }

// The identifier is fixed because the lookup test below expects exactly this text in the calls it
// records.
kr::Ref<const QBBundleRegistrationStatePrecondition> statePrecondition(const kr::Object* placeholder,
                                                                      const kr::Object* full) {
  return QBPrecondition::registrationStatePreconditionForBundleWithIdentifier(KRSTR("com.example.Mail"), placeholder,
                                                                             full);
}

// The golden file holds one description per line: the empty precondition first, then the state
// pairs in loop order. Reordering or adding a pair changes the expected file.
TEST(Precondition, DescriptionsMatchTheirGolden) {
  std::string text = describe(QBPrecondition::emptyPrecondition()) + "\n";
  // The casts give the three pairs one type. A bare nullptr would deduce std::nullptr_t as a
  // member type, and the braced list would no longer compile.
  for (auto [placeholder, full] : {std::pair{no(), yes()}, std::pair{yes(), static_cast<const kr::Object*>(nullptr)},
                                   std::pair{static_cast<const kr::Object*>(nullptr), no()}})
    text += describe(statePrecondition(placeholder, full).get()) + "\n";
  qbtest::expectMatchesGolden(text, "precondition-descriptions.txt");
}

// A null result means that either archiving or decoding failed. Both steps report through the same
// error pointer, so a test that cares which one it was has to look at the code.
kr::Ref<const kr::Object> roundTrip(const kr::Object* object, kr::Ref<const RZError>* error = nullptr) {
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(object, true, error);
  if (!data) return nullptr;
  // Decoding asks for the base class, so one helper serves both the empty precondition and state
  // preconditions. Callers then check the concrete class themselves.
  return RZKeyedUnarchiver::unarchivedObjectOfClass(QBPrecondition::staticClass(), data.get(), error);
}

TEST(Precondition, SecureArchivesKeepEveryField) {
  EXPECT_TRUE(QBPrecondition::staticClass()->supportsSecureCoding());
  EXPECT_TRUE(QBBundleRegistrationStatePrecondition::staticClass()->supportsSecureCoding());
  EXPECT_EQ(QBPrecondition::emptyPrecondition(), QBPrecondition::emptyPrecondition()) << "one shared instance";

  kr::Ref<const kr::Object> empty = roundTrip(QBPrecondition::emptyPrecondition());
  ASSERT_TRUE(empty);
  // The exact class is compared because a cast to the base would also succeed for a state
  // precondition.
  EXPECT_EQ(rz::cast<QBPrecondition>(empty.get())->rzClass(), QBPrecondition::staticClass());
  EXPECT_TRUE(rz::cast<QBPrecondition>(empty.get())->isMet());

  // The second pair is value-initialized to two null pointers, which checks that states not given
  // come back as not given instead of as NO.
  for (auto [placeholder, full] : {std::pair{no(), yes()}, std::pair<const kr::Object*, const kr::Object*>{}}) {
    kr::Ref<const QBBundleRegistrationStatePrecondition> original = statePrecondition(placeholder, full);
    kr::Ref<const kr::Object> decoded = roundTrip(original.get());
    ASSERT_TRUE(rz::cast<QBBundleRegistrationStatePrecondition>(decoded.get()));
    // The description shows the identifier and both states, so equal text covers all three without
    // accessors.
    EXPECT_EQ(describe(decoded.get()), describe(original.get()));
  }
}

// Writes what a state precondition's archive holds, with the values a test
// chooses, under the state precondition's class name.
class ForgedStatePrecondition final : public RZObject {
  RZ_DECLARE_CLASS(ForgedStatePrecondition);

  ForgedStatePrecondition(const kr::Object* identifier, const kr::Object* placeholder) noexcept
      : identifier_(identifier), placeholder_(placeholder) {}
  // The archiver records this class in place of the forging one, so unarchiving runs the real
  // decoder on the chosen values.
  const RZClass* classForCoder() const noexcept override { return QBBundleRegistrationStatePrecondition::staticClass(); }
  // The keys have to match the ones the real decoder reads, or the forged values would go
  // unnoticed. The full application's state is never written, so it always decodes as missing.
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(identifier_.get(), KRSTR("bundleID"));
    coder.encodeObject(placeholder_.get(), KRSTR("placeholderInstalled"));
  }

 private:
  kr::Ref<const kr::Object> identifier_, placeholder_;
};
RZ_REGISTER_CLASS(ForgedStatePrecondition, RZObject);

TEST(Precondition, AnArchiveWithAValueOfAnotherClassIsRefused) {
  kr::Ref<const RZError> error;
  kr::Ref<ForgedStatePrecondition> stringState =
      kr::adopt(new ForgedStatePrecondition(rz::object(KRSTR("com.example.Mail")), rz::object(KRSTR("NO"))));
  EXPECT_FALSE(roundTrip(stringState.get(), &error)) << "a string where a number belongs widens no state";
  ASSERT_TRUE(error);
  // The read-corrupt code shows that the refusal came from decoding and not from an archiving step
  // that failed earlier.
  EXPECT_EQ(error->code(), RZCoderReadCorruptError);

  kr::Ref<ForgedStatePrecondition> numberIdentifier =
      kr::adopt(new ForgedStatePrecondition(rz::object(kKRBooleanTrue), nullptr));
  // The placeholder is null here, so the boolean in the identifier's place is the only thing that
  // can cause the refusal.
  EXPECT_FALSE(roundTrip(numberIdentifier.get()));

  // Missing keys read as either state.
  kr::Ref<ForgedStatePrecondition> bare = kr::adopt(new ForgedStatePrecondition(nullptr, nullptr));
  kr::Ref<const kr::Object> decoded = roundTrip(bare.get());
  ASSERT_TRUE(rz::cast<QBBundleRegistrationStatePrecondition>(decoded.get()));
  // The identifier may be absent as well. A missing value is accepted, while a present value of
  // the wrong class is refused.
  EXPECT_EQ(describe(decoded.get()), "<QBBundleRegistrationStatePrecondition: (null) placeholder: (null) fullApp: (null)>");
}

// isMet with a scratch database as the thread's current context, and the
// lookups the test gives.
class PreconditionWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override { installed = Quaybell::Registration::applicationLookup(); }
  void TearDown() override { Quaybell::Registration::setApplicationLookup(installed); }
  Quaybell::Registration::ApplicationLookup installed;

  // isMet takes no database argument and finds one through the thread's current context, so it has
  // to run inside the block. The answer leaves through `met`, which stays false if the block is
  // not run.
  bool isMetInWrite(const QBPrecondition& precondition) {
    QBContext context{kr::Ref<_QBDatabase>(scratch.get())};
    bool met = false;
    _QBDatabaseContextAccessContextUsingBlock(&context, [&] { met = precondition.isMet(); });
    return met;
  }

  tablestest::ScratchDatabase scratch;
};

TEST_F(PreconditionWithDatabase, StatesAreComparedWithWhatTheTableFinds) {
  bool placeholderRegistered = false, fullRegistered = true;
  std::vector<std::string> asked;
  // The lambda captures by reference, so changing a flag later in the test changes the next answer
  // without installing the lookup again.
  Quaybell::Registration::setApplicationLookup([&](QBContext* context, KRStringRef identifier, bool placeholders,
                                                   bool* found) -> OSStatus {
    EXPECT_EQ(context->db.get(), scratch.get()) << "the lookup runs on the thread's database";
    asked.push_back(std::string(kr::utf8(identifier)) + (placeholders ? " placeholder" : " full"));
    *found = placeholders ? placeholderRegistered : fullRegistered;
    // The status says only whether the lookup worked; whether something was found travels
    // separately through `found`.
    return 0;
  });
  kr::Ref<const QBBundleRegistrationStatePrecondition> fullOnly = statePrecondition(no(), yes());
  EXPECT_TRUE(isMetInWrite(*fullOnly));
  // One isMet call makes exactly two lookups, placeholder first and then full application, both
  // with the precondition's own identifier.
  EXPECT_EQ(asked, (std::vector<std::string>{"com.example.Mail placeholder", "com.example.Mail full"}));
  placeholderRegistered = true;
  // Only the placeholder flag changed since the met case, so the NO given for the placeholder is
  // what fails now.
  EXPECT_FALSE(isMetInWrite(*fullOnly));
  EXPECT_TRUE(isMetInWrite(*statePrecondition(nullptr, nullptr))) << "either state, database reached";
}

TEST_F(PreconditionWithDatabase, ALookupThatCannotBeMadeLeavesEveryStatePreconditionUnmet) {
  Log::CaptureSink log;
  Quaybell::Registration::setApplicationLookup(nullptr);
  EXPECT_FALSE(isMetInWrite(*statePrecondition(nullptr, nullptr))) << "no bundle table lookup";
  bool logged = false;
  for (const std::string& text : log.texts()) logged |= text.rfind("Cannot reach database! ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(isMetInWrite(*QBPrecondition::emptyPrecondition()));

  Quaybell::Registration::setApplicationLookup(
      [](QBContext*, KRStringRef, bool placeholders, bool* found) -> OSStatus {
        *found = false;
        return placeholders ? 0 : -9499;
      });
  EXPECT_FALSE(isMetInWrite(*statePrecondition(nullptr, nullptr))) << "a failed second lookup";
}

}  // namespace
