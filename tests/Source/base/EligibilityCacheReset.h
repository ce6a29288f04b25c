// EligibilityCacheReset.h — drops the answers that earlier tests of the
// process left in the process's shared eligibility cache
// (base/QBEligibility.h), the way the system drops them: it posts the
// eligibility change notification and waits until the cache has heard it.
#pragma once

#include "Notify/Notify.h"
#include "base/QBEligibility.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace qbtest {

// Whether the cache heard the change within the time.
inline bool dropCachedEligibilityAnswers(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto heard = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<void> done = heard->get_future();
  kr::Ref<const RZObject> token = Quaybell::EligibilityCache::shared().addEligibilityChangedListener(
      [heard, once] { std::call_once(*once, [&] { heard->set_value(); }); });
  (void)notify_post("com.orvane.os-eligibility-domain.change");
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace qbtest
