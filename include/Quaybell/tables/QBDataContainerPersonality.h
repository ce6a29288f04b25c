// QBDataContainerPersonality.h — the personality of a data container: the
// localized name, icon and persistent identifier of the application that
// owns it, kept in the container folder's attribute
// "com.orvane.data-container-personality" (a property list dictionary of
// version 0) so that browsers can show the container as its application.
//
// What these functions guarantee:
// - Only a data container (a folder "<home>/Library/Containers/<id>") has a
//   personality; any other item is refused with -50 "The provided URL did
//   not refer to a data container.".
// - A stored personality is read only when the container's Pathwick record
//   carries the marker (bit 0x04 of byte 9), which the writer sets when the
//   dictionary has an "icon". Stored dictionaries are answered whole; one of
//   another version (-10650) or no dictionary (-10817) is not used.
// - Where nothing usable is stored, the reader synthesizes the personality
//   from the registered owner (the folder's name is its identifier), marked
//   "ersatz"; the error of the failed read stays in the out-parameter.
// - Values read from the attribute are the file's claims, as any item's
//   attribute: they name and picture the container, nothing more.
// Results are owned by the caller; every function is thread-safe.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

class FSNode;
struct QBContext;

QB_EXPORT extern const KRStringRef _kQBDataContainerPersonalityLocalizedNameKey;  // "name"
QB_EXPORT extern const KRStringRef _kQBDataContainerPersonalityIconKey;           // "icon"

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBURLIsDataContainer4GW(KRURLRef url);
// keys: the keys wanted (null: all).
QB_EXPORT KRDictionaryRef _QBDataContainerPersonalityCopyInfo(KRURLRef url, KRSetRef keys,
                                                              kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBDataContainerPersonalitySetInfo(KRURLRef url, KRDictionaryRef info,
                                                                  kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBDataContainerPersonalitySetInfoWithApplicationIdentifier(
    KRURLRef url, KRStringRef identifier, kr::Ref<const RZError>* outError);
// Removes the attribute; the marker stays.
QB_NODISCARD QB_EXPORT Boolean _QBDataContainerPersonalityRemoveInfo(KRURLRef url, kr::Ref<const RZError>* outError);

QB_EXPORT KRDictionaryRef _QBDataContainerPersonalityGetInfoInternal(QBContext* context, const FSNode* node,
                                                                     KRSetRef keys, kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBDataContainerPersonalitySetInfoInternal(QBContext* context, const FSNode* node,
                                                                          KRDictionaryRef info,
                                                                          kr::Ref<const RZError>* outError);
QB_NODISCARD QB_EXPORT Boolean _QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(
    QBContext* context, const FSNode* node, KRStringRef identifier, kr::Ref<const RZError>* outError);

QB_EXTERN_C_END

namespace Quaybell::DataContainerPersonality {

inline constexpr const char* kAttributeName = "com.orvane.data-container-personality";
inline constexpr uint32_t kMarkerByte = 9;
inline constexpr uint8_t kMarkerBit = 0x04;

// The stored attribute's bytes as a personality (owned): a property list
// dictionary of version 0; else null with -10817 (no property list, no
// dictionary) or -10650 (another version).
KRDictionaryRef copyStoredPersonality(KRDataRef data, kr::Ref<const RZError>* outError);

// The personality of the application (or plug-in) registered under the
// identifier, with the keys wanted (null: all); "ersatz" (and the record
// itself as "icon") when `ersatz`. Null when there is no owner or no
// database (with the context's error).
KRDictionaryRef synthesizeDataContainerPersonality(QBContext* context, KRStringRef identifier, KRSetRef keys,
                                                   bool ersatz, kr::Ref<const RZError>* outError);

}  // namespace Quaybell::DataContainerPersonality
