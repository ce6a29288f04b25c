// QBStrongBinding.h — the engine of a document's strong binding
// (Quaybell/binding/QBStrongBinding.h gives the exported functions and what
// they guarantee): the attribute's codec, the rule of which items may carry
// one, and the node's kept answer.
#pragma once

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/binding/QBStrongBinding.h"

class FSNode;
struct QBContext;

namespace Quaybell::StrongBinding {

using ErrorOut = kr::Ref<const RZError>*;

// The attribute's system name, "com.orvane.Quaybell.OpenWith".
KRStringRef attributeName() noexcept;
// The node's temporary key of the decoded dictionary (or the null object),
// "com.orvane.QBStrongBindingDictionaryKey".
KRStringRef dictionaryCacheKey() noexcept;

// Decodes an attribute value: 0 with the dictionary, or the status that says
// why there is none (-10817: too large, not a property list or not a
// dictionary; -10650: "version" missing, not a number or not 0).
QB_NODISCARD OSStatus decodeAttribute(const void* bytes, size_t length, kr::Ref<KRDictionaryRef>* outDictionary);
// The attribute value of a binding: binary property list of the dictionary.
kr::Ref<KRDataRef> encodeAttribute(KRDictionaryRef dictionary, ErrorOut error);

// Whether the node may carry a strong binding (see the exported header).
QB_NODISCARD bool isAllowedForNode(QBContext* context, const FSNode* node, bool* outAllowed, ErrorOut error);

// Whether the item carries a quarantine record the user has not approved
// (a record that cannot be read counts as one).
bool isUnapprovedQuarantined(const FSNode& node);

}  // namespace Quaybell::StrongBinding
