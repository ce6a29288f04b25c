// Disk usage: the figures known at creation or decoding, fetches that add
// nothing in clients and in the daemon, forgetting all but the static
// figure, the debug description and coding.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBDiskUsage.h"

namespace {

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// An unknown figure becomes nullopt and not 0, because 0 is a figure in its own right: the tests
// pass it for on-demand resources and expect it back.
std::optional<int64_t> value(const kr::Ref<KRNumberRef>& number) {
  if (!number) return std::nullopt;
  int64_t v = 0;
  KRNumberGetValue(number.get(), kKRNumberSInt64Type, &v);
  return v;
}

// Usage key → figure; a negative figure leaves the key out.
kr::Ref<KRDictionaryRef> figures(int64_t staticUsage, int64_t dynamicUsage, int64_t odr, int64_t shared) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Zero is kept and negative figures are dropped. So figures(10, 20, 0, 5) holds four entries,
  // and figures(-1, 20, -1, -1) holds the dynamic one alone.
  const std::pair<KRStringRef, int64_t> entries[] = {
      {KRSTR("static"), staticUsage}, {KRSTR("dynamic"), dynamicUsage}, {KRSTR("ODR"), odr}, {KRSTR("shared"), shared}};
  for (const auto& [key, figure] : entries)
    if (figure >= 0) KRDictionarySetValue(d.get(), key, kr::adopt(_KRNumberCreateWithUInt64(nullptr, uint64_t(figure))).get());
  return kr::Ref<KRDictionaryRef>(d.get());
}

// The defaulted comparison lets one expectation check all four figures at once, including which of
// them are unknown.
struct Figures {
  std::optional<int64_t> staticUsage, dynamicUsage, odr, shared;
  bool operator==(const Figures&) const = default;
};
Figures read(const _QBDiskUsage& usage) {
  return {value(usage.staticUsage()), value(usage.dynamicUsage()), value(usage.onDemandResourcesUsage()),
          value(usage.sharedUsage())};
}

// Runs body as the daemon.
template <class F>
void asDaemon(F&& body) {
  // The flag lives in an instance shared by the whole process, so it has to be back to false
  // before the next test, which expects to run as a client. The reset is a plain statement after
  // the call, so body must return normally.
  __QBDefaultsGetSharedInstance()->setServer(true);
  body();
  __QBDefaultsGetSharedInstance()->setServer(false);
}

TEST(DiskUsage, KnownFiguresAnswerInClientsAndInTheDaemon) {
  struct Case {
    const char* name;
    kr::Ref<KRDictionaryRef> known;
    Figures expected;
  };
  // A null dictionary and an empty one read alike: all four figures unknown.
  const Case cases[] = {
      {"none (as a record makes it)", nullptr, {}},
      {"empty", figures(-1, -1, -1, -1), {}},
      {"all four", figures(10, 20, 0, 5), {10, 20, 0, 5}},
      {"only dynamic", figures(-1, 20, -1, -1), {std::nullopt, 20, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBDiskUsage> usage = _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), c.known.get(), nullptr);
    EXPECT_EQ(read(*usage), c.expected);
    // The same object is read a second time, now as the daemon. The answer must not depend on
    // which side asks.
    asDaemon([&] { EXPECT_EQ(read(*usage), c.expected); });
  }
}

TEST(DiskUsage, FetchesNeedABundleIdentifierAndAddNothing) {
  // The static figure is known although the identifier is null. The fetch fails with kQBParamErr,
  // and the failure leaves that figure as it was.
  kr::Ref<_QBDiskUsage> anonymous = _QBDiskUsage::_initWithBundleIdentifier(nullptr, figures(1, -1, -1, -1), nullptr);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(anonymous->_fetchWithDWQConnection(nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBParamErr);
  EXPECT_EQ(read(*anonymous), (Figures{1, std::nullopt, std::nullopt, std::nullopt}));

  kr::Ref<_QBDiskUsage> usage = _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), figures(3, -1, 4, -1), nullptr);
  // Clears the error of the failed fetch, so that the check after the two successful ones sees
  // only what they set.
  error = nullptr;
  EXPECT_TRUE(usage->_fetchWithDWQConnection(nullptr, &error));
  asDaemon([&] { EXPECT_TRUE(usage->fetchServerSideWithConnection(nullptr, &error)); });
  EXPECT_FALSE(error);
  // Both fetches report success, yet the dynamic and shared figures stay unknown. Success
  // therefore does not promise that a figure is available afterwards.
  EXPECT_EQ(read(*usage), (Figures{3, std::nullopt, 4, std::nullopt}));
}

