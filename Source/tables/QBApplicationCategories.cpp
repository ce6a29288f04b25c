// QBApplicationCategories.cpp — valid application categories, the
// categories of an application and setting them.
#include "Quaybell/tables/QBApplicationCategories.h"

#include "Dispatch/Locks.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSession.h"
#include "VXStore/VXString.h"
#include "base/QBAssertions.h"
#include "base/QBServiceReplies.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "Quaybell/base/QBDefaults.h"
#include "database/QBContextErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

#include <cstring>
#include <mutex>
#include <vector>
#include "tables/QBBodies.h"

namespace {

// The attribute holds a binary property list: a dictionary with the category array under
// kCategoriesListKey. _QBSetApplicationCategoriesForURL writes that shape and
// categoriesFromAttribute reads it, so a change to either name or to the nesting has to reach
// both, and attributes already on disk would stop being read.
constexpr const char* kCategoriesAttribute = "app_categories";
constexpr const char* kCategoriesListKey = "Categories";
constexpr uint32_t kFindOrRegisterOptions = 0x2000000;

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// The process's one cache of valid categories. A null set means "not known yet" and makes the next
// _QBGetValidApplicationCategoryTypeSet try again; an empty set is a real answer, is kept, and
// makes keepValid drop whatever it is given.
struct ValidSet {
  // Guards set; held while it is built from a database context (opening one included), never
  // while the daemon is asked.
  dispatch::UnfairLock lock;
  kr::Ref<KRSetRef> set QB_GUARDED_BY(lock);  // categoryTypeSet, never freed once built
};
// Allocated on first use and not deleted, so the lock and the set stay usable while static objects
// are destroyed at exit. The static initialiser makes the first call thread-safe.
ValidSet& validSet() {
  static ValidSet* s = new ValidSet();
  return *s;
}

const kr::Object* object(KRTypeRef value) { return static_cast<const kr::Object*>(value); }

// -43 when the node's application flag cannot be read, -10810 when it is
// not set, else 0.
QB_NODISCARD OSStatus checkIsApplication(const FSNode* node) {
  kr::Ref<const kr::Object> value;
  if (!node->getResourceValue(&value, kKRURLIsApplicationKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                              nullptr))
    return kQBFileNotFoundErr;
  // Compared by identity, so a null value, false and a value of another kind all end as
  // kQBUnknownError; kQBFileNotFoundErr is kept for a read that failed.
  return value.get() == object(kKRBooleanTrue) ? 0 : kQBUnknownError;
}

// The attribute's categories, when it holds a dictionary whose "Categories"
// is an array of strings only.
kr::Ref<KRArrayRef> categoriesFromAttribute(const FSNode* node) {
  kr::Ref<KRDataRef> data = node->extendedAttributeWithName(kr::constantString(kCategoriesAttribute), 1, nullptr);
  if (!data) return nullptr;
  kr::Ref<const kr::Object> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // The bytes come from the file and may hold anything, so types are checked before the casts.
  // Each refusal answers null, which the caller treats like a missing attribute: it then asks the
  // default provider instead of failing.
  if (!plist || plist->typeID() != KRDictionaryGetTypeID()) return nullptr;
  KRTypeRef list = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())),
                                        kr::constantString(kCategoriesListKey));
  if (!list || KRGetTypeID(list) != KRArrayGetTypeID()) return nullptr;
  KRArrayRef array = static_cast<KRArrayRef>(list);
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    // One element that is not a string discards the whole list. An empty array passes and counts
    // as an answer, so the provider is not asked for it.
    if (!element || KRGetTypeID(element) != KRStringGetTypeID()) return nullptr;
  }
  // The array belongs to the property list, which is released on return; the result therefore
  // takes its own reference.
  return kr::Ref<KRArrayRef>(array);
}

// The array without the elements outside the valid set, scanned from the
// last; copied only when something is dropped.
kr::Ref<KRArrayRef> keepValid(kr::Ref<KRArrayRef> categories, KRSetRef valid) {
  // Without a valid set there is nothing to judge by, so the categories pass unfiltered.
  if (!valid || KRArrayGetCount(categories.get()) == 0) return categories;
  kr::Ref<KRMutableArrayRef> copy;
  // Going backwards keeps the indexes still to be visited equal in the original and the copy. With
  // [a, x, b, y] and only a and b valid, indexes 3 and 1 are removed, leaving [a, b]; going
  // forwards, removing index 1 would shift y from 3 to 2 and the later removal would miss it.
  for (KRIndex i = KRArrayGetCount(categories.get()) - 1; i >= 0; --i) {
    if (KRSetContainsValue(valid, KRArrayGetValueAtIndex(categories.get(), i))) continue;
    if (!copy) copy = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, categories.get()));
    KRArrayRemoveValueAtIndex(copy.get(), i);
  }
  if (!copy) return categories;
  return kr::adopt(KRArrayCreateCopy(nullptr, copy.get()));
}

