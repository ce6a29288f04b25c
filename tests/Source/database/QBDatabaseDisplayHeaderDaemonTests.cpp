// The header section's status lines from a real daemon process: its session
// status while it seeds and once it has seeded, each line in its colour.
#include "DaemonProcessSupport.h"

#include "Kelvane/KRNumber.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabaseVisualization.h"

#include <gtest/gtest.h>

namespace {

// The header section of a scratch database, as this process (a client of
// the daemon) writes it.
kr::Ref<RZMutableAttributedString> headerSection() {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{0, false}, store.get(), &error));
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  VXStore2::AttributedStringWriter writer(db->store(), text.get());
  _QBDatabaseDisplayHeader(writer, db.get(), nullptr);
  return text;
}

// The text colour of the line, or -1 when the section lacks it.
int64_t colourOfLine(const RZMutableAttributedString* text, const std::string& line) {
  const std::string all(text->utf8());
  const size_t at = all.find(line + "\n");
  if (at == std::string::npos) return -1;
  KRRange range{};
  KRTypeRef colour = text->attribute(_VXVisualizerForegroundColorAttributeName, KRIndex(at), &range);
  uint64_t value = 0;
  if (!colour || !_KRNumberGetUInt64Value(static_cast<KRNumberRef>(colour), &value)) return 0;
  return range.location == KRIndex(at) && range.length == KRIndex(line.size()) ? int64_t(value) : -2;
}

TEST(DumpHeaderStatus, NamesTheDaemonsSeedingWhileItSeedsAndOnceItHasSeeded) {
  auto daemon = dbprocess::startRole("daemon");
  struct Step {
    const char* command;
    int64_t seeding, seeded;  // the lines' colours, -1 when absent
  } steps[] = {
      {"seed-begin", 0x7FFF, -1},
      {"seed-end", -1, 0xBF00},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(daemon->ask(step.command), "ok") << step.command;
    kr::Ref<RZMutableAttributedString> text = headerSection();
    EXPECT_EQ(colourOfLine(text.get(), "Seeding is in progress."), step.seeding) << step.command << "\n" << text->utf8();
    EXPECT_EQ(colourOfLine(text.get(), "Database is seeded."), step.seeded) << step.command << "\n" << text->utf8();
    // The status lines follow the integrity checks.
    const std::string all(text->utf8());
    EXPECT_LT(all.find("...done.\n"), all.find(step.seeding > 0 ? "Seeding" : "Database is seeded"));
  }
  daemon->ask("quit");
  // This process asked the daemon as a client: forget its connection, so that
  // later tests of the program meet a service of their own.
  Quaybell::MapDB::ReadClient::forDomain(nullptr).dropConnection(nullptr);
}

}  // namespace
