// Writing code signatures.
#include "Security/WyrCodeSigner.h"

#include "PlistAccess.h"
#include "Security/CodeManifest.h"
#include "Security/CodeResources.h"
#include "Security/PrivateFiles.h"
#include "StatusError.h"

#include "Kelvane/KRFileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Signs a bundle or a single executable by recording hashes in a manifest. signCode looks at what
// the path names and calls signBundle or signLoneFile; each fills a CodeManifest from files it
// opens, has finishManifest apply the request and sign the bytes, and then writes the result. The
// C functions sit on top: WyrCodeSignerCreate checks the parameters and keeps an identifier, and
// adding a signature turns that into a request without a key, so what they make is ad hoc.
const KRStringRef kWyrCodeSignerIdentifier = kr::constantString("signer-identifier");
const KRStringRef kWyrCodeSignerIdentity = kr::constantString("signer-identity");

namespace sec {

namespace {

// Fills the executable's architecture and hash from the open file.
OSStatus sealExecutable(int fd, CodeManifest* m) {
  struct stat st;
  // A negative descriptor is accepted as input so that callers can pass on the result of an open
  // without testing it.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return errWyrCSBadBundleFormat;
  m->executableHash = hashDescriptor(fd);
  if (!m->executableHash) return errWyrCSBadResource;
  m->architecture = elfArchitecture(fd);
  return 0;
}

// Checks the request against the manifest's rules and signs its bytes.
OSStatus finishManifest(CodeManifest& m, const SigningRequest& request, std::vector<uint8_t>* bytes,
                        std::optional<Signature>* signature) {
  // The ad hoc flag follows from the key, not from the caller: it is cleared here and set again
  // only when no key is given.
  m.flags = request.flags & ~uint32_t(kWyrCodeSignatureAdhoc);
  if (!request.privateKeyPEM) {
    // A team and entitlements are accepted only with a key; an ad hoc request that names either is
    // refused instead of having them dropped.
    if (!request.teamIdentifier.empty() || request.entitlements) return errWyrCSInvalidAttributeValues;
    m.flags |= kWyrCodeSignatureAdhoc;
  } else {
    m.teamIdentifier = request.teamIdentifier;
    m.entitlements = request.entitlements;
  }
  *bytes = serializeCodeManifest(m);
  // What could not be read back is not written: the rules of the reader hold
  // for everything the signer makes.
  if (bytes->empty() || !parseCodeManifest(*bytes)) return errWyrCSInvalidAttributeValues;
  // The signature covers the exact bytes that the caller writes, so they must not be serialized
  // again afterwards.
  if (request.privateKeyPEM) {
    *signature = signMessage(*request.privateKeyPEM, *bytes);
    if (!*signature) return errWyrCSInvalidAttributeValues;
  }
  return 0;
}

OSStatus signBundle(int bundle, const std::string& path, const SigningRequest& request) {
  BundleLayout layout = bundleLayout(bundle);
  CodeManifest m;
  bool missing = false;
  m.executable = mainExecutableOfBundle(bundle, layout, &missing);
  if (missing) return errWyrCSBadBundleFormat;
  // An empty name without missing set means a bundle that has no main executable. It is still
  // signed, with no executable hash or architecture.
  if (!m.executable.empty()) {
    kr::FileDescriptor exe(openBeneath(bundle, m.executable.c_str(), O_RDONLY | O_NONBLOCK));
    if (OSStatus s = sealExecutable(exe.get(), &m)) return s;
  }
  kr::Ref<KRDictionaryRef> info;
  if (!layout.infoPlist.empty()) {
    auto bytes = readFileBounded(bundle, layout.infoPlist.c_str(), kMaxInfoPlistSize);
    if (!bytes) return errWyrCSBadResource;
    // The hash covers the file's raw bytes, so it is taken even when they do not parse as a
    // dictionary; info is then null and supplies no identifier.
    m.infoHash = sha256(*bytes);
    info = plist::parseDictionary(*bytes);
  }
  // The request's identifier wins; the bundle's own is read only when the request leaves it empty.
  m.identifier = request.identifier;
  if (m.identifier.empty())
    if (auto id = plist::string(info.get(), "KRBundleIdentifier")) m.identifier = std::string(*id);
  OSStatus status = 0;
  m.resourcesHash = hashBundleResources(bundle, layout.signatureFolder, &status);
  if (!m.resourcesHash) return status;
  std::vector<uint8_t> bytes;
  std::optional<Signature> signature;
  if (OSStatus s = finishManifest(m, request, &bytes, &signature)) return s;

  // Nothing is written before this point, so a failure above leaves an existing signature as it
  // was. EEXIST is the normal case when signing again.
  if (::mkdirat(bundle, layout.signatureFolder.c_str(), 0755) != 0 && errno != EEXIST) return errWyrCSInternalError;
  // mkdirat also reports EEXIST for a link or a file of that name; this open accepts only a real
  // folder inside the bundle.
  kr::FileDescriptor folder(openBeneath(bundle, layout.signatureFolder.c_str(), O_RDONLY | O_DIRECTORY));
  if (folder.get() < 0 || !writeFileAtomically(folder.get(), "Manifest", bytes, 0644)) return errWyrCSInternalError;
  // An ad hoc manifest must not sit beside the Signature of an earlier signing with a key, so that
  // file is removed; its absence is fine.
  if (signature) {
    if (!writeFileAtomically(folder.get(), "Signature", serializeManifestSignature(*signature), 0644))
      return errWyrCSInternalError;
  } else if (::unlinkat(folder.get(), "Signature", 0) != 0 && errno != ENOENT) {
    return errWyrCSInternalError;
  }
  ::fsync(folder.get());
  return 0;
}

OSStatus signLoneFile(int folder, const std::string& name, const SigningRequest& request) {
  CodeManifest m;
  {
    // The inner scope closes the executable before the signature file is written.
    kr::FileDescriptor exe(openBeneath(folder, name.c_str(), O_RDONLY | O_NONBLOCK));
    if (OSStatus s = sealExecutable(exe.get(), &m)) return s;
  }
  // Without a requested identifier the file name serves: "/opt/tool" is signed as "tool", with its
  // signature beside it in "tool.qbsig".
  m.identifier = request.identifier.empty() ? name : request.identifier;
  LoneSignature lone;
  if (OSStatus s = finishManifest(m, request, &lone.manifest, &lone.signature)) return s;
  std::string signatureName = name + ".qbsig";
  return writeFileAtomically(folder, signatureName.c_str(), serializeLoneSignature(lone), 0644) ? 0
                                                                                                : errWyrCSInternalError;
}

}  // namespace

OSStatus signCode(const std::string& path, const SigningRequest& request) {
  struct stat st;
  // stat follows links, so a link to a folder is signed at its target. A link to a file passes
  // this test but is refused later, when signLoneFile opens it with openBeneath.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) return errWyrCSStaticCodeNotFound;
  if (S_ISDIR(st.st_mode)) {
    kr::FileDescriptor bundle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (bundle.get() < 0) return errWyrCSStaticCodeNotFound;
    return signBundle(bundle.get(), path, request);
  }
  if (!S_ISREG(st.st_mode)) return errWyrCSBadBundleFormat;
  // The path is absolute, so a slash is always found. "/tool" splits into "/" and "tool",
  // "/opt/tool" into "/opt" and "tool".
  size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  kr::FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return errWyrCSStaticCodeNotFound;
  return signLoneFile(folder.get(), path.substr(slash + 1), request);
}

// The class is registered on the first call, and the static keeps the same id for later ones.
KRTypeID CodeSigner::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("WyrCodeSigner");
  return id;
}

}  // namespace sec

