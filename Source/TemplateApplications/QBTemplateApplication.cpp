// QBTemplateApplication.cpp — the template application object: its fields,
// constructors, secure coding, the team rule, and the data vault.
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"

#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Security/WyrStaticCode.h"
#include "System/WyrTask.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"
#include "base/QBSecureCoding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

// Builds a lock-guarded description of an .app bundle from fresh parameters, an existing bundle's
// Info.plist, a stored record or a coder. These paths meet in initWithURL, which checks the URL
// and settles the creator's team from an audit token or from this process; setters then fill in
// the rest. infoForDataVault turns the object into a dictionary, writeToDataVault stores a
// dictionary as a property list named by the application UUID, and readVaultRecord checks format
// and UUID before a record is used again. An object therefore needs its UUID before its vault
// calls can work.
RZ_REGISTER_CLASS(_QBTemplateApplication, RZObject);

// Names the dictionary inside Info.plist that holds the template's UUID, proxy host, arguments and
// team; newWithURL refuses a bundle without it.
const KRStringRef _kQBApplicationTemplateApplicationParametersKey = KRSTR("QBTemplateApplicationParameters");
const KRStringRef _kQBApplicationIsTemplateProxyApplicationKey = KRSTR("QBTemplateProxyApplication");
const KRStringRef _kQBApplicationTemplateProxyApplicationParametersKey = KRSTR("QBTemplateProxyApplicationParameters");
const KRStringRef kQBClientAllowedToOverrideClientParametersInTemplateApplicationsEntitlement =
    KRSTR("com.orvane.private.quaybell.templateapp.override");

#ifndef QB_PROJECT_VERSION
// With this fallback the version string holds "0", which frameworkVersionFromVersionString reads
// back as the version "0", not as its own default "100".
#define QB_PROJECT_VERSION "0"
#endif
// The text before the version must stay equal to the marker in frameworkVersionFromVersionString,
// or each build would record itself as "100". The newline ends the version when it is parsed.
const char _QuaybellVersionString[] = "PROJECT:Quaybell-" QB_PROJECT_VERSION "\n";

namespace Quaybell::TemplateApps {

namespace {
// Used both as the directory's name under application support and as the value reported in vault
// errors, so the two agree.
#define kVaultName "com.orvane.QuaybellTemplateApp.dv"
// Stands in when signing information gives no team, so that teamIdentifierForAuditToken has a
// string to answer in that case too.
#define kNoTeam "0000000000"
// 4 << 20 is 4,194,304 bytes, the bound readFileData puts on an Info.plist or a vault record
// before it is held in memory.
constexpr size_t kMaxFileSize = 4 << 20;

const Log::Handle* log() { return _QBTemplateAppLog(); }
}  // namespace

// Collects the details of a failure into one user-info dictionary and hands it to makeRZError. The
// optional parts (key with value, description, underlying error) are left out when null, because
// the dictionary takes no null values.
kr::Ref<const RZError> templateError(KRStringRef domain, int64_t code, const RZError* underlying, KRStringRef key,
                                     KRTypeRef value, KRStringRef description, const char* file, int line,
                                     const char* function) {
  auto info = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                  &kKRTypeDictionaryValueCallBacks));
  // Set first, so a caller's key that equals one of the keys below is overwritten by the standard
  // entry.
  if (key && value) KRDictionarySetValue(info, key, value);
  if (description) KRDictionarySetValue(info, RZLocalizedDescriptionKey, description);
  KRDictionarySetValue(info, KRSTR("__file__"), makeString(file ? file : "").get());
  // The number is created from a pointer to 64 bits, so the int is widened first; passing the
  // address of line itself would read beyond it.
  int64_t lineValue = line;
  auto lineNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &lineValue));
  KRDictionarySetValue(info, KRSTR("__line__"), lineNumber.get());
  if (underlying) KRDictionarySetValue(info, RZUnderlyingErrorKey, underlying);
  return Quaybell::makeRZError(domain, code, function, line, info);
}

// Answers true just for a property that can be read and equals the boolean true. A null URL, a
// failed look-up and a property of another value all give false, so callers can pass the result of
// a failed URL construction straight in.
bool urlPropertyMatches(KRURLRef url, KRStringRef key) {
  if (!url || !key) return false;
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr) || !value) return false;
  // The look-up hands over a reference; adopting it releases the value on return, after the
  // comparison.
  auto owned = kr::adopt(value);
  return KREqual(value, kKRBooleanTrue);
}

// This and the three casts below turn a value of unknown type into a typed one, or null when it is
// absent or of another type. They take no reference: the result is valid only while the container
// or owner of the value lives.
KRStringRef asRZString(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? static_cast<KRStringRef>(v) : nullptr;
}
KRArrayRef asRZArray(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(v) : nullptr;
}
KRDictionaryRef asRZDictionary(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(v) : nullptr;
}
KRDataRef asRZData(KRTypeRef v) {
  return v && KRGetTypeID(v) == KRDataGetTypeID() ? static_cast<KRDataRef>(v) : nullptr;
}

// Converts to UTF-8, first through the string's own buffer when it offers one, otherwise through a
// buffer of the largest possible size. Null and text that cannot be converted both give an empty
// string.
std::string textOf(KRStringRef s) {
  if (!s) return {};
  if (const char* p = KRStringGetCStringPtr(s, kKRStringEncodingUTF8)) return p;
  // The extra byte is for the terminating NUL that KRStringGetCString writes.
  KRIndex size = KRStringGetMaximumSizeForEncoding(KRStringGetLength(s), kKRStringEncodingUTF8) + 1;
  std::string out(size_t(size), '\0');
  if (!KRStringGetCString(s, out.data(), size, kKRStringEncodingUTF8)) return {};
  // The buffer was sized for the worst case; cutting it at the NUL leaves just the bytes written,
  // so the result can be used as a path or compared by length.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Takes a pointer and a length, so the text needs no terminating NUL and may be a slice of a
// longer one.
kr::Ref<KRStringRef> makeString(std::string_view text) {
  return kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()),
                                           kKRStringEncodingUTF8, false));
}

