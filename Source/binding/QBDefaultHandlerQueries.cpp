// QBDefaultHandlerQueries.cpp — the public queries over binding evaluation,
// and the resolution of links, alias files and internet-location files that
// stand for the item a URL names.
#include "Quaybell/binding/QBDefaultHandlerQueries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRememberedResults.h"
#include "database/QBDatabaseContext.h"
#include "database/QBQueryContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"
#include "binding/QBBodies.h"

namespace {

using namespace Quaybell;
using fsnode::isFileURL;
using Error = kr::Ref<const RZError>;

constexpr int kMaximumResolutionPasses = 11;
constexpr size_t kMaximumLinkPath = 1024;
// Without user interaction, without mounting, without starting
// security-scoped access.
constexpr KRURLBookmarkResolutionOptions kAliasResolutionOptions = 0x8300;
// Find or register the application of a query (public and updating).
constexpr uint32_t kFindOrRegisterForQuery = 0xA000000;
constexpr uint8_t kLegacyReferenceReason = 1;
constexpr OSType kUnknownCode = 0x3F3F3F3F;  // '????'

// A Boolean resource value of the item itself; false when it cannot be read.
bool flag(KRURLRef url, KRStringRef key) {
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, key, &value, nullptr)) return false;
  const bool set = value == kKRBooleanTrue;
  if (value) KRRelease(value);
  return set;
}

Error posixError(int32_t code, const char* function) {
  return makeRZError(RZPOSIXErrorDomain, code, function, __LINE__);
}

Error statusError(OSStatus status, const char* function, int32_t line) {
  Error error;
  (void)_QBGetRZErrorFromOSStatusImpl(status, &error, function, line);
  return error;
}

constexpr const char* kQuery = "QBCopyDefaultApplicationURLForURL";

// One pass over a symbolic link: its target, taken relative to the link's
// location when it is relative. None with the error.
kr::Ref<KRURLRef> followLink(KRURLRef link, Error* error) {
  uint8_t path[kMaximumLinkPath + 1];
  if (!KRURLGetFileSystemRepresentation(link, true, path, sizeof path)) {
    QB_LOG_ERROR(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Couldn't get file system representation for %{private}@",
                 link);
    *error = statusError(kQBParamErr, kQuery, __LINE__);
    return nullptr;
  }
  // One byte more than a target may have: a target that fills it is too long
  // and is refused rather than cut.
  char target[kMaximumLinkPath + 1];
  const ssize_t length = readlink(reinterpret_cast<const char*>(path), target, sizeof target);
  if (length <= 0) {
    const int linuxErrno = length < 0 ? errno : ENOENT;
    QB_LOG_ERROR(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Couldn't readlink() for %{private}@, errno=%{public}d",
                 link, kr::posixErrorFromLinuxErrno(linuxErrno));
    *error = posixError(kRZPOSIXErrorENOENT, kQuery);
    return nullptr;
  }
  if (size_t(length) > kMaximumLinkPath) {
    QB_LOG_ERROR(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Link target of %{private}@ is too long", link);
    *error = posixError(kRZPOSIXErrorENAMETOOLONG, kQuery);
    return nullptr;
  }
  target[length] = '\0';
  const auto* bytes = reinterpret_cast<const uint8_t*>(target);
  if (target[0] != '/') {
    kr::Ref<KRURLRef> relative =
        kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(nullptr, bytes, KRIndex(length), false, link));
    kr::Ref<KRURLRef> resolved = relative ? kr::adopt(KRURLCopyAbsoluteURL(relative.get())) : nullptr;
    uint8_t resolvedPath[kMaximumLinkPath + 1];
    if (!resolved || !KRURLGetFileSystemRepresentation(resolved.get(), true, resolvedPath, sizeof resolvedPath)) {
      *error = posixError(kRZPOSIXErrorENAMETOOLONG, kQuery);
      return nullptr;
    }
    QB_LOG_DEBUG(_QBBindingLog(),
                 "QBCopyDefaultApplicationURLForURL:-- resolved symlink %{private}s relative to %{private}@ to %{private}s",
                 target, link, reinterpret_cast<const char*>(resolvedPath));
    return resolved;
  }
  kr::Ref<KRURLRef> absolute =
      kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, bytes, KRIndex(length), false));
  QB_LOG_DEBUG(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL:-- resolved symlink %{private}s to %{private}s", path,
               target);
  if (!absolute) *error = statusError(kQBParamErr, kQuery, __LINE__);
  return absolute;
}

