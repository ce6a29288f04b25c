// Alias units: bookmark bytes kept in the "Alias" table, added from data,
// nodes and file URLs, read back, resolved, compared and dumped.
#include "tables/QBAlias.h"

#include <cstring>
#include <strings.h>

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXStoreDebugDescription.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "database/QBContextErrors.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "filesystem/QBAliasMatching.h"
#include "tables/QBIconServices.h"

namespace {

using kr::Ref;

// Stores file bookmarks as units of the database's alias table and answers questions about them.
// Adding runs down a chain: a file URL becomes a node, a node becomes bookmark data, and the data
// becomes a unit whose ID is returned, with 0 for failure. Reading starts at aliasBytes, which
// finds the bytes in place; _QBAliasGet wraps the unit as data for resolving, path, name, matching
// and the dump, while comparison and index keys work on the raw bytes. Neither view is a copy, so
// the unit must stay in the store while one is in use.
constexpr const char* kInvalidInput = "invalid input parameters";

void fail(kr::Ref<const RZError>* outError, OSStatus status, const char* function, const char* description = nullptr) {
  if (outError)
    *outError = Quaybell::Database::makeError(RZOSStatusErrorDomain, status, function,
                                              description ? std::string_view(description) : std::string_view());
}

bool usable(_QBDatabase* db) noexcept { return db && db->store(); }

// Reads the schema without checking db, so callers test usable first.
VXStoreTableID aliasTable(_QBDatabase* db) noexcept { return db->schema()->aliasTable; }

// Case is ignored, so "FILE" counts as well. A null URL, or one without a scheme, is not a file
// URL.
bool isFileURL(KRURLRef url) {
  Ref<KRStringRef> scheme = url ? kr::adopt(KRURLCopyScheme(url)) : nullptr;
  return scheme && strcasecmp(std::string(kr::utf8(scheme.get())).c_str(), "file") == 0;
}

// The unit's bytes as data over the store (no copy), or null.
Ref<KRDataRef> aliasData(_QBDatabase* db, QBAliasID unit) { return kr::adopt(_QBAliasGet(db, unit)); }

// The unit's bytes in place and their size, or null. A unit larger than any
// alias is logged and still read.
const uint8_t* aliasBytes(_QBDatabase* db, QBAliasID unit, uint32_t* size) {
  // Unit 0 stands for no alias, as the adding functions return it on failure. The size is left
  // unset here, so callers look at the pointer first.
  if (!usable(db) || !unit) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(VXStoreGetUnit(db->store(), aliasTable(db), unit, size));
  if (bytes && *size > kQBAliasMaximumSize)
    QB_LOG_ERROR(_QBDatabaseGetLog(), "bad alias at %p, size %ld too big\n", static_cast<const void*>(bytes),
                 long(*size));
  return bytes;
}

_QBDatabase* databaseOf(QBContext* context) noexcept { return context ? context->db.get() : nullptr; }

}  // namespace

QBAliasID _QBAliasAdd(_QBDatabase* db, KRDataRef bookmarkData, kr::Ref<const RZError>* outError) {
  if (!usable(db) || !bookmarkData) {
    fail(outError, kQBParamErr, __func__, kInvalidInput);
    return 0;
  }
  const QBAliasID unit = VXStoreAllocUnitWithData(db->store(), aliasTable(db), uint32_t(KRDataGetLength(bookmarkData)),
                                                  KRDataGetBytePtr(bookmarkData));
  // A zero ID is the store's only sign of failure here, so it is turned into an error for the
  // caller.
  if (!unit) fail(outError, kQBStoreCannotAllocateErr, __func__);
  return unit;
}

QBAliasID _QBAliasAddNode(_QBDatabase* db, const FSNode* node, kr::Ref<const RZError>* outError) {
  if (!usable(db) || !node) {
    fail(outError, kQBParamErr, __func__, kInvalidInput);
    return 0;
  }
  // The bookmark is made relative to no other node. If that fails, the error has already gone to
  // outError and must not be overwritten, so the next line just returns 0.
  Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, outError);
  return bookmark ? _QBAliasAdd(db, bookmark.get(), outError) : 0;
}

