// Dynamic and undeclared type records: answers decoded from the identifier,
// their persistent identifiers and archives, and the related types of a
// dynamic identifier (its parents and their ancestors).
#include "types/JWDynamicTypeRecord.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZCoder.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/QBSecureCoding.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "types/JWTypeData.h"

// Builds and answers for type records whose unit is 0, so everything they say starts from the
// identifier they hold. Shared templates make, decode and copy both record classes, and each
// class's own functions only name the class to build. A dynamic record decodes tags and parents
// from its identifier on each call, and goes to the database for its pedigree, which it caches,
// and for walking up from its declared parents. An undeclared record knows its identifier and
// nothing more, and after decoding it gives way to a better record if a lookup by identifier finds
// one.
RZ_REGISTER_CLASS(_JWDynamicTypeRecord, JWTypeRecord);
RZ_REGISTER_CLASS(_JWUndeclaredTypeRecord, JWTypeRecord);

using namespace Quaybell;

namespace {

const RZSelector kPedigree = RZSelector::named("pedigree");

// Gives 0 when there is no context or the context has no database, so a record can still be made
// without one.
VXStoreTableID typeTable(QBContext* context) { return context && context->db ? context->db->schema()->utypeTable : 0; }

// Null text becomes an empty string, so a record made from null still has an identifier object to
// hand on.
kr::Ref<KRStringRef> copied(KRStringRef text) {
  return text ? kr::adopt(KRStringCreateCopy(nullptr, text)) : kr::makeString("");
}

// The identifier under "identifier" of an archive; null (the coder failed)
// when it is missing or not a string.
kr::Ref<KRStringRef> decodeIdentifier(RZCoder& coder) {
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("identifier"));
  // The type is checked here because the next line reinterprets the object as a string handle.
  if (!value || value->typeID() != KRStringGetTypeID()) return nullptr;
  return kr::Ref<KRStringRef>(rz::handle<KRStringRef>(value.get()));
}

}  // namespace

namespace Quaybell::Types {

// The key must stay the one decodeIdentifier reads, since an archive without it is refused on
// decoding.
void IdentifiedTypeRecord::encodeWithCoder(RZCoder& coder) const {
  JWTypeRecord::encodeWithCoder(coder);
  coder.encodeObject(rz::object(identifier_.get()), KRSTR("identifier"));
}

// The result is the fixed-size head followed by the identifier's UTF-8 bytes, with no length or
// terminator, so the text runs to the end of the data. For example, "public.data" adds 11 bytes
// after the head. With unit 0 in the head of every such record, only these bytes tell two of them
// apart.
kr::Ref<KRDataRef> IdentifiedTypeRecord::_persistentIdentifierWithContext(QBContext* context, VXStoreTableID table,
                                                                          VXStoreUnitID unit, const void*) const {
  uint8_t head[kQBPersistentIdentifierSize];
  _QBPersistentIdentifierDataMake(head, context, table, unit);
  std::vector<uint8_t> bytes(head, head + sizeof head);
  const std::string_view text = kr::utf8(identifier_.get());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
}

// This template and the two below are defined here, not in the header, so they can be instantiated
// only in this source file; the make, initWithCoder and makeCopy functions further down do so.
template <class T>
kr::Ref<T> IdentifiedTypeRecord::makeWithIdentifier(QBContext* context, KRStringRef identifier) {
  kr::Ref<T> record = kr::Ref<T>::adopt(new T(context, typeTable(context), 0));
  record->identifier_ = copied(identifier);
  return record;
}

template <class T>
kr::Ref<const T> IdentifiedTypeRecord::decodeWithIdentifier(RZCoder& coder) {
  kr::Ref<T> record = kr::Ref<T>::adopt(new T(Decoded{}));
  // The base reads its keys first. If it or the identifier fails, the early return drops the
  // half-filled record and the caller gets null.
  if (!decodeRecordBase(coder, *record)) return nullptr;
  record->identifier_ = decodeIdentifier(coder);
  if (!record->identifier_) return nullptr;
  return kr::Ref<const T>(record.get());
}

template <class T>
kr::Ref<QBRecord> IdentifiedTypeRecord::copyWithIdentifier(QBContext* context) const {
  // Table and unit come from this record and are not looked up again in the new context.
  kr::Ref<T> made = kr::Ref<T>::adopt(new T(context, tableID(), unitID()));
  made->identifier_ = identifier_;
  return kr::Ref<QBRecord>(made.get());
}

}  // namespace Quaybell::Types

