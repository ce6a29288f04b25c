// An application's registration of itself at check-in.
#include "Quaybell/registration/QBRegisterSelf.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "base/QBImmortal.h"
#include "registration/QBQuarantinePathExpression.h"
#include "registration/QBRegistrationRequests.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBDaemonServices.h"

namespace {

using namespace Quaybell;

// The string under key of the dictionary, or null.
KRStringRef stringValue(KRDictionaryRef dictionary, KRStringRef key) {
  // The value is borrowed from the dictionary, and its type is checked because an Info dictionary
  // may hold any type under the key.
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// Builds the properties from whichever Info values are usable and applies them in one call. A
// missing name, identifier or expression leaves its key out.
void setQuarantineProperties(KRDictionaryRef info) {
  kr::Ref<KRMutableDictionaryRef> properties = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Skips null, which lets callers pass the result of an optional lookup directly; the dictionary
  // keeps its own references, so name may go at the end of the call.
  const auto set = [&](const char* key, KRStringRef value) {
    if (!value) return;
    kr::Ref<KRStringRef> name = kr::makeString(key);
    KRDictionarySetValue(properties.get(), name.get(), value);
  };
  set(kQBQuarantineAgentNameKey, stringValue(info, KRSTR("KRBundleName")));
  set(kQBQuarantineAgentBundleIdentifierKey, stringValue(info, KRSTR("KRBundleIdentifier")));
  KRTypeRef patterns = KRDictionaryGetValue(info, KRSTR("QBFileQuarantineExcludedPathPatterns"));
  if (patterns && KRGetTypeID(patterns) == KRArrayGetTypeID()) {
    kr::Ref<KRStringRef> expression =
        Registration::copyRegularExpressionFromPathArray(static_cast<KRArrayRef>(patterns));
    set(kQBQuarantineExcludedPathExpressionKey, expression.get());
  }
  // A failure is only logged and does not reach the result of _QBRegisterSelf.
  if (OSStatus status = registrationSecurityServices()._QBSetProcessQuarantineProperties(1, properties.get()))
    QB_LOG_ERROR(*_QBRegistrationLog(), "Failed to set the process's quarantine properties: %d", int(status));
}

}  // namespace

// The two steps are independent: a process without modify access skips registration but still gets
// its quarantine properties when its Info dictionary enables them. The result is 0 on every path,
// so it does not tell whether anything was registered.
OSStatus _QBRegisterSelf(KRDictionaryRef infoDictionary) {
  if (daemonServices()._QBCheckQBDServiceAccessForAuditToken(_QBGetAuditTokenForSelf(), kQBConnectionTypeModifyDB)) {
    Registration::registerSelf();
    // Comes after registerSelf, and only when that ran.
    _QBContextInvalidate();
  }
  if (infoDictionary && KRGetTypeID(infoDictionary) == KRDictionaryGetTypeID() &&
      _QBGetBooleanFromDict(infoDictionary, KRSTR("QBFileQuarantineEnabled")))
    setQuarantineProperties(infoDictionary);
  return 0;
}

// Every call returns the same serial queue, so check-in blocks put on it run one at a time in the
// order they were added.
dispatch::Queue _QBGetCheckInRegistrationQueue(void) {
  static constinit Immortal<dispatch::Queue> queue{[] { return dispatch::Queue::serial("qb.registerq"); }};
  return *queue;
}
