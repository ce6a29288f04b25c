// The asynchronous open functions: each request runs on the process's
// serial open queue (or on the caller's thread when synchronous), is turned
// into the open options and a version-1 parameter record, goes through the
// open routing (or the pasteboard opener), and ends in the caller's
// completion with the serial number, the launched flag and an error.
#include "open/QBOpenCompletionSupport.h"

#include <cassert>

#include "Dispatch/Semaphore.h"
#include "Kelvane/KRNumber.h"
#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "base/QBErrors.h"
#include "filesystem/FSNodeSupport.h"
#include "open/QBOpenRequestRouting.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBBodies.h"
#include "records/QBOpenServices.h"

// Five public functions check their input and pack it into a Request; openAsyncCommon picks the
// thread and openAsyncCommonDispatched does the work. Input refused by those checks never reaches
// the queue: its completion runs on the caller's thread before the function returns. The options
// dictionary is read back from the options object, which the Request keeps alive. The parameter
// record holds plain pointers into that dictionary and into locals, so these must last until the
// open call returns. The helpers treat a missing dictionary like an empty one.
#define QB_OPEN_KEY(name) const KRStringRef name = KRSTR(#name)
QB_OPEN_KEY(_kQBOpenOptionAllowLoginUIKey);
// The text differs from the constant's name, so the macro can't produce it. A caller that spells
// the key out must use this text.
const KRStringRef _kQBOpenOptionProhitLaunchingSelfKey = KRSTR("__kQBOpenOptionProhitLaunchingSelfKey");
QB_OPEN_KEY(_kQBOpenOptionDoNotAddSandboxAnnotationsKey);
QB_OPEN_KEY(_kQBOpenOptionAllowConflictResolutionUIKey);
QB_OPEN_KEY(_kQBOpenOptionPrintDocumentsKey);
QB_OPEN_KEY(_kQBOpenOptionEnableURLOverridesKey);
QB_OPEN_KEY(_kQBOpenOptionLaunchedByPersistenceKey);
QB_OPEN_KEY(_kQBOpenOptionHideKey);
QB_OPEN_KEY(_kQBOpenOptionHideOthersKey);
QB_OPEN_KEY(_kQBOpenOptionActivateKey);
QB_OPEN_KEY(_kQBOpenOptionStopProcessKey);
QB_OPEN_KEY(_kQBOpenOptionAddToRecentsKey);
// Here too the text isn't the constant's name and has to stay as written for dictionaries that
// already use it.
const KRStringRef _kQBOpenOptionRequireBundledExecutableKey = KRSTR("_kQBLaunchRequireBundledExecutableKey");
QB_OPEN_KEY(_kQBOpenOptionAllowUnsignedExecutableKey);
QB_OPEN_KEY(_kQBOpenOptionLaunchWithoutRestoringStateKey);
QB_OPEN_KEY(_kQBOpenOptionSynchronousKey);
QB_OPEN_KEY(_kQBOpenOptionEnvironmentVariablesKey);
QB_OPEN_KEY(_kQBOpenOptionArgumentsKey);
QB_OPEN_KEY(_kQBOpenOptionInitialOrvaneEventKey);
QB_OPEN_KEY(_kQBOpenOptionRolesMaskKey);
QB_OPEN_KEY(_kQBOpenOptionOVParamDescKey);
QB_OPEN_KEY(_kQBOpenOptionOVParamKeyKey);
QB_OPEN_KEY(_kQBOpenOptionAlwaysOpenPasteboardContentsKey);
QB_OPEN_KEY(_kQBOpenOptionLaunchIsUserActionKey);
#undef QB_OPEN_KEY