QBAliasID _QBAliasAddURL(_QBDatabase* db, KRURLRef url, kr::Ref<const RZError>* outError) {
  if (!usable(db) || !isFileURL(url)) {
    fail(outError, kQBParamErr, __func__, kInvalidInput);
    return 0;
  }
  Ref<FSNode> node = FSNode::nodeWithURL(url, 0, outError);
  // Every step below reports into the same outError, so a failure keeps the error of the step that
  // stopped.
  return node ? _QBAliasAddNode(db, node.get(), outError) : 0;
}

OSStatus _QBAliasRemove(_QBDatabase* db, QBAliasID unit) {
  if (!usable(db) || !unit) return kQBParamErr;
  (void)VXStoreFreeUnit(db->store(), aliasTable(db), unit);
  // The store's own result is dropped, so 0 means only that the parameters were usable, not that
  // the unit existed.
  return 0;
}

// Despite the name the caller owns the result and must release it; aliasData does so by adopting
// it.
KRDataRef _QBAliasGet(_QBDatabase* db, QBAliasID unit) {
  uint32_t size = 0;
  const uint8_t* bytes = aliasBytes(db, unit, &size);
  if (!bytes) return nullptr;
  KRDataRef data = _VXStoreCreateDataWithUnitNoCopy(db->store(), aliasTable(db), unit);
  if (!data) return nullptr;
  const long length = long(KRDataGetLength(data));
  // A mismatch between the data's length and the store's size is only logged; the data is still
  // returned.
  if (uint64_t(length) != size)
    QB_LOG_ERROR(_QBDatabaseGetLog(), "bad alias at %p, size %ld, VXStore size %lu\n", static_cast<const void*>(bytes),
                 length, static_cast<unsigned long>(size));
  return data;
}

FSNode* _QBAliasCopyResolvedNode(_QBDatabase* db, QBAliasID unit, const FSNode* relativeTo, Boolean* outIsStale,
                                 kr::Ref<const RZError>* outError) {
  Ref<KRDataRef> data = aliasData(db, unit);
  if (!data) {
    fail(outError, kQBStoreMissingErr, "_QBAliasCopyResolvedNode");
    return nullptr;
  }
  bool stale = false;
  Ref<FSNode> node = FSNodeBookmarks::nodeByResolvingBookmarkData(data.get(), relativeTo, &stale, outError);
  // Written only when a node was found; on failure the caller's flag keeps its old value.
  if (node && outIsStale) *outIsStale = stale;
  // The caller takes over the node's reference; a failed resolve gives null, with the error set by
  // the bookmark code.
  return node.leak();
}

KRStringRef _QBAliasGetPath(_QBDatabase* db, QBAliasID unit) {
  Ref<KRDataRef> data = aliasData(db, unit);
  // The string is passed out with its reference, so the caller releases it, as with the name
  // below. A missing unit gives null.
  return data ? FSNodeBookmarks::pathForBookmarkData(data.get(), nullptr).leak() : nullptr;
}

KRStringRef _QBAliasGetName(_QBDatabase* db, QBAliasID unit) {
  Ref<KRDataRef> data = aliasData(db, unit);
  return data ? FSNodeBookmarks::nameForBookmarkData(data.get(), nullptr).leak() : nullptr;
}

Boolean _QBAliasMatchesPath_NoIO(_QBDatabase* db, QBAliasID unit, KRStringRef path, QBAliasPathMatchType matchType) {
  QB_REQUIRE_PARAMETER(db != nullptr, "inDB != nil", "QBAlias");
  QB_REQUIRE_PARAMETER(path != nullptr, "inPath != nil", "QBAlias");
  Ref<KRDataRef> data = aliasData(db, unit);
  // A unit that is missing from the table matches no path.
  return data && _QBAliasDataMatchesPath_NoIO(data.get(), path, matchType);
}

