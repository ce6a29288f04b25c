// QBLaunchDisplayNameServices.h — what a launch asks of display names, whose
// subsystem (urlproperties) sits above launch and installs these bodies from
// its QBBodies.h (Quaybell::Hooks<LaunchDisplayNameServices>::install). Until then
// each entry is absent and answers none, and a launched application's
// display name is its bundle data's display or bundle name, else its
// executable's file name. Tests install fakes for a scope with
// qbtest::ScopedHooks.
//
// Entries (results owned by the caller):
//   unlocalizedNameOfApplication (context, bundle unit, bundle data, node of
//     the application) → the unlocalized name of the application's
//     display-name constructor without forced extensions, or none.
//   CopyAndConstructAppropriateDisplayName (bundle path or none, executable
//     path or none) → a name made from the bundle path without its ".app"
//     extension, else from the executable path, or none.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class FSNode;
struct QBContext;

namespace Quaybell {

struct LaunchDisplayNameServices {
  KRStringRef (*unlocalizedNameOfApplication)(QBContext* context, QBBundleID bundle, const QBBundleData* data,
                                              const FSNode* node) =
      [](QBContext*, QBBundleID, const QBBundleData*, const FSNode*) -> KRStringRef { return nullptr; };
  KRStringRef (*CopyAndConstructAppropriateDisplayName)(KRStringRef bundlePath, KRStringRef executablePath) =
      [](KRStringRef, KRStringRef) -> KRStringRef { return nullptr; };
};

inline const LaunchDisplayNameServices& launchDisplayNameServices() noexcept {
  return Hooks<LaunchDisplayNameServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::LaunchDisplayNameServices, unlocalizedNameOfApplication,
    CopyAndConstructAppropriateDisplayName);
