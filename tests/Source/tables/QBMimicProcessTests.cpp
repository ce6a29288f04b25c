// A mimic captured in another process (a client role of this program) for a
// bundle lookup answers here, as the daemon would receive it, as the node
// does for every captured operation, and with the fault's POSIX error 5 for
// any other; the bundle class and package tests agree on both.
#include "NodeExtrasTestSupport.h"

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Support/RunSelf.h"
#include "filesystem/FSMimicPopulator.h"

#include <fstream>
#include <sstream>

namespace {

using namespace nodetest;

// The client: captures the item's facts for a bundle lookup and writes the
// mimic's archive to the file QB_MIMIC_ARCHIVE.
QB_TEST_ROLE_MAIN(mimicClient) {
  const char* path = std::getenv("QB_MIMIC_ITEM");
  const char* out = std::getenv("QB_MIMIC_ARCHIVE");
  // Each failing step has its own exit status, 2 to 5, so the number captureElsewhere reports when
  // it expects 0 tells which step stopped the client.
  if (!path || !out) return 2;
  kr::Ref<FSNode> item = FSNode::nodeWithFileSystemRepresentation(path, 0, nullptr);
  if (!item) return 3;
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(item.get());
  if (!_QBPrepareMimicForBundleLookup(populator.get(), nullptr)) return 4;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(populator->mimic(), true, nullptr);
  if (!archive) return 5;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the role returns and the parent reads it.
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(KRDataGetBytePtr(archive.get())), KRDataGetLength(archive.get()));
  return 0;
}

// Runs the client role once for each captured item and brings its mimic back through an archive
// file in the test's own tree.
class MimicProcessTest : public PlatformRoot {
 protected:
  kr::Ref<const FSMimic> captureElsewhere(const std::string& path) {
    const std::string archivePath = tree.path("mimic.archive");
    qbtest::RoleOutcome outcome =
        qbtest::runSelf({"QB_TEST_ROLE=mimicClient", "QB_MIMIC_ITEM=" + path, "QB_MIMIC_ARCHIVE=" + archivePath});
    // A fatal assertion cannot be used in a function that returns a value, so a failed client is
    // only recorded here and the caller's ASSERT_TRUE(mimic) is what stops the test.
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    std::ifstream in(archivePath, std::ios::binary);
    std::stringstream bytes;
    // If the client wrote no file, nothing is copied here and the data built below has length 0.
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    // Every item uses the same archive path. Removing the file after reading keeps a later client
    // that fails from being answered with the mimic of the item before it.
    std::remove(archivePath.c_str());
    kr::Ref<KRDataRef> data =
        kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size())));
    kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), data, nullptr);
    return kr::Ref<const FSMimic>(rz::cast<FSMimic>(decoded.get()));
  }
};

TEST_F(MimicProcessTest, AnswersAsTheNodeForWhatWasCaptured) {
  tree.file("Tool.app/Contents/PkgInfo", "APPLQUAY");
  tree.file("Kit.framework/Contents/PkgInfo", "FMWK????");
  // An application, a framework, a plain file, a link to the application and the tree's own
  // directory. The link is passed by its own path, so both sides start from the link and not from
  // its target.
  const std::string items[] = {tree.path("Tool.app"), tree.path("Kit.framework"), tree.file("notes.txt", "text"),
                               tree.link("link.app", tree.path("Tool.app")), tree.path("")};
  for (const std::string& path : items) {
    SCOPED_TRACE(path);
    kr::Ref<FSNode> live = node(path);
    kr::Ref<const FSMimic> mimic = captureElsewhere(path);
    // The comparisons below dereference the mimic. A failure here ends the whole test, so the
    // items after this one are not compared.
    ASSERT_TRUE(mimic);
    EXPECT_EQ(mimic->isDirectory(), live->isDirectory());
    EXPECT_EQ(mimic->isVolume(), live->isVolume());
    EXPECT_EQ(mimic->hasPackageBit(), live->hasPackageBit());
    EXPECT_EQ(mimic->isAVCHDCollection(), live->isAVCHDCollection());
    EXPECT_EQ(mimic->isResolvable(), live->isResolvable());
    EXPECT_EQ(str(mimic->extensionWithError(nullptr)), str(live->extensionWithError(nullptr)));
    EXPECT_EQ(str(mimic->nameWithError(nullptr)), str(live->nameWithError(nullptr)));
    EXPECT_EQ(str(mimic->pathWithError(nullptr)), str(live->pathWithError(nullptr)));
    EXPECT_EQ(str(mimic->canonicalPathWithError(nullptr)), str(live->canonicalPathWithError(nullptr)));
    // The two sides start from different values, 1 and 2, so a call that reports success without
    // writing its outputs fails the comparison. For the same reason the codes are compared only
    // when the node has some.
    uint32_t typeM = 1, creatorM = 1, typeL = 2, creatorL = 2;
    const bool codes = live->getHFSType(&typeL, &creatorL, nullptr);
    EXPECT_EQ(mimic->getHFSType(&typeM, &creatorM, nullptr), codes);
    if (codes) {
      EXPECT_EQ(typeM, typeL);
      EXPECT_EQ(creatorM, creatorL);
    }
    // Again unequal at the start: 0 against 1 can only become equal if at least one side writes
    // its number.
    uint64_t inodeM = 0, inodeL = 1, volumeM = 0, volumeL = 1;
    ASSERT_TRUE(mimic->getInodeNumber(&inodeM, nullptr));
    ASSERT_TRUE(live->getInodeNumber(&inodeL, nullptr));
    EXPECT_EQ(inodeM, inodeL);
    ASSERT_TRUE(mimic->getVolumeIdentifier(&volumeM, nullptr));
    ASSERT_TRUE(live->getVolumeIdentifier(&volumeL, nullptr));
    EXPECT_EQ(volumeM, volumeL);
    // The same functions are given the mimic and the node, so what is checked is that the answers
    // agree, not that they have a certain value.
    EXPECT_EQ(_QBGetBundleClassForNode(nullptr, mimic.get()), _QBGetBundleClassForNode(nullptr, live.get()));
    EXPECT_EQ(_QBNodeIsPackage(nullptr, mimic.get(), nullptr), _QBNodeIsPackage(nullptr, live.get(), nullptr));

    // Not captured: answered as absent with the POSIX error 5.
    uint64_t length = 7;
    kr::Ref<const RZError> error;
    EXPECT_FALSE(mimic->getLength(&length, &error));
    // Fatal, because the next lines read the code and domain through this reference.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_TRUE(KREqual(error->domain(), RZPOSIXErrorDomain));
  }
}

}  // namespace
