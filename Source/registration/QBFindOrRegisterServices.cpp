// The real bodies of what find-or-register takes from outside itself.
#include "registration/QBFindOrRegisterServices.h"

#include "Kelvane/KRDate.h"
#include "Quaybell/base/QBDefaults.h"
#include "registration/QBBodies.h"
#include "registration/QBRegistrationDispatch.h"

namespace Quaybell::FindOrRegister {

double currentTime() { return KRAbsoluteTimeGetCurrent(); }
bool isRegionChina() { return __QBDefaultsGetSharedInstance()->isRegionChina(); }

}  // namespace Quaybell::FindOrRegister

void Quaybell::Installation::installFindOrRegisterServices() {
  Quaybell::FindOrRegisterServices services;
  services.dispatchRegistration = &_QBDispatchRegistration;
  services.currentTime = &Quaybell::FindOrRegister::currentTime;
  services.isRegionChina = &Quaybell::FindOrRegister::isRegionChina;
  Quaybell::Hooks<Quaybell::FindOrRegisterServices>::install(services);
}