// One pass over an alias file: the item its bookmark leads to. An alias that
// cannot be read or resolved ends the query at once: every later pass would
// meet the same file.
kr::Ref<KRURLRef> followAlias(KRURLRef alias, KRURLRef given, Error* error) {
  KRErrorRef platformError = nullptr;
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRURLCreateBookmarkDataFromFile(nullptr, alias, &platformError));
  if (platformError) KRRelease(platformError);
  if (!bookmark) {
    QB_LOG_ERROR(_QBBindingLog(),
                 "QBCopyDefaultApplicationURLForURL: Couldn't read bookmark data from file %{private}@, from %{private}@",
                 alias, given);
    *error = statusError(kQBFileNotFoundErr, kQuery, __LINE__);
    return nullptr;
  }
  platformError = nullptr;
  kr::Ref<KRURLRef> resolved = kr::adopt(KRURLCreateByResolvingBookmarkData(
      nullptr, bookmark.get(), kAliasResolutionOptions, nullptr, nullptr, nullptr, &platformError));
  if (platformError) KRRelease(platformError);
  if (!resolved) {
    QB_LOG_ERROR(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Couldn't resolve bookmark file %{private}@, from %{private}@",
                 alias, given);
    *error = statusError(kQBFileNotFoundErr, kQuery, __LINE__);
    return nullptr;
  }
  QB_LOG_DEBUG(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: -- resolving  alias file %{private}@ to %{private}@",
               alias, resolved.get());
  return resolved;
}

// Whether nothing lies at the file URL (not even a link).
bool leadsToNothing(KRURLRef url) {
  uint8_t path[kMaximumLinkPath + 1];
  if (!KRURLGetFileSystemRepresentation(url, true, path, sizeof path)) return false;
  struct stat facts;
  return lstat(reinterpret_cast<const char*>(path), &facts) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// What a URL stands for: its URL, and the node made for it on the last pass
// (none for a URL that is not a file URL's item), which the evaluation
// takes instead of making another.
struct ResolvedItem {
  kr::Ref<KRURLRef> url;
  kr::Ref<FSNode> node;
};

// The item the URL stands for, links, alias files and internet-location
// files followed; no URL with the error.
ResolvedItem resolveItem(KRURLRef given, Error* error) {
  kr::Ref<KRURLRef> current(given);
  for (int passes = 0;; ++passes) {
    if (!isFileURL(current.get())) return {current, nullptr};
    if (passes == kMaximumResolutionPasses) {
      QB_LOG_ERROR(_QBBindingLog(),
                   "QBCopyDefaultApplicationURLForURL: Terminating symlink/alias resolution after %d attempts; "
                   "startingURL=%{private}@ last=%{private}@",
                   passes, given, current.get());
      *error = posixError(kRZPOSIXErrorELOOP, kQuery);
      return {};
    }
    kr::Ref<KRURLRef> next;
    if (flag(current.get(), kKRURLIsSymbolicLinkKey)) {
      next = followLink(current.get(), error);
      if (!next) return {};
      if (leadsToNothing(next.get())) {
        // A dangling link: what it names cannot be opened by anything.
        QB_LOG_ERROR(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Symlink %{private}@ leads to nothing",
                     current.get());
        *error = posixError(kRZPOSIXErrorENOENT, kQuery);
        return {};
      }
    } else if (flag(current.get(), kKRURLIsAliasFileKey)) {
      next = followAlias(current.get(), given, error);
      if (!next) return {};
    } else {
      kr::Ref<FSNode> node = FSNode::nodeWithURL(current.get(), 0, nullptr);
      if (node) next = node->URLFromInternetLocatorFileWithError(nullptr);
      if (!next) return {current, node};
    }
    current = next;
  }
}

kr::Ref<KRURLRef> firstURL(const BindingEvaluator& evaluator, QBContext* context, Error* error) {
  kr::Ref<KRArrayRef> urls = evaluator.getBoundBundleURLs(context, error);
  if (!urls || KRArrayGetCount(urls.get()) == 0) return nullptr;
  return kr::Ref<KRURLRef>(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls.get(), 0)));
}

