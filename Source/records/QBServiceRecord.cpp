// Service records: the properties read from a service unit, the key
// equivalent's parser, the declaring bundle (weak when the bundle handed the
// service out), detaching and copying.
#include "Quaybell/records/QBServiceRecord.h"

#include <chrono>
#include <memory>
#include <thread>

#include "OstrabaseIPC/KRServiceController.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "VXStore/VXString.h"
#include "records/QBRecordClassSupport.h"
#include "records/QBOpenServices.h"
#include "records/QBPasteboardServices.h"
#include "records/QBRecordFactories.h"
#include "tables/QBService.h"

// Presents one service unit of the store as a record. The getter of each stored property gives
// cachedProperty a selector and a loader; the loader finds the Service in the context's database
// and turns one field into a cached value, which the getter turns back into its typed form. The
// resolving table runs the same getters by selector. Invoking a service gathers its values inside
// one context block, then contacts the provider, opening the declaring bundle first when the
// provider cannot be reached.
QB_REGISTER_UNIT_RECORD_CLASS(QBServiceRecord, serviceTable)

using namespace Quaybell;
using Record::cachedAs;
using Record::cachedRecord;
using Record::toCached;
using Record::storeString;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

// Each selector is both the key its getter caches under and the key of its entry in
// _resolvingMethods, so the two must use the same constant. Detaching looks up kDeclaringBundle as
// well.
const RZSelector kMessage = RZSelector::named("message");
const RZSelector kPortName = RZSelector::named("portName");
const RZSelector kMenuItemTitle = RZSelector::named("localizedMenuItemTitle");
const RZSelector kSendTypes = RZSelector::named("sendTypeIdentifiers");
const RZSelector kReturnTypes = RZSelector::named("returnTypeIdentifiers");
const RZSelector kKeyEquivalent = RZSelector::named("keyEquivalent");
const RZSelector kModifierMask = RZSelector::named("keyEquivalentModifierMask");
const RZSelector kUserData = RZSelector::named("userData");
const RZSelector kTimeout = RZSelector::named("timeout");
const RZSelector kRawFlags = RZSelector::named("_rawFlags");
const RZSelector kDeclaringBundle = RZSelector::named("_declaringBundleRecord");

constexpr double kDefaultTimeout = 30.0;

using Value = kr::Ref<const kr::Object>;

// The service the record names, when the unit is there and is a service unit.
const Service* serviceOf(QBContext* context, VXStoreUnitID unit, const void* bytes) {
  // The bytes are tested only for null, as the sign that the unit was found; the typed pointer
  // comes from a lookup by unit ID. Loaders use it while they run and keep none.
  return bytes ? Service::Get(context->db.get(), unit) : nullptr;
}

kr::Ref<KRStringRef> stringOf(const Value& value) { return cachedAs<KRStringRef>(value, KRStringGetTypeID()); }

