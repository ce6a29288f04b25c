// Registration warnings, logged under one header line per node.
#include "Quaybell/registration/QBRegistrationWarning.h"

#include <mutex>

#include "Quaybell/base/QBLogging.h"
#include "filesystem/FSNode.h"

namespace {

// The node of the previous warning, behind its lock.
std::mutex gWarningLock;  // guards gWarningNode; the warning is logged under it (the log's locks nest inside)
kr::Ref<const FSNode> gWarningNode;

}  // namespace

void _QBRegistrationWarning(const FSNode* node, KRStringRef warning) {
  std::lock_guard<std::mutex> held(gWarningLock);
  const bool sameNode = node ? gWarningNode && node->equals(*gWarningNode) : !gWarningNode;
  if (!sameNode) {
    gWarningNode = kr::Ref<const FSNode>(node);
    kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
    QB_LOG_DEFAULT(_QBDefaultLog(), "*** Registration warnings for %{private}@:",
                   path ? path : kr::makeString("<unknown>"));
  }
  if (warning) QB_LOG_DEFAULT(_QBDefaultLog(), "    %{public}s", warning->cString());
}
