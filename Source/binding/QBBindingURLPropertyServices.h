// QBBindingURLPropertyServices.h — what binding evaluation asks of the
// capability behind a URL resource property: binding installs the body from
// its QBBodies.h over the settings' capability (QBCapability.h), and tests
// put fakes in its place (Quaybell::Hooks<...>::install).
//
// Entries:
//   copyShouldBeHiddenBySystemPreference (context, bundle unit, bundle data,
//     out hidden, out error) → whether the capability of
//     _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey could be read
//     for the bundle; *outHidden is its value. Absent: false with the
//     absent error, which the eligibility checker counts as eligible.
#pragma once

#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct BindingURLPropertyServices {
  bool (*copyShouldBeHiddenBySystemPreference)(QBContext* context, QBBundleID unit, const QBBundleData* data,
                                               bool* outHidden, kr::Ref<const RZError>* outError) =
      [](QBContext*, QBBundleID, const QBBundleData*, bool*, kr::Ref<const RZError>* outError) {
        setHookAbsentError(outError, "copyShouldBeHiddenBySystemPreference");
        return false;
      };
};

inline const BindingURLPropertyServices& bindingURLPropertyServices() noexcept {
  return Hooks<BindingURLPropertyServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::BindingURLPropertyServices, copyShouldBeHiddenBySystemPreference);
