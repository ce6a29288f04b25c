// Taskmere.h — the classes of the process-lifecycle service (WQF…): process
// identities, launch contexts, launch requests, domain attributes, the
// handle of a launched process and its assertion.
//
// The service lives in a framework of its own,
// "<root>/System/Library/PrivateFrameworks/TaskmereServices.framework/TaskmereServices",
// which its callers open at run time; nothing links it. This header is what
// both sides agree on:
// - every object is made by the framework, through the class object that it
//   exports under the class's name ("WQFProcessIdentity", "WQFLaunchContext",
//   "WQFLaunchRequest", "WQFDomainAttribute"; see the *Class interfaces), and
//   the request-error domain under "WQFRequestErrorDomain" (a KRStringRef);
// - the identity, attribute and context are plain values whose members are
//   defined here, so a caller reads and sets them without the framework;
// - a request's execute() and the handle's and assertion's work are virtual:
//   their code is the framework's.
//
// Objects are core objects (RZObject): reference counted, immutable once
// handed out except the context, which one caller fills on one thread before
// making a request of it. Executing a request blocks its caller until the
// process exists (and, for a stopped start, is stopped) or the launch failed.
#pragma once

#include <sys/types.h>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "System/AuditToken.h"

#include <cstdint>
#include <optional>

// The request-error codes (domain "WQFRequestErrorDomain"). The underlying
// error of a failure is of the POSIX domain: 4 for an interrupted spawn, 80
// for an image of a format this machine cannot run, else the platform's
// errno number.
enum : int64_t {
  kWQFRequestErrorNone = 0,
  kWQFRequestErrorInvalidParameters = 1,
  kWQFRequestErrorAlreadyRunning = 2,
  kWQFRequestErrorDenied = 4,
  kWQFRequestErrorFailed = 5,
  kWQFRequestErrorLaunchPrevented = 7,
};

// Bits of the context's spawn-flag word.
enum : int32_t {
  kWQFSpawnFlagStartStopped = 0x1,
  kWQFSpawnFlagDisableAddressRandomization = 0x8,
};
// The execution-option bit that disables pointer authentication (recorded;
// this machine has none).
enum : uint32_t { kWQFExecutionOptionDisablePointerAuthentication = 8 };

// Under which identity a process runs: one derived from an application's
// registered identity, or an unbundled one named by a job label.
class WQFProcessIdentity : public RZObject {
 public:
  bool isUnbundled() const noexcept { return unbundled_; }
  // The job label of an unbundled identity; null for a record-based one.
  KRStringRef jobLabel() const noexcept { return jobLabel_.get(); }
  // Whether the identity names a job the service keeps for the application
  // across launches (a record-based identity); such a launch can be retried
  // under an unbundled identity.
  bool hasConsistentHovendJob() const noexcept { return !unbundled_; }

 protected:
  WQFProcessIdentity(bool unbundled, kr::Ref<KRStringRef> jobLabel) noexcept
      : unbundled_(unbundled), jobLabel_(std::move(jobLabel)) {}

 private:
  bool unbundled_;
  kr::Ref<KRStringRef> jobLabel_;
};

// A (domain, name) pair that the service attaches to a launch: the role.
class WQFDomainAttribute : public RZObject {
 public:
  KRStringRef domain() const noexcept { return domain_.get(); }
  KRStringRef name() const noexcept { return name_.get(); }

 protected:
  WQFDomainAttribute(kr::Ref<KRStringRef> domain, kr::Ref<KRStringRef> name) noexcept
      : domain_(std::move(domain)), name_(std::move(name)) {}

 private:
  kr::Ref<KRStringRef> domain_;
  kr::Ref<KRStringRef> name_;
};

// What to launch and how. Every property starts unset (null, 0 or none).
class WQFLaunchContext : public RZObject {
 public:
  const WQFProcessIdentity* identity() const noexcept { return identity_.get(); }