namespace {

using namespace Quaybell::Open;

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr int32_t kCPUTypeX86_64 = 0x1000007;
constexpr int32_t kCPUTypeARM64 = 0x100000C;
constexpr int32_t kCPUAny = -1;
// 50,000,000 nanoseconds, or 50 milliseconds.
constexpr int64_t kPasteboardWait = 50 * 1000 * 1000;  // nanoseconds

// One boolean option and the flags it adds for each of its two values. An option that is absent
// adds neither.
struct FlagRow {
  const KRStringRef* key;
  QBLaunchFlags ifTrue;
  QBLaunchFlags ifFalse;
};
// Rows with a value in the last column are for flags of opposite sense: a false activate option
// adds kQBLaunchNoActivation, and a true one adds nothing. Each row holds the key's address, so
// the key is read only when the table is walked, whatever the order in which constants of other
// files are set up.
const FlagRow kFlagTable[] = {
    {&_kQBOpenOptionAllowLoginUIKey, kQBLaunchAllowLoginUI, 0},
    {&_kQBOpenOptionProhitLaunchingSelfKey, kQBLaunchProbitSelf, 0},
    {&_kQBOpenOptionDoNotAddSandboxAnnotationsKey, kQBLaunchNoSandboxAnnotations, 0},
    {&_kQBOpenOptionAllowConflictResolutionUIKey, kQBLaunchAllowConflictResolutionUI, 0},
    {&_kQBOpenOptionPrintDocumentsKey, kQBLaunchPrintDocuments, 0},
    {&_kQBOpenOptionBackgroundLaunchKey, kQBLaunchBackground, 0},
    {&_kQBOpenOptionEnableURLOverridesKey, 0, kQBLaunchNoURLOverrides},
    {&_kQBOpenOptionLaunchedByPersistenceKey, kQBLaunchLaunchedByPersistence, 0},
    {&_kQBOpenOptionHideKey, kQBLaunchHide, 0},
    {&_kQBOpenOptionHideOthersKey, kQBLaunchHideOthers, 0},
    {&_kQBOpenOptionActivateKey, 0, kQBLaunchNoActivation},
    {&_kQBOpenOptionStopProcessKey, kQBLaunchStopProcess, 0},
    {&_kQBOpenOptionAddToRecentsKey, 0, kQBLaunchNoRecents},
    {&_kQBOpenOptionPreferRunningInstanceKey, 0, kQBLaunchNewInstance},
    {&_kQBOpenOptionRequireBundledExecutableKey, kQBLaunchRequireExecutableInBundle, 0},
    {&_kQBOpenOptionAllowUnsignedExecutableKey, kQBLaunchAllowUnsignedExecutable, 0},
    {&_kQBOpenOptionLaunchWithoutRestoringStateKey, kQBLaunchWithoutRestoringState, 0},
};

KRTypeRef valueOf(KRDictionaryRef d, KRStringRef key) { return d ? KRDictionaryGetValue(d, key) : nullptr; }

bool isNumber(KRTypeRef v) {
  // Booleans have a type of their own and would be missed by a test for numbers alone.
  return v && (KRGetTypeID(v) == KRNumberGetTypeID() || KRGetTypeID(v) == KRBooleanGetTypeID());
}

// A number's (or boolean's) integer value; 0 for anything else.
int64_t integerOf(KRTypeRef v) {
  if (!v) return 0;
  if (KRGetTypeID(v) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(v)) ? 1 : 0;
  int64_t n = 0;
  if (KRGetTypeID(v) == KRNumberGetTypeID()) (void)KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &n);
  return n;
}

bool isTrueNumber(KRDictionaryRef d, KRStringRef key) {
  const KRTypeRef v = valueOf(d, key);
  // A missing key and a value of another type, such as a string, both count as false; any nonzero
  // number counts as true.
  return isNumber(v) && integerOf(v) != 0;
}

bool isFileURL(KRURLRef url) { return url && Quaybell::fsnode::isFileURL(url); }

KRURLRef singleURL(KRArrayRef urls) {
  // Error reports have room for one document, so two or more give null, as none does. The URL is
  // borrowed from the array and is good only as long as the array is.
  return urls && KRArrayGetCount(urls) == 1 ? static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, 0)) : nullptr;
}

