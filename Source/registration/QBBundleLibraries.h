// QBBundleLibraries.h — bundle libraries: the folder of a library identifier.
//
// _QBPathForBundleLibraryIdentifier(identifier) → the file-system path of the
//   folder that holds the library's items, or none for an unknown identifier.
//
// _QBGetLibraryBundleIdentifierAndItemIndexForNode(context, node, index out)
//   → the identifier of the library whose subfolder holds the node, or none;
//   *itemIndexOut the node's index in the library unit's items, -1 when it
//   is not listed.
// _QBRegisterLibrary(context, identifier, options, error out) → whether the
//   library bundle was registered (NO without an error: nothing to do).
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"

class FSNode;

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef identifier);
KRStringRef _QBGetLibraryBundleIdentifierAndItemIndexForNode(QBContext* context, const FSNode* node, long* itemIndexOut);
[[nodiscard]] Boolean _QBRegisterLibrary(QBContext* context, KRStringRef libraryIdentifier, uint32_t options,
                                         kr::Ref<const RZError>* error);
