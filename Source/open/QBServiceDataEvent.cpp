// The service data event: choosing a service for each item and offering the
// item through the application's service provider.
#include "Quaybell/open/QBServiceDataEvent.h"

#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPasteboard.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "open/QBOrvaneEventsLibrary.h"
#include "open/QBServiceDataItems.h"
#include "tables/QBService.h"

namespace Quaybell::ServiceData {

namespace {

constexpr DescType kJWXContainerType = OV_FOURCC('j', 'w', 'x', 'c');
constexpr OSStatus kEventNotHandled = kQBEventNotHandledErr;
constexpr OSStatus kMemoryFull = kQBOutOfMemoryErr;

// Null counts as not a string, so the result of a look-up can be passed in unchecked.
bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

kr::Ref<KRStringRef> copyString(VXStoreRef store, VXStringID id) {
  return id ? kr::adopt(_VXStringCopyKRString(store, id)) : nullptr;
}

// The item's bytes, or null when the library cannot say their size or they
// are too many.
kr::Ref<KRDataRef> itemBytes(const OVDesc* item) {
  // The limit is 16 * 1024 * 1024 = 16777216 bytes, and an item of exactly that size still passes.
  // The check comes before the buffer is allocated.
  const OVSize size = OVGetDescDataSize(item);
  if (size < 0 || size_t(size) > kMaxItemSize) return nullptr;  // a status is never a length
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A size of 0 skips the copy and goes on to create data of length 0 instead of failing the item.
  if (size > 0 && OVGetDescData(item, bytes.data(), size) != 0) return nullptr;
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
}

// The type identifier and data of one item, or the item's status.
QB_NODISCARD OSStatus readItem(const OVDesc* item, const TypeQuestions& types, kr::Ref<KRStringRef>* type, kr::Ref<KRDataRef>* data) {
  if (item->descriptorType == kJWXContainerType) {
    QB_LOG_DEBUG(*_QBOpenLog(), "Processing data for 'ocon' whose JWX has no OSType tags.");
    kr::Ref<KRDataRef> bytes = itemBytes(item);
    if (!bytes) return kMemoryFull;
    kr::Ref<KRTypeRef> plist = kr::adopt(
        KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
    if (!plist) return _QBGetOSStatusFromRZError(nullptr);
    if (KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return kQBEventWrongDataTypeErr;
    auto dictionary = static_cast<KRDictionaryRef>(plist.get());
    KRTypeRef jwx = KRDictionaryGetValue(dictionary, KRSTR("jwx"));
    KRTypeRef bytesValue = KRDictionaryGetValue(dictionary, KRSTR("data"));
    if (!isString(jwx) || !bytesValue || KRGetTypeID(bytesValue) != KRDataGetTypeID()) return kQBEventDescriptorNotFoundErr;
    *type = kr::Ref<KRStringRef>(static_cast<KRStringRef>(jwx));
    *data = kr::Ref<KRDataRef>(static_cast<KRDataRef>(bytesValue));
  } else {
    *type = types.identifierForOSType ? types.identifierForOSType(item->descriptorType) : nullptr;
    *data = itemBytes(item);
  }
  return *type && *data ? 0 : kMemoryFull;
}

using Entries = std::vector<std::pair<kr::Ref<KRStringRef>, uint32_t>>;

// The service of the first entry that passes, or 0.
template <class Test>
uint32_t firstOf(const Entries& entries, Test test) {
  // The order of the entries decides: when several pass, the first one wins, even if a later one
  // would be a closer match.
  for (const auto& [name, id] : entries)
    if (name && test(name.get())) return id;
  return 0;
}

// Tries three rounds and stops at the first hit: type conformance, shared pasteboard tags, then
// other text encodings. Say the item is "public.utf16-external-plain-text" and service 7 lists
// just "public.utf8-plain-text": if the type neither conforms to that nor has a listed tag, the
// third round returns 7. A result of 0 means no service.
uint32_t chooseService(KRStringRef type, const Services& services, const TypeQuestions& types) {
  if (uint32_t id = firstOf(services.typeIdentifiers, [&](KRStringRef a) { return types.conformsTo(type, a); }))
    return id;
  std::vector<kr::Ref<KRStringRef>> tags = types.pasteboardTypesOf ? types.pasteboardTypesOf(type) : decltype(tags)();
  // Services are the outer loop and tags the inner one, so the order of the services outranks the
  // order of the tags.
  if (uint32_t id = firstOf(services.pasteboardTypes, [&](KRStringRef b) {
        for (const auto& tag : tags)
          if (KREqual(tag.get(), b)) return true;
        return false;
      }))
    return id;
  // Text of one encoding goes to a service that takes another.
  auto equalToAny = [&](std::initializer_list<const char*> names) {
    // The returned test holds a view of the names, not a copy. It must be used within the
    // expression that creates it, as the calls below do by passing it straight to firstOf.
    return [&types, names](KRStringRef a) {
      for (const char* name : names)
        if (types.equal(a, kr::constantString(name))) return true;
      return false;
    };
  };
  auto stringPasteboard = [&](KRStringRef b) { return KREqual(b, KRSTR("RZStringPboardType")); };
  if (types.equal(type, KRSTR("public.utf16-external-plain-text"))) {
    if (uint32_t id = firstOf(services.typeIdentifiers, equalToAny({"public.utf8-plain-text", "public.utf16-plain-text"})))
      return id;
    return firstOf(services.pasteboardTypes, stringPasteboard);
  }
  if (types.equal(type, KRSTR("public.utf16-plain-text"))) {
    if (uint32_t id =
            firstOf(services.typeIdentifiers, equalToAny({"public.utf8-plain-text", "public.utf16-external-plain-text"})))
      return id;
    return firstOf(services.pasteboardTypes, stringPasteboard);
  }
  // Unlike the two UTF-16 cases, this one doesn't fall back to the string pasteboard type.
  if (types.equal(type, KRSTR("public.utf8-plain-text")))
    return firstOf(services.typeIdentifiers, equalToAny({"public.utf16-plain-text", "public.utf16-external-plain-text"}));
  return 0;
}

// For example, "Mail/Send", "send" and "NO" become "Mail/Send$$send$$NO". The parts must not be
// null.
kr::Ref<KRStringRef> joined(std::initializer_list<KRStringRef> parts) {
  std::string out;
  for (KRStringRef part : parts) {
    if (!out.empty()) out += "$$";
    out += kr::utf8(part);
  }
  return kr::makeString(out);
}

}  // namespace

OSStatus handleItems(const OrvaneEvent* event, KRServiceProviderFunction provider, const Services& services,
                     const TypeQuestions& types, const SenderName& senderName) {
  OVDescList list{};
  OVInitializeDesc(&list);
  if (OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeList, &list) != 0) return kEventNotHandled;
  // One pasteboard serves the whole walk. The provider receives its name and not the reference, so
  // without a name there is no way to offer an item.
  KRPasteboardRef pasteboard = KRPasteboardCreateUnique();
  kr::Ref<KRStringRef> pasteboardName = pasteboard ? kr::adopt(KRPasteboardCopyName(pasteboard)) : nullptr;
  if (!pasteboard || !pasteboardName) {
    KRPasteboardRelease(pasteboard);
    OVDisposeDesc(&list);
    return kEventNotHandled;
  }
  // Set by the first item the provider takes and not reset, so a later refusal doesn't undo it.
  bool handled = false;
  const OSStatus status = _QBEnumerateOVDescList(&list, kOVTypeWildCard, [&](const OVDesc* item, long) -> OSStatus {
    kr::Ref<KRStringRef> type;
    kr::Ref<KRDataRef> data;
    if (OSStatus itemStatus = readItem(item, types, &type, &data)) return itemStatus;
    const uint32_t serviceID = chooseService(type.get(), services, types);
    // An item that no service wants is not an error, so it reports 0 like an item that was
    // offered.
    if (serviceID == 0) return 0;
    std::optional<ServiceStrings> service = services.read ? services.read(serviceID) : std::nullopt;
    if (!service || !service->message) return 0;
    kr::Ref<KRStringRef> message;
    if (service->menuItem) {
      // With either restriction bit set, the message must carry the sender's name. If the name
      // can't be found, the message stays null and the item is not offered, rather than being
      // offered without its restriction.
      if (service->flags & 0x3) {
        kr::Ref<KRStringRef> name = senderName ? senderName(event) : nullptr;
        if (name) message = joined({service->menuItem.get(), service->message.get(), KRSTR("YES"), name.get()});
      } else {
        message = joined({service->menuItem.get(), service->message.get(), KRSTR("NO")});
      }
    }
    // A new generation begins before the item's data is set, so the pasteboard is prepared afresh
    // for each offer. The provider is called only if the message exists and the data was stored.
    if (KRPasteboardBeginGeneration(pasteboard) == 0 && message &&
        KRPasteboardSetData(pasteboard, 1, type.get(), data.get(), 0) == 0) {
      KRTypeRef result = nullptr;
      if (provider(0, message.get(), pasteboardName.get(), service->userData.get(), 0, &result)) handled = true;
      // The provider may set a result whether or not it takes the item, so the release doesn't
      // depend on its answer.
      if (result) KRRelease(result);
    }
    return 0;
  });
  KRPasteboardRelease(pasteboard);
  OVDisposeDesc(&list);
  // Once an item was taken, the walk's own status is returned, which can still be an error from
  // another item.
  return handled ? status : kEventNotHandled;
}

// The send types of the bundle's services that take data and return none.
Services collectServices(_QBDatabase* db, const QBBundleData* bundle) {
  Services services;
  VXStoreRef store = db->store();
  const QBSchema* schema = db->schema();
  const VXStringID typeClass = schema->bindingMaps[kQBBindingMapJWX].bindingClass;
  const VXStringID pasteboardClass = schema->bindingMaps[kQBBindingMapRZPasteboard].bindingClass;
  const uint32_t count = bundle->services ? _VXArrayGetCount(store, bundle->services) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = _VXArrayGetValueAtIndex(store, bundle->services, i);
    const Service* service = Service::Get(db, id);
    if (!service || !service->sendTypes || service->returnTypes) continue;
    // The same send types are read once per class, so one service can appear in both lists under
    // the same ID.
    for (const auto& listOfClass : {std::pair{typeClass, &services.typeIdentifiers},
                                    std::pair{pasteboardClass, &services.pasteboardTypes}}) {
      auto* entries = listOfClass.second;
      _QBBindingListEnumerateEntryWithClass(db, service->sendTypes, listOfClass.first, [&](VXStringID, VXStringID binding, bool*) {
        if (kr::Ref<KRStringRef> name = copyString(store, binding)) entries->emplace_back(std::move(name), id);
      });
    }
  }
  // The strings are copied when a service has been chosen, not for the whole list. The closure
  // needs the database to be open at that time.
  services.read = [db](uint32_t id) -> std::optional<ServiceStrings> {
    const Service* service = Service::Get(db, id);
    if (!service) return std::nullopt;
    VXStoreRef store = db->store();
    return ServiceStrings{copyString(store, service->message), copyString(store, service->userData),
                          copyString(store, service->menuItem), service->flags};
  };
  return services;
}

}  // namespace Quaybell::ServiceData

