// Removal notifications of plug-ins across processes: another process of
// the user sees the entry of an unregistered plug-in, and sees nothing for a
// database that is not seeded.
#include <gtest/gtest.h>

#include "ContainerTestSupport.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBPluginData.h"
#include "ScratchDatabase.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

QBPluginID addPlugin(tablestest::ScratchDatabase& db, const char* identifier, const char* uuid, const char* path) {
  QBPluginData data{};
  data.base.platform = 1;
  data.identifier = db.string(identifier);
  data.base.exactIdentifier = db.string(identifier);
  data.uuid = db.string(uuid);
  data.base.bookmark = _QBAliasAdd(db, containertest::pathBookmark(path).get(), nullptr);
  return _QBPluginAdd(db, data);
}

TEST(PluginNotificationProcess, AnotherProcessSeesTheEntryOfAnUnregisteredPlugIn) {
  dbprocess::SharedFolders folders;  // the notify folder both processes use
  auto observer = dbprocess::startRole("plugin-observer");
  tablestest::ScratchDatabase db;

  const QBPluginID unseeded = addPlugin(db, "com.example.early", "UUID-EARLY", "/Apps/Early.appex");
  EXPECT_EQ(_QBPluginUnregister(db, unseeded), 0);

  _QBDatabaseSetSeeded(db, true);
  const QBPluginID plugin = addPlugin(db, "com.example.share", "UUID-SHARE", "/Apps/Tool.app/PlugIns/Share.appex");
  EXPECT_EQ(_QBPluginUnregister(db, plugin), 0);
  EXPECT_EQ(observer->readLine().value_or("(nothing)"),
            "unregistered UUID-SHARE com.example.share /Apps/Tool.app/PlugIns/Share.appex")
      << "the unseeded database's removal was never posted";
  EXPECT_EQ(observer->readLine(std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