// Null in gives null out, which textOf turns into an empty string, so textOf(pathOf(url)) can be
// written without a check in between.
kr::Ref<KRStringRef> pathOf(KRURLRef url) {
  return url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : kr::Ref<KRStringRef>();
}

kr::Ref<KRStringRef> uuidString(KRUUIDRef uuid) {
  return uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid)) : kr::Ref<KRStringRef>();
}

// Parses into immutable containers. Absent data takes the same path as a failed parse and gets the
// fixed message, since the parser was not run and left none.
kr::Ref<KRPropertyListRef> parsePropertyList(KRDataRef data, kr::Ref<const RZError>* error) {
  KRStringRef message = nullptr;
  KRPropertyListRef plist = data ? KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, &message)
                         : nullptr;
  // The parser hands over the message with a reference. Holding it here keeps the raw pointer
  // usable in the error below and releases it on return.
  auto ownedMessage = kr::adopt(message);
  if (!plist && error)
    *error = QB_TEMPLATE_ERROR(RZMochrelErrorDomain, 3840, nullptr, nullptr, nullptr,
                               message ? message : KRSTR("The data is not a property list."));
  return kr::adopt(plist);
}

// Reads the file into memory within kMaxFileSize. The errno value goes to errnum when given, 0 on
// success, and a null URL counts as EINVAL. A file without bytes is not a failure here, which is
// why newWithURL checks the length itself.
kr::Ref<KRDataRef> readFileData(KRURLRef url, int* errnum) {
  std::vector<uint8_t> bytes;
  int e = url ? kr::readPathBounded(textOf(pathOf(url)), kMaxFileSize, bytes) : EINVAL;
  if (errnum) *errnum = e;
  if (e != 0) return nullptr;
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
}

// Encodes to memory and carries either the data or the error in the one result, so the caller must
// test it before taking the data.
Expected<kr::Ref<KRDataRef>> binaryPropertyListData(KRTypeRef plist) {
  KRStringRef message = nullptr;
  auto data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(plist), kKRPropertyListBinaryFormat_v1_0, 0, &message));
  auto ownedMessage = kr::adopt(message);
  if (!data)
    return QB_TEMPLATE_ERROR(RZMochrelErrorDomain, 3851, nullptr, nullptr, nullptr,
                             message ? message : KRSTR("The value cannot be written as a property list."));
  return data;
}

// Encodes the whole value before the file is touched, so a value that is no property list leaves
// an existing file as it was. A failed write is reported in the POSIX domain, a failed encoding
// with the error of binaryPropertyListData.
bool writeBinaryPropertyList(KRTypeRef plist, KRURLRef url, mode_t mode, kr::Ref<const RZError>* error) {
  Expected<kr::Ref<KRDataRef>> data = binaryPropertyListData(plist);
  if (!data) {
    if (error) *error = data.takeError();
    return false;
  }
  // The view borrows the data's bytes; data must stay alive until the write below returns.
  std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data->get())), size_t(KRDataGetLength(data->get())));
  // The call answers 0 or an errno value, so entering the branch means failure.
  if (int e = kr::writeFileAtomically(textOf(pathOf(url)), bytes, mode)) {
    if (error) *error = QB_TEMPLATE_ERROR(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(e), nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

// Finds the marker, skips to the first digit after it and takes the run of digits and dots.
// "PROJECT:Quaybell-12.3" followed by a newline gives "12.3", and "PROJECT:Quaybell-v7" gives "7".
// Null, a text without the marker and one with no digit after it all give "100".
std::string frameworkVersionFromVersionString(const char* versionString) {
  constexpr std::string_view marker = "PROJECT:Quaybell-";
  // strstr needs a NUL-terminated marker, which holds because the view covers a whole string
  // literal; a view of part of a text would not do.
  const char* found = versionString ? std::strstr(versionString, marker.data()) : nullptr;
  if (!found) return "100";
  const char* p = found + marker.size();
  while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) ++p;
  // p still equals start just when the skip ran to the end of the text without meeting a digit.
  return p == start ? "100" : std::string(start, p);
}

namespace {

// The signing information of the token's running code, when its signature
// verifies (null otherwise).
kr::Ref<KRDictionaryRef> signingInformationForToken(const audit_token_t* token) {
  // Looks the running code up by its audit token, checks its validity and then copies its signing
  // information. A failure at any step gives null, so callers cannot tell a missing process from a
  // signature that does not verify.
  if (!token) return nullptr;
  auto tokenData = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(token), sizeof *token));
  auto attributes = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                        &kKRTypeDictionaryValueCallBacks));
  // The token's raw bytes are the look-up key, so the structure is wrapped whole as data.
  KRDictionarySetValue(attributes, kWyrGuestAttributeAudit, tokenData.get());
  KRDictionarySetValue(attributes, kWyrGuestAttributeDynamicCode, kKRBooleanTrue);
  WyrCodeRef guest = nullptr;
  if (WyrCodeCopyGuestWithAttributes(nullptr, attributes, 0, &guest) != 0 || !guest) return nullptr;
  // Owns the reference from the look-up for the rest of the function; guest is the same object and
  // stays valid through it.
  auto code = kr::adopt(guest);
  // Must come before the information is copied: the team, Info.plist and entitlements taken from
  // it are relied on by the callers, so code that fails the check must yield none of them.
  if (WyrCodeCheckValidity(guest, 0, nullptr) != 0) return nullptr;
  KRDictionaryRef information = nullptr;
  if (WyrCodeCopySigningInformation(guest, kWyrCSSigningInformation, &information) != 0) return nullptr;
  return kr::adopt(information);
}

// Used for log messages, where -1 marks a missing token.
pid_t pidOf(const audit_token_t* token) { return token ? _QBGetPIDFromToken(token) : -1; }

