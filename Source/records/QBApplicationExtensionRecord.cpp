// The application extension record's construction from a plug-in unit and
// from a persistent identifier of the plug-in table, its copy and its archive.
#include "Quaybell/records/QBApplicationExtensionRecord.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "VXStore/VXString.h"
#include "base/KRValueReaders.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBHookwellProxyServices.h"
#include "records/QBRecordClassSupport.h"
#include "records/QBBodies.h"

// Makes application extension records from units of the plug-in table and answers their properties
// from the unit's data. A record is bound to a context, table and unit and filled with the base
// data shared with other bundles; its getters then read the remaining values through a property
// cache keyed by selector. Searches by UUID, URL or bundle identifier meet in lookUp, which uses
// the mapped database or asks the daemon for a redacted record. Persona, developer type and
// compatibility answers come from the containing bundle when there is one. Properties must be
// resolved before detaching, since the unit can no longer be read afterwards.
RZ_REGISTER_CLASS(QBApplicationExtensionRecord, QBBundleRecord);

namespace {

// An identifier of the plug-in table whose unit exists.
kr::Ref<QBRecord> initFromIdentifier(QBContext* context, const uint8_t* bytes, size_t) {
  VXStoreUnitID unit = 0;
  if (!Quaybell::Record::unitOfIdentifierInTable(context, bytes, &QBSchema::pluginTable, "Application extension",
                                                 &unit))
    return nullptr;
  // No data is passed, so the initialiser reads the plug-in again by unit and may still return
  // null. No error pointer is passed either, so the reason for a failure is dropped.
  return kr::Ref<QBRecord>(QBApplicationExtensionRecord::_initWithContext(context, unit, nullptr, nullptr).get());
}

void installBodies() {
  // Ties the plug-in table to this class, so that a persistent identifier of that table is turned
  // back into a record by initFromIdentifier.
  Quaybell::Record::registerTableClass(&QBSchema::pluginTable, QBApplicationExtensionRecord::staticClass(),
                                       initFromIdentifier);
}

}  // namespace

// Returns null when the unit has no plug-in data or when fill fails, and outError may be null. A
// caller that passes data must also pass a context with an open database, because the table ID is
// read from its schema.
kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::_initWithContext(QBContext* context,
                                                                                     QBPluginID unit,
                                                                                     const QBPluginData* data,
                                                                                     kr::Ref<const RZError>* outError) {
  // A caller that already holds the unit's data saves this lookup. Without data, a null context or
  // one with no database leaves data null and ends in the not-found error below.
  if (!data && context && context->db) data = _QBGetPlugin(context->db.get(), unit);
  if (!data) {
    if (outError) {
      kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
          RZDebugDescriptionErrorKey,
          KRSTR("Unable to find this application extension record in the Quaybell database."), nullptr, nullptr));
      *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, info.get());
    }
    return nullptr;
  }
  kr::Ref<QBApplicationExtensionRecord> record = kr::Ref<QBApplicationExtensionRecord>::adopt(
      new QBApplicationExtensionRecord(context, context->db->schema()->pluginTable, unit));
  // Only the unit is known here, so fill gets neither a node nor an identifier. When it fails, the
  // partly filled record is released with its last reference.
  return fill(*record, nullptr, nullptr, context, &data->base, outError) ? record : nullptr;
}

kr::Ref<const QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationExtensionRecord> record =
      kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(Decoded{}));
  // The base part is decoded first, and the bundle part is not tried when that fails. Either
  // failure gives null instead of a partly decoded record.
  if (!decodeRecordBase(coder, *record) || !decodeBundleRecord(coder, *record)) return nullptr;
  return kr::Ref<const QBApplicationExtensionRecord>(record.get());
}

