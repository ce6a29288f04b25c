// The conformance searches over the declared types, conformance of two
// units, pedigrees and the related-type and tag sets.
#include "Quaybell/types/JWTypeConformance.h"

#include <unordered_set>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStringBinding.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBQueryContext.h"
#include "types/JWCollections.h"
#include "types/JWDynamicTypeIdentifier.h"
#include "types/JWThreadTypeMemo.h"
#include "types/JWTypeCaches.h"
#include "types/JWTypeData.h"
#include "types/JWTypeLookup.h"

namespace Quaybell::Types {

// The units a search has visited: an inline array for the usual few, a hash
// set past it.
class VisitedUnits {
 public:
  // True when the unit was not visited before (it is now).
  bool insert(JWTypeID unit) {
    // The inline units are searched first even after the array is full, so a unit is held either
    // there or in the set, not in both.
    for (uint32_t i = 0; i < count_; ++i)
      if (inline_[i] == unit) return false;
    if (count_ < kInline) {
      inline_[count_++] = unit;
      return true;
    }
    // Reached from the 65th distinct unit on; the set's own insert tells whether the unit was new.
    return more_.insert(unit).second;
  }

 private:
  static constexpr uint32_t kInline = 64;
  JWTypeID inline_[kInline];
  uint32_t count_ = 0;
  std::unordered_set<JWTypeID> more_;
};

}  // namespace Quaybell::Types

using namespace Quaybell;
using namespace Quaybell::Types;