void fireCompletionHandler(const QBOpenCompletionHandler& completion, KRURLRef applicationURL, KRURLRef documentURL,
                           const _QBOpen2Options* options, QBASNRef asn, uint8_t launched, const RZError* error) {
  // A failure that launched nothing is shown to the user when the options
  // allow error UI.
  if (error && !asn && (!options || options->allowErrorUI()))
    routingCalls().postOpenErrorIfPresentable(_QBGetAuditTokenForSelf(), applicationURL, documentURL, error);
  if (completion) completion(asn, launched, error);
}

void fireCompletionHandlerWithParamErr(const QBOpenCompletionHandler& completion, KRURLRef applicationURL,
                                       KRURLRef documentURL, const _QBOpen2Options* options) {
  // Without a completion nothing happens at all, not even the error UI that fireCompletionHandler
  // might show.
  if (!completion) return;
  const kr::Ref<const RZError> error = Quaybell::makeRZErrorWithDebugDescription(
      RZOSStatusErrorDomain, kQBParamErr, "_QBFireCompletionHandlerWithParamErr", __LINE__, "invalid input parameters");
  fireCompletionHandler(completion, applicationURL, documentURL, options, nullptr, 0, error.get());
}

void failNotFound(const QBOpenCompletionHandler& completion, KRArrayRef urls, const _QBOpen2Options* options,
                  const kr::Ref<const RZError>& error) {
  // The missing application has no URL to report, so only a lone document is named.
  fireCompletionHandler(completion, nullptr, singleURL(urls), options, nullptr, 0, error.get());
}

// What one request carries to the open queue: its own references to every
// object, so that the caller may let go of them as soon as it returns.
struct Request {
  // A request has either a pasteboard or URLs, not both, and openAsyncCommonDispatched asserts it.
  // The application is named by URL, by ASN, or not at all.
  kr::Ref<KRTypeRef> pasteboard;
  kr::Ref<KRArrayRef> urls;
  kr::Ref<KRURLRef> applicationURL;
  kr::Ref<QBASNRef> applicationASN;
  kr::Ref<_QBOpen2Options> options;
  // Stays empty except for pasteboard requests, for which openAsyncCommon creates it.
  dispatch::Semaphore semaphore;
  QBOpenCompletionHandler completion;
};