TEST(DiskUsage, ForgettingKeepsOnlyTheStaticFigure) {
  kr::Ref<_QBDiskUsage> usage =
      _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), figures(10, 20, 30, 40), nullptr);
  kr::Ref<const RZObject> copy = usage->copy();
  // A copy is the same object, so forgetting values through one reference is seen through the
  // other as well.
  EXPECT_EQ(copy.get(), usage.get());
  usage->removeAllCachedUsageValues();
  // Reads wait for the removal submitted before them.
  EXPECT_EQ(read(*usage), (Figures{10, std::nullopt, std::nullopt, std::nullopt}));

  // Without a static figure nothing is left after the removal: the dynamic 20 is not kept in its
  // place.
  kr::Ref<_QBDiskUsage> dynamicOnly =
      _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), figures(-1, 20, -1, -1), nullptr);
  dynamicOnly->removeAllCachedUsageValues();
  EXPECT_EQ(read(*dynamicOnly), Figures{});
}

TEST(DiskUsage, TheQueuesAreNamedAndThePropertyQueueIsConcurrent) {
  EXPECT_STREQ(_QBDiskUsage::propertyQueue().label(), "Disk usage property queue");
  // A concurrent queue does not by itself make a later block wait for an earlier one. The order
  // between a removal and the reads after it depends on how the removal is submitted.
  EXPECT_EQ(_QBDiskUsage::propertyQueue().kind(), dispatch::QueueKind::Concurrent);
  asDaemon([] { EXPECT_STREQ(_QBDiskUsage::_serverQueue().label(), "Disk usage population queue"); });
}

TEST(DiskUsageDeathTest, ThePopulationQueueIsTheDaemons) {
  // The statement runs in a child process, so the test program itself goes on. The empty pattern
  // accepts any output; what counts is that a client asking for this queue dies.
  EXPECT_DEATH((void)_QBDiskUsage::_serverQueue(), "");
}

// Problems are recorded with EXPECT, which does not stop the test, so the result can be null and
// callers assert it before use.
kr::Ref<const _QBDiskUsage> roundTrip(const _QBDiskUsage& usage) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(&usage, true, &error);
  EXPECT_TRUE(data);
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBDiskUsage::staticClass(), data.get(), &error);
  EXPECT_FALSE(error);
  return kr::Ref<const _QBDiskUsage>(rz::cast<_QBDiskUsage>(decoded.get()));
}

TEST(DiskUsage, CodingCarriesTheKnownFiguresOfTheRightShapeOnly) {
  kr::Ref<_QBDiskUsage> usage =
      _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), figures(10, 20, 0, 5), nullptr);
  kr::Ref<const _QBDiskUsage> back = roundTrip(*usage);
  ASSERT_TRUE(back);
  EXPECT_EQ(text(back->bundleIdentifier()), "com.example.app");
  EXPECT_FALSE(back->validationToken());
  EXPECT_EQ(read(*back), (Figures{10, 20, 0, 5}));

  // Figures under a key that is not a string decode as none known.
  kr::Ref<KRMutableDictionaryRef> odd = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // One entry with a number as its key spoils the whole dictionary. The well-formed static figure
  // of 7 beside it is lost too, and all four figures decode as unknown.
  KRDictionarySetValue(odd.get(), kr::adopt(_KRNumberCreateWithUInt64(nullptr, 1)).get(),
                       kr::adopt(_KRNumberCreateWithUInt64(nullptr, 2)).get());
  KRDictionarySetValue(odd.get(), KRSTR("static"), kr::adopt(_KRNumberCreateWithUInt64(nullptr, 7)).get());
  kr::Ref<const _QBDiskUsage> oddBack =
      roundTrip(*_QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), odd.get(), nullptr));
  ASSERT_TRUE(oddBack);
  EXPECT_EQ(read(*oddBack), Figures{});
}

TEST(DiskUsage, DebugDescriptionShowsTheKnownFigures) {
  kr::Ref<_QBDiskUsage> usage =
      _QBDiskUsage::_initWithBundleIdentifier(KRSTR("com.example.app"), figures(10, -1, -1, -1), nullptr);
  kr::Ref<KRStringRef> d = kr::adopt(usage->copyDebugDescription());
  const std::string s = text(d.get());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops before the address, which differs from run to run.
  EXPECT_EQ(s.rfind("<_QBDiskUsage 0x", 0), 0u) << s;
  EXPECT_NE(s.find("> { "), std::string::npos) << s;
  EXPECT_NE(s.find("static"), std::string::npos) << s;
  EXPECT_NE(s.find("10"), std::string::npos) << s;
}

}  // namespace
