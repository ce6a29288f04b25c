// qbagent's reading of the quarantine items of a consented resolution on
// arbitrary bytes: no crash, and every delivery it makes stays within the
// bounds and names an application and something to deliver.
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
  return 0;
}
