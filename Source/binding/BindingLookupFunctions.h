// BindingLookupFunctions.h — quick answers of binding evaluation without an
// evaluator object: the best binding of a node, URL scheme or type identifier
// (optionally of one bundle), the best binding of legacy type information,
// and whether a bundle can handle a node, scheme, type or URL. Internal to
// the library; the tables reach the node, scheme and URL forms through
// their binding contract (tables/QBBindingServices.h).
//
// What they guarantee: each builds one evaluator (two or three for type
// information) and takes its best binding on the caller's thread; the output
// binding receives all six fields of the found binding and is left untouched
// on failure; the Boolean forms answer every failure as false.
#pragma once

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/binding/QBBinding.h"

class FSNodePropertyProviding;
struct QBContext;

// The node, else the scheme, else the type identifier decides the item (a
// node carries the scheme "file"; a scheme hides a type beside it); none of
// them: -50. A bundle unit other than 0 admits only that bundle, also in
// temporary folders and mail attachments; a class pointer restricts the
// classes to the one it names (0: any). 0, or the evaluation's status
// (-10814, -10661).
QB_NODISCARD OSStatus _QBGetBindingForNodeOrSchemeOrJWX(QBContext* context, const FSNodePropertyProviding* node,
                                                        KRStringRef scheme, KRStringRef typeIdentifier,
                                                        QBBundleID bundle, uint32_t roles,
                                                        const QBBundleClass* bundleClass, uint32_t options,
                                                        QBBinding* outBinding);
// The preferred type of the extension, else of the file type code (neither 0
// nor '????'), each conforming to conformingTo; with neither, conformingTo
// itself; with none of the three, -50 ("invalid input parameters"). No type
// made at all: -10810.
QB_NODISCARD OSStatus _QBGetBindingForTypeInfo(QBContext* context, uint32_t fileType, KRStringRef extension,
                                               uint32_t roles, QBBundleClass bundleClass, KRStringRef conformingTo,
                                               uint32_t options, QBBinding* outBinding);
// Whether the bundle binds to the item for the roles, every user choice and
// most admission checks aside; a claimless binding counts only for a node
// and a wildcard bundle.
bool _QBCanBundleHandleNodeOrSchemeOrJWX(QBContext* context, QBBundleID bundle, const FSNodePropertyProviding* node,
                                         KRStringRef scheme, KRStringRef typeIdentifier, uint32_t roles);
// The same for a URL: a file URL by its node (resolved, reachable; none:
// false), another by its scheme (none: false).
bool _QBCanBundleHandleURL(QBContext* context, QBBundleID bundle, KRURLRef url, uint32_t roles);
