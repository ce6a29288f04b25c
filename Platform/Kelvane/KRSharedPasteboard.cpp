// The pasteboard service's operations over shared pasteboards: a pasteboard
// object names a shared pasteboard file and keeps its last read; promised
// flavors are asked of the pasteboard's provider through the transport the
// IPC layer installs.
#include "Kelvane/KRPasteboard.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Serves reads of shared pasteboards and passes promised data and paste locations to whoever
// provides them. A SharedPasteboard holds a name and its last read; the functions get an immutable
// snapshot from it for a generation, then walk its items and flavors. Data stored in the snapshot
// is returned directly, while a promised flavor becomes a question sent through the process-wide
// transport. Snapshots are shared pointers, so a newer read can replace last_ while a caller still
// uses the older one.
class SharedPasteboard : public kr::Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = kr::registerBuiltinClass("KRSharedPasteboard");
    return id;
  }
  explicit SharedPasteboard(std::string name) : Object(staticTypeID()), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

  // The contents at the generation (-1: the current ones): 0 with them, or
  // a status. A read at a generation already read is answered from it.
  OSStatus contents(int64_t generation, std::shared_ptr<const kr::PasteboardContents>& out) const {
    // Generation -1 skips the kept read, since only the file can tell what is current.
    if (generation != -1) {
      std::lock_guard<std::mutex> guard(lock_);
      if (last_ && int64_t(last_->generation) == generation) {
        out = last_;
        return 0;
      }
    }
    auto read = std::make_shared<kr::PasteboardContents>();
    // The file is read without the lock, so a slow read does not hold up callers answered from
    // last_. Two threads may both read it, and the later one to finish sets last_.
    if (kr::readSharedPasteboard(name_, *read) != 0) return kKRPasteboardUnreadableErr;
    // If generation 7 is asked for and the file holds 8, the caller gets the changed status and
    // last_ is left alone.
    if (generation != -1 && int64_t(read->generation) != generation) return kKRPasteboardChangedErr;
    std::lock_guard<std::mutex> guard(lock_);
    last_ = read;
    out = std::move(read);
    return 0;
  }

 private:
  std::string name_;
  mutable std::mutex lock_;  // guards last_
  mutable std::shared_ptr<const kr::PasteboardContents> last_;
};

const SharedPasteboard* shared(KRTypeRef pasteboard) { return kr::as<SharedPasteboard>(pasteboard); }

// The pasteboard's contents at the generation: 0, or why there are none.
OSStatus contentsOf(KRTypeRef pasteboard, int64_t generation, std::shared_ptr<const kr::PasteboardContents>& out) {
  // An object of another type gives the not-shared status instead of a read.
  const SharedPasteboard* board = shared(pasteboard);
  return board ? board->contents(generation, out) : kKRPasteboardNotSharedErr;
}

struct TransportSlot {
  std::mutex lock;  // guards transport
  kr::PasteboardPromiseTransport transport;
};

TransportSlot& slot() {
  static TransportSlot* const s = new TransportSlot;  // lives for the process
  return *s;
}

// Returns a copy taken under the lock, so that callers run the transport's functions without
// holding it and a replacement cannot change the one in use.
kr::PasteboardPromiseTransport transport() {
  TransportSlot& s = slot();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.transport;
}

kr::PasteboardPromiseAnswer ask(const kr::PasteboardPromiseQuestion& question) {
  const kr::PasteboardPromiseTransport t = transport();
  // With no transport installed the answer is a default-constructed one, and callers handle its
  // status like any other.
  if (!t.ask) return {};
  return t.ask(question);
}

// The result points into contents, so the caller must keep that snapshot alive while using it.
const kr::PasteboardFlavor* findFlavor(const kr::PasteboardContents& contents, KRPasteboardItemID item,
                                       std::string_view type) {
  for (const kr::PasteboardItem& entry : contents.items) {
    if (entry.identity != item) continue;
    for (const kr::PasteboardFlavor& flavor : entry.flavors)
      if (flavor.type == type) return &flavor;
  }
  return nullptr;
}

}  // namespace