// The type identifiers of a binding list, in list order (empty without one).
Value typesOf(QBContext* context, VXStoreUnitID list) {
  // A type listed twice keeps its first place: A, B, A becomes A, B. List 0 skips the walk and
  // gives an empty set, not null.
  kr::Ref<KRMutableOrderedSetRef> made = kr::adopt(KROrderedSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  if (list)
    _QBEnumerateTypesInBindingList(context, list, nullptr, [&](KRStringRef type) {
      if (type) KROrderedSetAddValue(made.get(), type);
    });
  return toCached(kr::adopt(KROrderedSetCreateCopy(nullptr, made.get())));
}

kr::Ref<KROrderedSetRef> orderedSetOrEmpty(const Value& value) {
  kr::Ref<KROrderedSetRef> set = cachedAs<KROrderedSetRef>(value, KROrderedSetGetTypeID());
  return set ? set : kr::adopt(KROrderedSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

}  // namespace

kr::Ref<QBRecord> QBServiceRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBServiceRecord> made = kr::Ref<QBServiceRecord>::adopt(new QBServiceRecord(context, tableID(), unitID()));
  // The weak link is not stored in the unit, so it is carried over by hand; without it the copy's
  // _declaringBundleRecord would go on to look up a bundle record of its own.
  weakDeclaringBundleRecord_.copyTo(made->weakDeclaringBundleRecord_);
  return kr::Ref<QBRecord>(made.get());
}

// ---- The key equivalent ---------------------------------------------------------------------------

void QBServiceRecord::_getKeyEquivalent(UniChar* outKey, uint64_t* outModifiers, KRStringRef text) {
  UniChar key = 0;
  uint64_t modifiers = 0;
  // Marks add up until the first character that counts as a key, which ends the loop, so marks
  // after the key are ignored: "@~k" gives k with Command and Option, "k~" gives k alone. Null
  // text leaves both results 0.
  for (KRIndex i = 0, n = text ? KRStringGetLength(text) : 0; i < n && !key; ++i) {
    const UniChar c = KRStringGetCharacterAtIndex(text, i);
    switch (c) {
      case u'$': modifiers |= kQBServiceModifierShift; continue;
      case u'^': modifiers |= kQBServiceModifierControl; continue;
      case u'~': modifiers |= kQBServiceModifierOption; continue;
      case u'@': modifiers |= kQBServiceModifierCommand; continue;
      case u' ': continue;
      default: break;
    }
    // The C library's printable class of the default locale, decided here
    // without calling it on values it does not take: past ASCII nothing is
    // printable there, and such a character is the key.
    const bool printable = c >= 0x20 && c < 0x7F;
    // Control characters and 0x7F meet neither test and are passed over, and the scan goes on to
    // look for a later key.
    if (printable || c >= 0x80) key = c;
  }
  // A capital stands for Shift and its small letter: "^K" gives k with Control and Shift, the same
  // as "^$k". Only A to Z are folded; a capital such as É stays as it is and adds no Shift.
  if (key >= u'A' && key <= u'Z') {
    modifiers |= kQBServiceModifierShift;
    key = UniChar(key - u'A' + u'a');
  }
  if (outKey) *outKey = key;
  if (outModifiers) *outModifiers = modifiers;
}

// ---- Read from the unit ---------------------------------------------------------------------------

namespace {

// A string property of the service unit.
template <VXStringID Service::*Field>
Value serviceString(QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
  // The field is a template argument, so each instantiation is a plain function that
  // cachedProperty can take, and the title and key equivalent loaders can call it directly for the
  // stored text.
  const Service* service = serviceOf(context, unit, bytes);
  return service ? toCached(storeString(context, service->*Field)) : Value();
}

}  // namespace

kr::Ref<KRStringRef> QBServiceRecord::message() const {
  return stringOf(cachedProperty<Value>(kMessage, serviceString<&Service::message>));
}

// Comes from the unit's port field. Invoking the service does not use it: the provider is reached
// by the declaring bundle's exact identifier.
kr::Ref<KRStringRef> QBServiceRecord::portName() const {
  return stringOf(cachedProperty<Value>(kPortName, serviceString<&Service::port>));
}

kr::Ref<KRStringRef> QBServiceRecord::userData() const {
  return stringOf(cachedProperty<Value>(kUserData, serviceString<&Service::userData>));
}

kr::Ref<KRStringRef> QBServiceRecord::localizedMenuItemTitle() const {
  return stringOf(cachedProperty<Value>(
      kMenuItemTitle, [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) -> Value {
        kr::Ref<KRStringRef> title = stringOf(serviceString<&Service::menuItem>(context, table, unit, bytes));
        if (!title) return Value();
        // Only the first slash splits the title: "Tools/Text/Sort" becomes "Text/Sort". A title
        // without a slash is kept whole, and one that ends at its first slash becomes an empty
        // string.
        const KRRange slash = KRStringFind(title.get(), KRSTR("/"), 0);
        if (slash.location == kKRNotFound) return toCached(title);
        const KRIndex start = slash.location + slash.length;
        return toCached(kr::adopt(KRStringCreateWithSubstring(
            nullptr, title.get(), KRRangeMake(start, KRStringGetLength(title.get()) - start))));
      }));
}

kr::Ref<KROrderedSetRef> QBServiceRecord::sendTypeIdentifiers() const {
  return orderedSetOrEmpty(cachedProperty<Value>(
      kSendTypes, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const Service* service = serviceOf(context, unit, bytes);
        return service ? typesOf(context, service->sendTypes) : Value();
      }));
}