  KRStringRef explanation() const noexcept { return explanation_.get(); }
  void setExplanation(KRStringRef v) { explanation_ = kr::Ref<KRStringRef>(v); }
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  void setBundleIdentifier(KRStringRef v) { bundleIdentifier_ = kr::Ref<KRStringRef>(v); }
  // The arguments after the program name (strings).
  KRArrayRef arguments() const noexcept { return arguments_.get(); }
  void setArguments(KRArrayRef v) { arguments_ = kr::Ref<KRArrayRef>(v); }
  KRStringRef executablePath() const noexcept { return executablePath_.get(); }
  void setExecutablePath(KRStringRef v) { executablePath_ = kr::Ref<KRStringRef>(v); }
  int32_t qbSpawnFlags() const noexcept { return qbSpawnFlags_; }
  void setQbSpawnFlags(int32_t v) noexcept { qbSpawnFlags_ = v; }
  // Name → value strings; the process gets exactly these variables.
  KRDictionaryRef environment() const noexcept { return environment_.get(); }
  void setEnvironment(KRDictionaryRef v) { environment_ = kr::Ref<KRDictionaryRef>(v); }
  // CPU types and subtypes (numbers) in order of preference.
  KRArrayRef qbBinpref() const noexcept { return qbBinpref_.get(); }
  void setQbBinpref(KRArrayRef v) { qbBinpref_ = kr::Ref<KRArrayRef>(v); }
  KRArrayRef qbBinprefSubtype() const noexcept { return qbBinprefSubtype_.get(); }
  void setQbBinprefSubtype(KRArrayRef v) { qbBinprefSubtype_ = kr::Ref<KRArrayRef>(v); }
  std::optional<int32_t> qbPersona() const noexcept { return qbPersona_; }
  void setQbPersona(int32_t v) noexcept { qbPersona_ = v; }
  KRStringRef beforeTranslocationBundlePath() const noexcept { return beforeTranslocationBundlePath_.get(); }
  void setBeforeTranslocationBundlePath(KRStringRef v) { beforeTranslocationBundlePath_ = kr::Ref<KRStringRef>(v); }
  // Standard streams; unset ones are /dev/null.
  KRStringRef standardInPath() const noexcept { return standardInPath_.get(); }
  void setStandardInPath(KRStringRef v) { standardInPath_ = kr::Ref<KRStringRef>(v); }
  KRStringRef standardOutputPath() const noexcept { return standardOutputPath_.get(); }
  void setStandardOutputPath(KRStringRef v) { standardOutputPath_ = kr::Ref<KRStringRef>(v); }
  KRStringRef standardErrorPath() const noexcept { return standardErrorPath_.get(); }
  void setStandardErrorPath(KRStringRef v) { standardErrorPath_ = kr::Ref<KRStringRef>(v); }
  // WQFDomainAttribute objects.
  KRArrayRef attributes() const noexcept { return attributes_.get(); }
  void setAttributes(KRArrayRef v) { attributes_ = kr::Ref<KRArrayRef>(v); }
  // {"cdhash": {"$in": [data, …]}} and keys of the caller's: the process
  // starts only when its executable's code-directory hash is one of the
  // data; other keys are kept but not enforced here.
  KRDictionaryRef spawnConstraint() const noexcept { return spawnConstraint_.get(); }
  void setSpawnConstraint(KRDictionaryRef v) { spawnConstraint_ = kr::Ref<KRDictionaryRef>(v); }
  uint32_t executionOptions() const noexcept { return executionOptions_; }
  void setExecutionOptions(uint32_t v) noexcept { executionOptions_ = v; }

 protected:
  explicit WQFLaunchContext(const WQFProcessIdentity* identity) noexcept
      : identity_(kr::Ref<const WQFProcessIdentity>(identity)) {}

 private:
  kr::Ref<const WQFProcessIdentity> identity_;
  kr::Ref<KRStringRef> explanation_, bundleIdentifier_, executablePath_, beforeTranslocationBundlePath_;
  kr::Ref<KRStringRef> standardInPath_, standardOutputPath_, standardErrorPath_;
  kr::Ref<KRArrayRef> arguments_, qbBinpref_, qbBinprefSubtype_, attributes_;
  kr::Ref<KRDictionaryRef> environment_, spawnConstraint_;
  int32_t qbSpawnFlags_ = 0;
  std::optional<int32_t> qbPersona_;
  uint32_t executionOptions_ = 0;
};

// A launched process. The handle keeps a pidfd of it for its own life; the
// service reaps the process when it exits, so nobody else waits for it.
class WQFProcessHandle : public RZObject {
 public:
  virtual pid_t pid() const noexcept = 0;
  virtual audit_token_t auditToken() const noexcept = 0;
  // The pidfd (borrowed; valid while the handle lives): it turns readable
  // when the process exits, and signals sent through it reach this very
  // process.
  virtual int pidfd() const noexcept = 0;
  // Whether the process was left stopped just before its exec, because
  // tracing was refused (its /proc/<pid>/exe then names the launcher).
  virtual bool stoppedBeforeExec() const noexcept = 0;
};

// What keeps the service's interest in a launched process; the launcher
// invalidates it when it is done with the launch.
class WQFAssertion : public RZObject {
 public:
  virtual void invalidate() noexcept = 0;
  virtual bool isValid() const noexcept = 0;
};

class WQFLaunchRequest : public RZObject {
 public:
  // Starts the process of the context. True with a handle and an assertion
  // on success; false with an error of "WQFRequestErrorDomain" otherwise.
  // Any out-parameter may be null.
  virtual bool execute(kr::Ref<WQFProcessHandle>* outProcess, kr::Ref<WQFAssertion>* outAssertion,
                       kr::Ref<const RZError>* outError) const = 0;
};

// ---- The class objects the framework exports under the class names --------

class WQFProcessIdentityClass {
 public:
  // From an application's registered identity and record (the launch
  // library's objects, opaque here) and an optional UUID that makes the
  // identity unique; null when the service cannot derive one.
  virtual kr::Ref<WQFProcessIdentity> identityForQBApplicationIdentity(const RZObject* identity,
                                                                       const RZObject* record,
                                                                       KRUUIDRef uuid) const = 0;
  virtual kr::Ref<WQFProcessIdentity> identityForUnbundledHaldenApplicationJobLabel(KRStringRef label) const = 0;

 protected:
  ~WQFProcessIdentityClass() = default;
};

class WQFLaunchContextClass {
 public:
  virtual kr::Ref<WQFLaunchContext> contextWithIdentity(const WQFProcessIdentity* identity) const = 0;

 protected:
  ~WQFLaunchContextClass() = default;
};

class WQFLaunchRequestClass {
 public:
  virtual kr::Ref<WQFLaunchRequest> initWithContext(const WQFLaunchContext* context) const = 0;

 protected:
  ~WQFLaunchRequestClass() = default;
};

class WQFDomainAttributeClass {
 public:
  virtual kr::Ref<WQFDomainAttribute> attributeWithDomain(KRStringRef domain, KRStringRef name) const = 0;

 protected:
  ~WQFDomainAttributeClass() = default;
};

// The framework's path under the platform root.
inline constexpr const char kWQFTaskmereServicesPath[] =
    "/System/Library/PrivateFrameworks/TaskmereServices.framework/TaskmereServices";