KRTypeID WyrCodeSignerGetTypeID(void) { return sec::CodeSigner::staticTypeID(); }

OSStatus WyrCodeSignerCreate(KRDictionaryRef parameters, WyrCSFlags flags, WyrCodeSignerRef* signer) {
  if (!signer) return errWyrCSObjectRequired;
  *signer = nullptr;
  if (flags != 0) return errWyrCSInvalidFlags;
  if (!parameters || KRGetTypeID(parameters) != KRDictionaryGetTypeID()) return errWyrCSInvalidAttributeValues;
  KRTypeRef identity = KRDictionaryGetValue(parameters, kWyrCodeSignerIdentity);
  // The identity must be present and be the null object, which asks for an ad hoc signature;
  // leaving the key out is an error.
  if (!identity || KRGetTypeID(identity) != KRNullGetTypeID()) return errWyrCSInvalidAttributeValues;
  KRTypeRef identifier = KRDictionaryGetValue(parameters, kWyrCodeSignerIdentifier);
  auto text = sec::plist::string(identifier);
  // A missing identifier is allowed and is chosen at signing time; one that is present must be a
  // valid string.
  if (identifier && (!text || !sec::isValidSigningIdentifier(*text))) return errWyrCSInvalidAttributeValues;
  // The digest is optional, but only SHA-256 is accepted. A value that is not an integer reads as
  // none, which never equals the constant, so it is refused too.
  if (KRTypeRef digest = KRDictionaryGetValue(parameters, kWyrCodeInfoDigestAlgorithm);
      digest && sec::plist::integer(digest) != int64_t(kWyrCodeSignatureHashSHA256))
    return errWyrCSInvalidAttributeValues;
  *signer = new sec::CodeSigner(text ? std::string(*text) : std::string());
  return 0;
}

OSStatus WyrCodeSignerAddSignature(WyrCodeSignerRef signer, WyrStaticCodeRef code, WyrCSFlags flags) {
  return WyrCodeSignerAddSignatureWithErrors(signer, code, flags, nullptr);
}

OSStatus WyrCodeSignerAddSignatureWithErrors(WyrCodeSignerRef signer, WyrStaticCodeRef code, WyrCSFlags flags,
                                             KRErrorRef* errors) {
  const sec::CodeSigner* s = kr::as<sec::CodeSigner>(signer);
  const sec::Code* c = kr::as<sec::Code>(code);
  if (!s || !c || c->isDynamic()) return sec::reportStatus(errWyrCSInvalidObjectRef, errors);
  if (flags != 0) return sec::reportStatus(errWyrCSInvalidFlags, errors);
  // Only the identifier is filled in; an empty one lets signCode use the bundle's identifier or
  // the file name.
  sec::SigningRequest request;
  request.identifier = s->identifier();
  OSStatus status = sec::signCode(c->path(), request);
  // This runs after a failure as well, because signing may have replaced the manifest before a
  // later step failed, and earlier verification results would no longer describe the files.
  c->resetVerification();
  return sec::reportStatus(status, errors);
}
