// The built-in types bundle's proxy: constant answers, the shared real
// record loaded on demand, and the proxy's own class tests and archive.
#include "Quaybell/records/QBPellmarkRecordProxy.h"

#include <mutex>

#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBImmortal.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordFactories.h"
#include "records/QBBodies.h"

// Answers for the built-in types bundle: path, team and names come from constants, and the rest is
// asked of the real record, found in the database at first need. Proxies share one live real
// record through a weak reference, while each proxy that has loaded it holds it strongly. One lock
// guards both kinds of reference and is released during loading and copying. Detaching swaps a
// proxy's record for a resolved copy, and an initialiser at the end registers the proxy with the
// record factories.
RZ_REGISTER_CLASS(_QBPellmarkRecordProxy, QBBundleRecord);

using namespace Quaybell;

namespace {

constexpr const char* kPellmarkPath = "/System/Library/Stratabase/Pellmark.bundle";
constexpr const char* kPellmarkIdentifier = "com.orvane.pellmark";
constexpr const char* kPellmarkTeam = "0000000000";
constexpr const char* kPellmarkName = "Pellmark";

// Guards every proxy's loaded record and the shared weak reference; nothing
// nests inside it (the load runs outside).
constinit Immortal<dispatch::UnfairLock> gPellmarkProxyLock;
constinit Immortal<RZWeak<QBBundleRecord>> gWeakPellmarkRecord;

// Prefers the record another proxy already keeps alive, and otherwise scans the bundle table for
// the unit of the Pellmark class. Null means no access, no database or no such unit; it is not
// remembered, so a later call tries again.
kr::Ref<QBBundleRecord> loadRealRecord() {
  {
    std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
    if (kr::Ref<QBBundleRecord> live = gWeakPellmarkRecord->load()) return live;
  }
  if (!QBRecord::hasDatabaseAccess()) return nullptr;
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  // Uses the context already current if there is one, and the one obtained through the conversion
  // otherwise.
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened || !opened->db) return nullptr;
  const VXStoreTableID table = opened->db->schema()->bundleTable;
  VXStoreUnitID found = 0;
  const QBBundleData* data = nullptr;
  _VXStoreEnumerateUnits(opened->db->store(), table, [&](VXStoreUnitID unit, const void* bytes, uint32_t size, bool* stop) {
    // A unit too small for the whole structure must be skipped before the cast, or reading its
    // class could run past its end.
    if (size < sizeof(QBBundleData)) return;
    const auto* bundle = static_cast<const QBBundleData*>(bytes);
    if (bundle->_clas != kQBBundleClassPellmark) return;
    found = unit;
    // Points at the unit's bytes and is used after the enumeration ends, so the context above has
    // to stay in scope until the record is made.
    data = bundle;
    *stop = true;
  });
  // Unit 0 doubles as "not found", which also keeps the null data pointer from being dereferenced
  // below.
  if (!found) return nullptr;
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(kPellmarkPath).get(), kFSNodeFlagIsDirectory, nullptr);
  kr::Ref<KRStringRef> identifier = kr::makeString(kPellmarkIdentifier);
  kr::Ref<QBBundleRecord> record =
      QBBundleRecord::_initWithNode(node.get(), identifier.get(), opened, table, found, &data->base, nullptr);
  // Shared by every proxy: never detached in place.
  if (record) record->_setShared(true);
  return record;
}

}  // namespace

// Each call makes a separate proxy; what proxies share is the real record behind them.
kr::Ref<_QBPellmarkRecordProxy> _QBPellmarkRecordProxy::make() {
  kr::Ref<_QBPellmarkRecordProxy> proxy = kr::Ref<_QBPellmarkRecordProxy>::adopt(new _QBPellmarkRecordProxy(Decoded{}));
  kr::Ref<KRStringRef> identifier = kr::makeString(kPellmarkIdentifier);
  (void)fill(*proxy, nullptr, identifier.get(), nullptr, nullptr, nullptr);
  return proxy;
}

