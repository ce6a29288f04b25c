// Property-list bytes registered as a bundle's menu services under a bundle
// unit of a scratch database. Whatever the services hold, every unit listed
// must be a service of the bundle whose type lists validate; removing the
// bundle must give the store back exactly as it was before it was added.
//
// Input: a property list (binary, XML or OpenStep) whose root dictionary holds
// "RZServices" and, as the bundle's identifier, "Identifier" (a text, so that
// inputs reach the denylist).
#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "NotifyFolderFuzzing.h"
#include "PropertyListFuzzing.h"
#include "ScratchBundleFuzzing.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBServiceRegistration.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "tables/QBService.h"

namespace {

// Removal commits the database, which posts a notification: into a folder of
// the fuzzer's own.
QB_FUZZ_PRIVATE_NOTIFY_FOLDER("services");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRPropertyListRef> plist = qbfuzz::rootDictionaryOf(data, size);
  if (!plist) return 0;
  KRDictionaryRef root = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()));

  qbfuzz::ScratchBundle scratch;
  _QBDatabase* db = scratch.db();

  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kQBBundleClassApplication;
  KRTypeRef identifier = KRDictionaryGetValue(root, KRSTR("Identifier"));
  if (identifier && KRGetTypeID(identifier) == KRStringGetTypeID())
    record.base.exactIdentifier = _QBDatabaseCreateStringForKRString(db, static_cast<KRStringRef>(identifier), false);
  record.services = scratch.emptyArray();
  const QBBundleID unit = scratch.add(record);

  const OSStatus registered = _QBRegisterServices(
      db, unit, &record, static_cast<KRArrayRef>(KRDictionaryGetValue(root, KRSTR("RZServices"))));
  check(registered == 0 || registered == -10817 || registered == -9493);

  _VXArrayEnumerateAllValues(scratch.store(), record.services, [&](uint32_t, uint32_t serviceUnit, bool*) {
    const Quaybell::Service* service = Quaybell::Service::Get(db, serviceUnit);
    check(service != nullptr);
    check(service->bundle == unit);
    check(service->timeout >= -1);
    check(service->flags <= Quaybell::Service::kFlagRestrictedByDenyList);
    const char* reason = nullptr;
    if (service->sendTypes) check(_QBBindingListValidate(db, service->sendTypes, &reason));
    if (service->returnTypes) check(_QBBindingListValidate(db, service->returnTypes, &reason));
  });

  scratch.removeGivesTheStoreBack();
  return 0;
}