// Unlike the letter of the older comparison, an alias whose recorded facts
// cannot be read (or that does not exist) refers to no node: otherwise a
// search over a volume's bundles would take the first one it meets.
Boolean _QBAliasCompareToNode(_QBDatabase* db, QBAliasID unit, uint64_t volumeIdentifier, uint64_t inodeNumber,
                              const FSNodePropertyProviding* node) {
  // The node's facts are gathered for this one comparison. A search that tests many aliases
  // against one node can build them once and call designates itself.
  return node && Quaybell::Aliases::designates(db, unit, volumeIdentifier, inodeNumber, Quaybell::AliasNodeFacts(*node));
}

_QBDatabaseTableVisualizationFunctions _QBAliasGetVisualizationFunctions(void) {
  return {Quaybell::Aliases::getSummary, Quaybell::Aliases::display, Quaybell::Aliases::copyBindingForVisualization};
}

namespace Quaybell::Aliases {

bool indexKeys(_QBDatabase* db, QBAliasID unit, AliasIndexKeys* out) {
  uint32_t size = 0;
  const uint8_t* bytes = aliasBytes(db, unit, &size);
  // The keys in out count only when this returns true; a missing unit leaves them untouched.
  return bytes && aliasBytesIndexKeys(bytes, size, out);
}

bool designates(_QBDatabase* db, QBAliasID unit, uint64_t volumeIdentifier, uint64_t inodeNumber,
                const AliasNodeFacts& node) {
  uint32_t size = 0;
  const uint8_t* bytes = aliasBytes(db, unit, &size);
  // Compares inside the store's own bytes, without making a data object for the unit.
  return bytes && node.referredToBy(bytes, size, volumeIdentifier, inodeNumber);
}

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  // The table argument is not used: the unit is looked up in the schema's alias table.
  return db ? _QBAliasGetPath(db, unit) : nullptr;
}

bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = databaseOf(context);
  Ref<KRDataRef> data = db ? aliasData(db, unit) : nullptr;
  if (!data) return false;
  // A bookmark that records no path just loses the link and the separator; the description still
  // follows.
  if (Ref<KRStringRef> path = FSNodeBookmarks::pathForBookmarkData(data.get(), nullptr)) {
    Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, false));
    writer.string(KRSTR("path"), writer.link(url.get(), nullptr).get());
    writer.separator('-', nullptr);
  }
  const KRIndex length = KRDataGetLength(data.get());
  // The magic takes four bytes, and at least one more must follow. A unit of exactly four bytes
  // goes to the store's description below.
  if (length >= 5 && std::memcmp(KRDataGetBytePtr(data.get()), kQBAliasBookmarkMagic, 4) == 0) {
    // If the platform cannot describe the bookmark, control falls through to the store's
    // description, so the unit still shows something.
    if (Ref<KRStringRef> description = kr::adopt(_KRURLBookmarkCopyDescription(data.get()))) {
      writer.withAppliedAttribute(_VXVisualizerFixedWidthFontAttributeName, kKRBooleanTrue,
                                  [&] { writer.string(description.get()); });
      return true;
    }
  }
  Ref<KRStringRef> description = kr::adopt(_VXStoreCopyDebugDescriptionOfUnit(db->store(), table, unit, true));
  writer.string(description.get());
  return true;
}

KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  Ref<KRDataRef> data = db ? aliasData(db, unit) : nullptr;
  if (!data) return nullptr;
  const IconServices& icons = iconServices();
  Ref<KRTypeRef> binding = kr::adopt(icons._QBBindingCreateWithBookmarkData(nullptr, data.get()));
  // The plain binding is only the source of the variant and is released on return; the variant
  // goes to the caller.
  return binding ? icons._QBBindingCreateVariant(nullptr, binding.get(), 0, 512) : nullptr;
}

}  // namespace Quaybell::Aliases
