// BlueprintServices.h — what a blueprint asks of the process around it: an
// item's resource values, whether it runs sandboxed and the UI agent's reply
// to a request. Plain function pointers, so tests install fakes (a volume
// where the machine has none, a sandbox); an empty entry uses the URL layer,
// _QBIsCurrentProcessSandboxed and the agent connection of sessions.
#pragma once

#include "DWQ/DWQBase.h"
#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

struct BlueprintServices {
  // The values of the keys an item has (owned), or null when they cannot be
  // read.
  KRDictionaryRef (*copyResourceValues)(KRURLRef url, KRArrayRef keys) = nullptr;
  bool (*isSandboxed)() = nullptr;
  // Sends the request to the UI agent and waits: the reply (owned), or null
  // without an agent.
  dwq_object_t (*sendAgentRequest)(dwq_object_t request) = nullptr;
};

BlueprintServices& blueprintServices();

}  // namespace Quaybell::Icons
