// QBServiceDataItems.h — the item walk of the service data event, over the
// services of the application and the answers of the type database, both
// given by the caller (the handler reads them from the database; tests give
// small tables).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRServiceProviders.h"
#include "Kelvane/KRString.h"
#include "OrvaneEvent/OV.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

namespace Quaybell::ServiceData {

// What the walk reads of one service unit.
struct ServiceStrings {
  kr::Ref<KRStringRef> message, userData, menuItem;
  uint8_t flags = 0;  // the two restriction bits (0x3) ask for the sender's name
};

struct Services {
  // List A: type identifiers with their service IDs; list B: pasteboard type
  // names with theirs; in the services' order.
  std::vector<std::pair<kr::Ref<KRStringRef>, uint32_t>> typeIdentifiers, pasteboardTypes;
  std::function<std::optional<ServiceStrings>(uint32_t serviceID)> read;
};

struct TypeQuestions {
  std::function<bool(KRStringRef type, KRStringRef conformsTo)> conformsTo;
  std::function<bool(KRStringRef a, KRStringRef b)> equal;
  // The preferred identifier of an OSType tag, conforming to "public.data".
  std::function<kr::Ref<KRStringRef>(DescType code)> identifierForOSType;
  // The pasteboard-type tags of a type identifier.
  std::function<std::vector<kr::Ref<KRStringRef>>(KRStringRef type)> pasteboardTypesOf;
};

// The sender's display name from the event's "addr", or null.
using SenderName = std::function<kr::Ref<KRStringRef>(const OrvaneEvent* event)>;

// The services of the bundle that take data and return none, with their
// send types: type identifiers into list A, pasteboard types into list B.
Services collectServices(_QBDatabase* db, const QBBundleData* bundle);

// Steps from reading the direct object on: the handler's result.
QB_NODISCARD OSStatus handleItems(const OrvaneEvent* event, KRServiceProviderFunction provider, const Services& services,
                     const TypeQuestions& types, const SenderName& senderName);

inline constexpr size_t kMaxItemSize = 16 * 1024 * 1024;

}  // namespace Quaybell::ServiceData