constexpr const char* kGetApplicationCategoryIdentifiersSet = "getApplicationCategoryIdentifiersSetWithCompletionHandler:";

// The daemon's side: its valid set (none when it has none yet).
void getApplicationCategoryIdentifiersSet(Quaybell::MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments,
                                          RZDWQReply reply) {
  // The cache owns the set, so the reply takes a reference of its own. A null set goes out with a
  // null error, and askDaemonForCategories then treats the reply as no answer.
  reply({kr::Ref<const kr::Object>(rz::object(_QBGetValidApplicationCategoryTypeSet())), nullptr});
}

void installBodies() {
  using namespace Quaybell::Classes;
  // Registered under the same constant the client calls with, so the two sides cannot come to
  // differ in the name.
  Quaybell::MapDB::readServiceTable().add({kGetApplicationCategoryIdentifiersSet,
                                           {},
                                           {set, error},
                                           &getApplicationCategoryIdentifiersSet,
                                           false,
                                           {},
                                           {{0, {set, string}}}});
}

// The daemon's valid set, copied into a set compared without case; null
// when there is no daemon to ask or its answer is not a set of strings.
kr::Ref<KRSetRef> askDaemonForCategories() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The daemon would be asking itself here, so it gets null at once, without the error log below.
  if (defaults->isServer() || !defaults->hasServer()) return nullptr;
  Quaybell::MapDB::ReadClient& client = Quaybell::MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  if (!connection) return nullptr;
  kr::Ref<const RZError> error;
  // The callbacks fill both locals by reference before the synchronous call returns. answer is set
  // as the last step of the reply block, so it stays null unless the whole reply was accepted.
  kr::Ref<KRSetRef> answer;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
  proxy->call(kGetApplicationCategoryIdentifiersSet, {}, [&](RZDWQArguments arguments) {
    if (const RZError* failed = Quaybell::replyError(arguments)) error = kr::Ref<const RZError>(failed);
    const KRSetRef given = Quaybell::argumentAt<KRSetRef>(arguments, 0);
    if (!given) return;
    std::vector<const void*> members(size_t(KRSetGetCount(given)));
    // An empty vector may have a null data pointer, so it is not handed over.
    if (!members.empty()) KRSetGetValues(given, members.data());
    // The received set need not compare without case. Adding its members to a set with these
    // callbacks makes later look-ups ignore case, and merges members that differ in case alone.
    kr::Ref<KRMutableSetRef> copy = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
    for (const void* member : members) {
      // A member of another type refuses the whole reply: answer stays null and the failure is
      // logged.
      if (!member || KRGetTypeID(member) != KRStringGetTypeID()) return;
      KRSetAddValue(copy.get(), member);
    }
    answer = kr::adopt(KRSetCreateCopy(nullptr, copy.get()));
  });
  if (!answer) {
    QB_LOG_ERROR(log(), "%{public}s: unable to get categories from the daemon: %{public}@",
                 "KRSetRef _QBGetValidApplicationCategoryTypeSet()", error.get());
    // The connection is dropped only when the error says it is invalid; after other failures the
    // client keeps it.
    if (Quaybell::Database::errorIs(error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid))
      client.dropConnection(connection.get());
  }
  return answer;
}

}  // namespace

