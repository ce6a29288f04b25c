// The exported icon-reference functions: handles and their counts across
// acquire, release and owners; icon-family data; custom icons registered over
// type icons; overrides, composites, templates; flattening; file references,
// folders, labels and icon files; the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Support/LogCapture.h"
#include "icons/BindingServices.h"
#include "Support/ScratchFolder.h"

using namespace Quaybell::Icons;
using Log::CaptureSink;
using qbtest::logged;

namespace {

// The comma expression makes the call during static initialization, before any test runs, and then
// gives the constant the value true.
const bool kPrivateDataShown = (Log::setPrivateDataShown(true), true);

// Packs four characters with the first in the highest byte: C("APPL") is 0x4150504C. The array
// size of 5 admits only four characters and the terminator, and the uint8_t casts keep characters
// above 0x7F from spreading their sign bit.
constexpr OSType C(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}
kr::Ref<KRStringRef> S(const std::string& text) { return kr::makeString(text); }
std::string str(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }

// Looks a handle up without keeping a count: the retain is undone at once. The pointer is
// therefore borrowed and good only while something else holds the binding. A stale or unknown
// handle gives null.
Binding* find(IconRef ref) {
  Binding* b = BindingManager::FindAndRetain(static_cast<uint64_t>(ref));
  if (b) BindingManager::Release(b, true);
  return b;
}
// Starts at 0xFFFF so that a call that writes nothing cannot pass for a count. The call is
// expected to succeed for stale handles too, answering 0.
uint16_t owners(IconRef ref) {
  uint16_t n = 0xFFFF;
  EXPECT_EQ(GetIconRefOwners(ref, &n), 0);
  return n;
}
// An icon-family record: 'icns', its big-endian length, then the payload.
std::vector<uint8_t> family(size_t length, uint32_t claimed) {
  // The real length and the claimed one are separate so that a record can lie about its size:
  // family(16, 17) has 16 bytes and says 17. The bytes after the header are 0x5A.
  std::vector<uint8_t> bytes(length, 0x5A);
  const uint8_t head[8] = {'i', 'c', 'n', 's', uint8_t(claimed >> 24), uint8_t(claimed >> 16), uint8_t(claimed >> 8), uint8_t(claimed)};
  // The minimum keeps the copy inside records shorter than the header; family(4, 4) receives just
  // 'icns' and no length.
  std::memcpy(bytes.data(), head, std::min<size_t>(8, length));
  return bytes;
}

// A folder of real files for the file-reference forms.
class IconFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folderText = qbtest::scratchPattern("qb-iconrefs-XXXXXX");
    char* folder = folderText.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = std::filesystem::canonical(folder).string();
    std::ofstream(dir_ + "/doc.txt") << "text";
    std::filesystem::create_directory(dir_ + "/Stuff");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  kr::Ref<KRURLRef> url(const std::string& name, bool directory = false) {
    const std::string path = dir_ + "/" + name;
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                             static_cast<KRIndex>(path.size()), directory));
  }
  FSRef ref(const std::string& name) {
    FSRef r{};
    EXPECT_TRUE(KRURLGetFSRef(url(name), &r));
    return r;
  }
  std::string dir_;
};

}  // namespace

// ---- Handles and counts -------------------------------------------------------------------------

