// QBBundleLibraries.h — bundle libraries: the folder of a library
// identifier, which library and item a node is, and the registration of a
// library's folder (the exported constants and entry point are in
// Quaybell/registration/QBBundleLibraries.h).
//
// _QBPathForBundleLibraryIdentifier(identifier) → the file-system path of the
//   folder that holds the library's items, or none for an unknown identifier
//   (or a user library that cannot be found).
// _QBGetLibraryBundleIdentifierAndItemIndexForNode(context, node, index out)
//   → the identifier of the library whose folder holds the node inside one of
//   the library subfolders ("Lumisift", "Taskloom", "Widgets", "Peekly",
//   "LoginItems", "HovendAgents", "HovendDaemons", "Contacts",
//   "Script Libraries", "SystemExtensions", compared without case), or none;
//   *indexOut is the index of the node's relative path (with "/" after a
//   folder's) in the registered library unit's items, -1 when the unit does
//   not list it or no unit is registered.
// _QBRegisterLibrary(context, identifier, options, error) → whether the
//   library's folder was registered (action 205 through
//   _QBDispatchRegistration); NO without an error when it needed no
//   registration, NO with -43 for an unknown identifier.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"

class FSNode;

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef identifier);
kr::Ref<KRStringRef> _QBGetLibraryBundleIdentifierAndItemIndexForNode(QBContext* context, const FSNode* node,
                                                                     long* itemIndexOut);
[[nodiscard]] Boolean _QBRegisterLibrary(QBContext* context, KRStringRef identifier, uint32_t options,
                                         kr::Ref<const RZError>* error);
