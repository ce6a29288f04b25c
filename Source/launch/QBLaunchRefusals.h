// QBLaunchRefusals.h — the launch engine's ordered refusals: what may not or
// cannot run here is refused with its status and its "LAUNCH:" line, the
// first that applies winning; and the platform answers the refusals and the
// later admission steps ask, behind one seam.
#pragma once

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"

#include "Log/Log.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

class FSNode;
class _QBDatabase;

namespace Quaybell::Launch {

// What the refusals read of one launch (all borrowed).
struct AdmissionSubject {
  QBLaunchFlags flags = 0;  // the effective flags
  const FSNode* node = nullptr;
  KRStringRef nodePath = nullptr;
  // Built from the bundle data without stripping a wrapper's prefix.
  KRStringRef executablePath = nullptr;
  // Context and a nonzero unit: only then are the bundle-data checks made.
  bool hasUnit = false;
  _QBDatabase* db = nullptr;
  QBBundleID unit = 0;
  const QBBundleData* bundleData = nullptr;
  KRStringRef bundleIdentifier = nullptr;
  KRArrayRef requestedSlices = nullptr;  // QBSliceInfo values, or null
};

// The platform answers admission asks; tests replace them.
struct AdmissionServices {
  std::function<int32_t()> hostCPUType;
  std::function<bool()> translationAvailable;
  std::function<bool()> canLaunchManagedApplications;
  std::function<bool()> canLaunchContainerizedApplications;
  std::function<bool(_QBDatabase*, QBBundleID, const QBBundleData*)> meetsMinimumVersion;
  // The bundle identifier of a process writing the node (true with one).
  std::function<bool(const FSNode*, kr::Ref<KRStringRef>*)> writerBundleIdentifier;
  // The store agent is told (asynchronously) that its update blocked a launch.
  std::function<void(const FSNode*)> notifyStoreAgent;
  // Loads the Java runtime framework, asks whether a runtime is installed,
  // and asks for one to be installed for the application.
  std::function<bool()> loadJavaFramework;
  std::function<bool()> javaInstalled;
  std::function<void(const FSNode*)> requestJavaInstall;
  // The execution policy's preflight (0: may run).
  std::function<OSStatus(const QBBundleData*, const std::string& path)> preflight;
  // The execution policy is told the user meant to run an item (the
  // application's URL, then each document of the initial event).
  std::function<bool(KRTypeRef item, kr::Ref<const RZError>* error)> addUserIntent;
  // The items of an open-documents event's direct parameter; false with the
  // event library's status when it cannot be read (none here: -3296).
  std::function<bool(const void* event, std::vector<kr::Ref<KRTypeRef>>* items, OSStatus* status)> eventDocuments;
  // The feature flag "Taskmere"/"allow_halden_multi_instance" (default on).
  std::function<bool()> haldenMultiInstanceAllowed;
};

const AdmissionServices& admissionServices();
// Tests: members left empty take the platform's answers.
void setAdmissionServicesForTesting(AdmissionServices services);
// The platform's reading of an open-documents event's items, installed by
// the open core (which reaches the event library) when the library installs its bodies; until
// then, or with null, the answer is -3296.
using EventDocumentsReader = bool (*)(const void* event, std::vector<kr::Ref<KRTypeRef>>* items, OSStatus* status);
void setEventDocumentsReader(EventDocumentsReader reader);
bool eventDocumentsReaderInstalled() noexcept;

// The arguments a refusal's line names after its fixed text.
enum class RefusalLine : uint8_t {
  None,                  // no line here (the check logs its own, or none)
  NodeStatus,            // node URL, status
  IdentifierNodeStatus,  // bundle identifier, node URL, status
  IdentifierNodeStatusError,
  MinimumSystem,         // minimum version, its platform, current version, identifier, node URL, status
  ConditionalSystem,     // executable minimum version, current version, identifier, node URL, status
};

struct AdmissionRefusal;
// What a refusal's check sees; the check may make the error and, for a
// status of its own (a row's status 0), set `status`.
struct RefusalCheck {
  const AdmissionSubject& subject;
  const AdmissionServices& services;
  OSStatus status = 0;
  kr::Ref<const RZError> error;
};

// One row: which launches it concerns, the check, its status and its line.
struct AdmissionRefusal {
  enum Scope : uint8_t {
    Always,             // every launch (steps up to 6)
    WithUnit,           // context and unit given (the missing-data row)
    WithBundleData,     // context, unit and bundle data
    OwnExecutable,      // with bundle data whose executable is not substituted
  };
  const char* name;
  Scope scope;
  bool (*refuses)(RefusalCheck&);
  OSStatus status;  // 0: the check's own
  Log::Level level;
  const char* line;  // null: none
  RefusalLine arguments;
};

// The rows in their order.
std::span<const AdmissionRefusal> admissionRefusals();

// 0 when every row passes; else the first refusal's status, logged with its
// line, and its error (when one was made) in *outError.
QB_NODISCARD OSStatus applyAdmissionRefusals(const AdmissionSubject& subject, kr::Ref<const RZError>* outError);

}  // namespace Quaybell::Launch
