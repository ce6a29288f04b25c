// RegisteredApplications.h — N applications "com.example.App<i>" registered
// in a scratch store with the built-in types (nodes of an existing folder),
// made once per N and kept for the benchmark program's life.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Quaybell/database/QBContext.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "tables/QBRegistrationServices.h"

namespace {

// N registered applications "com.example.App<i>" (nodes of an existing
// folder), made once per N.
struct Applications {
  typestest::TypeDatabase db{typestest::defaultSessionKey()};
  QBContext context;
  QBContainerID container = 0;  // the mounted local volume of every application
  explicit Applications(int count) {
    // The bundles are as registered: the node check sees no change (the
    // absent answer), so lookups never re-register the shared folder.
    Quaybell::RegistrationServices registration = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
    registration._QBNodeHasChanged = Quaybell::RegistrationServices{}._QBNodeHasChanged;
    (void)Quaybell::Hooks<Quaybell::RegistrationServices>::install(registration);
    (void)db.loadPellmark();
    context.db = kr::Ref<_QBDatabase>(db.get());
    tablestest::BundleFactory make(db);
    QBBundleBaseData head{};
    recordstest::giveNode(db, head);
    container = head.container;
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.App" + std::to_string(i);
      spec.path = "/tmp";
      spec.container = head.container;
      spec.name = "App" + std::to_string(i);
      spec.alternateNames = {};
      spec.withService = false;
      spec.withStrings = false;
      (void)make.add(spec);
    }
  }
};

inline Applications& applications(int count) {
  static std::map<int, std::unique_ptr<Applications>> made;
  std::unique_ptr<Applications>& slot = made[count];
  if (!slot) slot = std::make_unique<Applications>(count);
  return *slot;
}

}  // namespace