TEST_F(IconFiles, AURLReferenceCountsItsOwnersUntilTheLastRelease) {
  // The count goes 1 on creation, 2 on acquire, then 1 and 0 on the two releases. At 0 the binding
  // leaves the registry, and the same number no longer finds anything.
  CaptureSink sink;
  IconRef ref = 0;
  ASSERT_EQ(_GetIconRefFromURL(url("doc.txt"), 0, &ref), 0);
  ASSERT_NE(ref, 0);
  EXPECT_EQ(str(find(ref)->getExtension()), "txt");
  EXPECT_EQ(AcquireIconRef(ref), 0);
  EXPECT_EQ(owners(ref), 2);
  EXPECT_EQ(ReleaseIconRef(ref), 0);
  EXPECT_EQ(ReleaseIconRef(ref), 0);
  // Nothing else held it: the handle is stale.
  EXPECT_EQ(owners(ref), 0);
  EXPECT_EQ(find(ref), nullptr);
  EXPECT_EQ(AcquireIconRef(ref), -50);
  EXPECT_TRUE(logged(sink, "Error retaining: " + std::to_string(ref)));
  // Releasing stale, zero and made-up handles changes nothing.
  const size_t registered = BindingManager::GetRegisteredCount();
  // Release reports success for each of these, so its status says nothing about whether the handle
  // was live. The registry size is what shows that no other binding was touched.
  for (IconRef bad : {ref, IconRef(0), IconRef(0x103), IconRef(-1), IconRef(0x7FFFFF03)}) EXPECT_EQ(ReleaseIconRef(bad), 0);
  EXPECT_EQ(BindingManager::GetRegisteredCount(), registered);
  EXPECT_TRUE(IsValidIconRef(ref));  // no lookup
  EXPECT_FALSE(IsValidIconRef(0));
  // The non-zero start shows that a null URL clears the output instead of leaving the old value.
  IconRef none = 77;
  EXPECT_EQ(_GetIconRefFromURL(url("doc.txt"), 0, nullptr), -50);
  EXPECT_EQ(_GetIconRefFromURL(nullptr, 0, &none), -50);
  EXPECT_EQ(none, 0);
}

// A binding keeps separate counts for binding objects and for icon references, and releasing a
// handle may only draw on the second kind.
TEST(IconRefCounts, AnOverReleaseNeverTakesWhatABindingObjectHolds) {
  CaptureSink sink;
  // A binding object's count, and one icon reference of the same binding.
  Binding* held = BindingManager::CreateWithJWX(S("com.example.held"), false);
  IconRef ref = 0;
  // Asking for the same identifier finds the binding made above, so it now has one count of each
  // kind.
  ASSERT_EQ(GetIconRefFromJWX(S("com.example.held"), 0, &ref), 0);
  EXPECT_EQ(static_cast<uint64_t>(ref), BindingManager::GetIconRef(held));
  EXPECT_EQ(ReleaseIconRef(ref), 0);
  // The icon-reference count is already 0 here. The call still returns 0, logs the over-release
  // and leaves the binding count at 1, so the handle keeps working.
  EXPECT_EQ(ReleaseIconRef(ref), 0);  // one too many
  EXPECT_TRUE(logged(sink, "Over-release of binding"));
  EXPECT_EQ(BindingManager::GetCounts(held).binding, 1u);
  EXPECT_EQ(find(ref), held);
  // The false matches the false given at creation: it names the binding count, the last one left,
  // so the binding goes away.
  BindingManager::Release(held, false);
  EXPECT_EQ(find(ref), nullptr);
}