namespace {

// One type whose parents (or children) are being walked.
struct Frame {
  JWTypeID unit;
  // Declaration data of unit; openFrame() reads its parent list or its identifier from here.
  const _JWTypeData* data;
  // Steps from the start of the walk, which has depth 0.
  int64_t depth;
  uint32_t next;   // the index of the next parent or child
  uint32_t count;  // how many there are
  const QBBindingListEntry* parents;  // the ancestors walk's list entry
  VXArrayID children;                 // the descendants walk's list in map 0
};

// A stack of frames: the first 33 (a walk of the default depth) inline.
class FrameStack {
 public:
  // size_ counts the inline and the overflow frames together, so it alone decides where the top
  // lies. The 34th frame is the first to go to the vector.
  void push(const Frame& frame) {
    if (size_ < kInline)
      inline_[size_] = frame;
    else
      more_.push_back(frame);
    ++size_;
  }
  // The stack must not be empty. The reference may dangle after the next push(), because the
  // vector can move its frames.
  Frame& top() { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
  void pop() {
    if (size_ > kInline) more_.pop_back();
    --size_;
  }
  bool empty() const { return size_ == 0; }

 private:
  // A frame is opened only for depths below the limit, so a walk with the default limit never
  // touches the vector.
  static constexpr size_t kInline = kJWTypeSearchDefaultDepthLimit + 1;
  Frame inline_[kInline];
  size_t size_ = 0;
  std::vector<Frame> more_;
};

// Chooses the source of relatives: ancestors come from a type's own conformsTo list, descendants
// from the binding map that leads from an identifier to the units bound to it.
enum class Direction { ancestors, descendants };

// Fills in the frame's list of parents or children; false when it has none.
bool openFrame(_QBDatabase* db, Direction direction, Frame& frame) {
  // Everything is reset first, so the list of the direction not walked stays null or 0 and an
  // early return leaves a frame with no relatives.
  frame.next = 0;
  frame.count = 0;
  frame.parents = nullptr;
  frame.children = 0;
  if (direction == Direction::ancestors) {
    if (!frame.data->conformsTo) return false;
    frame.parents = _QBBindingListGetEntryWithClass(db, frame.data->conformsTo,
                                                    db->schema()->bindingMaps[kQBBindingMapJWX].bindingClass);
    frame.count = frame.parents ? frame.parents->stringCount : 0;
  } else {
    // A declaration stores no list of its children, so they are looked up by this type's
    // identifier in the same map whose class names the parent list above.
    frame.children = _VXStringBindingGetBindings(db->store(), &db->schema()->bindingMaps[kQBBindingMapJWX],
                                                 frame.data->identifier);
    frame.count = frame.children ? _VXArrayGetCount(db->store(), frame.children) : 0;
  }
  return frame.count > 0;
}

// The next parent or child of the frame with an active declaration, or 0.
JWTypeID nextRelative(_QBDatabase* db, Direction direction, Frame& frame, const _JWTypeData** outData) {
  while (frame.next < frame.count) {
    // The index advances before the relative is examined and is kept in the frame, so the walk
    // resumes after this relative once its subtree is done.
    const uint32_t index = frame.next++;
    if (direction == Direction::ancestors) {
      JWTypeID parent = 0;
      // Parents are stored as identifier strings, not units. Each is resolved to its active
      // declaration now, and a parent without one is skipped along with whatever lies above it.
      if (const _JWTypeData* data = _JWGetActiveTypeForIdentifier(db, frame.parents->bindingString(index), &parent)) {
        *outData = data;
        return parent;
      }
    } else {
      const uint32_t value = _VXArrayGetValueAtIndex(db->store(), frame.children, index);
      // The two low bits of a binding value hold its kind and the rest is the unit: 0x1236 is kind
      // 2 of unit 0x1234. Bindings of other kinds in this list are not children.
      if ((value & 3) != _JWTypeData::kConformanceKind) continue;
      const JWTypeID child = value & ~uint32_t(3);
      const _JWTypeData* data = typeData(db, child);
      // A unit can still be bound while it is not the active declaration of its identifier; such
      // children are passed over, matching the ancestors walk.
      if (data && data->isActive()) {
        *outData = data;
        return child;
      }
    }
  }
  return 0;
}

// The depth-first walk of both searches: each type before its relatives,
// each unit once, no deeper than the limit. The unit at which the callback
// ended the walk, or 0.
JWTypeID search(_QBDatabase* db, Direction direction, JWTypeID start, const _JWTypeData* startData,
                int64_t depthLimit, JWTypeSearchCallback callback, void* context) {
  // Types can share ancestors or even conform to each other in a circle; this record is what makes
  // the walk end in such a graph.
  VisitedUnits visited;
  // A negative limit stands for the default, while 0 is a real limit: only the start is visited.
  JWTypeSearchPB pb{&visited, {db, context, start, startData, 0}, callback, 0, depthLimit < 0
                                                                                ? kJWTypeSearchDefaultDepthLimit
                                                                                : depthLimit};
  // A unit seen before is not visited again (nor walked from).
  enum class Visit { seenBefore, done, walk };
  auto visit = [&](JWTypeID unit, const _JWTypeData* data, int64_t depth) {
    // The unit is marked before the callback runs. The depth reported is that of the first path to
    // reach it, which need not be the shortest.
    if (!pb.visited->insert(unit)) return Visit::seenBefore;
    pb.info.unit = unit;
    pb.info.data = data;
    pb.info.depth = depth;
    pb.depth = depth;
    return pb.callback(&pb.info) ? Visit::done : Visit::walk;
  };
  // The start is offered to the callback too, so a search can end on the very type it began with.
  if (visit(start, startData, 0) == Visit::done) return start;
  FrameStack stack;
  Frame first{start, startData, 0, 0, 0, nullptr, 0};
  if (pb.depthLimit > 0 && openFrame(db, direction, first)) stack.push(first);
  while (!stack.empty()) {
    Frame& frame = stack.top();
    const _JWTypeData* data = nullptr;
    const JWTypeID relative = nextRelative(db, direction, frame, &data);
    if (!relative) {
      stack.pop();
      continue;
    }
    // Copied out of the frame before the push below, which may invalidate the reference.
    const int64_t depth = frame.depth + 1;
    const Visit visited = visit(relative, data, depth);
    if (visited == Visit::done) return relative;
    if (visited == Visit::seenBefore) continue;
    Frame next{relative, data, depth, 0, 0, nullptr, 0};
    // A relative at the limit is visited but not opened. With a limit of 1 the direct relatives
    // are seen at depth 1, and since 1 < 1 is false, nothing beyond them is.
    if (depth < pb.depthLimit && openFrame(db, direction, next)) stack.push(next);
  }
  return 0;
}

}  // namespace

// ---- The two searches ---------------------------------------------------------------

const _JWTypeData* _JWTypeSearchConformsToTypesCommon(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                      JWTypeSearchCallback callback, void* context,
                                                      JWTypeID* outUnit) {
  const _JWTypeData* start = typeData(db, unit);
  // Null therefore means either that there was no start or callback, or that no callback ended the
  // walk; outUnit is untouched in each case.
  if (!start || !callback) return nullptr;
  const JWTypeID found = search(db, Direction::ancestors, unit, start, depthLimit, callback, context);
  if (!found) return nullptr;
  if (outUnit) *outUnit = found;
  // The result is the ancestor at which the callback stopped, with its unit in outUnit.
  return typeData(db, found);
}

const _JWTypeData* _JWTypeSearchConformsToTypes(_QBDatabase* db, JWTypeID unit, JWTypeSearchCallback callback,
                                                void* context, JWTypeID* outUnit) {
  return _JWTypeSearchConformsToTypesCommon(db, unit, kJWTypeSearchDefaultDepthLimit, callback, context, outUnit);
}

const _JWTypeData* _JWTypeSearchConformingTypesCommon(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                      JWTypeSearchCallback callback, void* context,
                                                      JWTypeID* outUnit) {
  const _JWTypeData* start = typeData(db, unit);
  if (!start || !callback) return nullptr;
  // Here the search result serves only as a yes or no: the caller gets back the starting unit and
  // its data, so a callback that needs the matching descendant has to note it through its context.
  if (!search(db, Direction::descendants, unit, start, depthLimit, callback, context)) return nullptr;
  if (outUnit) *outUnit = unit;
  return start;
}

const _JWTypeData* _JWTypeSearchConformingTypes(_QBDatabase* db, JWTypeID unit, JWTypeSearchCallback callback,
                                                void* context, JWTypeID* outUnit) {
  return _JWTypeSearchConformingTypesCommon(db, unit, kJWTypeSearchDefaultDepthLimit, callback, context, outUnit);
}

namespace {

bool blockAdapter(const JWTypeSearchInfo* info) {
  // Starts as false, so a block that ignores its last argument lets the walk go on.
  bool stop = false;
  (*static_cast<JWTypeSearchBlock*>(info->context))(info->unit, info->data, info->depth, &stop);
  return stop;
}

}  // namespace

const _JWTypeData* _JWTypeSearchConformsToTypesWithBlock(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                         JWTypeID* outUnit, JWTypeSearchBlock block) {
  // The address of the parameter is enough as context, because the search runs to its end before
  // this function returns.
  return _JWTypeSearchConformsToTypesCommon(db, unit, depthLimit, blockAdapter, &block, outUnit);
}

const _JWTypeData* _JWTypeSearchConformingTypesWithBlock(_QBDatabase* db, JWTypeID unit, int64_t depthLimit,
                                                         JWTypeID* outUnit, JWTypeSearchBlock block) {
  return _JWTypeSearchConformingTypesCommon(db, unit, depthLimit, blockAdapter, &block, outUnit);
}

bool _JWTypeSearchEqual(const JWTypeSearchInfo* info) {
  // The context points to the unit sought; with a null context nothing matches.
  return info->context && info->unit == *static_cast<const JWTypeID*>(info->context);
}

bool _JWTypeAddToSet(const JWTypeSearchInfo* info) {
  // A unit whose identifier yields no text adds nothing, but the walk still goes on through it.
  if (kr::Ref<KRStringRef> identifier = stringText(info->db, info->data->identifier))
    KRSetAddValue(static_cast<KRMutableSetRef>(info->context), identifier.get());
  // Never ends the walk, so every type within the depth limit is collected. Searches with this
  // callback thus return null, and their callers ignore the result.
  return false;
}

// ---- Conformance -------------------------------------------------------------------

namespace {

// The conformance of two units with the database's type caches (null for
// none) already looked up by the caller.
bool conformsWithCaches(_QBDatabase* db, TypeCaches* caches, JWTypeID a, JWTypeID b) {
  if (a == b) return true;
  if (!db) return false;
  if (caches)
    if (const int cached = caches->conformance(a, b); cached >= 0) return cached != 0;
  const bool conforms = _JWTypeSearchConformsToTypes(db, a, _JWTypeSearchEqual, &b, nullptr) != nullptr;
  if (caches) caches->setConformance(a, b, conforms);
  return conforms;
}

}  // namespace

Boolean _JWTypeConformsTo(_QBDatabase* db, JWTypeID a, JWTypeID b) {
  if (a == b) return true;
  return conformsWithCaches(db, db ? typeCaches(db) : nullptr, a, b);
}

// ---- Sets ------------------------------------------------------------------------------

KRSetRef _JWTypeGetPedigreeInternal(QBContext* context, JWTypeID unit, const _JWTypeData* data) {
  // Without a context there is no database, and the text of data's identifier is not looked up.
  _QBDatabase* db = context ? context->db.get() : nullptr;
  kr::Ref<KRMutableSetRef> pedigree = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  if (db && data)
    if (kr::Ref<KRStringRef> identifier = stringText(db, data->identifier)) KRSetAddValue(pedigree.get(), identifier.get());
  (void)_JWTypeSearchConformsToTypes(db, unit, _JWTypeAddToSet, pedigree.get(), nullptr);
  // The caller owns the returned set, although the name says Get. It is a copy, so the working set
  // is released here.
  return KRSetCreateCopy(nullptr, pedigree.get());
}

namespace {

using SearchFunction = const _JWTypeData* (*)(_QBDatabase*, JWTypeID, JWTypeSearchCallback, void*, JWTypeID*);

// Adds one identifier's relatives to result in the direction of the given search. The search also
// visits its start, so a declared identifier ends up in the set itself.
void addRelatedTypes(_QBDatabase* db, KRStringRef identifier, bool allDeclarations, SearchFunction search,
                     KRMutableSetRef result) {
  // A dynamic identifier has no unit to start from, so the walk starts at each parent it names;
  // the identifier itself is not added. A parent without an active declaration is added as plain
  // text, and allDeclarations plays no part.
  if (JWTypeIsDynamic(identifier)) {
    (void)_JWDynamicEnumerateParentIdentifiers(identifier, [&](KRStringRef parent, bool*) {
      JWTypeID unit = 0;
      if (_JWGetActiveTypeForKRStringIdentifier(db, parent, &unit))
        (void)search(db, unit, _JWTypeAddToSet, result, nullptr);
      else
        KRSetAddValue(result, parent);
    });
    return;
  }
  bool declared = false;
  if (allDeclarations) {
    // Inactive declarations of the same identifier may list other parents, so each is walked and
    // the set gathers the union.
    _JWEnumerateTypesForKRStringIdentifier(db, identifier, [&](JWTypeID unit, const _JWTypeData*, bool*) {
      declared = true;
      (void)search(db, unit, _JWTypeAddToSet, result, nullptr);
    });
  } else {
    JWTypeID unit = 0;
    if (_JWGetActiveTypeForKRStringIdentifier(db, identifier, &unit)) {
      declared = true;
      (void)search(db, unit, _JWTypeAddToSet, result, nullptr);
    }
  }
  // An undeclared identifier still stands for itself, so it is not lost from the result.
  if (!declared) KRSetAddValue(result, identifier);
}

KRMutableSetRef copyRelatedTypeSet(_QBDatabase* db, KRSetRef identifiers, bool allDeclarations,
                                   SearchFunction search) {
  // Identifiers compare without regard to case, so "public.JPEG" and "public.jpeg" share one
  // entry.
  KRMutableSetRef result = KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks);
  if (!result) return nullptr;
  forEachMember(identifiers, [&](const void* value) {
    if (value && KRGetTypeID(value) == KRStringGetTypeID())
      addRelatedTypes(db, static_cast<KRStringRef>(value), allDeclarations, search, result);
  });
  // The caller owns the set. It may be empty, unlike the tag set below, where empty becomes null.
  return result;
}

}  // namespace

