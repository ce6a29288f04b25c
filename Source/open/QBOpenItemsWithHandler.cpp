// Opening one handler with its items: the application's node and quarantine,
// whether it may be launched, then its items sorted into five risk groups.
// Group by group the documents go as one "odoc" (or "pdoc") of bookmarks and
// each URL as its own event: the first event launches a stopped application,
// the rest are sent to it once it runs. Quarantined items are not sent to a
// running application: they are described in the handler's quarantine item
// for the UI agent, which asks the user and delivers them.
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Kelvane/KRBookmark.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/security/QBRiskLevel.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Security/WyrAuthorization.h"
#include "filesystem/FSNodeSandbox.h"

#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using Quaybell::Open::OwnedDesc;
using Quaybell::Open::RoutingCalls;
using Quaybell::Open::routingCalls;

constexpr OSStatus kNoLaunchPermission = kQBNoLaunchPermissionErr;
constexpr OSStatus kNoBundleUnit = kQBBundleClassNotRegisteredErr;
constexpr OSStatus kNoBundleData = kQBDataErr;
constexpr OSStatus kAlreadyRunning = kQBAlreadyRunningStatus;
constexpr OSStatus kNothingMoreToDo = kQBNothingMoreToDoErr;
constexpr OSStatus kAccessDenied = kQBAccessDeniedErr;
constexpr OSStatus kDescriptorFailed = kQBMemFullErr;
constexpr OSStatus kPathTooLong = kQBPathTooLongErr;
// Bit 31 marks an entry as an application recorded as such; the bits below it hold the item's
// index. Entry 0x80000003 is item 3 with the mark: sortItems passes over it, while the
// serial-number loop in openItems masks it back to 3.
constexpr uintptr_t kApplicationEntry = uintptr_t(1) << 31;

constexpr uint32_t kFlagPrint = 0x2;
constexpr uint32_t kFlagErrorUI = 0x40;
constexpr uint32_t kFlagNoRecents = 0x100;
constexpr uint32_t kFlagRecordLaunch = 0x1000;
constexpr uint32_t kFlagNoImplicitScope = 0x20000;
constexpr uint32_t kFlagNewInstance = 0x80000;
constexpr uint32_t kFlagNoRestore = 0x1000000;
constexpr uint32_t kFlagConsent = 0x2000000;
constexpr uint32_t kFlagAllowUnsigned = 0x4000000;
// Contains the consent bit: 0x22000000 is 0x20000000 | 0x2000000. A quarantined application
// therefore carries kFlagConsent from its first group on, not just after group 0.
constexpr uint32_t kFlagQuarantinedApplication = 0x22000000;

constexpr OVEventClass kCoreClass = OV_FOURCC('a', 'e', 'v', 't');
constexpr OVEventID kOpenApplicationID = OV_FOURCC('o', 'a', 'p', 'p');
constexpr OVEventID kOpenDocumentsID = OV_FOURCC('o', 'd', 'o', 'c');
constexpr OVEventID kPrintDocumentsID = OV_FOURCC('p', 'd', 'o', 'c');
constexpr OVEventID kGetURLID = OV_FOURCC('G', 'U', 'R', 'L');
constexpr KRURLBookmarkCreationOptions kMinimalBookmark = 0x200;
constexpr KRURLBookmarkCreationOptions kWithoutImplicitSecurityScope = 0x20000000;
constexpr size_t kMaxURLPath = 1024;

// Group 0 holds items without a quarantine; groups 1 to 4 come from groupOfRiskLevel. The number
// indexes documents_, urls_ and kSeverityOfGroup alike, so these must keep the same length and
// order.
constexpr int kGroups = 5;

// The group of a quarantined item's risk level, and how much the group's
// category says: a quarantine item that describes several groups keeps the
// category of the most severe one.
int groupOfRiskLevel(QBRiskLevel level) {
  // The default is group 1, not 0, so a quarantined item with an unknown or unlisted risk level is
  // still withheld or recorded and never treated as an ordinary one.
  switch (level) {
    case kQBRiskLevelUnsafeExecutable: return 2;
    case kQBRiskLevelHasRedirectedBinding: return 3;
    case kQBRiskLevelMayContainUnsafeExecutable: return 4;
    default: return 1;
  }
}
KRStringRef categoryOfGroup(int group) {
  switch (group) {
    case 1: return kQBRiskCategoryUnknown;
    case 2: return kQBRiskCategoryUnsafeExecutable;
    case 3: return kQBRiskCategoryHasRedirectedBinding;
    case 4: return kQBRiskCategoryMayContainUnsafeExecutable;
    default: return kQBRiskCategorySafe;
  }
}
// Indexed by group, and deliberately not in group order: group 2 ranks highest with 4, then group
// 3 with 3, group 4 with 2 and group 1 with 1. Groups are worked through by number, so a later
// group can be less severe than an earlier one.
constexpr int kSeverityOfGroup[kGroups] = {0, 1, 4, 3, 2};
// Equal to the severity of group 2, because recordApplication gives the application that group's
// category.
constexpr int kSeverityOfApplication = 4;

// Event ID 0 stands for items that went into the launch event itself; they are listed as suspended
// rather than under an event still to be sent.
KRStringRef itemPathKey(OVEventID eventID) {
  if (eventID == kOpenDocumentsID) return KRSTR("QBQItemPathsOVodoc");
  if (eventID == kPrintDocumentsID) return KRSTR("QBQItemPathsOVpdoc");
  return KRSTR("QBQItemPathsSuspended");
}