kr::Ref<KROrderedSetRef> QBServiceRecord::returnTypeIdentifiers() const {
  return orderedSetOrEmpty(cachedProperty<Value>(
      kReturnTypes, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const Service* service = serviceOf(context, unit, bytes);
        return service ? typesOf(context, service->returnTypes) : Value();
      }));
}

kr::Ref<KRStringRef> QBServiceRecord::keyEquivalent() const {
  kr::Ref<KRStringRef> key = stringOf(cachedProperty<Value>(
      kKeyEquivalent, [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) -> Value {
        kr::Ref<KRStringRef> text = stringOf(serviceString<&Service::keyEquivalent>(context, table, unit, bytes));
        UniChar character = 0;
        _getKeyEquivalent(&character, nullptr, text.get());
        // Text with marks only, or no text, leaves the character at 0; the length of 0 then makes
        // an empty string instead of one holding a NUL.
        return toCached(kr::adopt(KRStringCreateWithCharacters(nullptr, &character, character ? 1 : 0)));
      }));
  return key ? key : kr::makeString("");
}

uint64_t QBServiceRecord::keyEquivalentModifierMask() const {
  return cachedProperty<uint64_t>(
      kModifierMask, [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) -> uint64_t {
        kr::Ref<KRStringRef> text = stringOf(serviceString<&Service::keyEquivalent>(context, table, unit, bytes));
        if (!text) return 0;
        uint64_t modifiers = 0;
        _getKeyEquivalent(nullptr, &modifiers, text.get());
        // Command is added to whatever the text asks for, so "^k" gives Control and Command. This
        // holds for any stored text, even one without a key, so a mask that is not 0 does not
        // prove there is a key.
        return modifiers | kQBServiceModifierCommand;
      });
}

double QBServiceRecord::timeout() const {
  const double seconds = cachedProperty<double>(
      kTimeout, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
        const Service* service = serviceOf(context, unit, bytes);
        // The unit holds milliseconds and the property seconds: 5000 becomes 5.0. A value below 1
        // counts as unset and gives the default, as does a missing service.
        return service && service->timeout >= 1 ? service->timeout / 1000.0 : kDefaultTimeout;
      });
  // A record that never read its unit (invalid, or detached before) has 0.
  return seconds > 0 ? seconds : kDefaultTimeout;
}

uint8_t QBServiceRecord::_rawFlags() const {
  return cachedProperty<uint8_t>(kRawFlags,
                                 [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
                                   const Service* service = serviceOf(context, unit, bytes);
                                   return service ? service->flags : uint8_t(0);
                                 });
}

kr::Ref<QBBundleRecord> QBServiceRecord::_declaringBundleRecord() const {
  return cachedRecord<QBBundleRecord>(cachedProperty<Value>(
      kDeclaringBundle, [this](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const Service* service = serviceOf(context, unit, bytes);
        // With a weak link set the answer is null, so this property does not also hold a strong
        // reference to a bundle record. Callers who want the bundle go through
        // declaringBundleRecord, which tries the link first.
        if (!service || weakDeclaringBundleRecord_.isSet()) return Value();
        const QBBundleData* bundle = _QBBundleGet(context->db.get(), service->bundle);
        if (!bundle) return Value();
        // The Pellmark record comes from a factory hook and is not given this context; an
        // application record is made in the same context from the bundle data already fetched. Any
        // other class is logged and gives null, which callers meet as a missing bundle.
        switch (bundle->_clas) {
          case kQBBundleClassPellmark:
            return Value(Hooks<RecordFactories>::get().pellmarkBundleRecord().get());
          case kQBBundleClassApplication:
            return Value(QBApplicationRecord::_initWithContext(context, service->bundle, bundle, nullptr).get());
          default:
            QB_LOG_ERROR(log(), "Unexpected bundle class %lu declaring Mochrel service %{public}@",
                         static_cast<unsigned long>(bundle->_clas), this);
            return Value();
        }
      }));
}

