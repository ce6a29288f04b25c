// The contract records the wiring check looks at: every record of the
// library (base/QBContracts.h), each named once here. A record that is not
// listed is not checked; the wiring test compares this list with the
// records the tree declares.
#include "Quaybell/library/QBLibrary.h"

#include "Kelvane/KRString.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "base/QBASNRealHalves.h"
#include "base/QBBundleObjects.h"
#include "base/QBContracts.h"
#include "base/QBEligibility.h"
#include "base/QBQuellSel.h"
#include "daemon/QBDService.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSMimic.h"
#include "filesystem/FSNodeEventDescriptors.h"
#include "filesystem/FSNodeRunningProcess.h"
#include "launch/QBInitialEvent.h"
#include "launch/QBLaunchCompletion.h"
#include "launch/QBLaunchRefusals.h"
#include "launch/QBTemplateApplicationCall.h"
#include "launch/QBTemplateSignatureCheck.h"
#include "open/QBOpenRoutingCalls.h"
#include "registration/QBBundleRegistrationStatePrecondition.h"
#include "session/QBSessionSeams.h"
#include "daemon/QBDDeviceEncryptionService.h"
#include "daemon/QBDDeviceIdentifierService.h"
#include "daemon/QBDOpenService.h"
#include "daemon/QBDPluginManager.h"
#include "database/QBDReadServiceInterface.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyServiceInterface.h"
#include "binding/QBAgentServices.h"
#include "binding/QBBindingURLPropertyServices.h"
#include "binding/QBDefaultAppServerServices.h"
#include "binding/QBKindStringServices.h"
#include "binding/QBOpenWithMenuServices.h"
#include "bundlereading/QBRecordBuilderServices.h"
#include "bundlereading/QBRegistrationDataServices.h"
#include "daemon/QBDOpenServiceAnswers.h"
#include "launch/QBLaunchDisplayNameServices.h"
#include "open/QBAppLinkServices.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBURLOverrideAdditions.h"
#include "open/QBURLOverrideFunctions.h"
#include "open/QBURLOverrideLookup.h"
#include "records/QBApplicationProxyServices.h"
#include "records/QBExtensionRecordLookups.h"
#include "records/QBHookwellProxyServices.h"
#include "records/QBLaunchArchitectureServices.h"
#include "records/QBOpenServices.h"
#include "records/QBPasteboardServices.h"
#include "records/QBRecordFactories.h"
#include "records/QBTypeRecordServices.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBFindOrRegisterServices.h"
#include "registration/QBRegistrationBindingServices.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBInstallMachineryServices.h"
#include "tables/QBLocalizedStringServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRecordServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBURLPropertyServices.h"
#include "tables/QBVisualizerServices.h"
#include "types/JWNeighbourServices.h"
#include "urlproperties/QBDisplayNameSources.h"
#include "urlproperties/QBURLPropertyProvider.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The records whose set in force is kept by the layer below (hook slots and
// tables of calls) rather than in a Hooks record.
QB_CONTRACT(Quaybell::Database::SaveHooks, Quaybell::Database::saveHooks(), updateKernelPackageExtensions,
            saveHandlerPreferences);
// Each of these declarations gives the record's type, the expression that reaches the set in
// force, and the entries by name. The language offers the macro no way to find members by itself,
// so an entry added to the type has to be named here as well.
QB_CONTRACT(Quaybell::Database::CleaningHooks, Quaybell::Database::cleaningHooks(), resetContainerStates,
            registerBundlePath, registerFrameworkExtensionPoints, loadHandlerPreferences, registerCanonicalNames,
            updateDeveloperToolFlags, armSave, removeOldContainers, resetServerThroughDaemon, commitDatabase);
QB_CONTRACT(Quaybell::LocalDatabaseSource, Quaybell::localDatabaseSource(), copyLocalDatabase, setLocalDatabase);
QB_CONTRACT(Quaybell::URLPropertyCoding, Quaybell::urlPropertyCoding(), copyClasses, encode, decode);
QB_CONTRACT(Quaybell::BundleObjects, Quaybell::bundleObjects(), createUnique, identifier);
// The same four entries that installServerHooks fills in QBLibrary.cpp, as the last step of
// installAllBodies.
QB_CONTRACT(Quaybell::Daemon::ServerHooks, Quaybell::Daemon::serverHooks(), seedLocalDatabase,
            startTranslocationServer, beginProvidingVisualizationArchives, startAnalytics);