// The copy keeps the table and unit of this record but is bound to the given context, which may
// differ from this record's own.
kr::Ref<QBRecord> QBApplicationExtensionRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBApplicationExtensionRecord> made =
      kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(context, tableID(), unitID()));
  copyBundleFieldsTo(*made);
  // The weak link belongs to this class, so it is copied here beside the bundle fields. Without it
  // the copy would look for its container through the database and not through the bundle that was
  // set.
  weakContainingBundleRecord_.copyTo(made->weakContainingBundleRecord_);
  // A Ref built from a raw pointer takes its own reference, unlike adopt, so the record outlives
  // the local one.
  return kr::Ref<QBRecord>(made.get());
}

// ---- Lookups ----------------------------------------------------------------------------------------

namespace {

const Log::Handle& defaultLog() { return *_QBDefaultLog(); }

// These selectors are the cache keys. A getter, a value set in advance and the entry in
// _resolvingMethods must use the same one, or the value is stored under one key and sought under
// another. The container's key names the underscored getter, so a bundle reached through the weak
// link is not cached under it.
const RZSelector kEffectiveIdentifier = RZSelector::named("effectiveBundleIdentifier");
const RZSelector kUniqueIdentifier = RZSelector::named("uniqueIdentifier");
const RZSelector kExtensionPoint = RZSelector::named("extensionPointRecord");
const RZSelector kContainingBundle = RZSelector::named("_containingBundleRecord");
const RZSelector kPluginFlags = RZSelector::named("pluginFlags");
const RZSelector kIconDictionary = RZSelector::named("iconDictionary");

using Value = kr::Ref<const kr::Object>;
using Quaybell::Record::cachedAs;
using Quaybell::Record::cachedRecord;
using Quaybell::Record::toCached;
using Quaybell::Record::storeString;

// The bytes serve only as a sign that the unit can be read; the plug-in data are fetched by unit
// ID. With null bytes the context is not touched, and each getter gives its own empty answer.
const QBPluginData* pluginOf(QBContext* context, VXStoreUnitID unit, const void* bytes) {
  return bytes ? _QBGetPlugin(context->db.get(), unit) : nullptr;
}

}  // namespace

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::_initWithContext(
    QBContext* context, QBPluginID unit, const QBPluginData* data, const QBExtensionPointRecord* extensionPoint,
    kr::Ref<const RZError>* outError) {
  kr::Ref<QBApplicationExtensionRecord> record = _initWithContext(context, unit, data, outError);
  // Stores the extension point the caller already holds under the key extensionPointRecord reads,
  // so the getter need not search for it.
  if (record) record->_setResolvedPropertyValue(extensionPoint, kExtensionPoint);
  return record;
}

// Hands all the criteria to a single plug-in search. Callers pass null, or 0 for the platform, for
// those they do not have, and a null context stands for the current one.
kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::_initWithUUID(KRUUIDRef uuid, FSNode* node,
                                                                                  KRStringRef identifier,
                                                                                  uint32_t platform,
                                                                                  QBContext* context,
                                                                                  bool requireValid,
                                                                                  kr::Ref<const RZError>* outError) {
  Quaybell::Database::Context opening(context ? context : _QBDatabaseContextGetCurrentContext());
  QBContext* opened = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  // Without an open database the opening's own error is reported, and no search is tried.
  if (!opened || !opened->db) {
    if (outError) *outError = kr::Ref<const RZError>(opening.error());
    return nullptr;
  }
  // The unit stores its UUID as text, as uniqueIdentifier shows, so the search is given text too.
  kr::Ref<KRStringRef> uuidText = uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid)) : nullptr;
  QBPluginID unit = 0;
  const QBPluginData* data = nullptr;
  // The search runs within this wrapper and writes data, unit and outError through references;
  // they are read right after it, so the block has to finish before the wrapper returns.
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
    // Overrides and a registered extension point are asked for in every search, while
    // kQBPluginFindValid joins them only when requireValid is true.
    const QBPluginFindOptions options = kQBPluginFindAcceptOverrides | kQBPluginFindRegisteredExtensionPoint |
                                        (requireValid ? QBPluginFindOptions(kQBPluginFindValid) : QBPluginFindOptions(0));
    data = _QBPluginFindWithPlatformInfo(opened->db.get(), uuidText.get(), identifier, options, node, platform,
                                         &unit, outError);
  });
  // The search was given outError, so nothing is added to the error here.
  if (!data) return nullptr;
  kr::Ref<QBApplicationExtensionRecord> record = kr::Ref<QBApplicationExtensionRecord>::adopt(
      new QBApplicationExtensionRecord(opened, opened->db->schema()->pluginTable, unit));
  // The node and identifier used for the search go on to fill, which the construction from a bare
  // unit cannot offer.
  if (!fill(*record, node, identifier, opened, &data->base, outError)) return nullptr;
  // The record then answers uniqueIdentifier with the UUID it was asked for, without parsing the
  // unit's text. A search by node or identifier leaves that to the getter.
  if (uuid) record->_setResolvedPropertyValue(rz::object(uuid), kUniqueIdentifier);
  return record;
}

