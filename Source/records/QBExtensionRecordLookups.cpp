// The extension records' bodies of the lookups that the bundle record's class
// lookups try after the application ones.
#include "records/QBExtensionRecordLookups.h"

#include "Quaybell/records/QBApplicationExtensionRecord.h"

void Quaybell::installExtensionRecordLookups() {
  Quaybell::ExtensionRecordLookups lookups;
  lookups.initWithBundleIdentifier = [](KRStringRef identifier,
                                        kr::Ref<const RZError>* outError) -> kr::Ref<QBBundleRecord> {
    return kr::Ref<QBBundleRecord>(
        QBApplicationExtensionRecord::initWithBundleIdentifier(identifier, false, 0, outError).get());
  };
  lookups.initWithNode = [](FSNode* node, QBContext* context,
                            kr::Ref<const RZError>* outError) -> kr::Ref<QBBundleRecord> {
    return kr::Ref<QBBundleRecord>(
        QBApplicationExtensionRecord::_initWithUUID(nullptr, node, nullptr, 0, context, false, outError).get());
  };
  Quaybell::Hooks<Quaybell::ExtensionRecordLookups>::install(lookups);
}