namespace Quaybell::ApplicationCategories {

// Finds the app category type, walks the types that conform to it and collects their identifiers.
// The caller owns the result. Null means that there was no database or no such active type, and
// leaves the cache open for another try.
KRSetRef copyValidCategorySet(QBContext* context) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  if (!db) return nullptr;
  const TypeServices& types = typeServices();
  VXStoreUnitID appCategory = 0;
  types._JWGetActiveTypeForKRStringIdentifier(db, kr::constantString(TypeServices::kAppCategoryIdentifier),
                                             &appCategory);
  if (!appCategory) {
    QB_LOG_DEFAULT(log(), "%{public}s: unable to get info for type \"%{public}@\"",
                   "KRSetRef _QBGetValidApplicationCategoryTypeSet()",
                   kr::constantString(TypeServices::kAppCategoryIdentifier));
    return nullptr;
  }
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
  if (!set) raiseAssertionFailure(__PRETTY_FUNCTION__, "QBCore", "Failed to allocate KRMutableSet for category types.");
  types._JWTypeSearchConformingTypesWithBlock(db, appCategory, -1, 0, [&](VXStoreUnitID, const void* typeData, bool*) {
    if (!typeData) return;
    uint32_t flags = 0, identifier = 0;
    // The type is raw bytes read at fixed offsets; memcpy asks nothing of their alignment.
    std::memcpy(&flags, static_cast<const char*>(typeData) + TypeServices::kFlagsOffset, sizeof flags);
    std::memcpy(&identifier, static_cast<const char*>(typeData) + TypeServices::kIdentifierOffset, sizeof identifier);
    // A conforming type without the core flag does not become a valid category.
    if (!(flags & TypeServices::kFlagCore)) return;
    kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(db->store(), identifier));
    if (text) KRSetAddValue(set.get(), text.get());
  });
  // The parent type is a grouping, not a category an application can have, so it is taken out in
  // case the walk reported it.
  KRSetRemoveValue(set.get(), kr::constantString(TypeServices::kAppCategoryIdentifier));
  return KRSetCreateCopy(nullptr, set.get());
}

// Takes its own reference, so the caller keeps its own. Passing null empties the cache, and the
// next _QBGetValidApplicationCategoryTypeSet builds the set or asks the daemon again.
void replaceValidCategorySet(KRSetRef set) {
  ValidSet& s = validSet();
  dispatch::UnfairLock::Guard guard(s.lock);
  s.set = kr::Ref<KRSetRef>(set);
}

}  // namespace Quaybell::ApplicationCategories

using namespace Quaybell;

// The result belongs to the cache and must not be released by the caller. It is null when the
// database cannot be opened or the daemon gives no usable answer; such a failure is not
// remembered.
KRSetRef _QBGetValidApplicationCategoryTypeSet(void) {
  ValidSet& s = validSet();
  {
    dispatch::UnfairLock::Guard guard(s.lock);
    if (s.set) return s.set.get();
    // Building under the lock makes concurrent callers wait, so that the set is built once.
    if (_QBCurrentProcessMayMapDatabase()) {
      Database::Context context;
      QBContext* opened = context;
      if (!opened) {
        QB_LOG_ERROR(log(), "%{public}s: unable to get categories: %{public}@",
                     "KRSetRef _QBGetValidApplicationCategoryTypeSet()", context.error());
        return nullptr;
      }
      s.set = kr::adopt(ApplicationCategories::copyValidCategorySet(opened));
      return s.set.get();
    }
  }
  // A process that may not map the database has the daemon's set. The lock
  // is not held while the daemon is asked; the first answer kept is the
  // process's set.
  kr::Ref<KRSetRef> answered = askDaemonForCategories();
  dispatch::UnfairLock::Guard guard(s.lock);
  // Several threads may have asked the daemon at once. The later ones find the set in place and
  // drop their answers, so all of them return the same pointer.
  if (!s.set) s.set = std::move(answered);
  return s.set.get();
}

// Answers 0 even when no valid set is known; the array is then empty. The caller owns the array.
OSStatus _QBCopyValidApplicationCategories(KRArrayRef* outCategories) {
  KRSetRef set = _QBGetValidApplicationCategoryTypeSet();
  kr::Ref<KRMutableArrayRef> array =
      kr::adopt(KRArrayCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringArrayCallBacks));
  if (set)
    KRSetApplyFunction(set, [](const void* value, void* into) {
      // A lambda that captures nothing converts to the plain function pointer needed here, so the
      // array travels through the context argument.
      KRArrayAppendValue(static_cast<KRMutableArrayRef>(into), value);
    }, array.get());
  if (outCategories) *outCategories = KRArrayCreateCopy(nullptr, array.get());
  return 0;
}

OSStatus _QBCopyDefaultApplicationCategories(FSNode* node, QBContext* context, uint32_t options,
                                             KRArrayRef* outCategories) {
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status =
      registrationServices()._QBFindOrRegisterBundleNode(context, node, 0, options, nullptr, &unit, &data);
  if (status != 0) return status;
  // A status of 0 does not yet prove that there is bundle data, and the strings below are read
  // from the context's store, so both are checked.
  if (!data || !context || !context->db) return kQBUnknownError;
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 2, &kKRTypeArrayCallBacks));
  // The primary category comes first. A zero string is skipped: with a categoryType of 0 and a
  // secondaryCategoryType of 57 the array has one element, and with both 0 it is empty, still with
  // status 0.
  for (VXStringID string : {data->categoryType, data->secondaryCategoryType}) {
    if (!string) continue;
    kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(context->db->store(), string));
    if (text) KRArrayAppendValue(array.get(), text.get());
  }
  if (outCategories) *outCategories = KRArrayCreateCopy(nullptr, array.get());
  return 0;
}

