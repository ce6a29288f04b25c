// Binding objects and the binding functions: equality by interned binding,
// the generic item for anything that names no binding, counts given back at
// the object's end, the cached icon reference, variants, components and
// decorations, bookmarks that carry a flattened binding, database
// freshness, resources; and icon resource objects of types, URLs and volumes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Quaybell/icons/QBIconResource.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Source/icons/IconFixture.h"
#include "Support/LogCapture.h"
#include "icons/QBConcreteBinding.h"

using namespace Quaybell::Icons;
using namespace iconstest;
using Log::CaptureSink;
using qbtest::logged;

namespace {

// Runs while the program starts, before the tests: the comma expression calls setPrivateDataShown
// and then yields true. The constant exists for the sake of that call.
const bool kPrivateDataShown = (Log::setPrivateDataShown(true), true);

// An owned binding object released at scope end.
struct Object {
  QBBindingRef ref;
  explicit Object(QBBindingRef r) : ref(r) {}
  ~Object() {
    if (ref) KRRelease(ref);
  }
  // A copy would hold the same reference and release it twice.
  Object(const Object&) = delete;
  _QBConcreteBinding* operator->() const { return _QBConcreteBinding::from(ref); }
};

kr::Ref<KRStringRef> typeOfCode(const char* code) {
  return kr::adopt(JWTypeCreatePreferredIdentifierForTag(KRSTR("com.orvane.ostype"), kr::makeString(code).get(), nullptr));
}

// Bookmark data in Kelvane's form recording one value under the type-binding key.
kr::Ref<KRDataRef> bookmarkWithTypeBinding(KRTypeRef value) {
  kr::Ref<KRMutableDictionaryRef> values = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(values.get(), _kKRURLTypeBindingKey, value);
  kr::Ref<KRDataRef> list = kr::adopt(
      KRPropertyListCreateData(nullptr, reinterpret_cast<KRPropertyListRef>(values.get()),
                               kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Eight bytes of header, then the list's length in four bytes, then the list itself: the list
  // starts at byte 12.
  std::vector<uint8_t> bytes = {'b', 'o', 'o', 'k', 1, 0, 0, 0};
  const uint32_t length = uint32_t(KRDataGetLength(list.get()));
  // Low byte first: a length of 300, which is 0x12C, is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
  bytes.insert(bytes.end(), KRDataGetBytePtr(list.get()), KRDataGetBytePtr(list.get()) + length);
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
}

// The first character goes into the highest byte: slct becomes 0x736C6374. The casts to uint8_t
// keep a character above 0x7F from spreading its sign bit into the other bytes. Exactly four
// characters are read, so a shorter code has to be padded with spaces, as in "bd  ".
uint32_t codeOf(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

// Builds a new object for public.item and compares with KREqual, which looks at the binding held,
// so the answer does not depend on which object it is. The argument stays the caller's.
bool isGenericItem(QBBindingRef object) {
  Object item(_QBBindingCreateWithJWX(nullptr, KRSTR("public.item")));
  return KREqual(object, item.ref);
}

TEST(BindingObjects, AreEqualExactlyWhenTheyHoldTheSameBinding) {
  Object a(_QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text")));
  Object b(_QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text")));
  // The extension txt may lead to the same type, but it is another binding, so the objects must
  // differ.
  Object c(_QBBindingCreateWithTypeInfo(nullptr, 0, 0, KRSTR("txt")));
  ASSERT_TRUE(a.ref && b.ref && c.ref);
  EXPECT_EQ(KRGetTypeID(a.ref), _QBBindingGetTypeID());
  // Two separate objects, so the equality below cannot come from comparing pointers.
  EXPECT_NE(a.ref, b.ref);
  EXPECT_TRUE(KREqual(a.ref, b.ref));
  // Equal objects need equal hashes, or they could not find each other as keys of a dictionary or
  // set.
  EXPECT_EQ(KRHash(a.ref), KRHash(b.ref));
  EXPECT_FALSE(KREqual(a.ref, c.ref));
  // From the handle or the flattened data: the same binding again.
  Object fromHandle(_QBBindingCreateWithIconRef(nullptr, _QBBindingGetIconRef(a.ref)));
  Object fromData(_QBBindingCreateWithData(nullptr, _QBBindingGetDataRepresentation(c.ref, 0)));
  EXPECT_TRUE(KREqual(fromHandle.ref, a.ref));
  EXPECT_TRUE(KREqual(fromData.ref, c.ref));
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(a.ref));
  kr::Ref<KRStringRef> bindingDescription = kr::adopt(a->binding()->copyFormattingDesc(nullptr));
  EXPECT_TRUE(KREqual(description.get(), bindingDescription.get()));
  kr::Ref<KRStringRef> type = kr::adopt(_QBBindingCopyJWX(a.ref));
  EXPECT_EQ(text(type.get()), "public.plain-text");
}

TEST(BindingObjects, WhatNamesNoBindingGivesTheGenericItem) {
  const uint8_t garbage[] = {1, 2, 3};
  kr::Ref<KRDataRef> undecodable = kr::adopt(KRDataCreate(nullptr, garbage, sizeof garbage));
  uint64_t stale = 0;
  {
    // The object is the binding's holder, so the end of this scope frees it, while its handle
    // lives on as a plain number that no longer leads anywhere.
    Object gone(_QBBindingCreateWithJWX(nullptr, KRSTR("com.example.gone")));
    stale = _QBBindingGetIconRef(gone.ref);
  }
  struct Row {
    const char* what;
    // Created while the table is filled and owned by the row until the loop hands it to an Object.
    QBBindingRef object;
  } rows[] = {
      {"a handle of a freed binding", _QBBindingCreateWithIconRef(nullptr, stale)},
      {"handle 0", _QBBindingCreateWithIconRef(nullptr, 0)},
      {"undecodable data", _QBBindingCreateWithData(nullptr, undecodable.get())},
      {"no data", _QBBindingCreateWithData(nullptr, nullptr)},
      {"no type", _QBBindingCreateWithJWX(nullptr, nullptr)},
      {"a variant of nothing", _QBBindingCreateVariant(nullptr, nullptr, 1, 0)},
      {"a bookmark whose stored binding does not decode", _QBBindingCreateWithBookmarkData(
                                                              nullptr, bookmarkWithTypeBinding(undecodable.get()).get())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Object object(row.object);
    ASSERT_NE(object.ref, nullptr);
    EXPECT_TRUE(isGenericItem(object.ref));
  }
}

TEST(BindingObjects, ABookmarkWithAFlattenedBindingGivesThatBinding) {
  Object file(_QBBindingCreateWithTypeInfo(nullptr, 0, 0x54455854, KRSTR("txt")));  // 'TEXT'
  KRDataRef flattened = _QBBindingGetDataRepresentation(file.ref, 1);
  // The bookmark carries nothing but the flattened binding, so the result cannot come from a path
  // or another recorded value.
  Object fromBookmark(_QBBindingCreateWithBookmarkData(nullptr, bookmarkWithTypeBinding(flattened).get()));
  Object fromData(_QBBindingCreateWithData(nullptr, flattened));
  EXPECT_TRUE(KREqual(fromBookmark.ref, fromData.ref));
  // Needed besides the check above, which would also hold if both had fallen back to the generic
  // item.
  EXPECT_TRUE(KREqual(fromBookmark.ref, file.ref));
}

TEST(BindingObjects, GiveBackTheirCountsAtTheirEnd) {
  // The test's own reference keeps the binding alive after the object has gone, so that the counts
  // can still be read; it is given back at the end.
  Binding* binding = BindingManager::CreateWithJWX(KRSTR("com.example.counted"), false);
  const BindingManager::Counts before = BindingManager::GetCounts(binding);
  {
    Object object(_QBBindingCreateWithIconRef(nullptr, BindingManager::GetIconRef(binding)));
    EXPECT_EQ(BindingManager::GetCounts(binding).binding, before.binding + 1);
    // The cached handle: one icon-reference count however often it is asked.
    const uint64_t handle = _QBBindingGetIconRef(object.ref);
    // The second question must not add a count: the object keeps the handle from the first one and
    // gives back that one count at its end.
    EXPECT_EQ(_QBBindingGetIconRef(object.ref), handle);
    EXPECT_EQ(handle, BindingManager::GetIconRef(binding));
    EXPECT_EQ(BindingManager::GetCounts(binding).iconRef, before.iconRef + 1);
    // A copied handle is the caller's.
    EXPECT_EQ(_QBBindingCopyIconRef(object.ref), handle);
    EXPECT_EQ(BindingManager::GetCounts(binding).iconRef, before.iconRef + 2);
    // Gives back the copied count. The one for the cached handle remains until the object ends at
    // the closing brace.
    BindingManager::FindAndRelease(handle);
    // The legacy icon reference is never there.
    CaptureSink sink;
    EXPECT_EQ(_QBBindingGetLegacyIconRef(object.ref), nullptr);
    EXPECT_TRUE(logged(sink, "Getting LegacyIconRef for binding: "));
  }
  const BindingManager::Counts after = BindingManager::GetCounts(binding);
  EXPECT_EQ(after.binding, before.binding);
  EXPECT_EQ(after.iconRef, before.iconRef);
  BindingManager::Release(binding, false);
}

TEST(BindingObjects, ThreadsAskingForTheHandleAtOnceMakeItOnce) {
  Binding* binding = BindingManager::CreateWithJWX(KRSTR("com.example.raced"), false);
  const uint64_t before = BindingManager::GetCounts(binding).iconRef;
  // The race exists just on the first request, so each round uses a new object whose handle has
  // not been cached.
  for (int round = 0; round < 20; ++round) {
    Object object(_QBBindingCreateWithIconRef(nullptr, BindingManager::GetIconRef(binding)));
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes to its own element and the vector does not
    // move.
    std::vector<uint64_t> handles(8);
    for (size_t i = 0; i < handles.size(); ++i)
      threads.emplace_back([&, i] { handles[i] = _QBBindingGetIconRef(object.ref); });
    // The threads use handles and object by reference, so they must have ended before the results
    // are read and before the round's locals go.
    for (std::thread& t : threads) t.join();
    for (uint64_t handle : handles) EXPECT_EQ(handle, BindingManager::GetIconRef(binding));
    // Eight requests, one count. A second thread that also took a reference would make this before
    // + 2.
    EXPECT_EQ(BindingManager::GetCounts(binding).iconRef, before + 1);
  }
  EXPECT_EQ(BindingManager::GetCounts(binding).iconRef, before);
  BindingManager::Release(binding, false);
}

TEST(BindingObjects, VariantsAddTheirTypesBitsToTheBase) {
  Object file(_QBBindingCreateWithTypeInfo(nullptr, 0, 0, KRSTR("txt")));
  EXPECT_EQ(_QBBindingGetVariantFlags(file.ref), 0u);
  EXPECT_FALSE(file->isTemplateVariant());
  struct Row {
    const char* type;
    // Bits, not plain numbers: 0x41 is 0x40 with 0x1, and 0x3 is 0x2 with 0x1, so sbfd and sbpp
    // both include the template bit that sbtp sets alone.
    uint64_t flags;
  } rows[] = {{"sbfd", 0x41}, {"sbpp", 0x3}, {"sbtp", 0x1}, {"slct", 0x4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Object variant(QBBindingCopyVariant(file.ref, codeOf(row.type), 0));
    EXPECT_EQ(_QBBindingGetVariantFlags(variant.ref), row.flags);
    // The cast holds because a variant with flags is a VariantBinding. Comparing the pointers is
    // enough, since bindings are interned.
    EXPECT_EQ(static_cast<VariantBinding*>(variant->binding())->base(), file->binding());
  }
  // Another type makes a variant with the same flags: of a plain binding,
  // the binding itself.
  Object same(_QBBindingCopyVariant(file.ref, C("zzzz"), 0));
  EXPECT_TRUE(KREqual(same.ref, file.ref));
  // Variants do not nest: 'slct' of a template variant is a variant of the
  // same base with both bits, and a badge of 0.
  Object templated(_QBBindingCreateVariant(nullptr, file.ref, 0x1, 0));
  Object selected(QBBindingCopyVariant(templated.ref, C("slct"), 0));
  EXPECT_EQ(_QBBindingGetVariantFlags(selected.ref), 0x5u);
  EXPECT_EQ(_QBBindingGetBadge(selected.ref), 0u);
  // The base is the file's binding and not the template variant, which would be a second layer.
  EXPECT_EQ(static_cast<VariantBinding*>(selected->binding())->base(), file->binding());
  EXPECT_TRUE(selected->isTemplateVariant());
  EXPECT_TRUE(selected->isSelectedVariant());
  EXPECT_FALSE(selected->isBadgeOnlyVariant());
}

TEST(BindingObjects, ComponentsAndDecorationsReadTheBindingsFlagsAndBadges) {
  struct FlagRow {
    uint64_t flag;
    bool (_QBConcreteBinding::*accessor)() const;
  } flags[] = {
      {kBindingFlagExecutable, &_QBConcreteBinding::isExecutable},
      {kBindingFlagDirectory, &_QBConcreteBinding::isDirectory},
      {kBindingFlagSymbolicLink, &_QBConcreteBinding::isSymbolicLinkFile},
      {kBindingFlagAliasFile, &_QBConcreteBinding::isAliasFile},
      {kBindingFlagCustomIcon, &_QBConcreteBinding::hasCustomIcon},
      {kBindingFlagApplication, &_QBConcreteBinding::isApplication},
      {kBindingFlagPackage, &_QBConcreteBinding::isPackage},
      {kBindingFlagAppPlaceholder, &_QBConcreteBinding::isApplicationPlaceholder},
  };
  for (const FlagRow& row : flags) {
    SCOPED_TRACE(row.flag);
    // The two bindings differ in the flag alone, so an accessor that looks at anything else fails
    // one of the two checks.
    Object with(_QBConcreteBinding::allocate(
        BindingManager::FindOrRegister(new FileInfoBinding(KRSTR("zz"), 0, row.flag), false)));
    Object without(_QBConcreteBinding::allocate(
        BindingManager::FindOrRegister(new FileInfoBinding(KRSTR("zz"), 0, 0), false)));
    // The ->* operator is not defined for Object, so its arrow is called by name to get the raw
    // pointer first.
    EXPECT_TRUE((with.operator->()->*row.accessor)());
    EXPECT_FALSE((without.operator->()->*row.accessor)());
    EXPECT_TRUE(without->applicationHasSupportedFormat());
  }
  Object unsupported(_QBConcreteBinding::allocate(BindingManager::FindOrRegister(
      new FileInfoBinding(KRSTR("zz"), 0, kBindingFlagApplication | kBindingFlagUnsupportedFormat), false)));
  EXPECT_FALSE(unsupported->applicationHasSupportedFormat());
  kr::Ref<KRArrayRef> decorations = kr::adopt(unsupported->decorations());
  ASSERT_EQ(KRArrayGetCount(decorations.get()), 1);
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(decorations.get(), 0), typeOfCode("ubdg").get()));

  // The badge word's bits, first match first.
  Object base(_QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text")));
  // One word holds the badges of four places, and a null code expects no decoration there. Larger
  // patterns win over those they contain: 0x70003 includes the bits of 0x30000, 0x20000 and
  // 0x10000, yet its bottom right is prfb; likewise 0x300 gives abdg and not the lbdg of 0x100.
  struct BadgeRow {
    uint64_t badge;
    const char* topRight;
    const char* center;
    const char* bottomLeft;
    const char* bottomRight;
  } badges[] = {
      {0x30000, nullptr, nullptr, nullptr, "rofb"}, {0x300, nullptr, nullptr, "abdg", nullptr},
      {0x100, nullptr, nullptr, "lbdg", nullptr},   {0x70003, "cbdg", "ubdg", nullptr, "prfb"},
      {0x20000, nullptr, nullptr, nullptr, "drfb"}, {0x10000, nullptr, nullptr, nullptr, "nfbg"},
  };
  for (const BadgeRow& row : badges) {
    SCOPED_TRACE(row.badge);
    Object badged(_QBBindingCreateVariant(nullptr, base.ref, 0, row.badge));
    EXPECT_EQ(_QBBindingGetBadge(badged.ref), row.badge);
    auto expect = [](kr::Ref<KRStringRef> answer, const char* code) {
      if (!code)
        EXPECT_EQ(answer.get(), nullptr);
      else
        EXPECT_TRUE(KREqual(answer.get(), typeOfCode(code).get())) << code;
    };
    expect(badged->topRightDecoration(), row.topRight);
    expect(badged->centerDecoration(), row.center);
    expect(badged->bottomLeftDecoration(), row.bottomLeft);
    expect(badged->bottotRightDecoration(), row.bottomRight);
  }
  // A no-badge variant has no decorations; a badge-only one no resources.
  Object link(_QBConcreteBinding::allocate(
      BindingManager::FindOrRegister(new FileInfoBinding(KRSTR("zz"), 0, kBindingFlagAliasFile), false)));
  Object noBadge(_QBBindingCreateVariant(nullptr, link.ref, kVariantFlagNoBadge, 0));
  // Shows that the alias file does have a decoration, so the 0 for the variant comes from its
  // no-badge flag.
  EXPECT_EQ(KRArrayGetCount(kr::adopt(link->decorations()).get()), 1);
  EXPECT_EQ(KRArrayGetCount(kr::adopt(noBadge->decorations()).get()), 0);
  Object badgeOnly(_QBBindingCreateVariant(nullptr, link.ref, kVariantFlagBadgeOnly, 0));
  EXPECT_EQ(KRArrayGetCount(kr::adopt(badgeOnly->resources()).get()), 0);
}

using BindingObjectsOverDatabase = IconFixture;

TEST_F(BindingObjectsOverDatabase, TheDatabaseIsRemappedOnlyWhenTheCallersIsNewerOrAnother) {
  constexpr uint64_t kNumber = 100;
  // A fixed number gives the rows an older value, 99, and a newer one, 101.
  _QBDatabaseSetSequenceNumber(db_, kNumber);
  kr::Ref<KRUUIDRef> mapped = kr::adopt(_QBDatabaseCopyCacheGUID(db_));
  ASSERT_TRUE(mapped);
  const uint64_t number = kNumber;
  Object object(_QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text")));
  EXPECT_FALSE(object->getUpdatedDatabaseUUID(nullptr, nullptr));

  // The rule behind the rows: a remap is due if the caller's identifier differs, whatever the
  // number, or if the identifier is the same and the number is higher. 99 against the mapped 100
  // leaves the mapping alone; 101 asks for a new one.
  struct Row {
    const char* what;
    bool sameIdentifier;
    uint64_t callersNumber;
    bool remaps;
  } rows[] = {
      {"the mapped identifier and number", true, kNumber, false},
      {"an older number of the same database", true, kNumber - 1, false},
      {"a newer number of the same database", true, kNumber + 1, true},
      {"another database with an older number", false, kNumber - 1, true},
      {"another database with a newer number", false, kNumber + 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureSink sink;
    // Both values go in and come out: they tell what the caller knows and are overwritten with
    // what is mapped. Copies are used so that the rows do not affect each other.
    kr::Ref<KRUUIDRef> uuid = row.sameIdentifier ? mapped : kr::adopt(KRUUIDCreate(nullptr));
    uint64_t sequence = row.callersNumber;
    EXPECT_TRUE(object->getUpdatedDatabaseUUID(&uuid, &sequence));
    // Either message proves that a remap was tried. Whether it succeeds is left open, since the
    // test is about the decision.
    const bool tried = logged(sink, "QB Database force remaped due stale UUID & sequence number.") ||
                       logged(sink, "Failed to update the context with error: ");
    EXPECT_EQ(tried, row.remaps);
    if (!row.remaps) {
      EXPECT_TRUE(KREqual(uuid.get(), mapped.get()));
      EXPECT_EQ(sequence, number);
    }
  }
  // A caller without a number of its own learns the mapped ones.
  kr::Ref<KRUUIDRef> none;
  uint64_t zero = 0;
  EXPECT_TRUE(object->getUpdatedDatabaseUUID(&none, &zero));
  EXPECT_TRUE(KREqual(none.get(), mapped.get()));
  // Still the number set at the start, although three rows have asked for a remap by now.
  EXPECT_EQ(zero, number);
}

TEST_F(BindingObjectsOverDatabase, ResourcesAndResourceInformationComeFromTheClaims) {
  Object type(_QBBindingCreateWithJWX(nullptr, KRSTR("com.example.doc")));
  kr::Ref<KRArrayRef> resources = kr::adopt(type->resources());
  ASSERT_EQ(KRArrayGetCount(resources.get()), 1);
  // The array gives back untyped pointers. The step through RZObject restores the base type before
  // casting down; going straight to QBIconResource would skip any address adjustment between the
  // two classes.
  const auto* resource =
      static_cast<const QBIconResource*>(static_cast<const RZObject*>(KRArrayGetValueAtIndex(resources.get(), 0)));
  EXPECT_EQ(text(resource->type().get()), "com.example.doc");
  EXPECT_EQ(text(resource->resourceURL().get()), appPath_);
  EXPECT_EQ(text(resource->resourceFileName().get()), "exdoc.icns");

  // A folder with a custom icon: the icon file inside it.
  kr::Ref<KRURLRef> folder = fileURL(root_ + "/Custom", true);
  Object custom(_QBBindingCreateWithResourceURL(nullptr, folder.get()));
  // This reference is the test's own, and it is given back once the custom binding built on it has
  // been registered.
  Binding* directory = BindingManager::FindOrRegister(new FileInfoBinding(nullptr, C("fldr"), kBindingFlagDirectory), false);
  Object customFolder(_QBConcreteBinding::allocate(
      BindingManager::FindOrRegister(new CustomBinding(folder.get(), directory), false)));
  BindingManager::Release(directory, false);
  // Replacing the array drops the old one, and with it possibly the resource read above; the
  // pointer is set again before it is used.
  resources = kr::adopt(customFolder->resources());
  ASSERT_EQ(KRArrayGetCount(resources.get()), 1);
  resource = static_cast<const QBIconResource*>(static_cast<const RZObject*>(KRArrayGetValueAtIndex(resources.get(), 0)));
  // The icon file's name ends in a carriage return, so the escape is part of the path.
  EXPECT_EQ(text(resource->resourceURL().get()), root_ + "/Custom/Icon\r");

  // Enumeration hands over dictionaries, never an empty resource.
  struct Seen {
    std::vector<std::string> names;
  } seen;
  _QBBindingEnumerateIconResourceInfo(
      type.ref, nullptr,
      [](void* context, KRDictionaryRef info, bool*) {
        static_cast<Seen*>(context)->names.push_back(
            text(KRDictionaryGetValue(info, _kQBBindingResourceInfoNameKey)));
        // Two names arrive, so returning false does not end the enumeration.
        return false;
      },
      &seen);
  // Order and count both matter. The same object gave one resource above but two entries here.
  EXPECT_EQ(seen.names, (std::vector<std::string>{"exdoc", "docu"}));
}

TEST_F(BindingObjectsOverDatabase, IconResourceObjectsOfTypesAndURLs) {
  kr::Ref<QBIconResource> byType = QBIconResource::resourceForType(KRSTR("com.example.doc"));
  EXPECT_EQ(text(byType->resourceURL().get()), appPath_);
  EXPECT_EQ(text(byType->resourceFileName().get()), "exdoc.icns");
  // An unreachable URL goes by its extension.
  kr::Ref<QBIconResource> unreachable = QBIconResource::resourceForURL(fileURL(root_ + "/none/x.exdoc", false).get());
  // Nothing exists at that path, so the claim on exdoc is what leads to the bundle.
  EXPECT_EQ(text(unreachable->resourceURL().get()), appPath_);
  EXPECT_EQ(text(unreachable->resourceFileName().get()), "exdoc.icns");
  // The defaults of a new resource.
  kr::Ref<QBIconResource> plain = QBIconResource::make();
  EXPECT_EQ(text(plain->type().get()), "public.data");
  EXPECT_FALSE(plain->isDocumentBadge());
  EXPECT_EQ(plain->resourceURL().get(), nullptr);
  // A kernel-extension icon keeps its name; no extension manager gives a URL.
  kr::Ref<QBIconResource> kext = QBIconResource::resourceForKextBundleIdentifier(KRSTR("com.example.kext"),
                                                                                KRSTR("Disk.icns"));
  EXPECT_EQ(text(kext->resourceFileName().get()), "Disk.icns");
  EXPECT_EQ(kext->resourceURL().get(), nullptr);
}

TEST_F(BindingObjectsOverDatabase, TypeIconsComeFromTheTypeTheFallbackOrTheAncestry) {
  // A parent type with an icon file of its declaring bundle, a child
  // without one, and a declared type of its own without one.
  (void)db_.declare(typestest::declaration("com.example.parent", {"public.data"}, {},
                                           {{"_QBIconPath", KRSTR("Contents/Resources/Found.icns")}})
                        .get(),
                    typestest::kPellmarkFlags, app_);
  (void)db_.declare(typestest::declaration("com.example.child", {"com.example.parent"}).get(),
                    typestest::kPellmarkFlags, app_);
  (void)db_.declare(typestest::declaration("com.example.plain", {"public.data"}).get(), typestest::kPellmarkFlags,
                    app_);
  kr::Ref<KRURLRef> parentIcon = kr::adopt(_JWTypeCopyIconFileURL(KRSTR("com.example.parent")));
  ASSERT_TRUE(parentIcon);
  const std::string icon = text(kr::adopt(KRURLCopyAbsoluteURL(parentIcon.get())).get());
  // The rows below compare with this string, so it is checked against the declared path first.
  EXPECT_EQ(icon, appPath_ + "/Contents/Resources/Found.icns");

  auto resourceOf = [](const IconResource& r) {
    // An empty resource gets a text of its own, which cannot equal the icon's path and reads well
    // in a failure.
    return r.empty() ? std::string("(empty)")
                     : text(kr::adopt(KRURLCopyAbsoluteURL(static_cast<KRURLRef>(r.resource()))).get());
  };
  struct Row {
    const char* what;
    const char* type;
    const char* fallback;
    // False claims just that the parent's icon is not used; what comes instead is not fixed.
    bool parentsIcon;
  } rows[] = {
      {"a type's icon through its ancestry", "com.example.child", nullptr, true},
      {"an undeclared type takes the fallback's icon", "com.example.undeclared", "com.example.parent", true},
      {"a declared type without an icon never takes the fallback's", "com.example.plain", "com.example.parent",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IconResource resource(kr::makeString(row.type).get(), row.fallback ? kr::makeString(row.fallback).get() : nullptr,
                          0);
    EXPECT_EQ(resourceOf(resource) == icon, row.parentsIcon) << resourceOf(resource);
  }
  // The object form: a type that binds nothing takes its ancestry's icon,
  // split into the bundle and the path inside it.
  kr::Ref<QBIconResource> child = QBIconResource::resourceForType(KRSTR("com.example.child"));
  EXPECT_EQ(text(child->resourceURL().get()), appPath_);
  EXPECT_EQ(text(child->resourceRelativePath().get()), "Contents/Resources/Found.icns");
}

// The order of the tests matters as soon as a volume has more than one property. A backup volume
// gives gebi though it is local, and a disk image that is also a CD gives dcpy, not cddr. For
// internal volumes, removable or ejectable turns hdsk into rmov.
TEST(IconResourceObjects, VolumesAreClassifiedByTheirProperties) {
  struct Row {
    const char* what;
    std::vector<KRStringRef> trueKeys;
    const char* expected;
  } rows[] = {
      {"a backup volume", {_kKRURLVolumeIsEbbvaultKey, kKRURLVolumeIsLocalKey}, "gebi"},
      {"a mobile backup volume", {_kKRURLVolumeIsMobileEbbvaultKey}, "gebi"},
      {"a network optical volume", {_kKRURLVolumeIsNetworkOpticalKey, kKRURLVolumeIsLocalKey}, "cddr"},
      {"the root of a machine not started over the network",
       {kKRURLVolumeIsRootFileSystemKey, kKRURLVolumeIsLocalKey, kKRURLVolumeIsInternalKey}, "hdsk"},
      {"a disk image before a CD", {kKRURLVolumeIsLocalKey, _kKRURLVolumeIsDiskImageKey, _kKRURLVolumeIsCDKey}, "dcpy"},
      {"a CD", {kKRURLVolumeIsLocalKey, _kKRURLVolumeIsCDKey}, "cddr"},
      {"a DVD", {kKRURLVolumeIsLocalKey, _kKRURLVolumeIsDVDKey}, "dvdr"},
      {"a BD video", {kKRURLVolumeIsLocalKey, _kKRURLVolumeIsBDVideoKey}, "bd  "},
      {"a local volume without the internal key", {kKRURLVolumeIsLocalKey}, "edsk"},
      {"an internal removable volume", {kKRURLVolumeIsLocalKey, kKRURLVolumeIsInternalKey, kKRURLVolumeIsRemovableKey},
       "rmov"},
      {"an internal ejectable volume", {kKRURLVolumeIsLocalKey, kKRURLVolumeIsInternalKey, kKRURLVolumeIsEjectableKey},
       "rmov"},
      {"an internal fixed volume", {kKRURLVolumeIsLocalKey, kKRURLVolumeIsInternalKey}, "hdsk"},
      {"a wireless base station's volume", {_kKRURLVolumeIsWharrowKey}, "whrd"},
      {"a network volume", {}, "srvr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kr::Ref<KRMutableDictionaryRef> properties = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // Set first, so that the loop can turn it to true for rows that list the key. In the edsk row
    // it is thus present and false.
    KRDictionarySetValue(properties.get(), kKRURLVolumeIsInternalKey, kKRBooleanFalse);
    for (KRStringRef key : row.trueKeys) KRDictionarySetValue(properties.get(), key, kKRBooleanTrue);
    EXPECT_EQ(QBIconResource::volumeTypeCodeForProperties(properties.get()),
              codeOf(row.expected));
  }
  EXPECT_EQ(QBIconResource::volumeTypeCodeForProperties(nullptr), C("????"));
  // Adding a key to either list means changing its count here.
  EXPECT_EQ(KRArrayGetCount(QBIconResource::_volumeURLResourcePropertyKeys()), 14);
  EXPECT_EQ(KRArrayGetCount(QBIconResource::_kextInfoURLResourcePropertyKeys()), 2);
}

}  // namespace
