// What program a process ran when it was met.
#include "System/ExecutableBinding.h"

#include "Security/WyrStaticCode.h"
#include "System/BundleLocator.h"

#include "Kelvane/KRFileDescriptor.h"

#include <sys/stat.h>

namespace sys {

// Records which executable file, by device and inode, a process was running, and can later add the
// signature digest of that same file. bindExecutable comes first and leaves the binding unbound
// when the process or its file cannot be read. bindSignature works only on a bound one and uses
// runsBoundFile to notice that the process has since moved to another program.
ExecutableBinding bindExecutable(const audit_token_t& token) noexcept {
  ExecutableBinding binding;
  if (std::optional<VerifiedProcess> process = VerifiedProcess::open(token))
    if (std::optional<FileIdentity> file = process->executableFile()) {
      binding.bound = true;
      binding.file = *file;
    }
  return binding;
}

void bindSignature(const audit_token_t& token, ExecutableBinding& binding) {
  if (!binding.bound || binding.signatureBound) return;
  std::optional<VerifiedProcess> process = VerifiedProcess::open(token);
  if (!process || !runsBoundFile(*process, binding)) return;
  kr::FileDescriptor fd(process->openExecutable());
  struct stat held {};
  // The opened file is compared too, since the process may have changed programs after the check
  // above.
  if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || FileIdentity{held.st_dev, held.st_ino} != binding.file) return;
  std::string path = process->executablePath();
  std::optional<sec::SHA256Digest> signature;
  if (!path.empty()) {
    OSStatus status = 0;
    kr::Ref<const sec::Code> code = sec::Code::createDynamic(fd.get(), path, enclosingBundlePath(path), &status);
    if (code) signature = code->signatureDigest();
  }
  // Read while the process still ran the bound file: its signature then.
  if (!runsBoundFile(*process, binding)) return;
  // May be empty when no code object was made; the binding still counts as settled.
  binding.signature = signature;
  binding.signatureBound = true;
}

bool runsBoundFile(const VerifiedProcess& process, const ExecutableBinding& binding) noexcept {
  std::optional<FileIdentity> file = process.executableFile();
  return binding.bound && file && *file == binding.file;
}

}  // namespace sys
