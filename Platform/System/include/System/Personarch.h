// Personarch.h — the user-management framework's persona questions: which
// personas the user has, which bundles each one holds, and a generation
// number that changes whenever that list does.
//
// This platform has no persona service: the shared manager is absent and
// every question answers nothing (generation 0, no list) until a manager is
// installed (a test's, or a later platform layer's). A manager answers from
// any thread; installing one is thread-safe and affects later questions only.
#pragma once

#include <memory>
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