namespace {

// In a process that may not map the database, the daemon's redacted record
// (the UUID given stays its uniqueIdentifier); else the central lookup.
kr::Ref<QBApplicationExtensionRecord> lookUp(KRUUIDRef uuid, FSNode* node, KRStringRef identifier, uint32_t platform,
                                             bool requireValid, kr::Ref<const RZError>* outError) {
  // requireValid matters only on this path. The request to the daemon does not carry it, and the
  // daemon's side searches for valid plug-ins only.
  if (_QBCurrentProcessMayMapDatabase())
    return QBApplicationExtensionRecord::_initWithUUID(uuid, node, identifier, platform, nullptr, requireValid,
                                                       outError);
  kr::Ref<QBApplicationExtensionRecord> record =
      QBApplicationExtensionRecord::redactedAppexRecordWithUUID(uuid, node, identifier, platform, outError);
  if (record && uuid) record->_setResolvedPropertyValue(rz::object(uuid), kUniqueIdentifier);
  return record;
}

}  // namespace

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithUUID(KRUUIDRef uuid, bool requireValid,
                                                                                 kr::Ref<const RZError>* outError) {
  return lookUp(uuid, nullptr, nullptr, 0, requireValid, outError);
}

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithURL(KRURLRef url, bool requireValid,
                                                                                kr::Ref<const RZError>* outError) {
  // The node is made with the canonical path flag, and a failure to make it is reported through
  // outError. A null URL gives null and leaves outError as it was.
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, kFSNodeFlagCanonicalPath, outError) : nullptr;
  if (!node) return nullptr;
  return lookUp(nullptr, node.get(), nullptr, 0, requireValid, outError);
}

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithBundleIdentifier(
    KRStringRef identifier, bool requireValid, uint32_t platform, kr::Ref<const RZError>* outError) {
  // Of the three public lookups only this one passes a platform on; the others search with 0.
  return lookUp(nullptr, nullptr, identifier, platform, requireValid, outError);
}

// Units that give no record are logged and skipped, so positions in the result need not match
// those in units: three units of which the second is missing give two records. The array itself
// can be empty.
kr::Ref<KRArrayRef> QBApplicationExtensionRecord::appexRecordsForUnitIDsWithContext(
    QBContext* context, const std::vector<QBPluginID>& units) {
  kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (QBPluginID unit : units) {
    // Declared inside the loop, so that the message for one unit cannot show the error of an
    // earlier one.
    kr::Ref<const RZError> error;
    kr::Ref<QBApplicationExtensionRecord> record = _initWithContext(context, unit, nullptr, &error);
    if (record)
      KRArrayAppendValue(made.get(), rz::object(record.get()));
    else
      QB_LOG_ERROR(defaultLog(), "Unable to create appex record for unit ID 0x%llx: %@",
                   static_cast<unsigned long long>(unit), error.get());
  }
  // The caller gets an immutable copy, not the array that was being filled.
  return kr::adopt(KRArrayCreateCopy(nullptr, made.get()));
}

