// QBBindingRef.h — binding objects: the form in which an icon binding leaves
// the icon subsystem. A binding object is a core object of the type
// "QBBinding" (so KRRetain, KRRelease, KREqual and KRHash work on it) and an
// instance of _QBConcreteBinding. It holds one binding count on its binding
// for its whole life and, once its icon reference has been asked for, one
// icon-reference count; both are given back at its end.
//
// Every creation function and every function with Copy in its name answers
// an owned object; no creation function fails (a missing or undecodable
// binding becomes the binding of "public.item"). Equal bindings are one
// interned binding, so two objects are equal exactly when they hold it.
#pragma once

#include <cstdint>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/IconRef.h"

struct QBContext;
struct QBBundleData;

typedef KRTypeRef QBBindingRef;

// The consumer of _QBBindingEnumerateIconResourceInfo: (resource-information
// dictionary, stop flag) → whether it took the resource.
typedef bool (*QBBindingResourceInfoFunction)(void* context, KRDictionaryRef info, bool* stop);

QB_EXTERN_C_BEGIN

QB_EXPORT KRTypeID _QBBindingGetTypeID(void);

QB_EXPORT QBBindingRef _QBBindingCreateWithURL(KRAllocatorRef allocator, KRURLRef url);
QB_EXPORT QBBindingRef _QBBindingCreateWithTypeInfo(KRAllocatorRef allocator, uint32_t creator, uint32_t fileType,
                                                    KRStringRef extension);
QB_EXPORT QBBindingRef _QBBindingCreateWithJWX(KRAllocatorRef allocator, KRStringRef typeIdentifier);
QB_EXPORT QBBindingRef _QBBindingCreateVariant(KRAllocatorRef allocator, QBBindingRef base, uint64_t variantFlags,
                                               uint64_t badge);
QB_EXPORT QBBindingRef _QBBindingCreateWithResourceData(KRAllocatorRef allocator, KRDataRef data);
QB_EXPORT QBBindingRef _QBBindingCreateWithResourceURL(KRAllocatorRef allocator, KRURLRef url);
QB_EXPORT QBBindingRef _QBBindingCreateWithData(KRAllocatorRef allocator, KRDataRef data);
QB_EXPORT QBBindingRef _QBBindingCreateWithURLAndBundleData(KRAllocatorRef allocator, KRURLRef url,
                                                            QBContext* context, const QBBundleData* bundleData);
QB_EXPORT QBBindingRef _QBBindingCreateWithBookmarkData(KRAllocatorRef allocator, KRDataRef bookmarkData);
QB_EXPORT QBBindingRef _QBBindingCreateWithIconRef(KRAllocatorRef allocator, IconRef iconRef);

// The object's handle, kept by the object (not released by the caller).
QB_EXPORT IconRef _QBBindingGetIconRef(QBBindingRef binding);
// A handle with one icon-reference count for the caller.
QB_EXPORT IconRef _QBBindingCopyIconRef(QBBindingRef binding);
// Always none.
QB_EXPORT void* _QBBindingGetLegacyIconRef(QBBindingRef binding);
// Borrowed.
QB_EXPORT KRDataRef _QBBindingGetDataRepresentation(QBBindingRef binding, uint64_t options);
QB_EXPORT KRStringRef _QBBindingCopyJWX(QBBindingRef binding);
QB_EXPORT uint32_t _QBBindingGetType(QBBindingRef binding);
QB_EXPORT uint64_t _QBBindingGetBadge(QBBindingRef binding);
QB_EXPORT uint64_t _QBBindingGetVariantFlags(QBBindingRef binding);
QB_EXPORT uint32_t _QBBindingGetCachingProfile(QBBindingRef binding);
QB_EXPORT Quaybell::Icons::QBBindingValidationToken _QBBindingGetValidationToken(QBBindingRef binding);
QB_EXPORT Quaybell::Icons::QBBindingValidationState _QBBindingGetValidationState(
    QBBindingRef binding, Quaybell::Icons::QBBindingValidationToken token);
QB_EXPORT Boolean _QBBindingValidationStateIsValid(Quaybell::Icons::QBBindingValidationState state);
QB_EXPORT Boolean _QBBindingValidationStateIsStale(Quaybell::Icons::QBBindingValidationState state);
QB_EXPORT QBBindingRef QBBindingCopyVariant(QBBindingRef binding, uint32_t variantType, uint32_t options);
QB_EXPORT QBBindingRef _QBBindingCopyVariant(QBBindingRef binding, uint32_t variantType, uint32_t options);
QB_EXPORT void _QBBindingEnumerateIconResourceInfo(QBBindingRef binding, KRDictionaryRef options,
                                                   QBBindingResourceInfoFunction function, void* context);

QB_EXTERN_C_END
