// QBApplicationCategories.h — the categories of applications: which type
// identifiers are valid categories, which categories an application has,
// and how a caller sets them.
//
// An application's categories come from its extended attribute
// "app_categories" (a binary property list {"Categories": [identifier, …]},
// whose every element must be a string), else from its bundle unit's
// category and secondary category. The getter keeps only valid categories
// (compared without case) once the valid set exists; the setter writes what
// it is given and checks nothing against that set. Every function is
// thread-safe; out arrays are owned by the caller.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class FSNode;
struct QBContext;

// Gives an application's default categories (owned), or null with an error.
using QBCategoryIdentifierProvider = std::function<KRArrayRef(FSNode* node, kr::Ref<const RZError>* outError)>;

QB_EXTERN_C_BEGIN

// The identifiers of the active types declared by the built-in types bundle
// that conform to "public.app-category" (without it), compared without
// case; built once per process (borrowed). A process that may not map the
// database has the daemon's set instead (the read service's
// "getApplicationCategoryIdentifiersSetWithCompletionHandler:", which the
// daemon answers with its own set). Null when the set cannot be had yet (a
// later call tries again).
QB_EXPORT KRSetRef _QBGetValidApplicationCategoryTypeSet(void);
// The set as an array; empty without a set. Always 0.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyValidApplicationCategories(KRArrayRef* outCategories);

// The bundle unit's categories of the node (found or registered with the
// options): zero, one or two identifiers.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyDefaultApplicationCategories(FSNode* node, QBContext* context, uint32_t options,
                                                                   KRArrayRef* outCategories);
// The categories of an application: -43 when the node's application flag
// cannot be read, -10810 when it is no application.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyApplicationCategoriesForNode(FSNode* node, QBContext* context, uint32_t options,
                                                                   KRArrayRef* outCategories);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(
    FSNode* node, KRArrayRef* outCategories, const QBCategoryIdentifierProvider& provider);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyApplicationCategories(KRURLRef url, KRArrayRef* outCategories);

// Writes the categories (an array) as the application's attribute, or
// removes it for kKRNull or an empty array: -2114 for any other value,
// -43 / -10810 as for the getter, else the write's status.
QB_NODISCARD QB_EXPORT OSStatus _QBSetApplicationCategoriesForURL(KRURLRef url, KRTypeRef categories);
QB_NODISCARD QB_EXPORT OSStatus _QBSetApplicationCategories(KRURLRef url, KRTypeRef categories);

QB_EXTERN_C_END

namespace Quaybell::ApplicationCategories {

// A new valid category set (owned) from the context's database; null when
// it has no active "public.app-category" type.
KRSetRef copyValidCategorySet(QBContext* context);
// Replaces the process's valid set (tests; null forgets it).
void replaceValidCategorySet(KRSetRef set);

}  // namespace Quaybell::ApplicationCategories
