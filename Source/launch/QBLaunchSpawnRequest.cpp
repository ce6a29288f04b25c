// The spawning stage's hand-over to the lifecycle service: the identity,
// the launch request, and the status of its outcome.
#include "launch/QBLaunchSpawning.h"

namespace Quaybell::Launch {

TaskmereLauncher defaultTaskmereLauncher() {
  return [](const TaskmereLaunch&) {
    TaskmereOutcome out;
    out.status = -10810;  // no lifecycle service yet
    return out;
  };
}

}  // namespace Quaybell::Launch
