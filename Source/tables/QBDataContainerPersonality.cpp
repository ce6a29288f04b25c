// QBDataContainerPersonality.cpp — reading, writing and synthesizing the
// personalities of data containers.
#include "Quaybell/tables/QBDataContainerPersonality.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRecordServices.h"

#include <cstring>
#include <string_view>

// Keeps a description of a data container's owner (name, icon, identifier) in an extended
// attribute of the container, and makes one up from the database when none can be read. The public
// calls turn a URL into a node and pass it to the Internal functions. A read tries readStored
// first and falls back to synthesizeDataContainerPersonality, with the node's name as identifier;
// a write serialises a given or synthesized dictionary. Marker bit, attribute and version number
// must agree between write and readStored, or a stored personality is passed over.
const KRStringRef _kQBDataContainerPersonalityLocalizedNameKey = kr::constantString("name");
const KRStringRef _kQBDataContainerPersonalityIconKey = kr::constantString("icon");

namespace {

using namespace Quaybell;
using Error = kr::Ref<const RZError>*;

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

constexpr int32_t kUnsupportedFormatErr = kQBUnknownVersionErr;

KRStringRef key(const char* text) { return kr::constantString(text); }

// Callers may pass no error address; the failure then shows only in their return value.
void fail(Error outError, OSStatus status, std::string_view description) {
  if (outError) *outError = RZError::errorWithDomain(RZOSStatusErrorDomain, status, description);
}

// True means refused, with the error already set, so callers return at once. A null node is
// refused too.
bool refuseNonContainer(const FSNode* node, Error outError) {
  if (node && node->isDataContainer()) return false;
  fail(outError, kQBParamErr, "The provided URL did not refer to a data container.");
  return true;
}

// A null set asks for every key, not for none.
bool wants(KRSetRef keys, KRStringRef k) { return !keys || KRSetContainsValue(keys, k); }

// The stored dictionary when the marker is set and it is of version 0;
// otherwise null, with the reason in *outError.
kr::Ref<KRDictionaryRef> readStored(const FSNode* node, Error outError) {
  uint8_t record[32] = {};
  // The marker is tested before the attribute, so an unmarked container costs no attribute read.
  // This path leaves outError as it was.
  if (!node->getPathwickInfo(record, nullptr) || !(record[DataContainerPersonality::kMarkerByte] &
                                                    DataContainerPersonality::kMarkerBit))
    return nullptr;
  kr::Ref<KRDataRef> data = node->extendedAttributeWithName(key(DataContainerPersonality::kAttributeName), 1, outError);
  if (!data) return nullptr;
  return kr::adopt(DataContainerPersonality::copyStoredPersonality(data.get(), outError));
}

// Writes the dictionary as the attribute and, with an "icon", marks it.
bool write(const FSNode* node, KRDictionaryRef info, Error outError) {
  KRStringRef serialiseError = nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(
      KRPropertyListCreateData(nullptr, rz::object(info), kKRPropertyListBinaryFormat_v1_0, 0, &serialiseError));
  if (!data) {
    // The description only views the serialiser's string, so that string is released after the
    // error has been made from it.
    fail(outError, kQBWrongValueKindErr,
         serialiseError ? kr::utf8(serialiseError) : std::string_view("The personality is no property list."));
    if (serialiseError) KRRelease(serialiseError);
    return false;
  }
  // The attribute goes first: if it cannot be written, the function returns before the marker is
  // touched, and no marker announces data that was not stored.
  if (!node->setExtendedAttribute(data.get(), key(DataContainerPersonality::kAttributeName), 1, outError)) return false;
  if (KRDictionaryGetValue(info, _kQBDataContainerPersonalityIconKey)) {
    uint8_t record[32] = {};
    // The record is read, changed by one bit and written back, which keeps its other contents.
    // When the read fails nothing is written, since the zeroed buffer would wipe them.
    if (node->getPathwickInfo(record, nullptr)) {
      record[DataContainerPersonality::kMarkerByte] |= DataContainerPersonality::kMarkerBit;
      (void)node->setPathwickInfo(record, nullptr);
    }
  }
  return true;
}

// The node's name (the owner's identifier).
kr::Ref<KRStringRef> ownerIdentifier(const FSNode* node) { return node->nameWithError(nullptr); }

// Returns an owning node, or null with the status of FSNodeCreateWithURL as the error.
kr::Ref<FSNode> nodeFor(KRURLRef url, Error outError) {
  FSNode* made = nullptr;
  const OSStatus status = FSNodeCreateWithURL(url, 0, &made);
  if (status != 0) {
    if (outError) *outError = makeRZError(RZOSStatusErrorDomain, status, "_QBDataContainerPersonality", __LINE__);
    return nullptr;
  }
  return kr::adopt(made);
}

}  // namespace

