// Legacy file references and event descriptors of nodes.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNodeEventDescriptors.h"

#include <filesystem>
#include <vector>

namespace {

using namespace nodetest;

// References are taken from real files in the temporary tree, because the tests turn on whether
// the item behind a reference still exists. Failures are told apart by error code, or by the debug
// text that names the refused argument.
class FSNodeLegacyTest : public PlatformRoot {};

std::string debugDescription(const kr::Ref<const RZError>& error) {
  const kr::Object* d = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return d ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(d)))) : "";
}

// The item must exist when this is called. A failure is recorded but does not stop the test, since
// the fatal assertions of GoogleTest cannot be used in a function that returns a value.
FSRef refOf(const std::string& path) {
  FSRef ref{};
  EXPECT_TRUE(FSNode::getFSRef(&ref, fstest::fileURL(path), 1, nullptr)) << path;
  return ref;
}

TEST_F(FSNodeLegacyTest, NodesRoundTripThroughReferences) {
  kr::Ref<FSNode> file = node(tree.file("doc.txt"));
  FSRef ref;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(file->getFSRef(&ref, 1, &error));
  kr::Ref<FSNode> back = FSNode::alloc()->initWithFSRef(&ref, 1, 0, &error);
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back.get(), file.get()));
  EXPECT_EQ(pathOf(*back), pathOf(*file));

  // Once the item at the path is another one, the reference names nothing.
  std::filesystem::remove(tree.path("doc.txt"));
  // The new file has the same path but is another item. The reference must fail here, so it cannot
  // be resolved by path alone.
  tree.file("doc.txt");
  EXPECT_FALSE(FSNode::alloc()->initWithFSRef(&ref, 1, 0, &error));
  EXPECT_EQ(code(error), kQBFileNotFoundErr);
}

TEST_F(FSNodeLegacyTest, ArgumentsThatAreRefused) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(FSNode::alloc()->initWithFSRef(nullptr, 1, 0, &error));
  EXPECT_EQ(debugDescription(error), "fsRef");
  EXPECT_FALSE(FSNode::getFSRef(nullptr, nullptr, 1, &error));
  EXPECT_EQ(debugDescription(error), "url");
  // The item is missing and the reference to fill is null, and the answer is that the file was not
  // found.
  EXPECT_FALSE(FSNode::getFSRef(nullptr, fstest::fileURL(tree.path("missing")), 1, &error));
  EXPECT_EQ(code(error), kQBFileNotFoundErr);
  EXPECT_FALSE(FSNode::shimFSRef(nullptr, 1, &error, {}));
  EXPECT_EQ(debugDescription(error), "block");
  EXPECT_FALSE(FSNode::shimFSRefs(nullptr, 2, 1, &error, [](KRArrayRef, FSNode::ErrorOut) { return true; }));
  EXPECT_EQ(debugDescription(error), "invalid input parameters");
  EXPECT_EQ(FSShimFSRef(nullptr, 1, {}), kQBParamErr);
  // The missing block is what is refused here: a null array with count 0 succeeds in the next
  // test, where a block is given.
  EXPECT_EQ(FSShimFSRefs(nullptr, 0, 1, {}), kQBParamErr);
}