namespace {

using namespace Quaybell::ServiceData;

// The sender's display name: its serial number from "addr", then the
// session's information.
kr::Ref<KRStringRef> senderDisplayName(const OrvaneEvent* event) {
  uint32_t halves[2] = {};
  DescType actual = 0;
  OVSize size = 0;
  // The attribute must fill both 32-bit halves, 8 bytes in all. Another size gives no name.
  if (OVGetAttributePtr(event, kOVAttrAddress, kOVTypeProcessSerialNumber, &actual, halves, sizeof halves, &size) != 0 ||
      size != OVSize(sizeof halves))
    return nullptr;
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, halves[0], halves[1]));
  if (!asn) return nullptr;
  kr::Ref<KRTypeRef> name = kr::adopt(_QBCopyApplicationInformationItem(-2, asn.get(), _kQBDisplayNameKey));
  if (!isString(name.get())) return nullptr;
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(name.get()));
}

TypeQuestions databaseTypes(_QBDatabase* db) {
  TypeQuestions types;
  types.conformsTo = [](KRStringRef a, KRStringRef b) { return JWTypeConformsTo(a, b) != 0; };
  types.equal = [](KRStringRef a, KRStringRef b) { return JWTypeEqual(a, b) != 0; };
  types.identifierForOSType = [](DescType code) -> kr::Ref<KRStringRef> {
    kr::Ref<KRStringRef> tag = kr::adopt(JWCreateStringForOSType(code));
    if (!tag) return nullptr;
    return kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassOSType, tag.get(), KRSTR("public.data")));
  };
  types.pasteboardTypesOf = [db](KRStringRef type) {
    std::vector<kr::Ref<KRStringRef>> out;
    // The tag look-up takes a set of identifiers, so the single type is wrapped in a set of one.
    const void* one[] = {type};
    kr::Ref<KRSetRef> identifiers = kr::adopt(KRSetCreate(nullptr, one, 1, &kKRTypeSetCallBacks));
    kr::Ref<KRMutableSetRef> tags = kr::adopt(_JWTypeSetCopyTagSet(db, identifiers.get(), kJWTagClassRZPboardType));
    if (!tags) return out;
    std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(tags.get())));
    KRSetGetValues(tags.get(), values.data());
    // The set of tags is released on return, so the strings kept in the result need references of
    // their own.
    for (const void* tag : values)
      if (isString(static_cast<KRTypeRef>(tag))) out.emplace_back(static_cast<KRStringRef>(tag));
    return out;
  };
  return types;
}

}  // namespace

