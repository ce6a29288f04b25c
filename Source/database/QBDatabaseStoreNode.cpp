// The store file through its node: the node glue, the store node, reading a
// store file, validating it and moving a store file aside.
#include "database/QBDatabaseStoreNode.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "Dispatch/Once.h"
#include "Kelvane/KRString.h"
#include "Quaybell/QBDefaults.h"
#include "Quaybell/QBErrors.h"
#include "Quaybell/QBLogging.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"

namespace Quaybell::Database {

kr::Ref<KRURLRef> nodeURL(const FSNode*) { return nullptr; }
kr::Ref<FSNode> makeNode(KRURLRef) { return nullptr; }
kr::Ref<FSNode> makeNodeWithPath(KRStringRef) { return nullptr; }
kr::Ref<KRStringRef> copyNodePath(const FSNode*) { return nullptr; }

void moveDamagedStoreFileAside(const FSNode*) {}

bool moveStoreFileAsideForUnitExhaustion(const _QBDatabase*, VXStoreTableID) {
  QB_LOG_ERROR(_QBDatabaseGetLog(), "couldn't get database aside node: %@", static_cast<KRTypeRef>(nullptr));
  return false;
}

}  // namespace Quaybell::Database

FSNode* _QBGetStoreNode(void) { return nullptr; }

VXStoreRef _QBCreateStoreWithFileContents(FSNode* node, kr::Ref<const RZError>* outError) {
  if (!node) {
    _QBGetRZErrorFromOSStatus(-50, outError);
    return nullptr;
  }
  return nullptr;
}

_QBDatabase* _QBDatabaseCreateSystemContentDatabaseFromPersistentStore(kr::Ref<const RZError>* outError) {
  _QBGetRZErrorFromOSStatus(-50, outError);
  return nullptr;
}

OSStatus _QBValidateDatabase(KRStringRef) { return -50; }