QB_CONTRACT(Quaybell::Launch::InitialEventCalls, Quaybell::Launch::installedInitialEventCalls(), classAndID, hintSync,
            hintAsync, duplicate, setAddress, send, dispose, releasePort);
QB_CONTRACT(Quaybell::Launch::CompletionCalls, Quaybell::Launch::installedCompletionCalls(), addNodesToRecents,
            updateTrustExpiration, deleteSecureDirectory, waitForCheckIn);
// Once declared here, the record still needs its own line in records() below; the declaration
// alone does not put it in the list.
QB_CONTRACT(Quaybell::Open::RoutingCalls, Quaybell::Open::installedRoutingCalls(), optcEventHandler,
            optcSecurityHandler, annotateAndSendWithOptions, dataForUserActivity, addQuarantineItemSandboxExtensions,
            restoreApplicationType, launch, environmentEntryPermitted, openStuffWithPreSanitizedURLs,
            openURLsWithRoleCommonLegacy, openApplicationCommon, createAppNode, findRunningEquivalent,
            tryUniversalLinkForURL, copyURLOverrideForURL, genericReadMeNodeForBundle, addHandlerToOpenState,
            findHandler, launcherNeedsErrorHandler, resolveDocumentConflicts, canSandboxedApplicationSendEvent,
            targetCheck, createErrorDict, errorDictPost, open2SetDiagnostics, open2AppendDiagnostics, createAnnotations,
            remoteOpenCanInvokeLocally, remoteOpenCanInvokeRemotely, remoteOpenCall, errorStatusIsDisplayedToUser,
            errorDictAddItem, postOpenErrorIfPresentable, handlePasteboardItems, generateAnnotations, mergeAnnotation,
            createURLOpenEvent, quarantineMsgSetRiskCategory, quarantineMsgSetAllowUnsigned,
            quarantineMsgSetItemPathArray, addNodesToRecentsAfterOpening, nodeRiskLevel);

