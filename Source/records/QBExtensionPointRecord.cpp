// Extension-point records: the properties of an extension-point unit, the
// lookup by identifier and platform, and the synthesized record of an
// extension point without a unit, with its identifier in its archive and
// persistent identifier.
#include "Quaybell/records/QBExtensionPointRecord.h"

#include <cstring>

#include "Kelvane/KRData.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBExtensionPoint.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "System/LoaderPlatform.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordClassSupport.h"
#include "records/QBBodies.h"

// Reads an extension-point unit's properties on demand and keeps them in the record's property
// cache. initWithIdentifier finds a unit and make wraps it; the getters pass cachedProperty a
// selector and a reader that fetches the unit's data through the context. The synthesized subclass
// stands on unit 0 and carries its identifier in a field, so copying, archiving and the persistent
// identifier each handle that field separately. fromIdentifier, registered for the table, turns a
// persistent identifier back into one record kind or the other, by whether its unit is 0.
RZ_REGISTER_CLASS(QBExtensionPointRecord, QBRecord);
RZ_REGISTER_CLASS(_QBSynthesizedExtensionPointRecord, QBExtensionPointRecord);

using namespace Quaybell;
using Record::cachedAs;
using Record::cachedRecord;
using Record::storeString;
using Record::toCached;

namespace {

// These selectors are the cache keys. A getter and its entry in _resolvingMethods must use the
// same one, and _detachFromContext finds the cached property list through kSDKDictionary.
const RZSelector kIdentifier = RZSelector::named("identifier");
const RZSelector kName = RZSelector::named("name");
const RZSelector kVersion = RZSelector::named("version");
const RZSelector kPlatform = RZSelector::named("platform");
const RZSelector kParent = RZSelector::named("parentAppRecord");
const RZSelector kType = RZSelector::named("extensionPointType");
const RZSelector kPolicy = RZSelector::named("QVDPolicy");
const RZSelector kSDKDictionary = RZSelector::named("SDKDictionary");

using Value = kr::Ref<const kr::Object>;

// Null bytes mean there is no unit data to read, so the fetch is skipped. The readers below turn
// the null result into an empty value or 0.
const QBExtensionPointData* pointOf(QBContext* context, VXStoreUnitID unit, const void* bytes) {
  return bytes ? _QBGetExtensionPointData(context->db.get(), unit) : nullptr;
}

// The field is a template argument, so each string property gets its own plain function to hand to
// cachedProperty without a capture.
template <VXStringID QBExtensionPointData::*Field>
Value pointString(QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
  const QBExtensionPointData* point = pointOf(context, unit, bytes);
  return point ? toCached(storeString(context, point->*Field)) : Value();
}

template <uint32_t QBExtensionPointData::*Field>
uint32_t pointNumber(QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
  const QBExtensionPointData* point = pointOf(context, unit, bytes);
  // A missing unit and a stored 0 look the same to the caller.
  return point ? point->*Field : 0u;
}

// Declared ahead because the registration below needs its address, while the definition uses the
// synthesized record and stands at the end of the file.
kr::Ref<QBRecord> fromIdentifier(QBContext* context, const uint8_t* bytes, size_t length);

void installBodies() {
  Record::registerTableClass(&QBSchema::extensionPointTable, QBExtensionPointRecord::staticClass(), fromIdentifier);
}

}  // namespace

kr::Ref<QBExtensionPointRecord> QBExtensionPointRecord::make(QBContext* context, VXStoreUnitID unit) {
  const VXStoreTableID table = context && context->db ? context->db->schema()->extensionPointTable : 0;
  return kr::Ref<QBExtensionPointRecord>::adopt(new QBExtensionPointRecord(context, table, unit));
}

kr::Ref<const QBExtensionPointRecord> QBExtensionPointRecord::initWithCoder(RZCoder& coder) {
  // The Decoded tag makes a blank record for decodeRecordBase to fill; if that fails, the
  // reference drops the record and null is returned.
  kr::Ref<QBExtensionPointRecord> record = kr::Ref<QBExtensionPointRecord>::adopt(new QBExtensionPointRecord(Decoded{}));
  return decodeRecordBase(coder, *record) ? kr::Ref<const QBExtensionPointRecord>(record.get()) : nullptr;
}