KRURLRef copyDefaultApplicationURLForURL(KRURLRef url, QBRolesMask roles, Error* outError) {
  if (!url) {
    if (outError) *outError = RZError::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, "inURL");
    return nullptr;
  }
  Error error;
  kr::Ref<KRURLRef> result;
  if (const ResolvedItem resolved = resolveItem(url, &error); resolved.url) {
    if (flag(resolved.url.get(), kKRURLIsApplicationKey)) {
      // An application is its own default application.
      result = kr::adopt(KRURLCreateFilePathURL(nullptr, resolved.url.get(), nullptr));
    } else {
      // The node of the last pass is the one CreateWithURL would make (no
      // flags): the evaluation takes it rather than a second.
      BindingEvaluator evaluator = resolved.node ? BindingEvaluator::CreateWithNode(resolved.node.get())
                                                 : BindingEvaluator::CreateWithURL(resolved.url.get());
      evaluator.setRoles(roles);
      evaluator.setLimit(1);
      result = firstURL(evaluator, nullptr, &error);
      if (result) {
        QB_LOG_INFO(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: %{private}@ binds to %{private}@", url,
                    result.get());
      } else {
        QB_LOG_INFO(_QBBindingLog(), "QBCopyDefaultApplicationURLForURL: Error, nothing binds to %{private}@, error %{private}@",
                    url, error.get());
      }
    }
  }
  if (!result && !error) error = statusError(kQBFileNotFoundErr, kQuery, __LINE__);
  if (!result && outError) *outError = error;
  return result.leak();
}

bool validContentQuery(KRStringRef contentType, QBRolesMask roles) {
  return contentType && _JWTypeIdentifierIsValid(contentType) && roles != 0;
}

// _QBCopyRoleHandlersCommon: the bound bundles' identifiers for the type,
// else the scheme; none without either or without a database.
kr::Ref<KRArrayRef> roleHandlers(KRStringRef contentType, KRStringRef scheme, uint32_t roles, uint64_t limit) {
  Database::QueryContext query;
  QBContext* context = query;
  if (!context) return nullptr;
  return BindingEvaluation::boundBundleIdentifiers(context, contentType, scheme, roles, limit);
}

KRStringRef copyFirst(const kr::Ref<KRArrayRef>& identifiers) {
  if (!identifiers || KRArrayGetCount(identifiers.get()) == 0) return nullptr;
  return static_cast<KRStringRef>(KRRetain(KRArrayGetValueAtIndex(identifiers.get(), 0)));
}