KRTypeID KRSharedPasteboardGetTypeID(void) { return SharedPasteboard::staticTypeID(); }

KRTypeRef KRSharedPasteboardCreate(KRStringRef name) {
  const std::string_view text = kr::utf8(name);
  // The limit applies to the length of the UTF-8 text in bytes, not in characters.
  if (text.empty() || text.size() > kr::kPasteboardNameMax) return nullptr;
  return new SharedPasteboard(std::string(text));
}

// Fills two parallel arrays with one entry per flavor: an item with two flavors adds its identity
// twice, and an item without flavors does not appear.
void KRPasteboardCopyItemsAndFlavors(KRPasteboardItemsAndFlavorsResult* result, KRTypeRef pasteboard,
                                     int64_t generation) {
  if (!result) return;
  *result = {};
  std::shared_ptr<const kr::PasteboardContents> contents;
  // On failure only the status is set, because the result was cleared just before.
  if ((result->status = contentsOf(pasteboard, generation, contents)) != 0) return;
  result->generation = int64_t(contents->generation);
  for (const kr::PasteboardItem& item : contents->items)
    for (const kr::PasteboardFlavor& flavor : item.flavors) {
      result->items.push_back(KRPasteboardItemID(item.identity));
      result->flavors.push_back(kr::makeString(flavor.type));
    }
}

void KRPasteboardCopyData(KRPasteboardDataResult* result, KRTypeRef pasteboard, int64_t generation,
                          KRPasteboardItemID item, KRStringRef flavor) {
  if (!result) return;
  *result = {};
  const SharedPasteboard* board = shared(pasteboard);
  // A missing flavor name is reported with the same status as an object that is not a shared
  // pasteboard.
  if (!board || !flavor) {
    result->status = kKRPasteboardNotSharedErr;
    return;
  }
  std::shared_ptr<const kr::PasteboardContents> contents;
  if ((result->status = board->contents(generation, contents)) != 0) return;
  const kr::PasteboardFlavor* found = findFlavor(*contents, item, kr::utf8(flavor));
  if (!found) {
    result->status = kKRPasteboardNoSuchFlavorErr;
    return;
  }
  // Data that was not promised is already in the snapshot, so no provider is asked; status is
  // still 0 from the read above.
  if (!(found->flags & kKRPasteboardFlavorPromised)) {
    result->data = kr::adopt(KRDataCreate(nullptr, found->data.data(), KRIndex(found->data.size())));
    return;
  }
  kr::PasteboardPromiseQuestion question;
  question.pasteboard = board->name();
  // The question carries the generation actually read, so a caller that passed -1 still asks about
  // one definite generation.
  question.generation = contents->generation;
  question.item = item;
  question.flavor = found->type;
  kr::PasteboardPromiseAnswer answer = ask(question);
  // The provider's status is passed on unchanged, and data stays empty unless it is 0.
  result->status = answer.status;
  if (answer.status == 0)
    result->data = kr::adopt(KRDataCreate(nullptr, answer.data.data(), KRIndex(answer.data.size())));
}

// Calls function once per flavor, in item order, over a single snapshot. The record, its type
// string and its data pointer are only held for the call, so a callback that needs them later must
// copy or retain them.
OSStatus KRPasteboardApplyFunction(KRTypeRef pasteboard, int64_t generation, KRPasteboardApplyFunctionPtr function,
                                   void* context) {
  if (!function) return kKRPasteboardNotSharedErr;
  std::shared_ptr<const kr::PasteboardContents> contents;
  if (const OSStatus status = contentsOf(pasteboard, generation, contents)) return status;
  for (const kr::PasteboardItem& item : contents->items)
    for (const kr::PasteboardFlavor& flavor : item.flavors) {
      const kr::Ref<KRStringRef> type = kr::makeString(flavor.type);
      // A promised flavor is shown with null data and size 0, without asking the provider. An
      // empty flavor looks the same, so the flags are what tells them apart.
      const bool promised = (flavor.flags & kKRPasteboardFlavorPromised) != 0;
      const KRPasteboardApplyFunctionData record{nullptr,
                                                 KRPasteboardItemID(item.identity),
                                                 type.get(),
                                                 promised || flavor.data.empty() ? nullptr : flavor.data.data(),
                                                 promised ? 0 : int64_t(flavor.data.size()),
                                                 flavor.flags};
      function(&record, context);
    }
  return 0;
}