// This process's team, looked up once: the code it runs does not change.
KRStringRef ownTeamIdentifier() {
  // The initializer runs once even when several threads arrive together, as C++ guarantees for
  // function statics. It keeps the reference that teamIdentifierForAuditToken hands over for the
  // life of the process, so callers borrow the string and must not release it.
  static KRStringRef team = [] {
    const audit_token_t* self = _QBGetAuditTokenForSelf();
    return self ? teamIdentifierForAuditToken(self) : nullptr;
  }();
  return team;
}

}  // namespace

}  // namespace Quaybell::TemplateApps

using namespace Quaybell::TemplateApps;

// ---- The team rule ------------------------------------------------------------------------

KRStringRef teamIdentifierForAuditToken(const audit_token_t* token) {
  // Answers a string the caller owns and must release, by adopting it for example. The signing
  // information is gone when the if statement ends, so the team found in it is given its own
  // reference first.
  kr::Ref<KRStringRef> team;
  if (kr::Ref<KRDictionaryRef> info = signingInformationForToken(token))
    if (KRStringRef t = asRZString(KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier)); t && KRStringGetLength(t))
      team = kr::Ref<KRStringRef>(t);
  // Covers a missing token, a signature that does not verify, and an absent or empty team alike,
  // so the result is not null.
  if (!team) team = kr::Ref<KRStringRef>(KRSTR(kNoTeam));
  QB_LOG_DEBUG(log(), "teamIdentifier for %{public}d = %{public}@", int(pidOf(token)), team.get());
  // Hands the reference held by team over to the caller instead of releasing it.
  return team.leak();
}

// Answers the token's own team unless the options name another and the token's process holds the
// override entitlement. The caller owns the result, which can be null, unlike that of
// teamIdentifierForAuditToken.
KRStringRef teamIdentifierForAuditTokenWithOverride(const audit_token_t* token, KRDictionaryRef options) {
  auto team = kr::adopt(teamIdentifierForAuditToken(token));
  KRTypeRef option = options ? KRDictionaryGetValue(options, KRSTR("teamidentifier")) : nullptr;
  // The entitlement is looked up last, after the cheap checks, so the usual call without the
  // option skips it. A null token cannot prove an entitlement and so keeps the plain team.
  if (!option || !token ||
      !_QBCheckEntitlementForAuditToken(token, kQBClientAllowedToOverrideClientParametersInTemplateApplicationsEntitlement))
    return team.leak();
  KRStringRef replacement = asRZString(option);
  QB_LOG_DEBUG(log(),
               "Overriding teamidentifier %{public}@ to %{public}@ from options because caller %{public}d has "
               "appropriate entitlement.",
               team.get(), replacement, int(pidOf(token)));
  // An option that is not a string gives null; initWithURL then fills the team from the signing
  // information if it can. The option belongs to the dictionary, so it is retained for the caller,
  // while the original team is released with its holder.
  return replacement ? static_cast<KRStringRef>(KRRetain(replacement)) : nullptr;
}

// ---- Fields -------------------------------------------------------------------------------

#define QB_TEMPLATE_FIELD(Type, getter, member)             \
  kr::Ref<Type> _QBTemplateApplication::getter() const {    \
    std::lock_guard<std::mutex> guard(lock_);               \
    return member;                                          \
  }
// Each getter takes a reference while it holds the lock, so the value stays alive for the caller
// even if a setter replaces the field at once. Two getters called in turn lock separately and may
// see the object before and after a change. The mutex is not recursive: none of them may be called
// with lock_ held.
QB_TEMPLATE_FIELD(KRURLRef, url, url_)
QB_TEMPLATE_FIELD(KRUUIDRef, applicationUUID, applicationUUID_)
QB_TEMPLATE_FIELD(KRStringRef, bundleIdentifier, bundleIdentifier_)
QB_TEMPLATE_FIELD(KRStringRef, proxyHostBundleIdentifier, proxyHostBundleIdentifier_)
QB_TEMPLATE_FIELD(KRStringRef, displayName, displayName_)
QB_TEMPLATE_FIELD(KRArrayRef, arguments, arguments_)
QB_TEMPLATE_FIELD(KRDictionaryRef, additionalInfoPListKeys, additionalInfoPListKeys_)
QB_TEMPLATE_FIELD(KRStringRef, creatorTeamIdentifier, creatorTeamIdentifier_)
QB_TEMPLATE_FIELD(KRDictionaryRef, creatorInfoPList, creatorInfoPList_)
QB_TEMPLATE_FIELD(KRDictionaryRef, creatorEntitlements, creatorEntitlements_)
#undef QB_TEMPLATE_FIELD

namespace {
// The setters store copies, so a caller that goes on changing a mutable string, array or
// dictionary does not change the object. Null stays null, which is how a setter clears a field.
kr::Ref<KRStringRef> copyOf(KRStringRef s) { return s ? kr::adopt(KRStringCreateCopy(nullptr, s)) : nullptr; }
kr::Ref<KRArrayRef> copyOf(KRArrayRef a) { return a ? kr::adopt(KRArrayCreateCopy(nullptr, a)) : nullptr; }
// Copies the dictionary itself, not the objects it holds, which both then share.
kr::Ref<KRDictionaryRef> copyOf(KRDictionaryRef d) {
  return d ? kr::adopt(KRDictionaryCreateCopy(nullptr, d)) : nullptr;
}
}  // namespace

#define QB_TEMPLATE_SETTER(Type, setter, member)            \
  void _QBTemplateApplication::setter(Type value) {         \
    auto copied = copyOf(value);                            \
    std::lock_guard<std::mutex> guard(lock_);               \
    member = std::move(copied);                             \
  }
// The copy is made before the lock is taken, so the lock covers just the exchange of the pointer
// and a long array does not hold up readers.
QB_TEMPLATE_SETTER(KRStringRef, setBundleIdentifier, bundleIdentifier_)
QB_TEMPLATE_SETTER(KRStringRef, setProxyHostBundleIdentifier, proxyHostBundleIdentifier_)
QB_TEMPLATE_SETTER(KRStringRef, setDisplayName, displayName_)
QB_TEMPLATE_SETTER(KRArrayRef, setArguments, arguments_)
QB_TEMPLATE_SETTER(KRDictionaryRef, setAdditionalInfoPListKeys, additionalInfoPListKeys_)
QB_TEMPLATE_SETTER(KRStringRef, setCreatorTeamIdentifier, creatorTeamIdentifier_)
#undef QB_TEMPLATE_SETTER

