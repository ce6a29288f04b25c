// The rate-limited default-application query: its entries, result, state
// file and backend.
#include "binding/QBDefaultApplicationQueryBackend.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "base/QBAssertions.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "registration/QBRegistrationDispatch.h"

namespace {

using kr::Ref;

const Log::Handle& log() { return *_QBDefaultLog(); }

// Null counts as no kind, so the result of a dictionary lookup can be passed in directly: a
// missing key and a value of the wrong type both give false.
bool isKind(KRTypeRef object, KRTypeID type) { return object && KRGetTypeID(object) == type; }

Ref<KRDateRef> dateAt(KRAbsoluteTime at) { return kr::adopt(KRDateCreate(nullptr, at)); }

// The type callbacks let the container hold its own references. Callers rely on this when they
// store temporaries, such as the date made and dropped within one statement in datesArray.
Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

std::string textOf(KRStringRef string) { return std::string(kr::utf8(string)); }

// Calls body(key, value) for each pair, in the dictionary's order.
template <typename Body>
void forEachPair(KRDictionaryRef dictionary, Body&& body) {
  // A C callback cannot carry captures, so the address of body travels through the context
  // argument and is cast back there. The address is good only while this call runs.
  // remove_reference_t is needed because Body deduces to a reference type when an lvalue is
  // passed, and a pointer to a reference does not exist.
  KRDictionaryApplyFunction(
      dictionary, [](const void* key, const void* value, void* context) { (*static_cast<std::remove_reference_t<Body>*>(context))(key, value); },
      &body);
}

// Keeps the order of the vector, so the dates of an entry come out ascending.
Ref<KRArrayRef> datesArray(const std::vector<KRAbsoluteTime>& dates) {
  Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, KRIndex(dates.size()), &kKRTypeArrayCallBacks));
  for (KRAbsoluteTime at : dates) KRArrayAppendValue(array.get(), dateAt(at).get());
  // This constructor takes a reference of its own, unlike kr::adopt, which takes over an existing
  // one. The local array can then drop its reference on return.
  return Ref<KRArrayRef>(array.get());
}

// The dates of "Open": one date, or an array whose elements are all dates.
bool readDates(KRTypeRef value, std::vector<KRAbsoluteTime>* out) {
  // A lone date is read as a list of one, so the rest of the code deals only with vectors.
  if (isKind(value, KRDateGetTypeID())) {
    out->push_back(KRDateGetAbsoluteTime(static_cast<KRDateRef>(value)));
    return true;
  }
  // Also the way out when "Open" is missing, since isKind is false for null.
  if (!isKind(value, KRArrayGetTypeID())) return false;
  KRArrayRef array = static_cast<KRArrayRef>(value);
  const KRIndex count = KRArrayGetCount(array);
  out->reserve(size_t(count));
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    // One wrong element rejects the whole list. Dates read before it are already in *out, so a
    // caller must discard the vector when this returns false.
    if (!isKind(element, KRDateGetTypeID())) return false;
    out->push_back(KRDateGetAbsoluteTime(static_cast<KRDateRef>(element)));
  }
  // An empty array is refused. Without this, an entry read from the file could have no window and
  // would run into the assertion in oldestWindowOpenDate or newestWindowOpenDate.
  return !out->empty();
}

// Being noreturn, it lets the two callers go straight on to front() or back() without a branch for
// the empty vector.
[[noreturn]] void noWindow(const char* function, const char* line) {
  Quaybell::raiseAssertionFailure(function, line, "must have at least one known window");
}

// Guards clockSlot(). constinit makes the compiler check that the mutex needs no run-time
// initialization, so it can be locked however early the first call comes.
std::mutex& clockLock() {
  static constinit Quaybell::Immortal<std::mutex> lock;
  return lock.get();
}
// Use the returned reference only while clockLock() is held, as setClock and clock do. Copying a
// std::function while another thread assigns it is a data race.
QBDefaultApplicationQueryBackend::Clock& clockSlot() {
  static Quaybell::Immortal<QBDefaultApplicationQueryBackend::Clock> slot;
  return slot.get();
}

}  // namespace

