// The public type lookup of a tag and the conformance of two identifiers
// against the lookups they are made of, on the synthetic worlds of 200,
// 2,000 and 10,000 applications (WorldStore.h): every extension and MIME type
// the world declares and a few built-in ones, in their own letter case and in
// upper case, tags no type declares, a class string that is not the exported
// constant and tag strings freed and made anew at the same address; the
// world's types against a few targets for conformance. Each is asked twice
// (the second answer is the one the thread remembered for the strings),
// before and after the store changes under the client (a type declared anew
// for an extension of the world, and another, conforming to plain text, for
// an extension no one had). The store is served by a read service in this
// process, as the daemon serves a client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Source/binding/QueryFixture.h"
#include "Source/binding/WorldStore.h"
#include "WorldClient.h"
#include "WorldModel.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "database/QBDatabaseContext.h"

namespace {

using worldtest::postUpdate;
using worldtest::some;

std::string text(KRStringRef string) { return string ? std::string(kr::utf8(string)) : std::string("(null)"); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

class WorldTypeQueries : public nodetest::PlatformRoot, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    world = qbworld::makeWorld(1, GetParam());
    store = std::make_unique<worldtest::WorldStore>(db, world, [](int) { return std::string(); });
    ASSERT_TRUE(store->ok());
    for (int k = 0; k < qbworld::kCommonTypes; ++k) {
      tags.push_back({kJWTagClassFilenameExtension, qbworld::typeExtension(k)});
      tags.push_back({kJWTagClassFilenameExtension, upper(qbworld::typeExtension(k))});
      tags.push_back({kJWTagClassMIMEType, qbworld::typeMIME(k)});
      tags.push_back({kJWTagClassMIMEType, upper(qbworld::typeMIME(k))});
    }
    // Built-in tags short enough to be remembered in both classes, and a
    // class string of the extension class's name that is not its constant.
    for (const char* tag : {"jpg", "JPG", "txt"}) tags.push_back({kJWTagClassFilenameExtension, tag});
    for (const char* tag : {"image/jpeg", "IMAGE/JPEG", "text/plain"}) tags.push_back({kJWTagClassMIMEType, tag});
    tags.push_back({madeClass.get(), qbworld::typeExtension(1)});
    for (const qbworld::Application& app : world.apps)
      if (app.ownType) tags.push_back({kJWTagClassFilenameExtension, qbworld::ownTypeExtension(app.index)});
    tags.push_back({kJWTagClassFilenameExtension, "no-type-has-this"});
    tags.push_back({kJWTagClassMIMEType, "application/x-no-type-has-this"});
    for (const auto& [tagClass, tag] : tags) strings.push_back(kr::makeString(tag));
    // The conformance pairs: the newcomer declared below first, then every
    // common type (and the first in upper case) against a few targets.
    std::vector<std::string> identifiers = {"org.sample.newcomer", upper(qbworld::typeIdentifier(0))};
    for (int k = 0; k < qbworld::kCommonTypes; ++k) identifiers.push_back(qbworld::typeIdentifier(k));
    for (const std::string& a : identifiers)
      for (const char* b : {"public.text", "public.plain-text", "public.data", "org.qbworld.type0"})
        pairs.push_back({kr::makeString(a), kr::makeString(b)});
    served.start(db);
  }

  // The identifier the lookup of the tag names, as the type record answers
  // when no declared type has the tag.
  static std::string looked(QBContext* context, KRStringRef tagClass, KRStringRef tag) {
    JWTypeID unit = 0;
    kr::Ref<JWTypeRecord> record =
        _JWTypeGetActiveIdentifierForTag(context->db.get(), tagClass, tag, 0, &unit)
            ? JWTypeRecord::_declaredRecord(context, unit)
            : JWTypeRecord::fallbackDynamicOrBaseTypeRecord(context, tag, tagClass, nullptr);
    return record ? text(record->identifier().get()) : "(null)";
  }

  // Every tag among `which` (all when empty) whose public answer differs from
  // the lookup's, described. Each is asked twice in a row, the second time
  // answered from what the thread remembered for its strings; the strings
  // are made once for the test, so a tag asked again after the store changed
  // is asked with strings the thread may still remember.
  std::vector<std::string> differences(std::vector<size_t> which = {}) {
    std::vector<std::string> found;
    Quaybell::Database::Context scoped;
    QBContext* context = scoped;
    if (!context || !context->db) return {"no context of the served store"};
    if (which.empty())
      for (size_t i = 0; i < tags.size(); ++i) which.push_back(i);
    for (size_t i : which) {
      const std::string expected = looked(context, tags[i].first, strings[i].get());
      // The class constant, found by its address, and a string of its name
      // made anew, found by its text, name the same map.
      KRStringRef sameName = tags[i].first == kJWTagClassFilenameExtension ? madeClass.get()
                             : tags[i].first == kJWTagClassMIMEType      ? madeMIMEClass.get()
                                                                         : nullptr;
      if (sameName && looked(context, sameName, strings[i].get()) != expected)
        found.push_back(tags[i].second + ": the class by its name answers otherwise than its constant");
      for (int pass = 0; pass < 2; ++pass) {
        kr::Ref<KRStringRef> answer =
            kr::adopt(JWTypeCreatePreferredIdentifierForTag(tags[i].first, strings[i].get(), nullptr));
        if (text(answer.get()) != expected)
          found.push_back(text(tags[i].first) + " " + tags[i].second + (pass ? " (asked again): " : ": ") +
                          text(answer.get()) + " instead of " + expected);
      }
    }
    return found;
  }