void KRPasteboardGetItemAtIndex(KRPasteboardItemResult* result, KRTypeRef pasteboard, int64_t generation,
                                int64_t index) {
  if (!result) return;
  *result = {};
  std::shared_ptr<const kr::PasteboardContents> contents;
  if ((result->status = contentsOf(pasteboard, generation, contents)) != 0) return;
  result->generation = int64_t(contents->generation);
  // Indexes start at 1: with three items, 1 to 3 are valid, while 0 and 4 give the no-such-flavor
  // status. The generation is filled in even then. Testing for less than 1 first keeps a negative
  // index out of the unsigned comparison.
  if (index < 1 || uint64_t(index) > contents->items.size()) {
    result->status = kKRPasteboardNoSuchFlavorErr;
    return;
  }
  result->item = KRPasteboardItemID(contents->items[size_t(index - 1)].identity);
}

// Tells the provider which folder a paste goes to. firstItem is only checked for being at least 1
// and is not sent on; the question names the pasteboard, the generation and the folder.
OSStatus KRPasteboardSetPasteLocation(KRTypeRef pasteboard, int64_t generation, int64_t firstItem,
                                      KRURLRef folderURL, uint32_t) {
  const SharedPasteboard* board = shared(pasteboard);
  if (!board || !folderURL || firstItem < 1) return kKRPasteboardNotSharedErr;
  const kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(folderURL, kKRURLPOSIXPathStyle));
  if (!path) return kKRPasteboardNotSharedErr;
  std::shared_ptr<const kr::PasteboardContents> contents;
  // Reading first ensures that the generation still holds before the provider is told, and gives
  // the items examined below.
  if (const OSStatus status = board->contents(generation, contents)) return status;
  kr::PasteboardPromiseQuestion question;
  question.pasteboard = board->name();
  question.generation = contents->generation;
  question.location = true;
  question.folder = std::string(kr::utf8(path.get()));
  const kr::PasteboardPromiseAnswer answer = ask(question);
  // Success and every failure other than a missing provider are final.
  if (answer.status != kKRPasteboardNoProviderErr) return answer.status;
  // Nobody serves the pasteboard: that matters only when it promises data.
  for (const kr::PasteboardItem& item : contents->items)
    for (const kr::PasteboardFlavor& flavor : item.flavors)
      if (flavor.flags & kKRPasteboardFlavorPromised) return kKRPasteboardNoProviderErr;
  return 0;
}

namespace kr {

void setPasteboardPromiseTransport(PasteboardPromiseTransport t) {
  TransportSlot& s = slot();
  std::lock_guard<std::mutex> guard(s.lock);
  s.transport = std::move(t);
}

// Passes the provider to the transport and returns the handle it gives. The result is null when no
// transport that can serve is installed, or when the name is empty or too long, so a transport
// must be set before providers register.
std::shared_ptr<void> registerPasteboardPromiseProvider(std::string_view pasteboard,
                                                        PasteboardPromiseProvider provider) {
  const PasteboardPromiseTransport t = transport();
  if (!t.serve || pasteboard.empty() || pasteboard.size() > kPasteboardNameMax) return nullptr;
  return t.serve(std::string(pasteboard), std::move(provider));
}

}  // namespace kr
