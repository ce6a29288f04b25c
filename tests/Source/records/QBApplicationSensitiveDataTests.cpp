// The store account identifiers of an application record (its sensitive
// data proxy, redaction, copies and archives), the architecture launching
// prefers for it, and the alternate-icon queue.
#include <gtest/gtest.h>

#include <string>

#include "ApplicationRecordFixture.h"
#include "Dispatch/Queue.h"
#include "Log/Sink.h"
#include "records/QBLaunchArchitectureServices.h"

namespace {

using recordstest::text;

// Matched as a substring of each logged line, so whatever surrounds the message in the log does
// not matter. Its wording does: a change to the logged text makes faults() return 0 and the
// redaction test below fail.
const char kRedactedFault[] = "This process has made an attempt to access ZQIDs from a record that has had that data "
                              "redacted for privacy reasons. Break on "
                              "__QB_DETECTED_ATTEMPT_TO_FETCH_ZQIDS_FROM_REDACTED_RECORD__ to debug.";

// Counts lines, not occurrences: the comparison with npos yields 0 or 1, which is added to n.
size_t faults(const Log::CaptureSink& sink) {
  size_t n = 0;
  for (const std::string& line : sink.texts()) n += line.find(kRedactedFault) != std::string::npos;
  return n;
}

// Puts the three identifiers and the redaction mark into one string, so a single comparison checks
// them together. The order is application, downloader, family; the suffix separates a redacted
// proxy from one whose identifiers are simply 0.
std::string ids(const _QBApplicationSensitiveDataProxy& p) {
  return std::to_string(p.applicationZQID()) + " " + std::to_string(p.downloaderZQID()) + " " +
         std::to_string(p.familyID()) + (p.isRedacted() ? " redacted" : "");
}

using ApplicationAccounts = recordstest::ApplicationRecordTest;

TEST_F(ApplicationAccounts, TheRecordsAccountIdentifiersComeFromItsUnitThroughTheProxy) {
  QBBundleData data = unit("com.example.Store");
  // Three different values, so two identifiers swapped on the way from the unit to the proxy would
  // show up.
  data.purchaserZQID = 1001;
  data.downloaderZQID = 2002;
  data.familyID = 3003;
  kr::Ref<QBApplicationRecord> r = record(data);
  ASSERT_TRUE(r);
  kr::Ref<const _QBApplicationSensitiveDataProxy> proxy = r->sensitiveDataProxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(ids(*proxy), "1001 2002 3003");
  // The pointer comparison matters for the redaction below: the record hands out the proxy it
  // keeps, so redacting this one changes the record's own answers.
  EXPECT_EQ(r->sensitiveDataProxy().get(), proxy.get()) << "read once";
  EXPECT_EQ(r->applicationZQID(), 1001u) << "the purchaser is the application's identifier";
  EXPECT_EQ(r->applicationDownloaderZQID(), 2002u);
  EXPECT_EQ(r->applicationFamilyID(), 3003u);

  // A resolved record carries the proxy in its archive.
  r->_resolveAllProperties();
  // The round trip has to come before redact(), since a redacted proxy stays redacted through an
  // archive and the decoded family identifier would be 0 instead of 3003.
  kr::Ref<const kr::Object> decoded = recordstest::archivedAndDecoded(r.get(), QBApplicationRecord::staticClass());
  const auto* back = rz::cast<QBApplicationRecord>(decoded.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->applicationFamilyID(), 3003u);

  // Once the proxy is redacted the record answers 0, and each read is a fault.
  Log::CaptureSink sink;
  // The sink already exists at this point, so it sees the three reads that follow, one fault each.
  proxy->redact();
  EXPECT_EQ(r->applicationZQID(), 0u);
  EXPECT_EQ(r->applicationDownloaderZQID(), 0u);
  EXPECT_EQ(r->applicationFamilyID(), 0u);
  EXPECT_EQ(faults(sink), 3u);

  // A unit without store accounts still gives a proxy, not null. Its zeros carry no redaction
  // mark, so "no account" and "redacted" remain distinguishable.
  kr::Ref<QBApplicationRecord> none = record(unit("com.example.NoStore"));
  ASSERT_TRUE(none && none->sensitiveDataProxy());
  EXPECT_EQ(ids(*none->sensitiveDataProxy()), "0 0 0");
}

TEST(ApplicationSensitiveDataProxy, RedactionStaysThroughCopiesAndArchives) {
  struct Case {
    const char* name;
    bool redact;
    const char* expected;
  };
  // The same 7, 8, 9 go into both cases. The redacted one expects zeros plus the mark, so neither
  // a copy nor an archive may bring the old values back or forget the flag.
  const Case cases[] = {{"plain", false, "7 8 9"}, {"redacted", true, "0 0 0 redacted"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<_QBApplicationSensitiveDataProxy> proxy =
        _QBApplicationSensitiveDataProxy::initWithApplicationZQID(7, 8, 9, false);
    if (c.redact) proxy->redact();
    kr::Ref<const RZObject> copy = proxy->copy();
    const auto* copied = rz::cast<_QBApplicationSensitiveDataProxy>(copy.get());
    ASSERT_TRUE(copied);
    // Since redact() changes a proxy in place, a copy sharing the object would be redacted along
    // with the original.
    EXPECT_NE(copied, proxy.get()) << "a copy is a new object";
    EXPECT_EQ(ids(*copied), c.expected);
    kr::Ref<const kr::Object> decoded = recordstest::archivedAndDecoded(proxy.get(), _QBApplicationSensitiveDataProxy::staticClass());
    const auto* back = rz::cast<_QBApplicationSensitiveDataProxy>(decoded.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(ids(*back), c.expected);
  }
  // Values above 2^63 travel as their bits.
  kr::Ref<_QBApplicationSensitiveDataProxy> large =
      _QBApplicationSensitiveDataProxy::initWithApplicationZQID(~uint64_t(0), 1ULL << 63, 0, false);
  kr::Ref<const kr::Object> decoded = recordstest::archivedAndDecoded(large.get(), _QBApplicationSensitiveDataProxy::staticClass());
  const auto* back = rz::cast<_QBApplicationSensitiveDataProxy>(decoded.get());
  ASSERT_TRUE(back);
  // As signed 64-bit numbers these two are -1 and the smallest value, and both must come back
  // unchanged. A trip through a double would already round ~0 up to 2^64.
  EXPECT_EQ(back->applicationZQID(), ~uint64_t(0));
  EXPECT_EQ(back->downloaderZQID(), 1ULL << 63);
}

// Stands in for launching's lookup. The function has no instance to write to, so it reports
// through static members, which keep their values until a test resets them.
struct FakeLaunch {
  static inline int calls = 0;
  static inline QBBundleID lastUnit = 0;
  static kr::Ref<KRStringRef> preferred(_QBDatabase*, QBBundleID unit) {
    ++calls;
    lastUnit = unit;
    return kr::makeString("arm64");
  }
};

TEST_F(ApplicationAccounts, ThePreferredLaunchArchitectureIsLaunchingsAnswerForTheUnit) {
  // Made and read before the hooks are installed. The empty answer it gets here is the one it must
  // still give at the end, when the fake is available.
  kr::Ref<QBApplicationRecord> before = record(unit("com.example.Before"));
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->_preferredLaunchArchitecture()) << "no answer until launching is present";

  Quaybell::LaunchArchitectureServices launch;
  launch._QBBundleGetPreferredLaunchArchitecture = &FakeLaunch::preferred;
  qbtest::ScopedHooks<Quaybell::LaunchArchitectureServices> hooks(launch);
  FakeLaunch::calls = 0;
  // The unit is added by hand rather than through record(), because its ID is needed to check
  // which unit the fake was asked about.
  const QBBundleID unitID = add(unit("com.example.Universal"));
  kr::Ref<QBApplicationRecord> r = QBApplicationRecord::_initWithContext(&context_, unitID, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(r->_preferredLaunchArchitecture()), "arm64");
  EXPECT_EQ(text(r->_preferredLaunchArchitecture()), "arm64");
  EXPECT_EQ(FakeLaunch::calls, 1) << "read once";
  EXPECT_EQ(FakeLaunch::lastUnit, unitID);
  // This read happens with the fake still installed, so an empty result shows that the record
  // remembers having found nothing and does not ask again.
  EXPECT_FALSE(before->_preferredLaunchArchitecture()) << "the record that read none keeps none";
}

TEST(ApplicationRecordQueues, TheAlternateIconQueueIsOneSerialQueue) {
  const dispatch::Queue& queue = QBApplicationRecord::_alternateIconQueue();
  // Compares addresses: each call must return a reference to the same queue object, not an equal
  // one.
  EXPECT_EQ(&queue, &QBApplicationRecord::_alternateIconQueue());
  EXPECT_STREQ(queue.label(), "QB alternate icon queue");
}

}  // namespace
