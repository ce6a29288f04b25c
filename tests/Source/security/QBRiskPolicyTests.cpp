// The download risk policy: the level rule, which file and category wins,
// inheritance along type conformance, the file-type level and the
// extension-to-MIME-type map, over policy files in a temporary folder and a
// scratch type database.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Quaybell/security/QBRiskLevel.h"
#include "security/QBRiskPolicy.h"
#include "Source/security/SecurityTestSupport.h"
#include "Source/types/TypeTestSupport.h"

using namespace Quaybell::security;

namespace {

constexpr JWTypeFlags kTrustedExport = kJWTypeFlagTrusted | kJWTypeFlagExported;

std::string levelName(QBRiskLevel level) { return std::string(kr::utf8(_QBGetRiskCategoryForLevel(level))); }

TEST(RiskPolicy, TheLevelRule) {
  RiskLevelTable table(true);
  for (QBRiskLevel level : {0, 1, 3, 4, 6}) table.addIfAbsent("level." + std::to_string(level), level);
  struct Case {
    QBRiskLevel current;
    const char* key;  // "level.N" or an absent key
    QBRiskLevel after;
  };
  const Case cases[] = {
      {2, "level.0", 0}, {2, "level.6", 6}, {2, "absent", 2},                        // unknown gives way to anything
      {1, "absent", 1},  {1, "level.0", 0}, {1, "level.3", 3},                       // neutral: to safe or worse than unknown
      {0, "level.1", 0}, {0, "absent", 0},  {0, "level.3", 3},                       // safe: only to 3 and above
      {4, "level.3", 4}, {4, "level.6", 6}, {3, "level.0", 3}, {6, "level.4", 6},    // risky: only to riskier
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + " with " + c.key);
    QBRiskLevel level = c.current;
    const QBRiskLevel* found = table.find(std::string_view(c.key));
    EXPECT_EQ(challengeRiskLevel(&level, nullptr, table, sectest::str(c.key).get()), found ? *found : 2);
    EXPECT_EQ(level, c.after);
  }

  // The risk type: taken when empty or when the key's level is above the old
  // level, kept otherwise (also when the level was replaced).
  kr::Ref<KRStringRef> riskType;
  QBRiskLevel level = 2;
  challengeRiskLevel(&level, &riskType, table, KRSTR("level.0"));
  EXPECT_EQ(fstest::text(riskType.get()), "level.0");
  challengeRiskLevel(&level, &riskType, table, KRSTR("level.1"));  // 1 > 0 but the level stays 0
  EXPECT_EQ(level, 0);
  EXPECT_EQ(fstest::text(riskType.get()), "level.1");
  level = 1;
  challengeRiskLevel(&level, &riskType, table, KRSTR("LEVEL.0"));  // replaced, 0 < 1: type kept
  EXPECT_EQ(level, 0);
  EXPECT_EQ(fstest::text(riskType.get()), "level.1");
}

TEST(RiskPolicy, CategoryNames) {
  const std::pair<QBRiskLevel, const char*> cases[] = {
      {-3, "QBRiskCategoryUnknown"}, {0, "QBRiskCategorySafe"}, {1, "QBRiskCategoryNeutral"},
      {2, "QBRiskCategoryUnknown"}, {3, "QBRiskCategoryMayContainUnsafeExecutable"},
      {4, "QBRiskCategoryHasRedirectedBinding"}, {5, "QBRiskCategoryContainsUnsafeExecutable"},
      {6, "QBRiskCategoryUnsafeExecutable"}, {99, "QBRiskCategoryUnsafeExecutable"}};
  for (auto [level, name] : cases) EXPECT_EQ(levelName(level), name) << level;
}

