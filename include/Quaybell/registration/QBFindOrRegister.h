// QBFindOrRegister.h — the bundle unit that stands for a node, registered
// when it is missing or no longer matches what is on disk.
//
// _QBFindOrRegisterBundleNode(context, node, class or null, options,
//   installation dictionary or null, unit out or null, data out or null)
//   → OSStatus:
// - No context or no node: -50. A null class means the node's own class; the
//   built-in types bundle (class 11) always runs with kQBRegisterAnyClass.
// - Classes 2, 11, 13, 14 and 16 pass; any other only with
//   kQBRegisterAnyClass, else -10811 without a lookup.
// - A unit found at the node that needs no registration
//   (_QBBundleNeedsRegistration) is the answer; otherwise the node's volume
//   is found or added as a container, the node is looked up again and, when
//   it still needs one, registered (a unit that was not launch-disabled
//   stays trusted), followed by the child items the registration reports:
//   trusted children with kQBRegisterTrusted and without
//   kQBRegisterTrustDecided, so that each child's own quarantine test runs;
//   the others without kQBRegisterTrusted and with kQBRegisterTrustDecided.
//   A failing child never undoes its parent; without
//   kQBRegisterReinitializeContext the last child's failure is the result.
// - With kQBRegisterReinitializeContext (and not kQBRegisterInProcess) the
//   context is brought up to date from the daemon and the unit's data is
//   read from it (a unit found again at the node with a newer sequence
//   number replaces one that is gone). Without it a unit just registered may
//   come back without data.
// - With kQBRegisterExecutableForBundle, a node that is the main executable
//   of a bundle (no unit, or a unit flagged as its bundle's executable)
//   gives the enclosing bundle's unit and data with -10654.
// - -10817: a registration is needed and the context has no database.
//   -10814: no unit, or no data where the call needs it.
// - The unit's data stays valid while the context's store stays mapped.
//
// _QBFindOrRegisterBundleNodeInBackground(context, node, class or null,
//   options): for classes 2, 11, 13, 14 and 16 whose unit is missing or
//   needs registration, queues the same registration of a copy of the node
//   (in the daemon, as an asynchronous write of its execution context;
//   elsewhere one at a time on the queue "QB registration from URL property
//   provider", quality of service utility) in a context of the default
//   service domain; never waits and reports nothing.
//
// _QBFindOrFindOrRegisterBundleNode(context, node, …): the same as
//   _QBFindOrRegisterBundleNode for a node that may do file I/O; for one
//   that may not (captured facts), only the lookup (_QBBundleFindWithNode).
//
// _QBNodeHasChanged(node, context (not read), unit, data, exists out or
//   null) → whether the node's content modification date cannot be read or,
//   truncated to whole seconds, differs from the unit's; *existsOut tells
//   whether it could be read. Each change is logged in the "needs-reg" log.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;
class FSNodePropertyProviding;

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus _QBFindOrRegisterBundleNode(QBContext* context, FSNode* node,
                                                            const QBBundleClass* bundleClass, uint32_t options,
                                                            KRDictionaryRef installationDictionary,
                                                            QBBundleID* unitOut, const QBBundleData** dataOut);
QB_EXPORT void _QBFindOrRegisterBundleNodeInBackground(QBContext* context, FSNode* node,
                                                       const QBBundleClass* bundleClass, uint32_t options);
QB_NODISCARD QB_EXPORT OSStatus _QBFindOrFindOrRegisterBundleNode(QBContext* context,
                                                                  const FSNodePropertyProviding* node,
                                                                  const QBBundleClass* bundleClass, uint32_t options,
                                                                  KRDictionaryRef installationDictionary,
                                                                  QBBundleID* unitOut, const QBBundleData** dataOut);
QB_EXPORT Boolean _QBNodeHasChanged(const FSNode* node, QBContext* context, QBBundleID unit, const QBBundleData* data,
                                    Boolean* existsOut);

QB_EXTERN_C_END