TEST(IconRefCounts, TypeInformationAndIdentifiers) {
  struct Case {
    const char* name;
    std::function<OSStatus(IconRef*)> call;
    OSStatus status;
    bool handle;
  };
  const std::vector<Case> cases = {
      {"volume reference above 0", [](IconRef* r) { return GetIconRef(1, 0, C("TEXT"), r); }, -50, false},
      {"application without a bundle", [](IconRef* r) { return GetIconRef(-100, C("zzzq"), C("APPL"), r); }, 0, true},
      {"type info", [](IconRef* r) { return GetIconRefFromTypeInfo(0, 0, S("txt"), nullptr, 0, r); }, 0, true},
      {"type info, label only", [](IconRef* r) { return GetIconRefFromTypeInfo(0, 0, S("txt"), nullptr, 0x20000000, r); }, -50, false},
      {"type info, unknown to validate", [](IconRef* r) { return GetIconRefFromTypeInfo(0, C("zq!?"), S("zq-unknown"), S("x/zq"), 0x40000000, r); }, -50, false},
      {"identifier", [](IconRef* r) { return GetIconRefFromJWX(S("public.data"), 0, r); }, 0, true},
      {"identifier, no badge", [](IconRef* r) { return GetIconRefFromJWX(S("public.data"), 0x1, r); }, 0, true},
      {"component", [](IconRef* r) { return GetIconRefFromComponent(nullptr, r); }, 0, true},
      {"device", [](IconRef* r) { return _GetIconRefFromFennetDevice("sdb", r); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconRef ref = 0;
    EXPECT_EQ(c.call(&ref), c.status);
    EXPECT_EQ(ref != 0, c.handle);
    EXPECT_EQ(c.call(nullptr), -50);
    if (ref) {
      EXPECT_EQ(owners(ref), 1);
      EXPECT_EQ(ReleaseIconRef(ref), 0);
    }
  }
  IconRef app = 0;
  ASSERT_EQ(GetIconRef(-100, C("zzzq"), C("APPL"), &app), 0);
  EXPECT_EQ(find(app)->getBindingClass(), kFileInfoBindingClass);
  EXPECT_EQ(find(app)->getType(), C("APPL"));
  EXPECT_EQ(ReleaseIconRef(app), 0);
  IconRef kext = 0;
  ASSERT_EQ(GetIconRefFromComponent(nullptr, &kext), 0);
  EXPECT_EQ(str(find(kext)->getExtension()), "kext");
  EXPECT_EQ(ReleaseIconRef(kext), 0);
  // An identifier that does not validate makes nothing and keeps the value.
  IconRef kept = 0;
  EXPECT_EQ(GetIconRefFromJWX(S("com.example.never-declared"), 0x40000000, &kept), -50);
  EXPECT_EQ(kept, 0);
  kept = 0x12345;
  EXPECT_EQ(GetIconRefFromJWX(S("com.example.never-declared"), 0x40000000, &kept), 0);
  EXPECT_EQ(kept, 0x12345);
}

TEST(IconRefCounts, IconFamilyReferencesAreReleasedButNeverOwners) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t size;
    OSStatus status;
  };
  const Case cases[] = {
      {"too short to hold its length", family(4, 4), 4, -50},
      {"seven bytes", family(7, 7), 7, -50},
      {"length differs", family(16, 17), 16, -50},
      {"header only", family(8, 8), 8, 0},
      {"with payload", family(40, 40), 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t registered = BindingManager::GetRegisteredCount();
    IconRef ref = 0x777;
    EXPECT_EQ(GetIconRefFromIconFamilyPtr(c.bytes.data(), c.size, &ref), c.status);
    if (c.status != 0) {
      EXPECT_EQ(ref, 0x777);  // untouched
      continue;
    }
    Binding* b = find(ref);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getBindingClass(), kCustomBindingClass);
    EXPECT_EQ(owners(ref), 0);
    EXPECT_EQ(BindingManager::GetCounts(b).iconFamily, 1u);
    EXPECT_EQ(ReleaseIconRef(ref), 0);
    EXPECT_EQ(find(ref), nullptr);
    EXPECT_EQ(BindingManager::GetRegisteredCount(), registered);
  }
  IconRef ref = 0;
  EXPECT_EQ(GetIconRefFromIconFamilyPtr(nullptr, 8, &ref), -50);
  const auto bytes = family(8, 8);
  EXPECT_EQ(GetIconRefFromIconFamilyPtr(bytes.data(), 8, nullptr), -50);
}

// ---- Custom icons over type icons ---------------------------------------------------------------------