class RiskPolicyFilesTest : public ::testing::Test {
 protected:
  RiskPolicyFilesTest() {
    (void)db_.loadPellmark();
    const QBBundleID app = db_.addBundle();
    using typestest::declaration;
    using typestest::extensions;
    (void)db_.declare(declaration("org.sample.archive", {"public.data"}, {extensions({"sarc"})}), kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.archive.split", {"org.sample.archive"}, {extensions({"spl"})}),
                      kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.script", {"public.data"}, {extensions({"ssh", "shared"})}), kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.script.both", {"org.sample.archive", "org.sample.script"}),
                      kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.script.own", {"org.sample.script"}), kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.picture", {"public.data"}, {extensions({"spic", "shared"})}), kTrustedExport, app);
    (void)db_.declare(declaration("org.sample.picture.raw", {"org.sample.picture"}), kTrustedExport, app);
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    local_ = std::make_unique<typestest::LocalDatabaseScope>(db_);
  }
  std::string write(const std::string& name, const std::string& body) {
    const std::string path = tree_.file(name, "<?xml version=\"1.0\"?><plist>" + body + "</plist>");
    return path;
  }
  static std::string category(const char* name, const std::string& types, const std::string& extensions = {},
                              const std::string& osTypes = {}) {
    auto list = [](const char* key, const std::string& items) {
      return items.empty() ? std::string() : "<key>" + std::string(key) + "</key><array>" + items + "</array>";
    };
    return "<key>" + std::string(name) + "</key><dict>" + list("QBRiskCategoryContentTypes", types) +
           list("QBRiskCategoryExtensions", extensions) + list("QBRiskCategoryOSTypes", osTypes) + "</dict>";
  }
  static std::string s(const char* text) { return "<string>" + std::string(text) + "</string>"; }

  fstest::TempTree tree_;
  typestest::TypeDatabase db_{typestest::defaultSessionKey()};
  QBContext context_;
  std::unique_ptr<typestest::LocalDatabaseScope> local_;
};

TEST_F(RiskPolicyFilesTest, WhichFileAndCategoryWinsAndWhatInherits) {
  RiskPolicyFiles files;
  files.userPolicy = write("user.plist", "<dict>" + category("QBRiskCategorySafe", s("org.sample.both-files")) +
                                             // A category of the wrong kind and a list of the wrong kind.
                                             "<key>QBRiskCategoryNeutral</key><string>x</string>" +
                                             "<key>QBRiskCategoryUnsafeExecutable</key><dict><key>"
                                             "QBRiskCategoryContentTypes</key><string>org.sample.ignored</string></dict>" +
                                             "</dict>");
  files.systemPolicy = write(
      "System", "<dict>" +
                    category("QBRiskCategorySafe", s("org.sample.both-categories") + s("org.sample.picture"), s("txt"),
                             s("TEXT")) +
                    category("QBRiskCategoryUnsafeExecutable",
                             s("org.sample.both-categories") + s("org.sample.both-files") + s("org.sample.script"),
                             s("EXE"), s("APPL") + "<integer>7</integer>") +
                    category("QBRiskCategoryMayContainUnsafeExecutable", s("org.sample.archive") + s("org.sample.script.own")) +
                    category("QBRiskCategoryNeutral", s("org.sample.neutral")) +
                    // Read from no file: the category of level 4.
                    category("QBRiskCategoryHasRedirectedBinding", s("org.sample.unread")) + "</dict>");
  files.typesInfo = tree_.path("missing-info.plist");
  RiskPolicy policy;
  loadRiskPolicy(policy, &context_, files);
  ASSERT_TRUE(policy.loaded);

  struct Case {
    const char* type;
    std::optional<QBRiskLevel> level;
  };
  const Case types[] = {
      {"org.sample.both-categories", 6},  // within one file the riskier category wins
      {"org.sample.both-files", 0},       // the user's file wins over the system's
      {"ORG.SAMPLE.SCRIPT", 6},           // without case
      {"org.sample.neutral", 1},
      {"org.sample.archive", 3},
      {"org.sample.archive.split", 3},    // inherits from its listed parent
      {"org.sample.script.both", 6},      // several listed parents: the one listed first decides
      {"org.sample.script.own", 3},       // an entry of its own is kept
      {"org.sample.picture.raw", std::nullopt},  // safe parents pass nothing on
      {"org.sample.ignored", std::nullopt},
      {"org.sample.unread", std::nullopt},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.type);
    const QBRiskLevel* level = policy.contentTypeRiskLevels.find(std::string_view(c.type));
    EXPECT_EQ(level ? std::optional<QBRiskLevel>(*level) : std::nullopt, c.level);
  }
  EXPECT_EQ(*policy.extensionRiskLevels.find(std::string_view("exe")), 6);   // any case
  EXPECT_EQ(*policy.extensionRiskLevels.find(std::string_view("TXT")), 0);
  EXPECT_EQ(*policy.osTypeRiskLevels.find(std::string_view("APPL")), 6);
  EXPECT_EQ(policy.osTypeRiskLevels.find(std::string_view("appl")), nullptr);  // exactly
  EXPECT_EQ(policy.osTypeRiskLevels.size(), 2u);                                // the number was skipped

  struct Level {
    const char* type;
    const char* extension;
    QBRiskLevel level;
  };
  const Level levels[] = {
      {"org.sample.neutral", nullptr, 2},  // never below unknown
      {"org.sample.picture", nullptr, 2},
      {nullptr, nullptr, 2},
      {"org.sample.script", nullptr, 6},
      {nullptr, "sarc", 3},    // the types of the extension
      {nullptr, "SHARED", 6},  // every type of the extension, the riskiest decides
      {nullptr, "exe", 6},     // the extension's own level
      {"org.sample.neutral", "EXE", 6},
      {nullptr, "unknown-extension", 2},
  };
  for (const Level& c : levels) {
    SCOPED_TRACE(std::string(c.type ? c.type : "-") + " " + (c.extension ? c.extension : "-"));
    EXPECT_EQ(fileTypeRiskLevel(policy, c.type ? sectest::str(c.type).get() : nullptr,
                                c.extension ? sectest::str(c.extension).get() : nullptr),
              c.level);
  }
  RiskPolicy unloaded;
  EXPECT_EQ(fileTypeRiskLevel(unloaded, KRSTR("org.sample.picture"), nullptr), 6);
}