// Reads nothing from the coder: a proxy has no state worth archiving, since its answers are
// constants or come from the database at hand.
kr::Ref<const _QBPellmarkRecordProxy> _QBPellmarkRecordProxy::initWithCoder(RZCoder&) {
  return kr::Ref<const _QBPellmarkRecordProxy>(make().get());
}

// Returns a borrowed pointer, which the proxy keeps alive. It remains usable after a later
// detach(), because that moves the old record into replacedRecord_ and does not release it.
const QBBundleRecord* _QBPellmarkRecordProxy::_realRecord() const {
  {
    std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
    if (realRecord_) return realRecord_.get();
  }
  // Loaded outside the lock: the load opens a database context, which may
  // wait for the no-server lock that a caller reading another record holds
  // while it asks this proxy. Two first loads at once agree on the first.
  kr::Ref<QBBundleRecord> loaded = loadRealRecord();
  std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
  // Checked again because another thread may have finished loading while the lock was free. If a
  // different proxy published its record first, that one replaces the record loaded here, so all
  // agree on one. A failed load leaves the member null.
  if (!realRecord_) {
    if (kr::Ref<QBBundleRecord> live = gWeakPellmarkRecord->load()) loaded = live;
    realRecord_ = loaded;
    if (realRecord_) *gWeakPellmarkRecord = RZWeak<QBBundleRecord>(realRecord_);
  }
  return realRecord_.get();
}

void _QBPellmarkRecordProxy::detach() const {
  // Without database access there is nothing to let go of, and the copy below could not read its
  // properties.
  if (!hasDatabaseAccess()) return;
  kr::Ref<QBBundleRecord> source;
  {
    std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
    source = realRecord_;
  }
  // Nothing loaded, or a record detached earlier, needs no work. This does not load the record
  // just to detach it.
  if (!source || !source->isAttached()) return;
  // Copied, resolved and detached outside the proxies' lock, which no lock of
  // the records may nest inside. A copy of an attached record carries no
  // cache, so the copy reads everything before it lets the database go, and
  // the proxy keeps answering what its real record answered.
  kr::Ref<const RZObject> made = source->copy();
  const auto* copy = rz::cast<QBBundleRecord>(made.get());
  if (!copy) return;
  copy->_resolveAllProperties();
  copy->detach();
  std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
  if (realRecord_ != source) return;  // another detach came first
  // Kept, not released, because _realRecord() may have handed out a raw pointer to it. The shared
  // weak reference still names the attached record, so other proxies go on using that one.
  replacedRecord_ = std::move(realRecord_);
  realRecord_ = kr::Ref<QBBundleRecord>(const_cast<QBBundleRecord*>(copy));
}

// Only looks at the member and does not load, so printing a debug description does not open the
// database.
bool _QBPellmarkRecordProxy::isResolved() const {
  std::lock_guard<dispatch::UnfairLock> guard(*gPellmarkProxyLock);
  return realRecord_ != nullptr;
}

// ---- Constants ---------------------------------------------------------------------------------

kr::Ref<KRURLRef> _QBPellmarkRecordProxy::URL() const {
  // The final true marks the path as a directory.
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(kPellmarkPath).get(), kKRURLPOSIXPathStyle, true));
}

kr::Ref<KRStringRef> _QBPellmarkRecordProxy::teamIdentifier() const { return kr::makeString(kPellmarkTeam); }