TEST(IconRefRegistrations, ACustomIconShowsForItsTypeUntilUnregistered) {
  const size_t registered = BindingManager::GetRegisteredCount();
  const auto bytes = family(24, 24);
  Handle handle = _TCNewHandleWithBytes(bytes.data(), bytes.size());
  IconRef custom = 0;
  ASSERT_EQ(RegisterIconRefFromIconFamily(C("Qcrt"), C("Qtyp"), handle, &custom), 0);
  ASSERT_NE(custom, 0);
  IconRef type = 0;
  ASSERT_EQ(GetIconRef(-100, C("Qcrt"), C("Qtyp"), &type), 0);
  Binding* over = find(type)->copyOverride();
  EXPECT_EQ(over, find(custom));
  if (over) BindingManager::Release(over, false);
  EXPECT_EQ(ReleaseIconRef(type), 0);
  EXPECT_EQ(UnregisterIconRef(C("Qcrt"), C("Qtyp")), 0);
  // The registration and its override are gone; the caller's custom handle
  // is still the caller's.
  EXPECT_EQ(find(type), nullptr);
  EXPECT_EQ(owners(custom), 1);
  EXPECT_EQ(ReleaseIconRef(custom), 0);
  EXPECT_EQ(BindingManager::GetRegisteredCount(), registered);

  // Without an out-pointer the call keeps no count of its own on the custom
  // binding: only the override holds it, and unregistering frees both.
  ASSERT_EQ(RegisterIconRefFromIconFamily(C("Qcrt"), C("Qty2"), handle, nullptr), 0);
  EXPECT_EQ(BindingManager::GetRegisteredCount(), registered + 2);
  EXPECT_EQ(UnregisterIconRef(C("Qcrt"), C("Qty2")), 0);
  EXPECT_EQ(BindingManager::GetRegisteredCount(), registered);

  // Empty and missing handles.
  Handle empty = NewHandle(0);
  IconRef out = 5;
  EXPECT_EQ(RegisterIconRefFromIconFamily(C("Qcrt"), C("Qtyp"), empty, &out), -50);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(RegisterIconRefFromIconFamily(C("Qcrt"), C("Qtyp"), nullptr, nullptr), -50);
  DisposeHandle(empty);
  DisposeHandle(handle);
  EXPECT_EQ(BindingManager::GetRegisteredCount(), registered);
}

TEST_F(IconFiles, IconFilesRegisterReadAndRefuseWhatTheyCannotRead) {
  // Registering an icon file keeps one count on the type after unregistering.
  FSRef icon = ref("doc.txt");
  IconRef custom = 0;
  ASSERT_EQ(RegisterIconRefFromFSRef(C("Qcrt"), C("Qfil"), &icon, &custom), 0);
  EXPECT_EQ(find(custom)->getBindingClass(), kCustomBindingClass);
  EXPECT_EQ(UnregisterIconRef(C("Qcrt"), C("Qfil")), 0);
  IconRef type = 0;
  ASSERT_EQ(GetIconRef(-100, C("Qcrt"), C("Qfil"), &type), 0);
  EXPECT_EQ(owners(type), 2);
  EXPECT_EQ(ReleaseIconRef(type), 0);
  EXPECT_EQ(ReleaseIconRef(custom), 0);

  Handle read = nullptr;
  ASSERT_EQ(ReadIconFromFSRef(&icon, &read), 0);
  ASSERT_EQ(GetHandleSize(read), 4u);
  EXPECT_EQ(std::string(*read, 4), "text");
  DisposeHandle(read);
  // Larger than 16 MiB: refused without reading.
  const std::string big = dir_ + "/big.icns";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (16 << 20) + 1), 0);
  ::close(fd);
  FSRef bigRef = ref("big.icns");
  read = nullptr;
  EXPECT_EQ(ReadIconFromFSRef(&bigRef, &read), -36);
  EXPECT_EQ(read, nullptr);
  // An item that is gone yields no URL.
  std::filesystem::remove(dir_ + "/doc.txt");
  std::ofstream(dir_ + "/doc.txt") << "other";
  EXPECT_EQ(ReadIconFromFSRef(&icon, &read), -50);
  IconRef out = 9;
  EXPECT_EQ(RegisterIconRefFromFSRef(C("Qcrt"), C("Qfil"), &icon, &out), -50);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ReadIconFromFSRef(&bigRef, nullptr), -50);
}

// ---- Overrides, composites, templates -------------------------------------------------------------------