// ---- Entry ---------------------------------------------------------------------------

QBDefaultApplicationQueryEntry::QBDefaultApplicationQueryEntry(KRAbsoluteTime windowOpenDate, KRAbsoluteTime refreshDate,
                                                               bool defaultForCategory)
    : windowOpenDates_{windowOpenDate}, refreshDate_(refreshDate), defaultForCategory_(defaultForCategory) {}

// The order of the given dates does not matter, but the vector may be empty here, which is why the
// two accessors for the oldest and newest date check for it.
QBDefaultApplicationQueryEntry::QBDefaultApplicationQueryEntry(std::vector<KRAbsoluteTime> windowOpenDates,
                                                               KRAbsoluteTime refreshDate, bool defaultForCategory)
    : windowOpenDates_(std::move(windowOpenDates)), refreshDate_(refreshDate), defaultForCategory_(defaultForCategory) {
  // Ascending order is the invariant that lets front() be the oldest window and back() the newest.
  // The comparison needs real numbers: a NaN would break the ordering std::sort requires, so
  // createFromPlistRepresentation turns such dates away beforehand.
  std::sort(windowOpenDates_.begin(), windowOpenDates_.end());
}

KRAbsoluteTime QBDefaultApplicationQueryEntry::oldestWindowOpenDate() const {
  if (windowOpenDates_.empty())
    noWindow("-[QBDefaultApplicationQueryEntry oldestWindowOpenDate]", "QBDefaultApplicationQueryBackend:91");
  return windowOpenDates_.front();
}

KRAbsoluteTime QBDefaultApplicationQueryEntry::newestWindowOpenDate() const {
  if (windowOpenDates_.empty())
    noWindow("-[QBDefaultApplicationQueryEntry newestWindowOpenDate]", "QBDefaultApplicationQueryBackend:98");
  return windowOpenDates_.back();
}

// Builds the entry for a newly opened window and leaves this one as it is. At most three old dates
// are kept, so the result never has more than four.
QBDefaultApplicationQueryEntry QBDefaultApplicationQueryEntry::updatedEntryRotatingInWindowOpenDate(
    KRAbsoluteTime windowOpenDate, KRAbsoluteTime refreshDate, bool defaultForCategory) const {
  std::vector<KRAbsoluteTime> dates = windowOpenDates_;
  const size_t keep = kQBDefaultAppQueryWindowsPerGroup - 1;
  // Erases from the front, where the oldest dates are. With four dates a, b, c, d the first goes
  // and b, c, d stay; with six, as a file might hold, the first three go. The size check also
  // keeps end() - keep from reaching before begin().
  if (dates.size() > keep) dates.erase(dates.begin(), dates.end() - keep);
  dates.push_back(windowOpenDate);
  // The constructor sorts again, so a new date that lies before a kept one, as after the clock was
  // set back, still lands in its place.
  return QBDefaultApplicationQueryEntry(std::move(dates), refreshDate, defaultForCategory);
}

// Used while a window is open: the answer and its time change but the window dates do not, so a
// refresh neither uses up a window nor lengthens the current one.
QBDefaultApplicationQueryEntry QBDefaultApplicationQueryEntry::updatedEntryWithRefreshDate(KRAbsoluteTime refreshDate,
                                                                                           bool defaultForCategory) const {
  return QBDefaultApplicationQueryEntry(windowOpenDates_, refreshDate, defaultForCategory);
}

// Writes "Open" as an array even for a single date and "IsDefault" as a Boolean. The reader
// accepts more forms than are written here, so an entry read in another form is stored in this one
// when it is next written.
Ref<KRDictionaryRef> QBDefaultApplicationQueryEntry::plistRepresentation() const {
  Ref<KRMutableDictionaryRef> entry = newDictionary();
  KRDictionarySetValue(entry.get(), KRSTR("Open"), datesArray(windowOpenDates_).get());
  KRDictionarySetValue(entry.get(), KRSTR("Refresh"), dateAt(refreshDate_).get());
  KRDictionarySetValue(entry.get(), KRSTR("IsDefault"), defaultForCategory_ ? kKRBooleanTrue : kKRBooleanFalse);
  return Ref<KRDictionaryRef>(entry.get());
}

