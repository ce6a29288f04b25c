// The database answers of bindings: claim-level bindings of files, icon
// bindings of types, and the defaults of validation's store generation and
// bindable lookups.
#include "icons/BindingDatabase.h"

#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXStore.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingLookupFunctions.h"
#include "icons/BindingServices.h"
#include "icons/QBBodies.h"

namespace Quaybell::Icons {

namespace {

// All 32 bits are set, so the role mask handed to the evaluator leaves no role out.
constexpr uint32_t kAllRoles = 0xFFFFFFFF;
constexpr uint64_t kDirectoryFlag = 0x2;
constexpr uint64_t kPackageFlag = 0x40;
constexpr uint32_t kUnknownCode = 0x3F3F3F3F;

// Applications first; on "no application", the next class of the list.
QB_NODISCARD OSStatus askClasses(QBContext* context, uint32_t fileType, KRStringRef extension, KRStringRef conformingTo,
                    std::initializer_list<QBBundleClass> classes, QBBinding* outBinding) {
  // Starting from "not found" gives an empty class list the same answer as a list in which no
  // class matched.
  OSStatus status = kQBApplicationNotFoundErr;
  for (QBBundleClass bundleClass : classes) {
    status = _QBGetBindingForTypeInfo(context, fileType, extension, kAllRoles, bundleClass, conformingTo,
                                      kQBBindRequireIcon, outBinding);
    // Success and errors other than "not found" both end the walk. A database failure is therefore
    // handed back as it is and not hidden by the answer of a later class.
    if (status != kQBApplicationNotFoundErr) return status;
  }
  return status;
}

bool hasDatabase(QBContext* context) { return context && context->db; }

}  // namespace

bool findClaimLevelBinding(QBContext* context, uint32_t fileType, KRStringRef extension, uint64_t flags,
                           QBBinding* outBinding) {
  if (!hasDatabase(context)) return false;
  // True only when both flags are clear; flags 0x40 alone already make it false. It later tells
  // whether "public.item" has been asked.
  const bool item = !(flags & (kDirectoryFlag | kPackageFlag));
  KRStringRef conforming = KRSTR("public.item");
  if (flags & kDirectoryFlag) conforming = KRSTR("public.directory");
  // Tested after the directory flag so that it overwrites that choice: flags 0x42 first select
  // "public.directory" and end with "com.orvane.package".
  if (flags & kPackageFlag) conforming = KRSTR("com.orvane.package");
  const OSStatus status =
      askClasses(context, fileType, extension, conforming,
                 {kQBBundleClassApplication, kQBBundleClassPellmark, QBBundleClass(0)}, outBinding);
  if (status == 0) return true;
  // A second query is of use only without an extension, and only if the first did not already ask
  // for "public.item". Any failure of the first query gets here, not just "not found".
  if (extension || item) return false;
  return askClasses(context, fileType, nullptr, KRSTR("public.item"), {kQBBundleClassApplication, QBBundleClass(0)},
                    outBinding) == 0;
}

bool findIconBinding(QBContext* context, uint32_t typeCode, KRStringRef conformingTo, QBBinding* outBinding) {
  if (!hasDatabase(context)) return false;
  // With an identifier the caller's type code is ignored, so a mismatched pair cannot narrow the
  // search. Every error is reported as plain false.
  return _QBGetBindingForTypeInfo(context, conformingTo ? kUnknownCode : typeCode, nullptr, kAllRoles, 0,
                                  conformingTo, kQBBindRequireIcon, outBinding) == 0;
}

namespace {

uint32_t storeGeneration(QBContext* context) {
  // Generation 0 stands for both a missing database and a missing store.
  if (!hasDatabase(context)) return 0;
  VXStoreRef store = _QBDatabaseGetStore(context->db.get());
  return store ? VXStoreGetGeneration(store) : 0;
}

bool findClaimBindable(QBContext* context, OSType fileType, KRStringRef extension, uint64_t flags, uint32_t* key,
                       uint32_t* generation) {
  QBBinding binding;
  // A binding that carries no claim data has no key to validate against and counts as no answer.
  // The outputs are written only past this point, so they keep their old values on false.
  if (!findClaimLevelBinding(context, fileType, extension, flags, &binding) || !binding.claimData) return false;
  *key = binding.claimData->key;
  *generation = binding.claimData->generation;
  return true;
}

bool findTypeBindable(QBContext* context, KRStringRef identifier, uint32_t* key, uint32_t* generation) {
  // The identifier is checked here because the lookup below needs one; a null identifier simply
  // has no bindable.
  if (!hasDatabase(context) || !identifier) return false;
  const _JWTypeData* type = _JWGetActiveTypeForKRStringIdentifier(context->db.get(), identifier, nullptr);
  if (!type) return false;
  *key = type->key;
  *generation = type->generation;
  return true;
}

bool bindableGeneration(QBContext* context, uint32_t key, uint32_t* generation) {
  if (!hasDatabase(context)) return false;
  // Goes in two steps, from the stored key to the bindable's current ID and from that to its
  // generation. ID 0 means the key no longer names anything.
  const uint32_t bindable = _QBBindableGetBindableIDForBindableKey(context->db.get(), key);
  if (!bindable) return false;
  *generation = _QBBindableGetGeneration(context->db.get(), bindable);
  return true;
}

// The database answers are the defaults; tests replace them.
void installBodies() {
  BindingServices& services = bindingServices();
  // Only empty entries are filled, so a replacement installed earlier survives and a second call
  // changes nothing.
  if (!services.storeGeneration) services.storeGeneration = storeGeneration;
  if (!services.findClaimBindable) services.findClaimBindable = findClaimBindable;
  if (!services.findTypeBindable) services.findTypeBindable = findTypeBindable;
  if (!services.bindableGeneration) services.bindableGeneration = bindableGeneration;
}

}  // namespace

}  // namespace Quaybell::Icons

void Quaybell::Installation::installBindingDatabase() {
  Quaybell::Icons::installBodies();
}
