// QBApplicationWorkspace+Open.h — the workspace's ways to open a URL, an
// application or a user activity, the document operations, and the report
// that an application failed to open a URL.
//
// What it guarantees:
// - URLs open through the completion-handler open function
//   (Quaybell/open/QBOpenCompletionHandlers.h) with the options an open
//   configuration gives; the synchronous form has its answer when it
//   returns. A successful open answers "newProcessSerialNumber" (the
//   serial number of the application that took the URL) and
//   "processWasLaunched".
// - What this platform does not carry out answers at once: the option
//   dictionary and sensitive-URL forms NO with -4, opening an application by
//   bundle identifier NO with -4 through its completion, the document
//   operations nil.
// - User activities go to the application that continues them, one at a
//   time on the serial queue "QBApplicationWorkspace openUserActivity queue";
//   what is wrong before that (no usable application, bad input) is reported
//   on the caller's thread before the call returns: -10814, or -50 with the
//   debug description "invalid input parameters" or "Application must be
//   non-nil and installed.".
// - A missing required argument is a programming error (an assertion
//   failure "Invalid parameter not satisfying: ...").
// - No state but the user-activity queue, made once per process; any thread.
#pragma once

#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZUserActivity.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/open/QBOpenConfiguration.h"
#include "Quaybell/proxies/QBApplicationProxy.h"

struct QB_EXPORT QBApplicationWorkspaceOpen {
  // (result dictionary or nil, error or nil)
  using URLOpenCompletion = std::function<void(KRDictionaryRef result, const RZError* error)>;
  // (success, error or nil)
  using OpenCompletion = std::function<void(bool success, const RZError* error)>;

  // ---- URLs ----
  // Returns at once; the completion runs where the open function delivers it.
  void openURL(KRURLRef url, const _QBOpenConfiguration* configuration, const URLOpenCompletion& completion) const;
  // Waits for the open: the result dictionary, or nil with *error.
  kr::Ref<KRDictionaryRef> openURL(KRURLRef url, const _QBOpenConfiguration* configuration,
                                   kr::Ref<const RZError>* error) const;
  void commonClientOpenURL(KRURLRef url, KRDictionaryRef options, const _QBOpenConfiguration* configuration,
                           bool synchronous, const URLOpenCompletion& completion) const;
  // The open options of a configuration (nil: URL overrides on, no referrer).
  static kr::Ref<KRDictionaryRef> optionsFromOpenConfiguration(const _QBOpenConfiguration* configuration);
  // Not carried out here: NO and -4.
  QB_NODISCARD bool openURLWithOptions(KRURLRef url, KRDictionaryRef options, kr::Ref<const RZError>* error) const;
  bool openURLWithOptions(KRURLRef url, KRDictionaryRef options) const { return openURLWithOptions(url, options, nullptr); }
  bool openURL(KRURLRef url) const { return openURLWithOptions(url, nullptr); }
  // The options with "QBOpenSensitiveURLOption" set, opened as above.
  QB_NODISCARD bool openSensitiveURLWithOptions(KRURLRef url, KRDictionaryRef options, kr::Ref<const RZError>* error) const;
  bool openSensitiveURLWithOptions(KRURLRef url, KRDictionaryRef options) const {
    return openSensitiveURLWithOptions(url, options, nullptr);
  }

  // ---- Applications ----
  // A nil identifier is a programming error; the completion (when given)
  // gets NO and -4 at once.
  void openApplicationWithBundleIdentifier(KRStringRef bundleIdentifier, const _QBOpenConfiguration* configuration,
                                           const OpenCompletion& completion) const;
  void openApplicationWithBundleIdentifierUsingConfiguration(KRStringRef bundleIdentifier,
                                                             const _QBOpenConfiguration* configuration,
                                                             const OpenCompletion& completion) const {
    openApplicationWithBundleIdentifier(bundleIdentifier, configuration, completion);
  }
  bool openApplicationWithBundleID(KRStringRef) const noexcept { return false; }

  // ---- User activities ----
  void openUserActivity(RZUserActivity* activity, const QBApplicationProxy* application, KRDictionaryRef options,
                        const OpenCompletion& completion) const;
  void openUserActivity(RZUserActivity* activity, const QBApplicationProxy* application,
                        const OpenCompletion& completion) const {
    openUserActivity(activity, application, nullptr, completion);
  }
  // The activity and the record are required.
  void openUserActivityUsingApplicationRecord(RZUserActivity* activity, const QBApplicationRecord* record,
                                              const _QBOpenConfiguration* configuration,
                                              const OpenCompletion& completion) const;
  // The UUID, the type and the record are required.
  void openUserActivityWithUUID(KRUUIDRef uuid, KRStringRef activityType, const QBApplicationRecord* record,
                                const _QBOpenConfiguration* configuration, const OpenCompletion& completion) const;
  // What the forms above end in; the options are not used.
  void _openUserActivity(RZUserActivity* activity, KRUUIDRef uuid, KRStringRef activityTypeForUUID,
                         const QBApplicationProxy* application, KRDictionaryRef options,
                         const OpenCompletion& completion) const;
  // The serial queue the activity opens run on, made on first use.
  static const dispatch::Queue& userActivityQueue();

  // ---- Document operations: nil on this platform ----
  using Operation = kr::Ref<const RZObject>;
  Operation operationToOpenResource(KRURLRef resource, KRStringRef application, KRStringRef uniqueDocumentIdentifier,
                                    bool isContentManaged, const void* sourceAuditToken, KRDictionaryRef userInfo,
                                    KRDictionaryRef options, const void* delegate) const;
  Operation operationToOpenResource(KRURLRef resource, KRStringRef application, bool sourceIsManaged,
                                    KRDictionaryRef userInfo, KRDictionaryRef options, const void* delegate) const {
    return operationToOpenResource(resource, application, nullptr, sourceIsManaged, nullptr, userInfo, options,
                                   delegate);
  }
  Operation operationToOpenResource(KRURLRef resource, KRStringRef application, bool sourceIsManaged,
                                    KRDictionaryRef userInfo, const void* delegate) const {
    return operationToOpenResource(resource, application, sourceIsManaged, userInfo, nullptr, delegate);
  }
  Operation operationToOpenResource(KRURLRef resource, KRStringRef application, KRDictionaryRef userInfo,
                                    const void* delegate) const {
    return operationToOpenResource(resource, application, false, userInfo, delegate);
  }
  Operation operationToOpenResource(KRURLRef resource, KRStringRef application, KRDictionaryRef userInfo) const {
    return operationToOpenResource(resource, application, userInfo, nullptr);
  }

  // ---- Failure report ----
  // Logs the failure and asks the open service to present the restoration
  // prompt; returns at once (the reply is only logged).
  void _QBFailedToOpenURL(KRURLRef url, KRURLRef bundleURL) const;
};

// Opening an application by bundle identifier (see
// openApplicationWithBundleIdentifier).
QB_EXPORT void _QBCommonOpenApplicationWithBundleIdentifier(const QBApplicationWorkspaceOpen* workspace,
                                                            KRStringRef bundleIdentifier,
                                                            const _QBOpenConfiguration* configuration,
                                                            const QBApplicationWorkspaceOpen::OpenCompletion& completion);
