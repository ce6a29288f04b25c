// The persona framework's stand-in: the persona file's format, read
// defensively, and the shared manager that answers from it while it exists.
#include "System/Personarch.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

using namespace systest;

namespace {

std::string plist(const std::string& body) { return plistDictionary(body); }

// The bundles are passed as raw XML elements and not as names, so that a test can put an element
// of the wrong type among them.
std::string persona(const std::string& unique, const std::string& kind, const std::string& bundles) {
  return "<dict><key>UniqueString</key><string>" + unique + "</string><key>Kind</key><string>" + kind +
         "</string><key>BundleIDs</key><array>" + bundles + "</array></dict>";
}

// "unique:kind:bundle,bundle" per persona, kinds as S, P, E or -.
std::string described(const std::vector<PZUserPersonaAttributes>& personas) {
  std::string out;
  for (const PZUserPersonaAttributes& p : personas) {
    std::string bundles;
    for (const std::string& b : p.userPersonaBundleIDList) bundles += (bundles.empty() ? "" : ",") + b;
    // The first flag that is set wins, and "-" means that none is.
    const char* kind = p.isSystemPersona ? "S" : p.isPersonalPersona ? "P" : p.isEnterprisePersona ? "E" : "-";
    out += (out.empty() ? "" : " ") + p.userPersonaUniqueString + ":" + kind + ":" + bundles;
  }
  return out;
}

TEST(PersonaFile, EveryEntryIsReadAsFarAsItIsWellFormed) {
  // Six entries go in and five come out. WORK loses only the integer in its bundle list, ODD stays
  // without a kind, and the dictionary with two values of the wrong type stays as an empty
  // persona, shown as ":-:". The bare string is no dictionary and leaves nothing.
  const std::string text = plist(
      "<key>Personas</key><array>" + persona("SYS", "System", "<string>com.example.Settings</string>") +
      persona("ME", "Personal", "<string>com.example.Mail</string><string>com.example.Notes</string>") +
      persona("WORK", "Enterprise", "<string>com.example.Mail</string><integer>3</integer>") +
      persona("ODD", "enterprise", "") +                      // kinds are spelled exactly
      "<dict><key>UniqueString</key><integer>5</integer><key>BundleIDs</key><string>x</string></dict>"
      "<string>not a persona</string>"
      "</array><key>Other</key><true/>");
  std::vector<PZUserPersonaAttributes> personas;
  ASSERT_EQ(PZParsePersonaFile(bytesOf(text), personas), 0);
  EXPECT_EQ(described(personas),
            "SYS:S:com.example.Settings ME:P:com.example.Mail,com.example.Notes WORK:E:com.example.Mail ODD:-: :-:");
}

TEST(PersonaFile, WhatIsNoDictionaryOrTooLargeIsRefused) {
  // Only the root and the size can fail the parse: 79 for a root that is not a dictionary, 27 for
  // too many bytes. Missing or misshapen personas are a success with an empty list. The spaces in
  // the last case fill the limit by themselves, so the markup around them takes the text over it.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    size_t personas;
  } cases[] = {
      {"not a property list", "personas", 79, 0},
      {"an array at the root", "<plist version=\"1.0\"><array/></plist>", 79, 0},
      {"nothing", "", 79, 0},
      {"a dictionary without personas", plist(""), 0, 0},
      {"personas of another shape", plist("<key>Personas</key><string>x</string>"), 0, 0},
      {"too large", plist(std::string(kPZPersonaFileMaxSize, ' ')), 27, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with one persona shows both outcomes: success must replace it, here with an empty
    // list, and failure must leave it alone.
    std::vector<PZUserPersonaAttributes> personas{PZUserPersonaAttributes{"KEPT"}};
    EXPECT_EQ(PZParsePersonaFile(bytesOf(c.bytes), personas), c.status);
    if (c.status == 0) {
      EXPECT_EQ(personas.size(), c.personas);
    }
    if (c.status != 0) {
      EXPECT_EQ(described(personas), "KEPT:-:") << "nothing is replaced on failure";
    }
  }
}

// A platform root of the test's own with the effective user's persona file.
struct PersonaRoot {
  // The other two members are built from this folder, so it has to come first; it is then also
  // destroyed last.
  TempDir root;
  ScopedEnv env{"QB_ROOT", root.path().c_str()};
  // The file is named after the effective user ID, so user 501 would have 501.plist.
  fs::path file = root.path() / "private/var/db/Personarch" / (std::to_string(::geteuid()) + ".plist");
  // Only the folder is made, so a test starts without a persona file until it calls write.
  PersonaRoot() { fs::create_directories(file.parent_path()); }
  // Replaces the file as a writer should: a new file renamed over the old.
  void write(const std::string& text, mode_t mode = 0644) {
    const fs::path next = file.string() + ".new";
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The mode is then set explicitly, because the umask can take bits away from that of a
    // new file.
    std::ofstream(next, std::ios::trunc) << text;
    ::chmod(next.c_str(), mode);
    // Within one folder the rename replaces the file in a single step, so a reader finds the old
    // text or the new one but never half of it.
    fs::rename(next, file);
  }
};

TEST(PersonaFile, TheSharedManagerAnswersFromTheFileWhileItExists) {
  PersonaRoot root;
  EXPECT_EQ(PZPersonaFilePath(::geteuid()), root.file.string());
  EXPECT_FALSE(PZUserManager::sharedManager()) << "no file: no persona service";

  root.write(plist("<key>Personas</key><array>" + persona("ME", "Personal", "<string>com.example.Mail</string>") +
                   "</array>"));
  std::shared_ptr<PZUserManager> manager = PZUserManager::sharedManager();
  ASSERT_TRUE(manager);
  kr::Ref<const RZError> error;
  const uint64_t first = manager->personaGenerationIdentifierWithError(&error);
  // Zero is what a failed read returns, so a real generation has to differ from it.
  EXPECT_NE(first, 0u);
  EXPECT_EQ(manager->personaGenerationIdentifierWithError(&error), first) << "unchanged file, same generation";
  std::shared_ptr<const std::vector<PZUserPersonaAttributes>> list = manager->listAllPersonaAttributesWithError(&error);
  ASSERT_TRUE(list);
  EXPECT_EQ(described(*list), "ME:P:com.example.Mail");
  std::shared_ptr<const PZUserPersonaAttributes> me = manager->personaAttributesForPersonaUniqueString("ME", &error);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->isPersonalPersona);
  // Cleared so that the error checked below can only come from the look-up of the unknown persona.
  error = nullptr;
  EXPECT_FALSE(manager->personaAttributesForPersonaUniqueString("YOU", &error));
  EXPECT_TRUE(error) << "an unknown persona comes with an error";