// ---- Dynamic records ------------------------------------------------------------------------------

kr::Ref<_JWDynamicTypeRecord> _JWDynamicTypeRecord::make(QBContext* context, KRStringRef dynamicIdentifier) {
  return makeWithIdentifier<_JWDynamicTypeRecord>(context, dynamicIdentifier);
}

kr::Ref<const _JWDynamicTypeRecord> _JWDynamicTypeRecord::initWithCoder(RZCoder& coder) {
  return decodeWithIdentifier<_JWDynamicTypeRecord>(coder);
}

kr::Ref<QBRecord> _JWDynamicTypeRecord::makeCopy(QBContext* context) const {
  return copyWithIdentifier<_JWDynamicTypeRecord>(context);
}

void _JWDynamicTypeRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  classes.insert(classes.end(), {RZClass::set(), RZClass::orderedSet()});
}

kr::Ref<const QBPropertyList> _JWDynamicTypeRecord::declaration() const {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(d.get(), KRSTR("JWTypeIdentifier"), identifier_.get());
  // Tags and parents are added only when the identifier yields them, so a missing key means
  // nothing was decoded.
  if (kr::Ref<KRDictionaryRef> tags = kr::adopt(_JWDynamicGetTagSpecification(identifier_.get())))
    KRDictionarySetValue(d.get(), KRSTR("JWTypeTagSpecification"), tags.get());
  if (kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(identifier_.get())))
    KRDictionarySetValue(d.get(), KRSTR("JWTypeConformsTo"), parents.get());
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(d.get()).get());
}

kr::Ref<const QBPropertyList> _JWDynamicTypeRecord::tagSpecification() const {
  kr::Ref<KRDictionaryRef> tags = kr::adopt(_JWDynamicGetTagSpecification(identifier_.get()));
  // An identifier with no tags falls back to the base record's answer.
  if (!tags) return JWTypeRecord::tagSpecification();
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(tags.get()).get());
}

kr::Ref<KRStringRef> _JWDynamicTypeRecord::preferredTagOfClass(KRStringRef tagClass) const {
  return kr::adopt(_JWDynamicGetFirstTag(identifier_.get(), tagClass));
}

kr::Ref<KRSetRef> _JWDynamicTypeRecord::pedigree() const {
  kr::Ref<const kr::Object> value = cachedProperty<kr::Ref<const kr::Object>>(
      kPedigree, [this](QBContext* context, VXStoreTableID, VXStoreUnitID, const void*) {
        kr::Ref<KRSetRef> set = kr::adopt(_JWDynamicGetPedigree(context, identifier_.get()));
        // An empty set stands for no pedigree, so the cached value is still a set.
        if (!set) set = kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
        return kr::Ref<const kr::Object>(rz::object(set.get()));
      });
  // The cache hands back a plain object, so its type is checked before the cast; anything but a
  // set gives an empty set.
  if (!value || value->typeID() != KRSetGetTypeID())
    return kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  return kr::Ref<KRSetRef>(rz::handle<KRSetRef>(value.get()));
}

