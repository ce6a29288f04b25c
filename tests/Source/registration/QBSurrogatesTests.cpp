// The retired surrogate functions fail with -4 and log one fault each.
#include <gtest/gtest.h>

#include <functional>

#include "Log/Format.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Quaybell/registration/QBSurrogates.h"

namespace {

// Each lambda turns a function's own failure answer, null or false, into true, so pointer and bool
// results share one table.
TEST(Surrogates, EachFailsUnimplementedAndLogsOneFaultNamingItself) {
  struct Case {
    const char* name;
    std::function<bool(kr::Ref<const RZError>*)> call;  // true: answered the failure value
  } cases[] = {
      {"_QBCreateSurrogateDataForApplication",
       [](auto* e) { return _QBCreateSurrogateDataForApplication(nullptr, e) == nullptr; }},
      {"_QBWriteSurrogateForApplicationToURL",
       [](auto* e) { return !_QBWriteSurrogateForApplicationToURL(nullptr, nullptr, e); }},
      {"_QBCopyBundleIdentifierFromSurrogateData",
       [](auto* e) { return _QBCopyBundleIdentifierFromSurrogateData(nullptr, e) == nullptr; }},
      {"_QBCopyBundleIdentifierForRegisteredSurrogate",
       [](auto* e) { return _QBCopyBundleIdentifierForRegisteredSurrogate(nullptr, e) == nullptr; }},
      {"_QBCopyBundleURLForRegisteredSurrogate",
       [](auto* e) { return _QBCopyBundleURLForRegisteredSurrogate(nullptr, e) == nullptr; }},
  };
  // The setting outlives this test, so the old value is kept here and put back at the end.
  const bool shown = Log::privateDataShown();
  Log::setPrivateDataShown(true);  // the names are private values of the format
  for (const Case& c : cases) {
    // A new sink for each case keeps the faults of earlier functions out of the count.
    Log::CaptureSink log;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(c.call(&error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), -4) << c.name;
    // The error pointer is optional: with null the call still answers failure and still logs,
    // which makes the second fault counted below.
    EXPECT_TRUE(c.call(nullptr)) << c.name << " without an error out-parameter";
    std::vector<Log::CaptureSink::Entry> faults;
    for (const Log::CaptureSink::Entry& entry : log.entries())
      if (entry.level == Log::Level::Fault) faults.push_back(entry);
    // The count must hold before faults[0] is read, hence ASSERT.
    ASSERT_EQ(faults.size(), 2u) << c.name << ": one per call";
    EXPECT_EQ(faults[0].text, std::string("Surrogates are no longer supported. Use of ") + c.name +
                                   " is a bug. This is a bug in the caller of " + c.name + ".");
  }
  Log::setPrivateDataShown(shown);
}

}  // namespace
