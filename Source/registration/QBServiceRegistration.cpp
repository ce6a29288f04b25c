// Registering the menu services of a bundle.
#include "Quaybell/registration/QBServiceRegistration.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/types/JWTypeData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "registration/QBDeclarationValues.h"
#include "tables/QBService.h"

namespace {

using namespace Quaybell;

struct DenylistPair {
  KRStringRef bundleIdentifier;
  KRStringRef menuItem;
};
const DenylistPair kDenylist[] = {
    {KRSTR("com.orvane.Shellwright"), KRSTR("New Shell at Folder")},
    {KRSTR("com.orvane.Shellwright"), KRSTR("New Shell Tab at Folder")},
    {KRSTR("com.orvane.Scriptorium"), KRSTR("Run as Script")},
    {KRSTR("com.orvane.Scriptorium"), KRSTR("Get Result of Script")},
    {KRSTR("com.orvane.Notebinder"), KRSTR("Make New Note")},
    {KRSTR("com.orvane.Courier"), KRSTR("Send Selection")},
    {KRSTR("com.orvane.Wayfinder"), KRSTR("Reveal in Wayfinder")},
    {KRSTR("com.orvane.Glossary"), KRSTR("Look Up in Glossary")},
};

using Declarations::arrayValue;
using Declarations::dictionaryValue;
using Declarations::isOfType;
using Declarations::sameTextIgnoringCase;
using Declarations::textValue;

// The "default" text of the dictionary under key.
KRStringRef defaultText(KRDictionaryRef service, KRStringRef key) {
  return textValue(dictionaryValue(service, key), KRSTR("default"));
}

// "RZTimeout": the integer value of a text or a signed 32-bit number; -1 when
// absent, of another class or negative.
int32_t timeoutOf(KRDictionaryRef service) {
  KRTypeRef value = KRDictionaryGetValue(service, KRSTR("RZTimeout"));
  int32_t timeout = -1;
  if (isOfType(value, KRStringGetTypeID()))
    timeout = KRStringGetIntValue(static_cast<KRStringRef>(value));
  else if (isOfType(value, KRNumberGetTypeID()) &&
           !KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt32Type, &timeout))
    timeout = -1;
  return timeout < 0 ? -1 : timeout;
}

// The strings one service interns, released when the call is done with
// them (a stored unit holds its own references).
class InternedStrings {
 public:
  explicit InternedStrings(_QBDatabase* db) : db_(db) {}
  ~InternedStrings() {
    for (VXStringID string : strings_)
      if (string) (void)_VXStringRelease(_QBDatabaseGetStore(db_), string);
  }
  InternedStrings(const InternedStrings&) = delete;
  InternedStrings& operator=(const InternedStrings&) = delete;

  VXStringID intern(KRStringRef text) {
    const VXStringID string = text ? _QBDatabaseCreateStringForKRString(db_, text, false) : 0;
    strings_[count_++] = string;
    return string;
  }

 private:
  _QBDatabase* db_;
  VXStringID strings_[6] = {};
  unsigned count_ = 0;
};

// A type list of one service, built in the buffer, which it leaves empty.
struct TypeList {
  enum Outcome { kAbsent, kStored, kAbandoned } outcome = kAbsent;
  OSStatus status = 0;     // of the list's storage, for kStored and kAbandoned
  VXStoreUnitID list = 0;  // 0 when no type was given
};

// The list of the types under key: absent when the value is not an array;
// abandoned when a type does not fit the buffer (its status unchanged, 0) or
// the list cannot be stored (that status).
TypeList storeTypes(_QBDatabase* db, KRDictionaryRef service, KRStringRef key, QBBindingListBuffer* buffer) {
  TypeList result;
  KRArrayRef types = arrayValue(service, key);
  if (!types) return result;
  const QBSchema* schema = db->schema();
  const VXStringID typeClass = schema->bindingMaps[kQBBindingMapJWX].bindingClass;
  const VXStringID pasteboardClass = schema->bindingMaps[kQBBindingMapRZPasteboard].bindingClass;
  const KRIndex count = KRArrayGetCount(types);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(types, i);
    if (!isOfType(element, KRStringGetTypeID())) continue;
    KRStringRef type = static_cast<KRStringRef>(element);
    const bool declarable = _JWTypeIdentifierIsDeclarable(type);
    if (!_QBBindingListBufferAppendRZString(db, buffer, declarable ? typeClass : pasteboardClass, type, declarable)) {
      _QBBindingListBufferReset(db, buffer);
      result.outcome = TypeList::kAbandoned;
      return result;
    }
  }
  result.status = _QBBindingListCreate(db, buffer, &result.list);
  result.outcome = result.status == 0 ? TypeList::kStored : TypeList::kAbandoned;
  if (result.status) _QBBindingListBufferReset(db, buffer);
  return result;
}

}  // namespace