TEST_F(FSNodeLegacyTest, ShimsCallTheBlockWithTheURLs) {
  const FSRef a = refOf(tree.file("a")), b = refOf(tree.file("b"));
  // Taken while the file exists and removed afterwards, so the reference is well formed but names
  // nothing.
  FSRef gone = refOf(tree.file("gone"));
  std::filesystem::remove(tree.path("gone"));

  // A null reference calls the block with no URL.
  bool called = false;
  // The flag becomes true only if the block runs and gets a null URL, so one check covers both.
  EXPECT_TRUE(FSNode::shimFSRef(nullptr, 1, nullptr, [&](KRURLRef url, FSNode::ErrorOut) {
    called = url == nullptr;
    return true;
  }));
  EXPECT_TRUE(called);

  struct Case {
    // The count, not the vector's size, says how many references are passed: {a} with count 0
    // gives an empty array, while a null array gives the block no array at all.
    std::vector<FSRef> refs;  // empty with `none`: a null array
    bool none;
    int64_t count;
    bool succeeds;
    int urls;  // -1: the block is not called; -2: called with no array
  } cases[] = {
      {{}, true, 0, true, -2},
      {{a}, false, 0, true, 0},
      {{a, b}, false, 2, true, 2},
      {{a, gone, b}, false, 3, false, -1},  // stops at the second
  };
  for (const Case& c : cases) {
    // Starts at -1, which stays if the block is never called. With {a, gone, b} the second
    // reference fails, so the block does not see the URL of a either.
    int seen = -1;
    kr::Ref<const RZError> error;
    const bool ok = FSNode::shimFSRefs(c.none ? nullptr : c.refs.data(), c.count, 1, &error,
                                       [&](KRArrayRef urls, FSNode::ErrorOut) {
                                         seen = urls ? int(KRArrayGetCount(urls)) : -2;
                                         return true;
                                       });
    EXPECT_EQ(ok, c.succeeds) << c.count;
    EXPECT_EQ(seen, c.urls) << c.count;
    if (!c.succeeds) {
      EXPECT_EQ(code(error), kQBFileNotFoundErr);
    }
  }

  // The plain forms answer the block's own status, or the shim's.
  EXPECT_EQ(FSShimFSRef(&a, 1, [](KRURLRef) { return OSStatus(kQBFileNotFoundErr); }), kQBFileNotFoundErr);
  EXPECT_EQ(FSShimFSRef(&a, 1, [](KRURLRef url) { return url ? OSStatus(0) : OSStatus(-1); }), 0);
  // The block would answer 0, so the error can come only from the shim, which fails before calling
  // it.
  EXPECT_EQ(FSShimFSRef(&gone, 1, [](KRURLRef) { return OSStatus(0); }), kQBFileNotFoundErr);
  const FSRef both[] = {a, b};
  EXPECT_EQ(FSShimFSRefs(both, 2, 1, [](KRArrayRef urls) { return OSStatus(KRArrayGetCount(urls) == 2 ? 0 : -1); }), 0);
}

TEST_F(FSNodeLegacyTest, NodesTravelAsBookmarkDescriptors) {
  kr::Ref<FSNode> file = node(tree.file("doc.txt"));
  kr::Ref<const RZError> error;
  kr::Ref<const RZOrvaneEventDescriptor> descriptor = file->orvaneEventDescriptorWithOptions(0, &error);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->descriptorType(), 0x626D726Bu);
  kr::Ref<FSNode> back = FSNode::alloc()->initWithOrvaneEventDescriptor(descriptor.get(), 0, &error);
  ASSERT_TRUE(back);
  EXPECT_EQ(pathOf(*back), pathOf(*file));

  kr::Ref<const RZOrvaneEventDescriptor> text =
      RZOrvaneEventDescriptor::descriptorWithDescriptorType(0x75747874, "a", 1);  // 'utxt'
  // A text descriptor cannot be turned into a node, and the error says that the coercion failed.
  EXPECT_FALSE(FSNode::alloc()->initWithOrvaneEventDescriptor(text.get(), 0, &error));
  EXPECT_EQ(code(error), kQBCoercionFailedErr);
}

TEST_F(FSNodeLegacyTest, RawDescriptorsNeedTheCopierOfTheOpeningSubsystem) {
  kr::Ref<FSNode> file = node(tree.file("doc.txt"));
  kr::Ref<const RZOrvaneEventDescriptor> descriptor = file->orvaneEventDescriptorWithOptions(0, nullptr);
  ASSERT_TRUE(descriptor);
  // The raw descriptor is built from the type and data of descriptor, which stays alive to the end
  // of the test.
  OVDesc raw{descriptor->descriptorType(), descriptor->data()};
  kr::Ref<const RZError> error;
  // The copier is shared by the whole process. This test needs it unset at the start, and without
  // it a raw descriptor is refused with the out-of-memory code.
  ASSERT_EQ(Quaybell::orvaneEventDescriptorCopier(), nullptr);
  EXPECT_FALSE(FSNode::alloc()->initWithOVDesc(&raw, 0, &error));
  EXPECT_EQ(code(error), kQBOutOfMemoryErr);

  Quaybell::setOrvaneEventDescriptorCopier([](const OVDesc* raw) {
    return RZOrvaneEventDescriptor::descriptorWithDescriptorType(raw->descriptorType, KRDataGetBytePtr(raw->dataHandle),
                                                                 size_t(KRDataGetLength(raw->dataHandle)));
  });
  kr::Ref<FSNode> back = FSNode::alloc()->initWithOVDesc(&raw, 0, &error);
  // Reset before the assertion below, because a failed ASSERT leaves the test at once and would
  // keep the copier set for later tests.
  Quaybell::setOrvaneEventDescriptorCopier(nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(pathOf(*back), pathOf(*file));
  // A null raw descriptor ends the process instead of returning an error. The check runs in a
  // child process, so the test itself goes on.
  EXPECT_DEATH((void)FSNode::alloc()->initWithOVDesc(nullptr, 0, nullptr),
               "Invalid parameter not satisfying: rawOVDesc != NULL");
}

}  // namespace
