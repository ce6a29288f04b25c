// QBRemoteOpenCall.h — an open request carried out by the UI agent for the
// calling process: the call's two class tests, the client side (the inputs,
// command 3 to the agent, the outputs back) and the agent side (the checks of
// the peer, the local open under the peer's token, deferred launches).
//
// Command 3: {"cmd": 3, "call": the secure keyed archive of the whole call};
// reply {"success": bool, "error": archived error (on failure) or "outputs":
// archived _QBRemoteOpenCallOutputs (on success)}. A message that holds "cmd"
// alone is the template-application actions request, answered "success"
// false here until that service exists.
//
// The agent refuses (-54) a peer that may not open (its sandbox lacks
// "qbopen" and it lacks the other-sessions entitlement) and a peer of
// another effective user unless it holds
// "com.orvane.private.quaybell.allowedtolaunchinothersessions". The launcher
// options' platform and SDK version are the agent's own findings for the
// peer, never the archive's. The client waits for the reply without a time
// limit; the agent's exit ends the wait with -10822.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "DWQ/DWQBase.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/open/QBRemoteOpenCallRecords.h"
#include "System/AuditToken.h"

class QB_EXPORT _QBRemoteOpenCall final : public RZObject {
  RZ_DECLARE_CLASS(_QBRemoteOpenCall);

  // This process may carry an open out itself / may hand one to the agent.
  static bool canInvokeLocally();
  static bool canInvokeRemotely();

  // Empty inputs and outputs; the process's agent connection, or `connection`
  // (retained; never archived).
  static kr::Ref<_QBRemoteOpenCall> init();
  static kr::Ref<_QBRemoteOpenCall> initWithDWQConnection(dwq_connection_t connection);

  // ---- Client side, in calling order
  void setInURLs(KRArrayRef urls);
  void setInRoleMask(uint32_t roleMask) { inputs_->inRoleMask = roleMask; }
  void setInOVParam(const OVKeyDesc* param);                          // null clears
  void setInAppParams(const QBApplicationParameters_V1* params, bool inheritEnvironment);  // null clears
  void setInAnnotations(const OVDesc* annotations);                   // null clears
  void setInOptions2(const _QBOpen2Options* options);                 // a copy; null clears
  void setInPSNCount(uint64_t count) { inputs_->inPSNCount = count; }
  void setInLauncherOptions(const _QBLauncherOptions* launcherOptions);  // a copy
  // Sends the call and waits for the agent's answer. *error is written only
  // when the answer is false.
  QB_NODISCARD bool invokeWithError(kr::Ref<const RZError>* error);
  // At most inPSNCount serial numbers into the buffer (none for null).
  void getOutPSNs(QBLaunchPSN* buffer) const;
  // The application URL (borrowed, possibly null); nothing for null.
  void getOutAppURL(KRURLRef* outURL) const;
  void getOutAppWasLaunched(uint8_t* outLaunched) const;

  // ---- Agent side (must run in the UI agent: an assertion failure elsewhere)
  // Decodes the message's call, runs it for the peer and replies on the
  // connection. Without a connection or a message nothing happens.
  static void invokeWithDWQConnectionObject(dwq_connection_t connection, dwq_object_t message);
  // Runs the decoded call for the connection's peer, now or, when its options
  // ask for a launch once the peer exits, then (answering true at once).
  QB_NODISCARD bool invokeWithDWQConnection(dwq_connection_t connection, kr::Ref<const RZError>* error);
  // The local open on the caller's behalf (runs anywhere; only in the agent
  // does it stamp the caller's token on the launcher options).
  QB_NODISCARD bool openLocallyFromCaller(const audit_token_t& caller, kr::Ref<const RZError>* error);

  _QBRemoteOpenCallInputs* inputs() const noexcept { return inputs_.get(); }
  _QBRemoteOpenCallOutputs* outputs() const noexcept { return outputs_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBRemoteOpenCall> initWithCoder(RZCoder& coder);
  static constexpr bool supportsSecureCoding() noexcept { return true; }
  KRStringRef copyDescription() const override;

 private:
  _QBRemoteOpenCall() noexcept;
  ~_QBRemoteOpenCall() override;

  dwq_connection_t connection_ = nullptr;
  kr::Ref<_QBRemoteOpenCallInputs> inputs_;
  kr::Ref<_QBRemoteOpenCallOutputs> outputs_;
};

QB_EXTERN_C_BEGIN

// The agent program's entry for every command-3 message, with the peer's
// connection; the reply goes out on the connection.
QB_EXPORT void _QBOpenCallInvokeWithDWQ(dwq_connection_t connection, dwq_object_t message);

QB_EXTERN_C_END
