// QBRegistrantDatabaseContextProviding.h — what a registrant's write block
// is handed: a maker of database contexts, and the arming of the delayed
// save with a block that learns the save's outcome.
//
// - A provider lives for one write block; the contexts it makes are used
//   only inside the block they were made for (the write block, or the save
//   block).
// - The save block is called once: (attempted, a context over the saved
//   database or null, error), possibly on another thread than the one that
//   armed the save.
#pragma once

#include <functional>
#include <memory>

#include "registration/QBRegistrantDatabaseContext.h"

namespace Quaybell {

class QBRegistrantDatabaseContextProviding {
 public:
  using SaveBlock =
      std::function<void(bool attempted, QBRegistrantDatabaseContext* databaseContext, const RZError* error)>;

  virtual ~QBRegistrantDatabaseContextProviding() = default;

  // A new database context, or null with the opening's error.
  virtual std::unique_ptr<QBRegistrantDatabaseContext> databaseContextWithError(kr::Ref<const RZError>* error) = 0;
  // Arms the delayed save; block learns its outcome.
  virtual void armSaveTimerIfNecessary(SaveBlock block) = 0;
};

}  // namespace Quaybell
