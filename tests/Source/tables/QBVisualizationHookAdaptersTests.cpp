// The registry of the dump's table hooks and the adapter that registers a
// table's hook record: lookups by name, replacement, and the display adapter
// forwarding only a dump writer.
#include <gtest/gtest.h>

#include "tables/QBVisualizationHookAdapters.h"

namespace {

using namespace Quaybell::DatabaseVisualization;

int gDisplayCalls = 0;
VXStore2::AttributedStringWriter* gLastWriter = nullptr;

KRStringRef summary(QBContext*, VXStoreTableID, VXStoreUnitID) { return nullptr; }
bool display(QBContext*, VXStoreTableID table, VXStoreUnitID unit, Quaybell::DumpWriter& writer) {
  ++gDisplayCalls;
  gLastWriter = &writer;
  return table == 7 && unit == 9;
}
KRTypeRef icon(QBContext*, VXStoreTableID, VXStoreUnitID) { return nullptr; }

// The two forms of a table's GetVisualizationFunctions.
_QBDatabaseTableVisualizationFunctions answered() { return {summary, display, nullptr}; }
void filled(_QBDatabaseTableVisualizationFunctions* out) { *out = {nullptr, display, icon}; }

TEST(VisualizationHooks, AdaptedRecordsKeepTheirHooksAndForwardOnlyDumpWriters) {
  const TableHooks a = visualizationHooksFrom<&answered>();
  EXPECT_EQ(a.getSummary, &summary);
  EXPECT_EQ(a.copyBindingForVisualization, nullptr);
  const TableHooks f = visualizationHooksFrom<&filled>();
  EXPECT_EQ(f.getSummary, nullptr);
  EXPECT_EQ(f.copyBindingForVisualization, &icon);
  ASSERT_NE(a.display, nullptr);

  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  Quaybell::DumpWriter dumpWriter(text.get());
  gDisplayCalls = 0;
  EXPECT_TRUE(a.display(nullptr, 7, 9, dumpWriter));
  EXPECT_EQ(gLastWriter, &dumpWriter);
  EXPECT_FALSE(f.display(nullptr, 7, 8, dumpWriter));  // the hook's own answer
  EXPECT_EQ(gDisplayCalls, 2);

  // A writer that is not a dump writer never reaches the hook.
  VXStore2::AttributedStringWriter baseWriter(nullptr, text.get());
  EXPECT_FALSE(a.display(nullptr, 7, 9, baseWriter));
  EXPECT_EQ(gDisplayCalls, 2);
}

TEST(VisualizationHooks, AreFoundByTableNameAndReplacedByALaterRegistration) {
  EXPECT_FALSE(hooksForTable(KRSTR("NoSuchTable-hooks-test")).has_value());
  EXPECT_FALSE(hooksForTable(nullptr).has_value());

  registerTableHooks("HooksTestTable", visualizationHooksFrom<&answered>());
  std::optional<TableHooks> found = hooksForTable(KRSTR("HooksTestTable"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->getSummary, &summary);
  // Names match exactly.
  EXPECT_FALSE(hooksForTable(KRSTR("hookstesttable")).has_value());

  registerTableHooks("HooksTestTable", visualizationHooksFrom<&filled>());
  found = hooksForTable(KRSTR("HooksTestTable"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->getSummary, nullptr);
  EXPECT_EQ(found->copyBindingForVisualization, &icon);
}

}  // namespace
