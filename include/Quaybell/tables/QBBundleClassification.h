// QBBundleClassification.h — which kind of bundle a file-system item is, and
// whether a folder is a package (shown, opened and registered as one item).
//
// The tests read the item only through FSNodePropertyProviding, so they run
// on a live node or on a mimic of one captured elsewhere
// (Quaybell/filesystem/QBMimicPreparation.h captures exactly what they read).
// With a database context they also read the filename-extension binding map,
// claims and active type declarations; without one those steps are skipped.
// No function reports an error: a fact that cannot be read counts against the
// item (class 0, no package). Thread-safe; the database is read as the
// context's caller may.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNodePropertyProviding;
struct QBContext;

QB_EXTERN_C_BEGIN

// The class of an item (kQBBundleClassNull when it is no bundle).
QB_EXPORT QBBundleClass _QBGetBundleClassForNode(QBContext* context, const FSNodePropertyProviding* node);
// The class of an extension, compared case-sensitively with the extensions
// of the table ("app", "bundle", …): no allocation, at most two comparisons.
QB_EXPORT QBBundleClass _QBGetBundleClassForExtensionRZString(KRStringRef extension);
QB_EXPORT QBBundleClass _QBGetBundleClassForExtensionInlineBuffer(KRStringInlineBuffer* extension);
// The class of a legacy type code ('APPL' and the other application codes,
// 'BNDL', 'FMWK').
QB_EXPORT QBBundleClass _QBGetBundleClassForHFSType(int32_t type);

// Whether the folder is a package: its package bit, an extension that is a
// package extension (the application-like extensions, a claim that declares
// its documents packages, or — not in the form ignoring type declarations —
// an active type declaring the extension that conforms to
// "com.orvane.package"), a readable PkgInfo, or an AVCHD layout; never a data
// container. isAVCHD (may be null) tells whether the AVCHD layout decided.
QB_EXPORT Boolean _QBNodeIsPackage(QBContext* context, const FSNodePropertyProviding* node, Boolean* isAVCHD);
QB_EXPORT Boolean _QBNodeIsPackageIgnoringTypeDeclarations(QBContext* context, const FSNodePropertyProviding* node,
                                                           Boolean* isAVCHD);
QB_EXPORT Boolean _QBNodeIsPackageCommon(QBContext* context, const FSNodePropertyProviding* node,
                                         int8_t useTypeDeclarations, Boolean* isAVCHD);
QB_EXPORT Boolean _QBNodeIsAVCHDCollection(const FSNodePropertyProviding* node);

QB_EXTERN_C_END

namespace Quaybell {

// Whether the extension is a package extension of the database (the rule of
// _QBNodeIsPackage); the extension is compared lower-cased and no store
// string is made.
bool isPackageExtension(QBContext* context, bool useTypeDeclarations, KRStringRef extension);

}  // namespace Quaybell
