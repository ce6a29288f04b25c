// Resource forks from untrusted files: mapping must refuse or succeed without
// a crash, every resource answered must lie inside the fork, and the node's
// reading of a mapped fork (the legacy-executable resources and the embedded
// property list) must finish on anything mapping accepts.
#include "filesystem/FSNode.h"

#include "System/ResourceManager.h"
#include "FuzzCheck.h"

namespace {

const FSNode& anyNode() {
  static kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation("/", 0, nullptr);
  return *node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RMMappedFileRef file = nullptr;
  if (RMNewMappedRefFromMappedFork(data, size, &file) != 0) return 0;
  for (const char* type : {"tsly", "cfrg", "CODE", "DRVR", "cdev", "plst", "ovte"}) {
    const uint32_t code = uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 |
                          uint32_t(uint8_t(type[2])) << 8 | uint8_t(type[3]);
    check(RMGetResourceCount(file, code) >= 0);
    for (int16_t id = -1; id < 3; ++id) {
      const void* bytes = nullptr;
      size_t length = 0;
      if (RMGetResource(file, code, id, &bytes, &length) != 0) continue;
      const uint8_t* begin = static_cast<const uint8_t*>(bytes);
      check(begin >= data && length <= size && size_t(begin - data) <= size - length);
    }
  }
  bool tessaly = false, fragments = false;
  kr::Ref<KRDictionaryRef> plist;
  check(anyNode().getHasTessaly(&tessaly, &fragments, &plist, file, 0, nullptr));
  RMDisposeMappedFileRef(file);
  return 0;
}
