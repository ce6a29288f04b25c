// A managed-applications library for tests, installed under a test's own
// platform root at "/System/Library/PrivateFrameworks/Policyleaf.framework/
// Policyleaf". QBTEST_MANAGED_APPLICATION names the one managed bundle
// identifier; QBTEST_MANAGED_PERSONAS its persona strings, comma-separated.
#include <cstdlib>
#include <sstream>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

extern "C" __attribute__((visibility("default"))) Boolean ZV_ManagedAppsIsAppManagedAtURL(KRURLRef url,
                                                                                          KRStringRef identifier) {
  const char* managed = std::getenv("QBTEST_MANAGED_APPLICATION");
  return url && identifier && managed && kr::utf8(identifier) == managed;
}

extern "C" __attribute__((visibility("default"))) KRArrayRef ZV_ManagedAppsGetPersonasForURL(KRURLRef url) {
  static KRMutableArrayRef personas = [] {
    KRMutableArrayRef made = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
    std::stringstream listed(std::getenv("QBTEST_MANAGED_PERSONAS") ? std::getenv("QBTEST_MANAGED_PERSONAS") : "");
    for (std::string persona; std::getline(listed, persona, ',');)
      KRArrayAppendValue(made, kr::makeString(persona).get());
    return made;
  }();
  return url ? personas : nullptr;
}