FSNode* nodeAt(KRArrayRef nodes, KRIndex index) {
  // The nodes and URLs of a request share one index, and a null object fills the place of a
  // missing one. Both that and an index past the end read as "no node". The returned pointer is
  // borrowed from the array.
  if (!nodes || index >= KRArrayGetCount(nodes)) return nullptr;
  KRTypeRef value = KRArrayGetValueAtIndex(nodes, index);
  return value && value != static_cast<KRTypeRef>(kKRNull) ? static_cast<FSNode*>(const_cast<void*>(value)) : nullptr;
}

KRURLRef urlAt(KRArrayRef urls, KRIndex index) {
  if (!urls || index >= KRArrayGetCount(urls)) return nullptr;
  KRTypeRef value = KRArrayGetValueAtIndex(urls, index);
  return value && value != static_cast<KRTypeRef>(kKRNull) ? static_cast<KRURLRef>(value) : nullptr;
}

// A borrowed URL for log arguments; a null node gives null.
KRTypeRef urlOf(const FSNode* node) { return node ? static_cast<KRTypeRef>(node->URL()) : nullptr; }

// The node that carries a quarantine that is not ignored: the node itself,
// else the alias file that referred to it; none when neither does. A read
// failure is its status.
QB_NODISCARD OSStatus quarantineCarrier(const FSNode* node, const FSNode** carrier) {
  *carrier = nullptr;
  // An application or item without a node counts as not quarantined, with status 0.
  if (!node) return 0;
  // An ignored quarantine on the node does not settle the matter: the alias below is still looked
  // at.
  if (!_QBIgnoreQuarantine(node)) {
    Boolean quarantined = false;
    if (const OSStatus status = _QBCopyNodeQuarantineProperties(node, &quarantined, nullptr); status != 0) return status;
    if (quarantined) {
      *carrier = node;
      return 0;
    }
  }
  kr::Ref<const FSNode> alias = node->referringAliasNode();
  if (!alias || _QBIgnoreQuarantine(alias.get())) return 0;
  Boolean quarantined = false;
  if (const OSStatus status = _QBCopyNodeQuarantineProperties(alias.get(), &quarantined, nullptr); status != 0)
    return status;
  if (quarantined) *carrier = alias.get();
  return 0;
}

// The node is borrowed from the state's nodes array, which has to outlive the step.
struct Document {
  FSNode* node = nullptr;
  const FSNode* carrier = nullptr;  // the node or its alias, when quarantined
};
struct URLItem {
  KRURLRef url = nullptr;
  FSNode* node = nullptr;  // a file item sent as a URL
};

// The working values of one handler's step.
class HandlerStep {
 public:
  // The key is the bundle unit itself, cast to a pointer, not an address to read from. data_ stays
  // null without a database or with unit 0; prepareApplication and openItems decide which cases
  // can go on without it.
  HandlerStep(QBOpenState& state, const void* key, KRArrayRef entries)
      : state_(state), calls_(routingCalls()), key_(key), entries_(entries) {
    unit_ = QBBundleID(reinterpret_cast<uintptr_t>(key));
    count_ = entries ? KRArrayGetCount(entries) : 0;
    db_ = state.context.db.get();
    data_ = db_ && unit_ ? _QBBundleGet(db_, unit_) : nullptr;
    // The request points at the token kept in token_, so the step must not be copied or moved once
    // this has run.
    request_ = Quaybell::Open::requestOf(state, token_, unit_);
  }

  void run() {
    // finish runs on failure too: items of earlier groups may already be delivered, and their
    // recents, quarantine item and error dictionary still have to reach the state.
    if (prepareApplication() && openItems()) recordApplication();
    finish();
  }

 private:
  // The application, its quarantine, whether it may be launched.
  bool prepareApplication() {
    // The first source that is present wins: the app link, the state's own node, the node recorded
    // for this handler, then the bundle database. The app link also replaces unit_ and data_, so
    // the permission checks and the launch below concern the linked application and not the
    // dictionary key's.
    if (state_.appLink) {
      appNode_ = state_.appLinkNode;
      unit_ = state_.appLinkBundleID;
      data_ = db_ && unit_ ? _QBBundleGet(db_, unit_) : nullptr;
    } else if (state_.appNode) {
      appNode_ = state_.appNode;
    } else if (KRTypeRef recorded =
                   state_.handlerAppNodes ? KRDictionaryGetValue(state_.handlerAppNodes.get(), key_) : nullptr;
               recorded && recorded != static_cast<KRTypeRef>(kKRNull)) {
      appNode_ = kr::Ref<FSNode>(static_cast<FSNode*>(const_cast<void*>(recorded)));
    } else if (const OSStatus status = db_ ? _QBBundleCopyNode(db_, unit_, 0, false, &appNode_) : kNoBundleData;
               status != 0) {
      return fail(status);
    }
    if (const OSStatus status = quarantineCarrier(appNode_.get(), &appCarrier_); status != 0) return fail(status);
    // Has to follow the carrier lookup, since stateFlags adds the quarantine bits from
    // appCarrier_.
    launchFlags_ = stateFlags();

    // Without a bundle record the launch-prohibited flag below cannot be read, so a sandboxed
    // launcher is refused. Other launchers go on with a null data_, which openItems accepts just
    // for an application without items.
    if (!data_ && state_.launcherInSandbox) {
      QB_LOG_ERROR(_QBOpenLog(),
                   "LAUNCH: Launching app is sandboxed, and bundle %u could not be found, err=kQBNoLaunchPermissionErr/%{public}d %{private}@",
                   unsigned(unit_), int(kNoLaunchPermission), urlOf(appNode_.get()));
      return fail(kNoLaunchPermission);
    }
    if (data_ && (data_->_bundleFlags & kQBBundleFlagLaunchProhibited) != 0) {
      QB_LOG_ERROR(_QBOpenLog(),
                   "LAUNCH: Launching kQBBundleFlagLaunchProhibited app fails, err=kQBNoLaunchPermissionErr/%{public}d %{private}@",
                   int(kNoLaunchPermission), urlOf(appNode_.get()));
      return fail(kNoLaunchPermission);
    }
    return true;
  }