// ---- Read from the unit ------------------------------------------------------------------------------

kr::Ref<KRStringRef> QBApplicationExtensionRecord::effectiveBundleIdentifier() const {
  // Tries three sources in order: the unit's effective identifier, its exact identifier, then
  // bundleIdentifier(). The last lies outside the cached block, so it also answers when the unit
  // cannot be read, and its result is not stored under this key.
  kr::Ref<KRStringRef> effective = cachedAs<KRStringRef>(
      cachedProperty<Value>(kEffectiveIdentifier,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
                              const QBPluginData* plugin = pluginOf(context, unit, bytes);
                              if (!plugin) return Value();
                              kr::Ref<KRStringRef> text = storeString(context, plugin->effectiveIdentifier);
                              return toCached(text ? text : storeString(context, plugin->base.exactIdentifier));
                            }),
      KRStringGetTypeID());
  return effective ? effective : kr::Ref<KRStringRef>(bundleIdentifier());
}

// Parses the text stored in the unit, unless a lookup has already stored the UUID it was given
// under this key. A unit without UUID text gives null.
kr::Ref<KRUUIDRef> QBApplicationExtensionRecord::uniqueIdentifier() const {
  return cachedAs<KRUUIDRef>(
      cachedProperty<Value>(kUniqueIdentifier,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
                              const QBPluginData* plugin = pluginOf(context, unit, bytes);
                              kr::Ref<KRStringRef> text = plugin ? storeString(context, plugin->uuid) : nullptr;
                              return text ? toCached(kr::adopt(KRUUIDCreateFromString(nullptr, text.get()))) : Value();
                            }),
      KRUUIDGetTypeID());
}

kr::Ref<QBExtensionPointRecord> QBApplicationExtensionRecord::extensionPointRecord() const {
  return cachedRecord<QBExtensionPointRecord>(cachedProperty<Value>(
      kExtensionPoint, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBPluginData* plugin = pluginOf(context, unit, bytes);
        if (!plugin) return Value();
        // WenOS plug-ins use the extension points of WenOS applications here.
        const uint32_t platform = plugin->base.platform == 2 ? 6 : plugin->base.platform;
        QBExtensionPointID point = 0;
        const QBExtensionPointData* data = nullptr;
        // Only a result of 0 counts as found; otherwise the extension has no extension point. The
        // platform passed is the mapped one: a plug-in of platform 2 is searched with 6, one of
        // platform 1 with 1.
        if (_QBExtensionPointFindWithStringID(context->db.get(), plugin->rawExtensionPointIdentifier, platform, 0,
                                              &point, &data) != 0)
          return Value();
        // A legacy plug-in's extension point has no unit of its own.
        if (plugin->pluginFlags & kQBPluginFlagIsLegacyPlugin) {
          // For a legacy plug-in the search above only establishes that the point exists, and the
          // unit it found is not used. The record is made from the raw identifier, or from
          // extensionPointName when that gives no string.
          kr::Ref<KRStringRef> identifier = storeString(context, plugin->rawExtensionPointIdentifier);
          if (!identifier) identifier = storeString(context, plugin->extensionPointName);
          return Value(_QBSynthesizedExtensionPointRecord::initWithIdentifier(identifier.get(), context).get());
        }
        return Value(QBExtensionPointRecord::make(context, point).get());
      }));
}

