// JWDynamicTypeRecord.h — the type records that no type unit backs: a
// dynamic identifier's record, which decodes its tags and parents from the
// identifier and asks the database only about its declared parents, and an
// undeclared identifier's record, which answers little but its identifier.
// Both are attached to the type table with unit 0 and carry their identifier
// in their persistent identifier and their archive; a decoded undeclared
// record becomes the declared or dynamic record its identifier has in the
// decoding process.
#pragma once

#include "Quaybell/types/JWTypeRecord.h"

namespace Quaybell::Types {

// What the two classes share: the identifier (set once, before the record is
// handed out), carried after the record base in the persistent identifier
// (its UTF-8 bytes) and in the archive (under "identifier").
class IdentifiedTypeRecord : public JWTypeRecord {
 public:
  kr::Ref<KRStringRef> identifier() const override { return identifier_; }
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  using JWTypeRecord::JWTypeRecord;
  kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const override;
  // A record of the class over (context, the type table, unit 0).
  template <class T>
  static kr::Ref<T> makeWithIdentifier(QBContext* context, KRStringRef identifier);
  // The record base's keys, then the identifier; null when refused.
  template <class T>
  static kr::Ref<const T> decodeWithIdentifier(RZCoder& coder);
  // The record base's copy with the identifier shared.
  template <class T>
  kr::Ref<QBRecord> copyWithIdentifier(QBContext* context) const;

  kr::Ref<KRStringRef> identifier_;
};

}  // namespace Quaybell::Types

class _JWDynamicTypeRecord final : public Quaybell::Types::IdentifiedTypeRecord {
  RZ_DECLARE_CLASS(_JWDynamicTypeRecord);

  static kr::Ref<_JWDynamicTypeRecord> make(QBContext* context, KRStringRef dynamicIdentifier);
  static kr::Ref<const _JWDynamicTypeRecord> initWithCoder(RZCoder& coder);

  bool isDynamic() const override { return true; }
  kr::Ref<const QBPropertyList> declaration() const override;
  kr::Ref<const QBPropertyList> tagSpecification() const override;
  kr::Ref<KRStringRef> preferredTagOfClass(KRStringRef tagClass) const override;
  kr::Ref<KRSetRef> pedigree() const override;
  kr::Ref<KROrderedSetRef> parentTypeIdentifiers() const override;
  bool isChildOfTypeIdentifier(KRStringRef identifier) const override;
  bool conformsToTypeIdentifier(KRStringRef identifier) const override;
  void _enumerateRelatedTypeUnitsOrDynamicIds(QBContext* context, uint32_t unit, int64_t maximumDegree,
                                              const RelatedItemBlock& block) const override;

 protected:
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;

 private:
  using IdentifiedTypeRecord::IdentifiedTypeRecord;
  friend class Quaybell::Types::IdentifiedTypeRecord;
};

class _JWUndeclaredTypeRecord final : public Quaybell::Types::IdentifiedTypeRecord {
  RZ_DECLARE_CLASS(_JWUndeclaredTypeRecord);

  static kr::Ref<_JWUndeclaredTypeRecord> make(QBContext* context, KRStringRef identifier);
  static kr::Ref<const _JWUndeclaredTypeRecord> initWithCoder(RZCoder& coder);

  // Whether the identifier begins with "public." (exactly).
  bool isInPublicDomain() const override;
  kr::Ref<const QBPropertyList> declaration() const override;
  bool conformsToTypeIdentifier(KRStringRef identifier) const override;
  kr::Ref<const kr::Object> awakeAfterUsingCoder(RZCoder& coder) const override;

 protected:
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;

 private:
  using IdentifiedTypeRecord::IdentifiedTypeRecord;
  friend class Quaybell::Types::IdentifiedTypeRecord;
};
