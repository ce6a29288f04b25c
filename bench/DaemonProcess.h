// DaemonProcess.h — a benchmark process that is the daemon: a folder of its
// own for services, notifications and the data vault, the running system
// named so that a database can be seeded, and the daemon's database opened
// from its store file inside the execution context's bootstrap.
#pragma once

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace benchdaemon {

// Makes this process the daemon in a new temporary folder (its path through
// outFolder); its execution context.
inline QBDBExecutionContext* becomeDaemon(std::filesystem::path* outFolder) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qbbench.XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  for (const char* sub : {"notify", "data"}) fs::create_directories(dir / sub);
  setenv("QBD_SERVICE_BASE", dir.c_str(), 1);
  setenv("QB_NOTIFY_DIR", (dir / "notify").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  Quaybell::DBHeader::RunningSystem system = Quaybell::DBHeader::runningSystem();
  system.build = "BENCH1A";
  Quaybell::DBHeader::setRunningSystemForTesting(system);
  __QBDefaultsGetSharedInstance()->setServer(true);
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  _QBServer_SetDatabaseExecutionContext(execution);
  execution->beginServerDBBootstrap([&] {
    QBDatabaseOpenStatus status = 0;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, &error));
    if (db) execution->setServerDatabase(db.get());
  });
  if (outFolder) *outFolder = dir;
  return execution;
}

}  // namespace benchdaemon
