// A scratch database served to this process with one registered
// application, "Viewer.app", for tests whose fake routing calls name it as
// every item's handler.
#pragma once

#include <filesystem>

#include "Source/tables/BundleFixtures.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScratchDatabase.h"

namespace opentest {

struct ViewerDatabase {
  testsupport::TempDir appDir;
  tablestest::ScratchDatabase db;
  nodeextras::ServedDatabase served;

  // Registers Viewer.app, then serves the database; the application's
  // bundle, 0 when it could not be registered (nothing is served then).
  QBBundleID registerViewerAndServe() {
    tablestest::BundleSpec spec;
    spec.path = (appDir.path() / "Viewer.app").string();
    std::filesystem::create_directory(spec.path);
    const tablestest::BundleFactory factory(db);
    spec.container = factory.mountedRootContainer();
    const QBBundleID viewer = factory.add(spec);
    if (viewer != 0) served.start(db);
    return viewer;
  }
};

}  // namespace opentest