  uint32_t stateFlags() const {
    // For example, a print request with flags 0x2 for a quarantined application becomes
    // 0x22000002.
    return state_.appParams.flags | (appCarrier_ ? kFlagQuarantinedApplication : 0);
  }

  // The application alone, or its items group by group. False
  // when the step ended early.
  bool openItems() {
    // With no entries there is no index to file the serial number under, so it goes to slot 0.
    // Unit 0 and missing bundle data are accepted on this path.
    if (count_ == 0) {
      if (!openApplication()) return false;
      if (state_.outPSNs && state_.psnCount > 0) state_.outPSNs[0] = psn_;
      return true;
    }
    // Items need both: the launch is made by unit, and sortItems reads data_ without testing it.
    if (!unit_) return fail(kNoBundleUnit);
    if (!data_) return fail(kNoBundleData);
    // The caller's initial event goes first and alone. If that leaves running_ set, the groups
    // below find a running application and do not launch it again.
    if (state_.appParams.initialEvent && !openApplication()) return false;
    // All items are sorted, and their quarantines read, before the first is delivered. One
    // unreadable item thus ends the step while no item has been sent.
    if (!sortItems()) {
      recents_.clear();
      return false;
    }
    for (int group = 0; group < kGroups; ++group) {
      // Failure here shows just in the state's status and does not end the loop by itself;
      // openURLs returns false if its group has a URL while that status is set.
      openDocuments(group);
      if (!openURLs(group)) return false;
      // Set after group 0, whether or not that group had items. If group 3 is the first with any,
      // the application is launched for it with consent required.
      launchFlags_ |= kFlagConsent;
    }
    // eventID_ keeps its starting value as long as no document or URL event was prepared. The
    // flags are rebuilt before the launch because the loop has added kFlagConsent, which an
    // unquarantined application opened alone must not carry.
    if (eventID_ == kOpenApplicationID && !state_.appParams.initialEvent) {
      // Every entry was an application recorded as such.
      launchFlags_ = stateFlags();
      if (!openApplication()) return false;
    }
    // Every item's serial number, an application recorded as such included
    // (its index is in the low bits).
    for (KRIndex i = 0; i < count_; ++i) {
      // Masks with 0x7fffffff: entry 0x80000002 gives index 2, and a plain entry 2 gives the same.
      const uintptr_t index = reinterpret_cast<uintptr_t>(KRArrayGetValueAtIndex(entries_, i)) & (kApplicationEntry - 1);
      // Indexes beyond the caller's array are dropped. Items of one handler share one serial
      // number, as they go to the same process.
      if (state_.outPSNs && int64_t(index) < state_.psnCount) state_.outPSNs[index] = psn_;
    }
    return true;
  }

  // _QBOpenApp with the step's flags; false when the state's status is not 0.
  bool openApplication() {
    uint8_t launched = 0;
    // The return value tells whether the application runs, the out parameter whether this call
    // started it, and the state's status whether it went well. The three are kept apart because an
    // application may run without having been launched here.
    running_ = _QBOpenApp(&state_, launchFlags_, appNode_.get(), unit_, &launched, &psn_) != 0;
    if (launched) {
      launched_ = true;
      // Once set, record_ stays set: a launch under the consent or record flag has to be reported
      // by recordApplication and finish even if a later launch or item has neither.
      record_ = record_ || (launchFlags_ & (kFlagConsent | kFlagRecordLaunch)) != 0;
    }
    return state_.status == 0;
  }

  // Each item into its group's documents or URLs.
  bool sortItems() {
    // Openers with this bundle flag take files as URLs, so a file item with both a node and a URL
    // goes to urls_ instead of documents_.
    const bool fileItemsAsURLs = (data_->_bundleFlags & kQBBundleFlagHandlesFileURLs) != 0;
    for (KRIndex i = 0; i < count_; ++i) {
      const uintptr_t entry = reinterpret_cast<uintptr_t>(KRArrayGetValueAtIndex(entries_, i));
      // Applications recorded as such carry no document to send; they still get a serial number in
      // openItems.
      if (entry >= kApplicationEntry) continue;
      const KRIndex index = KRIndex(entry);
      FSNode* node = nodeAt(state_.nodes.get(), index);
      KRURLRef url = urlAt(state_.urls.get(), index);
      if (!node && !url) continue;
      // An item with just a URL stays in group 0, as there is no file whose quarantine could be
      // read.
      int group = 0;
      const FSNode* carrier = nullptr;
      if (!node) {
        QB_LOG_DEFAULT(_QBOpenLog(), "Opening URL %{private}@ with application %{private}@", static_cast<KRTypeRef>(url),
                       urlOf(appNode_.get()));
      } else {
        QB_LOG_DEFAULT(_QBOpenLog(), "Opening document %{private}@ with application %{private}@", urlOf(node),
                       urlOf(appNode_.get()));
        // The risk level is worked out for quarantined items alone, since it matters for nothing
        // but the group.
        OSStatus status = quarantineCarrier(node, &carrier);
        if (status == 0 && carrier) {
          int64_t level = kQBRiskLevelUnknown;
          status = calls_.nodeRiskLevel(&state_.context, node, appNode_.get(), &level);
          if (status == 0) group = groupOfRiskLevel(level);
        }
        if (status != 0) {
          // The refused document is named in the error dictionary here, where it is known. finish
          // makes a dictionary if none exists yet, so it leaves this one alone.
          if (status == kAccessDenied) {
            const OVEventID action = (launchFlags_ & kFlagPrint) != 0 ? kPrintDocumentsID : kOpenDocumentsID;
            // An earlier handler's dictionary is kept: the document joins it.
            if (!state_.errorDict)
              state_.errorDict = calls_.createErrorDict(&state_.context, kAccessDenied, action, nullptr, 0);
            if (state_.errorDict) calls_.errorDictAddItem(state_.errorDict.get(), node, nullptr);
            eventID_ = kOpenDocumentsID;
          }
          return fail(status);
        }
      }
      // A node without a URL, or a file for an application that does not take file URLs, is a
      // document. The rest is sent as a URL, keeping its node for the recents.
      if (!url || (node && !fileItemsAsURLs))
        documents_[group].push_back({node, carrier});
      else
        urls_[group].push_back({url, node});
    }
    return true;
  }

