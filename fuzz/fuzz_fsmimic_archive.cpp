// Node mimics from untrusted archives (a client sends them to the daemon):
// decoding must refuse or succeed without a crash; a decoded mimic stands
// for a file URL, answers every operation without touching the file system,
// and archives and decodes again to a mimic with the same captured values.
#include "filesystem/FSMimic.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"

namespace {

// Every answer of the protocol, asked once (the faults of missing facts are
// not written: logging is off).
void askEverything(const FSMimic& m) {
  kr::Ref<const kr::Object> value;
  (void)m.getResourceValue(&value, RZURLFileSizeKey, 0, nullptr);
  (void)m.getCachedResourceValueIfPresent(&value, RZURLIsHiddenKey, nullptr);
  FSNodeFileSystemRepresentation buffer;
  (void)m.getFileSystemRepresentation(buffer, nullptr);
  (void)m.pathWithError(nullptr);
  (void)m.canonicalPathWithError(nullptr);
  (void)m.nameWithError(nullptr);
  (void)m.extensionWithError(nullptr);
  (void)m.sideFaultResourceValuesWithError(nullptr);
  uint64_t u64 = 0;
  uint32_t u32 = 0, creator = 0;
  int32_t s32 = 0;
  double d = 0;
  (void)m.getVolumeIdentifier(&u64, nullptr);
  (void)m.getCreationDate(&d, nullptr);
  (void)m.getContentModificationDate(&d, nullptr);
  (void)m.getLength(&u64, nullptr);
  (void)m.getHFSType(&u32, &creator, nullptr);
  (void)m.getDeviceNumber(&s32, nullptr);
  (void)m.getDeviceRefNum(&u64, nullptr);
  (void)m.getInodeNumber(&u64, nullptr);
  (void)m.getFileIdentifier(&u64, nullptr);
  (void)m.getOwnerUID(&u32, nullptr);
  (void)m.childNodeWithRelativePathExists(KRSTR("Contents/PkgInfo"));
  check(!m.canIssueIO());
  for (size_t i = 0; i < size_t(FSNodeSelector::count_); ++i)
    if (categorizeSelector(FSNodeSelector(i)) == kFSMimicSelectorCategoryBool) (void)m.boolean(FSNodeSelector(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(FSMimic::staticClass(), data, size);
  const FSMimic* mimic = rz::cast<FSMimic>(decoded.get());
  if (!mimic) return 0;
  check(mimic->URL() != nullptr);
  askEverything(*mimic);
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(mimic, true, nullptr);
  check(again);
  kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), again, nullptr);
  const FSMimic* backMimic = rz::cast<FSMimic>(back.get());
  check(backMimic && KREqual(backMimic->URL(), mimic->URL()));
  check(KREqual(backMimic->baseProperties(), mimic->baseProperties()));
  check(KREqual(backMimic->resourceValues(), mimic->resourceValues()));
  return 0;
}