  root.write(plist("<key>Personas</key><array>" + persona("WORK", "Enterprise", "<string>com.example.Mail</string>") +
                   "</array>"));
  // The manager was obtained before the replacement, so it must look at the file again and not
  // keep to what it read first.
  EXPECT_NE(manager->personaGenerationIdentifierWithError(&error), first) << "a replaced file is a new generation";
  list = manager->listAllPersonaAttributesWithError(&error);
  ASSERT_TRUE(list);
  EXPECT_EQ(described(*list), "WORK:E:com.example.Mail");

  fs::remove(root.file);
  EXPECT_FALSE(PZUserManager::sharedManager()) << "the service goes with its file";
}

TEST(PersonaFile, AFileOthersMayChangeOrReachedThroughALinkIsNotRead) {
  PersonaRoot root;
  const std::string text =
      plist("<key>Personas</key><array>" + persona("ME", "Personal", "<string>com.example.Mail</string>") + "</array>");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The first two cases each add one write bit to the usual 0644: 0646 for others, 0664 for the
  // group.
  const Case cases[] = {
      {"writable by others", [&] { root.write(text, 0646); }},
      {"writable by the group", [&] { root.write(text, 0664); }},
      {"a link", [&] {
         // The text behind the link is well formed, so it is the link that must cause the refusal.
         const fs::path real = root.root.path() / "real.plist";
         std::ofstream(real) << text;
         fs::remove(root.file);
         fs::create_symlink(real, root.file);
       }},
      {"a folder", [&] {
         fs::remove(root.file);
         fs::create_directory(root.file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::shared_ptr<PZUserManager> manager = PZUserManager::sharedManager();
    // A manager is given whenever something stands at the path, readable or not. The refusal shows
    // only in its calls, as generation 0 or a null list, each with an error.
    ASSERT_TRUE(manager) << "something is there";
    kr::Ref<const RZError> error;
    EXPECT_EQ(manager->personaGenerationIdentifierWithError(&error), 0u);
    EXPECT_TRUE(error);
    error = nullptr;
    EXPECT_FALSE(manager->listAllPersonaAttributesWithError(&error));
    EXPECT_TRUE(error);
    // This removes a link itself and not its target, and a folder as well as a file, so the next
    // case finds the path empty.
    fs::remove_all(root.file);
  }
}

}  // namespace