void _QBTemplateApplication::setApplicationUUID(KRUUIDRef value) {
  // The UUID is kept by reference instead of being copied like the other fields, since its kind of
  // object has no mutable form.
  std::lock_guard<std::mutex> guard(lock_);
  applicationUUID_ = kr::Ref<KRUUIDRef>(value);
}

// The flag and the token are read under one lock and the token is returned by value, so the
// caller's copy does not depend on the object. Empty means the object was made without an audit
// token.
std::optional<audit_token_t> _QBTemplateApplication::creatorAuditTokenP() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!auditTokenValid_) return std::nullopt;
  return creatorAuditToken_;
}

// ---- Constructors -------------------------------------------------------------------------

kr::Ref<_QBTemplateApplication> _QBTemplateApplication::initWithURL(KRURLRef url, KRDictionaryRef options,
                                                                    const audit_token_t* auditToken) {
  // The base of the other constructors: it checks the URL and sets the creator's fields, and
  // leaves UUID, identifiers, name and arguments null for them to fill. A refused URL gives null,
  // with the reason in the log alone as there is no error parameter.
  QB_LOG_DEBUG(log(), "initWithURL:%{private}@ options=%{public}@ creatorPid=%{public}d", url, options,
               int(pidOf(auditToken)));
  // A null URL leaves both parts null and is refused by the same test as a wrong scheme or
  // extension.
  auto scheme = url ? kr::adopt(KRURLCopyScheme(url)) : kr::Ref<KRStringRef>();
  auto extension = url ? kr::adopt(KRURLCopyPathExtension(url)) : kr::Ref<KRStringRef>();
  if (!scheme || !KREqual(scheme.get(), KRSTR("file")) || !extension || !KREqual(extension.get(), KRSTR("app"))) {
    QB_LOG_ERROR(log(), "Template application must be a file: scheme URL with a .app path extension.");
    return nullptr;
  }
  // The new object starts with one reference, which adopt takes over. Its fields are written below
  // without the lock because no other thread can have the object yet.
  kr::Ref<_QBTemplateApplication> app = kr::Ref<_QBTemplateApplication>::adopt(new _QBTemplateApplication());
  app->url_ = kr::adopt(KRURLCreateCopyStandardizedPath(nullptr, url));
  if (auditToken) {
    // The token is copied, so the caller's may go away after the call; the flag must be set with
    // it, as creatorAuditTokenP reads the token only when the flag is true.
    app->creatorAuditToken_ = *auditToken;
    app->auditTokenValid_ = true;
    app->creatorTeamIdentifier_ = kr::adopt(teamIdentifierForAuditTokenWithOverride(auditToken, options));
  } else if (KRStringRef team = ownTeamIdentifier()) {
    // Without a token the creator is taken to be this process. The string is shared with the
    // static in ownTeamIdentifier, so a further reference is taken here, not adopted.
    app->creatorTeamIdentifier_ = kr::Ref<KRStringRef>(team);
  }
  if (auditToken) {
    // The creator's Info.plist and entitlements stay null when there is no token or its signature
    // does not verify.
    if (kr::Ref<KRDictionaryRef> info = signingInformationForToken(auditToken)) {
      // Reached when the override above answered null, that is, when an entitled caller passed a
      // teamidentifier that is not a string. The real team is used then, or an empty string when
      // the code has none.
      if (!app->creatorTeamIdentifier_) {
        KRStringRef team = asRZString(KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier));
        app->creatorTeamIdentifier_ = kr::Ref<KRStringRef>(team ? team : KRSTR(""));
      }
      if (!app->creatorInfoPList_)
        app->creatorInfoPList_ = kr::Ref<KRDictionaryRef>(asRZDictionary(KRDictionaryGetValue(info, kWyrCodeInfoPList)));
      if (!app->creatorEntitlements_)
        app->creatorEntitlements_ =
            kr::Ref<KRDictionaryRef>(asRZDictionary(KRDictionaryGetValue(info, kWyrCodeInfoEntitlementsDict)));
      QB_LOG_DEBUG(log(), "initWithURL:%{private}@ teamID=%{public}@ entitlements=%{public}@", url,
                   app->creatorTeamIdentifier_.get(), app->creatorEntitlements_.get());
    }
  }
  return app;
}

// Describes a template application that is yet to be created: it checks the parameters and makes a
// fresh UUID, but writes nothing to disk. The checks run in order and the first that fails names
// the problem. Arguments and Info.plist keys are optional and may be null.
kr::Ref<_QBTemplateApplication> _QBTemplateApplication::newWithURL(
    KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix, KRStringRef proxyHostBundleIdentifier,
    KRDictionaryRef infoPListKeys, KRArrayRef arguments, KRDictionaryRef options, const audit_token_t* creatorAuditToken,
    kr::Ref<const RZError>* error) {
  // Lets each check return in one statement; the null it answers becomes the result of the whole
  // function.
  auto fail = [&](KRStringRef description) -> kr::Ref<_QBTemplateApplication> {
    if (error)
      *error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBParamErr, nullptr, nullptr, nullptr, description);
    return nullptr;
  };
  if (!url) return fail(KRSTR("A template application URL must be provide"));
  auto extension = kr::adopt(KRURLCopyPathExtension(url));
  if (!extension || !KREqual(extension.get(), KRSTR("app")))
    return fail(KRSTR("A template application URL must have the .app extension."));
  if (!displayName || KRStringGetLength(displayName) == 0) return fail(KRSTR("A valid display name must be provided."));
  if (!bundleIDPrefix) return fail(KRSTR("A template application bundle identifier must be provided."));
  if (!proxyHostBundleIdentifier) return fail(KRSTR("A template application host bundle identifier must be provided."));
  struct stat st;
  // lstat does not follow symbolic links, so a link at the path counts as existing even when its
  // target is gone.
  if (lstat(textOf(pathOf(url)).c_str(), &st) == 0) return fail(KRSTR("The template application url must not already exist."));
  kr::Ref<_QBTemplateApplication> app = initWithURL(url, options, creatorAuditToken);
  if (!app) return nullptr;
  auto uuid = kr::adopt(KRUUIDCreate(nullptr));
  // Joins the prefix and the UUID's text with a dot, so two applications made with the same prefix
  // still get different identifiers: "a.b" becomes "a.b." and the UUID.
  auto identifier = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@.%@"), bundleIDPrefix,
                                                       uuidString(uuid).get()));
  // The same UUID as in the identifier; it later names the vault record too, so it must not be
  // generated a second time.
  app->setApplicationUUID(uuid);
  app->setBundleIdentifier(identifier);
  app->setProxyHostBundleIdentifier(proxyHostBundleIdentifier);
  app->setArguments(arguments);
  app->setAdditionalInfoPListKeys(infoPListKeys);
  app->setDisplayName(displayName);
  return app;
}