// *out is assigned only after every check has passed, so on false the caller's entry is unchanged.
// A null out just tests whether the entry can be made.
bool QBDefaultApplicationQueryEntry::createFromPlistRepresentation(KRTypeRef plist, QBDefaultApplicationQueryEntry* out) {
  if (!isKind(plist, KRDictionaryGetTypeID())) return false;
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(plist);
  std::vector<KRAbsoluteTime> dates;
  if (!readDates(KRDictionaryGetValue(dictionary, KRSTR("Open")), &dates)) return false;
  KRTypeRef refresh = KRDictionaryGetValue(dictionary, KRSTR("Refresh"));
  if (!isKind(refresh, KRDateGetTypeID())) return false;
  KRTypeRef isDefault = KRDictionaryGetValue(dictionary, KRSTR("IsDefault"));
  bool value = false;
  // A missing "IsDefault" fails both type tests and rejects the entry; it is not taken as false.
  if (isKind(isDefault, KRBooleanGetTypeID())) {
    value = KRBooleanGetValue(static_cast<KRBooleanRef>(isDefault));
  } else if (isKind(isDefault, KRNumberGetTypeID())) {
    double number = 0;
    // Going through a double lets integers and fractions take the same path: 0 gives false, 1 or
    // 0.5 gives true.
    KRNumberGetValue(static_cast<KRNumberRef>(isDefault), kKRNumberFloat64Type, &number);
    value = number != 0;
  } else {
    return false;
  }
  // Dates that are not numbers cannot be ordered or compared.
  for (KRAbsoluteTime at : dates)
    if (!std::isfinite(at)) return false;
  // The refresh date gets the same test as the window dates, since it is later handed out as the
  // reference date of a rate-limited answer.
  if (!std::isfinite(KRDateGetAbsoluteTime(static_cast<KRDateRef>(refresh)))) return false;
  if (out)
    *out = QBDefaultApplicationQueryEntry(std::move(dates), KRDateGetAbsoluteTime(static_cast<KRDateRef>(refresh)), value);
  return true;
}

// ---- Result --------------------------------------------------------------------------

RZ_REGISTER_CLASS(QBDefaultApplicationQueryResult, RZObject);

// The object is filled in while still mutable and handed out as const. refreshAfter may be null,
// and the backend passes null whenever the answer is fresh.
Ref<const QBDefaultApplicationQueryResult> QBDefaultApplicationQueryResult::initWithReferenceDate(
    KRDateRef referenceDate, bool didRefresh, KRDateRef refreshAfter, bool defaultForCategory) {
  auto result = Ref<QBDefaultApplicationQueryResult>::adopt(new QBDefaultApplicationQueryResult());
  result->referenceDate_ = Ref<KRDateRef>(referenceDate);
  result->didRefresh_ = didRefresh;
  result->refreshAfter_ = Ref<KRDateRef>(refreshAfter);
  result->defaultForCategory_ = defaultForCategory;
  return Ref<const QBDefaultApplicationQueryResult>(result.get());
}

Ref<const QBDefaultApplicationQueryResult> QBDefaultApplicationQueryResult::queryResultForCategory(
    QBDefaultAppCategory, Ref<const RZError>* outError) {
  if (outError)
    *outError = Quaybell::makeRZError(RZPOSIXErrorDomain, 78, "+[QBDefaultApplicationQueryResult queryResultForCategory:error:]", 71);
  return nullptr;
}

// The four keys and their types are the archive's format. initWithCoder reads the same ones, so a
// change here needs the same change there.
void QBDefaultApplicationQueryResult::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(referenceDate_.get()), KRSTR("referenceDate"));
  coder.encodeBool(didRefresh_, KRSTR("didRefresh"));
  coder.encodeObject(rz::object(refreshAfter_.get()), KRSTR("refreshAfter"));
  coder.encodeBool(defaultForCategory_, KRSTR("defaultForCategory"));
}