kr::Ref<QBRecord> QBExtensionPointRecord::makeCopy(QBContext* context) const {
  // Just the context, table and unit are handed to the copy; a subclass with fields of its own has
  // to override this, as the synthesized record does.
  return kr::Ref<QBRecord>::adopt(new QBExtensionPointRecord(context, tableID(), unitID()));
}

kr::Ref<QBExtensionPointRecord> QBExtensionPointRecord::initWithIdentifier(KRStringRef identifier, uint32_t platform,
                                                                           const QBRecord* parentAppRecord,
                                                                           kr::Ref<const RZError>* outError) {
  if (!identifier) {
    if (outError) *outError = QB_RECORD_ERROR(kQBParamErr, KRSTR("extensionPointIdentifier != nil"));
    return nullptr;
  }
  if (!_QBCurrentProcessMayMapDatabase()) {
    if (outError) *outError = QB_RECORD_ERROR(kQBPermissionErr, KRSTR("unknown entitlement"));
    return nullptr;
  }
  Database::Context opening(_QBDatabaseContextGetCurrentContext());
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    if (outError) *outError = kr::Ref<const RZError>(opening.error());
    return nullptr;
  }
  QBExtensionPointID unit = 0;
  const OSStatus status = _QBExtensionPointFindWithIdentifier(context->db.get(), identifier, platform,
                                                             parentAppRecord ? parentAppRecord->unitID() : 0, &unit,
                                                             nullptr);
  if (status != 0) {
    (void)_QBGetRZErrorFromOSStatus(status, outError);
    return nullptr;
  }
  return make(context, unit);
}

// ---- Properties ---------------------------------------------------------------------------------------

kr::Ref<KRStringRef> QBExtensionPointRecord::identifier() const {
  return cachedAs<KRStringRef>(cachedProperty<Value>(kIdentifier, pointString<&QBExtensionPointData::identifier>),
                               KRStringGetTypeID());
}

kr::Ref<KRStringRef> QBExtensionPointRecord::name() const {
  return cachedAs<KRStringRef>(cachedProperty<Value>(kName, pointString<&QBExtensionPointData::name>),
                               KRStringGetTypeID());
}

kr::Ref<KRStringRef> QBExtensionPointRecord::version() const {
  return cachedAs<KRStringRef>(
      cachedProperty<Value>(kVersion,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
                              const QBExtensionPointData* point = pointOf(context, unit, bytes);
                              if (!point) return Value();
                              // The unit stores the version in its own numeric form, so the text
                              // is built when first read. The copy function returns an owned
                              // string, hence adopt.
                              return toCached(kr::adopt(_QBVersionNumberCopyStringRepresentation(point->version)));
                            }),
      KRStringGetTypeID());
}

uint32_t QBExtensionPointRecord::platform() const {
  return cachedProperty<uint32_t>(kPlatform, pointNumber<&QBExtensionPointData::platform>);
}

uint32_t QBExtensionPointRecord::extensionPointType() const {
  return cachedProperty<uint32_t>(kType, pointNumber<&QBExtensionPointData::type>);
}

uint32_t QBExtensionPointRecord::QVDPolicy() const {
  // The value comes from the unit field privacyConsentPolicy; getter and field go by different
  // names.
  return cachedProperty<uint32_t>(kPolicy, pointNumber<&QBExtensionPointData::privacyConsentPolicy>);
}

kr::Ref<QBApplicationRecord> QBExtensionPointRecord::parentAppRecord() const {
  return cachedRecord<QBApplicationRecord>(cachedProperty<Value>(
      kParent, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBExtensionPointData* point = pointOf(context, unit, bytes);
        // A parent of 0 means that no application declares this extension point, so no application
        // record is looked up and the property is null.
        if (!point || !point->parent) return Value();
        return Value(QBApplicationRecord::_initWithContext(context, point->parent, nullptr, nullptr).get());
      }));
}

kr::Ref<const QBPropertyList> QBExtensionPointRecord::SDKDictionary() const {
  Value value = cachedProperty<Value>(
      kSDKDictionary, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBExtensionPointData* point = pointOf(context, unit, bytes);
        // The list is made lazily over this context, which is why _detachFromContext has to detach
        // it together with the record.
        return point ? Value(_QBLazyPropertyList::lazyPropertyListWithContext(context, point->sdkDictionary).get())
                     : Value();
      });
  const auto* list = rz::cast<QBPropertyList>(value.get());
  // The fallback is applied after the cache, so callers receive a list even without unit data,
  // while the shared empty list is not stored as this record's own value.
  return list ? kr::Ref<const QBPropertyList>(list)
              : kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