  // Every pair among `which` (all when empty) whose public conformance
  // differs from that of the two identifiers' active units, described; each
  // asked twice in a row, with strings made once for the test.
  std::vector<std::string> conformanceDifferences(std::vector<size_t> which = {}) {
    std::vector<std::string> found;
    Quaybell::Database::Context scoped;
    QBContext* context = scoped;
    if (!context || !context->db) return {"no context of the served store"};
    _QBDatabase* served = context->db.get();
    if (which.empty())
      for (size_t i = 0; i < pairs.size(); ++i) which.push_back(i);
    for (size_t i : which) {
      KRStringRef a = pairs[i].first.get(), b = pairs[i].second.get();
      JWTypeID ua = 0, ub = 0;
      (void)_JWGetActiveTypeForKRStringIdentifier(served, a, &ua);
      (void)_JWGetActiveTypeForKRStringIdentifier(served, b, &ub);
      const bool expected = upper(text(a)) == upper(text(b)) || (ua && ub && _JWTypeConformsTo(served, ua, ub));
      for (int pass = 0; pass < 2; ++pass)
        if (bool(JWTypeConformsTo(a, b)) != expected)
          found.push_back(text(a) + " to " + text(b) + (pass ? " (asked again)" : "") + ": not " +
                          (expected ? "true" : "false"));
    }
    return found;
  }

  qbworld::World world;
  typestest::TypeDatabase db;
  std::unique_ptr<worldtest::WorldStore> store;
  nodeextras::ServedDatabase served;
  std::vector<std::pair<KRStringRef, std::string>> tags;
  std::vector<kr::Ref<KRStringRef>> strings;
  kr::Ref<KRStringRef> madeClass = kr::makeString("public.filename-extension");
  kr::Ref<KRStringRef> madeMIMEClass = kr::makeString("public.mime-type");
  std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<KRStringRef>>> pairs;
};

TEST_P(WorldTypeQueries, TagsAndConformanceAnswerAsTheLookupsDoBeforeAndAfterTheStoreChanges) {
  {
    // The world's own answers, as a spot check of the comparison itself.
    kr::Ref<KRStringRef> first = kr::adopt(JWTypeCreatePreferredIdentifierForTag(
        kJWTagClassFilenameExtension, kr::makeString(qbworld::typeExtension(0)).get(), nullptr));
    EXPECT_EQ(text(first.get()), qbworld::typeIdentifier(0));
  }
  {
    SCOPED_TRACE("the world as made");
    std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << some(found);
    found = conformanceDifferences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
  {
    // Tag strings made, asked about and freed one after another, so that a
    // string of other bytes is made where the last one was.
    SCOPED_TRACE("strings freed and made anew");
    Quaybell::Database::Context scoped;
    QBContext* context = scoped;
    ASSERT_TRUE(context && context->db);
    for (int k = 0; k < 8; ++k) {
      kr::Ref<KRStringRef> tag = kr::makeString(k % 2 ? qbworld::typeExtension(k) : "no-type-has-this");
      kr::Ref<KRStringRef> answer =
          kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, tag.get(), nullptr));
      EXPECT_EQ(text(answer.get()), looked(context, kJWTagClassFilenameExtension, tag.get())) << k;
    }
  }
  // A type declared anew for the first common type's extension and one for
  // an extension that had none, asked just before: what the client
  // remembered of the old store must not answer for the new one.
  const std::vector<size_t> changed = {0, tags.size() - 2};
  ASSERT_EQ(tags[changed[1]].second, "no-type-has-this");
  EXPECT_TRUE(differences(changed).empty());
  // The newcomer's pairs are asked last before the change.
  const std::vector<size_t> newcomerPairs = {0, 1, 2, 3};
  EXPECT_TRUE(conformanceDifferences(newcomerPairs).empty());
  ASSERT_FALSE(JWTypeConformsTo(pairs[0].first.get(), pairs[0].second.get()));
  using typestest::declaration;
  ASSERT_NE(db.declare(declaration("org.sample.rival", {"public.data"},
                                   {typestest::extensions({qbworld::typeExtension(0)})})
                           .get(),
                       typestest::kPellmarkFlags, 0),
            0u);
  ASSERT_NE(db.declare(declaration("org.sample.newcomer", {"public.plain-text"}, {typestest::extensions({"no-type-has-this"})})
                           .get(),
                       typestest::kPellmarkFlags, 0),
            0u);
  postUpdate();
  {
    SCOPED_TRACE("after two types were declared");
    std::vector<std::string> found = differences(changed);
    EXPECT_TRUE(found.empty()) << some(found);
    kr::Ref<KRStringRef> now =
        kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, strings[changed[1]].get(), nullptr));
    EXPECT_EQ(text(now.get()), "org.sample.newcomer");
    found = differences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
  {
    SCOPED_TRACE("conformance after two types were declared");
    std::vector<std::string> found = conformanceDifferences(newcomerPairs);
    EXPECT_TRUE(found.empty()) << some(found);
    EXPECT_TRUE(JWTypeConformsTo(pairs[0].first.get(), pairs[0].second.get()));
    found = conformanceDifferences();
    EXPECT_TRUE(found.empty()) << some(found);
  }
}

INSTANTIATE_TEST_SUITE_P(Worlds, WorldTypeQueries, ::testing::Values(200, 2000, 10000),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Apps"; });

}  // namespace
