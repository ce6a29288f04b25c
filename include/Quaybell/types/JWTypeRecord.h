// JWTypeRecord.h — type records: the object interface to one type
// identifier (its flags, declaration, tags, conformance, description and
// declaring bundle), answered from the mapped database.
//
// What a type record guarantees:
// - It is a class cluster: the factories hand out a declared record (over an
//   active or inactive type unit, whose properties are read once and cached),
//   a dynamic record (over a dynamic identifier, decoded from the identifier
//   itself) or an undeclared record (an identifier nothing declares, only
//   where the caller allows it). JWTypeRecord itself gives the base answers:
//   "" for the identifier, nil, false, empty sets and lists.
// - Records follow the record base (Quaybell/records/QBRecord.h): attached
//   ones read lazily, detached and decoded ones answer from what they cached.
//   They travel as persistent identifiers (the 28 bytes, then the identifier
//   in UTF-8 for dynamic and undeclared records) and as secure archives; an
//   identifier or archive from elsewhere that does not decode gives nil.
// - Two records are equal when their identifiers are equal ignoring case;
//   the hash is the identifier's.
// - Factories answer nil (an empty collection) when the process may not map
//   the database or no context can be opened; no property raises an error.
#pragma once

#include <cstdint>
#include <functional>

#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/records/QBEnumerator.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBPropertyList.h"

struct QBContext;

namespace Quaybell::Types {

// One item of a related-type enumeration: a type unit (dynamicIdentifier
// null) or a dynamic identifier, and its degree of separation (1 parent, 2
// grandparent, -1 child …; never 0).
struct EnumeratedTypeUnitOrDynamicTypeIdentifier {
  kr::Ref<KRStringRef> dynamicIdentifier;
  int64_t degreeOfSeparation = 0;
  uint32_t unit = 0;  // present exactly when dynamicIdentifier is null
};

}  // namespace Quaybell::Types

class QB_EXPORT JWTypeRecord : public QBRecord {
  RZ_DECLARE_CLASS(JWTypeRecord);

  using RelatedItem = Quaybell::Types::EnumeratedTypeUnitOrDynamicTypeIdentifier;
  using RelatedItemBlock = std::function<void(const RelatedItem& item, bool* stop)>;
  using RelatedTypeBlock = std::function<void(const JWTypeRecord* record, int64_t degree, bool* stop)>;

  // ---- Factories -----------------------------------------------------------
  static kr::Ref<JWTypeRecord> typeRecordWithIdentifier(KRStringRef identifier);
  static kr::Ref<JWTypeRecord> typeRecordWithPotentiallyUndeclaredIdentifier(KRStringRef identifier);
  // Each identifier (strings of an array or set) to its record; identifiers
  // without one are left out.
  static kr::Ref<KRDictionaryRef> typeRecordsWithIdentifiers(KRTypeRef identifiers);
  // The record for the tag of the class among the types conforming to
  // conformingTo (any when null): the active declaration, else a dynamic
  // record (or conformingTo's own record for an extension with appended
  // randomness under data, folder or directory).
  static kr::Ref<JWTypeRecord> typeRecordWithTag(KRStringRef tag, KRStringRef tagClass,
                                                 KRStringRef conformingTo = nullptr);
  static kr::Ref<JWTypeRecord> typeRecordWithTag(KRStringRef tag, KRStringRef tagClass,
                                                 const JWTypeRecord* conformingTo);
  // Every active declaration bound to the tag, best first, or the fallback
  // record alone; nil when conformingTo is given and not declared.
  static kr::Ref<KRArrayRef> typeRecordsWithTag(KRStringRef tag, KRStringRef tagClass,
                                                KRStringRef conformingTo = nullptr);
  // The record files of an imported declaration actually get.
  static kr::Ref<JWTypeRecord> typeRecordForImportedTypeWithIdentifier(KRStringRef identifier,
                                                                       KRStringRef conformingTo = nullptr);
  // The type of a file promise from its resource values (file resource type,
  // alias, package and volume flags, name): a declared record of the base
  // type or of its extension under it, or a dynamic record of an undeclared
  // extension; nil with -10813 when no type results.
  static kr::Ref<JWTypeRecord> _typeRecordWithContext(QBContext* context, KRDictionaryRef promiseResourceValues,
                                                      kr::Ref<const RZError>* outError);
  // The same for the promise at a file URL (its node's promise values).
  static kr::Ref<JWTypeRecord> typeRecordForPromiseAtURL(KRURLRef url, kr::Ref<const RZError>* outError);
  // Whether identifier a conforms to b through the records (dynamic and
  // invalid identifiers).
  static bool _typeIdentifierConformsToTypeIdentifier(KRStringRef a, KRStringRef b);

