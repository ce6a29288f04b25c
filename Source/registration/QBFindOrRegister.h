// QBFindOrRegister.h — a bundle node found in the database, or registered
// when it is missing or out of date.
//
// _QBRegisterBundleNode(context, container unit, container node, node,
//   options, installation dictionary, child-items out or null,
//   child-items-trusted out or null, unit in/out, error out) → whether the
//   node was registered. On entry *unitInOut names the unit being replaced
//   (0 for none); on success it holds the registered unit. (The exported
//   form with fewer arguments is the public entry point.)
//
// _QBBundleNeedsRegistration(context, node or none, options, unit, data) →
//   whether the registered unit at the node must be registered again.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"

class FSNode;
struct QBBundleData;

[[nodiscard]] Boolean _QBRegisterBundleNode(QBContext* context, uint32_t containerUnit, FSNode* containerNode,
                                            FSNode* node, uint32_t options, KRDictionaryRef installationDictionary,
                                            kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut,
                                            uint32_t* unitInOut, kr::Ref<const RZError>* errorOut);
[[nodiscard]] Boolean _QBBundleNeedsRegistration(QBContext* context, FSNode* node, uint32_t options, uint32_t unit,
                                                 const QBBundleData* data);
