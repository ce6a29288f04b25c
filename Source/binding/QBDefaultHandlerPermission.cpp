// Who may change default handlers: the entitlement, its rule and the
// daemon's gate.
#include "binding/QBDefaultHandlerPermission.h"

#include <unistd.h>

#include <cctype>
#include <string_view>

#include "DWQ/DWQConnection.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "base/QBPlatformQueries.h"
#include "binding/QBDefaultAppCategory.h"

// Also used as the debug description of a permission refusal, so the caller's error names the
// entitlement it lacks.
const KRStringRef kQBChangeDefaultHandlersEntitlement = KRSTR("com.orvane.private.quaybell.changedefaulthandlers");

namespace Quaybell::DefaultHandlerPermission {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// Only the first string is lowered, so the second must already be lower case: "HTTP" matches
// "http", but nothing matches "Http". A null string matches nothing.
bool equalIgnoringCase(KRStringRef a, std::string_view b) {
  const std::string_view text = kr::utf8(a);
  if (!a || text.size() != b.size()) return false;
  // The cast to unsigned char is required because tolower is undefined for negative values, which
  // bytes above 0x7F would give where char is signed.
  for (size_t i = 0; i < b.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != b[i]) return false;
  return true;
}

bool isStar(KRStringRef s) { return s && kr::utf8(s) == "*"; }

// The category that governs the target: by content type (its type
// identifier, then a subordinate type claim), else by a subordinate scheme
// claim.
const QBDefaultAppCategoryInfo* governingCategory(KRStringRef scheme, KRStringRef contentType) {
  const QBDefaultAppCategoryInfo* category = nullptr;
  if (contentType) {
    category = QBDefaultAppCategoryGetInfoFromTypeIdentifier(contentType);
    if (!category)
      category = QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimContentType, contentType);
  }
  // The scheme is consulted only when the content type led to no category, so the content type
  // wins if the two point to different ones.
  if (!category && scheme)
    category = QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimURLScheme, scheme);
  return category;
}