// The request's URLs, each made fit for opening; none without URLs.
kr::Ref<KRArrayRef> sanitizedDocuments(KRArrayRef urls) {
  // Null stays null and doesn't become an empty array, so later steps can still tell that no
  // documents were given.
  if (!urls) return nullptr;
  const KRIndex n = KRArrayGetCount(urls);
  const kr::Ref<KRMutableArrayRef> cleaned = kr::adopt(KRArrayCreateMutable(nullptr, n, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0; i < n; ++i) {
    const auto url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    // The array holds its own reference; the temporary one ends with this statement.
    KRArrayAppendValue(cleaned.get(), sanitizedURLForOpening(url).get());
  }
  return cleaned;
}

// A request that names no application and gives one document that is an
// application on disk opens that application, with no documents.
void openLoneApplicationDocumentAsApplication(kr::Ref<KRURLRef>& applicationURL, kr::Ref<KRArrayRef>& documents) {
  // An application URL given by the caller wins, and with two or more documents nothing is
  // reinterpreted.
  if (applicationURL || !documents || KRArrayGetCount(documents.get()) != 1) return;
  const KRURLRef only = singleURL(documents.get());
  if (isFileURL(only) && urlIsApplication(only)) {
    // The URL is borrowed from the array, so the reference has to be taken before the array is let
    // go on the next line.
    applicationURL = kr::Ref<KRURLRef>(only);
    documents = nullptr;
  }
}

// What the launch parameters point to, kept until the open is done.
struct LaunchParameterStorage {
  // The object owns the event data, and initialEventDesc only borrows its type and data, so the
  // two have to stay together.
  kr::Ref<const RZOrvaneEventDescriptor> initialEvent;
  OVDesc initialEventDesc{kOVTypeNull, nullptr};
  kr::Ref<KRArrayRef> architectures;
  QBLaunchPSN applicationPSN;
};

// The environment, arguments, initial event and architectures the options
// give the launch; entries of another type are ignored.
void readLaunchOptions(KRDictionaryRef dict, QBApplicationParameters_V1& params, LaunchParameterStorage& storage) {
  if (!dict) return;
  const KRTypeRef environment = valueOf(dict, _kQBOpenOptionEnvironmentVariablesKey);
  // The dictionary is borrowed, not retained: the request's options keep it alive during the open.
  if (environment && KRGetTypeID(environment) == KRDictionaryGetTypeID())
    params.environment = static_cast<KRDictionaryRef>(environment);
  const KRTypeRef args = valueOf(dict, _kQBOpenOptionArgumentsKey);
  if (args && KRGetTypeID(args) == KRArrayGetTypeID()) params.args = static_cast<KRArrayRef>(args);
  storage.initialEvent = eventDescriptorFromOpenOptions(dict, _kQBOpenOptionInitialOrvaneEventKey);
  if (storage.initialEvent) {
    storage.initialEventDesc = OVDesc{storage.initialEvent->descriptorType(), storage.initialEvent->data()};
    // The record points into the storage, which therefore must not be moved or destroyed before
    // the open is over.
    params.initialEvent = &storage.initialEventDesc;
  }
  const KRTypeRef architecture = valueOf(dict, _kQBOpenOptionArchitectureKey);
  if (isNumber(architecture)) {
    // Only the low 32 bits count, taken through unsigned types so that a negative number keeps its
    // bits: -1 stays -1, and 16777228 is 0x100000C, the arm64 type.
    storage.architectures = architecturesForRequestedCPUType(int32_t(uint32_t(uint64_t(integerOf(architecture)))));
    params.architectures = storage.architectures.get();
  }
}

// The roles the handler must hold: those the options give, 14 otherwise.
QBRolesMask rolesMaskOf(KRDictionaryRef dict) {
  const KRTypeRef roles = valueOf(dict, _kQBOpenOptionRolesMaskKey);
  // The test is for the type, not for zero, so an explicit 0 is passed on as 0 and isn't replaced
  // by the default.
  return isNumber(roles) ? QBRolesMask(uint32_t(uint64_t(integerOf(roles)))) : 14;
}

// The extra event parameter the options give, a descriptor under a numeric
// keyword; none when either is missing.
kr::Ref<const _QBOVKeyDesc> extraEventParameter(KRDictionaryRef dict) {
  const kr::Ref<const RZOrvaneEventDescriptor> extra = eventDescriptorFromOpenOptions(dict, _kQBOpenOptionOVParamDescKey);
  if (!extra) return nullptr;
  const KRTypeRef keyword = valueOf(dict, _kQBOpenOptionOVParamKeyKey);
  if (!isNumber(keyword)) return nullptr;
  // The keyword is cut to its low 32 bits, so a four-character code stored as a negative 32-bit
  // number still gives the same keyword.
  return _QBOVKeyDesc::initWithKeywordDescriptor(OVKeyword(uint32_t(uint64_t(integerOf(keyword)))), extra.get());
}

// Opens the pasteboard's items, or else the documents; asking to always
// open the pasteboard's contents without a pasteboard is invalid (kQBParamErr).
// Whether the open succeeded.
bool openPasteboardOrDocuments(const Request& request, KRDictionaryRef dict, KRArrayRef documents,
                               QBRolesMask roleMask, const OVKeyDesc* aeParam, QBApplicationParameters_V1& params,
                               QBLaunchPSN& psn, uint8_t& launched, kr::Ref<const RZError>& error) {
  _QBOpen2Options* options = request.options.get();
  // A pasteboard comes before documents. The two routes report differently: the pasteboard one
  // returns a status, where 0 is success, and the document one returns a boolean.
  if (request.pasteboard) {
    const uint32_t option = isTrueNumber(dict, _kQBOpenOptionAlwaysOpenPasteboardContentsKey) ? 2 : 0;
    return routingCalls().handlePasteboardItems(request.pasteboard.get(), roleMask, aeParam, &params, options, option,
                                                &psn, &launched, &error) == 0;
  }
  // The key's presence is what counts here, so a false value is refused as well.
  if (dict && KRDictionaryContainsKey(dict, _kQBOpenOptionAlwaysOpenPasteboardContentsKey)) {
    error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, "_QBOpenAsyncCommonDispatched",
                                                      __LINE__, "inPasteboard");
    return false;
  }
  return routingCalls().openStuffWithPreSanitizedURLs(documents, roleMask, aeParam, &params, options, &psn, 1,
                                                      nullptr, &launched, &error);
}

