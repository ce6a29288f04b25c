// qbagent's reading of the quarantine items of a consented resolution on
// arbitrary bytes: no crash, every delivery it makes stays within the bounds
// and names an application and something to deliver, and every held
// application it would start is a serial number, named once.
#include "QBAgentDelivery.h"
#include "QBAgentQuestions.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<qbagent::Delivery> deliveries = qbagent::deliveriesOf(data, size);
  if (deliveries.size() > qbagent::kMaxItems) std::abort();
  for (const qbagent::Delivery& d : deliveries) {
    if (d.high == 0 && d.low == 0) std::abort();
    if (d.odocPaths.empty() && d.pdocPaths.empty() && d.urls.empty()) std::abort();
    for (const auto* list : {&d.odocPaths, &d.pdocPaths, &d.urls}) {
      if (list->size() > qbagent::kMaxDeliveredStrings) std::abort();
      for (const std::string& s : *list)
        if (s.empty() || s.size() > qbagent::kMaxDeliveredStringBytes) std::abort();
    }
  }
  const std::vector<uint64_t> held = qbagent::heldApplicationsOf(data, size);
  if (held.size() > qbagent::kMaxItems) std::abort();
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i] == 0) std::abort();
    for (size_t j = 0; j < i; ++j)
      if (held[j] == held[i]) std::abort();
  }
  return 0;
}