// An entitlement that names the category's type identifier is enough by itself. Otherwise the
// caller must be allowed to change every subordinate scheme and type, because changing the
// category changes them all.
bool categoryAllows(const QBDefaultAppCategoryInfo& category, KRTypeRef value,
                    const std::function<bool()>& unentitledMayChange) {
  if (valueMatches(value, nullptr, category.typeIdentifier)) return true;
  if (!category.subordinateClaims || category.subordinateClaimCount == 0) return false;
  for (uint64_t i = 0; i < category.subordinateClaimCount; ++i) {
    const QBDefaultAppSubordinateClaim& claim = category.subordinateClaims[i];
    const bool scheme = claim.kind == kQBDefaultAppSubordinateClaimURLScheme;
    if (!scheme && claim.kind != kQBDefaultAppSubordinateClaimContentType) continue;
    // Passes false for categoryStep, so the rule judges the claim alone instead of finding this
    // same category again and recursing without end. For an "http" claim that means only a
    // matching entitlement will do.
    kr::Ref<KRStringRef> text = kr::makeString(claim.value);
    const bool allowed = scheme ? ruleAllows(value, text.get(), nullptr, false, unentitledMayChange)
                                : ruleAllows(value, nullptr, text.get(), false, unentitledMayChange);
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

bool defaultAppsFeatureEnabled() { return platform::featureFlagEnabled("Quaybell", "newDefaultApps2024"); }

bool isFileScheme(KRStringRef scheme) { return equalIgnoringCase(scheme, "file"); }

// Tests an entitlement value, a string or an array, against the targets given. Different entries
// may satisfy the two: ["http", "public.html"] matches that scheme and type together, while
// ["http"] alone does not.
bool valueMatches(KRTypeRef value, KRStringRef scheme, KRStringRef contentType) {
  if (!value || (!scheme && !contentType)) return false;
  // A target that was not given counts as matched from the start, so only the requested ones have
  // to be found.
  bool schemeMatched = !scheme, typeMatched = !contentType;
  auto consider = [&](KRStringRef entry) {
    // A star settles both targets at once, whatever else the array holds.
    if (isStar(entry)) {
      schemeMatched = typeMatched = true;
      return;
    }
    if (scheme && !schemeMatched && KRStringCompare(entry, scheme, kKRCompareCaseInsensitive) == kKRCompareEqualTo)
      schemeMatched = true;
    if (contentType && !typeMatched && JWTypeEqual(entry, contentType)) typeMatched = true;
  };
  // A value of any other type matches nothing, since at least one target is still open at this
  // point.
  if (isString(value)) {
    consider(static_cast<KRStringRef>(value));
  } else if (KRGetTypeID(value) == KRArrayGetTypeID()) {
    KRArrayRef array = static_cast<KRArrayRef>(value);
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n && !(schemeMatched && typeMatched); ++i) {
      KRTypeRef element = KRArrayGetValueAtIndex(array, i);
      if (isString(element)) consider(static_cast<KRStringRef>(element));
    }
  }
  return schemeMatched && typeMatched;
}

// The order matters: the governing category decides first, then the entitlement, then the targets
// closed to unentitled callers. Only what is left reaches the callback, so with no entitlement and
// no category step "mailto" depends on who the caller is, but "https" is refused outright.
bool ruleAllows(KRTypeRef value, KRStringRef scheme, KRStringRef contentType, bool categoryStep,
                const std::function<bool()>& unentitledMayChange) {
  // When a category governs the target its answer is final, and the rules below are not tried.
  // With the feature flag off this step is skipped.
  if (categoryStep && defaultAppsFeatureEnabled())
    if (const QBDefaultAppCategoryInfo* category = governingCategory(scheme, contentType))
      return categoryAllows(*category, value, unentitledMayChange);
  if (!scheme && !contentType) return false;
  if (valueMatches(value, scheme, contentType)) return true;
  // Every handler at once needs the entitlement's "*" (matched above).
  if (isStar(scheme) && isStar(contentType)) return false;
  if (equalIgnoringCase(scheme, "http") || equalIgnoringCase(scheme, "https") || isFileScheme(scheme)) return false;
  if (contentType && JWTypeEqual(contentType, KRSTR("public.html"))) return false;
  return unentitledMayChange();
}

// Decides for callers without a matching entitlement. A null pointer or a null token is refused
// before any process is looked up.
bool tokenMayChangeUnentitled(const audit_token_t* token) {
  if (!token || sys::isNullAuditToken(*token)) return false;
  Boolean sandboxed = false, appContainer = false;
  _QBIsAuditTokenSandboxed(token, &sandboxed, &appContainer);
  // Both flags are needed to refuse; a sandboxed process outside an app container goes on to the
  // user check.
  if (sandboxed && appContainer) return false;
  // Another user's process never changes this user's choices.
  const uid_t euid = audit_token_to_euid(*token);
  // If this process runs as user 501, callers running as 501 or as root pass and one running as
  // 502 does not.
  return euid == 0 || euid == ::geteuid();
}

}  // namespace Quaybell::DefaultHandlerPermission

using namespace Quaybell;
using namespace Quaybell::DefaultHandlerPermission;

namespace {

// Takes over the reference returned by the entitlement copy functions, so no extra retain is made
// and the value is released with the Ref.
kr::Ref<const kr::Object> owned(KRTypeRef value) {
  return value ? kr::Ref<const kr::Object>::adopt(rz::object(value)) : kr::Ref<const kr::Object>();
}

}  // namespace

// Without a token there is no entitlement value to match, and the callback refuses a null token as
// well.
Boolean _QBCheckEntitlementForChangingDefaultHandler(const audit_token_t* token, KRStringRef scheme,
                                                     KRStringRef contentType) {
  kr::Ref<const kr::Object> value;
  if (token) value = owned(_QBCopyEntitlementValueForAuditToken(token, kQBChangeDefaultHandlersEntitlement));
  return ruleAllows(value.get(), scheme, contentType, true, [token] { return tokenMayChangeUnentitled(token); });
}

