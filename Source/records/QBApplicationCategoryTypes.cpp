// The category types of an application: its category identifiers (the
// node's attribute, else the unit's two) as objects of the platform's
// type-identifier class.
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "tables/QBURLPropertyServices.h"

using namespace Quaybell;

namespace {
constexpr OSStatus kPOSIXFunctionNotImplemented = 100000 + 78;  // ENOSYS as the status of a POSIX number
constexpr int64_t kNoTypeForIdentifier = 2;
}  // namespace

kr::Ref<KRArrayRef> QBApplicationRecord::categoryTypesWithError(kr::Ref<const RZError>* error) const {
  KRArrayRef read = nullptr;
  // The lambda supplies the fallback identifiers. It returns an owned copy because the reference
  // from _defaultCategoryTypeIdentifiers() is a temporary that ends with the statement.
  const OSStatus status = _QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(
      _node(), &read, [this](FSNode*, kr::Ref<const RZError>*) -> KRArrayRef {
        return KRArrayCreateCopy(nullptr, _defaultCategoryTypeIdentifiers().get());
      });
  // Adopted before the status check, so an array handed back along with a failure is released too.
  kr::Ref<KRArrayRef> identifiers = kr::adopt(read);
  if (status != 0) {
    _QBGetRZErrorFromOSStatus(status, error);
    return nullptr;
  }
  const URLPropertyServices::TypeWithIdentifier typeWithIdentifier = urlPropertyServices()._QBGetJWTypeClass();
  // The type class may be unavailable; the request then fails with status 100078 (100000 + 78),
  // even if there are no identifiers to convert.
  if (!typeWithIdentifier) {
    _QBGetRZErrorFromOSStatus(kPOSIXFunctionNotImplemented, error);
    return nullptr;
  }
  // Having no identifiers is not a failure: the count is 0 and the result an empty array.
  const KRIndex count = identifiers ? KRArrayGetCount(identifiers.get()) : 0;
  kr::Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, count, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0; i < count; ++i) {
    kr::Ref<const kr::Object> type =
        typeWithIdentifier(static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers.get(), i)));
    // One identifier without a type fails the whole request, so the caller gets no partial list.
    if (!type) {
      if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, kNoTypeForIdentifier, nullptr);
      return nullptr;
    }
    KRArrayAppendValue(types.get(), type.get());
  }
  return kr::adopt(KRArrayCreateCopy(nullptr, types.get()));
}
