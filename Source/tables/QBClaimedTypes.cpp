// The content types and URL schemes a claim names, with dynamic identifiers
// for tags that no declared type covers, and the sets of them that the
// application at a URL claims.
#include "Quaybell/tables/QBClaimedTypes.h"

#include <cstring>
#include <vector>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "VXStore/VXString.h"
#include "base/QBInvalidParameter.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBTypeServices.h"

namespace {

using kr::Ref;

// The tag class strings of type identifiers and URL schemes (maps 0 and 7).
VXStringID typeIdentifierClass(const _QBDatabase* db) { return db->schema()->bindingMaps[kQBBindingMapJWX].bindingClass; }
VXStringID urlSchemeClass(const _QBDatabase* db) { return db->schema()->bindingMaps[kQBBindingMapURLScheme].bindingClass; }

Ref<KRStringRef> textOf(const _QBDatabase* db, VXStringID string) {
  return kr::adopt(_VXStringCopyKRString(db->store(), string));
}

// The identifier text of a type unit (its store string at offset 12).
Ref<KRStringRef> typeIdentifier(_QBDatabase* db, VXStoreUnitID type) {
  const auto* bytes = static_cast<const uint8_t*>(Quaybell::typeServices()._JWTypeGet(db, type));
  // A missing type yields a null text, which the caller treats like a tag with no declared type.
  if (!bytes) return nullptr;
  VXStringID identifier = 0;
  // The record is seen as raw bytes here, so the identifier is copied out; reading it through a
  // cast pointer could break alignment or aliasing rules.
  std::memcpy(&identifier, bytes + Quaybell::TypeServices::kIdentifierOffset, sizeof identifier);
  return textOf(db, identifier);
}

// A block is a reference to a callable and never missing.
void requireArguments(QBContext* context, bool present, const char* presentText) {
  QB_REQUIRE_PARAMETER(context != nullptr, "inContext != NULL", "QBClaimedTypes");
  QB_REQUIRE_PARAMETER(present, presentText, "QBClaimedTypes");
}

}  // namespace

void _QBEnumerateClaimedTypes(QBContext* context, const QBClaimData* claimData,
                              VXBlock<void(KRStringRef typeIdentifier)> block) {
  requireArguments(context, claimData != nullptr, "inClaimData != NULL");
  // Copied because the pointer may lead into the store, and the block may run code that changes
  // it.
  const QBClaimData claim = *claimData;
  // A claim with no binding list, or one that is not for documents, names no types. That is no
  // error: the block is simply not called.
  if (!claim.bindingList || !claim.isDocumentType()) return;
  _QBEnumerateTypesInBindingList(context, claim.bindingList, &claim, block);
}

void _QBEnumerateClaimedSchemes(QBContext* context, const QBClaimData* claimData,
                                VXBlock<void(KRStringRef scheme)> block) {
  requireArguments(context, claimData != nullptr, "inClaimData != NULL");
  const QBClaimData claim = *claimData;
  _QBDatabase* db = context->db.get();
  if (!db || !claim.bindingList || !claim.isURLType()) return;
  _QBBindingListEnumerateEntryWithClass(db, claim.bindingList, urlSchemeClass(db),
                                        [&](VXStringID, VXStringID scheme, bool*) {
                                          // A scheme whose text cannot be read is skipped, not
                                          // passed on as null. The text is released after the
                                          // call, so a block that keeps it has to retain it.
                                          if (Ref<KRStringRef> text = textOf(db, scheme)) block(text.get());
                                        });
}