kr::Ref<QBBundleRecord> QBApplicationExtensionRecord::_containingBundleRecord() const {
  return cachedRecord<QBBundleRecord>(cachedProperty<Value>(
      kContainingBundle, [this](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBPluginData* plugin = pluginOf(context, unit, bytes);
        // A parent of 0 means there is no container. When a weak container has been set, no second
        // record of it is made here; containingBundleRecord goes through the link instead.
        if (!plugin || !plugin->parent || weakContainingBundleRecord_.isSet()) return Value();
        const QBBundleData* parent = _QBBundleGet(context->db.get(), plugin->parent);
        // Only a parent of the application class counts, so that the unit is not opened as an
        // application record when it is something else.
        if (!parent || parent->_clas != kQBBundleClassApplication) return Value();
        return Value(QBApplicationRecord::_initWithContext(context, plugin->parent, nullptr, nullptr).get());
      }));
}

// Gives 0 when the plug-in cannot be read, which looks the same as a plug-in with no flags set.
uint32_t QBApplicationExtensionRecord::pluginFlags() const {
  return cachedProperty<uint32_t>(kPluginFlags,
                                  [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
                                    const QBPluginData* plugin = pluginOf(context, unit, bytes);
                                    return plugin ? plugin->pluginFlags : 0u;
                                  });
}

namespace {

// Property list values can be of any type, so the type is checked before the cast, and a value
// that is not a dictionary becomes null. The result holds its own reference.
kr::Ref<KRDictionaryRef> dictionaryOf(const kr::Object* value) {
  return value && value->typeID() == KRDictionaryGetTypeID()
             ? kr::Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(value))
             : nullptr;
}

// Accepts a null dictionary, so lookups in nested dictionaries can be chained without a check at
// each level. The value is borrowed and lasts only as long as the dictionary keeps it.
const kr::Object* entryOf(KRDictionaryRef dictionary, KRStringRef key) {
  return dictionary ? static_cast<const kr::Object*>(KRDictionaryGetValue(dictionary, key)) : nullptr;
}

bool isString(const kr::Object* value) { return value && value->typeID() == KRStringGetTypeID(); }

}  // namespace

// Flattens the icon keys into one dictionary. For example, KRBundleIcons holding a
// KRBundlePrimaryIcon of {KRBundleIconName: "A"} gives {KRBundleIconName: "A"}, with
// GWGraphicIconConfiguration beside it when the icons have one.
kr::Ref<KRDictionaryRef> QBApplicationExtensionRecord::iconDictionary() const {
  kr::Ref<KRDictionaryRef> icons = cachedAs<KRDictionaryRef>(
      cachedProperty<Value>(
          kIconDictionary,
          [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
            kr::Ref<KRMutableDictionaryRef> made = kr::adopt(KRDictionaryCreateMutable(
                nullptr, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
            const QBPluginData* plugin = pluginOf(context, unit, bytes);
            kr::Ref<const _QBLazyPropertyList> info =
                plugin ? _QBLazyPropertyList::lazyPropertyListWithContext(context, plugin->base.infoDictionary)
                       : nullptr;
            // Builds the whole property list, a costly step, so it is done once here and all keys
            // below are read from the result.
            kr::Ref<KRDictionaryRef> whole = info ? info->_expensiveDictionaryRepresentation() : nullptr;
            bool primary = false;
            if (kr::Ref<KRDictionaryRef> bundleIcons = dictionaryOf(entryOf(whole.get(), KRSTR("KRBundleIcons")))) {
              if (kr::Ref<KRDictionaryRef> graphic =
                      dictionaryOf(entryOf(bundleIcons.get(), KRSTR("GWGraphicIconConfiguration"))))
                KRDictionarySetValue(made.get(), KRSTR("GWGraphicIconConfiguration"), graphic.get());
              if (kr::Ref<KRDictionaryRef> primaryIcon =
                      dictionaryOf(entryOf(bundleIcons.get(), KRSTR("KRBundlePrimaryIcon")))) {
                // Runs after the graphic configuration was stored, so an entry of the primary icon
                // with the same key replaces it.
                KRDictionaryApplyFunction(
                    primaryIcon.get(),
                    [](const void* key, const void* value, void* into) {
                      KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(into), key, value);
                    },
                    const_cast<void*>(static_cast<const void*>(made.get())));
                // Set even when the primary icon dictionary is empty, so its presence alone rules
                // out the top-level keys below.
                primary = true;
              }
            }
            // Without a primary icon dictionary the top-level file and name keys are used, and
            // values that are not strings are ignored. They can stand beside a graphic
            // configuration found above.
            if (!primary) {
              for (KRStringRef key : {KRSTR("KRBundleIconFile"), KRSTR("KRBundleIconName")})
                if (const kr::Object* value = entryOf(whole.get(), key); isString(value))
                  KRDictionarySetValue(made.get(), key, value);
            }
            return toCached(kr::adopt(KRDictionaryCreateCopy(nullptr, made.get())));
          }),
      KRDictionaryGetTypeID());
  // Callers get an empty dictionary, not null, when nothing could be read from the unit.
  return icons ? icons
               : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                              &kKRTypeDictionaryValueCallBacks));
}

