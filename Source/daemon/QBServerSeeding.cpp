// The daemon's seeding body: registration's database builder.
#include "Quaybell/daemon/QBServerMain.h"
#include "registration/QBDatabaseBuilder.h"
#include "registration/QBRegistrationDispatch.h"

namespace Quaybell::Daemon {

void seedLocalDatabaseWithBuilder() {
  // One builder for the life of the daemon: its seeding run outlives the
  // start-up that queued it.
  static Registration::QBDatabaseBuilder* const builder = new Registration::QBDatabaseBuilder(_QBServer_GetIOQueue());
  bool started = false;
  builder->createAndSeedLocalDatabase(&started);
}

}  // namespace Quaybell::Daemon