Ref<const QBDefaultApplicationQueryResult> QBDefaultApplicationQueryResult::initWithCoder(RZCoder& coder) {
  auto result = Ref<QBDefaultApplicationQueryResult>::adopt(new QBDefaultApplicationQueryResult());
  // The class passed to the decoder limits what is accepted to dates. The new Ref takes its own
  // reference because the decoded object is held only by a temporary.
  const auto date = [&](KRStringRef key) {
    return Ref<KRDateRef>(rz::handle<KRDateRef>(qb_decodeObjectOfClass(coder, RZClass::date(), key).get()));
  };
  Ref<KRDateRef> reference = date(KRSTR("referenceDate"));
  // The reference date is read first, and without it the other keys are not looked at. The caller
  // gets a result with default values, not null, and has to test referenceDate() to tell.
  if (!reference) return Ref<const QBDefaultApplicationQueryResult>(result.get());
  result->referenceDate_ = std::move(reference);
  result->didRefresh_ = coder.decodeBoolForKey(KRSTR("didRefresh"));
  // May be null without making the result incomplete: a fresh answer has no such date.
  result->refreshAfter_ = date(KRSTR("refreshAfter"));
  result->defaultForCategory_ = coder.decodeBoolForKey(KRSTR("defaultForCategory"));
  return Ref<const QBDefaultApplicationQueryResult>(result.get());
}

KRStringRef QBDefaultApplicationQueryResult::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr,
                                  KRSTR("<%s@%p: referenceDate %@ didRefresh %d refreshAfter %@ defaultForCategory %d>"),
                                  rzClass()->name(), static_cast<const void*>(this),
                                  static_cast<KRTypeRef>(referenceDate_.get()), int(didRefresh_),
                                  static_cast<KRTypeRef>(refreshAfter_.get()), int(defaultForCategory_));
}

// ---- Application ---------------------------------------------------------------------

QBDefaultApplicationQueryApplication QBDefaultApplicationQueryApplication::of(const QBApplicationRecord& record) {
  return {Ref<KRStringRef>(record.bundleIdentifier()), record.URL()};
}

// ---- Evaluators ----------------------------------------------------------------------

Ref<KRURLRef> QBDefaultApplicationQueryDatabaseDefaultAppEvaluator::URLOfDefaultAppForCategory(
    QBDefaultAppCategory category) {
  const QBDefaultAppCategoryInfo* row = QBGetDefaultAppCategoryInfoForCategory(category);
  Ref<const RZError> error;
  Ref<const QBClaimBinding> binding = QBClaimBinding::initWithTypeIdentifier(row->typeIdentifier, &error);
  // Having no binding and having a binding without a bundle record come to the same thing: null,
  // which _isApp turns into "not the default".
  if (!binding || !binding->bundleRecord()) {
    QB_LOG_ERROR(log(), "No best app for %@: %@", row->typeIdentifier, error.get());
    return nullptr;
  }
  return binding->bundleRecord()->URL();
}

// The evaluator keeps no state, so a temporary one is enough. As a datastore this class never
// finds an entry, so with it every query takes the backend's path for a first window.
Ref<KRURLRef> QBDefaultApplicationQueryUnrestrictedBehavior::URLOfDefaultAppForCategory(QBDefaultAppCategory category) {
  return QBDefaultApplicationQueryDatabaseDefaultAppEvaluator().URLOfDefaultAppForCategory(category);
}

// ---- State manager -------------------------------------------------------------------

bool QBDefaultApplicationQueryServerStateManager::validate(KRPropertyListRef plist) {
  // Only the top level decides: an entry that cannot be made is dropped on
  // its own when the state is made, and the other applications keep theirs.
  return isKind(plist, KRDictionaryGetTypeID());
}