kr::Ref<KRArrayRef> _QBPellmarkRecordProxy::hxoUUIDs() const {
  // An empty array and not null, so callers can count and walk it without a check.
  return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

kr::Ref<KRStringRef> _QBPellmarkRecordProxy::localizedNameWithPreferredLocalizations(KRArrayRef) const {
  return kr::makeString(kPellmarkName);
}

kr::Ref<KRStringRef> _QBPellmarkRecordProxy::localizedShortNameWithPreferredLocalizations(KRArrayRef) const {
  return kr::makeString(kPellmarkName);
}

kr::Ref<const QBPropertyList> _QBPellmarkRecordProxy::entitlements() const {
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

// ---- Handed to the real record -------------------------------------------------------------------

kr::Ref<const QBPropertyList> _QBPellmarkRecordProxy::infoDictionary() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->infoDictionary() : nullptr;
}

kr::Ref<KRDateRef> _QBPellmarkRecordProxy::registrationDate() const {
  const QBBundleRecord* real = _realRecord();
  // With no real record the date is the one at absolute time 0, so callers receive a date object
  // either way. The other forwarding methods likewise fall back on a null, zero or false of their
  // own type.
  return real ? real->registrationDate() : kr::adopt(KRDateCreate(nullptr, 0));
}
QBVersionNumber _QBPellmarkRecordProxy::_bundleVersion() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_bundleVersion() : QBVersionNumber{};
}
QBBundleBaseFlags _QBPellmarkRecordProxy::_baseFlags() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_baseFlags() : QBBundleBaseFlags(0);
}
bool _QBPellmarkRecordProxy::isLinkEnabled() const {
  const QBBundleRecord* real = _realRecord();
  return real && real->isLinkEnabled();
}
bool _QBPellmarkRecordProxy::isOrvaneInternal() const {
  const QBBundleRecord* real = _realRecord();
  return real && real->isOrvaneInternal();
}
uint8_t _QBPellmarkRecordProxy::_profileValidationState() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_profileValidationState() : uint8_t(0);
}
kr::Ref<_QBLocalizedStringRecord> _QBPellmarkRecordProxy::_localizedName() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_localizedName() : nullptr;
}
kr::Ref<_QBLocalizedStringRecord> _QBPellmarkRecordProxy::_localizedShortName() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_localizedShortName() : nullptr;
}
kr::Ref<_QBLocalizedStringRecord> _QBPellmarkRecordProxy::_localizedMicrophoneUsageDescription() const {
  const QBBundleRecord* real = _realRecord();
  return real ? real->_localizedMicrophoneUsageDescription() : nullptr;
}
kr::Ref<KRStringRef> _QBPellmarkRecordProxy::_fallbackLocalizedName() const {
  const QBBundleRecord* real = _realRecord();
  // The one forwarded string with a constant to fall back on, so a name is available even without
  // a database.
  return real ? real->_fallbackLocalizedName() : kr::makeString(kPellmarkName);
}

// ---- Classes, equality, descriptions -------------------------------------------------------------

bool _QBPellmarkRecordProxy::isMemberOfClass(const RZClass* cls) const noexcept {
  // Claims to be exactly a QBBundleRecord as well, so code that tests for that exact class accepts
  // the proxy in place of the real record.
  return cls == staticClass() || cls == QBBundleRecord::staticClass();
}

// Any two proxies are equal, loaded or not, since they stand for one bundle. Against a real record
// the decision is that record's own, and only for the exact class QBBundleRecord; instances of its
// other subclasses are unequal.
bool _QBPellmarkRecordProxy::equals(const kr::Object& other) const noexcept {
  if (this == &other || rz::cast<_QBPellmarkRecordProxy>(&other)) return true;
  const auto* record = rz::cast<QBBundleRecord>(&other);
  return record && record->rzClass() == QBBundleRecord::staticClass() && record->equals(*this);
}

KRStringRef _QBPellmarkRecordProxy::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p>"), rzClass()->nameString(),
                                  static_cast<const void*>(this));
}

KRStringRef _QBPellmarkRecordProxy::copyDebugDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { resolved: %@ }"), rzClass()->nameString(),
                                  static_cast<const void*>(this), isResolved() ? KRSTR("yes") : KRSTR("no"));
}

namespace {

void installBodies() {
  RecordFactories factories = Hooks<RecordFactories>::get();
  factories.pellmarkBundleRecord = []() -> kr::Ref<QBRecord> {
    return kr::Ref<QBRecord>(_QBPellmarkRecordProxy::make().get());
  };
  Hooks<RecordFactories>::install(factories);
}

}  // namespace

void Quaybell::Installation::installPellmarkRecordProxy() {
  ::installBodies();
}