// Rebuilds the object from a bundle already on disk. It checks the directory, its Contents and the
// Info.plist step by step, so that the error tells how far the bundle is intact, and then takes
// the fields from the plist, with the template's own values in the parameters dictionary.
kr::Ref<_QBTemplateApplication> _QBTemplateApplication::newWithURL(KRURLRef url, KRDictionaryRef options,
                                                                   const audit_token_t* auditToken,
                                                                   kr::Ref<const RZError>* error) {
  auto fail = [&](KRStringRef description) -> kr::Ref<_QBTemplateApplication> {
    if (error)
      *error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBParamErr, nullptr, nullptr, nullptr, description);
    return nullptr;
  };
  if (!url || !urlPropertyMatches(url, RZURLIsDirectoryKey)) return fail(KRSTR("Template application url is not a directory"));
  auto contents = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, url, KRSTR("Contents"), true));
  // A URL that could not be built is null here and fails the same test, so no separate check is
  // needed; the same goes for infoURL below.
  if (!urlPropertyMatches(contents, RZURLIsDirectoryKey)) return fail(KRSTR("Template application url is not a valid bundle"));
  auto infoURL = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, contents, KRSTR("Info.plist"), false));
  if (!urlPropertyMatches(infoURL, RZURLIsRegularFileKey))
    return fail(KRSTR("Template application url is not a valid bundle with an Info.plist"));
  // No errno is asked for, so a file that cannot be read and one with no bytes share the message
  // below.
  kr::Ref<KRDataRef> data = readFileData(infoURL, nullptr);
  if (!data || KRDataGetLength(data) == 0) return fail(KRSTR("Template application url Info.plist is empty."));
  // Owns everything read from the file: info, identifier, name and parameters point into it, so it
  // must outlive the setters, which make their own copies.
  kr::Ref<KRPropertyListRef> plist = parsePropertyList(data, nullptr);
  // Null both when parsing failed and when the top-level value is something other than a
  // dictionary.
  KRDictionaryRef info = asRZDictionary(plist.get());
  if (!info) return fail(KRSTR("Template application url Info.plist is corrupt."));
  KRStringRef identifier = asRZString(KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier")));
  KRStringRef name = asRZString(KRDictionaryGetValue(info, KRSTR("KRBundleName")));
  bool isTemplate = KREqual(KRDictionaryGetValue(info, KRSTR("QBTemplateApplication")), kKRBooleanTrue);
  KRDictionaryRef parameters = asRZDictionary(KRDictionaryGetValue(info, _kQBApplicationTemplateApplicationParametersKey));
  if (!identifier || !name || !isTemplate || !parameters)
    return fail(KRSTR("Template application url Info.plist is not complete."));
  KRStringRef uuidText = asRZString(KRDictionaryGetValue(parameters, KRSTR("TemplateAppUUID")));
  auto uuid = uuidText ? kr::adopt(KRUUIDCreateFromString(nullptr, uuidText)) : kr::Ref<KRUUIDRef>();
  // The same key has two meanings by place: at the top of Info.plist it is the application's own
  // identifier, inside the parameters it is that of the proxy host.
  KRStringRef proxyHost = asRZString(KRDictionaryGetValue(parameters, KRSTR("KRBundleIdentifier")));
  if (!uuid || !proxyHost) return nullptr;
  kr::Ref<_QBTemplateApplication> app = initWithURL(url, options, auditToken);
  if (!app) return nullptr;
  app->setApplicationUUID(uuid);
  app->setBundleIdentifier(identifier);
  app->setDisplayName(name);
  app->setArguments(asRZArray(KRDictionaryGetValue(parameters, KRSTR("arguments"))));
  app->setProxyHostBundleIdentifier(proxyHost);
  // Replaces the team that initWithURL took from the token or from this process with the one
  // stored in the bundle. Without such a string in the parameters the field becomes null. It must
  // therefore come after initWithURL.
  app->setCreatorTeamIdentifier(asRZString(KRDictionaryGetValue(parameters, KRSTR("teamIdentifier"))));
  return app;
}

kr::Ref<_QBTemplateApplication> _QBTemplateApplication::newWithTemplateApplicationUUID(KRUUIDRef uuid,
                                                                                       KRDictionaryRef options,
                                                                                       kr::Ref<const RZError>* error) {
  (void)options;
  // The record comes back only after its format and UUID were checked, so what remains is to
  // tolerate missing or mistyped values: the casts turn those into null fields.
  kr::Ref<KRDictionaryRef> record = readFromDataVault(uuid, error);
  if (!record) return nullptr;
  KRStringRef urlText = asRZString(KRDictionaryGetValue(record, KRSTR("url")));
  // A record without a url string gives a null URL, which initWithURL refuses, so the result is
  // null and not an object without a location.
  auto url = urlText ? kr::adopt(KRURLCreateWithString(nullptr, urlText, nullptr)) : kr::Ref<KRURLRef>();
  // No token is at hand when a record is read, so the creator's team becomes that of this process;
  // the record's own teamIdentifier is not consulted.
  kr::Ref<_QBTemplateApplication> app = initWithURL(url, nullptr, nullptr);
  if (!app) return nullptr;
  app->setApplicationUUID(uuid);
  app->setArguments(asRZArray(KRDictionaryGetValue(record, KRSTR("arguments"))));
  app->setDisplayName(asRZString(KRDictionaryGetValue(record, KRSTR("name"))));
  app->setBundleIdentifier(asRZString(KRDictionaryGetValue(record, KRSTR("bundleIdentifier"))));
  app->setProxyHostBundleIdentifier(asRZString(KRDictionaryGetValue(record, KRSTR("proxyHostBundleIdentifier"))));
  app->setAdditionalInfoPListKeys(asRZDictionary(KRDictionaryGetValue(record, KRSTR("additionalKeys"))));
  return app;
}