// Parses and checks stored bytes; the caller owns the result. Null data gives null without setting
// an error.
KRDictionaryRef Quaybell::DataContainerPersonality::copyStoredPersonality(KRDataRef data, Error outError) {
  if (!data) return nullptr;
  KRStringRef parseError = nullptr;
  kr::Ref<const kr::Object> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, &parseError));
  // Only the parser's own text is dropped here; the failure is reported below with a fixed
  // description.
  if (parseError) KRRelease(parseError);
  if (!plist) {
    fail(outError, kQBDataErr, "The stored data could not be read as a property list.");
    return nullptr;
  }
  if (plist->typeID() != KRDictionaryGetTypeID()) {
    fail(outError, kQBDataErr, "The stored data was not a dictionary.");
    return nullptr;
  }
  KRDictionaryRef stored = rz::handle<KRDictionaryRef>(plist.get());
  KRTypeRef version = KRDictionaryGetValue(stored, key("version"));
  // Only a number equal to 0 passes. A missing version, a string "0" and the number 1 all end in
  // the unsupported-format error. The type is checked before the value is read, because
  // KRNumberGetValue may be given nothing but a number.
  int64_t number = -1;
  if (!version || KRGetTypeID(version) != KRNumberGetTypeID() ||
      !KRNumberGetValue(static_cast<KRNumberRef>(version), kKRNumberSInt64Type, &number) || number != 0) {
    fail(outError, kUnsupportedFormatErr, "The stored data was in an unsupported (newer) format.");
    return nullptr;
  }
  // plist gives up its reference when the function returns, so the result needs one of its own.
  return static_cast<KRDictionaryRef>(KRRetain(stored));
}

KRDictionaryRef Quaybell::DataContainerPersonality::synthesizeDataContainerPersonality(QBContext* context,
                                                                                        KRStringRef identifier,
                                                                                        KRSetRef keys, bool ersatz,
                                                                                        Error outError) {
  Database::Context scoped(context);
  // The caller's context wins; the scoped one serves when none was given, and its error explains a
  // missing database.
  QBContext* ctx = context ? context : static_cast<QBContext*>(scoped);
  if (!ctx || !ctx->db) {
    if (outError && scoped.error()) *outError = kr::Ref<const RZError>(scoped.error());
    return nullptr;
  }
  if (!identifier) return nullptr;
  const RecordServices& records = recordServices();
  kr::Ref<const RZObject> record;
  BindingServices::Binding binding{};
  // An application is looked for first. The evaluator's success is not enough: the binding must
  // also name a bundle before a record is made from it.
  if (bindingServices().BindingEvaluator_getBestBindingForApplicationIdentifier(ctx, identifier, false, &binding,
                                                                                 outError) &&
      binding.bundle)
    record = kr::adopt(records.QBApplicationRecord_init(ctx, binding.bundle, binding.bundleData, outError));
  // With no application record, the identifier is tried as a plug-in's, so app extensions get a
  // personality as well.
  if (!record) {
    VXStoreUnitID plugin = 0;
    const void* pluginData =
        pluginServices()._QBPluginFindWithInfo(ctx->db.get(), nullptr, identifier, 0, nullptr, &plugin, nullptr);
    if (plugin && pluginData) record = kr::adopt(records.QBApplicationExtensionRecord_init(ctx, plugin, pluginData));
  }
  // An identifier that matches neither an application nor a plug-in has no personality.
  if (!record) return nullptr;

  // Five is the number of keys that can be added below: version, ersatz, pi, name and icon.
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 5, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (wants(keys, key("version"))) {
    // Must stay the number copyStoredPersonality accepts, otherwise a dictionary written from here
    // could not be read back.
    int64_t zero = 0;
    KRDictionarySetValue(info.get(), key("version"), kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &zero)).get());
  }
  if (ersatz && wants(keys, key("ersatz"))) KRDictionarySetValue(info.get(), key("ersatz"), kKRBooleanTrue);
  if (wants(keys, key("pi")))
    if (kr::Ref<KRDataRef> pi = kr::adopt(records.QBRecord_persistentIdentifier(record.get())))
      KRDictionarySetValue(info.get(), key("pi"), pi.get());
  if (wants(keys, _kQBDataContainerPersonalityLocalizedNameKey)) {
    // The names lie in the unit's data in the database, so they are fetched inside the block,
    // which supplies both. Without either, the name key is simply left out.
    records.QBRecord_performBlockWithContext(record.get(), [&](QBContext* recordContext, VXStoreUnitID,
                                                               const void* unitData) {
      _QBDatabase* db = recordContext ? recordContext->db.get() : nullptr;
      if (!db || !unitData) return;
      // Bundles and plug-ins share the unit's head, which holds the names.
      QBBundleBaseData base{};
      // Copied into a local, so the fields are read without assuming how the unit's bytes are
      // aligned.
      std::memcpy(&base, unitData, sizeof base);
      const LocalizedString* name = nullptr;
      if (base.localizedDisplayName) name = LocalizedString::Get(db, base.localizedDisplayName);
      // The short name is used both when there is no display name and when its string cannot be
      // found.
      if (!name && base.localizedShortDisplayName) name = LocalizedString::Get(db, base.localizedShortDisplayName);
      if (!name) return;
      if (kr::Ref<KRDictionaryRef> all = name->getAllUnsafeLocalizations(db, nullptr, nullptr, nullptr))
        KRDictionarySetValue(info.get(), _kQBDataContainerPersonalityLocalizedNameKey, all.get());
    });
  }
  if (wants(keys, _kQBDataContainerPersonalityIconKey)) {
    if (ersatz) {
      KRDictionarySetValue(info.get(), _kQBDataContainerPersonalityIconKey, record.get());
    } else if (kr::Ref<KRURLRef> url = kr::adopt(records.QBRecord_URL(record.get()))) {
      // A failed icon is logged and its key left out; the other keys are still returned.
      kr::Ref<const RZError> iconError;
      if (kr::Ref<KRDataRef> icns = kr::adopt(iconServices().GWIcns_copyICNSDataForURL(url.get(), &iconError)))
        KRDictionarySetValue(info.get(), _kQBDataContainerPersonalityIconKey, icns.get());
      else
        QB_LOG_ERROR(log(), "Failed to create data container ICNS for bundle record '%@' error '%@'", record.get(),
                     iconError.get());
    }
  }
  // Callers get an immutable copy that they own.
  return KRDictionaryCreateCopy(nullptr, info.get());
}