TEST(IconRefRelations, OverridesCompositesAndTemplates) {
  CaptureSink sink;
  IconRef a = 0, b = 0;
  ASSERT_EQ(GetIconRefFromJWX(S("com.example.a"), 0, &a), 0);
  ASSERT_EQ(GetIconRefFromJWX(S("com.example.b"), 0, &b), 0);
  EXPECT_EQ(OverrideIconRef(a, b), 0);
  // The reverse would close a loop: refused, and said so.
  EXPECT_EQ(OverrideIconRef(b, a), -50);
  EXPECT_TRUE(logged(sink, "Refusing to override binding"));
  EXPECT_EQ(OverrideIconRef(a, a), -50);
  EXPECT_EQ(OverrideIconRef(0x7FFF03, b), -50);
  // An unknown replacement removes the override, as does 0.
  EXPECT_EQ(OverrideIconRef(a, 0), 0);
  Binding* over = find(a)->copyOverride();
  EXPECT_EQ(over, nullptr);
  EXPECT_EQ(OverrideIconRef(a, b), 0);
  EXPECT_EQ(RemoveIconRefOverride(a), 0);
  over = find(a)->copyOverride();
  EXPECT_EQ(over, nullptr);
  EXPECT_EQ(RemoveIconRefOverride(0), -50);
  EXPECT_EQ(RemoveIconRefOverride(0x7FFF03), -50);
  EXPECT_EQ(owners(a), 1);
  EXPECT_EQ(owners(b), 1);

  IconRef composite = 0;
  ASSERT_EQ(CompositeIconRef(a, b, &composite), 0);
  IconRef background = 0, foreground = 0;
  ASSERT_EQ(IsIconRefComposite(composite, &background, &foreground), 0);
  EXPECT_EQ(background, a);
  EXPECT_EQ(foreground, b);
  EXPECT_EQ(owners(a), 2);  // the caller owns what IsIconRefComposite handed out
  EXPECT_EQ(ReleaseIconRef(background), 0);
  EXPECT_EQ(ReleaseIconRef(foreground), 0);
  EXPECT_EQ(IsIconRefComposite(composite, nullptr, nullptr), 0);
  IconRef untouched = 3;
  EXPECT_EQ(IsIconRefComposite(a, &untouched, nullptr), -50);
  EXPECT_EQ(untouched, 3);
  EXPECT_EQ(CompositeIconRef(a, 0x7FFF03, &composite), -50);
  EXPECT_EQ(CompositeIconRef(a, b, nullptr), -50);
  EXPECT_EQ(ReleaseIconRef(composite), 0);

  struct Case {
    uint64_t flags;
    bool isTemplate;
  };
  for (const Case c : {Case{0x1, true}, Case{0x5, false}, Case{0x4, false}, Case{0x10, false}, Case{0x9, true}}) {
    SCOPED_TRACE(c.flags);
    Binding* variant = BindingManager::CreateVariant(find(a), c.flags, 0, true);
    Boolean answer = !c.isTemplate;
    EXPECT_EQ(_IconRefIsTemplate(static_cast<IconRef>(BindingManager::GetIconRef(variant)), &answer), 0);
    EXPECT_EQ(bool(answer), c.isTemplate);
    BindingManager::Release(variant, true);
  }
  Boolean answer = true;
  EXPECT_EQ(_IconRefIsTemplate(a, &answer), 0);
  EXPECT_FALSE(answer);
  answer = true;
  EXPECT_EQ(_IconRefIsTemplate(0x7FFF03, &answer), -50);
  EXPECT_FALSE(answer);
  EXPECT_EQ(ReleaseIconRef(a), 0);
  EXPECT_EQ(ReleaseIconRef(b), 0);
}

// ---- Flattening ------------------------------------------------------------------------------------