// The launched application's ASN after a successful open; without one
// (kQBOutOfMemoryErr when it cannot be made) the error says why, kQBUnknownError when the open
// gave none.
kr::Ref<QBASNRef> launchedApplicationASN(bool success, const QBLaunchPSN& psn, kr::Ref<const RZError>& error) {
  // An ASN is only ever returned together with a null error, so the completion handler can go by
  // either. An error left behind by an open that succeeded is dropped.
  kr::Ref<QBASNRef> asn;
  if (success) {
    asn = kr::adopt(_QBASNCreate(nullptr, psn.high, psn.low));
    if (!asn) {
      // The open itself worked, but without an ASN it is reported as failed, and the new error
      // replaces any earlier one.
      success = false;
      error = nullptr;
      _QBGetRZErrorFromOSStatus(kQBOutOfMemoryErr, &error);
    }
  }
  if (success) error = nullptr;
  else if (!error) _QBGetRZErrorFromOSStatus(kQBUnknownError, &error);
  return asn;
}

void openAsyncCommonDispatched(const Request& request) {
  assert(!(request.pasteboard && request.urls) && "!( inPasteboard && inDocURLs )");
  // Null options give a null dictionary, with which the request runs on the base flags, the
  // default roles and no extras.
  const KRDictionaryRef dict = request.options ? request.options->creationDictionary() : nullptr;
  kr::Ref<KRArrayRef> documents = sanitizedDocuments(request.urls.get());
  kr::Ref<KRURLRef> applicationURL =
      request.applicationURL ? sanitizedURLForOpening(request.applicationURL.get()) : nullptr;
  // Has to come after both URLs are sanitized and before the application URL goes into the
  // parameters, since it can set that URL and drop the documents.
  openLoneApplicationDocumentAsApplication(applicationURL, documents);

  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.flags = launchFlagsFromOptionsDictionary(dict);
  // Declared in this function, not in readLaunchOptions, because params points into it until the
  // open call returns.
  LaunchParameterStorage storage;
  readLaunchOptions(dict, params, storage);
  params.applicationURL = applicationURL.get();
  const QBRolesMask roleMask = rolesMaskOf(dict);
  // Held in a local because aeParam points inside it.
  const kr::Ref<const _QBOVKeyDesc> keyDesc = extraEventParameter(dict);
  const OVKeyDesc* aeParam = keyDesc ? keyDesc->aeKeyDesc() : nullptr;
  // An application named by its ASN is launched as that running process.
  if (request.applicationASN) {
    assert(!(applicationURL && request.applicationASN) && "!( inAppURL && inASN )");
    (void)_QBASNExtractHighAndLowParts(request.applicationASN.get(), &storage.applicationPSN.high,
                                       &storage.applicationPSN.low);
    params.applicationPSN = &storage.applicationPSN;
  }

  QBLaunchPSN psn;
  uint8_t launched = 0;
  kr::Ref<const RZError> error;
  const bool success = openPasteboardOrDocuments(request, dict, documents.get(), roleMask, aeParam, params, psn,
                                                 launched, error);
  const kr::Ref<QBASNRef> asn = launchedApplicationASN(success, psn, error);
  // The caller waiting for a pasteboard open goes on before the completion
  // handler runs.
  if (request.semaphore) request.semaphore.signal();
  // The URLs reported are the sanitized ones. When the lone document was opened as the
  // application, it appears as the application URL and the document is null.
  fireCompletionHandler(request.completion, applicationURL.get(), singleURL(documents.get()), request.options.get(),
                        asn.get(), launched, error.get());
}

