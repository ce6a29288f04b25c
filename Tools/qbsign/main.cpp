// qbsign — makes signing key pairs and signs bundles and lone executables.
//
//   qbsign keygen [--ecdsa] <private.pem> <public.pem>
//   qbsign sign --key <private.pem> [--identifier ID] [--team TEAM]
//               [--entitlements <plist>] [--platform] <path>
//   qbsign adhoc [--identifier ID] <path>
//   qbsign verify [--no-resources] <path>
//
// A private key file is written with mode 0600. verify prints the signing
// information of code whose signature verifies against the trust store in
// force (QB_TRUST_STORE or the platform's), or the status that refused it.
#include "Security/PrivateFiles.h"
#include "Security/SigningKeys.h"
#include "Security/WyrCodeSigner.h"
#include "Security/WyrStaticCode.h"

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRPropertyList.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns the exit status, so a caller can print the usage and leave in one statement.
int usage() {
  std::fprintf(stderr,
               "usage: qbsign keygen [--ecdsa] <private.pem> <public.pem>\n"
               "       qbsign sign --key <private.pem> [--identifier ID] [--team TEAM] [--entitlements <plist>] "
               "[--platform] <path>\n"
               "       qbsign adhoc [--identifier ID] <path>\n"
               "       qbsign verify [--no-resources] <path>\n");
  return 2;
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  return kr::writeFileAtomically(path, text, mode) == 0;
}

// Gives none when the bounded read fails. The bytes are copied into the string unchanged, with no
// check of their encoding.
std::optional<std::string> readText(const std::string& path, size_t max) {
  auto bytes = sec::readFileBounded(AT_FDCWD, path.c_str(), max);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Also resolves symbolic links. A path that realpath cannot resolve is passed on as typed, which
// leaves it to the signing or verifying call to answer with a status.
std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

int keygen(std::vector<std::string>& args) {
  auto algorithm = sec::SigningAlgorithm::ed25519;
  if (!args.empty() && args[0] == "--ecdsa") {
    algorithm = sec::SigningAlgorithm::ecdsaP256;
    // Removing the flag puts the two paths at index 0 and 1 in both forms of the command. It is
    // recognised only as the first argument.
    args.erase(args.begin());
  }
  if (args.size() != 2) return usage();
  auto pair = sec::generateKeyPair(algorithm);
  // The tests run left to right and stop at the first failure, so the public key is written only
  // once the private key is in place.
  if (!pair || !writeFile(args[0], pair->privateKeyPEM, 0600) || !writeFile(args[1], pair->publicKeyPEM, 0644)) {
    std::fprintf(stderr, "qbsign: could not make the key pair\n");
    return 1;
  }
  return 0;
}

// Serves both "sign" and "adhoc". With adhoc set, the branches for --key, --team, --platform and
// --entitlements are closed, so those options fall through to the usage message.
int sign(std::vector<std::string>& args, bool adhoc) {
  sec::SigningRequest request;
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches no branch and, as it starts with "-",
    // ends in the usage message.
    bool hasValue = i + 1 < args.size();
    if (a == "--identifier" && hasValue) {
      request.identifier = args[++i];
    } else if (!adhoc && a == "--key" && hasValue) {
      // The index moves on to the value here, so args[i] in the message below is the file name and
      // not the option. The key file is read up to 64 KiB.
      request.privateKeyPEM = readText(args[++i], 64 * 1024);
      if (!request.privateKeyPEM) {
        std::fprintf(stderr, "qbsign: cannot read the key %s\n", args[i].c_str());
        return 1;
      }
    } else if (!adhoc && a == "--team" && hasValue) {
      request.teamIdentifier = args[++i];
    } else if (!adhoc && a == "--platform") {
      request.flags |= kWyrCodeSignaturePlatformBinary;
    } else if (!adhoc && a == "--entitlements" && hasValue) {
      auto bytes = sec::readFileBounded(AT_FDCWD, args[++i].c_str(), 1 << 20);
      // Each step yields null when the one before it failed, so the single test below covers an
      // unreadable file, one that does not parse and a list of another type.
      auto data = bytes ? kr::adopt(KRDataCreate(nullptr, bytes->data(), KRIndex(bytes->size()))) : nullptr;
      auto list = data ? kr::adopt(KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr)) : nullptr;
      if (!list || KRGetTypeID(list.get()) != KRDictionaryGetTypeID()) {
        std::fprintf(stderr, "qbsign: %s is not a property list dictionary\n", args[i].c_str());
        return 1;
      }
      // The cast goes through const void* and checks nothing itself; it relies on the type ID
      // compared just above.
      request.entitlements = kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(list.get())));
    } else if (path.empty() && a[0] != '-') {
      path = a;
    } else {
      return usage();
    }
  }
  // Checked after the loop because options and path may come in any order.
  if (path.empty() || (!adhoc && !request.privateKeyPEM)) return usage();
  OSStatus status = sec::signCode(absolute(path), request);
  if (status != 0) {
    std::fprintf(stderr, "qbsign: signing %s failed: %d\n", path.c_str(), static_cast<int>(status));
    return 1;
  }
  return 0;
}

// Validity is checked first, and the signing information is copied only when the status is still
// 0. Code that cannot be opened, fails the check or gives no information takes the same "invalid"
// exit with status 1. Both results go to standard output.
int verify(std::vector<std::string>& args) {
  WyrCSFlags flags = 0;
  if (!args.empty() && args[0] == "--no-resources") {
    flags = kWyrCSDoNotValidateResources;
    args.erase(args.begin());
  }
  if (args.size() != 1) return usage();
  OSStatus status = 0;
  auto code = sec::Code::createStatic(absolute(args[0]), {}, &status);
  if (code) status = code->checkValidity(flags);
  kr::Ref<KRDictionaryRef> info = code && status == 0 ? code->copySigningInformation(&status) : nullptr;
  if (!info) {
    std::printf("%s: invalid (%d)\n", args[0].c_str(), static_cast<int>(status));
    return 1;
  }
  auto text = kr::adopt(KRCopyDescription(info.get()));
  std::printf("%s: valid\n%s\n", args[0].c_str(), std::string(kr::utf8(text)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  // The test of argc above guarantees that argv + 2 does not pass argv + argc; with a command
  // alone, the list is empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "keygen") return keygen(args);
  if (command == "sign") return sign(args, false);
  if (command == "adhoc") return sign(args, true);
  if (command == "verify") return verify(args);
  return usage();
}