// ---- Secure coding ------------------------------------------------------------------------

void _QBTemplateApplication::encodeWithCoder(RZCoder& coder) const {
  // The keys must match those in initWithCoder, "name" standing for the display name. The
  // creator's token, team, Info.plist and entitlements are not encoded, so they do not travel with
  // the object. Values are read through the getters one at a time, so a setter running meanwhile
  // can fall between two of them.
  coder.encodeObject(rz::object(url().get()), KRSTR("url"));
  coder.encodeObject(rz::object(additionalInfoPListKeys().get()), KRSTR("additionalKeys"));
  coder.encodeObject(rz::object(applicationUUID().get()), KRSTR("uuid"));
  coder.encodeObject(rz::object(arguments().get()), KRSTR("arguments"));
  coder.encodeObject(rz::object(bundleIdentifier().get()), KRSTR("bundleIdentifier"));
  coder.encodeObject(rz::object(displayName().get()), KRSTR("name"));
  coder.encodeObject(rz::object(proxyHostBundleIdentifier().get()), KRSTR("proxyHostBundleIdentifier"));
}

// Decodes each value with the class it must have. The URL is required and passes the checks of
// initWithURL again; the other values are optional and leave their field null. The creator's team
// becomes that of the decoding process, since no token is passed.
kr::Ref<const _QBTemplateApplication> _QBTemplateApplication::initWithCoder(RZCoder& coder) {
  auto urlObject = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("url"));
  if (!urlObject) return nullptr;
  kr::Ref<_QBTemplateApplication> app = initWithURL(static_cast<KRURLRef>(urlObject.get()), nullptr, nullptr);
  if (!app) return nullptr;
  // Limits the keys to strings but lets the values be of broader kinds, as Info.plist entries may
  // hold numbers, arrays or dictionaries as well as text.
  auto keys = qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), RZClass::object(), KRSTR("additionalKeys"));
  app->setAdditionalInfoPListKeys(asRZDictionary(keys.get()));
  auto uuid = qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("uuid"));
  // There is no cast helper for UUIDs, so the type is tested here before the static cast, which
  // checks nothing itself.
  if (uuid && KRGetTypeID(uuid.get()) == KRUUIDGetTypeID()) app->setApplicationUUID(static_cast<KRUUIDRef>(static_cast<KRTypeRef>(uuid.get())));
  // The decoded array is a temporary that lives to the end of the statement; that is long enough
  // because the setter stores a copy.
  app->setArguments(asRZArray(qb_decodeArrayWithValuesOfClass(coder, RZClass::string(), KRSTR("arguments")).get()));
  app->setBundleIdentifier(asRZString(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier")).get()));
  app->setDisplayName(asRZString(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("name")).get()));
  app->setProxyHostBundleIdentifier(
      asRZString(qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("proxyHostBundleIdentifier")).get()));
  return app;
}

// ---- The data vault -----------------------------------------------------------------------

namespace {

// Function and line are passed in so that the error names the place that failed and not this
// helper. Callers hand over errno as an argument, so it is saved before the calls made here can
// change it.
kr::Ref<const RZError> vaultError(int errnum, const char* description, const char* function, int line) {
  return templateError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errnum), nullptr, KRSTR("datavaultpath"), KRSTR(kVaultName),
                       makeString(description).get(), __FILE__, line, function);
}

}  // namespace

// Answers the vault directory after making sure it exists with mode 0700, open to its owner alone.
// The create flag reaches only the look-up of the application support directory; the vault itself
// is created when absent either way. Success returns from the middle, so what reaches the end is a
// failure to log and report.
kr::Ref<KRURLRef> _QBTemplateApplication::dataVaultURL(bool create, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> support = RZFileManager::defaultManager()->URLForDirectory(
      KRSearchPathDirectory(kKRApplicationSupportDirectory), KRSearchPathDomainMask(7), nullptr, create, nullptr);
  kr::Ref<KRURLRef> vault;
  if (!support) {
    // Saved before logging, which may itself change errno.
    int e = errno;
    QB_LOG_FAULT(log(), "Failed to get path to user %lu storage: %i %s", (unsigned long)geteuid(), e, std::strerror(e));
    failure = QB_TEMPLATE_ERROR(RZPOSIXErrorDomain, -1, nullptr, nullptr, nullptr,
                                KRSTR("Unable to get appropriate data vault path for user."));
  } else {
    vault = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, support, KRSTR(kVaultName), true));
    const std::string path = textOf(pathOf(vault));
    // Tries to create first and looks at the failure afterwards; a check beforehand could be
    // outdated by another process creating the directory in between.
    if (mkdir(path.c_str(), 0700) == 0) {
      // The mode is exact, whatever the umask made of it.
      if (chmod(path.c_str(), 0700) == 0) return vault;
      failure = vaultError(errno, "Unable to validate that data vault has the appropriate permissions.",
                           __PRETTY_FUNCTION__, __LINE__);
    } else if (errno == EEXIST) {
      // This platform has no protected-storage mark to clear ("hardfold"):
      // only the mode is made right.
      struct stat st;
      // lstat makes a symbolic link in the vault's place show as a link, so it is refused instead
      // of followed. The order matters: the mode is changed only after the entry proved to be a
      // directory.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && chmod(path.c_str(), 0700) == 0) return vault;
      failure = vaultError(errno ? errno : ENOTDIR, "Unable to validate that data vault has the appropriate permissions.",
                           __PRETTY_FUNCTION__, __LINE__);
    } else {
      int e = errno;
      QB_LOG_FAULT(log(), "Failed to create data vault URL %{public}@ for user %lu: %i %s", vault.get(),
                   (unsigned long)geteuid(), e, std::strerror(e));
      failure = vaultError(e, "Unable to validate that data vault has the appropriate storage class.",
                           __PRETTY_FUNCTION__, __LINE__);
    }
  }
  QB_LOG_ERROR(log(), "Failed determining user data vault location for %{public}s, uid=%{public}d error=%{public}@ ",
               kVaultName, int(geteuid()), failure.get());
  if (error) *error = failure;
  return nullptr;
}