// A null or non-dictionary list gives an empty state, which is also how modify starts when nothing
// has been stored yet.
QBDefaultApplicationQueryState QBDefaultApplicationQueryServerStateManager::stateFromPlist(KRPropertyListRef plist) {
  QBDefaultApplicationQueryState state;
  if (!isKind(plist, KRDictionaryGetTypeID())) return state;
  KRDictionaryRef top = static_cast<KRDictionaryRef>(static_cast<const void*>(plist));
  forEachPair(top, [&](KRTypeRef key, KRTypeRef value) {
    if (!isKind(key, KRStringGetTypeID()) || !isKind(value, KRDictionaryGetTypeID())) {
      QB_LOG_FAULT(log(), "couldn't make query entry from category dict %@!", value);
      return;
    }
    // The application gets its place in the map before its categories are read. If every one of
    // them is dropped, it stays with an empty map and plistFromState writes it as an empty
    // dictionary.
    auto& entries = state[textOf(static_cast<KRStringRef>(key))];
    forEachPair(static_cast<KRDictionaryRef>(value), [&](KRTypeRef name, KRTypeRef dictionary) {
      // Only a placeholder, as the class has no default constructor. It is overwritten before use,
      // or dropped when the entry cannot be made.
      QBDefaultApplicationQueryEntry entry(0, 0, false);
      if (!isKind(name, KRStringGetTypeID()) ||
          !QBDefaultApplicationQueryEntry::createFromPlistRepresentation(dictionary, &entry)) {
        QB_LOG_FAULT(log(), "couldn't make query entry from category dict %@!", dictionary);
        return;
      }
      entries.insert_or_assign(textOf(static_cast<KRStringRef>(name)), std::move(entry));
    });
  });
  return state;
}

// The reverse of stateFromPlist. It builds new dictionaries throughout, so the result shares none
// with the list the state was read from.
Ref<KRDictionaryRef> QBDefaultApplicationQueryServerStateManager::plistFromState(const QBDefaultApplicationQueryState& state) {
  Ref<KRMutableDictionaryRef> top = newDictionary();
  for (const auto& [bundle, entries] : state) {
    Ref<KRMutableDictionaryRef> application = newDictionary();
    for (const auto& [name, entry] : entries)
      KRDictionarySetValue(application.get(), kr::makeString(name).get(), entry.plistRepresentation().get());
    KRDictionarySetValue(top.get(), kr::makeString(bundle).get(), application.get());
  }
  return Ref<KRDictionaryRef>(top.get());
}

// The file URL is read once, on the first call, and initialization of the static is thread-safe in
// C++.
QBDefaultApplicationQueryServerStateManager& QBDefaultApplicationQueryServerStateManager::shared() {
  // Never destroyed: a save may still be queued when the daemon exits.
  static QBDefaultApplicationQueryServerStateManager* const manager =
      new QBDefaultApplicationQueryServerStateManager(__QBDefaultsGetSharedInstance()->defaultAppQueryStateURL().get());
  return *manager;
}

// With deferred saving, a change stays in memory until save() is called, here by saveNow or by the
// block from scheduleSave.
QBDefaultApplicationQueryServerStateManager::Saved::Saved(KRURLRef fileURL)
    : file(fileURL, Quaybell::QBStatePlist::SaveBehavior::Deferred, &validate) {}

// file_ is a reference into *saved_, so saved_ has to be initialized first. Members are
// initialized in the order of their declaration, so keep saved_ above file_ in the class.
QBDefaultApplicationQueryServerStateManager::QBDefaultApplicationQueryServerStateManager(KRURLRef fileURL, double saveDelay)
    : saved_(std::make_shared<Saved>(fileURL)), file_(saved_->file), saveDelay_(saveDelay) {}

QBDefaultApplicationQueryState QBDefaultApplicationQueryServerStateManager::read() {
  QBDefaultApplicationQueryState state;
  file_.inspect([&](KRPropertyListRef plist, const RZError*) { state = stateFromPlist(plist); });
  return state;
}

// False covers a null key, an unknown application, an unknown category and an entry that cannot be
// made. *out is written only when the result is true.
bool QBDefaultApplicationQueryServerStateManager::entry(KRStringRef bundleIdentifier, KRStringRef categoryName,
                                                        QBDefaultApplicationQueryEntry* out) {
  bool found = false;
  if (!bundleIdentifier || !categoryName) return false;
  file_.inspect([&](KRPropertyListRef plist, const RZError*) {
    if (!isKind(plist, KRDictionaryGetTypeID())) return;
    KRTypeRef entries = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<const void*>(plist)), bundleIdentifier);
    if (!isKind(entries, KRDictionaryGetTypeID())) return;
    found = QBDefaultApplicationQueryEntry::createFromPlistRepresentation(
        KRDictionaryGetValue(static_cast<KRDictionaryRef>(entries), categoryName), out);
  });
  return found;
}

