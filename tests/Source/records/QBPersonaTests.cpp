// Persona values and type names, and the persona database over a scripted
// persona framework: the map it builds, the retries of an empty answer and
// the cache that follows the framework's generation.
#include "Quaybell/records/QBPersonaDatabase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/TestSupport.h"
#include "Support/LogCapture.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

namespace {

// A null string prints as "<nil>", so an absent value can be compared like a string and is not
// confused with an empty one.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// A persona framework answering a fixed list under a generation the test sets.
struct ScriptedManager final : PZUserManager {
  // The tests move this by hand: an unchanged number lets the database keep its map, another
  // number makes it fetch again, and 0 stops it from keeping anything.
  uint64_t generation = 0;
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> list;
  // Counts fetches of the list, which is how the tests tell an answer from the cache from a new
  // fetch.
  int listCalls = 0;
  uint64_t personaGenerationIdentifierWithError(kr::Ref<const RZError>*) override { return generation; }
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> listAllPersonaAttributesWithError(
      kr::Ref<const RZError>*) override {
    ++listCalls;
    return list;
  }
  // Null for any string, so whatever the database builds in these tests can come only from the
  // list.
  std::shared_ptr<const PZUserPersonaAttributes> personaAttributesForPersonaUniqueString(
      const std::string&, kr::Ref<const RZError>*) override {
    return nullptr;
  }
};

struct Database {
  // Must stay declared before db: members are initialised in declaration order, and db's first
  // lambda copies this pointer.
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
  int sleeps = 0;
  // The second lambda stands in for sleeping, so the ten pauses of 100000 µs, a whole second, cost
  // no time. It captures this, so a copied or moved Database would still count into the original's
  // sleeps.
  _QBPersonaDatabase db{[m = manager] { return std::shared_ptr<PZUserManager>(m); }, [this](unsigned us) {
                          EXPECT_EQ(us, 100000u);
                          ++sleeps;
                        }};
};

// The order matters to the tests: "ME" precedes "WORK", so com.example.Mail, which both list, gets
// the personal persona at index 0 and the enterprise one at index 1. The last entry has an empty
// unique string and must leave no trace in the map.
std::shared_ptr<const std::vector<PZUserPersonaAttributes>> personas() {
  PZUserPersonaAttributes system{"SYS", true, false, false, {"com.example.Settings"}};
  PZUserPersonaAttributes personal{"ME", false, true, false, {"com.example.Mail", "com.example.Notes"}};
  PZUserPersonaAttributes work{"WORK", false, false, true, {"com.example.Mail"}};
  PZUserPersonaAttributes nameless{"", false, true, false, {"com.example.Ghost"}};
  return std::make_shared<const std::vector<PZUserPersonaAttributes>>(
      std::vector<PZUserPersonaAttributes>{system, personal, work, nameless});
}

TEST(Persona, TypeNames) {
  // Values past the last name print as unsigned 64-bit numbers: ~0 is 2^64 - 1, hence
  // 18446744073709551615 and not -1.
  const std::pair<QBPersonaType, const char*> cases[] = {
      {0, "UnknownType"}, {1, "PersonalType"}, {2, "EnterpriseType"}, {3, "SystemType"},
      {4, "NoneType"},    {5, "InvalidType(5)"}, {~QBPersonaType(0), "InvalidType(18446744073709551615)"},
  };
  for (const auto& [type, name] : cases)
    EXPECT_EQ(text(kr::adopt(_QBGetDescriptionForPersonaType(type)).get()), name) << type;
}

TEST(Persona, ValueEqualityDescriptionAndArchive) {
  auto make = [](QBPersonaType t, const char* s) {
    // The string made here is a temporary that lives until the end of the return expression, long
    // enough for the initialiser to take it.
    return _QBPersonaWithAttributes::initWithPersonaType(t, s ? kr::makeString(s).get() : nullptr);
  };
  // Each make() builds its own object, so these checks compare contents and not addresses.
  EXPECT_TRUE(make(1, "ME")->equals(*make(1, "ME")));
  EXPECT_EQ(make(1, "ME")->hash(), make(1, "ME")->hash());
  EXPECT_FALSE(make(1, "ME")->equals(*make(2, "ME")));
  EXPECT_FALSE(make(1, "ME")->equals(*make(1, "YOU")));
  // Two personas without a unique string are equal when their types match; the null must not break
  // the comparison.
  EXPECT_TRUE(make(0, nullptr)->equals(*make(0, nullptr)));
  EXPECT_EQ(text(kr::adopt(make(3, "SYS")->copyDescription()).get()), "<_QBPersonaWithAttributes: SYS (type 3)>");

  kr::Ref<const _QBPersonaWithAttributes> original = make(2, "WORK");
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(original.get(), true, &error);
  ASSERT_TRUE(archive);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(_QBPersonaWithAttributes::staticClass(), archive.get(), &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(*original));
}

TEST(PersonaDatabase, MapSharesOnePersonaValueAcrossItsBundles) {
  Database d;
  d.manager->generation = 7;
  d.manager->list = personas();
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> map;
  kr::Ref<KRStringRef> system, personal;
  // The two strings are the unique strings of the system and the personal persona. An output the
  // caller does not need may be null, as the test without a framework does with the last one.
  d.db.getCachedBundleIDToPersonasWithAttributesMap(&map, &system, &personal);
  ASSERT_TRUE(map);
  EXPECT_EQ(text(system.get()), "SYS");
  EXPECT_EQ(text(personal.get()), "ME");
  EXPECT_EQ(map->count("com.example.Ghost"), 0u) << "a persona without unique string is skipped";
  ASSERT_EQ(map->at("com.example.Mail").size(), 2u);
  ASSERT_EQ(map->at("com.example.Notes").size(), 1u);
  // Compares addresses: "ME" lists both Mail and Notes, and the two entries must point at the same
  // object.
  EXPECT_EQ(map->at("com.example.Mail")[0].get(), map->at("com.example.Notes")[0].get()) << "one value per persona";
  // This platform's framework attributes carry no mapping; the kinds come from the flags.
  EXPECT_EQ(map->at("com.example.Mail")[0]->personaType(), QBPersonaTypePersonal);
  EXPECT_EQ(map->at("com.example.Mail")[1]->personaType(), QBPersonaTypeEnterprise);
  EXPECT_EQ(map->at("com.example.Settings")[0]->personaType(), QBPersonaTypeSystem);
  // The same system persona that the map calls System is Unknown here, because this function looks
  // at the attributes' mapping and not at their flags.
  EXPECT_EQ(QBPersonaTypeForPersonaAttributes(d.manager->list->front()), QBPersonaTypeUnknown);
}

TEST(PersonaDatabase, CacheFollowsTheGeneration) {
  Database d;
  d.manager->generation = 1;
  d.manager->list = personas();
  // Held until the end of the test, so its address cannot be reused by a later map and the pointer
  // comparison below means what it says.
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> first = d.db.getBundleIDToPersonasWithAttributesMap();
  EXPECT_EQ(d.manager->listCalls, 1);
  EXPECT_EQ(d.db.getBundleIDToPersonasWithAttributesMap().get(), first.get()) << "same generation: cached";
  EXPECT_EQ(d.manager->listCalls, 1);

  // Created after the first fetch, so the logged update can only belong to the change of
  // generation.
  Log::CaptureSink sink;
  PZUserPersonaAttributes other{"ME2", false, true, false, {"com.example.Other"}};
  d.manager->list = std::make_shared<const std::vector<PZUserPersonaAttributes>>(std::vector{other});
  // This is what triggers the refetch; a new list under the old generation would go unnoticed.
  d.manager->generation = 2;
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> second = d.db.getBundleIDToPersonasWithAttributesMap();
  EXPECT_EQ(d.manager->listCalls, 2) << "a new generation refetches";
  EXPECT_TRUE(qbtest::logged(sink, "Persona list did update."));
  EXPECT_EQ(second->count("com.example.Other"), 1u);
  // The new map replaces the old one and is not merged with it, so bundles of the former list are
  // gone.
  EXPECT_EQ(second->count("com.example.Mail"), 0u);

  // Two calls under generation 0 raise the count from 2 to 4, one fetch each.
  d.manager->generation = 0;
  (void)d.db.getBundleIDToPersonasWithAttributesMap();
  (void)d.db.getBundleIDToPersonasWithAttributesMap();
  EXPECT_EQ(d.manager->listCalls, 4) << "generation 0: nothing is cached, every call fetches";
}

TEST(PersonaDatabase, EmptyAnswersAreRetriedTenTimesThenGiveAnEmptyMap) {
  Database d;
  d.manager->generation = 3;
  // An empty list, not a null one; the null list comes at the end of the test and logs a different
  // message.
  d.manager->list = std::make_shared<const std::vector<PZUserPersonaAttributes>>();
  Log::CaptureSink sink;
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> map;
  kr::Ref<KRStringRef> system, personal;
  d.db.getCachedBundleIDToPersonasWithAttributesMap(&map, &system, &personal);
  EXPECT_EQ(d.manager->listCalls, 10);
  EXPECT_EQ(d.sleeps, 10) << "a pause follows every failed attempt, the last included";
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
  EXPECT_FALSE(system);
  EXPECT_FALSE(personal);
  EXPECT_TRUE(qbtest::logged(sink, "PZ returned empty array or nil"));
  EXPECT_TRUE(qbtest::logged(sink, "list of persona attributes was of length zero, last error:"));

  d.manager->list = nullptr;
  // A second sink, so that the messages of the empty list cannot satisfy the check for the null
  // list. The retrying function is then called directly, without going through the map.
  Log::CaptureSink nilSink;
  (void)d.db._getPersonaAttributesRetryingIfNecessary();
  EXPECT_TRUE(qbtest::logged(nilSink, "list of persona attributes was nil, last error:"));
}

TEST(PersonaDatabase, WithoutAFrameworkEverythingIsAbsent) {
  int sleeps = 0;
  // The provider itself answers null here, unlike the other tests, where a manager exists and its
  // list is empty or null.
  _QBPersonaDatabase db([] { return std::shared_ptr<PZUserManager>(); }, [&](unsigned) { ++sleeps; });
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> map;
  kr::Ref<KRStringRef> system;
  db.getCachedBundleIDToPersonasWithAttributesMap(&map, &system, nullptr);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
  EXPECT_FALSE(system);
  // A missing framework is retried like an empty answer, at the price of all ten pauses.
  EXPECT_EQ(sleeps, 10);
  EXPECT_FALSE(PZUserManager::sharedManager()) << "this platform has no persona service";
}

// The platform's own stand-in: the persona file of the effective user under
// the platform root. Replacing the file is a new generation, which the
// database notices at its next question.
TEST(PersonaDatabase, TheCacheFollowsThePersonaFile) {
  namespace fs = std::filesystem;
  // Declared before env, so that on leaving the test the variable is restored first and the
  // directory goes afterwards.
  testsupport::TempDir root;
  testsupport::ScopedEnv env("QB_ROOT", root.path().c_str());
  const fs::path file = PZPersonaFilePath(::geteuid());
  fs::create_directories(file.parent_path());
  auto write = [&](const std::string& unique, const std::string& bundle) {
    const fs::path next = file.string() + ".new";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its mode is set and it is renamed.
    std::ofstream(next) << "<plist version=\"1.0\"><dict><key>Personas</key><array><dict>"
                           "<key>UniqueString</key><string>" << unique << "</string>"
                           "<key>Kind</key><string>Enterprise</string>"
                           "<key>BundleIDs</key><array><string>" << bundle << "</string></array>"
                           "</dict></array></dict></plist>";
    ::chmod(next.c_str(), 0644);
    // The rename swaps the finished file in at one stroke. A reader finds the old persona or the
    // new one, never half a plist, and the mode is already in place.
    fs::rename(next, file);
  };
  int sleeps = 0;
  // With a null provider the database falls back on the platform's own manager, which reads the
  // file written below.
  _QBPersonaDatabase db(nullptr, [&](unsigned) { ++sleeps; });

  write("WORK", "com.example.Mail");
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> first = db.getBundleIDToPersonasWithAttributesMap();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->count("com.example.Mail"), 1u);
  EXPECT_EQ(text(first->at("com.example.Mail")[0]->personaUniqueString()), "WORK");
  EXPECT_EQ(first->at("com.example.Mail")[0]->personaType(), QBPersonaTypeEnterprise);
  EXPECT_EQ(db.getBundleIDToPersonasWithAttributesMap().get(), first.get()) << "the same file: cached";

  write("LAB", "com.example.Notes");
  std::shared_ptr<const _QBPersonaDatabase::PersonaMap> second = db.getBundleIDToPersonasWithAttributesMap();
  ASSERT_TRUE(second);
  // first is still held, so a different address really means a second map.
  EXPECT_NE(second.get(), first.get()) << "a replaced file is fetched again";
  EXPECT_EQ(second->count("com.example.Mail"), 0u);
  ASSERT_EQ(second->count("com.example.Notes"), 1u);
  EXPECT_EQ(text(second->at("com.example.Notes")[0]->personaUniqueString()), "LAB");
  EXPECT_EQ(sleeps, 0) << "a file with personas needs no retry";
}

}  // namespace