  // An enumeration of every active declaration as declared records; it
  // opens its database on first use (the current or the default context).
  static kr::Ref<QBEnumerator> enumerator();

  // The cores of the factories, in a context.
  static kr::Ref<JWTypeRecord> _typeRecordWithContext(QBContext* context, KRStringRef identifier, bool allowUndeclared);
  static kr::Ref<JWTypeRecord> _declaredRecord(QBContext* context, uint32_t unit);
  static kr::Ref<JWTypeRecord> fallbackDynamicOrBaseTypeRecord(QBContext* context, KRStringRef tag,
                                                               KRStringRef tagClass, KRStringRef conformingTo);

  // ---- Properties (base answers) --------------------------------------------
  virtual kr::Ref<KRStringRef> identifier() const;    // ""
  virtual kr::Ref<const kr::Object> version() const;  // a number, or nil
  virtual bool isDynamic() const { return false; }
  virtual bool isDeclared() const { return false; }
  virtual bool isWildcard() const { return false; }
  virtual bool isInPublicDomain() const { return false; }
  virtual bool isExported() const { return false; }
  virtual bool isImported() const { return false; }
  virtual bool isActive() const { return false; }
  virtual bool isCoreType() const { return false; }
  virtual kr::Ref<QBRecord> declaringBundleRecord() const { return nullptr; }
  // An empty list.
  virtual kr::Ref<const QBPropertyList> declaration() const;
  // The shared empty lazy property list.
  virtual kr::Ref<const QBPropertyList> tagSpecification() const;
  // The first string of the class's array in tagSpecification, or nil.
  virtual kr::Ref<KRStringRef> preferredTagOfClass(KRStringRef tagClass) const;
  virtual kr::Ref<KRURLRef> referenceURL() const { return nullptr; }
  // A set of the identifier alone.
  virtual kr::Ref<KRSetRef> pedigree() const;
  // Empty.
  virtual kr::Ref<KROrderedSetRef> parentTypeIdentifiers() const;
  virtual kr::Ref<KRSetRef> childTypeIdentifiers() const;
  virtual bool conformsToTypeIdentifier(KRStringRef identifier) const;
  bool conformsToTypeRecord(const JWTypeRecord* other) const;
  // Whether parentTypeIdentifiers holds the identifier lower-cased.
  virtual bool isChildOfTypeIdentifier(KRStringRef identifier) const;
  // The description record (a localized-string record), or nil.
  virtual kr::Ref<QBRecord> _localizedDescription() const { return nullptr; }
  kr::Ref<KRStringRef> localizedDescription() const;
  virtual kr::Ref<KRURLRef> _iconURL() const { return nullptr; }
  // The bookmark of the declaring bundle or plug-in (a copy), or nil.
  virtual kr::Ref<KRDataRef> _declaringBundleBookmark() const { return nullptr; }
  // The library delegate path of the declaration, or nil.
  virtual kr::Ref<KRStringRef> _delegatePath() const { return nullptr; }
  // The type's icon keys ("JWTypeIconName", "JWTypeIconFile",
  // "JWTypeGlyphName") over its declared icons dictionary; nil for a record
  // without a unit.
  virtual kr::Ref<KRDictionaryRef> iconDictionary() const { return nullptr; }

  // ---- Related types ----------------------------------------------------------
  // Every ancestor, every descendant, the parents, the children; the block
  // gets (record, degree, stop).
  void enumeratePedigree(const RelatedTypeBlock& block) const;
  void enumerateDescendants(const RelatedTypeBlock& block) const;
  void enumerateParentTypes(const RelatedTypeBlock& block) const;
  void enumerateChildTypes(const RelatedTypeBlock& block) const;
  void _enumerateRelatedTypes(int64_t maximumDegree, const RelatedTypeBlock& block) const;
  // The items of the class (base: none).
  virtual void _enumerateRelatedTypeUnitsOrDynamicIds(QBContext* context, uint32_t unit, int64_t maximumDegree,
                                                      const RelatedItemBlock& block) const;

  // ---- Identity ------------------------------------------------------------------
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // "<%@ %p> { identifier: %@ }".
  KRStringRef copyDebugDescription() const override;

 protected:
  using QBRecord::QBRecord;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;
};

QB_EXTERN_C_BEGIN
// The classes a type record and its cached values decode with.
QB_EXPORT KRSetRef _JWTypeRecordGetClasses(void);
QB_EXTERN_C_END
