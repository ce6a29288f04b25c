// QBRegistrantDatabaseContext.h — the database operations that the
// registrants of install-machinery results carry out, and nothing else: a
// registrant does its database work only through this interface, handed to
// it for the length of one block (a write block, or a save observer's).
//
// - "Containerized" means a bundle unit whose app-container alias is set.
// - Operations that fail answer NO, 0 or null and, where they take one, an
//   error of the OSStatus domain with the status as its code.
// - A post-unregistration action is called once, with the pre-unregistration
//   context the strategy made (QBRegistrantStrategy.h).
// - One thread: the one running the block the context was handed to.
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreBase.h"

class FSNode;
struct QBContext;

namespace Quaybell {

using PostUnregistrationAction = std::function<void(const kr::Object* preUnregistrationContext)>;

class QBRegistrantDatabaseContext {
 public:
  virtual ~QBRegistrantDatabaseContext() = default;

  // The context the operations pass to the database functions.
  virtual QBContext* contextPointer() = 0;

  // A containerized full application of the identifier exists (at the node,
  // when one is given).
  virtual bool fullBundleExistsForIdentifier(KRStringRef identifier, const FSNode* matchingNode) = 0;
  // A containerized full application or placeholder of the identifier exists.
  virtual bool containerizedBundleExistsForIdentifier(KRStringRef identifier) = 0;
  // Registers the bundle at the node; its unit, or 0 with the error.
  virtual QBBundleID registerBundleNode(FSNode* node, bool inBundleContainer, KRDictionaryRef installDictionary,
                                        KRArrayRef personasWithAttributes, kr::Ref<const RZError>* error) = 0;
  // Registers the plug-in at the node.
  QB_NODISCARD virtual bool registerPluginNode(FSNode* node, KRDictionaryRef installDictionary, VXStoreUnitID existingPlugin,
                                  kr::Ref<const RZError>* error) = 0;
  // The unit of the application bundle at the node, 0 with the error.
  virtual QBBundleID findApplicationBundleAtNode(const FSNode* node, kr::Ref<const RZError>* error) = 0;
  // The unit of the plug-in at the node, 0 when none.
  virtual VXStoreUnitID findPluginAtNode(const FSNode* node, kr::Ref<const RZError>* error) = 0;
  // The stored data of the plug-in unit, null when there is none; valid
  // until the block the context was handed to ends or changes the unit.
  virtual const QBPluginData* pluginDataForPlugin(VXStoreUnitID plugin) = 0;
  // The application record (QBApplicationRecord) of the unit.
  virtual kr::Ref<const RZObject> findContainerizedRecordForBundleUnit(QBBundleID unit,
                                                                       kr::Ref<const RZError>* error) = 0;
  // Unregisters the containerized applications of the identifier; the action
  // to run afterwards, or null with the error.
  virtual PostUnregistrationAction unregisterApplicationWithBundleIdentifier(KRStringRef identifier, uint32_t type,
                                                                             kr::Ref<const RZError>* error) = 0;
  virtual PostUnregistrationAction unregisterApplicationBundleByUnit(QBBundleID unit,
                                                                     kr::Ref<const RZError>* error) = 0;
  QB_NODISCARD virtual bool unregisterPluginBundleByUnit(VXStoreUnitID unit, kr::Ref<const RZError>* error) = 0;
  // Calls block with each extension point's record (QBExtensionPointRecord)
  // until it sets *stop.
  virtual void enumerateExtensionPointRecords(const std::function<void(const RZObject* record, bool* stop)>& block) = 0;
  // Registers an extension point that no bundle declares.
  QB_NODISCARD virtual bool registerNonBundledExtensionPointWithIdentifier(KRStringRef identifier, uint32_t platform,
                                                              KRDictionaryRef SDKDictionary, KRURLRef url,
                                                              kr::Ref<const RZError>* error) = 0;
  // Removes every extension point of the identifier that no bundle declares.
  QB_NODISCARD virtual bool unregisterNonBundledExtensionPointWithIdentifier(KRStringRef identifier,
                                                                kr::Ref<const RZError>* error) = 0;
};

}  // namespace Quaybell