const RZPropertyTable& QBExtensionPointRecord::_resolvingMethods() const {
  using R = const QBExtensionPointRecord&;
  // Built once and chained to the base record's table. The entries call the getters for their
  // caching effect and drop the results. A new property needs an entry here, or resolving before a
  // detach will pass it by.
  static const RZPropertyTable table(
      &QBRecord::_resolvingMethods(),
      {{kIdentifier, [](const RZObject& o) { (void)static_cast<R>(o).identifier(); }},
       {kName, [](const RZObject& o) { (void)static_cast<R>(o).name(); }},
       {kVersion, [](const RZObject& o) { (void)static_cast<R>(o).version(); }},
       {kPlatform, [](const RZObject& o) { (void)static_cast<R>(o).platform(); }},
       {kParent, [](const RZObject& o) { (void)static_cast<R>(o).parentAppRecord(); }},
       {kType, [](const RZObject& o) { (void)static_cast<R>(o).extensionPointType(); }},
       {kPolicy, [](const RZObject& o) { (void)static_cast<R>(o).QVDPolicy(); }},
       {kSDKDictionary, [](const RZObject& o) { (void)static_cast<R>(o).SDKDictionary(); }}});
  return table;
}

void QBExtensionPointRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  // These are the two object classes that the getters here cache besides strings: the SDK
  // dictionary's list and the parent application's record.
  classes.insert(classes.end(), {QBPropertyList::staticClass(), QBApplicationRecord::staticClass()});
}

void QBExtensionPointRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                const void* bytes) const {
  // Looks in the cache instead of calling SDKDictionary(), whose fallback could return the shared
  // empty list, and that list must not be detached on behalf of one record. The base class then
  // detaches the record itself.
  if (Value value = _resolvedPropertyValueForGetter(kSDKDictionary))
    if (const auto* list = rz::cast<QBPropertyList>(value.get())) list->detach();
  QBRecord::_detachFromContext(context, table, unit, bytes);
}

kr::Ref<const kr::Object> QBExtensionPointRecord::_compatibilityObjectWithContext(QBContext*, VXStoreTableID,
                                                                                  VXStoreUnitID, const void*) const {
  // With false the record is wrapped as it is, neither resolved nor detached, so it stays usable
  // with its context after the compatibility object is made.
  return kr::Ref<const kr::Object>(QBExtensionPoint::_initWithRecord(this, false).get());
}

// ---- The synthesized record ------------------------------------------------------------------------------

kr::Ref<_QBSynthesizedExtensionPointRecord> _QBSynthesizedExtensionPointRecord::initWithIdentifier(
    KRStringRef identifier, QBContext* context) {
  // A context passed in wins over the current one; fromIdentifier relies on this to keep the
  // record in the database whose table number it has just checked.
  Database::Context opening(context ? context : _QBDatabaseContextGetCurrentContext());
  QBContext* opened = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!opened || !opened->db) return nullptr;
  kr::Ref<_QBSynthesizedExtensionPointRecord> record = kr::Ref<_QBSynthesizedExtensionPointRecord>::adopt(
      new _QBSynthesizedExtensionPointRecord(opened, opened->db->schema()->extensionPointTable, 0));
  // A copy keeps the identifier fixed if the caller's string is mutable. A null identifier is
  // accepted and leaves the field null.
  record->identifier_ = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr;
  return record;
}

// Asked of the loader at each call, as unit 0 has no platform to read. A record decoded in another
// process therefore reports that process's platform.
uint32_t _QBSynthesizedExtensionPointRecord::platform() const { return dyld_get_active_platform(); }

