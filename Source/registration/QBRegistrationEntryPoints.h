// QBRegistrationEntryPoints.h — the internal forms behind the exported
// registration functions (Quaybell/registration/QBRegistrationEntryPoints.h).
//
// _QBRegisterBundleURL(context or none, URL, options, installation
//   dictionary or none, error out) → Boolean: with kQBRegisterForce the URL
//   is copied first (no cached resource values reused); its node (flags 0)
//   goes to the public _QBRegisterBundleNode.
// _QBRegisterBundleNode(context or none, node, options, installation
//   dictionary or none, error out) → Boolean: find-or-register of the node
//   in the given context or one opened on the default service domain
//   (its opening error when none opens). A node of a class the bundle table
//   does not keep (-10811) that lies in a library subfolder its library does
//   not list yet registers the whole library again; any other failure is NO
//   with an OSStatus-domain error of its status. Installed as the tables'
//   _QBRegisterBundleNode entry.
// _QBBundleUpdateIfNeeded(context, unit in/out, options, error out) →
//   Boolean: find-or-register of the unit's node, the unit variable then
//   holding the current unit; -9499 for a unit without bundle data. A null
//   context, pointer or unit is an assertion failure.
// _QBRegisterPluginNode(context, node, installation dictionary or none,
//   options, existing plug-in unit or 0, error out) → Boolean: the plug-in
//   at the node registered with action 204 (class kQBBundleClassDWQService),
//   replacing the existing unit, or when 0 the plug-in registered at the
//   node.
// _QBFindBundlesInDirectoryPath_NoIO(database, path) → the bundle units, in
//   table order, whose bookmark records a path inside the folder (the path
//   with a closing "/", compared byte for byte), read without file access.
// _QBModifyURLsRelativeToURLCommon(base, action, count out, error out) →
//   Boolean: the action for each of those units of the base folder, in a
//   context opened on the default service domain; the units are collected
//   before the first action runs, so that actions may change the store.
#pragma once

#include <functional>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"

class FSNode;
class _QBDatabase;

[[nodiscard]] Boolean _QBRegisterBundleURL(QBContext* context, KRURLRef url, uint32_t options,
                                           KRDictionaryRef installationDictionary, kr::Ref<const RZError>* error);
[[nodiscard]] Boolean _QBRegisterBundleNode(QBContext* context, FSNode* node, uint32_t options,
                                            KRDictionaryRef installationDictionary, kr::Ref<const RZError>* error);
[[nodiscard]] Boolean _QBBundleUpdateIfNeeded(QBContext* context, uint32_t* ioBundle, uint32_t options,
                                              kr::Ref<const RZError>* error);
[[nodiscard]] Boolean _QBRegisterPluginNode(QBContext* context, FSNode* node, KRDictionaryRef installationDictionary,
                                            uint32_t options, uint32_t existingPluginUnit,
                                            kr::Ref<const RZError>* error);

std::vector<uint32_t> _QBFindBundlesInDirectoryPath_NoIO(_QBDatabase* db, KRStringRef path);

using QBRelativeURLAction = std::function<void(QBContext* context, uint32_t unit)>;
[[nodiscard]] Boolean _QBModifyURLsRelativeToURLCommon(KRURLRef base, const QBRelativeURLAction& action,
                                                       long* countOut, kr::Ref<const RZError>* error);