void openAsyncCommon(Request request) {
  // A pasteboard open makes its caller wait, at most kPasteboardWait, until
  // the open has been tried.
  if (request.pasteboard) request.semaphore = dispatch::Semaphore::create(0);
  // Copied before the request is moved into the queue's block, as the wait at the end can't go
  // through the moved request. The copy stands for the same semaphore, so the signal reaches it.
  const dispatch::Semaphore semaphore = request.semaphore;
  const KRDictionaryRef dict = request.options ? request.options->creationDictionary() : nullptr;
  // A synchronous request opens on the caller's thread,
  if (isTrueNumber(dict, _kQBOpenOptionSynchronousKey)) {
    // With a pasteboard the signal has already been given by the time this returns, so the wait
    // below ends at once.
    openAsyncCommonDispatched(request);
  } else {
    // any other on the open queue, inside a read of the database in the
    // server.
    openQueue().async([request = std::move(request)] {
      QBDBExecutionContext* server =
          __QBDefaultsGetSharedInstance()->isServer() ? QBDBExecutionContext::sharedServerInstance() : nullptr;
      if (server)
        server->syncRead([&](QBDBExecutionContext*, const RZError*) { openAsyncCommonDispatched(request); });
      else
        openAsyncCommonDispatched(request);
    });
  }
  // The outcome of the wait is ignored. After 50 milliseconds the caller simply goes on, while the
  // open continues on the queue and still ends in its completion.
  if (semaphore) (void)semaphore.wait(dispatch::time(dispatch::now(), kPasteboardWait));
}

kr::Ref<_QBOpen2Options> optionsFrom(KRDictionaryRef options) {
  return _QBOpen2Options::open2OptionsFromOptionsDictionary(options);
}

}  // namespace

