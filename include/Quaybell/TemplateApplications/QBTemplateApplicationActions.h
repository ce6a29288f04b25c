// QBTemplateApplicationActions.h — the UI agent's template-application
// actions service: one shared anonymous listener, one actions manager per
// accepted connection, and the seven operations of the creation interface
// (create, update, finalize, validate, delete, list, get information), served
// for callers that may not do them themselves.
//
// Who may do what:
// - The listener admits a peer holding the creation entitlement, or this
//   process itself; it refuses (and logs) every other peer.
// - Create, finalize and update run only where the caller may write: the
//   caller has this process's effective user (or is root), and its sandbox
//   allows "file-write-data" on the bundle (for create, on the folder it is
//   made in; for a bundle that this system protects after a finalize, on the
//   folder that holds it, since the protection is the template's own and an
//   update lifts it). Otherwise status -54.
// - Finalize and update also need the caller's team (override rule) to be the
//   bundle's recorded creator team, else -54.
// - List and delete need the override entitlement, else -10421.
//
// Replies: list is a streamed reply (RZDWQReply::part): one part per record,
// then the empty end; every other operation replies once. Validate answers
// (none, NO, -4): it has no effect here. An operation that failed without an
// error object of its own carries -10421.
//
// Threads: operations run on their connection's queue; the listener and the
// interface are made once per process under once-only guards.
#pragma once

#include "DWQ/DWQBase.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/TemplateApplications/QBTemplateApplication.h"

#include <mutex>
#include <optional>
#include <string>

QB_EXTERN_C_BEGIN
// "com.orvane.private.quaybell.templateapp.creation"
QB_EXPORT extern const KRStringRef kQBClientAllowedToCreateOrUpdateTemplateApplicationsEntitlement;

// The UI agent's answer to the endpoint request (a message of "cmd" 3
// alone): "success" true and "connectionendpoint" for an entitled peer;
// "success" false for any other, so that the peer fails at once.
QB_EXPORT void _QBTemplateApplicationCallInvokeWithDWQ(dwq_connection_t connection, dwq_object_t message);
QB_EXTERN_C_END

// The selectors of the creation interface "QBTemplateApplicationCreationInterface".
inline constexpr const char* kQBTemplateCreateSelector =
    "doCreateTemplateApplication:displayName:bundleIDPrefix:proxyHostBundleIdentifier:infoPListKeys:arguments:options:"
    "withBlock:";
inline constexpr const char* kQBTemplateUpdateSelector =
    "doUpdateTempateApplication:displayName:arguments:additionalInfoPListItems:options:withBlock:";
inline constexpr const char* kQBTemplateFinalizeSelector = "doFinalizeTemplateApplication:options:withBlock:";
inline constexpr const char* kQBTemplateValidateSelector = "doValidateTemplateApplication:options:withBlock:";
inline constexpr const char* kQBTemplateDeleteSelector = "doDeleteApplicationInformation:options:withBlock:";
inline constexpr const char* kQBTemplateListSelector = "doListApplications:withBlock:";
inline constexpr const char* kQBTemplateGetInformationSelector = "doGetApplicationInformation:options:withBlock:";

// The creation interface, made once per process and shared by the service
// (its handlers) and its clients (their remote interface).
QB_EXPORT const RZDWQInterface* _QBGetQBTemplateApplicationCreationInterface();

class QB_EXPORT _QBTemplateApplicationActionsManagerListener final : public RZObject {
  RZ_DECLARE_CLASS(_QBTemplateApplicationActionsManagerListener);

  // Made and activated on first use; lives as long as the process.
  static _QBTemplateApplicationActionsManagerListener* sharedListener();
  kr::Ref<const RZDWQListenerEndpoint> endpoint() const;
  // The raw endpoint inside endpoint() (borrowed: valid until invalidate),
  // or null.
  dwq_endpoint_t dwqendpoint() const;
  void invalidate();
  // The listener's delegate method.
  bool shouldAcceptNewConnection(RZDWQListener* listener, RZDWQConnection* connection);

 private:
  _QBTemplateApplicationActionsManagerListener() noexcept = default;
  kr::Ref<RZDWQListener> listener_;
  mutable std::mutex lock_;  // guards endpoint_; nothing nests inside
  kr::Ref<const RZDWQListenerEndpoint> endpoint_;  // made once; none after invalidate
};

class QB_EXPORT _QBTemplateApplicationActionsManager final : public RZObject {
  RZ_DECLARE_CLASS(_QBTemplateApplicationActionsManager);

  // A new manager exported on the connection with the creation interface.
  static kr::Ref<_QBTemplateApplicationActionsManager> templateActionManagerForConnection(RZDWQConnection* connection);
  // A connection to a private listener of its own serving a new manager;
  // none when the token's process lacks the creation entitlement. The raw
  // endpoint of the listener goes to *endpoint when asked.
  static kr::Ref<RZDWQConnection> createTemplateActionsManagerListeningConnection(
      const audit_token_t* token, kr::Ref<const RZDWQListenerEndpoint>* endpoint);
  // The client connection (templateApplicationDWQManagerConnection).
  static kr::Ref<RZDWQConnection> connectionToVXUI(KRDictionaryRef options);

  kr::Ref<RZDWQConnection> connection() const;
  audit_token_t auditToken() const { return auditToken_; }
  bool allowedToCreateTemplateApplication() const;
  bool allowedToUpdateTemplateApplication() const;
  bool allowedToListApplications() const;
  bool allowedToModifyDataVaultItems() const;
  void invalidate();

  // The seven operations; each does nothing without a reply.
  void doCreateTemplateApplication(KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix,
                                   KRStringRef proxyHostBundleIdentifier, KRDictionaryRef infoPListKeys,
                                   KRArrayRef arguments, KRDictionaryRef options, RZDWQReply reply) const;
  void doUpdateTempateApplication(KRURLRef url, KRStringRef displayName, KRArrayRef arguments,
                                  KRDictionaryRef additionalInfoPListItems, KRDictionaryRef options,
                                  RZDWQReply reply) const;
  void doFinalizeTemplateApplication(KRURLRef url, KRDictionaryRef options, RZDWQReply reply) const;
  void doValidateTemplateApplication(KRURLRef url, KRDictionaryRef options, RZDWQReply reply) const;
  void doDeleteApplicationInformation(KRUUIDRef uuid, KRDictionaryRef options, RZDWQReply reply) const;
  void doListApplications(KRDictionaryRef options, RZDWQReply reply) const;
  void doGetApplicationInformation(KRUUIDRef uuid, KRDictionaryRef options, RZDWQReply reply) const;

  ~_QBTemplateApplicationActionsManager() override;

 private:
  _QBTemplateApplicationActionsManager() noexcept = default;
  struct State;
  std::shared_ptr<State> state_;
  audit_token_t auditToken_{};
};

// The text description of an IPC object, or "-" when there is none.
QB_EXPORT std::string dwqDescription(dwq_object_t object);