// Takes one of two paths: the first change goes through modify and converts the whole state, later
// ones replace a single entry in the loaded list.
Ref<const RZError> QBDefaultApplicationQueryServerStateManager::setEntry(KRStringRef bundleIdentifier,
                                                                        KRStringRef categoryName,
                                                                        const QBDefaultApplicationQueryEntry& entry) {
  if (!bundleIdentifier || !categoryName) return nullptr;
  // The exchange is atomic, so of several callers at once just one does the full rewrite. The null
  // check comes before it so that a refused call does not use that rewrite up.
  if (!rewritten_.exchange(true)) {
    const std::string bundle = textOf(bundleIdentifier), name = textOf(categoryName);
    // modify schedules the save itself, so this path returns without reaching scheduleSave below.
    return modify([&](QBDefaultApplicationQueryState state) {
      state[bundle].insert_or_assign(name, entry);
      return state;
    });
  }
  Ref<KRDictionaryRef> stored = entry.plistRepresentation();
  Ref<const RZError> error = file_.modifyInPlace([&](KRMutableDictionaryRef top, const RZError*) {
    KRTypeRef current = KRDictionaryGetValue(top, bundleIdentifier);
    const bool isDictionary = isKind(current, KRDictionaryGetTypeID());
    if (isDictionary) {
      KRTypeRef old = KRDictionaryGetValue(static_cast<KRDictionaryRef>(current), categoryName);
      // An equal entry is already stored, so the list is left alone and false reports that nothing
      // changed.
      if (old && KREqual(old, stored.get())) return false;
    }
    // The application's own dictionary is copied, never edited: it may have
    // come from the file as loaded.
    Ref<KRMutableDictionaryRef> application = kr::adopt(
        isDictionary ? KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(current))
                     : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // Starting from a copy keeps the application's other categories; only this category's entry is
    // replaced.
    KRDictionarySetValue(application.get(), categoryName, stored.get());
    KRDictionarySetValue(top, bundleIdentifier, application.get());
    return true;
  });
  scheduleSave();
  return error;
}

// The list is turned into a state, transformed and turned back, and the result replaces the stored
// list as a whole. Entries that stateFromPlist drops are therefore gone from the stored state
// after any call, whatever the transform does.
Ref<const RZError> QBDefaultApplicationQueryServerStateManager::modify(const StateTransform& transform) {
  Ref<const RZError> error = file_.modify([&](KRPropertyListRef plist, const RZError*) -> Ref<KRPropertyListRef> {
    Ref<KRDictionaryRef> changed = plistFromState(transform(stateFromPlist(plist)));
    return Ref<KRPropertyListRef>(static_cast<KRPropertyListRef>(static_cast<const void*>(changed.get())));
  });
  scheduleSave();
  return error;
}

// Runs on the caller's thread, without the delay, and leaves an already scheduled save in place.
Ref<const RZError> QBDefaultApplicationQueryServerStateManager::saveNow() { return file_.save(); }

// Changes that follow each other within the delay share one save: with the default of 1.0, three
// calls within half a second lead to one write. The block holds saved_ by value, which keeps both
// the file and the flag whose address is passed here alive until it has run, even if the manager
// is gone.
void QBDefaultApplicationQueryServerStateManager::scheduleSave() {
  (void)_QBDispatchCoalescedAfterDelay(&saved_->saveFlag, _QBServer_GetIOQueue(), saveDelay_, [saved = saved_] {
    // The change that asked for this save has long returned, so an error can only be logged.
    Ref<const RZError> error = saved->file.save();
    QB_LOG_DEFAULT(log(), "QBDefaultApplicationQueryServerStateManager saved state with error %@", error.get());
  });
}

// ---- Datastore of the daemon ---------------------------------------------------------