void installBodies() {
  BindingServices bodies = bindingServices();
  bodies.QBCopyDefaultApplicationURLForURL = &copyDefaultApplicationURLForURL;
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

KRURLRef QBCopyDefaultApplicationURLForURL(KRURLRef url, QBRolesMask roles, kr::Ref<const RZError>* outError) {
  return copyDefaultApplicationURLForURL(url, roles, outError);
}

OSStatus _QBCopyApplicationURLsForItemURL(KRURLRef url, QBRolesMask roles, KRArrayRef* outURLs) {
  if (!url || !outURLs) return kQBParamErr;
  BindingEvaluator evaluator = BindingEvaluator::CreateWithURL(url);
  evaluator.setRoles(roles);
  Error error;
  kr::Ref<KRArrayRef> urls = evaluator.getBoundBundleURLs(nullptr, &error);
  if (!urls) return _QBGetOSStatusFromRZError(error.get());
  *outURLs = urls.leak();
  return 0;
}

KRArrayRef QBCopyApplicationURLsForURL(KRURLRef url, QBRolesMask roles) {
  KRArrayRef urls = nullptr;
  (void)_QBCopyApplicationURLsForItemURL(url, roles, &urls);
  return urls;
}

KRURLRef QBCopyDefaultApplicationURLForContentType(KRStringRef contentType, QBRolesMask roles,
                                                   kr::Ref<const RZError>* outError) {
  if (!validContentQuery(contentType, roles)) {
    if (outError)
      *outError = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, __LINE__,
                                                  "invalid input parameters");
    return nullptr;
  }
  BindingEvaluator evaluator = BindingEvaluator::CreateWithJWX(contentType, nullptr);
  evaluator.setRoles(roles);
  evaluator.setLimit(1);
  Error error;
  kr::Ref<KRURLRef> url = firstURL(evaluator, nullptr, &error);
  if (!url && outError) *outError = error;
  return url.leak();
}

KRArrayRef _QBCopyApplicationURLsForContentType(KRStringRef contentType, QBRolesMask roles,
                                               kr::Ref<const RZError>* outError) {
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) return nullptr;
  BindingEvaluator evaluator = BindingEvaluator::CreateWithJWX(contentType, nullptr);
  evaluator.setRoles(roles);
  Error error;
  kr::Ref<KRArrayRef> urls = evaluator.getBoundBundleURLs(context, &error);
  if (!urls && outError) *outError = error;
  return urls.leak();
}

KRStringRef QBCopyDefaultRoleHandlerForContentType(KRStringRef contentType, QBRolesMask roles) {
  return copyFirst(roleHandlers(contentType, nullptr, roles, 1));
}

KRArrayRef QBCopyAllRoleHandlersForContentType(KRStringRef contentType, QBRolesMask roles) {
  return roleHandlers(contentType, nullptr, roles, UINT64_MAX).leak();
}

KRStringRef QBCopyDefaultHandlerForURLScheme(KRStringRef scheme) {
  return copyFirst(roleHandlers(nullptr, scheme, kQBAllRolesMask, 1));
}

KRArrayRef QBCopyAllHandlersForURLScheme(KRStringRef scheme) {
  return roleHandlers(nullptr, scheme, kQBAllRolesMask, UINT64_MAX).leak();
}

OSStatus _QBCopyDefaultSchemeHandlerURL(KRStringRef scheme, KRURLRef* outURL) {
  if (!scheme || !outURL) return kQBParamErr;
  BindingEvaluator evaluator = BindingEvaluator::CreateWithURLScheme(scheme);
  evaluator.setLimit(1);
  Error error;
  kr::Ref<KRURLRef> url = firstURL(evaluator, nullptr, &error);
  if (!url) return _QBGetOSStatusFromRZError(error.get());
  *outURL = url.leak();
  return 0;
}

KRBooleanRef _QBCanURLAcceptContentType(KRStringRef contentType, KRURLRef applicationURL, QBRolesMask roles,
                                        kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(contentType != nullptr, "contentType", "QBDefaultHandlerQueries");
  QB_REQUIRE_PARAMETER(applicationURL != nullptr, "applicationURL", "QBDefaultHandlerQueries");
  kr::Ref<FSNode> node = FSNode::nodeWithURL(applicationURL, 0, outError);
  if (!node) return nullptr;
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) {
    if (outError) *outError = Error(scoped.error());
    return nullptr;
  }
  QBBundleID bundle = 0;
  const OSStatus status = registrationServices()._QBFindOrRegisterBundleNode(
      context, node.get(), 0, kFindOrRegisterForQuery, nullptr, &bundle, nullptr);
  if (status != 0) {
    if (outError) *outError = statusError(status, __PRETTY_FUNCTION__, __LINE__);
    return nullptr;
  }
  const bool accepts =
      bindingServices()._QBCanBundleHandleNodeOrSchemeOrJWX(context, bundle, nullptr, nullptr, contentType, roles);
  return static_cast<KRBooleanRef>(KRRetain(accepts ? kKRBooleanTrue : kKRBooleanFalse));
}