Boolean _QBCheckDWQConnectionEntitlementForChangingDefaultHandler(dwq_connection_t connection, KRStringRef scheme,
                                                                  KRStringRef contentType) {
  if (!connection) return false;
  audit_token_t token{};
  dwq_connection_get_audit_token(connection, &token);
  kr::Ref<const kr::Object> value =
      owned(_QBCopyEntitlementValueForDWQConnection(connection, kQBChangeDefaultHandlersEntitlement));
  // Capturing the local token by reference works because ruleAllows calls the callback before it
  // returns and does not keep it.
  return ruleAllows(value.get(), scheme, contentType, true, [&token] { return tokenMayChangeUnentitled(&token); });
}

Boolean _QBCanModifyDefaultHandler(KRStringRef scheme, KRStringRef contentType, dwq_connection_t connection,
                                   kr::Ref<const RZError>* outError) {
  // Always returns false so that callers can return it directly; the error is built only if the
  // caller asked for one.
  auto refuse = [&](OSStatus status, KRStringRef description, int line) {
    if (outError)
      *outError = makeRZError(RZOSStatusErrorDomain, status, "_QBCanModifyDefaultHandler", line,
                              kr::Ref<KRDictionaryRef>::adopt(KRDictionaryCreateWithItems(
                                                                  RZDebugDescriptionErrorKey, description, nullptr, nullptr))
                                  .get());
    return false;
  };
  // Checked before the entitlement, so even a caller holding "*" cannot change the handler for
  // file, and it gets a parameter error rather than a permission error.
  if (isFileScheme(scheme))
    return refuse(kQBParamErr, KRSTR("inScheme"), __LINE__);
  if (_QBCheckDWQConnectionEntitlementForChangingDefaultHandler(connection, scheme, contentType)) {
    // Armed as soon as permission is given, before the caller has made its change; in
    // _QBIfCanModifyDefaultHandler the block runs after this.
    _QBArmSaveTimer(kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged);
    return true;
  }
  const int pid = connection ? int(dwq_connection_get_pid(connection)) : 0;
  if (scheme) QB_LOG_ERROR(log(), "Unentitled request to set default handler for URL scheme %@ by pid %d", scheme, pid);
  // A request with both a scheme and a content type logs two lines, one for each target.
  if (contentType)
    QB_LOG_ERROR(log(), "Unentitled request to set default handler for content type %@ by pid %d", contentType, pid);
  return refuse(kQBPermissionErr, kQBChangeDefaultHandlersEntitlement, __LINE__);
}

void _QBIfCanModifyDefaultHandler(KRStringRef scheme, KRStringRef contentType, OSStatus* outStatus,
                                  dwq_connection_t connection, const std::function<OSStatus()>& block) {
  kr::Ref<const RZError> error;
  // With permission the block's own status is reported, or 0 when the block is empty. Without it
  // the block does not run and the status is taken from the refusal error.
  const OSStatus status = _QBCanModifyDefaultHandler(scheme, contentType, connection, &error)
                              ? (block ? block() : OSStatus(0))
                              : _QBGetOSStatusFromRZError(error.get());
  if (outStatus) *outStatus = status;
}

// Widens a mask to all roles only if it holds all three bits of 0xE: 0xE and 0xF become
// 0xFFFFFFFF, while 0x6 lacks bit 3 and is returned as it is. A mask that is already full returns
// early, without the log line.
uint32_t _QBEffectivePreferenceRolesMaskForMask(uint32_t mask) {
  constexpr uint32_t kOpenRoles = 0xE;
  if (mask == 0xFFFFFFFF || (mask & kOpenRoles) != kOpenRoles) return mask;
  QB_LOG_DEFAULT(log(), "Upgrading requested roles mask for preference write from %lx to %lx", (unsigned long)mask,
                 (unsigned long)0xFFFFFFFFul);
  return 0xFFFFFFFF;
}
