// QBYNResultRegistrantTrueDatabaseContext.h — the daemon's database context
// of the registrants: each operation over a QBContext on one database,
// through the bundle, plug-in and extension-point tables, find-or-register
// and the application and extension-point records.
//
// - The context holds its database for its life; it is used only inside the
//   block it was handed to, on that block's thread.
// - Operations that fail answer the status of the engine they call (the
//   bundle look-ups, find-or-register, plug-in registration and removal,
//   extension-point registration and removal, the unregistrations of
//   QBAppUnregistration.h) as an error of the OSStatus domain naming the
//   operation and its line; an unregistration with nothing to remove
//   succeeds, and so does the removal of a non-bundled extension point that
//   matched nothing.
// - The records it hands out (QBApplicationRecord, QBExtensionPointRecord)
//   are attached to its context, so they are read while the block runs.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "registration/QBRegistrantDatabaseContext.h"

#include "database/QBContext.h"

namespace Quaybell {

// The unregistration options of an unregistration type: the type's low two
// bits, with 5 added when the type holds 4.
constexpr uint32_t unregistrationOptionsForType(uint32_t type) noexcept {
  return (type & 3) | ((type & 4) ? 5u : 0u);
}

// The find-or-register options of registering a full bundle (in the
// parallel-placeholder flow): reinitialise the context, force, and in a
// bundle container an installation.
constexpr uint32_t registrantBundleRegistrationOptions(bool inBundleContainer) noexcept {
  return inBundleContainer ? 0x2000011u : 0x2000001u;
}

class QBYNResultRegistrantTrueDatabaseContext final : public QBRegistrantDatabaseContext {
 public:
  explicit QBYNResultRegistrantTrueDatabaseContext(_QBDatabase* database);

  QBContext* contextPointer() override { return &context_; }

  bool fullBundleExistsForIdentifier(KRStringRef identifier, const FSNode* matchingNode) override;
  bool containerizedBundleExistsForIdentifier(KRStringRef identifier) override;
  QBBundleID registerBundleNode(FSNode* node, bool inBundleContainer, KRDictionaryRef installDictionary,
                                KRArrayRef personasWithAttributes, kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool registerPluginNode(FSNode* node, KRDictionaryRef installDictionary, VXStoreUnitID existingPlugin,
                          kr::Ref<const RZError>* error) override;
  QBBundleID findApplicationBundleAtNode(const FSNode* node, kr::Ref<const RZError>* error) override;
  VXStoreUnitID findPluginAtNode(const FSNode* node, kr::Ref<const RZError>* error) override;
  const QBPluginData* pluginDataForPlugin(VXStoreUnitID plugin) override;
  kr::Ref<const RZObject> findContainerizedRecordForBundleUnit(QBBundleID unit, kr::Ref<const RZError>* error) override;
  PostUnregistrationAction unregisterApplicationWithBundleIdentifier(KRStringRef identifier, uint32_t type,
                                                                     kr::Ref<const RZError>* error) override;
  PostUnregistrationAction unregisterApplicationBundleByUnit(QBBundleID unit, kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool unregisterPluginBundleByUnit(VXStoreUnitID unit, kr::Ref<const RZError>* error) override;
  void enumerateExtensionPointRecords(const std::function<void(const RZObject* record, bool* stop)>& block) override;
  QB_NODISCARD bool registerNonBundledExtensionPointWithIdentifier(KRStringRef identifier, uint32_t platform,
                                                      KRDictionaryRef SDKDictionary, KRURLRef url,
                                                      kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool unregisterNonBundledExtensionPointWithIdentifier(KRStringRef identifier, kr::Ref<const RZError>* error) override;

 private:
  QBContext context_;
};

}  // namespace Quaybell