namespace {

// One listed seam in a form that suits hook records, service tables and single functions alike.
// Both members are functions, not stored results: they are asked again on each call, so the answer
// shows what is installed at that moment and not what was installed when the list was made.
struct ListedRecord {
  std::function<std::string()> name;
  std::function<std::vector<std::string>()> absent;  // "<record>.<entry>"
};

// For a record declared with QB_CONTRACT. Name and absent entries both come from what is known of
// the type T, so nothing has to be captured.
template <class T>
ListedRecord record() {
  return {[] { return std::string(Quaybell::Contracts::Fields<T>::name); }, &Quaybell::Contracts::absentEntriesOf<T>};
}

// A daemon service's table: a request declared without a handler is an entry
// at its absent body too ("<service>.<selector>").
template <class Service>
ListedRecord table(Quaybell::ServiceTable<Service>& (*get)()) {
  // Only the getter's address is captured. The table itself is fetched each time the name or the
  // absent entries are asked for, so making the list does not touch any table.
  return {[get] { return get().serviceName(); },
          [get] {
            // One entry for each selector without a handler. A service "S" whose selectors "a" and
            // "b" have none gives "S.a" and "S.b"; a table with all its handlers gives an empty
            // list.
            std::vector<std::string> absent;
            for (const std::string& selector : get().selectorsWithoutHandler())
              absent.push_back(get().serviceName() + "." + selector);
            return absent;
          }};
}

// A seam that holds one body: "<name>" while none is installed.
ListedRecord single(const char* name, bool (*installed)()) {
  // The pointer is captured and not the text, so the name must live as long as the list does; the
  // callers pass string literals. The seam has no entries of its own, so its bare name stands for
  // the one thing that can be absent.
  return {[name] { return std::string(name); },
          [name, installed] { return installed() ? std::vector<std::string>{} : std::vector<std::string>{name}; }};
}

// Made on the first call and never destroyed, so it can still be read while the process is
// shutting down. The order of the lines carries no meaning, because both readers sort what they
// collect. A record listed twice would show up twice, since neither of them removes duplicates.
const std::vector<ListedRecord>& records() {
  static const auto* all = new std::vector<ListedRecord>{
    table(&Quaybell::MapDB::readServiceTable),
    table(&Quaybell::MapDB::blockingFetchTable),
    table(&Quaybell::ModifyDB::modifyServiceTable),
    table(&Quaybell::Registration::trustedSignatureTable),
    table(&Quaybell::DeviceEncryption::deviceEncryptionTable),
    table(&Quaybell::Daemon::pluginServiceTable),
    table(&Quaybell::DeviceIdentifier::deviceIdentifierTable),
    table(&Quaybell::Daemon::openServiceTable),
    {[] { return std::string("ServiceStarters"); },
     [] {
       // One listed record stands for the starters of all daemon services. Each service without a
       // starter becomes its own entry, "ServiceStarters." followed by the service's name.
       std::vector<std::string> absent;
       for (const std::string& service : Quaybell::Daemon::servicesWithoutStarter())
         absent.push_back("ServiceStarters." + service);
       return absent;
     }},
    single("BindableGenerationGetters", [] { return Quaybell::Database::bindableGenerationGettersInstalled(); }),
    single("ApplicationInformationItemReader", [] { return Quaybell::applicationInformationItemReaderInstalled(); }),
    single("OrvaneEventDescriptorCopier", [] { return Quaybell::orvaneEventDescriptorCopier() != nullptr; }),
    single("SystemLevelOPTCHandlerInstaller",
           [] { return Quaybell::Session::systemLevelOPTCHandlerInstallerInstalled(); }),
    single("ASNRealHalvesResolver", [] { return Quaybell::asnRealHalvesResolverInstalled(); }),
    single("DaemonDirectoryAsker", [] { return Quaybell::QuellSel::daemonDirectoryAskerInstalled(); }),
    single("ClientDomainEvaluatorMaker",
           [] { return Quaybell::DomainEvaluators::clientDomainEvaluatorMakerInstalled(); }),
    single("EventDocumentsReader", [] { return Quaybell::Launch::eventDocumentsReaderInstalled(); }),
    single("TemplateApplicationCall", [] { return Quaybell::Launch::templateApplicationCallInstalled(); }),
    single("TemplateSignatureCheck", [] { return Quaybell::Launch::templateSignatureCheckInstalled(); }),
    single("ApplicationLookup", [] { return Quaybell::Registration::applicationLookupInstalled(); }),
    record<Quaybell::Database::SaveHooks>(),
    record<Quaybell::Database::CleaningHooks>(),
    record<Quaybell::LocalDatabaseSource>(),
    record<Quaybell::URLPropertyCoding>(),
    record<Quaybell::BundleObjects>(),
    record<Quaybell::Daemon::ServerHooks>(),
    record<Quaybell::Launch::InitialEventCalls>(),
    record<Quaybell::Launch::CompletionCalls>(),
    record<Quaybell::Open::RoutingCalls>(),
    record<Quaybell::AgentServices>(),
    record<Quaybell::BindingURLPropertyServices>(),
    record<Quaybell::DefaultAppServerServices>(),
    record<Quaybell::KindStringServices>(),
    record<Quaybell::OpenWithMenuServices>(),
    record<Quaybell::RecordBuilderServices>(),
    record<Quaybell::RegistrationDataServices>(),
    record<Quaybell::Daemon::OpenServiceAnswers>(),
    record<Quaybell::LaunchDisplayNameServices>(),
    record<Quaybell::AppLinkServices>(),
    record<Quaybell::URLOverrides::ApplicationAvailability>(),
    record<Quaybell::URLOverrides::QuilleryApplications>(),
    record<Quaybell::URLOverrides::NimbrelHostSources>(),
    record<Quaybell::URLOverrides::OverrideRequest>(),
    record<Quaybell::ApplicationProxyServices>(),
    record<Quaybell::ExtensionRecordLookups>(),
    record<Quaybell::HookwellProxyServices>(),
    record<Quaybell::LaunchArchitectureServices>(),
    record<Quaybell::OpenServices>(),
    record<Quaybell::PasteboardServices>(),
    record<Quaybell::RecordFactories>(),
    record<Quaybell::TypeRecordServices>(),
    record<Quaybell::BundleReadingServices>(),
    record<Quaybell::FindOrRegisterServices>(),
    record<Quaybell::RegistrationBindingServices>(),
    record<Quaybell::RegistrationSecurityServices>(),
    record<Quaybell::BindingServices>(),
    record<Quaybell::BundleLookupServices>(),
    record<Quaybell::BundleViabilityServices>(),
    record<Quaybell::DaemonServices>(),
    record<Quaybell::IconServices>(),
    record<Quaybell::InstallMachineryServices>(),
    record<Quaybell::LocalizedStringServices>(),
    record<Quaybell::PluginServices>(),
    record<Quaybell::RecordServices>(),
    record<Quaybell::RegistrationServices>(),
    record<Quaybell::SecurityServices>(),
    record<Quaybell::SettingsServices>(),
    record<Quaybell::TypeServices>(),
    record<Quaybell::URLPropertyServices>(),
    record<Quaybell::VisualizerServices>(),
    record<Quaybell::NeighbourServices>(),
    record<Quaybell::DisplayNameLocalizer>(),
    record<Quaybell::URLPropertyIconServices>(),
  };
  return *all;
}

// "Quaybell::" is the same for every record; the names read better without it.
std::string shortName(std::string name) {
  // Only a leading prefix is cut: "Quaybell::Open::RoutingCalls.launch" becomes
  // "Open::RoutingCalls.launch", while "ServiceStarters" stays as it is. A name shorter than the
  // prefix simply compares unequal, so it needs no length check.
  constexpr std::string_view prefix = "Quaybell::";
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name;
}

// Turns the texts into an array object in the same order. No texts give an empty array, not null,
// so callers can tell "nothing absent" by the count.
kr::Ref<KRArrayRef> arrayOf(const std::vector<std::string>& texts) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& text : texts) {
    // The local reference ends with each pass of the loop. From then on the string lives by the
    // reference the array holds, which is why the array is made with the type callbacks.
    kr::Ref<KRStringRef> string = kr::adopt(KRStringCreateWithCString(nullptr, text.c_str(), kKRStringEncodingUTF8));
    KRArrayAppendValue(array.get(), string.get());
  }
  // Takes a new reference under the immutable type while the mutable one is let go at the end of
  // the function. One reference is left, and it belongs to the result.
  return kr::Ref<KRArrayRef>(array.get());
}