QBDefaultApplicationQueryServerDatastore::QBDefaultApplicationQueryServerDatastore()
    : manager_(QBDefaultApplicationQueryServerStateManager::shared()) {}

// Entries are keyed by bundle identifier and category name alone. The application's URL plays no
// part, so an application that moves keeps its windows.
bool QBDefaultApplicationQueryServerDatastore::entryForApplication(const QBDefaultApplicationQueryApplication& application,
                                                                   QBDefaultAppCategory category,
                                                                   QBDefaultApplicationQueryEntry* out) {
  return manager_.entry(application.bundleIdentifier.get(), QBDefaultAppCategoryCopyName(category), out);
}

// The interface returns nothing, so an error ends in the log and the query that led here still
// gets its answer.
void QBDefaultApplicationQueryServerDatastore::setEntry(const QBDefaultApplicationQueryEntry& entry,
                                                        const QBDefaultApplicationQueryApplication& application,
                                                        QBDefaultAppCategory category) {
  if (!application.bundleIdentifier) return;
  Ref<const RZError> error =
      manager_.setEntry(application.bundleIdentifier.get(), QBDefaultAppCategoryCopyName(category), entry);
  if (error) QB_LOG_ERROR(log(), "Couldn't save default application query state: %@", error.get());
}

void QBDefaultApplicationQueryServerDatastore::removeEntriesForBundleIdentifier(KRStringRef bundleIdentifier) {
  QB_LOG_DEFAULT(log(), "%{public}@: clearing entries for %@", KRSTR("QBDefaultApplicationQueryServerDatastore"),
                 bundleIdentifier);
  if (!bundleIdentifier) return;
  const std::string bundle = textOf(bundleIdentifier);
  // Removes the application's entries in all categories at once; erasing an unknown identifier
  // changes nothing. The application's next query then finds no entry and starts again with a
  // first window.
  Ref<const RZError> error = manager_.modify([&](QBDefaultApplicationQueryState state) {
    state.erase(bundle);
    return state;
  });
  if (error)
    QB_LOG_ERROR(log(), "Couldn't save default application query state after removing %@: %@", bundleIdentifier,
                 error.get());
}

// ---- Backend -------------------------------------------------------------------------

QBDefaultApplicationQueryBackend::QBDefaultApplicationQueryBackend(
    std::shared_ptr<QBDefaultApplicationQueryDatastore> datastore,
    std::shared_ptr<QBDefaultApplicationQueryDefaultAppEvaluator> evaluator, Clock clock)
    : datastore_(std::move(datastore)), evaluator_(std::move(evaluator)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a null clock is replaced here and
  // refreshQueryResultForApplication can call clock_ without a check. The result of
  // Quaybell::DefaultAppQuery::clock() can thus be passed on even when none was set.
  if (!clock_) clock_ = [] { return KRAbsoluteTimeGetCurrent(); };
}

// Compares URLs, not bundle identifiers. If either URL is missing the answer is false, so a failed
// lookup is stored and reported as "not the default".
bool QBDefaultApplicationQueryBackend::_isApp(const QBDefaultApplicationQueryApplication& application,
                                              QBDefaultAppCategory category) {
  Ref<KRURLRef> url = evaluator_->URLOfDefaultAppForCategory(category);
  return url && application.URL && KREqual(url.get(), application.URL.get());
}