// Answers the directory that holds the records, inside the vault. A vault failure is passed on
// unchanged, so the caller sees the original cause.
kr::Ref<KRURLRef> _QBTemplateApplication::hashesV1InDataVaultURL(bool create, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> vaultFailure;
  kr::Ref<KRURLRef> vault = dataVaultURL(create, &vaultFailure);
  if (!vault) {
    int e = errno;
    QB_LOG_FAULT(log(), "Failed to get path to user %lu storage: %i %s", (unsigned long)geteuid(), e, std::strerror(e));
    if (error) *error = vaultFailure;
    return nullptr;
  }
  auto hashes = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, vault, KRSTR("HashesV1"), true));
  kr::Ref<const RZError> failure;
  // Both reading and writing a record come through here each time, so a directory that already
  // exists is the ordinary case and has to count as success.
  if (!RZFileManager::defaultManager()->createDirectoryAtURL(hashes, true, nullptr, &failure)) {
    QB_LOG_FAULT(log(), "Failed to create HashesV1 in data vault URL %{public}@ for user %lu: %{public}@", vault.get(),
                 (unsigned long)geteuid(), failure.get());
    if (error) *error = failure;
    return nullptr;
  }
  return hashes;
}

KRStringRef _QBTemplateApplication::frameworkVersionForDataVaultVersion() {
  // Worked out once and kept for the life of the process; callers borrow it. It is a string, so
  // even the version "100" is a different array element from the number 100 that marks the record
  // format.
  static KRStringRef version = makeString(frameworkVersionFromVersionString(_QuaybellVersionString)).leak();
  return version;
}

// The record's file name is the UUID's text with ".plist". Without a UUID there is no name, and
// the callers treat the null as a failure.
kr::Ref<KRStringRef> _QBTemplateApplication::itemPathInDataVault(KRUUIDRef uuid) {
  if (!uuid) return nullptr;
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@.plist"), uuidString(uuid).get()));
}

// Answers where the record belongs, whether or not it exists. Asking has an effect on disk: the
// vault and its HashesV1 directory are created when absent, even if the caller only means to read.
kr::Ref<KRURLRef> _QBTemplateApplication::templateApplicationFileURLInDataVault(KRUUIDRef uuid,
                                                                                kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> hashes = hashesV1InDataVaultURL(true, &failure);
  kr::Ref<KRStringRef> name = itemPathInDataVault(uuid);
  if (!hashes || !name) {
    // With no failure from the directories, the cause is a null UUID, which sets no error of its
    // own; the directory status is used for it.
    if (error) *error = failure ? failure : QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
    return nullptr;
  }
  auto item = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, hashes, name, false));
  QB_LOG_DEBUG(log(), "Item URL in data vault item %{public}@ = %{public}@", uuidString(uuid).get(), item.get());
  return item;
}

kr::Ref<KRDictionaryRef> _QBTemplateApplication::readFromDataVault(KRUUIDRef uuid, kr::Ref<const RZError>* error) {
  // The look-up's own error is dropped here: a null item makes readVaultRecord report
  // kQBTemplateDirectoryErr whatever the cause was.
  return Quaybell::TemplateApps::readVaultRecord(uuid, templateApplicationFileURLInDataVault(uuid, nullptr), error);
}

namespace Quaybell::TemplateApps {
// Reads a record from a given file and accepts it only if it is a dictionary, lists the format
// number 100 and carries the UUID asked for. Each failing step sets failure and leaves result
// null, so the one block at the end logs and reports them all.
kr::Ref<KRDictionaryRef> readVaultRecord(KRUUIDRef uuid, KRURLRef item, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRDictionaryRef> result;
  if (!item) {
    failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
  } else {
    QB_LOG_DEBUG(log(), "Reading in data vault item %{public}@", item);
    int e = 0;
    kr::Ref<KRDataRef> data = readFileData(item, &e);
    if (!data) {
      failure = QB_TEMPLATE_ERROR(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(e), nullptr, nullptr, nullptr, nullptr);
    } else {
      kr::Ref<const RZError> parseError;
      kr::Ref<KRPropertyListRef> plist = parsePropertyList(data, &parseError);
      KRDictionaryRef record = asRZDictionary(plist.get());
      if (!record) {
        // A parsed value of the wrong type left no parse error behind, so it gets the directory
        // status; otherwise the parser's error says more.
        failure = plist ? QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr) : parseError;
      } else {
        KRArrayRef versions = asRZArray(KRDictionaryGetValue(record, KRSTR("version")));
        int32_t format = 100;
        // The format mark is the number 100, found by value anywhere in the array. The framework
        // version strings next to it are not checked, so a record written by another framework
        // version is still accepted.
        auto hundred = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &format));
        // Comparing the stored UUID with the requested one catches a record that lies under
        // another record's file name.
        KRStringRef recordUUID = asRZString(KRDictionaryGetValue(record, KRSTR("uuid")));
        if (!versions || !KRArrayContainsValue(versions, KRRangeMake(0, KRArrayGetCount(versions)), hundred.get()))
          failure = QB_TEMPLATE_STATUS(kQBFileNotFoundErr,
                                       "The template application information version in the data vault is corrupt");
        else if (!recordUUID || KRStringCompare(recordUUID, uuidString(uuid).get(), 0) != kKRCompareEqualTo)
          failure = QB_TEMPLATE_STATUS(kQBFileNotFoundErr,
                                       "The template application information uuid in the data vault is corrupt");
        else
          result = kr::Ref<KRDictionaryRef>(record);
      }
    }
  }
  if (!result) {
    QB_LOG_ERROR(log(), "Failed reading information for %{public}@ from data vault, error=%{public}@",
                 uuidString(uuid).get(), failure.get());
    // Written on failure alone; after a success the caller's error keeps its old value.
    if (error) *error = failure;
  }
  return result;
}
}  // namespace Quaybell::TemplateApps

