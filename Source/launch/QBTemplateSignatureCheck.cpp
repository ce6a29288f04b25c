// QBTemplateSignatureCheck.cpp — the pre-launch signature answer: a test's,
// else the installed check, else the refusal.
#include "launch/QBTemplateSignatureCheck.h"

#include "Quaybell/base/QBErrors.h"
#include "launch/QBLaunchStatus.h"

#include <mutex>

namespace Quaybell::Launch {
namespace {

std::mutex gLock;
TemplateSignatureCheck gInstalled;
TemplateSignatureCheck gTesting;

}  // namespace

bool checkTemplateSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                        kr::Ref<const RZError>* error) {
  TemplateSignatureCheck check;
  {
    std::lock_guard<std::mutex> guard(gLock);
    check = gTesting ? gTesting : gInstalled;
  }
  if (check) return check(templateURL, parameters, error);
  if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBLaunchNoExecutableErr, nullptr);
  return false;
}

void installTemplateSignatureCheck(TemplateSignatureCheck check) {
  std::lock_guard<std::mutex> guard(gLock);
  gInstalled = std::move(check);
}

void setTemplateSignatureCheckForTesting(TemplateSignatureCheck check) {
  std::lock_guard<std::mutex> guard(gLock);
  gTesting = std::move(check);
}

}  // namespace Quaybell::Launch
