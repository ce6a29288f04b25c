// The real bodies of what find-or-register takes from outside itself.
#include "registration/QBFindOrRegisterServices.h"

#include "Kelvane/KRDate.h"
#include "Quaybell/base/QBDefaults.h"

namespace Quaybell::FindOrRegister {

double currentTime() { return KRAbsoluteTimeGetCurrent(); }
bool isRegionChina() { return __QBDefaultsGetSharedInstance()->isRegionChina(); }

}  // namespace Quaybell::FindOrRegister
