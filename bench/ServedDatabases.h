// ServedDatabases.h — the daemon's database made one of N applications for a
// benchmark: each count's database is built once (in a scratch store) and
// installed as the daemon's inside a write whenever that count is served.
#pragma once

#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "Source/tables/BundleFixtures.h"
#include "database/QBDatabase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace benchdaemon {

class ServedDatabases {
 public:
  // Makes the daemon's database one of `count` applications
  // ("com.example.app<i>" at "/Applications/App<i>.app"); the unit of its
  // last one.
  QBBundleID serve(QBDBExecutionContext* execution, int64_t count) {
    execution->syncWrite([&](QBDBExecutionContext* c, const RZError*) {
      if (!served_.count(count)) {
        auto db = std::make_unique<tablestest::ScratchDatabase>(_QBServer_SelfSessionKey());
        tablestest::BundleFactory make(*db);
        QBBundleID last = 0;
        for (int64_t i = 0; i < count; ++i) {
          tablestest::BundleSpec spec;
          spec.identifier = "com.example.app" + std::to_string(i);
          spec.path = "/Applications/App" + std::to_string(i) + ".app";
          spec.name = "App" + std::to_string(i);
          spec.withStrings = false;
          last = make.add(spec);
        }
        lastUnits_[count] = last;
        kr::Ref<const RZError> error;
        served_[count] =
            kr::adopt(_QBDatabaseCreate(_QBGetStoreNode(), _QBServer_SelfSessionKey(), db->store(), &error));
        databases_[count] = std::move(db);
      }
      c->setServerDatabase(served_[count].get());
    });
    return lastUnits_[count];
  }

 private:
  std::map<int64_t, std::unique_ptr<tablestest::ScratchDatabase>> databases_;
  std::map<int64_t, kr::Ref<_QBDatabase>> served_;
  std::map<int64_t, QBBundleID> lastUnits_;
};

}  // namespace benchdaemon
