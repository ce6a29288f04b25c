// QBDisplayNameFactories.h — choosing a node's desired display name and
// building its constructor(s).
//
// What the factories guarantee:
// - The sources are tried in a fixed order and the first that yields a name
//   wins: busy folder (its file-system name, nothing else), cloud container,
//   placeholder, registered bundle, data container, system folder,
//   saved-search bundle, unregistered bundle type, ".localized" folder,
//   volume name, and last the file-system name.
// - The single factory builds one constructor for the preferred
//   localizations (the caller's, else the node URL's, computed at most once
//   per call and only when a step needs them). The dictionary factory builds
//   one per localization a source offers, plus the file-system name's under
//   "QBDefaultLocalizedValue", which a returned dictionary always holds.
// - Failures: the database context's error when a step needs it and it
//   cannot be opened; POSIX 5 with a debug description when a data
//   container, an unregistered bundle type or a ".localized" folder would
//   need I/O that the node (captured facts) may not do; the file-system
//   name's own error when even that fails.
// - A factory keeps nothing between calls and may run on any thread.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"
#include "database/QBDatabaseContext.h"
#include "urlproperties/QBDisplayNameConstructor.h"

class FSMimicPopulator;
class FSNodePropertyProviding;

namespace Quaybell::displaynames {

using LazyContext = Quaybell::Database::Context;
using ErrorOut = kr::Ref<const RZError>*;

kr::Ref<_QBDisplayNameConstructor> displayNameConstructorWithContextIfNeeded(
    LazyContext& context, QBBundleID bundle, const QBBundleClass* bundleClass, const FSNodePropertyProviding* node,
    KRArrayRef preferredLocalizations, ErrorOut error);
kr::Ref<_QBDisplayNameConstructor> displayNameConstructorWithContextIfNeeded(LazyContext& context,
                                                                             const FSNodePropertyProviding* node,
                                                                             ErrorOut error);
kr::Ref<_QBDisplayNameConstructor> displayNameConstructorWithContext(QBContext* context, QBBundleID bundle,
                                                                     const QBBundleClass* bundleClass,
                                                                     const FSNodePropertyProviding* node,
                                                                     KRArrayRef preferredLocalizations,
                                                                     ErrorOut error);
kr::Ref<_QBDisplayNameConstructor> displayNameConstructorWithContext(QBContext* context,
                                                                     const FSNodePropertyProviding* node,
                                                                     ErrorOut error);

// Localization → constructor (immutable), or none.
kr::Ref<KRDictionaryRef> displayNameConstructorsWithContextIfNeeded(LazyContext& context, QBBundleID bundle,
                                                                    const QBBundleClass* bundleClass,
                                                                    const FSNodePropertyProviding* node,
                                                                    ErrorOut error);
kr::Ref<KRDictionaryRef> displayNameConstructorsWithContextIfNeeded(LazyContext& context,
                                                                    const FSNodePropertyProviding* node,
                                                                    ErrorOut error);
kr::Ref<KRDictionaryRef> displayNameConstructorsWithContext(QBContext* context, QBBundleID bundle,
                                                            const QBBundleClass* bundleClass,
                                                            const FSNodePropertyProviding* node, ErrorOut error);
kr::Ref<KRDictionaryRef> displayNameConstructorsWithContext(QBContext* context, const FSNodePropertyProviding* node,
                                                            ErrorOut error);

// The constructor a factory dictionary holds as a value, or none for a
// value of another kind.
inline const _QBDisplayNameConstructor* constructorFromValue(KRTypeRef value) {
  return value ? rz::cast<_QBDisplayNameConstructor>(static_cast<const kr::Object*>(value)) : nullptr;
}

// Captures into the populator's mimic the node facts the factories read;
// true when every capture succeeds.
QB_NODISCARD bool prepareMimicWithPopulator(FSMimicPopulator* populator, ErrorOut error);

}  // namespace Quaybell::displaynames

// Installs the display-name and localization bodies of the lower layers'
// hooks (launch, binding's kind strings, records' type class), once; the
// factories' file calls it so that every program linking them gets them.
bool _QBDisplayNameInstallLowerLayerHooks();
