// Promised files of a pasteboard: the paste folder is told to the
// pasteboard's provider, then each promise is resolved to a file the
// application accepts. Promised names come from another process: they are
// kept inside the paste folder, which is the user's own (0700, in the
// user's runtime folder or else a private folder in the home), never a
// folder of the machine that another user could fill first.
#include "open/QBPasteboardFlavors.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNode.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kBudget{10000};
constexpr std::chrono::milliseconds kNap{10};
constexpr size_t kNameMax = 1024;

// An empty function here means the real behaviour. The lock covers reading and replacing the
// members; the functions are copied out and called after it is released.
struct Seams {
  std::mutex lock;  // guards both
  Quaybell::Open::PromiseClock clock;
  std::function<kr::Ref<FSNode>()> folder;
};

Seams& seams() {
  static Seams* const s = new Seams;  // lives for the process
  return *s;
}

void nap(std::chrono::milliseconds time) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard<std::mutex> guard(seams().lock);
    // Copied so that the call happens unlocked: a replacement that calls a setter would otherwise
    // block on this non-recursive mutex.
    sleep = seams().clock.sleep;
  }
  if (sleep)
    sleep(time);
  else
    std::this_thread::sleep_for(time);
}

kr::Ref<FSNode> pasteFolder(kr::Ref<const RZError>* error) {
  std::function<kr::Ref<FSNode>()> folder;
  {
    std::lock_guard<std::mutex> guard(seams().lock);
    folder = seams().folder;
  }
  if (folder) {
    if (kr::Ref<FSNode> node = folder()) return node;
    (void)_QBGetRZErrorFromOSStatusImpl(_QBGetOSStatusFromPOSIXErrorCode(ENOENT), error,
                                        "_QBCollectPasteboardFilePromises", __LINE__);
    return nullptr;
  }
  // Made for the user alone when missing; a folder of another owner, one
  // that others may write, or a link in its place is refused.
  const std::optional<std::string> path = kr::places::privateRuntimeFolder(::geteuid(), "paste-promises");
  const int refused = !path ? ENOENT : kr::openPrivateFolder(*path, true).get() < 0 ? errno : 0;
  if (refused) {
    (void)_QBGetRZErrorFromOSStatusImpl(_QBGetOSStatusFromPOSIXErrorCode(refused), error,
                                        "_QBCollectPasteboardFilePromises", __LINE__);
    return nullptr;
  }
  return FSNode::nodeWithPath(kr::makeString(*path).get(), kFSNodeFlagIsDirectory | kFSNodeFlagCheckReachable, error);
}

bool admits(_QBHandlePasteboard_ApplierContext& c, FSNode* node) {
  return c.acceptAll ||
         _QBCanBundleHandleNodeOrSchemeOrJWX(&c.context, c.bundleUnit, node, nullptr, nullptr, _kQBOpenRoleMask);
}

// The node of a promised name inside the folder, or none with the error:
// an absolute name, a ".." component or a link that leads outside is
// refused.
kr::Ref<FSNode> nodeInside(const std::string& folder, const std::string& name, FSNodeFlags flags,
                           kr::Ref<const RZError>* error) {
  std::string resolved;
  if (const int refused = kr::paths::resolveInside(folder, name, resolved)) {
    (void)_QBGetRZErrorFromOSStatusImpl(_QBGetOSStatusFromPOSIXErrorCode(refused), error,
                                        "_QBCollectPasteboardFilePromises", __LINE__);
    return nullptr;
  }
  return FSNode::nodeWithPath(kr::makeString(resolved).get(), flags, error);
}

}  // namespace

namespace Quaybell::Open {

void setPromiseClockForTesting(PromiseClock clock) {
  std::lock_guard<std::mutex> guard(seams().lock);
  seams().clock = std::move(clock);
}

void setPasteFolderForTesting(std::function<kr::Ref<FSNode>()> folder) {
  std::lock_guard<std::mutex> guard(seams().lock);
  seams().folder = std::move(folder);
}

}  // namespace Quaybell::Open

void _QBHandlePasteboard_CollectPromiseFlavorsApplier(uint64_t item, KRStringRef flavor,
                                                      _QBHandlePasteboard_ApplierContext* context) {
  if (!flavor) return;
  KRPasteboardDataResult result{};
  KRPasteboardCopyData(&result, context->pasteboard, -1, KRPasteboardItemID(item), flavor);
  if (result.status != 0 || !result.data) return;
  if (_QBFlavorIs(flavor, kJWX_PromisedFileURL)) {
    const kr::Ref<KRURLRef> url =
        kr::adopt(KRURLCreateWithBytes(nullptr, KRDataGetBytePtr(result.data.get()),
                                       KRDataGetLength(result.data.get()), kKRStringEncodingUTF8, nullptr));
    kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url.get(), 0, nullptr) : nullptr;
    if (node && admits(*context, node.get())) context->documentList.push_back(node);
  }
  // Reached whenever data was read, even if the flavor is another one or the file was not
  // admitted. The early returns above skip it, so an item whose data could not be read keeps its
  // entry.
  context->urlsByItem.remove(item);
}