kr::Ref<const QBPropertyList> _QBSynthesizedExtensionPointRecord::SDKDictionary() const {
  // There is no unit to hold a dictionary, so the shared empty list is returned directly, past the
  // property cache.
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

kr::Ref<KRDataRef> _QBSynthesizedExtensionPointRecord::_persistentIdentifierWithContext(QBContext* context,
                                                                                       VXStoreTableID table,
                                                                                       VXStoreUnitID unit,
                                                                                       const void*) const {
  // The fixed-size base comes first and the identifier's UTF-8 bytes follow, with no length field
  // or terminator. For "com.example.share", 17 bytes, the data is 28 + 17 = 45 bytes long, and
  // fromIdentifier gets the text length back as 45 - 28.
  uint8_t base[kQBPersistentIdentifierSize] = {};
  _QBPersistentIdentifierDataMake(base, context, table, unit);
  kr::Ref<KRMutableDataRef> made = kr::adopt(KRDataCreateMutable(nullptr, 0));
  KRDataAppendBytes(made.get(), base, KRIndex(sizeof base));
  if (identifier_) {
    const std::string_view text = kr::utf8(identifier_.get());
    KRDataAppendBytes(made.get(), reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()));
  }
  // The caller receives an immutable copy rather than the buffer that was being appended to.
  return kr::adopt(KRDataCreateCopy(nullptr, made.get()));
}

kr::Ref<QBRecord> _QBSynthesizedExtensionPointRecord::makeCopy(QBContext* context) const {
  kr::Ref<_QBSynthesizedExtensionPointRecord> made = kr::Ref<_QBSynthesizedExtensionPointRecord>::adopt(
      new _QBSynthesizedExtensionPointRecord(context, tableID(), unitID()));
  // The constructor takes just context, table and unit, so without this line the copy would lose
  // the one thing that tells synthesized records apart.
  made->identifier_ = identifier_;
  return kr::Ref<QBRecord>(made.get());
}

void _QBSynthesizedExtensionPointRecord::encodeWithCoder(RZCoder& coder) const {
  QBExtensionPointRecord::encodeWithCoder(coder);
  // Written after the base record's state under its own key, because unit 0 gives a decoder
  // nothing to look the identifier up by.
  coder.encodeObject(rz::object(identifier_.get()), KRSTR("identifier"));
}

kr::Ref<const _QBSynthesizedExtensionPointRecord> _QBSynthesizedExtensionPointRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBSynthesizedExtensionPointRecord> record =
      kr::Ref<_QBSynthesizedExtensionPointRecord>::adopt(new _QBSynthesizedExtensionPointRecord(Decoded{}));
  if (!decodeRecordBase(coder, *record)) return nullptr;
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("identifier"));
  // A missing identifier is no failure by itself, as the field may be null when encoded; decoding
  // is given up when the coder reports an error.
  if (coder.error()) return nullptr;
  record->identifier_ = cachedAs<KRStringRef>(identifier, KRStringGetTypeID());
  return kr::Ref<const _QBSynthesizedExtensionPointRecord>(record.get());
}

namespace {

// An identifier of the extension-point table: of a unit that exists, or of
// unit 0 with a synthesized record's identifier after the 28 bytes.
kr::Ref<QBRecord> fromIdentifier(QBContext* context, const uint8_t* bytes, size_t length) {
  // The unit is read at offset 4 and the table at offset 8, with memcpy because the bytes need not
  // be aligned. The caller must pass at least a full base identifier, since these reads come
  // before length is considered.
  uint32_t unit = 0, table = 0;
  std::memcpy(&unit, bytes + 4, sizeof unit);
  std::memcpy(&table, bytes + 8, sizeof table);
  // Table numbers belong to one database's schema, so an identifier whose table differs from this
  // database's extension-point table is refused.
  if (!context || !context->db || table != context->db->schema()->extensionPointTable) return nullptr;
  if (unit == 0) {
    kr::Ref<KRStringRef> identifier =
        length > kQBPersistentIdentifierSize
            ? kr::adopt(KRStringCreateWithBytes(nullptr, bytes + kQBPersistentIdentifierSize,
                                                KRIndex(length - kQBPersistentIdentifierSize), kKRStringEncodingUTF8,
                                                false))
            : nullptr;
    kr::Ref<_QBSynthesizedExtensionPointRecord> record =
        _QBSynthesizedExtensionPointRecord::initWithIdentifier(identifier.get(), context);
    return kr::Ref<QBRecord>(record.get());
  }
  // A nonzero unit goes to the shared path for units that exist, which gets the whole identifier
  // and not just the unit number.
  return Record::initFromIdentifierInTable<QBExtensionPointRecord>(context, bytes, &QBSchema::extensionPointTable);
}

}  // namespace

void Quaybell::Installation::installExtensionPointRecord() {
  ::installBodies();
}
