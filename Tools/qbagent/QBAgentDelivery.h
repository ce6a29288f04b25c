// QBAgentDelivery.h — what qbagent does once a quarantine resolution
// (command 1) is consented: it delivers the withheld items to the application
// each quarantine item names.
//
// The "data" of the question is another process's: it is read as an array of
// dictionaries (at most kMaxDataBytes, kMaxItems items), each string checked
// for its type and bounded, and an item that is malformed, names no
// application ("QBQAppPSN") or has nothing to deliver is skipped alone.
// Items already given to a launched application ("QBQItemPathsSuspended")
// are not delivered again. The applications launched and held for consent are
// started first (QBAgentService.cpp), so that they check in and take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbagent {

inline constexpr size_t kMaxDeliveredStrings = 1024;  // per list of an item
inline constexpr size_t kMaxDeliveredStringBytes = 4096;

struct Delivery {
  uint32_t high = 0;  // the application's serial number
  uint32_t low = 0;
  std::vector<std::string> odocPaths;  // one "odoc" event with these files
  std::vector<std::string> pdocPaths;  // one "pdoc" event with these files
  std::vector<std::string> urls;       // one "GURL" event each
};

std::vector<Delivery> deliveriesOf(const uint8_t* bytes, size_t length);

// The applications a consented resolution lets go on: the serial numbers
// (packed, high half first) of the items that name an application
// ("QBQAppPSN") launched and held for consent (with "QBQAppPath" or
// "QBQItemPathsSuspended"), each once, read as deliveriesOf reads.
std::vector<uint64_t> heldApplicationsOf(const uint8_t* bytes, size_t length);

// Starts the held application of the serial number (clears its stopped
// state, which makes the session daemon continue it); 0 or the status.
int32_t startHeldApplication(uint64_t packed);

// Sends the delivery's events to its application (file items as file URLs);
// 0, or the first failing status (the other events are still sent).
int32_t deliver(const Delivery& delivery);

}  // namespace qbagent