TEST(IconRefData, FlattenedReferencesComeBackAndBadDataGivesItsAnswer) {
  CaptureSink sink;
  IconRef ref = 0;
  ASSERT_EQ(GetIconRefFromJWX(S("com.example.flat"), 0, &ref), 0);
  kr::Ref<KRDataRef> data = kr::adopt(_FlattenIconRef(ref));
  ASSERT_NE(data.get(), nullptr);
  EXPECT_EQ(_UnlattenIconRef(data), ref);
  EXPECT_EQ(owners(ref), 2);
  EXPECT_EQ(ReleaseIconRef(ref), 0);
  EXPECT_EQ(ReleaseIconRef(ref), 0);
  EXPECT_EQ(_FlattenIconRef(ref), nullptr);

  const uint8_t four[] = {1, 2, 3, 4};
  kr::Ref<KRDataRef> notBinding = kr::adopt(KRDataCreate(nullptr, four, 4));
  IconRef item = _UnlattenIconRef(notBinding);
  ASSERT_NE(item, 0);
  EXPECT_EQ(str(find(item)->getJWX()), "public.item");
  EXPECT_EQ(ReleaseIconRef(item), 0);
  kr::Ref<KRDataRef> three = kr::adopt(KRDataCreate(nullptr, four, 3));
  sink.clear();
  EXPECT_EQ(_UnlattenIconRef(three), 0);
  EXPECT_TRUE(logged(sink, "Failed to Unflatten a flattened IconRef."));
  EXPECT_EQ(_UnlattenIconRef(nullptr), 0);

  // What this platform does not do.
  EXPECT_EQ(UpdateIconRef(ref), -4);
  Boolean enabled = false;
  EXPECT_EQ(GetCustomIconsEnabled(-100, &enabled), -4);
  EXPECT_EQ(SetCustomIconsEnabled(-100, true), -4);
  KRArrayRef urls = nullptr;
  EXPECT_EQ(_IconRefCopyResourceURLs(ref, &urls), -4);
  EXPECT_TRUE(IsDataAvailableInIconRef(0, 0));
  _GDBIconRefsList();
}

// ---- File references, folders and labels --------------------------------------------------------------