// The caller owns the result on both paths, in spite of "Get" in the name: leak hands over the
// stored dictionary's reference, and the synthesis returns a new one. The keys limit only a
// synthesized dictionary; a stored one comes back whole.
KRDictionaryRef _QBDataContainerPersonalityGetInfoInternal(QBContext* context, const FSNode* node, KRSetRef keys,
                                                           Error outError) {
  if (refuseNonContainer(node, outError)) return nullptr;
  if (kr::Ref<KRDictionaryRef> stored = readStored(node, outError)) return stored.leak();
  kr::Ref<KRStringRef> identifier = ownerIdentifier(node);
  // The read's error stays; the synthesis reports none of its own.
  return DataContainerPersonality::synthesizeDataContainerPersonality(context, identifier.get(), keys, true, nullptr);
}

// Stores the dictionary as given. The caller must include "version" with the number 0, since
// nothing here adds it and copyStoredPersonality refuses a dictionary without it.
Boolean _QBDataContainerPersonalitySetInfoInternal(QBContext*, const FSNode* node, KRDictionaryRef info,
                                                   Error outError) {
  if (refuseNonContainer(node, outError)) return false;
  if (!info) {
    fail(outError, kQBParamErr, "No personality was given.");
    return false;
  }
  return write(node, info, outError);
}

Boolean _QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(QBContext* context, const FSNode* node,
                                                                            KRStringRef identifier, Error outError) {
  if (refuseNonContainer(node, outError)) return false;
  // Null keys and a false ersatz ask for the full set in storable form. If the synthesis gives
  // nothing, the container is left unchanged.
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      DataContainerPersonality::synthesizeDataContainerPersonality(context, identifier, nullptr, false, outError));
  return info && write(node, info.get(), outError);
}

// A null URL, or one for which no node can be made, counts as no data container; the reason is not
// reported.
Boolean _QBURLIsDataContainer4GW(KRURLRef url) {
  kr::Ref<FSNode> node = url ? nodeFor(url, nullptr) : nullptr;
  return node && node->isDataContainer();
}

KRDictionaryRef _QBDataContainerPersonalityCopyInfo(KRURLRef url, KRSetRef keys, Error outError) {
  // Errors are gathered locally because a failed read may leave one behind even though the
  // synthesis then succeeds. The caller's error is written only when no dictionary is returned.
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = nodeFor(url, &error);
  KRDictionaryRef info = node ? _QBDataContainerPersonalityGetInfoInternal(nullptr, node.get(), keys, &error) : nullptr;
  if (!info && outError) *outError = error;
  return info;
}

Boolean _QBDataContainerPersonalitySetInfo(KRURLRef url, KRDictionaryRef info, Error outError) {
  kr::Ref<FSNode> node = nodeFor(url, outError);
  // When no node can be made, nodeFor has already set the error and nothing is written.
  return node && _QBDataContainerPersonalitySetInfoInternal(nullptr, node.get(), info, outError);
}

Boolean _QBDataContainerPersonalitySetInfoWithApplicationIdentifier(KRURLRef url, KRStringRef identifier,
                                                                    Error outError) {
  kr::Ref<FSNode> node = nodeFor(url, outError);
  return node && _QBDataContainerPersonalitySetInfoWithApplicationIdentifierInternal(nullptr, node.get(), identifier,
                                                                                     outError);
}

// Passes null in place of the data, under the same attribute name that write uses.
Boolean _QBDataContainerPersonalityRemoveInfo(KRURLRef url, Error outError) {
  kr::Ref<FSNode> node = nodeFor(url, outError);
  return node && node->setExtendedAttribute(nullptr, key(DataContainerPersonality::kAttributeName), 1, outError);
}
