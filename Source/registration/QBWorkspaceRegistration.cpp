// The workspace's application and plug-in registrations for the install
// machinery's synchronisation.
#include "Quaybell/registration/QBWorkspaceRegistration.h"

#include <string>

#include "Kelvane/KRString.h"
#include "Log/CrashReport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "filesystem/FSNode.h"
#include "registration/QBGivenOrOpenedContext.h"
#include "registration/QBInstallResultValues.h"
#include "registration/QBRegistrationEntryPoints.h"

namespace {

// Registers an application described by an install dictionary, or a plug-in given by URL, in a
// context obtained for the call. Both functions make the file node first, then get the context,
// then pass the two to the registration, and a failure at any step is returned as a status. The
// application path also adjusts the caller's options and keeps a crash report message set while it
// registers.
constexpr uint32_t kWorkspaceRegistration = 0x2000010;
constexpr uint32_t kForce = 0x1;
constexpr uint32_t kNotForced = 0x40000000;
constexpr uint32_t kPluginRegistration = 0x2000000;

}  // namespace

OSStatus registerApplicationWithDictionary(KRDictionaryRef dictionary, uint32_t options) {
  KRStringRef path = Quaybell::Registration::stringValue(dictionary, "Path");
  if (!path) return kQBParamErr;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::alloc()->initWithPath(path, kFSNodeFlagIsDirectory, &error);
  if (!node) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBParamErr;
  Quaybell::Registration::GivenOrOpenedContext context(nullptr);
  if (const OSStatus status = context.status()) return status;
  options |= kWorkspaceRegistration;
  // Forcing is the default and the caller has to opt out: options of 0 become 0x2000011, while
  // 0x40000000 becomes 0x42000010.
  if (!(options & kNotForced)) options |= kForce;
  // A crash while registering names the bundle.
  using Quaybell::Registration::boolValue;
  KRStringRef identifier = Quaybell::Registration::stringValue(dictionary, "KRBundleIdentifier");
  // The parallel mark is tested first, so a dictionary with both marks is described as a parallel
  // placeholder.
  const std::string message = "Quaybell: registering " + std::string(kr::utf8(path)) +
                              (boolValue(dictionary, "IsParallelPlaceholder") ? " (parallel placeholder)"
                               : boolValue(dictionary, "IsPlaceholder")       ? " (placeholder)"
                                                                              : "") +
                              " for " + std::string(identifier ? kr::utf8(identifier) : "(none)");
  Log::setCrashReportMessage(message.c_str());
  QBBundleID unit = 0;
  const OSStatus status =
      _QBFindOrRegisterBundleNode(context.get(), node.get(), nullptr, options, dictionary, &unit, nullptr);
  // Cleared only if it is still the message set above, so one set in the meantime stays.
  if (Log::crashReportMessage() == message.c_str()) Log::setCrashReportMessage(nullptr);
  // The readers are waited for while message still exists; its text is freed on return.
  Log::waitForCrashReportReaders();
  return status;
}

OSStatus _QBRegisterPluginWithInfo(KRURLRef pluginURL, KRDictionaryRef installData) {
  kr::Ref<const RZError> error;
  // A null URL gives neither a node nor an error, and so ends in the parameter status.
  kr::Ref<FSNode> node = pluginURL ? FSNode::alloc()->initWithURL(pluginURL, 0, &error) : nullptr;
  if (!node) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBParamErr;
  Quaybell::Registration::GivenOrOpenedContext context(nullptr);
  if (const OSStatus status = context.status()) return status;
  if (_QBRegisterPluginNode(context.get(), node.get(), installData, kPluginRegistration, 0, &error)) return 0;
  // A refusal without an error still has to come back as a nonzero status.
  return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
}
