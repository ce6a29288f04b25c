// QBFindOrRegisterServices.h — what find-or-register takes from outside
// itself at the moments that decide its answers: the registration request's
// dispatch, the clock and the region. Registration installs the real bodies
// from its QBBodies.h (Quaybell::Hooks<FindOrRegisterServices>); tests
// install fakes for a scope with qbtest::ScopedHooks, so that the decisions
// can be checked without a daemon, without waiting and in either region.
// Absent: no dispatch (kHookAbsentStatus), time 0, not China.
//
// Entries:
//   dispatchRegistration: _QBDispatchRegistration (QBRegistrationDispatch.h),
//     through which every bundle registration request of this subsystem goes.
//   currentTime () → now, in seconds of absolute time.
//   isRegionChina () → whether the current region is China (the defaults
//     object's answer).
#pragma once

#include "registration/QBRegistrationDispatch.h"
#include "tables/QBHooks.h"

namespace Quaybell {

namespace FindOrRegister {
double currentTime();
bool isRegionChina();
}  // namespace FindOrRegister

struct FindOrRegisterServices {
  OSStatus (*dispatchRegistration)(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                   KRURLRef bundleURL, KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                   kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut) =
      [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef, KRDictionaryRef, uint32_t*, kr::Ref<KRArrayRef>*,
         uint8_t*) { return kHookAbsentStatus; };
  double (*currentTime)() = [] { return 0.0; };
  bool (*isRegionChina)() = [] { return false; };
};

inline const FindOrRegisterServices& findOrRegisterServices() noexcept {
  return Hooks<FindOrRegisterServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::FindOrRegisterServices, dispatchRegistration, currentTime, isRegionChina);
