// QBTemplateSignatureCheck.cpp — the configurable pre-launch signature answer.
#include "launch/QBTemplateSignatureCheck.h"

#include "Quaybell/base/QBErrors.h"
#include "launch/QBLaunchStatus.h"

#include <mutex>

namespace {

std::mutex gLock;
Quaybell::Launch::TemplateSignatureCheck gCheck;

}  // namespace

bool _QBTemplateApplicationCheckSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                                      kr::Ref<const RZError>* error) {
  Quaybell::Launch::TemplateSignatureCheck check;
  {
    std::lock_guard<std::mutex> guard(gLock);
    check = gCheck;
  }
  if (check) return check(templateURL, parameters, error);
  if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBLaunchNoExecutableErr, nullptr);
  return false;
}

namespace Quaybell::Launch {

void setTemplateSignatureCheckForTesting(TemplateSignatureCheck check) {
  std::lock_guard<std::mutex> guard(gLock);
  gCheck = std::move(check);
}

}  // namespace Quaybell::Launch