// ---- Computed -------------------------------------------------------------------------------------

kr::Ref<QBBundleRecord> QBServiceRecord::declaringBundleRecord() const {
  // Loading gives a strong reference, so the bundle stays alive while the caller holds it. When
  // the link yields nothing, the unit's own bundle property is asked.
  if (kr::Ref<QBBundleRecord> weak = weakDeclaringBundleRecord_.loadAs<QBBundleRecord>()) return weak;
  return _declaringBundleRecord();
}

// Changes the link but not a value _declaringBundleRecord has already cached, so it has to be
// called before that property is first read if no strong reference is to be held.
void QBServiceRecord::setWeakDeclaringBundleRecord(const QBBundleRecord* bundle) const {
  weakDeclaringBundleRecord_.set(bundle);
}

// ---- Running the service ---------------------------------------------------------------------------

namespace {

constexpr auto kConnectPollInterval = std::chrono::milliseconds(10);
constexpr auto kConnectWaitLimit = std::chrono::seconds(30);

// What a request sends, read from the record before the provider is reached.
struct Request {
  // The request holds its own references to the strings, so it can be copied into the launch
  // callback and outlive both the record and the store lock.
  kr::Ref<KRStringRef> provider, message, pasteboard, userData;
  double timeout = kDefaultTimeout;
};

void perform(const Request& request, const QBServiceRecord::CompletionHandler& completion) {
  KRStringRef errorText = nullptr;
  const bool performed = KRServiceControllerPerformService(request.provider.get(), 0, request.message.get(),
                                                           request.pasteboard.get(), request.userData.get(), true,
                                                           request.timeout, request.timeout, true, &errorText);
  kr::Ref<KRStringRef> text = kr::adopt(errorText);
  if (performed) return completion(true, nullptr);
  kr::Ref<const RZError> error = QB_RECORD_ERROR(
      kQBUnknownError, text ? text.get() : KRSTR("Failed to perform the specified Mochrel service."));
  completion(false, error.get());
}

}  // namespace

void QBServiceRecord::invokeWithContentsOfPasteboard(const kr::Object* pasteboard, CompletionHandler completion) const {
  kr::Ref<KRStringRef> name = Hooks<PasteboardServices>::get().name(pasteboard);
  _invokeWithPasteboardNamed(name.get(), std::move(completion));
}