OSErr _QBHandle_ocon_Event(const OrvaneEvent* event, OrvaneEvent*, void*) {
  KRServiceProviderFunction provider = KRServiceControllerGetRegisteredProvider(0);
  if (!provider) return kQBEventNotHandledErr;
  QBASNRef asn = _QBGetCurrentApplicationASN();
  kr::Ref<FSNode> node;
  if (!asn || _QBCopyNodeForProcessASN(asn, &node) != 0 || !node) return kQBEventNotHandledErr;
  QBContext context{};
  if (_QBContextInit(&context) != 0) return kQBEventNotHandledErr;
  QBBundleID unit = 0;
  const QBBundleData* bundle = nullptr;
  OSStatus status = kQBEventNotHandledErr;
  if (_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, 0x2000000, nullptr, &unit, &bundle) == 0 && bundle &&
      bundle->services) {
    Services services = Quaybell::ServiceData::collectServices(context.db.get(), bundle);
    status = handleItems(event, provider, services, databaseTypes(context.db.get()), &senderDisplayName);
  }
  _QBContextDestroy(&context);
  return OSErr(status);
}

void _QBInstall_ocon_EventHandler(void) {
  // The handler is installed only if the library's function can be found; otherwise the event
  // stays without this handler.
  if (!__KRLookupOrvaneEventsFunction("OVInstallEventHandler")) return;
  (void)OVInstallEventHandler(OV_FOURCC('a', 'e', 'v', 't'), OV_FOURCC('o', 'c', 'o', 'n'), &_QBHandle_ocon_Event, nullptr, true);
}