namespace Quaybell::Open {

const dispatch::Queue& openQueue() {
  // Made at the first call and never destroyed, so blocks still running at exit keep a valid
  // queue. Requests on it run one after another, but a synchronous request bypasses it and isn't
  // ordered against them.
  static const dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.open-queue"));
  return *queue;
}

QBLaunchFlags launchFlagsFromOptionsDictionary(KRDictionaryRef options) {
  // The base flags are always present, and options only add to them. Hide set to true and
  // add-to-recents set to false give the base flags with kQBLaunchHide and kQBLaunchNoRecents.
  QBLaunchFlags flags = kQBLaunchAsyncAPIBaseFlags;
  if (!options) return flags;
  for (const FlagRow& row : kFlagTable) {
    const KRTypeRef v = valueOf(options, *row.key);
    // A value of another type, such as a string, counts as absent and so adds not even the flag
    // for false.
    if (!isNumber(v)) continue;
    flags |= integerOf(v) != 0 ? row.ifTrue : row.ifFalse;
  }
  return flags;
}

// Gives the preferred architecture names in order, always ending in "any". The arm64 type gives
// "arm64", "any"; a type that isn't valid, or is neither of the two known ones, gives "any" alone.
kr::Ref<KRArrayRef> architecturesForRequestedCPUType(int32_t type) {
  const char* name = "any";
  if (_QBValidateCPUTypeSubtype(type, kCPUAny)) {
    if (type == kCPUTypeX86_64) name = "x86_64";
    else if (type == kCPUTypeARM64) name = "arm64";
  }
  const kr::Ref<KRStringRef> any = kr::makeString("any");
  const kr::Ref<KRStringRef> chosen = kr::makeString(name);
  const void* both[2] = {chosen.get(), any.get()};
  // The count of 1 keeps "any" from being listed twice when it is also the chosen name.
  return kr::adopt(KRArrayCreate(nullptr, both, KREqual(chosen.get(), any.get()) ? 1 : 2, &kKRTypeArrayCallBacks));
}

kr::Ref<KRURLRef> sanitizedURLForOpening(KRURLRef url) {
  // URLs other than file URLs come back unchanged, and null comes back as null. A file URL is
  // turned into its path form, or kept as it is when that can't be made.
  if (!isFileURL(url)) return kr::Ref<KRURLRef>(url);
  const kr::Ref<KRURLRef> path = kr::adopt(KRURLCreateFilePathURL(nullptr, url, nullptr));
  return path ? path : kr::Ref<KRURLRef>(url);
}

kr::Ref<const RZOrvaneEventDescriptor> eventDescriptorFromOpenOptions(KRDictionaryRef options, KRStringRef key) {
  // The value may be a descriptor object or the flattened bytes of one. Another type, or bytes
  // that can't be rebuilt, gives null, just like an absent key.
  const KRTypeRef v = valueOf(options, key);
  if (!v) return nullptr;
  if (const auto* descriptor = rz::cast<RZOrvaneEventDescriptor>(static_cast<const kr::Object*>(v)))
    return kr::Ref<const RZOrvaneEventDescriptor>(descriptor);
  if (KRGetTypeID(v) != KRDataGetTypeID()) return nullptr;
  const auto data = static_cast<KRDataRef>(v);
  OVDesc raw{kOVTypeNull, nullptr};
  if (_OVUnflattenDescFromBytes(KRDataGetBytePtr(data), OVSize(KRDataGetLength(data)), &raw) != 0) return nullptr;
  // The new object takes over the rebuilt descriptor without copying it.
  return RZOrvaneEventDescriptor::initWithOVDescNoCopy(&raw);
}

}  // namespace Quaybell::Open

void _QBOpenURLWithCompletionHandler(KRURLRef url, KRDictionaryRef options, QBOpenCompletionHandler completion) {
  // The options object is made before the URL is checked, because the error path asks it whether
  // error UI is allowed.
  const kr::Ref<_QBOpen2Options> openOptions = optionsFrom(options);
  if (!url) return fireCompletionHandlerWithParamErr(completion, nullptr, nullptr, openOptions.get());
  const void* one[1] = {url};
  // The members are filled by position: pasteboard, URLs, application URL, ASN, options,
  // semaphore, completion. The empty braces leave the semaphore unset, and a new member in Request
  // shifts the values in every such list.
  openAsyncCommon(Request{nullptr, kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks)), nullptr, nullptr,
                          openOptions, {}, std::move(completion)});
}

void _QBOpenURLsWithCompletionHandler(KRArrayRef urls, KRURLRef applicationURL, KRDictionaryRef options,
                                      QBOpenCompletionHandler completion) {
  const kr::Ref<_QBOpen2Options> openOptions = optionsFrom(options);
  // The URLs may be an empty array but not null, and the application must be given as a file URL.
  if (!urls || !isFileURL(applicationURL))
    return fireCompletionHandlerWithParamErr(completion, applicationURL, singleURL(urls), openOptions.get());
  openAsyncCommon(Request{nullptr, kr::Ref<KRArrayRef>(urls), kr::Ref<KRURLRef>(applicationURL), nullptr, openOptions,
                          {}, std::move(completion)});
}