kr::Ref<KRStringRef> _QBTemplateApplication::itemPathInDataVault() const { return itemPathInDataVault(applicationUUID()); }

kr::Ref<KRURLRef> _QBTemplateApplication::templateApplicationFileURLInDataVaultWithError(
    kr::Ref<const RZError>* error) const {
  // The instance forms pass the current UUID to the static ones. Before setApplicationUUID it is
  // null, and the call fails with an error instead of naming a file.
  return templateApplicationFileURLInDataVault(applicationUUID(), error);
}

kr::Ref<KRDictionaryRef> _QBTemplateApplication::readFromDataVault(kr::Ref<const RZError>* error) const {
  return readFromDataVault(applicationUUID(), error);
}

// Stores the record under this object's UUID, replacing an earlier one, after adding this
// framework's version to its version list if absent. A null record answers false at once and
// leaves error untouched. The caller's dictionary is not modified.
bool _QBTemplateApplication::writeToDataVault(KRDictionaryRef record, kr::Ref<const RZError>* error) const {
  if (!record) return false;
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> hashes = hashesV1InDataVaultURL(true, &failure);
  kr::Ref<KRStringRef> name = itemPathInDataVault();
  bool written = false;
  if (hashes && name) {
    auto item = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, hashes, name, false));
    QB_LOG_DEBUG(log(), "dataItem in vault = %{public}@ vaultURL=%{public}@", item.get(), hashes.get());
    KRArrayRef versions = asRZArray(KRDictionaryGetValue(record, KRSTR("version")));
    KRStringRef mine = frameworkVersionForDataVaultVersion();
    kr::Ref<KRDictionaryRef> toWrite(record);
    // The list gathers the framework versions that wrote the record. If this one is "12.3", then
    // ("11.0", 100) becomes ("11.0", 100, "12.3"), while ("12.3", 100) is written as it stands.
    if (!versions || !KRArrayContainsValue(versions, KRRangeMake(0, KRArrayGetCount(versions)), mine)) {
      // A record without a version array gets one holding this version alone. readVaultRecord also
      // demands the number 100, so a record meant to be read back must already list it, as those
      // of infoForDataVault do.
      auto appended = versions ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, versions))
                               : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      KRArrayAppendValue(appended, mine);
      // The change goes into a copy, since the record may be immutable and belongs to the caller.
      auto copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, record));
      KRDictionarySetValue(copy, KRSTR("version"), appended.get());
      toWrite = kr::Ref<KRDictionaryRef>(copy.get());
    }
    // Mode 0600 lets just the owner read and write the file, in line with the 0700 of the vault
    // around it.
    written = writeBinaryPropertyList(toWrite.get(), item, 0600, &failure);
    if (written)
      QB_LOG_DEBUG(log(), "Created template data item %{public}@ for templateApp %{private}@", item.get(), url().get());
    else
      QB_LOG_ERROR(log(), "Unable to write to %{public}@ for templateApp %{private}@, error=%{public}@", item.get(),
                   url().get(), failure.get());
  } else if (!failure) {
    // The directories were found but there is no file name, which means the object has no UUID.
    failure = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!written) {
    QB_LOG_ERROR(log(), "Failed writing information for %{private}@ to data vault, error=%{public}@", url().get(),
                 failure.get());
    if (error) *error = failure;
  }
  return written;
}

// Builds the record that writeToDataVault stores, with the keys that
// newWithTemplateApplicationUUID looks up. Fields that are null are left out, and uniqueHash is
// added as given when there is one.
kr::Ref<KRDictionaryRef> _QBTemplateApplication::infoForDataVault(KRDataRef uniqueHash) const {
  auto record = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                    &kKRTypeDictionaryValueCallBacks));
  int32_t format = 100;
  auto hundred = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &format));
  // Holds the framework version as a string and the format as a number, for example ("12.3", 100).
  // The second is what readVaultRecord insists on; the first lets writeToDataVault store the
  // record without extending the list.
  const void* versions[] = {frameworkVersionForDataVaultVersion(), hundred.get()};
  auto versionArray = kr::adopt(KRArrayCreate(nullptr, versions, 2, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(record, KRSTR("version"), versionArray.get());
  // Skips null values, so a missing field means a missing key; on reading, that comes back as a
  // null field.
  auto set = [&](const char* key, KRTypeRef value) {
    if (value) KRDictionarySetValue(record, makeString(key).get(), value);
  };
  kr::Ref<KRURLRef> location = url();
  // The url is stored as plain text and later rebuilt without a base URL, so it must be absolute
  // before its string is taken.
  auto absolute = location ? kr::adopt(KRURLCopyAbsoluteURL(location)) : kr::Ref<KRURLRef>();
  set("uuid", uuidString(applicationUUID()).get());
  set("url", absolute ? KRURLGetString(absolute) : nullptr);
  set("name", displayName().get());
  set("bundleIdentifier", bundleIdentifier().get());
  set("teamIdentifier", creatorTeamIdentifier().get());
  set("signing-identifier", bundleIdentifier().get());
  set("proxyHostBundleIdentifier", proxyHostBundleIdentifier().get());
  set("uniquehash", uniqueHash);
  // Hands out an immutable copy, so the finished record cannot be changed through the result.
  return kr::adopt(KRDictionaryCreateCopy(nullptr, record));
}