bool _QBCollectPasteboardFilePromises(_QBHandlePasteboard_ApplierContext* context, kr::Ref<const RZError>* outError) {
  _QBHandlePasteboard_ApplierContext& c = *context;
  // The pasteboard's generation, from its first item.
  KRPasteboardItemResult current{};
  KRPasteboardGetItemAtIndex(&current, c.pasteboard, -1, 1);
  if (current.status != 0) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBDataUnavailableErr, outError, "_QBCollectPasteboardFilePromises", 5938);
    return false;
  }
  const int64_t generation = current.generation;
  // The folder the promised files are written to,
  kr::Ref<const RZError> folderError;
  const kr::Ref<FSNode> folder = pasteFolder(&folderError);
  if (!folder) {
    if (outError) *outError = folderError;
    return false;
  }
  // given to the pasteboard as its paste location.
  KRURLRef folderURL = folder->URL();
  QB_LOG_DEBUG(_QBOpenLog(), "Setting pasteboard location to %{private}@", static_cast<KRTypeRef>(folderURL));
  if (KRPasteboardSetPasteLocation(c.pasteboard, generation, 1, folderURL, kFSNodeFlagIsDirectory) != 0) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBDataUnavailableErr, outError, "_QBCollectPasteboardFilePromises", 5959);
    return false;
  }
  // The newer form: a promised flavor for each item.
  if (!c.hasPromiseContentsItem) {
    for (const auto& [item, flavor] : c.promisesByItem.entries())
      _QBHandlePasteboard_CollectPromiseFlavorsApplier(item, flavor.get(), &c);
    return true;
  }
  // The older form: the names of the files the provider writes.
  KRPasteboardDataResult names{};
  KRPasteboardCopyData(&names, c.pasteboard, generation, KRPasteboardItemID(c.promiseContentsItem),
                       kJWX_RZPromiseContentsPboardType);
  const kr::Ref<KRTypeRef> list =
      names.status == 0 ? kr::adopt(KRPropertyListCreateWithData(nullptr, names.data.get(), 0, nullptr, nullptr))
                        : nullptr;
  bool allStrings = list && KRGetTypeID(list.get()) == KRArrayGetTypeID();
  auto array = allStrings ? static_cast<KRArrayRef>(list.get()) : nullptr;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; allStrings && i < n; ++i) {
    auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(array, i));
    allStrings = value && KRGetTypeID(value) == KRStringGetTypeID();
  }
  if (!allStrings) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBDataUnavailableErr, outError, "_QBCollectPasteboardFilePromises", 5992);
    return false;
  }
  const kr::Ref<KRStringRef> folderPath = folder->pathWithError(nullptr);
  const std::string folderText(kr::utf8(folderPath.get()));
  std::chrono::milliseconds budget = kBudget;
  kr::Ref<const RZError> lastFailure;
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    auto name = static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i));
    const std::string_view text = kr::utf8(name);
    kr::Ref<const RZError> error;
    kr::Ref<FSNode> node;
    if (!text.empty() && text.size() <= kNameMax && text.find('\0') == std::string_view::npos &&
        !folderText.empty()) {
      const std::string relative(text);
      node = nodeInside(folderText, relative, 0, &error);
      if (node) {
        while (budget > std::chrono::milliseconds::zero() && !node->checkResourceIsReachableAndReturnError(nullptr)) {
          nap(kNap);
          budget -= kNap;
        }
        // Again, resolved and existing, and still inside.
        node = nodeInside(folderText, relative, kFSNodeFlagResolve, &error);
      }
    } else if (!error) {
      (void)_QBGetRZErrorFromOSStatusImpl(kQBFileNotFoundErr, &error, "_QBCollectPasteboardFilePromises", __LINE__);
    }
    if (!node) {
      if (!error) (void)_QBGetRZErrorFromOSStatusImpl(kQBFileNotFoundErr, &error, "_QBCollectPasteboardFilePromises", __LINE__);
      QB_LOG_ERROR(_QBOpenLog(), "Failed to resolve promised file %{private}@ with %li seconds remaining: %{public}@",
                   static_cast<KRTypeRef>(name), long(budget.count() / 1000), static_cast<KRTypeRef>(error.get()));
      lastFailure = error;
      continue;
    }
    if (admits(c, node.get())) c.documentList.push_back(node);
  }
  if (lastFailure) {
    if (outError) *outError = lastFailure;
    return false;
  }
  return true;
}