TEST_F(RiskPolicyFilesTest, ExtensionToMIMETypeMap) {
  auto decl = [](const char* mime, const std::string& extensions) {
    return "<dict><key>JWTypeTagSpecification</key><dict><key>public.mime-type</key>" + std::string(mime) +
           "<key>public.filename-extension</key>" + extensions + "</dict></dict>";
  };
  RiskPolicyFiles files;
  files.typesInfo = write(
      "Info.plist",
      "<dict><key>JWImportedTypeDeclarations</key><array>" + decl(s("image/x-imported").c_str(), s("imp") + "") +
          decl(s("image/x-first").c_str(), "<array>" + s("twice") + s("SHARED") + "</array>") +
          decl(s("image/x-second").c_str(), "<array>" + s("twice") + "</array>") +
          // No MIME type, or an empty list: skipped.
          "<dict><key>JWTypeTagSpecification</key><dict><key>public.filename-extension</key>" + s("none") +
          "</dict></dict>" +
          "</array><key>JWExportedTypeDeclarations</key><array>" +
          decl(("<array>" + s("text/x-exported") + s("text/x-later") + "</array>").c_str(), s("shared")) +
          "</array><key>MIMETypeToExtensionMap</key><dict><key>application/x-inverted</key><array>" + s("inv") +
          s("imp") + "</array></dict></dict>");
  RiskPolicy policy;
  loadRiskPolicy(policy, &context_, files);
  struct Case {
    const char* extension;
    const char* mime;
  };
  const Case cases[] = {
      {"twice", "image/x-second"},      // a later declaration overrides an earlier one
      {"shared", "text/x-exported"},    // exported over imported; the first MIME type of an array
      {"imp", "application/x-inverted"},  // the inverted map over both
      {"INV", "application/x-inverted"},
      {"none", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const kr::Ref<KRStringRef>* mime = policy.extensionToMIMETypeMap.find(std::string_view(c.extension));
    EXPECT_EQ(mime ? fstest::text(mime->get()) : "(none)", c.mime);
  }
}

TEST_F(RiskPolicyFilesTest, MissingAndMalformedFilesAreSkipped) {
  RiskPolicyFiles files;
  files.userPolicy = tree_.file("user.plist", "not a property list");
  files.systemPolicy = write("System", "<array><string>x</string></array>");
  files.typesInfo = tree_.path("missing");
  RiskPolicy policy;
  loadRiskPolicy(policy, &context_, files);
  EXPECT_TRUE(policy.loaded);
  EXPECT_EQ(policy.contentTypeRiskLevels.size(), 0u);
  EXPECT_EQ(fileTypeRiskLevel(policy, KRSTR("org.sample.script"), nullptr), 2);
}

}  // namespace