  // The group's documents as one event.
  void openDocuments(int group) {
    // One event is built for the whole group. A stopped application is launched with it; a running
    // one is sent it for group 0, while for groups 1 to 4 the paths are put in the quarantine item
    // instead. running_ is set at the end, which failures do not reach.
    const std::vector<Document>& documents = documents_[group];
    if (documents.empty()) return;
    OwnedDesc list, event;
    // Documents whose descriptor made it into the list. Skipped ones must appear neither in the
    // recents nor in the quarantine item, as the application never receives them.
    std::vector<const Document*> described;
    OSStatus status = OVCreateList(nullptr, 0, false, &list.d);
    for (const Document& document : documents) {
      if (status != 0) break;
      bool skipped = false;
      status = appendDocument(&list.d, *document.node, &skipped);
      if (status == 0 && !skipped) described.push_back(&document);
      if (status != 0) {
        // The loop breaks on the next round, so the dictionary names the document that failed and
        // not those after it.
        if ((launchFlags_ & kFlagErrorUI) != 0 && shownToUser(status)) {
          if (!state_.errorDict)
            state_.errorDict = calls_.createErrorDict(&state_.context, status, documentEventID(), appNode_.get(), 0);
          if (state_.errorDict) calls_.errorDictAddItem(state_.errorDict.get(), document.node, nullptr);
        }
      }
    }
    // Set before the event is built, so that an error dictionary made later names the right event
    // even when building fails.
    eventID_ = documentEventID();
    if (status == 0) status = buildDocumentEvent(&list.d, &event.d);
    if (status != 0) {
      store(status);
      return;  // the group's documents are abandoned
    }

    bool launchedNow = false;
    if (!running_) {
      kr::Ref<const RZError> error;
      status = launch(&event.d, request_.annotations, &error);
      if (status == 0) {
        noteLaunch(true);
        launchedNow = true;
        // The launch has taken the event, so none is pending; 0 also selects the suspended list in
        // the quarantine item.
        eventID_ = 0;
      } else if (status == kNothingMoreToDo) {
        // Counts as success, but running_ is left unset and nothing goes to the recents or the
        // quarantine item. A later group would try its own launch.
        eventID_ = 0;
        status = 0;
        store(0);
        return;
      } else if (status == kAlreadyRunning) {
        // The application turned out to run after all. launchedNow stays false, so the event built
        // above is sent to psn_ for group 0, and its documents are withheld for the other groups.
        status = 0;
      } else {
        store(status, std::move(error));
        running_ = false;
        return;
      }
    }

    // An event that served for the launch must not be sent again, or the documents would open
    // twice.
    if (group == 0) {
      if (!launchedNow) {
        send(&event.d, psn_);
        if (state_.status != 0) return;
      } else {
        store(0);
      }
      for (const Document* document : described) recents_.push_back(document->node);
    } else {
      std::vector<kr::Ref<KRStringRef>> paths;
      for (const Document* document : described) {
        kr::Ref<const RZError> error;
        // The path given to the agent is that of the file carrying the quarantine, which may be
        // the alias and not the document it leads to.
        const FSNode* named = document->carrier ? document->carrier : document->node;
        kr::Ref<KRStringRef> path = named->canonicalPathWithError(&error);
        if (!path) {
          store(error ? _QBGetOSStatusFromRZError(error.get()) : kQBFileNotFoundErr, std::move(error));
          return;
        }
        paths.push_back(path);
      }
      // Reached after all paths are found, so a document without a path leaves the item untouched
      // by this group.
      recordInItem(group);
      // Launched documents are filed as suspended with event ID 0, since the application already
      // holds them. Withheld ones are filed under "odoc" or "pdoc", which tells how they are still
      // to be sent.
      appendToItem(itemPathKey(launchedNow ? 0 : eventID_), paths, launchedNow ? 0 : eventID_);
      if (!launchedNow) {
        QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Withholding %ld documents from running application %{private}@",
                    long(paths.size()), urlOf(appNode_.get()));
      }
      store(0);
    }
    running_ = true;
  }

  OVEventID documentEventID() const { return (launchFlags_ & kFlagPrint) != 0 ? kPrintDocumentsID : kOpenDocumentsID; }

  // Appends the document's descriptor: a minimal bookmark of its real path,
  // or its file URL when the real path cannot be found; a document without a
  // canonical path is skipped.
  QB_NODISCARD OSStatus appendDocument(OVDescList* list, const FSNode& node, bool* skipped) {
    kr::Ref<const RZError> error;
    kr::Ref<KRStringRef> path = node.canonicalPathWithError(&error);
    // A skip is not an error: the other documents go on, and the caller leaves this one out of
    // `described`.
    if (!path) {
      *skipped = true;
      return 0;
    }
    kr::Ref<KRStringRef> real = fileSystemRealPath(path.get(), &error);
    if (!real) {
      KRURLRef url = node.URL();
      KRStringRef text = url ? KRURLGetString(url) : nullptr;
      const std::string bytes = text ? std::string(kr::utf8(text)) : std::string();
      return OVPutPtr(list, 0, kOVTypeFileURL, bytes.data(), OVSize(bytes.size()));
    }
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, real.get(), kKRURLPOSIXPathStyle, false));
    KRURLBookmarkCreationOptions options = kMinimalBookmark;
    if ((launchFlags_ & kFlagNoImplicitScope) != 0) {
      // Gives 0x20000200: the minimal bookmark without an implicit scope. No sandbox extension is
      // attached on this path.
      options = kMinimalBookmark | kWithoutImplicitSecurityScope;
      QB_LOG_DEBUG(_QBOpenLog(),
                   "LAUNCH: Not adding sandbox extensions when creating bookmark on client request for item %{private}@.",
                   static_cast<KRTypeRef>(real.get()));
    } else if (const std::optional<audit_token_t> token = extensionToken(); token && url) {
      // The extension is set on the URL and the returned bits join the options, so this has to
      // come before the bookmark is created from both.
      options |= KRURLBookmarkCreationOptions(Quaybell::Open::URLSetSandboxExtensionForRealPathAndAuditToken(url.get(), *token));
    }
    KRErrorRef bookmarkError = nullptr;
    kr::Ref<KRDataRef> bookmark =
        url ? kr::adopt(KRURLCreateBookmarkData(nullptr, url.get(), options, nullptr, nullptr, &bookmarkError))
            : kr::Ref<KRDataRef>();
    if (!bookmark) {
      QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Failed to create bookmark data with options %ld for %{private}@", long(options),
                   static_cast<KRTypeRef>(real.get()));
      if (!bookmarkError) return kDescriptorFailed;
      // Adopting takes over the reference the failed call handed out, which is released at the end
      // of the block.
      const kr::Ref<const RZError> converted = kr::Ref<const RZError>::adopt(bookmarkError);
      const OSStatus status = _QBGetOSStatusFromRZError(converted.get());
      // An error that converts to 0 would read as success and lose the document silently, so it is
      // replaced by a failure.
      return status != 0 ? status : kDescriptorFailed;
    }
    const OSStatus status = OVPutPtr(list, 0, kOVTypeBookmark, KRDataGetBytePtr(bookmark.get()),
                                     OVSize(KRDataGetLength(bookmark.get())));
    return status == 0 ? 0 : kDescriptorFailed;
  }

  // The process whose bookmarks get sandbox extensions: the open options'
  // token, or when that is absent or this process's own, the launcher's;
  // none when that is this process too.
  std::optional<audit_token_t> extensionToken() const {
    const pid_t self = ::getpid();
    std::optional<audit_token_t> token;
    if (state_.options) token = state_.options->launcherAuditToken();
    // Tokens are compared by process ID. If this process is 80, the options' token also 80 and the
    // launcher 412, the launcher's token is used; with a launcher of 80 too there is none.
    if (!token || audit_token_to_pid(*token) == self) token = token_;
    if (token && audit_token_to_pid(*token) == self) return std::nullopt;
    return token;
  }

  // The event around the list of documents.
  QB_NODISCARD OSStatus buildDocumentEvent(const OVDescList* list, OVDesc* event) {
    // The event is created without a target. A launch needs none, and send adds the address once
    // the serial number is known. Each step below runs only if those before it succeeded.
    OSStatus status =
        OVCreateOrvaneEvent(kCoreClass, documentEventID(), nullptr, kOVAutoGenerateReturnID, kOVAnyTransactionID, event);
    if (status == 0 && token_ && _QBIsAgent()) {
      // The agent opens on behalf of the launcher: the receiver is told who
      // asked. Only the agent's word counts for this; a caller's never does.
      QB_LOG_DEBUG(_QBOpenLog(),
                   "Setting senderAuditTokenAttr to pid=%{public}d since launcher is VXUI and a launcherAuditToken was provided.",
                   int(audit_token_to_pid(*token_)));
      status = OVPutAttributePtr(event, kOVAttrSenderAuditToken, kOVTypeAuditToken, token_->val, sizeof token_->val);
    }
    if (status == 0) status = _QBAddOptionalParamToOV(event, state_.aeParam);
    if (status == 0 && (launchFlags_ & kFlagNoRestore) != 0) status = Quaybell::Open::addStateRestoreNoParam(event);
    if (status == 0) status = OVPutParamDesc(event, kOVKeyDirectObject, list);
    return status;
  }

  // Each URL of the group as its own event. False when a URL
  // failed, which ends the step.
  bool openURLs(int group) {
    for (const URLItem& item : urls_[group]) {
      OSStatus status = 0;
      bool launchedWithIt = false;
      // Tells whether the URL still has to go to a running application. It stays false when the
      // launch takes the URL, and turns true if the launch finds the application already running.
      bool send = running_;
      if (!running_) {
        OwnedDesc event;
        kr::Ref<const RZError> error;
        eventID_ = kGetURLID;
        if (!calls_.createURLOpenEvent(item.url, nullptr, &state_, &event.d, &error)) {
          status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnimplementedErr;
          // An error that maps to 0 is replaced, because the status is what ends the loop below.
          store(status != 0 ? status : kQBUnimplementedErr, std::move(error));
        } else if ((launchFlags_ & kFlagNoRestore) != 0 &&
                   (status = Quaybell::Open::addStateRestoreNoParam(&event.d)) != 0) {
          store(status);
        } else {
          // With implicit scope declined, the annotations are left out of a URL launch.
          const OVDesc* annotations = (launchFlags_ & kFlagNoImplicitScope) == 0 ? request_.annotations : nullptr;
          status = launch(&event.d, annotations, &error);
          if (status == 0) {
            noteLaunch(false);
            // This launch has met the request for a new instance, so the flag is dropped from what
            // later steps read.
            launchFlags_ &= ~kFlagNewInstance;
            running_ = true;
            launchedWithIt = true;
            eventID_ = 0;
            store(0);
          } else if (status == kAlreadyRunning) {
            running_ = true;
            send = true;
            store(0);
          } else {
            store(status, std::move(error));
          }
        }
      }
      // With three URLs in group 0 and a stopped application, the first goes with the launch and
      // needs nothing more, and the other two go through sendURL. In groups 1 to 4 each is
      // recorded for the agent, whether launched with or withheld.
      if (state_.status == 0 && (launchedWithIt || send)) {
        if (group == 0 && send) {
          sendURL(item.url);
        } else if (group != 0) {
          recordURL(group, item.url, launchedWithIt);
        }
      }
      // Web URLs have no node and so leave no recent item; quarantined files are left out as well.
      if (state_.status == 0 && group == 0 && item.node && (launchedWithIt || send))
        recents_.push_back(item.node);
      // Tests the state and not the local status, because sendURL and recordURL report their
      // failures there.
      if (state_.status != 0) {
        if ((launchFlags_ & kFlagErrorUI) != 0 && shownToUser(state_.status)) {
          if (!state_.errorDict)
            state_.errorDict = calls_.createErrorDict(&state_.context, state_.status, eventID_, appNode_.get(), 0);
          if (state_.errorDict) calls_.errorDictAddItem(state_.errorDict.get(), nullptr, item.url);
        }
        return false;
      }
    }
    return true;
  }

  void sendURL(KRURLRef url) {
    OwnedDesc event;
    kr::Ref<const RZError> error;
    eventID_ = kGetURLID;
    // Unlike the event made for a launch, this one is given the serial number of the running
    // application.
    if (!calls_.createURLOpenEvent(url, &psn_, &state_, &event.d, &error)) {
      const OSStatus status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnimplementedErr;
      store(status != 0 ? status : kQBUnimplementedErr, std::move(error));
      return;
    }
    calls_.restoreApplicationType(psn_);
    // annotateAndSend works on an OpenOutcome, not on the state, so status and error are taken out
    // before the call and put back after it.
    Quaybell::Open::OpenOutcome outcome = Quaybell::Open::outcomeOf(state_);
    Quaybell::Open::annotateAndSend(request_, outcome, &event.d);
    Quaybell::Open::storeOutcome(state_, outcome);
  }

  // The URL described in the quarantine item: by its path when the
  // application was just launched with it, else to be sent after consent.
  void recordURL(int group, KRURLRef url, bool launchedWithIt) {
    // Comes first because it creates item_ when there is none; appendURLToItem would otherwise
    // drop the URL.
    recordInItem(group);
    if (launchedWithIt) {
      uint8_t buffer[kMaxURLPath];
      // A path that does not fit in the 1024 bytes ends the step through openURLs, with the
      // path-too-long status.
      if (!KRURLGetFileSystemRepresentation(url, true, buffer, KRIndex(sizeof buffer))) {
        store(kPathTooLong);
        return;
      }
      kr::Ref<KRStringRef> path = kr::adopt(
          KRStringCreateWithCString(nullptr, reinterpret_cast<const char*>(buffer), kKRStringEncodingUTF8));
      if (!path) {
        store(kPathTooLong);
        return;
      }
      // Event ID 0 matches the suspended key: the launched application already holds this URL.
      appendToItem(KRSTR("QBQItemPathsSuspended"), {path}, 0);
      QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Adding path item for %{public}@, %{private}@, now %{private}@",
                  static_cast<KRTypeRef>(categoryOfGroup(group)), static_cast<KRTypeRef>(path.get()),
                  KRDictionaryGetValue(item_.get(), KRSTR("QBQItemPathsSuspended")));
    } else {
      KRStringRef text = KRURLGetString(url);
      // A relative URL is resolved against its base, since the base would be lost in the plain
      // string; if that fails, the URL's own string is used.
      kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
      if (absolute) text = KRURLGetString(absolute.get());
      kr::Ref<KRStringRef> held(text);
      appendURLToItem(held.get());
      QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Adding url item for %{public}@, %{private}@, now %{private}@",
                  static_cast<KRTypeRef>(categoryOfGroup(group)), static_cast<KRTypeRef>(text),
                  KRDictionaryGetValue(item_.get(), KRSTR("QBQItemURLsOVGURL")));
      running_ = true;
    }
  }

  // The group's category (unless the item already names a more severe one)
  // and the allow-unsigned value with the request's authorization.
  void recordInItem(int group) {
    // Traced for groups 1, 2 and 3: severity 1 beats the starting -1, 4 then replaces it, and 3
    // does not, so the item keeps the unsafe-executable category.
    if (!item_ || kSeverityOfGroup[group] > severity_) {
      item_ = calls_.quarantineMsgSetRiskCategory(item_.get(), categoryOfGroup(group));
      severity_ = std::max(severity_, kSeverityOfGroup[group]);
    }
    // The setters return the dictionary to go on with, and may be given null, so item_ has to be
    // assigned from the result.
    item_ = calls_.quarantineMsgSetAllowUnsigned(item_.get(), (launchFlags_ & kFlagAllowUnsigned) != 0, authorization());
  }

  // The state's authorization, made on first need; none when it cannot be
  // made.
  KRTypeRef authorization() {
    // Kept in the state and shared by the handlers of the open. A failed creation is not
    // remembered, so the next call tries again.
    if (!state_.authorization) {
      KRTypeRef made = nullptr;
      if (WyrAuthorizationCreate(nullptr, nullptr, kWyrAuthorizationFlagInteractionAllowed, &made) == 0 && made)
        state_.authorization = kr::adopt(made);
    }
    return state_.authorization.get();
  }

  // Adds paths under the item's key for the event ID, after those an earlier
  // group put there.
  void appendToItem(KRStringRef key, const std::vector<kr::Ref<KRStringRef>>& paths, OVEventID eventID) {
    // Builds a fresh array of the earlier paths followed by the new ones: if group 2 left [a] and
    // group 4 adds b, the item ends with [a, b]. The key finds the earlier paths and the event ID
    // names the list to the setter, so callers must pass a matching pair, as itemPathKey gives.
    kr::Ref<KRMutableArrayRef> all = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    if (item_) {
      KRTypeRef earlier = KRDictionaryGetValue(item_.get(), key);
      if (earlier && KRGetTypeID(earlier) == KRArrayGetTypeID())
        KRArrayAppendArray(all.get(), static_cast<KRArrayRef>(earlier),
                           KRRangeMake(0, KRArrayGetCount(static_cast<KRArrayRef>(earlier))));
    }
    for (const kr::Ref<KRStringRef>& path : paths) KRArrayAppendValue(all.get(), path.get());
    item_ = calls_.quarantineMsgSetItemPathArray(item_.get(), eventID, all.get());
  }

  void appendURLToItem(KRStringRef text) {
    // Without an item or text nothing is added. The array is copied before it is extended, as the
    // stored one may be immutable.
    if (!item_ || !text) return;
    KRTypeRef earlier = KRDictionaryGetValue(item_.get(), KRSTR("QBQItemURLsOVGURL"));
    kr::Ref<KRMutableArrayRef> all =
        earlier && KRGetTypeID(earlier) == KRArrayGetTypeID()
            ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, static_cast<KRArrayRef>(earlier)))
            : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(all.get(), text);
    KRDictionarySetValue(item_.get(), KRSTR("QBQItemURLsOVGURL"), all.get());
  }

  // A launch with the event as its initial event.
  QB_NODISCARD OSStatus launch(const OVDesc* event, const OVDesc* annotations, kr::Ref<const RZError>* error) {
    // psn_ is filled here and is what later sends, the caller's serial numbers and the quarantine
    // item rely on.
    return calls_.launch(&state_.context, unit_, appNode_.get(), launchFlags_, request_.options, request_.asyncRefCon,
                         request_.arguments, event, annotations, request_.slices, request_.environment,
                         request_.launcherAuditToken, &psn_, error);
  }

  // A launch that took the event; a document launch of a quarantined
  // application leaves it waiting for the user's consent.
  void noteLaunch(bool withDocuments) {
    // Called after a launch that returned 0, not for an application that was already running.
    launched_ = true;
    if (state_.outAppWasLaunched) *state_.outAppWasLaunched = 1;
    // All three are needed: a URL launch, a launch without the consent flag or an application
    // without a quarantine leaves no pending consent.
    if (withDocuments && (launchFlags_ & kFlagConsent) != 0 && appCarrier_) state_.consentLaunchPending = 1;
    record_ = record_ || (launchFlags_ & (kFlagConsent | kFlagRecordLaunch)) != 0;
  }

  // For the first group: the event addressed to the running application.
  void send(OVDesc* event, const QBLaunchPSN& psn) {
    // The serial number goes into the address as two words, high before low.
    const uint32_t words[2] = {psn.high, psn.low};
    // The address must be on the event before it is annotated and sent, as the event was created
    // without a target.
    if (const OSStatus status = OVPutAttributePtr(event, kOVAttrAddress, kOVTypeProcessSerialNumber, words, sizeof words);
        status != 0) {
      store(status);
      return;
    }
    calls_.restoreApplicationType(psn);
    Quaybell::Open::OpenOutcome outcome = Quaybell::Open::outcomeOf(state_);
    Quaybell::Open::annotateAndSend(request_, outcome, event);
    Quaybell::Open::storeOutcome(state_, outcome);
  }

  // The quarantined application's record, its serial number and URL.
  void recordApplication() {
    // A quarantined application's flags include the consent bit, so a launch by this step sets
    // record_. One that was already running is not recorded.
    if (appCarrier_ && record_) {
      // Overrides whatever category the items gave, without comparing: no group ranks above this
      // one.
      item_ = calls_.quarantineMsgSetRiskCategory(item_.get(), kQBRiskCategoryUnsafeExecutable);
      severity_ = kSeverityOfApplication;
      item_ = calls_.quarantineMsgSetAllowUnsigned(item_.get(), (launchFlags_ & kFlagAllowUnsigned) != 0,
                                                   authorization());
      kr::Ref<const RZError> error;
      kr::Ref<KRStringRef> path = appCarrier_->canonicalPathWithError(&error);
      if (!path) {
        store(error ? _QBGetOSStatusFromRZError(error.get()) : kQBFileNotFoundErr, std::move(error));
        if (state_.status != 0) return;
      } else if (item_) {
        QB_LOG_INFO(_QBOpenLog(), "QUARANTINE: Adding appPath %{private}@", static_cast<KRTypeRef>(path.get()));
        KRDictionarySetValue(item_.get(), KRSTR("QBQAppPath"), path.get());
      }
    }
    // psn_ means something just in these two cases. With several handlers, lastPSN is that of the
    // last one to get here.
    if (running_ || launched_) {
      state_.lastPSN = psn_;
      if (item_) {
        // High word 1 and low word 5 give 0x100000005. The cast comes before the shift because a
        // 32-bit value cannot be shifted by 32.
        const int64_t word = int64_t(uint64_t(psn_.high) << 32 | psn_.low);
        kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &word));
        KRDictionarySetValue(item_.get(), KRSTR("QBQAppPSN"), number.get());
      }
    }
    // The first handler to get here supplies the URL. It is retained for the caller, and
    // appURLReturned keeps a second handler from overwriting, and so leaking, that reference.
    if (state_.outAppURL && appNode_ && !state_.appURLReturned) {
      if (KRURLRef url = appNode_->URL()) {
        *state_.outAppURL = static_cast<KRURLRef>(KRRetain(url));
        state_.appURLReturned = 1;
      }
    }
  }

  // The quarantine item, recents and the error dictionary.
  void finish() {
    // A failed step still hands over its item if record_ is set: the application was launched, and
    // resolving the quarantine items decides whether it goes on or is terminated.
    if (item_ && (state_.status == 0 || record_)) {
      if (!state_.quarantineItems)
        state_.quarantineItems = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      KRArrayAppendValue(state_.quarantineItems.get(), item_.get());
    }
    // recents_ holds delivered files of group 0, so a step that failed later still records what
    // was opened.
    if ((state_.appParams.flags & kFlagNoRecents) == 0 && !recents_.empty()) {
      kr::Ref<KRMutableArrayRef> nodes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      for (FSNode* node : recents_) KRArrayAppendValue(nodes.get(), node);
      calls_.addNodesToRecentsAfterOpening(nodes.get());
    }
    // Covers failures that no item-level code has described, such as a refused launch. An existing
    // dictionary, perhaps from an earlier handler, is kept.
    if ((launchFlags_ & kFlagErrorUI) != 0 && state_.status != 0 && !state_.errorDict &&
        shownToUser(state_.status))
      state_.errorDict = calls_.createErrorDict(&state_.context, state_.status, eventID_, appNode_.get(), unit_);
  }

  bool shownToUser(OSStatus status) const { return calls_.errorStatusIsDisplayedToUser(status, state_.error.get()); }

  // Stores the status; a failure keeps its error, or one made from the status.
  void store(OSStatus status, kr::Ref<const RZError> error = nullptr) {
    state_.status = status;
    // Success resets the status alone and leaves an earlier error in place, so readers have to
    // test the status first.
    if (status == 0) return;
    if (error)
      state_.error = std::move(error);
    else
      _QBGetRZErrorFromOSStatus(status, &state_.error);
  }
  // Returns false so that a step can store its failure and end in one statement.
  bool fail(OSStatus status) {
    store(status);
    return false;
  }

  QBOpenState& state_;
  const RoutingCalls& calls_;
  const void* key_;
  KRArrayRef entries_;
  KRIndex count_ = 0;
  QBBundleID unit_ = 0;
  _QBDatabase* db_ = nullptr;
  const QBBundleData* data_ = nullptr;
  std::optional<audit_token_t> token_;
  Quaybell::Open::OpenAppRequest request_;

  kr::Ref<FSNode> appNode_;
  const FSNode* appCarrier_ = nullptr;  // the application or its alias, when quarantined
  uint32_t launchFlags_ = 0;
  // The event an error dictionary names. It starts as "oapp", which openItems also reads as "no
  // item event prepared", and becomes 0 once a launch has taken the event.
  OVEventID eventID_ = kOpenApplicationID;
  // True for an application found running as well as one started here; launched_ covers the second
  // case alone.
  bool running_ = false;
  bool launched_ = false;
  bool record_ = false;
  QBLaunchPSN psn_{};
  // Null until something quarantined is recorded, so a handler without quarantined items adds
  // nothing to the state's list.
  kr::Ref<KRMutableDictionaryRef> item_;
  // Starts below the 0 of group 0, so the first category recorded is taken.
  int severity_ = -1;
  std::array<std::vector<Document>, kGroups> documents_;
  std::array<std::vector<URLItem>, kGroups> urls_;
  std::vector<FSNode*> recents_;
};

}  // namespace

void _QBOpenItemsWithHandler_KRDictionaryApplier(const void* key, const void* value, void* context) {
  if (!context) return;
  QBOpenState& state = *static_cast<QBOpenState*>(context);
  // A value that is not an array becomes null entries, which gives a count of 0 and opens the
  // application alone.
  KRArrayRef entries = value && KRGetTypeID(value) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(value) : nullptr;
  // The step lives for this one statement. What outlasts it, such as status, quarantine items,
  // error dictionary and authorization, is in the state, where the next handler's step finds it.
  HandlerStep(state, key, entries).run();
}