kr::Ref<KROrderedSetRef> _JWDynamicTypeRecord::parentTypeIdentifiers() const {
  kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(identifier_.get()));
  if (!parents) return JWTypeRecord::parentTypeIdentifiers();
  // The vector only borrows its pointers, so the parents array must live until the ordered set has
  // been created from them. Order is kept, and equal parents collapse into one.
  std::vector<const void*> values(size_t(KRArrayGetCount(parents.get())));
  if (!values.empty()) KRArrayGetValues(parents.get(), KRRangeMake(0, KRIndex(values.size())), values.data());
  return kr::adopt(KROrderedSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// The walk's own result is the answer: it is true only when the block set stop, which happens at
// the first parent equal to other, ignoring case.
bool _JWDynamicTypeRecord::isChildOfTypeIdentifier(KRStringRef other) const {
  if (!other) return false;
  return _JWDynamicEnumerateParentIdentifiers(identifier_.get(), [&](KRStringRef parent, bool* stop) {
    if (_ZKRStringEqualCaseInsensitive(parent, other)) *stop = true;
  });
}

bool _JWDynamicTypeRecord::conformsToTypeIdentifier(KRStringRef other) const {
  if (!other) return false;
  // Direct parents are tried first because they need only the identifier, while the pedigree may
  // have to be computed with the context.
  if (isChildOfTypeIdentifier(other)) return true;
  kr::Ref<KRSetRef> set = pedigree();
  // Set lookup is exact, so other is lower-cased first: "Public.Data" is looked up as
  // "public.data". This depends on the pedigree holding its members in lower case.
  return set && KRSetContainsValue(set.get(), Types::lowerCasedText(other).get());
}

// Direct parents count as degree 1, so a maximum below 1 reports nothing. Each declared parent is
// walked with one degree less, and one is added back to the depth found. With a maximum of 3, the
// walk goes to depth 2, and a type at depth 2 is reported as degree 3.
void _JWDynamicTypeRecord::_enumerateRelatedTypeUnitsOrDynamicIds(QBContext* context, uint32_t, int64_t maximumDegree,
                                                                  const RelatedItemBlock& block) const {
  if (maximumDegree < 1 || !context) return;
  _QBDatabase* db = context->db.get();
  kr::Ref<KROrderedSetRef> parents = parentTypeIdentifiers();
  // Shared by the walks of all parents, so a unit reachable through two of them is reported once,
  // with the degree from the walk that met it first.
  std::unordered_set<uint32_t> reported;
  bool stop = false;
  for (KRIndex i = 0, n = KROrderedSetGetCount(parents.get()); i < n && !stop; ++i) {
    const auto parent = static_cast<KRStringRef>(KROrderedSetGetValueAtIndex(parents.get(), i));
    // A dynamic parent has no unit to walk from, so it is passed on by identifier and its own
    // parents are not followed.
    if (JWTypeIsDynamic(parent)) {
      RelatedItem item;
      item.dynamicIdentifier = kr::Ref<KRStringRef>(parent);
      item.degreeOfSeparation = 1;
      block(item, &stop);
      continue;
    }
    JWTypeID unit = 0;
    // A parent with no active type in the database is skipped without being reported.
    if (!_JWGetActiveTypeForKRStringIdentifier(db, parent, &unit)) continue;
    (void)_JWTypeSearchConformsToTypesWithBlock(
        db, unit, maximumDegree - 1, nullptr, [&](JWTypeID visited, const _JWTypeData*, int64_t depth, bool* stopWalk) {
          if (!reported.insert(visited).second) return;
          RelatedItem item;
          item.degreeOfSeparation = depth + 1;
          item.unit = visited;
          block(item, &stop);
          // stopWalk ends only the current walk; the outer stop is what keeps the loop from going
          // on to the next parent.
          if (stop) *stopWalk = true;
        });
  }
}

// ---- Undeclared records ----------------------------------------------------------------------------

kr::Ref<_JWUndeclaredTypeRecord> _JWUndeclaredTypeRecord::make(QBContext* context, KRStringRef identifier) {
  return makeWithIdentifier<_JWUndeclaredTypeRecord>(context, identifier);
}

kr::Ref<const _JWUndeclaredTypeRecord> _JWUndeclaredTypeRecord::initWithCoder(RZCoder& coder) {
  return decodeWithIdentifier<_JWUndeclaredTypeRecord>(coder);
}

kr::Ref<QBRecord> _JWUndeclaredTypeRecord::makeCopy(QBContext* context) const {
  return copyWithIdentifier<_JWUndeclaredTypeRecord>(context);
}

kr::Ref<const kr::Object> _JWUndeclaredTypeRecord::awakeAfterUsingCoder(RZCoder&) const {
  // Declared (or dynamic) in this process: that record stands for it.
  if (kr::Ref<JWTypeRecord> record = typeRecordWithIdentifier(identifier_.get()))
    return kr::Ref<const kr::Object>(record.get());
  // With no other record found, the decoded one stands for itself.
  return kr::Ref<const kr::Object>(this);
}

// The match is case-sensitive and needs the dot: "public.data" passes, "Public.data" and "public"
// do not.
bool _JWUndeclaredTypeRecord::isInPublicDomain() const { return kr::utf8(identifier_.get()).starts_with("public."); }

// Only the identifier is listed, as there are no tags or parents to give.
kr::Ref<const QBPropertyList> _JWUndeclaredTypeRecord::declaration() const {
  const void* keys[] = {KRSTR("JWTypeIdentifier")};
  const void* values[] = {identifier_.get()};
  kr::Ref<KRDictionaryRef> d = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(d.get()).get());
}

// With no known parents, the type conforms only to itself, compared without regard to case; null
// gives false.
bool _JWUndeclaredTypeRecord::conformsToTypeIdentifier(KRStringRef other) const {
  return other && _ZKRStringEqualCaseInsensitive(other, identifier_.get());
}
