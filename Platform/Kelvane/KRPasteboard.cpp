// Pasteboards of this process.
#include "Kelvane/KRPasteboard.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Keeps pasteboards in memory and shares them by name among the handles of one process. A handle
// holds its state strongly while the registry holds it weakly, so releasing the last handle frees
// the items. Creating a unique pasteboard enters its name; creating by name finds a live entry and
// never makes one. The registry's lock covers the names, and each state's own lock covers its
// items.
struct PasteboardState {
  std::string name;
  std::mutex lock;  // guards items
  std::map<std::pair<KRPasteboardItemID, std::string>, kr::Ref<KRDataRef>> items;
};

struct __KRPasteboard {
  std::shared_ptr<PasteboardState> state;
};

namespace {

struct Registry {
  std::mutex lock;  // guards byName; a pasteboard's lock never nests inside it
  std::map<std::string, std::weak_ptr<PasteboardState>> byName;
  std::atomic<uint64_t> next{1};
};

Registry& registry() {
  static Registry* const shared = new Registry;  // lives for the process
  return *shared;
}

}  // namespace

KRPasteboardRef KRPasteboardCreateUnique(void) {
  Registry& r = registry();
  auto state = std::make_shared<PasteboardState>();
  // The atomic counter gives each call its own number without the registry lock; the first name
  // ends in 1.
  state->name = "com.orvane.pasteboard.unique." + std::to_string(r.next.fetch_add(1));
  std::lock_guard<std::mutex> guard(r.lock);
  r.byName[state->name] = state;
  return new __KRPasteboard{std::move(state)};
}

KRPasteboardRef KRPasteboardCreateWithName(KRStringRef name) {
  if (!name) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.byName.find(std::string(kr::utf8(name)));
  if (found == r.byName.end()) return nullptr;
  // Taking a strong reference under the registry lock either keeps the state alive for the new
  // handle or shows that its last handle has gone.
  std::shared_ptr<PasteboardState> state = found->second.lock();
  if (!state) {
    r.byName.erase(found);
    return nullptr;
  }
  return new __KRPasteboard{std::move(state)};
}

void KRPasteboardRelease(KRPasteboardRef pasteboard) {
  if (!pasteboard) return;
  // The name is copied first because deleting the handle may free the state that holds it.
  std::string name = pasteboard->state->name;
  delete pasteboard;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto found = r.byName.find(name);
  // The entry stays while another handle still keeps the state alive.
  if (found != r.byName.end() && found->second.expired()) r.byName.erase(found);
}

KRStringRef KRPasteboardCopyName(KRPasteboardRef pasteboard) {
  return pasteboard ? kr::makeString(pasteboard->state->name).leak() : nullptr;
}

OSStatus KRPasteboardBeginGeneration(KRPasteboardRef pasteboard) {
  if (!pasteboard) return -50;
  std::lock_guard<std::mutex> guard(pasteboard->state->lock);
  pasteboard->state->items.clear();
  return 0;
}

OSStatus KRPasteboardSetData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type, KRDataRef data,
                             uint32_t) {
  if (!pasteboard || item == 0 || !type || !data) return -50;
  std::lock_guard<std::mutex> guard(pasteboard->state->lock);
  // Setting the same item and type again replaces the earlier data.
  pasteboard->state->items[{item, std::string(kr::utf8(type))}] = kr::Ref<KRDataRef>(data);
  return 0;
}

KRDataRef KRPasteboardCopyData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type) {
  if (!pasteboard || !type) return nullptr;
  std::lock_guard<std::mutex> guard(pasteboard->state->lock);
  auto found = pasteboard->state->items.find({item, std::string(kr::utf8(type))});
  // The new reference is made while the lock is held, so a concurrent clear cannot drop the data
  // first.
  return found == pasteboard->state->items.end() ? nullptr : kr::Ref<KRDataRef>(found->second).leak();
}