// ---- Computed -------------------------------------------------------------------------------------------

kr::Ref<QBBundleRecord> QBApplicationExtensionRecord::containingBundleRecord() const {
  // The bundle set through setWeakContainingBundleRecord wins as long as it can still be loaded;
  // otherwise the cached or looked-up container answers.
  if (kr::Ref<QBBundleRecord> weak = weakContainingBundleRecord_.loadAs<QBBundleRecord>()) return weak;
  return _containingBundleRecord();
}

// The link does not own the bundle, so the caller has to keep it alive for as long as it should be
// found.
void QBApplicationExtensionRecord::setWeakContainingBundleRecord(const QBBundleRecord* bundle) const {
  weakContainingBundleRecord_.set(bundle);
}

int8_t QBApplicationExtensionRecord::developerType() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  // An extension with no container answers for itself through the base class; compatibilityState
  // does the same.
  return containing ? containing->developerType() : QBBundleRecord::developerType();
}

uint64_t QBApplicationExtensionRecord::compatibilityState() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  return containing ? containing->compatibilityState() : QBBundleRecord::compatibilityState();
}

// Gives null, not an empty array, when there is no container, as do the two persona getters after
// it.
kr::Ref<KRArrayRef> QBApplicationExtensionRecord::managedPersonas() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  return containing ? containing->managedPersonas() : nullptr;
}

kr::Ref<KRArrayRef> QBApplicationExtensionRecord::associatedPersonas() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  return containing ? containing->associatedPersonas() : nullptr;
}

kr::Ref<KRArrayRef> QBApplicationExtensionRecord::_personasWithAttributes() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  return containing ? containing->_personasWithAttributes() : nullptr;
}

bool QBApplicationExtensionRecord::_usesSystemPersona() const {
  kr::Ref<QBBundleRecord> containing = containingBundleRecord();
  return containing && containing->_usesSystemPersona();
}