TEST_F(IconFiles, FileReferencesFoldersAndLabels) {
  CaptureSink sink;
  // A label 5 in the item's Pathwick flags.
  uint8_t pathwick[32] = {};
  const uint16_t flags = 5 << 1;
  std::memcpy(pathwick + 8, &flags, 2);
  kr::Ref<KRDataRef> record = kr::adopt(KRDataCreate(nullptr, pathwick, 32));
  const bool labelled = KRURLSetResourcePropertyForKey(url("doc.txt"), _kKRURLPathwickInfoKey, record, nullptr);
  FSRef doc = ref("doc.txt");
  struct Case {
    const char* name;
    uint32_t usage;
    OSStatus status;
    bool icon;
    int16_t label;
  };
  const Case cases[] = {
      {"icon and label", 0, 0, true, 5},
      {"label only, local volumes", 0x10000000, -2582, false, 5},
      {"label only, disks", 0x20000000, -2582, false, 5},
      {"both label bits: no label", 0x30000000, -2582, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconRef icon = c.icon ? 0 : 0x4242;  // label-only usage keeps the value
    int16_t label = -1;
    EXPECT_EQ(GetIconRefFromFileInfo(&doc, 0, nullptr, 0, nullptr, c.usage, &icon, &label), c.status);
    if (c.icon) {
      ASSERT_NE(icon, 0);
      EXPECT_EQ(str(find(icon)->getExtension()), "txt");
      EXPECT_EQ(ReleaseIconRef(icon), 0);
    } else {
      EXPECT_EQ(icon, 0x4242);
    }
    if (labelled) {
      EXPECT_EQ(label, c.label);
    }
  }
  // Label-only usage with nothing kept: no icon at all.
  IconRef none = 0;
  EXPECT_EQ(GetIconRefFromFileInfo(&doc, 0, nullptr, 0, nullptr, 0x20000000, &none, nullptr), -50);
  // Catalog information given by the caller is used as it is.
  FSCatalogInfo given{};
  const uint16_t given3 = 3 << 1;
  std::memcpy(given.finderInfo + 8, &given3, 2);
  const uint16_t name[] = {'d', 'o', 'c'};
  IconRef icon = 0;
  int16_t label = -1;
  EXPECT_EQ(GetIconRefFromFileInfo(&doc, 3, name, 0x8181E, &given, 0, &icon, &label), 0);
  EXPECT_EQ(label, 3);
  EXPECT_EQ(ReleaseIconRef(icon), 0);
  // Without a reference: the generic document, said so.
  icon = 0;
  EXPECT_EQ(GetIconRefFromFileInfo(nullptr, 0, nullptr, 0, nullptr, 0, &icon, nullptr), 0);
  EXPECT_EQ(str(find(icon)->getJWX()), "public.data");
  EXPECT_TRUE(logged(sink, "GetBindingFromFSRefAndName failed to create binding."));
  EXPECT_EQ(ReleaseIconRef(icon), 0);
  icon = 0;
  EXPECT_EQ(GetIconRefFromFileInfo(nullptr, 4, name, 0, nullptr, 0, &icon, nullptr), 0);
  EXPECT_TRUE(logged(sink, "Resolving a file name to a binding is unimplemented."));
  EXPECT_EQ(ReleaseIconRef(icon), 0);

  // A folder this process has seen resolves; any other is the generic folder.
  FSRef stuff{};
  ASSERT_TRUE(KRURLGetFSRef(url("Stuff", true), &stuff));
  int16_t vRefNum = 0;
  uint32_t folderID = 0;
  ASSERT_EQ(_FSGetFileIDAndVRefNum(&stuff, &vRefNum, &folderID), 0);
  EXPECT_LT(vRefNum, 0);
  IconRef folder = 0;
  EXPECT_EQ(GetIconRefFromFolder(vRefNum, 0, static_cast<int32_t>(folderID), 0, 0, &folder), 0);
  EXPECT_EQ(find(folder)->getType(), C("fldr"));
  EXPECT_EQ(ReleaseIconRef(folder), 0);
  folder = 0;
  EXPECT_EQ(GetIconRefFromFolder(vRefNum, 0, static_cast<int32_t>(folderID + 7777), 0, 0, &folder), 0);
  EXPECT_EQ(str(find(folder)->getJWX()), "public.folder");
  EXPECT_EQ(ReleaseIconRef(folder), 0);
  EXPECT_EQ(GetIconRefFromFolder(vRefNum, 0, 1, 0, 0, nullptr), -50);
}

TEST_F(IconFiles, TheIconReferenceOfAURLWithAndWithoutUsage) {
  // With usage: a reference the caller owns.
  KRErrorRef error = nullptr;
  IconRef owned = _QBGetIconRefForURL(url("doc.txt"), 0x1, &error);
  ASSERT_NE(owned, 0);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(find(owned)->getBindingClass(), kVariantBindingClass);
  EXPECT_EQ(owners(owned), 1);
  EXPECT_EQ(ReleaseIconRef(owned), 0);
  // Without usage: the handle the URL's binding object holds, the same
  // binding the URL's icon is. It stays the object's: asking again gives
  // the caller no count of its own.
  _QBRegisterFilePropertyProvider();
  IconRef plain = 0;
  ASSERT_EQ(_GetIconRefFromURL(url("doc.txt"), 0, &plain), 0);
  {
    kr::Ref<KRURLRef> doc = url("doc.txt");
    const IconRef held = _QBGetIconRefForURL(doc.get(), 0, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(held, plain);
    KRTypeRef object = nullptr;
    ASSERT_TRUE(KRURLCopyResourcePropertyForKey(doc.get(), _kQBURLBindingKey, &object, nullptr));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(_QBBindingGetIconRef(object), held);
    KRRelease(object);
    const uint16_t asked = owners(plain);
    EXPECT_EQ(_QBGetIconRefForURL(doc.get(), 0, nullptr), held);
    EXPECT_EQ(owners(plain), asked);
  }
  EXPECT_EQ(ReleaseIconRef(plain), 0);
  // Without usage or a URL there is no binding object: 0 and -2582 in the URL
  // layer's form.
  EXPECT_EQ(_QBGetIconRefForURL(nullptr, 0, &error), 0);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error), -2582);
  KRRelease(error);
  error = nullptr;
  // A URL of nothing with usage: the status as the error.
  EXPECT_EQ(_QBGetIconRefForURL(nullptr, 0x1, &error), 0);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error), -50);
  KRRelease(error);
}