KRMutableSetRef _JWTypeSetCopyConformsToTypeSet(_QBDatabase* db, KRSetRef identifiers, Boolean allDeclarations) {
  return copyRelatedTypeSet(db, identifiers, allDeclarations, _JWTypeSearchConformsToTypes);
}

KRMutableSetRef _JWTypeSetCopyConformingTypeSet(_QBDatabase* db, KRSetRef identifiers, Boolean allDeclarations) {
  return copyRelatedTypeSet(db, identifiers, allDeclarations, _JWTypeSearchConformingTypes);
}

KRMutableSetRef _JWTypeSetCopyTagSet(_QBDatabase* db, KRSetRef identifiers, KRStringRef tagClass) {
  if (!identifiers || !tagClass || KRGetTypeID(tagClass) != KRStringGetTypeID()) return nullptr;
  // The tag class is itself treated as a type identifier. Its conformance decides whether tags
  // that differ only in case count as one, and the question may open a context of its own instead
  // of using db.
  const bool foldCase = JWTypeConformsTo(tagClass, KRSTR("public.case-insensitive-text"));
  kr::Ref<KRMutableSetRef> tags = kr::adopt(
      KRSetCreateMutable(nullptr, 0, foldCase ? &_kZKRCaseInsensitiveStringSetCallBacks : &kKRTypeSetCallBacks));
  // If the store has no such string, the declared types are skipped further down; dynamic
  // identifiers carry their tags in their own text and are still searched.
  const VXStringID classString = existingString(db, kr::utf8(tagClass), true);
  kr::Ref<KRMutableStringRef> key = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, tagClass));
  // The search in dynamic identifiers is given the class name in lower case, so the caller's
  // spelling does not matter there.
  KRStringLowercase(key.get(), nullptr);
  const std::string_view keyBytes = kr::utf8(key.get());

  forEachMember(identifiers, [&](const void* value) {
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return;
    const auto identifier = static_cast<KRStringRef>(value);
    if (JWTypeIsDynamic(identifier)) {
      (void)dynamicValuesSearch(identifier, kJWDynamicSectionTagClass, keyBytes.data(),
                                static_cast<uint32_t>(keyBytes.size()),
                                [&](uint32_t, const char*, uint32_t, uint32_t, const char* tag, uint32_t length, bool*) {
                                  if (kr::Ref<KRStringRef> text = kr::makeString({tag, length}))
                                    KRSetAddValue(tags.get(), text.get());
                                });
      return;
    }
    // Only the active declaration's own tags are taken; nothing is inherited from the types it
    // conforms to.
    const _JWTypeData* active = _JWGetActiveTypeForKRStringIdentifier(db, identifier, nullptr);
    if (!active || !classString) return;
    const QBBindingListEntry* entry = _QBBindingListGetEntryWithClass(db, active->tags, classString);
    for (uint32_t i = 0, n = entry ? entry->stringCount : 0; i < n; ++i)
      if (kr::Ref<KRStringRef> text = stringText(db, entry->bindingString(i))) KRSetAddValue(tags.get(), text.get());
  });
  // No tags at all is reported as null, so callers need not check for an empty set. Otherwise
  // leak() hands the reference to the caller.
  if (!KRSetGetCount(tags.get())) return nullptr;
  return tags.leak();
}

