// JWDeclaredTypeRecord.h — the type record over one type unit: each property
// is read from the unit once, on first use, and cached, so that a detached
// or decoded record answers what it read. The flag answers read the cached
// flags word. A bundle record that hands the record out may set itself as
// the weak declaring bundle, which the record then answers without a lookup
// and without keeping it alive.
#pragma once

#include "Ostrabase/RZWeak.h"
#include "Quaybell/types/JWTypeRecord.h"

class _JWDeclaredTypeRecord final : public JWTypeRecord {
  RZ_DECLARE_CLASS(_JWDeclaredTypeRecord);

  // Attached to (context, the type table, unit).
  static kr::Ref<_JWDeclaredTypeRecord> make(QBContext* context, uint32_t unit);
  static kr::Ref<const _JWDeclaredTypeRecord> initWithCoder(RZCoder& coder);

  uint32_t _rawFlags() const;
  kr::Ref<KRStringRef> identifier() const override;
  kr::Ref<const kr::Object> version() const override;
  bool isDeclared() const override { return true; }
  bool isActive() const override;
  bool isInPublicDomain() const override;
  bool isExported() const override;
  bool isImported() const override;
  bool isCoreType() const override;
  bool isWildcard() const override;
  kr::Ref<QBRecord> declaringBundleRecord() const override;
  kr::Ref<QBRecord> _declaringBundleRecord() const;
  void setWeakDeclaringBundleRecord(const QBRecord* record) const;
  kr::Ref<const QBPropertyList> declaration() const override;
  kr::Ref<const QBPropertyList> tagSpecification() const override;
  kr::Ref<KRURLRef> referenceURL() const override;
  kr::Ref<KRSetRef> pedigree() const override;
  kr::Ref<KROrderedSetRef> parentTypeIdentifiers() const override;
  kr::Ref<KRSetRef> childTypeIdentifiers() const override;
  kr::Ref<QBRecord> _localizedDescription() const override;
  kr::Ref<KRDictionaryRef> iconDictionary() const override;
  // The icon file of the type or its nearest ancestor that yields one: a
  // relative icon path under its declaring bundle's or plug-in's node. A
  // kernel extension's icon and a bundle's icon resource give no URL here.
  kr::Ref<KRURLRef> _iconURL() const override;
  // The library delegate, under the declaring bundle's library path when it
  // has one; nil for a plug-in's type or one without a delegate.
  kr::Ref<KRStringRef> _delegatePath() const override;
  kr::Ref<KRDataRef> _declaringBundleBookmark() const override;
  bool conformsToTypeIdentifier(KRStringRef identifier) const override;
  void _enumerateRelatedTypeUnitsOrDynamicIds(QBContext* context, uint32_t unit, int64_t maximumDegree,
                                              const RelatedItemBlock& block) const override;

 protected:
  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;

 private:
  using JWTypeRecord::JWTypeRecord;
  mutable RZWeak<QBRecord> weakDeclaringBundleRecord_;
};
