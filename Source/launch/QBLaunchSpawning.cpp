// QBLaunchSpawning.cpp — the launch engine's spawning stage: preparing,
// spawning, registering and starting a new process.
#include "launch/QBLaunchEngine.h"

#include "Quaybell/base/QBErrors.h"

namespace Quaybell::Launch {

// Not built yet: a launch that would spawn fails as unimplemented.
void launchEngineSpawn(LaunchEngineState& state) { state.status = kQBUnimplementedErr; }

}  // namespace Quaybell::Launch
