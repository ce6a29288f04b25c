// Application state: the flags made from bundle units, the restriction
// rules with the permissive and a faked restrictions manager, downgraded
// install types, the description and coding.
#include <gtest/gtest.h>

#include <string>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBApplicationState.h"
#include "Source/tables/ScopedHooks.h"
#include "tables/QBSecurityServices.h"

namespace {

// A null string becomes "<nil>", so a missing value fails a comparison readably instead of being
// dereferenced.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }
std::string description(const kr::Object* object) {
  // KRCopyDescription returns an owned reference; adopt() takes it over without a further retain,
  // and it is released after the text is copied out.
  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(object));
  return text(d.get());
}

kr::Ref<_QBApplicationState> stateOf(QBBundleFlags flags, uint64_t ratingRank, uint32_t installType = 0) {
  // Value-initialised, so only the three fields set below can influence the resulting state.
  QBBundleData data{};
  data._bundleFlags = flags;
  data.ratingRank = ratingRank;
  data.installType = installType;
  return _QBApplicationState::initWithBundleData(KRSTR("com.example.app"), data);
}

TEST(ApplicationState, FlagsRestrictionAndDescriptionOfBundleUnits) {
  struct Case {
    const char* name;
    QBBundleFlags bundleFlags;
    uint64_t ratingRank;
    uint64_t stateFlags;
    bool restricted;
    const char* description;
  };
  // Comparing rows gives the bits: 0x04 is in every row, 0x10 marks installed, 0x08 placeholder,
  // 0x02 always available and 0x20 restricted download. For example, a placeholder with restricted
  // download is 0x04 + 0x08 + 0x20 = 0x2C. A rating above the maximum sets no bit: rank 1001 keeps
  // 0x14 and yet is restricted, so isRestricted() cannot be read off the flags alone.
  const Case cases[] = {
      {"installed, always available", kQBBundleFlagAlwaysAvailable, 0, 0x16, false,
       "com.example.app <installed >"},
      {"installed", 0, 0, 0x14, false, "com.example.app <installed >"},
      // The placeholder's bit of restricted download and the installed
      // application's always-available bit are each read only for its kind.
      {"installed, restricted-download bit", kQBBundleFlagRestrictedDownload, 0, 0x14, false,
       "com.example.app <installed >"},
      {"placeholder", kQBBundleFlagPlaceholder | kQBBundleFlagAlwaysAvailable, 0, 0x0C, false,
       "com.example.app <placeholder >"},
      {"placeholder, restricted download", kQBBundleFlagPlaceholder | kQBBundleFlagRestrictedDownload, 0, 0x2C, true,
       "com.example.app <placeholder (restricted)>"},
      {"rating at the maximum", 0, 1000, 0x14, false, "com.example.app <installed >"},
      {"rating above the maximum", 0, 1001, 0x14, true, "com.example.app <installed (restricted)>"},
      // The rank's low 32 bits, signed: 0xFFFFFFFF is -1, under the maximum.
      {"rating of -1", 0, 0x1'FFFF'FFFFull, 0x14, false, "com.example.app <installed >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBApplicationState> state = stateOf(c.bundleFlags, c.ratingRank);
    EXPECT_EQ(state->stateFlags(), c.stateFlags);
    EXPECT_TRUE(state->isValid());
    // The expected answers are taken from the table's flags, not from the state's own, so an
    // accessor testing the wrong bit cannot agree with itself.
    EXPECT_EQ(state->isPlaceholder(), bool(c.stateFlags & kQBAppStatePlaceholder));
    EXPECT_EQ(state->isInstalled(), bool(c.stateFlags & kQBAppStateInstalled));
    EXPECT_EQ(state->isAlwaysAvailable(), bool(c.stateFlags & kQBAppStateAlwaysAvailable));
    EXPECT_EQ(state->isRestricted(), c.restricted);
    // The space before ">" belongs to the format: it stays when no "(restricted)" follows.
    EXPECT_EQ(description(state.get()), c.description);
  }
}

TEST(ApplicationState, DowngradedInstallTypes) {
  // 7 to 9 count as downgraded; 6 and 10 are the neighbours just outside the range.
  for (uint32_t type : {0u, 6u, 7u, 8u, 9u, 10u}) {
    SCOPED_TRACE(type);
    kr::Ref<_QBApplicationState> state = stateOf(0, 0, type);
    EXPECT_EQ(state->installType(), type);
    EXPECT_EQ(state->isDowngraded(), type >= 7 && type <= 9);
  }
}

TEST(ApplicationState, AnInvalidStateAndAddedFlagsDescribeThemselves) {
  // With no flags the valid bit is missing, so the description says INVALID instead of naming a
  // kind.
  kr::Ref<_QBApplicationState> state = _QBApplicationState::initWithBundleIdentifier(KRSTR("com.example.none"), 0, 0, 0);
  EXPECT_FALSE(state->isValid());
  EXPECT_EQ(description(state.get()), "com.example.none <INVALID >");
  // Changes the state in place and accepts several bits at once.
  state->addStateFlag(kQBAppStateValid | kQBAppStateInstalled);
  EXPECT_EQ(description(state.get()), "com.example.none <installed >");
  // copy() returns the same object, so a flag added later through one reference is seen through
  // the others too.
  EXPECT_EQ(state->copy().get(), state.get());
}

// The restrictions manager's own answer counts, after the fixed rules.
Boolean gRestrictedAnswer = false;
// A borrowed pointer, not retained. It is compared below while the state that supplied the
// identifier is still alive.
KRStringRef gAskedIdentifier = nullptr;
uint64_t gAskedFlags = 0;

TEST(ApplicationState, TheRestrictionsManagerDecidesTheRest) {
  // Starts from the hooks in force and replaces two of them, leaving the other security services
  // as they were.
  Quaybell::SecurityServices fakes = Quaybell::Hooks<Quaybell::SecurityServices>::get();
  fakes.QBApplicationRestrictionsManager_maximumRating = [] { return int32_t(100); };
  fakes.QBApplicationRestrictionsManager_isApplicationRestricted = [](KRStringRef identifier, uint64_t flags) {
    gAskedIdentifier = identifier;
    gAskedFlags = flags;
    return gRestrictedAnswer;
  };
  qbtest::ScopedHooks<Quaybell::SecurityServices> installed(fakes);

  // 101 exceeds the faked maximum of 100, so the rating alone restricts, although the manager's
  // answer is still false.
  EXPECT_TRUE(stateOf(0, 101)->isRestricted());
  gRestrictedAnswer = false;
  // A rank of exactly 100 passes the rating rule, which leaves the decision to the manager.
  kr::Ref<_QBApplicationState> state = stateOf(kQBBundleFlagAlwaysAvailable, 100);
  EXPECT_FALSE(state->isRestricted());
  EXPECT_EQ(text(gAskedIdentifier), "com.example.app");
  // The manager receives the state's flags, not the bundle's: 0x16 is 0x14 for an installed
  // application plus 0x02 for always available.
  EXPECT_EQ(gAskedFlags, 0x16u);
  gRestrictedAnswer = true;
  // The same object now answers differently, so the manager is asked on each call and its answer
  // is not kept in the state.
  EXPECT_TRUE(state->isRestricted());
  EXPECT_EQ(description(state.get()), "com.example.app <installed (restricted)>");
  // The answer is a global; putting it back keeps it from leaking into a later test.
  gRestrictedAnswer = false;
}

// Both steps write to the same error. The check on the data is not fatal, so decoding is attempted
// even after a failed archive.
kr::Ref<const kr::Object> roundTrip(const kr::Object* root, kr::Ref<const RZError>* error) {
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, true, error);
  EXPECT_TRUE(data);
  return RZKeyedUnarchiver::unarchivedObjectOfClass(_QBApplicationState::staticClass(), data.get(), error);
}

TEST(ApplicationState, CodingKeepsEveryFieldAndNeedsTheIdentifier) {
  // The rank's low 32 bits are 0x80000000, which is INT32_MIN when signed, so coding has to
  // preserve the sign at the extreme of the range.
  kr::Ref<_QBApplicationState> state = stateOf(kQBBundleFlagPlaceholder | kQBBundleFlagRestrictedDownload,
                                               0xFFFF'FFFF'8000'0000ull, 8);
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded = roundTrip(state.get(), &error);
  const auto* back = rz::cast<_QBApplicationState>(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->bundleIdentifier()), "com.example.app");
  EXPECT_EQ(back->stateFlags(), 0x2Cu);
  EXPECT_EQ(back->ratingRank(), INT32_MIN);
  EXPECT_EQ(back->installType(), 8u);

  // A state without an identifier can be made and archived; it is decoding that refuses it, with a
  // value-not-found error.
  kr::Ref<_QBApplicationState> anonymous = _QBApplicationState::initWithBundleIdentifier(nullptr, 0x14, 0, 0);
  // Cleared so that the code checked below can only come from this round trip.
  error = nullptr;
  EXPECT_FALSE(roundTrip(anonymous.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), RZCoderValueNotFoundError);
}

}  // namespace