OSStatus QBCanRefAcceptItem(const FSRef* itemRef, const FSRef* targetRef, QBRolesMask roles, uint32_t flags,
                            Boolean* outAcceptsItem) {
  return FSShimFSRef(itemRef, kLegacyReferenceReason, [&](KRURLRef itemURL) {
    return FSShimFSRef(targetRef, kLegacyReferenceReason, [&](KRURLRef targetURL) {
      return QBCanURLAcceptURL(itemURL, targetURL, roles, flags, outAcceptsItem);
    });
  });
}

OSStatus QBGetApplicationForItem(const FSRef* itemRef, QBRolesMask roles, FSRef* outApplicationRef,
                                 KRURLRef* outApplicationURL) {
  // QBGetApplicationForURL hands out exactly one reference: the compatibility
  // fix "11118387" is in effect on this platform, so there is no extra one to
  // give back.
  return FSShimFSRef(itemRef, kLegacyReferenceReason, [&](KRURLRef url) {
    return QBGetApplicationForURL(url, roles, outApplicationRef, outApplicationURL);
  });
}

OSStatus QBGetApplicationForInfo(OSType fileType, OSType creator, KRStringRef extension, QBRolesMask roles,
                                 FSRef* outApplicationRef, KRURLRef* outApplicationURL) {
  const bool typed = fileType != 0 && fileType != kUnknownCode;
  if (extension || typed) {
    kr::Ref<KRStringRef> type;
    if (extension) {
      type = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, extension, nullptr));
    } else {
      kr::Ref<KRStringRef> code = kr::adopt(JWCreateStringForOSType(fileType));
      if (code) type = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassOSType, code.get(), nullptr));
    }
    if (!type) return kQBParamErr;
    Error error;
    kr::Ref<KRURLRef> url = kr::adopt(QBCopyDefaultApplicationURLForContentType(type.get(), roles, &error));
    if (!url) return _QBGetOSStatusFromRZError(error.get());
    if (outApplicationRef && !FSNode::getFSRef(outApplicationRef, url.get(), kLegacyReferenceReason, &error))
      return _QBGetOSStatusFromRZError(error.get());
    if (outApplicationURL) *outApplicationURL = url.leak();
    return 0;
  }
  if (creator != 0 && creator != kUnknownCode)
    return QBFindApplicationForInfo(creator, nullptr, nullptr, outApplicationRef, outApplicationURL);
  return kQBParamErr;
}

OSStatus QBCopyApplicationForMIMEType(KRStringRef mimeType, QBRolesMask roles, KRURLRef* outApplicationURL) {
  if (!mimeType || !outApplicationURL) return kQBParamErr;
  kr::Ref<KRStringRef> type =
      kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassMIMEType, mimeType, nullptr));
  if (!type) {
    QB_LOG_INFO(_QBBindingLog(), "No mime type found for %{public}@, so returning kQBApplicationNotFound.", mimeType);
    return kQBApplicationNotFoundErr;
  }
  Error error;
  kr::Ref<KRURLRef> url = kr::adopt(QBCopyDefaultApplicationURLForContentType(type.get(), roles, &error));
  if (!url) return _QBGetOSStatusFromRZError(error.get());
  *outApplicationURL = url.leak();
  return 0;
}

void Quaybell::Installation::installDefaultHandlerQueries() {
  ::installBodies();
}
