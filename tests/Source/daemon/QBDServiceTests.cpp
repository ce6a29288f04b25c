// The service framework: which services an instance keeps, and the floor of
// queued requests.
#include "daemon/QBDService.h"

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Block.h"
#include "Dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace Quaybell::Daemon;

namespace {

// Joins the class names with ", " in the order given, so comparing the text checks the order as
// well as the choice; an empty list gives "".
std::string names(const std::vector<const ServiceDescription*>& kept) {
  std::string text;
  for (const ServiceDescription* service : kept) text += (text.empty() ? "" : ", ") + std::string(service->className);
  return text;
}

}  // namespace

TEST(DaemonServices, AnInstanceKeepsTheBuiltServicesItMayRun) {
  // The device-encryption service (always privileged) comes only in a
  // daemon whose real user maps to the system user.
  const struct {
    const char* what;
    // As the rows use it: the user, then a flag set only for the sync bubble, then one set only
    // for the lightweight system instance.
    Instance instance;
    const char* kept;
  } cases[] = {
      {"a user's daemon", {501, false, false},
       "_QBDReadService, _QBDModifyService, _QBDOpenService, _QBDDeviceIdentifierService, "
       "_QBDTrustedSignatureService"},
      {"the system's daemon", {0, false, false},
       "_QBDReadService, _QBDModifyService, _QBDOpenService, _QBDDeviceIdentifierService, "
       "_QBDTrustedSignatureService, _QBDDeviceEncryptionService"},
      {"user 300, which maps to the system user", {300, false, false},
       "_QBDReadService, _QBDModifyService, _QBDOpenService, _QBDDeviceIdentifierService, "
       "_QBDTrustedSignatureService, _QBDDeviceEncryptionService"},
      {"the lightweight system instance", {0, false, true},
       "_QBDReadService, _QBDModifyService, _QBDOpenService, _QBDDeviceIdentifierService, "
       "_QBDTrustedSignatureService, _QBDDeviceEncryptionService"},
      {"the sync bubble", {501, true, false},
       "_QBDReadService, _QBDOpenService, _QBDDeviceIdentifierService, _QBDTrustedSignatureService"},
  };
  // The text must match exactly, so an extra service fails too. The sync bubble's row lacks the
  // modify service as well as device encryption.
  for (const auto& c : cases) EXPECT_EQ(names(keptServices(c.instance)), c.kept) << c.what;
}

TEST(DaemonServices, TheSixServicesAndTheirConnectionTypes) {
  const std::vector<ServiceDescription>& table = services();
  // Fatal, because the checks below index the table up to 5.
  ASSERT_EQ(table.size(), 6u);
  // Listed in table order and not contiguous: position 4 holds connection type 8, so a position
  // cannot stand in for a type.
  const uint16_t types[] = {0, 1, 3, 7, 8, 12};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(table[i].connectionType, types[i]) << table[i].className;
  EXPECT_STREQ(table[1].queueLabel, "com.orvane.quaybell.modify-service-queue");
  EXPECT_STREQ(table[4].queueLabel, "Quaybell trusted signature queue");
  EXPECT_TRUE(table[5].DWQConnectionIsAlwaysPrivileged);
}

TEST(DaemonServices, QueuedRequestsRunNoLowerThanTheDefaultClass) {
  using dispatch::QoS;
  // The class is raised, never lowered: Utility becomes Default, while UserInitiated stays as it
  // is.
  const struct {
    QoS caller;
    QoS runs;
  } cases[] = {{QoS::Unspecified, QoS::Default}, {QoS::Background, QoS::Default}, {QoS::Utility, QoS::Default},
               {QoS::Default, QoS::Default},     {QoS::UserInitiated, QoS::UserInitiated},
               {QoS::UserInteractive, QoS::UserInteractive}};
  for (const auto& c : cases) {
    // The rule is checked first as a plain function, then below through a real submission, where
    // the class has to reach the running block.
    EXPECT_EQ(serviceFloorQoS(c.caller), c.runs) << int(c.caller);
    // The caller's class as the thread that submits the request sees it.
    dispatch::Queue caller = dispatch::Queue::serial("caller", c.caller);
    // Made without a class of its own, so the class seen in the block is the one the submission
    // gave it.
    dispatch::Queue service = dispatch::Queue::concurrent("service");
    // Waiting on this keeps the locals alive that both blocks capture by reference. The signal is
    // the block's last step, so both values are stored before the test reads them.
    dispatch::Semaphore done = dispatch::Semaphore::create(0);
    std::atomic<int> seen{-1};
    std::atomic<size_t> transactions{0};
    caller.async([&] {
      _QBDServiceSubmitQueued(service, [&] {
        seen = int(dispatch::currentQoS());
        transactions = dwq_transaction_count();
        done.signal();
      });
    });
    done.wait();
    EXPECT_EQ(seen.load(), int(c.runs)) << int(c.caller);
    EXPECT_GE(transactions.load(), 1u) << "the request runs inside a transaction";
  }
}
