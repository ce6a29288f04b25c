// FSMimicPreparation.cpp — the facts that the package, bundle-class and
// bundle-lookup code read, captured in the order those read them.
#include "Quaybell/filesystem/QBMimicPreparation.h"

#include "filesystem/FSMimicPopulator.h"

#include "Ostrabase/RZURLResourceKeys.h"

#include <initializer_list>

namespace {

QB_NODISCARD bool populate(FSMimicPopulator* populator, std::initializer_list<FSNodeSelector> selectors,
              kr::Ref<const RZError>* error) {
  for (FSNodeSelector selector : selectors)
    if (!populator->populateSimpleSelector(selector, error)) return false;
  return true;
}

}  // namespace

Boolean _QBPrepareMimicForIsPackage(FSMimicPopulator* populator, kr::Ref<const RZError>* error) {
  if (!populate(populator,
                {FSNodeSelector::isDirectory, FSNodeSelector::isVolume, FSNodeSelector::hasPackageBit,
                 FSNodeSelector::extensionWithError, FSNodeSelector::isAVCHDCollection},
                error))
    return false;
  // getHFSType is in the special category, which populateSimpleSelector refuses with -50, so it
  // cannot join the list above and has its own call.
  return populator->populateHFSTypeAndCreatorWithError(error);
}

Boolean _QBPrepareMimicForBundleClass(FSMimicPopulator* populator, kr::Ref<const RZError>* error) {
  // The short circuit matters: after a failed package step nothing more is read, and its error
  // reaches the caller unchanged.
  return _QBPrepareMimicForIsPackage(populator, error) &&
         populate(populator,
                  {FSNodeSelector::isResolvable, FSNodeSelector::pathWithError, FSNodeSelector::getInodeNumber}, error);
}

Boolean _QBPrepareMimicForBundleLookup(FSMimicPopulator* populator, kr::Ref<const RZError>* error) {
  if (!_QBPrepareMimicForBundleClass(populator, error)) return false;
  // getInodeNumber was already captured by the bundle-class step, so naming it again costs no
  // read.
  if (!populate(populator,
                {FSNodeSelector::nameWithError, FSNodeSelector::getVolumeIdentifier, FSNodeSelector::getCreationDate,
                 FSNodeSelector::getFileIdentifier, FSNodeSelector::canonicalPathWithError,
                 FSNodeSelector::getInodeNumber},
                error))
    return false;
  for (KRStringRef key : {RZURLVolumeIsEjectableKey, RZURLVolumeIsLocalKey, RZURLVolumeIsAutomountedKey,
                          RZURLVolumeUUIDStringKey})
    if (!populator->populateValueForKey(key, error)) return false;
  return true;
}