// ---- Conformance of two identifiers ------------------------------------------------------

Boolean JWTypeConformsTo(KRStringRef a, KRStringRef b) {
  if (!a || !b) return false;
  if (a == b || _ZKRStringEqualCaseInsensitive(a, b)) return true;
  if (_QBCurrentProcessMayMapDatabase()) {
    Database::QueryContext query;
    QBContext* context = query;
    if (context && context->db) {
      _QBDatabase* db = context->db.get();
      IdentifierFacts factsA, factsB;
      TypeCaches* caches = threadIdentifierFactsOfPair(db, a, b, &factsA, &factsB);
      if (factsA.declarable && factsB.declarable)
        return factsA.unit && factsB.unit && conformsWithCaches(db, caches, factsA.unit, factsB.unit);
    } else if (_JWTypeIdentifierIsDeclarable(a) && _JWTypeIdentifierIsDeclarable(b)) {
      return false;
    }
  }
  // A dynamic identifier conforms to its parents and to what they conform to.
  if (!JWTypeIsDynamic(a) || !_QBCurrentProcessMayMapDatabase()) return false;
  QBContext context;
  if (_QBContextInit(&context)) return false;
  kr::Ref<KRSetRef> pedigree = kr::adopt(_JWDynamicGetPedigree(&context, a));
  _QBContextDestroy(&context);
  bool conforms = false;
  forEachMember(pedigree.get(), [&](const void* member) {
    conforms = conforms || _ZKRStringEqualCaseInsensitive(member, b);
  });
  return conforms;
}