// There are three outcomes. If the newest window is still open, the answer is fresh and the
// windows stay as they are. If it is closed and four windows lie within the span, the stored
// answer is returned. Otherwise a new window opens with a fresh answer.
Ref<const QBDefaultApplicationQueryResult> QBDefaultApplicationQueryBackend::refreshQueryResultForApplication(
    const QBDefaultApplicationQueryApplication& application, QBDefaultAppCategory category, Ref<const RZError>* outError) {
  if (!application.bundleIdentifier || KRStringGetLength(application.bundleIdentifier.get()) == 0) {
    // No key to keep its windows under: refused rather than answered
    // without a limit.
    if (outError)
      *outError = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr,
                                                            "-[QBDefaultApplicationQueryBackend refreshQueryResultForApplication:category:]",
                                                            __LINE__, "application has no bundle identifier");
    return nullptr;
  }
  const KRAbsoluteTime now = clock_();
  // A placeholder, read only where found is true.
  QBDefaultApplicationQueryEntry entry(0, 0, false);
  const bool found = datastore_->entryForApplication(application, category, &entry);
  QB_LOG_DEFAULT(log(), "%sentry for app %@ in category %lu", found ? "" : "no ", application.bundleIdentifier.get(),
                 static_cast<unsigned long>(category));
  Ref<KRDateRef> nowDate = dateAt(now);
  if (found) {
    Ref<KRArrayRef> dates = datesArray(entry.windowOpenDates());
    QB_LOG_DEFAULT(log(), "window open dates %@", dates.get());
    // The hour counts from the opening, not from the last refresh: a window opened at 1000 is open
    // at 4599 and closed at 4600. This test has to come before the one for a full group, or the
    // fourth window would be refused as soon as it had opened.
    if (now - entry.newestWindowOpenDate() < kQBDefaultAppQueryWindowLength) {
      const bool isDefault = _isApp(application, category);
      datastore_->setEntry(entry.updatedEntryWithRefreshDate(now, isDefault), application, category);
      Ref<const QBDefaultApplicationQueryResult> result =
          QBDefaultApplicationQueryResult::initWithReferenceDate(nowDate.get(), true, nullptr, isDefault);
      QB_LOG_DEFAULT(log(), "refreshed open window at %@, returning %@", nowDate.get(), rz::object(result.get()));
      return result;
    }
    // Both conditions must hold. With windows at 0, 10000, 20000 and 30000, a query at 40000 is
    // limited: the last window is closed, there are four, and the oldest is younger than 31536000.
    // With only three of them, the query goes on and opens the fourth.
    if (now - entry.oldestWindowOpenDate() < kQBDefaultAppQueryGroupSpan && entry.isOpenWindowGroupFull()) {
      // The reference date is that of the last refresh, not now, because the answer dates from
      // then. The evaluator is not asked and nothing is stored, so repeated questions here do not
      // move any date.
      Ref<KRDateRef> reference = dateAt(entry.refreshDate());
      // The first instant at which the span test above fails: for an oldest window at 0 it is
      // 31536000, and a query at exactly that time opens a new window.
      Ref<KRDateRef> after = dateAt(entry.oldestWindowOpenDate() + kQBDefaultAppQueryGroupSpan);
      Ref<const QBDefaultApplicationQueryResult> result = QBDefaultApplicationQueryResult::initWithReferenceDate(
          reference.get(), false, after.get(), entry.isDefaultForCategory());
      QB_LOG_DEFAULT(log(), "stale windows, returning %@", rz::object(result.get()));
      return result;
    }
  }
  // Reached with no entry, with fewer than four windows and the newest closed, or with four or
  // more of which the oldest has left the span. In that last case the rotation below drops it to
  // make room.
  const bool isDefault = _isApp(application, category);
  datastore_->setEntry(found ? entry.updatedEntryRotatingInWindowOpenDate(now, now, isDefault)
                             : QBDefaultApplicationQueryEntry(now, now, isDefault),
                       application, category);
  Ref<const QBDefaultApplicationQueryResult> result =
      QBDefaultApplicationQueryResult::initWithReferenceDate(nowDate.get(), true, nullptr, isDefault);
  QB_LOG_DEFAULT(log(), "opened new window at %@, returning %@", nowDate.get(), rz::object(result.get()));
  return result;
}

namespace Quaybell::DefaultAppQuery {

// A null clock is accepted and brings back the system's. Backends keep their own copy, so one that
// already exists is not affected.
void setClock(QBDefaultApplicationQueryBackend::Clock clock) {
  std::lock_guard<std::mutex> guard(clockLock());
  clockSlot() = std::move(clock);
}

// Returns a copy, so the caller runs the clock after the lock has been released.
QBDefaultApplicationQueryBackend::Clock clock() {
  std::lock_guard<std::mutex> guard(clockLock());
  return clockSlot();
}

}  // namespace Quaybell::DefaultAppQuery
