#include "QBMapDBDomain.h"

#include "Quaybell/base/QBDefaults.h"
#include "base/QBImmortal.h"

#include <unistd.h>

#include <string>

RZ_REGISTER_CLASS(_QBDServiceDomain, RZObject);

_QBDServiceDomain* _QBDServiceDomain::defaultServiceDomain() {
  static constinit Quaybell::Immortal<kr::Ref<_QBDServiceDomain>> domain{
      [] { return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(Kind::current, 0)); }};
  return domain->get();
}

_QBDServiceDomain* _QBDServiceDomain::systemSessionDomain() {
  static constinit Quaybell::Immortal<kr::Ref<_QBDServiceDomain>> domain{
      [] { return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(Kind::system, 0)); }};
  return domain->get();
}

kr::Ref<_QBDServiceDomain> _QBDServiceDomain::initWithUID(uint32_t uid) {
  return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(Kind::user, _QBDefaults::proxyUIDForUID(uid)));
}

uint32_t _QBDServiceDomain::resolvedDomainUID() const {
  switch (kind_) {
    case Kind::current: {
      // Asked before every query: the user is found once (a system call)
      // and kept.
      static const uint32_t uid = __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
      return uid;
    }
    case Kind::user:
      return uid_;
    case Kind::system:
      return 0;
  }
  return 0;
}

QBSessionKey _QBDServiceDomain::resolvedSessionKey() const {
  if (kind_ == Kind::system) return Quaybell::kSystemSessionKey;
  return QBSessionKey{resolvedDomainUID(), false};
}

bool _QBDServiceDomain::targetsOtherUser() const {
  if (kind_ != Kind::user) return false;
  return uid_ != __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
}

KRStringRef _QBDServiceDomain::copyDescription() const {
  std::string text = "<_QBDServiceDomain ";
  if (kind_ == Kind::system)
    text += "system session>";
  else
    text += (kind_ == Kind::current ? "current user " : "user ") + std::to_string(resolvedDomainUID()) + ">";
  return kr::makeString(text).leak();
}