// Works in stages, each reached only if the earlier ones gave nothing: the type identifiers in the
// list, one broad type for a legacy wildcard, then types worked out from the remaining tags. The
// claim data may be null and then counts as having no flags. Duplicates are not removed, so two
// tags that lead to the same type call the block twice.
void _QBEnumerateTypesInBindingList(QBContext* context, VXStoreUnitID bindingList, const QBClaimData* claimData,
                                    VXBlock<void(KRStringRef typeIdentifier)> block) {
  requireArguments(context, bindingList != kVXStoreNullID, "inBindingList != kVXStoreNullID");
  _QBDatabase* db = context->db.get();
  if (!db) return;
  const VXStringID identifiers = typeIdentifierClass(db);
  const VXStringID schemes = urlSchemeClass(db);

  bool any = false;
  _QBBindingListEnumerateEntryWithClass(db, bindingList, identifiers, [&](VXStringID, VXStringID type, bool*) {
    if (Ref<KRStringRef> text = textOf(db, type)) {
      // Set only for a readable text, so a list whose identifiers all fail to read still goes on
      // to the later stages.
      any = true;
      block(text.get());
    }
  });
  if (any) return;

  const QBClaimFlags flags = claimData ? claimData->flags : 0;
  const bool package = (flags & kQBClaimFlagPackage) != 0;
  // The package flag picks the broad type, package or data, for all that follows. The choice is
  // needed in two forms: as text here, and as a type unit for the lookup of declared types below.
  const char* conforming =
      package ? Quaybell::TypeServices::kPackageIdentifier : Quaybell::TypeServices::kDataIdentifier;
  // The broad type alone stands for a wildcard claim; the tags in its list are not looked at.
  if (flags & kQBClaimFlagLegacyWildcard) {
    block(kr::constantString(conforming));
    return;
  }

  // The tags of other classes, read first: turning them into types may run
  // code that reads the store, and the walk hands out entries in place.
  struct Tag {
    Ref<KRStringRef> tagClass;
    Ref<KRStringRef> tag;
  };
  std::vector<Tag> tags;
  _QBBindingListEnumerate(db, bindingList, [&](VXStringID tagClass, VXStringID tag, bool*) {
    // Type identifiers were tried above, and URL schemes do not name content types.
    if (tagClass == identifiers || tagClass == schemes) return;
    Tag t{textOf(db, tagClass), textOf(db, tag)};
    // A tag is of use only with both texts. They are owned by the entry, so they outlast the walk.
    if (t.tagClass && t.tag) tags.push_back(std::move(t));
  });
  const Quaybell::TypeServices& types = Quaybell::typeServices();
  const VXStoreUnitID conformsTo = package ? types._JWTypeGetTypePackage(db) : types._JWTypeGetTypeData(db);
  for (const Tag& t : tags) {
    // A declared type goes first. If none is found, or its identifier cannot be read, the tag gets
    // a dynamic identifier tied to the same broad type.
    const VXStoreUnitID declared =
        types._JWTypeGetActiveIdentifierForTag(db, t.tagClass.get(), t.tag.get(), conformsTo, 0);
    if (Ref<KRStringRef> identifier = declared ? typeIdentifier(db, declared) : nullptr) {
      block(identifier.get());
      continue;
    }
    Ref<KRStringRef> dynamic = kr::adopt(types._JWTypeCreateDynamicIdentifierForTag(
        context, t.tagClass.get(), t.tag.get(), kr::constantString(conforming)));
    if (dynamic) block(dynamic.get());
  }
}

KRSetRef _QBGetAllClaimedTypesOrSchemesForApplicationURL(KRURLRef url, QBRolesMask roles, Boolean wantTypes,
                                                        kr::Ref<const RZError>* outError) {
  Quaybell::Database::Context context;
  QBContext* ctx = context;
  // Without a context there is no database to ask, so the context's own error is what the caller
  // gets.
  if (!ctx) {
    if (outError) *outError = kr::Ref<const RZError>(context.error());
    return nullptr;
  }
  Ref<FSNode> node = FSNode::nodeWithURL(url, 0, outError);
  if (!node) return nullptr;
  const QBBundleData* data = nullptr;
  const OSStatus status = Quaybell::registrationServices()._QBFindOrRegisterBundleNode(
      ctx, node.get(), 0, 0xA000000, nullptr, nullptr, &data);
  if (status) {
    (void)_QBGetRZErrorFromOSStatus(status, outError);
    return nullptr;
  }
  // Reached only after a zero status. The bundle data is used at once, while the context that it
  // was obtained through is still alive.
  return Quaybell::bindingServices()._QBGetAllClaimedTypesOrSchemesForBundleID(ctx, data, roles, wantTypes);
}

namespace {

// Collects the error in a local first, so the caller's is written only when no set came back and
// stays as it was on success. A null outError is allowed.
KRSetRef copyClaimed(KRURLRef url, QBRolesMask roles, bool wantTypes, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  KRSetRef result = _QBGetAllClaimedTypesOrSchemesForApplicationURL(url, roles, wantTypes, &error);
  if (!result && outError) *outError = error;
  return result;
}

}  // namespace

KRSetRef _QBCopyAllClaimedContentTypesForApplicationURL(KRURLRef url, QBRolesMask roles,
                                                       kr::Ref<const RZError>* outError) {
  return copyClaimed(url, roles, true, outError);
}

// Differs from the content-type variant just in the false passed for wantTypes.
KRSetRef _QBCopyAllClaimedURLSchemesForApplicationURL(KRURLRef url, QBRolesMask roles,
                                                     kr::Ref<const RZError>* outError) {
  return copyClaimed(url, roles, false, outError);
}