Boolean _QBServiceIsOnDenylist(KRStringRef bundleIdentifier, KRStringRef menuItem) {
  for (const DenylistPair& pair : kDenylist)
    if (sameTextIgnoringCase(bundleIdentifier, pair.bundleIdentifier) && sameTextIgnoringCase(menuItem, pair.menuItem))
      return true;
  return false;
}

OSStatus _QBRegisterServices(_QBDatabase* db, QBBundleID unit, QBBundleData* data, KRArrayRef services) {
  if (!services) return 0;
  if (!db || !data) return kQBParamErr;
  if (KRGetTypeID(services) != KRArrayGetTypeID()) return kQBDataErr;
  const KRIndex count = KRArrayGetCount(services);
  if (count == 0) return 0;

  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(db, &buffer);
  kr::Ref<KRStringRef> bundleIdentifier;
  bool identifierRead = false;
  OSStatus status = 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(services, i);
    if (!isOfType(element, KRDictionaryGetTypeID())) continue;
    KRDictionaryRef service = static_cast<KRDictionaryRef>(element);

    InternedStrings strings(db);
    const VXStringID delegate = strings.intern(textValue(service, KRSTR("_QBBundleLibraryDelegate")));
    const VXStringID port = strings.intern(textValue(service, KRSTR("RZPortName")));
    const VXStringID message = strings.intern(textValue(service, KRSTR("RZMessage")));
    KRStringRef menuItemText = defaultText(service, KRSTR("RZMenuItem"));
    const VXStringID menuItem = strings.intern(menuItemText);
    const VXStringID keyEquivalent = strings.intern(defaultText(service, KRSTR("RZKeyEquivalent")));
    const VXStringID userData = strings.intern(textValue(service, KRSTR("RZUserData")));

    uint8_t flags = 0;
    if (_QBGetBooleanFromDict(service, KRSTR("RZRestricted"))) {
      flags = Service::kFlagRestricted;
    } else if (menuItemText) {
      if (!identifierRead) {
        const QBBundleData* stored = _QBBundleGet(db, unit);
        if (stored && stored->base.exactIdentifier)
          bundleIdentifier = kr::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(db), stored->base.exactIdentifier));
        identifierRead = true;
      }
      if (_QBServiceIsOnDenylist(bundleIdentifier.get(), menuItemText)) flags = Service::kFlagRestrictedByDenyList;
    }
    const int32_t timeout = timeoutOf(service);

    // A list that was stored, or could not be, sets the status; a type that
    // does not fit abandons the service and leaves the status as it was.
    auto goesOn = [&status](const TypeList& list) {
      if (list.outcome == TypeList::kStored || list.status) status = list.status;
      return list.outcome != TypeList::kAbandoned;
    };
    const TypeList send = storeTypes(db, service, KRSTR("RZSendTypes"), &buffer);
    if (!goesOn(send)) continue;
    const TypeList give = storeTypes(db, service, KRSTR("RZReturnTypes"), &buffer);
    if (!goesOn(give)) {
      if (send.list) _QBBindingListDestroy(db, send.list);
      continue;
    }
    const VXStoreUnitID sendTypes = send.list, returnTypes = give.list;

    const VXStoreUnitID serviceUnit = Service::Add(db, unit, delegate, port, message, menuItem, keyEquivalent,
                                                   userData, timeout, sendTypes, returnTypes, flags);
    if (!serviceUnit) {
      // The unit takes over the lists only when it is stored.
      if (sendTypes) _QBBindingListDestroy(db, sendTypes);
      if (returnTypes) _QBBindingListDestroy(db, returnTypes);
      status = kQBDataErr;
      continue;
    }
    // A unit its bundle cannot list would outlive the bundle: it is removed again.
    if (_VXArrayAppendValue(_QBDatabaseGetStore(db), data->services, serviceUnit) != 0) {
      Service::Remove(db, serviceUnit);
      status = kQBDataErr;
    }
  }
  return status;
}