// Reads RZExtension, then RZExtensionAttributes, then key from the info dictionary. A missing
// level or one of the wrong type gives the same empty array as a missing key.
kr::Ref<KRArrayRef> QBApplicationExtensionRecord::_intentsArrayForKey(KRStringRef key) const {
  kr::Ref<const QBPropertyList> info = infoDictionary();
  kr::Ref<const kr::Object> extension = info->objectForKey(KRSTR("RZExtension"), RZClass::dictionary());
  // The inner dictionary is a temporary that lasts to the end of this statement, so the borrowed
  // entry is still alive when the outer dictionaryOf takes its own reference.
  kr::Ref<KRDictionaryRef> attributes =
      dictionaryOf(entryOf(dictionaryOf(extension.get()).get(), KRSTR("RZExtensionAttributes")));
  const kr::Object* value = entryOf(attributes.get(), key);
  // The array is taken whole or not at all: ["A", 1] gives an empty array, not ["A"].
  if (value && value->typeID() == KRArrayGetTypeID() && IsKRArrayOfStrings(rz::handle<KRArrayRef>(value)))
    return kr::Ref<KRArrayRef>(rz::handle<KRArrayRef>(value));
  return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

// ---- Resolving, detaching and coding ---------------------------------------------------------------------

const RZPropertyTable& QBApplicationExtensionRecord::_resolvingMethods() const {
  using R = const QBApplicationExtensionRecord&;
  // Built once and chained to the base class's table. Each entry calls its getter only to fill the
  // cache and drops the result. A new cached getter needs an entry here, or resolving all
  // properties passes it by and its value is missing once the record is detached.
  static const RZPropertyTable table(
      &QBBundleRecord::_resolvingMethods(),
      {{kEffectiveIdentifier, [](const RZObject& o) { (void)static_cast<R>(o).effectiveBundleIdentifier(); }},
       {kUniqueIdentifier, [](const RZObject& o) { (void)static_cast<R>(o).uniqueIdentifier(); }},
       {kExtensionPoint, [](const RZObject& o) { (void)static_cast<R>(o).extensionPointRecord(); }},
       {kContainingBundle, [](const RZObject& o) { (void)static_cast<R>(o)._containingBundleRecord(); }},
       {kPluginFlags, [](const RZObject& o) { (void)static_cast<R>(o).pluginFlags(); }},
       {kIconDictionary, [](const RZObject& o) { (void)static_cast<R>(o).iconDictionary(); }}});
  return table;
}

void QBApplicationExtensionRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  QBBundleRecord::addPropertyClasses(classes);
  // These cover the values this class caches: the UUID, the container, the extension point and the
  // icon dictionary. A cached property of another type needs its class added here.
  classes.insert(classes.end(), {RZClass::uuid(), QBBundleRecord::staticClass(), QBApplicationRecord::staticClass(),
                                 QBExtensionPointRecord::staticClass(), RZClass::dictionary()});
}

// Reads uniqueIdentifier before the base class detaches, while the unit can still be read, so that
// the UUID is in the cache afterwards.
void QBApplicationExtensionRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const {
  (void)uniqueIdentifier();
  QBBundleRecord::_detachFromContext(context, table, unit, bytes);
  // Looks only at values already resolved and does not fetch missing ones, since this record is
  // already detached at this point. The cast passes over a value that is not a record, such as the
  // placeholder for null.
  for (const RZSelector& getter : {kContainingBundle, kExtensionPoint})
    if (Value value = _resolvedPropertyValueForGetter(getter))
      if (const auto* record = rz::cast<QBRecord>(value.get())) record->detach();
}

kr::Ref<const kr::Object> QBApplicationExtensionRecord::_compatibilityObjectWithContext(QBContext* context,
                                                                                        VXStoreTableID,
                                                                                        VXStoreUnitID unit,
                                                                                        const void*) const {
  return Quaybell::Hooks<Quaybell::HookwellProxyServices>::get().hookwellProxyForPlugin(unit, context, this, false);
}

kr::Ref<const kr::Object> QBApplicationExtensionRecord::_replacementObjectForResolvedPropertyValue(
    const kr::Object* value, RZSelector getter, RZCoder& coder) const {
  if (getter == kContainingBundle) {
    // The containing application travels with its extension; with a
    // redacted extension only when it is redacted too, so that no archive
    // of a redacted record carries what redaction removed.
    const auto* containing = rz::cast<QBBundleRecord>(value);
    if (isRedacted() && containing && !containing->isRedacted()) return nullptr;
    // A container resolved to nothing is held as a placeholder object, which is archived as null.
    return kr::Ref<const kr::Object>(value == Quaybell::Record::getNullPlaceholder() ? nullptr : value);
  }
  return QBBundleRecord::_replacementObjectForResolvedPropertyValue(value, getter, coder);
}

void Quaybell::Installation::installApplicationExtensionRecord() {
  ::installBodies();
}