void QBServiceRecord::_invokeWithPasteboardNamed(KRStringRef pasteboardName, CompletionHandler completion) const {
  // Calling an empty std::function throws, so a missing handler is replaced by one that does
  // nothing; the paths below can then call it untested.
  if (!completion) completion = [](bool, const RZError*) {};
  // The values, under the lock; the provider is reached after it is released.
  bool attached = false;
  Request request;
  request.pasteboard = kr::Ref<KRStringRef>(pasteboardName);
  // The block runs only when the record has a context to read, and the flag notes that it did. The
  // getters are called inside it so that message, user data and timeout are read under the same
  // lock as the bundle identifier.
  _performBlockWithContext([&](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
    attached = true;
    const Service* service = serviceOf(context, unit, bytes);
    const QBBundleData* bundle = service ? _QBBundleGet(context->db.get(), service->bundle) : nullptr;
    if (bundle) request.provider = storeString(context, bundle->base.exactIdentifier);
    request.message = message();
    request.userData = userData();
    request.timeout = timeout();
  });
  if (!attached) {
    // Detached or intentionally invalid: nothing names the provider.
    kr::Ref<const RZError> error = QB_RECORD_ERROR(kQBApplicationNotFoundErr, nullptr);
    return completion(false, error.get());
  }
  if (KRServiceControllerCanConnect(request.provider.get())) return perform(request, completion);

  // Needed only to find what to open. A bundle without a URL fails in the same way as no bundle
  // record at all.
  kr::Ref<QBBundleRecord> declaring = declaringBundleRecord();
  kr::Ref<KRURLRef> url = declaring ? declaring->URL() : nullptr;
  if (!url) {
    kr::Ref<const RZError> error = QB_RECORD_ERROR(
        kQBApplicationNotFoundErr,
        KRSTR("Unable to find the application record associated with this Mochrel service. The application record "
              "may have already been deallocated."));
    return completion(false, error.get());
  }
  // The callback may run after this method has returned, so it captures the request and the
  // completion by copy and does not touch the record.
  Hooks<OpenServices>::get()._QBOpenURLWithCompletionHandler(
      url.get(), nullptr, [request, completion](QBASNRef serialNumber, const RZError* error) {
        if (!serialNumber) return completion(false, error);
        // The launched provider may take a moment to listen; it gets the
        // request either way once the wait is over.
        const auto deadline = std::chrono::steady_clock::now() + kConnectWaitLimit;
        // The connection is tested before the clock and before any sleep, so a provider that
        // already listens costs no delay. Otherwise the loop blocks the callback's thread, for
        // about 3000 checks at most (30 seconds at 10 milliseconds each).
        while (!KRServiceControllerCanConnect(request.provider.get()) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(kConnectPollInterval);
        perform(request, completion);
      });
}

// ---- Resolving and detaching ----------------------------------------------------------------------

const RZPropertyTable& QBServiceRecord::_resolvingMethods() const {
  using R = const QBServiceRecord&;
  // Each entry calls its getter and drops the result: what counts is the value left in the cache.
  // The table is built once and shared by all records, so entries take the object as an argument
  // and capture nothing. A new stored property needs an entry here beside its getter.
  static const RZPropertyTable table(
      &QBRecord::_resolvingMethods(),
      {{kMessage, [](const RZObject& o) { (void)static_cast<R>(o).message(); }},
       {kPortName, [](const RZObject& o) { (void)static_cast<R>(o).portName(); }},
       {kMenuItemTitle, [](const RZObject& o) { (void)static_cast<R>(o).localizedMenuItemTitle(); }},
       {kSendTypes, [](const RZObject& o) { (void)static_cast<R>(o).sendTypeIdentifiers(); }},
       {kReturnTypes, [](const RZObject& o) { (void)static_cast<R>(o).returnTypeIdentifiers(); }},
       {kKeyEquivalent, [](const RZObject& o) { (void)static_cast<R>(o).keyEquivalent(); }},
       {kModifierMask, [](const RZObject& o) { (void)static_cast<R>(o).keyEquivalentModifierMask(); }},
       {kUserData, [](const RZObject& o) { (void)static_cast<R>(o).userData(); }},
       {kTimeout, [](const RZObject& o) { (void)static_cast<R>(o).timeout(); }},
       {kRawFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawFlags(); }},
       {kDeclaringBundle, [](const RZObject& o) { (void)static_cast<R>(o)._declaringBundleRecord(); }}});
  return table;
}

void QBServiceRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  classes.insert(classes.end(), {QBBundleRecord::staticClass(), QBApplicationRecord::staticClass(),
                                 RZClass::named("_QBPellmarkRecordProxy"), RZClass::orderedSet()});
}

void QBServiceRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                         const void* bytes) const {
  // An application record made by _declaringBundleRecord was given a context too, so it is
  // detached along with this record, and before it. A bundle known only through the weak link is
  // not detached here.
  if (Value value = _resolvedPropertyValueForGetter(kDeclaringBundle))
    if (const auto* record = rz::cast<QBRecord>(value.get())) record->detach();
  QBRecord::_detachFromContext(context, table, unit, bytes);
}