void _QBOpenURLsUsingBundleIdentifierWithCompletionHandler(KRArrayRef urls, KRStringRef bundleIdentifier,
                                                           KRDictionaryRef options,
                                                           QBOpenCompletionHandler completion) {
  const kr::Ref<_QBOpen2Options> openOptions = optionsFrom(options);
  // The identifier is looked up here on the caller's thread, before anything is queued. A null
  // identifier ends in the same not-found error as an unknown one. The URLs aren't checked, so
  // null opens the application without documents.
  const kr::Ref<KRURLRef> applicationURL =
      bundleIdentifier ? kr::adopt(_QBCopyBundleURLWithIdentifier(bundleIdentifier)) : kr::Ref<KRURLRef>();
  if (!applicationURL) {
    kr::Ref<const RZError> error;
    _QBGetRZErrorFromOSStatus(kQBApplicationNotFoundErr, &error);
    QB_LOG_ERROR(log(),
                 "LAUNCH: Failed to launch using url using a specified bundle identifier because the application "
                 "couldn't be found; bundle=%{public}@ error=%{public}@",
                 bundleIdentifier, error.get());
    return failNotFound(completion, urls, openOptions.get(), error);
  }
  openAsyncCommon(Request{nullptr, kr::Ref<KRArrayRef>(urls), applicationURL, nullptr, openOptions, {},
                          std::move(completion)});
}

void _QBOpenURLsUsingASNWithCompletionHandler(KRArrayRef urls, QBASNRef applicationSerialNumber,
                                              KRDictionaryRef options, QBOpenCompletionHandler completion) {
  const kr::Ref<_QBOpen2Options> openOptions = optionsFrom(options);
  // Only a null ASN is refused here. The request carries the ASN in place of an application URL,
  // and openAsyncCommonDispatched turns it into a serial number.
  if (!applicationSerialNumber) {
    kr::Ref<const RZError> error;
    _QBGetRZErrorFromOSStatus(kQBApplicationNotFoundErr, &error);
    QB_LOG_ERROR(log(),
                 "LAUNCH: Failed to launch using url using a specified asn because the application couldn't be found; "
                 "asnRef=%{public}@ error=%{public}@",
                 applicationSerialNumber, error.get());
    return failNotFound(completion, urls, openOptions.get(), error);
  }
  openAsyncCommon(Request{nullptr, kr::Ref<KRArrayRef>(urls), nullptr, kr::Ref<QBASNRef>(applicationSerialNumber),
                          openOptions, {}, std::move(completion)});
}

void _QBOpenContentsOfPasteboardWithCompletionHandler(KRTypeRef pasteboard, KRURLRef applicationURL,
                                                      KRDictionaryRef options, QBOpenCompletionHandler completion) {
  const kr::Ref<_QBOpen2Options> openOptions = optionsFrom(options);
  // Both the pasteboard and a file URL for the application are required. A valid request can hold
  // the caller for up to 50 milliseconds, since openAsyncCommon waits for pasteboard opens.
  if (!pasteboard || !isFileURL(applicationURL))
    return fireCompletionHandlerWithParamErr(completion, applicationURL, nullptr, openOptions.get());
  openAsyncCommon(Request{kr::Ref<KRTypeRef>(pasteboard), nullptr, kr::Ref<KRURLRef>(applicationURL), nullptr,
                          openOptions, {}, std::move(completion)});
}

// Service records open their URLs through the completion-handler open.
void Quaybell::Installation::installOpenCompletionHandlers() {
  Quaybell::OpenServices services;
  services._QBOpenURLWithCompletionHandler = [](KRURLRef url, KRDictionaryRef options,
                                                Quaybell::OpenServices::Completion completion) {
    // Adapts the completion by dropping the launched flag, which the service's form has no place
    // for. The wrapper itself is never empty, so the test for an empty completion has to be made
    // inside it.
    _QBOpenURLWithCompletionHandler(url, options, [completion](QBASNRef asn, uint8_t, const RZError* error) {
      if (completion) completion(asn, error);
    });
  };
  Quaybell::Hooks<Quaybell::OpenServices>::install(services);
}