OSStatus _QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(FSNode* node, KRArrayRef* outCategories,
                                                                          const QBCategoryIdentifierProvider& provider) {
  if (!node) return kQBParamErr;
  if (const OSStatus status = checkIsApplication(node); status != 0) return status;
  kr::Ref<KRArrayRef> categories = categoriesFromAttribute(node);
  if (!categories) {
    kr::Ref<const RZError> error;
    // The provider hands over an owned array, adopted here. An empty provider counts as one that
    // answered null without an error, which gives kQBUnknownError.
    categories = kr::adopt(provider ? provider(node, &error) : nullptr);
    if (!categories) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
  }
  // The filter covers both sources, the attribute and the provider.
  categories = keepValid(std::move(categories), _QBGetValidApplicationCategoryTypeSet());
  // The reference passes to the caller; without outCategories it is released on return.
  if (outCategories) *outCategories = categories.leak();
  return 0;
}

OSStatus _QBCopyApplicationCategoriesForNode(FSNode* node, QBContext* context, uint32_t options,
                                             KRArrayRef* outCategories) {
  return _QBCopyApplicationCategoriesForNodeWithDefaultIdentifierProvider(
      node, outCategories, [context, options](FSNode* n, kr::Ref<const RZError>* outError) -> KRArrayRef {
        KRArrayRef categories = nullptr;
        const OSStatus status = _QBCopyDefaultApplicationCategories(n, context, options, &categories);
        if (status == 0) return categories;
        // A provider can report failure only as an error, so the status is wrapped here and the
        // calling function turns it back into a status.
        if (outError) *outError = makeRZError(RZOSStatusErrorDomain, status, "_QBCopyApplicationCategoriesForNode", __LINE__);
        return nullptr;
      });
}

OSStatus _QBCopyApplicationCategories(KRURLRef url, KRArrayRef* outCategories) {
  FSNode* node = nullptr;
  if (const OSStatus status = FSNodeCreateWithURL(url, 0, &node); status != 0) return status;
  kr::Ref<FSNode> owned = kr::adopt(node);
  // opened points into context, which therefore has to live until the call below returns.
  Database::Context context;
  QBContext* opened = context;
  if (!opened) return context.status();
  return _QBCopyApplicationCategoriesForNode(owned.get(), opened, kFindOrRegisterOptions, outCategories);
}

OSStatus _QBSetApplicationCategoriesForURL(KRURLRef url, KRTypeRef categories) {
  // kKRNull and an empty array both ask for no categories of one's own; a null pointer is an
  // argument error.
  const bool isNull = categories == static_cast<KRTypeRef>(kKRNull);
  if (!categories || (!isNull && KRGetTypeID(categories) != KRArrayGetTypeID())) return kQBWrongValueKindErr;
  FSNode* made = nullptr;
  if (const OSStatus status = FSNodeCreateWithURL(url, 0, &made); status != 0) return status;
  kr::Ref<FSNode> node = kr::adopt(made);
  if (const OSStatus status = checkIsApplication(node.get()); status != 0) return status;
  kr::Ref<KRDataRef> value;
  // For kKRNull or an empty array value stays null, and that null goes to setExtendedAttribute in
  // place of data. Elements are stored as given; the valid set is applied when they are read back.
  if (!isNull && KRArrayGetCount(static_cast<KRArrayRef>(categories)) > 0) {
    kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (!dictionary) return kQBWrongValueKindErr;
    KRDictionarySetValue(dictionary.get(), kr::constantString(kCategoriesListKey), categories);
    value = kr::adopt(KRPropertyListCreateData(nullptr, object(dictionary.get()), kKRPropertyListBinaryFormat_v1_0, 0,
                                               nullptr));
    if (!value) return kQBWrongValueKindErr;
  }
  kr::Ref<const RZError> error;
  if (!node->setExtendedAttribute(value.get(), kr::constantString(kCategoriesAttribute), 1, &error))
    return _QBGetOSStatusFromRZError(error.get());
  return 0;
}

OSStatus _QBSetApplicationCategories(KRURLRef url, KRTypeRef categories) {
  return _QBSetApplicationCategoriesForURL(url, categories);
}

void Quaybell::Installation::installApplicationCategories() {
  ::installBodies();
}
