// QBUnregisteredPersonality.h — bundle kinds that are never kept in the
// bundle table.
//
// _QBBundleClassHasUnregisteredPersonality(class) → YES for preference panes
// (9), canned searches (10), IPC service bundles (12) and driver or system
// extensions (15).
//
// _QBBundleNodeHasUnregisteredPersonality(context, node, extension or null,
// class or null) → the class test of the class pointed to, else of the
// extension's class when one is given, else of the node's class. A node of
// no class (0) answers whether its type conforms to
// "com.orvane.localizable-name-bundle": the type identifier the node has
// cached when it has one, else the type unit the node evaluates to (no unit:
// NO).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNodePropertyProviding;

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBBundleClassHasUnregisteredPersonality(QBBundleClass bundleClass);
QB_EXPORT Boolean _QBBundleNodeHasUnregisteredPersonality(QBContext* context, const FSNodePropertyProviding* node,
                                                          KRStringRef pathExtension, const QBBundleClass* bundleClass);

QB_EXTERN_C_END