// Asks each listed record in turn and gathers the answers under their short names. An empty result
// means that each listed seam is filled and the URL property provider is registered.
std::vector<std::string> absentEntries() {
  std::vector<std::string> absent;
  for (const ListedRecord& listed : records())
    for (const std::string& entry : listed.absent()) absent.push_back(shortName(entry));
  // The provider is registered and not installed through a record, so it is asked about
  // separately. Its name can therefore appear among the absent entries although recordNames() does
  // not give it.
  if (!Quaybell::URLPropertyProvider::isRegistered()) absent.push_back("URLPropertyProvider");
  // Sorted after the prefix is cut, so the order is that of the names as shown and does not change
  // when lines of records() are moved.
  std::sort(absent.begin(), absent.end());
  return absent;
}

// One name for each listed record, whether its entries are filled or not. This is the side that
// can be compared with the declarations in the tree, while absentEntries() tells what is still
// missing.
std::vector<std::string> recordNames() {
  std::vector<std::string> names;
  for (const ListedRecord& listed : records()) names.push_back(shortName(listed.name()));
  std::sort(names.begin(), names.end());
  return names;
}

// Prints one entry a line, and nothing at all for an empty list. The single flush at the end puts
// the lines out even when stdout is a pipe and the process ends without the usual clean-up.
void printLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// leak() gives the reference up to the caller, who has to release the array. The list is worked
// out afresh on each call, so a call made before the bodies are installed shows more entries than
// one made afterwards.
KRArrayRef _QBCopyAbsentContractEntries(void) { return arrayOf(absentEntries()).leak(); }

// Owned by the caller in the same way as the absent entries.
KRArrayRef _QBCopyContractRecordNames(void) { return arrayOf(recordNames()).leak(); }

// The same sorted entries as _QBCopyAbsentContractEntries, written to stdout, with no object for
// the caller to release.
void _QBPrintAbsentContractEntries(void) { printLines(absentEntries()); }

void _QBPrintContractRecordNames(void) { printLines(recordNames()); }
