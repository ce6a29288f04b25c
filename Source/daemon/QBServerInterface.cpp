// What the daemon's interfaces share, and the service-lookup checks.
#include "QBServerInterface.h"

#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "System/Sandbox.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "daemon/QBBodies.h"
#include "tables/QBDaemonServices.h"

// Holds the class set for options dictionaries and two layered service-lookup checks. The check by
// service class only validates its argument and turns it into a service name; the check by name
// then makes the decision. Whatever cannot be resolved on the way counts as a denial. The set is
// returned without a reference for the caller to release.
KRSetRef _QBGetProwdeckOptionsDictionaryClasses() {
  static constinit Quaybell::Immortal<kr::Ref<KRSetRef>> classes{[] {
    kr::Ref<KRMutableSetRef> all = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, ZRZGetPropertyListClasses()));
    KRSetAddValue(all.get(), RZClass::url());
    KRSetAddValue(all.get(), RZClass::null());
    return kr::adopt(KRSetCreateCopy(nullptr, all.get()));
  }};
  return classes->get();
}

bool _QBCheckQBDServiceAccessForAuditToken(const audit_token_t* token,
                                           const Quaybell::Daemon::ServiceDescription* serviceClass) {
  if (!token || !serviceClass) return false;
  bool known = false;
  // Compares addresses, not contents: a copy of a service's description is refused even when its
  // fields are equal, so callers must pass an element of services() itself.
  for (const Quaybell::Daemon::ServiceDescription& service : Quaybell::Daemon::services())
    known = known || &service == serviceClass;
  if (!known) return false;
  // The reference keeps the name alive during the check; a null name is refused there.
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(serviceClass->connectionType);
  return _QBCheckServicePortAccessForAuditToken(token, name.get());
}

bool _QBCheckServicePortAccessForAuditToken(const audit_token_t* token, KRStringRef serviceName) {
  if (!token || !serviceName) return false;
  if (token == _QBGetAuditTokenForSelf() && !_QBIsCurrentProcessSandboxed(nullptr)) return true;
  // The characters belong to serviceName and are not freed here. If no direct UTF-8 pointer is
  // available, the answer is no and the sandbox is not asked.
  const char* name = KRStringGetCStringPtr(serviceName, kKRStringEncodingUTF8);
  if (!name) return false;
  // Zero means allowed. A denial and a failed check are both non-zero, so an error also refuses
  // the look-up.
  return sandbox_check_by_audit_token(*token, "service-lookup", SANDBOX_FILTER_GLOBAL_NAME | SANDBOX_CHECK_NO_REPORT,
                                      name) == 0;
}

// The tables ask whether a process may look a service up by its connection
// type, and the read service hands out the daemon's preferred languages as
// the session's.
void Quaybell::Installation::installServerInterface() {
  Quaybell::DaemonServices bodies = Quaybell::Hooks<Quaybell::DaemonServices>::get();
  bodies._QBCheckQBDServiceAccessForAuditToken = [](const audit_token_t* token, uint32_t connectionType) -> Boolean {
    for (const Quaybell::Daemon::ServiceDescription& service : Quaybell::Daemon::services())
      if (service.connectionType == connectionType) return _QBCheckQBDServiceAccessForAuditToken(token, &service);
    return false;
  };
  bodies._QBServer_CopySessionLanguages = [](kr::Ref<const RZError>*) -> KRArrayRef {
    return __QBDefaultsGetSharedInstance()->preferredLocalizations().leak();
  };
  Quaybell::Hooks<Quaybell::DaemonServices>::install(bodies);
}
