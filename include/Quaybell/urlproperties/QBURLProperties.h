// QBURLProperties.h — the resource keys this library answers on file URLs,
// the provider's registration, and the coding of resource values that cross
// processes inside captured node facts.
//
// - _QBRegisterFilePropertyProvider registers the provider and every key of
//   its table with the URL layer (again on each call; the table is built
//   once).
// - The platform type class is the object class registered under "JWType";
//   it is looked up once per process, and when it is missing (the usual case
//   on this platform) the content type is none and nothing is swapped. A
//   class registered under that name speaks the four messages through
//   _QBJWTypeClassMessages, registered with the class.
// - _QBEncodeURLPropertyDictionary / _QBDecodeURLPropertyDictionary answer
//   the argument itself unless it holds a content type; otherwise a new
//   dictionary whose every value was offered to the swap.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBBase.h"

class JWTypeRecord;

QB_EXTERN_C_BEGIN

// Keys of this library (string constants under exactly their own text).
QB_EXPORT extern const KRStringRef _kQBURLBindingKey;                                     // "_RZURLBindingKey"
QB_EXPORT extern const KRStringRef _kQBURLLocalizedTypeDescriptionWithPlatformInfoKey;    // "_RZURLLocalizedTypeDescriptionWithPlatformInfoKey"
QB_EXPORT extern const KRStringRef _kQBURLIsHiddenBySystemKey;                            // "_RZURLIsHiddenBySystemKey"
QB_EXPORT extern const KRStringRef _kQBURLIsHiddenBySystemChangedNotificationsKey;        // "_RZURLIsHiddenBySystemChangedNotificationsKey"
QB_EXPORT extern const KRStringRef _kQBURLApplicationPrefersGenericFullScreenCompatibilityKey;
QB_EXPORT extern const KRStringRef _kQBURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey;
// The resource value under which the daemon finds a client's captured facts.
QB_EXPORT extern const KRStringRef _kQBURLMimicKey;  // "_QBMimicKey"
// The local notification posted when hidden-by-system answers may have changed.
QB_EXPORT extern const KRStringRef kQBHiddenAppsEligibilityChangedNotification;

QB_EXPORT void _QBRegisterFilePropertyProvider(void);

// The platform type class, or NULL; the same answer for the process.
QB_EXPORT const RZClass* _QBGetJWTypeClass(void);
// The classes allowed for resource values when unarchiving (owned).
QB_EXPORT KRSetRef _QBGetURLPropertyClasses(void);
QB_EXPORT Boolean _QBURLPropertiesNeedReplacement(KRDictionaryRef dictionary);
// Owned answers.
QB_EXPORT KRTypeRef _QBReplaceURLPropertyValueForEncoding(KRTypeRef value);
QB_EXPORT KRTypeRef _QBReplaceURLPropertyValueForDecoding(KRTypeRef value);
QB_EXPORT KRDictionaryRef _QBEncodeURLPropertyDictionary(KRDictionaryRef dictionary);
QB_EXPORT KRDictionaryRef _QBDecodeURLPropertyDictionary(KRDictionaryRef dictionary);

QB_EXTERN_C_END

// The four messages of the platform type class. Whoever registers the class
// "JWType" registers these with it, before the class is first looked up.
struct _QBJWTypeClassMessages {
  bool (*shouldURLPropertyProviderEncodeTypeRecord)(const kr::Object* type) = nullptr;
  kr::Ref<JWTypeRecord> (*typeRecord)(const kr::Object* type) = nullptr;
  kr::Ref<const kr::Object> (*typeForURLPropertyProviderWithTypeRecord)(const JWTypeRecord* record) = nullptr;
  kr::Ref<const kr::Object> (*constantTypeForURLPropertyProviderWithIdentifier)(KRStringRef identifier) = nullptr;
  // The class's typeWithIdentifier: (none for an identifier that names no
  // type), which records ask for category types; none when the class has
  // no such message.
  kr::Ref<const kr::Object> (*typeWithIdentifier)(KRStringRef identifier) = nullptr;
};
QB_EXPORT void _QBRegisterJWTypeClassMessages(const RZClass* cls, const _QBJWTypeClassMessages& messages);
// The messages of the platform type class, or NULL without one.
QB_EXPORT const _QBJWTypeClassMessages* _QBGetJWTypeClassMessages(void);
