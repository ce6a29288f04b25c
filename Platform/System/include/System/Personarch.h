// Personarch.h — the user-management framework's persona questions: which
// personas the user has, which bundles each one holds, and a generation
// number that changes whenever that list does.
//
// This platform has no persona service of its own. The shared manager is an
// installed one (a test's, or a later platform layer's) when there is one;
// else it answers from the persona file of the effective user when that file
// exists; else it is absent, and every question answers nothing (generation
// 0, no list). A manager answers from any thread; installing one is
// thread-safe and affects later questions only.
//
// The persona file is "<root>/private/var/db/Personarch/<uid>.plist" (the
// platform root, Kelvane/KRPlaces.h), which only root and that user may
// change: it is read only when it is a regular file (not reached through a
// link) owned by root or by the user, and writable by nobody else. It is a property list whose root is a
// dictionary; its "Personas" array holds one dictionary per persona:
//   "UniqueString" (string)  the persona's unique string
//   "Kind" (string)          "System", "Personal" or "Enterprise" (any other
//                            value, or none: a persona of no known kind)
//   "BundleIDs" (array of strings)  the bundles the persona holds
// Read defensively: nothing larger than kPZPersonaFileMaxSize is read; data
// that is not a dictionary is refused (EFTYPE 79); a persona entry that is
// not a dictionary is left out, a value of another shape is absent, and a
// bundle identifier that is not a string is left out.
//
// The generation is derived from the file's identity (device, inode, size,
// change and modification times), never 0: replacing or rewriting the file
// moves it, so whoever caches the list by generation reads it again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"

// One persona as the framework describes it.
struct PZUserPersonaAttributes {
  std::string userPersonaUniqueString;  // empty: the persona has none
  bool isSystemPersona = false;
  bool isPersonalPersona = false;
  bool isEnterprisePersona = false;
  std::vector<std::string> userPersonaBundleIDList;
};

inline constexpr size_t kPZPersonaFileMaxSize = 1024 * 1024;

// Where the persona file of a user lies under the platform root.
KR_EXPORT std::string PZPersonaFilePath(uid_t uid);
// The personas of a persona file's bytes, in file order; 0 or EFTYPE (79)
// for data that is no property list with a dictionary at its root, EFBIG
// (27) for more than kPZPersonaFileMaxSize bytes.
KR_EXPORT int PZParsePersonaFile(std::span<const uint8_t> bytes, std::vector<PZUserPersonaAttributes>& out);

class KR_EXPORT PZUserManager {
 public:
  virtual ~PZUserManager() = default;

  // The installed manager, or null when the platform has none.
  static std::shared_ptr<PZUserManager> sharedManager();
  // Installs the manager later questions go to (null: none again).
  static void installSharedManager(std::shared_ptr<PZUserManager> manager);

  // The generation of the persona list; 0 while unknown.
  virtual uint64_t personaGenerationIdentifierWithError(kr::Ref<const RZError>* error) = 0;
  // Every persona, or none with *error (when the framework gave one).
  virtual std::shared_ptr<const std::vector<PZUserPersonaAttributes>> listAllPersonaAttributesWithError(
      kr::Ref<const RZError>* error) = 0;
  // The persona with that unique string, or none with *error.
  virtual std::shared_ptr<const PZUserPersonaAttributes> personaAttributesForPersonaUniqueString(
      const std::string& uniqueString, kr::Ref<const RZError>* error) = 0;
};
