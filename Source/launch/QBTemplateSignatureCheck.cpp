// QBTemplateSignatureCheck.cpp — the pre-launch signature answer: a test's,
// else the installed check, else the refusal.
#include "launch/QBTemplateSignatureCheck.h"

#include "Quaybell/base/QBErrors.h"
#include "launch/QBLaunchStatus.h"

#include <mutex>

namespace Quaybell::Launch {
namespace {

// Made on first use: the subsystem installs its check while the program's
// objects are still being initialized, possibly before this file's globals
// would be.
struct Checks {
  std::mutex lock;  // guards both checks; nothing nests inside (a check runs after it is let go)
  TemplateSignatureCheck installed;
  TemplateSignatureCheck testing;
};
Checks& checks() {
  static Checks* const made = new Checks();  // lives as long as the process
  return *made;
}

}  // namespace

bool checkTemplateSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                        kr::Ref<const RZError>* error) {
  TemplateSignatureCheck check;
  {
    std::lock_guard<std::mutex> guard(checks().lock);
    check = checks().testing ? checks().testing : checks().installed;
  }
  if (check) return check(templateURL, parameters, error);
  if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBLaunchNoExecutableErr, nullptr);
  return false;
}

bool templateSignatureCheckInstalled() {
  std::lock_guard<std::mutex> guard(checks().lock);
  return bool(checks().installed);
}

void installTemplateSignatureCheck(TemplateSignatureCheck check) {
  std::lock_guard<std::mutex> guard(checks().lock);
  checks().installed = std::move(check);
}

void setTemplateSignatureCheckForTesting(TemplateSignatureCheck check) {
  std::lock_guard<std::mutex> guard(checks().lock);
  checks().testing = std::move(check);
}

}  // namespace Quaybell::Launch
