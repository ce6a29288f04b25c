// The recent-items facility: three lists kept in the user's files.
#include "Tallyfile/QBTallyfile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <errno.h>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"

namespace {

// Caps both the file read and the byte counts handed to the parsers. At 4194304 it also keeps the
// cast of a length to int in parseBookmarkFile within range.
constexpr size_t kMaxFileSize = 4 * 1024 * 1024;
// Applies to reading only: entries past this count are left out of the result rather than making
// the file invalid.
constexpr size_t kMaxItems = 4096;
// Counted in UTF-8 bytes, not characters. An over-long URL drops the whole item, an over-long name
// drops just the name.
constexpr size_t kMaxTextSize = 4096;
// The starting value of each list's setting, not a ceiling: QBTallyfileSetProperty accepts larger
// amounts.
constexpr int32_t kMaxAmount = 10;
// Namespaces are matched by this exact text. It must agree with the declaration in
// kEmptyBookmarkFile, or namespaceOf would add a second one to a new file.
constexpr const char* kBookmarkNamespace = "http://www.freedesktop.org/standards/desktop-bookmarks";
constexpr const char* kMimeNamespace = "http://www.freedesktop.org/standards/shared-mime-info";

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

enum class Kind { applications, documents, servers };

// The name under which noteApplication counts this program. Two programs with the same short name
// share one entry.
std::string programName() {
  return program_invocation_short_name && *program_invocation_short_name ? program_invocation_short_name : "quaybell";
}

// The current UTC time with a fixed width down to the microsecond, so that two such stamps compare
// as text in the order of their times; bookmarkItems relies on this.
std::string now() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm utc {};
  ::gmtime_r(&tv.tv_sec, &utc);
  char buffer[64];
  const size_t n = ::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  // Appends at the end of what strftime wrote. The zero padding matters: 1234 microseconds become
  // ".001234Z", where unpadded digits would read as a larger fraction and sort wrongly.
  std::snprintf(buffer + n, sizeof buffer - n, ".%06ldZ", long(tv.tv_usec));
  return buffer;
}

// Builds the one shape of item used throughout: "URL", and "Name" when there is one. Null when the
// URL cannot be made a string; a name that cannot is left out and the item still made.
kr::Ref<KRDictionaryRef> makeItem(std::string_view url, std::optional<std::string_view> name) {
  kr::Ref<KRMutableDictionaryRef> item = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRStringRef> urlString = kr::makeString(url);
  if (!urlString) return nullptr;
  KRDictionarySetValue(item.get(), kr::constantString("URL"), urlString.get());
  if (name)
    if (kr::Ref<KRStringRef> nameString = kr::makeString(*name))
      KRDictionarySetValue(item.get(), kr::constantString("Name"), nameString.get());
  return kr::Ref<KRDictionaryRef>(item.get());
}

// Gives a view rather than a copy, so the dictionary must stay alive while the result is used. A
// missing key, a value that is not a string and an over-long text all look alike to the caller.
std::optional<std::string_view> stringValue(KRDictionaryRef dictionary, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(dictionary, kr::constantString(key));
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return std::nullopt;
  std::string_view text = kr::utf8(static_cast<KRStringRef>(value));
  if (text.size() > kMaxTextSize) return std::nullopt;
  return text;
}

kr::Ref<KRArrayRef> makeArray(const std::vector<kr::Ref<KRDictionaryRef>>& items) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, KRIndex(items.size()), &kKRTypeArrayCallBacks));
  for (const auto& item : items) KRArrayAppendValue(array.get(), item.get());
  return kr::Ref<KRArrayRef>(array.get());
}

// ---- The bookmark file ----

struct Document {
  // Owned here, so every early return after a parse frees the tree. Nodes unlinked from the tree
  // are no longer covered by this.
  xmlDocPtr doc = nullptr;
  ~Document() {
    if (doc) xmlFreeDoc(doc);
  }
};

// Compares the local name only, as libxml2 keeps the prefix apart: "applications" matches a
// bookmark:applications element. A null node is simply no match.
bool isElement(xmlNodePtr node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

// The first direct child of that name; deeper descendants are not searched. A null parent gives
// null, so calls can be nested.
xmlNodePtr child(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr node = parent ? parent->children : nullptr; node; node = node->next)
    if (isElement(node, name)) return node;
  return nullptr;
}

// Keeps a missing attribute (none) apart from an empty one (""). libxml2 hands out an allocated
// copy, which is freed once its text is in the string.
std::optional<std::string> attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, X(name));
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// The text of the node and all its descendants joined together; none for a null node, which lets
// the result of child() be passed straight in.
std::optional<std::string> text(xmlNodePtr node) {
  if (!node) return std::nullopt;
  xmlChar* value = xmlNodeGetContent(node);
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// The document of bookmark-file bytes: its root must be "xbel". Entities are
// not substituted and nothing is fetched.
bool parseBookmarkFile(const uint8_t* bytes, size_t length, Document& out) {
  if (length > kMaxFileSize) return false;
  out.doc = xmlReadMemory(reinterpret_cast<const char*>(bytes), int(length), "recently-used.xbel", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  return out.doc && isElement(xmlDocGetRootElement(out.doc), "xbel");
}

// Turns the bookmarks into items, most recently used first. The count limit is applied in file
// order, before sorting, so in a file with more usable bookmarks than kMaxItems the later ones are
// not considered, however recent.
std::vector<kr::Ref<KRDictionaryRef>> bookmarkItems(xmlDocPtr doc) {
  struct Found {
    std::string stamp;
    kr::Ref<KRDictionaryRef> item;
  };
  std::vector<Found> found;
  for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node && found.size() < kMaxItems; node = node->next) {
    if (!isElement(node, "bookmark")) continue;
    std::optional<std::string> href = attribute(node, "href");
    if (!href || href->empty() || href->size() > kMaxTextSize) continue;
    std::optional<std::string> title = text(child(node, "title"));
    // A title that is too long costs only the title; the bookmark is still listed by its URL.
    if (title && title->size() > kMaxTextSize) title.reset();
    kr::Ref<KRDictionaryRef> item = makeItem(*href, title ? std::optional<std::string_view>(*title) : std::nullopt);
    if (!item) continue;
    std::string stamp;
    // Takes the latest of the three times by comparing text. With added 2024-01-02T…, modified
    // absent and visited 2024-03-01T…, the stamp is the visited one; with none of them it stays
    // empty.
    for (const char* name : {"added", "modified", "visited"})
      if (std::optional<std::string> value = attribute(node, name)) stamp = std::max(stamp, *value);
    found.push_back({std::move(stamp), std::move(item)});
  }
  // Descending, so empty stamps sink to the end. Stability keeps bookmarks with equal stamps in
  // file order, where insertBookmark puts the newest first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.stamp > b.stamp; });
  std::vector<kr::Ref<KRDictionaryRef>> items;
  for (auto& f : found) items.push_back(std::move(f.item));
  return items;
}

// Reuses a declaration of the namespace under whatever prefix the file gave it; only when there is
// none is it declared on the root with the given prefix.
xmlNsPtr namespaceOf(xmlDocPtr doc, xmlNodePtr root, const char* href, const char* prefix) {
  if (xmlNsPtr ns = xmlSearchNsByHref(doc, root, X(href))) return ns;
  return xmlNewNs(root, X(href), X(prefix));
}

// Counts this program among the bookmark's applications.
void noteApplication(xmlDocPtr doc, xmlNodePtr bookmark, const std::string& stamp) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNsPtr bookmarkNs = namespaceOf(doc, root, kBookmarkNamespace, "bookmark");
  xmlNsPtr mimeNs = namespaceOf(doc, root, kMimeNamespace, "mime");
  xmlNodePtr info = child(bookmark, "info");
  if (!info) info = xmlNewChild(bookmark, nullptr, X("info"), nullptr);
  xmlNodePtr metadata = nullptr;
  // There is no early exit, so when several metadata elements have this owner the last one is
  // used. Those of other owners are passed over and kept.
  for (xmlNodePtr node = info->children; node; node = node->next)
    if (isElement(node, "metadata") && attribute(node, "owner") == "http://freedesktop.org") metadata = node;
  if (!metadata) {
    metadata = xmlNewChild(info, nullptr, X("metadata"), nullptr);
    xmlSetProp(metadata, X("owner"), X("http://freedesktop.org"));
  }
  // Filled in only when absent, so a type another program recorded is not overwritten by the
  // generic one.
  if (!child(metadata, "mime-type")) {
    xmlNodePtr mime = xmlNewChild(metadata, mimeNs, X("mime-type"), nullptr);
    xmlSetProp(mime, X("type"), X("application/octet-stream"));
  }
  xmlNodePtr applications = child(metadata, "applications");
  if (!applications) applications = xmlNewChild(metadata, bookmarkNs, X("applications"), nullptr);
  const std::string name = programName();
  for (xmlNodePtr node = applications->children; node; node = node->next) {
    if (!isElement(node, "application") || attribute(node, "name") != name) continue;
    // A missing or unreadable count reads as 0 and so becomes 1.
    const long count = std::strtol(attribute(node, "count").value_or("0").c_str(), nullptr, 10);
    // The clamp comes before the addition so that a huge count in the file cannot overflow: "7"
    // becomes 8, "-5" becomes 1, and anything from 2^30 up settles at 1073741825.
    xmlSetProp(node, X("count"), X(std::to_string(std::clamp(count, 0L, 1L << 30) + 1).c_str()));
    xmlSetProp(node, X("modified"), X(stamp.c_str()));
    return;
  }
  // Reached only when no entry bears this program's name; the entries of other programs stay
  // beside the new one.
  xmlNodePtr application = xmlNewChild(applications, bookmarkNs, X("application"), nullptr);
  xmlSetProp(application, X("name"), X(name.c_str()));
  // For a program named notes this gives 'notes %u', quotes included, with %u standing for the URL
  // to open.
  xmlSetProp(application, X("exec"), X(("'" + name + " %u'").c_str()));
  xmlSetProp(application, X("modified"), X(stamp.c_str()));
  xmlSetProp(application, X("count"), X("1"));
}

// The starting point when there is no file yet. Both namespaces are declared on the root so that
// namespaceOf finds them there.
constexpr const char* kEmptyBookmarkFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"\n"
    "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
    "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n></xbel>\n";

// Reads the whole file, moves or adds the one bookmark and writes everything back, so other
// programs' elements survive. The caller holds the list's lock; false means nothing was written.
bool insertBookmark(const std::string& path, const std::string& url, const std::optional<std::string>& name) {
  std::vector<uint8_t> bytes;
  const int read = kr::readPathBounded(path, kMaxFileSize, bytes);
  // Only a missing or empty file is replaced by a fresh one. Any other read error stops here,
  // since writing then would wipe out a list that merely could not be read.
  if (read == ENOENT || (read == 0 && bytes.empty())) {
    bytes.assign(kEmptyBookmarkFile, kEmptyBookmarkFile + std::char_traits<char>::length(kEmptyBookmarkFile));
  } else if (read != 0) {
    return false;
  }
  Document document;
  if (!parseBookmarkFile(bytes.data(), bytes.size(), document)) return false;  // left as it is
  xmlNodePtr root = xmlDocGetRootElement(document.doc);
  const std::string stamp = now();
  xmlNodePtr bookmark = nullptr;
  for (xmlNodePtr node = root->children; node && !bookmark; node = node->next)
    if (isElement(node, "bookmark") && attribute(node, "href") == url) bookmark = node;
  if (bookmark) {
    // Taken out to be put back at the front, keeping its "added" time, its info and the other
    // programs' counts. Until it is linked again the document does not own it, so a return added
    // in between would leak it.
    xmlUnlinkNode(bookmark);
  } else {
    bookmark = xmlNewNode(nullptr, X("bookmark"));
    xmlSetProp(bookmark, X("href"), X(url.c_str()));
    xmlSetProp(bookmark, X("added"), X(stamp.c_str()));
  }
  xmlSetProp(bookmark, X("modified"), X(stamp.c_str()));
  xmlSetProp(bookmark, X("visited"), X(stamp.c_str()));
  // Without a name an existing title stays; with one, the old title is replaced instead of a
  // second being added.
  if (name) {
    if (xmlNodePtr title = child(bookmark, "title")) {
      xmlUnlinkNode(title);
      xmlFreeNode(title);
    }
    xmlNodePtr title = xmlNewDocNode(document.doc, nullptr, X("title"), nullptr);
    xmlNodeAddContent(title, X(name->c_str()));  // literal text, escaped when written
    if (bookmark->children)
      xmlAddPrevSibling(bookmark->children, title);
    else
      xmlAddChild(bookmark, title);
  }
  // Looked up after the unlinking above, so it cannot be the bookmark itself. Inserting before the
  // first bookmark leaves elements that precede the bookmarks in their place.
  xmlNodePtr first = child(root, "bookmark");
  if (first)
    xmlAddPrevSibling(first, bookmark);
  else
    xmlAddChild(root, bookmark);
  // Runs once the bookmark is linked, so that the elements created beneath it take on its
  // document.
  noteApplication(document.doc, bookmark, stamp);
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(document.doc, &out, &size, "UTF-8");
  if (!out) return false;
  const std::string written(reinterpret_cast<const char*>(out), size_t(size));
  xmlFree(out);
  // The result is not checked here: if the directory is still missing, the write below fails and
  // reports it.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return kr::writeFileAtomically(path, written, 0600) == 0;
}

// ---- The property-list files ----

std::optional<std::vector<kr::Ref<KRDictionaryRef>>> listItems(const uint8_t* bytes, size_t length) {
  if (length > kMaxFileSize) return std::nullopt;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(length)));
  kr::Ref<KRTypeRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRArrayGetTypeID()) return std::nullopt;
  KRArrayRef array = static_cast<KRArrayRef>(plist.get());
  std::vector<kr::Ref<KRDictionaryRef>> items;
  const KRIndex count = std::min(KRArrayGetCount(array), KRIndex(kMaxItems));
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(array, i);
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) continue;
    KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(value);
    std::optional<std::string_view> url = stringValue(dictionary, "URL");
    if (!url || url->empty()) continue;
    // Each item is rebuilt from its URL and name alone. Other keys are dropped here, and so vanish
    // from the file when insertListItem next writes it.
    if (kr::Ref<KRDictionaryRef> item = makeItem(*url, stringValue(dictionary, "Name"))) items.push_back(item);
  }
  return items;
}

// A missing file counts as an empty list, so the first insertion can create it; other read errors
// give none.
std::optional<std::vector<kr::Ref<KRDictionaryRef>>> readListFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int read = kr::readPathBounded(path, kMaxFileSize, bytes);
  if (read == ENOENT) return std::vector<kr::Ref<KRDictionaryRef>>();
  if (read != 0) return std::nullopt;
  return listItems(bytes.data(), bytes.size());
}

// Puts the item first, drops its earlier entry and cuts the list to maxAmount. With 3 allowed and
// A, B, C stored, inserting B gives B, A, C, while inserting D gives D, A, B.
bool insertListItem(const std::string& path, const std::string& url, const std::optional<std::string>& name,
                    size_t maxAmount) {
  std::optional<std::vector<kr::Ref<KRDictionaryRef>>> old = readListFile(path);
  if (!old) return false;  // left as it is
  std::vector<kr::Ref<KRDictionaryRef>> items;
  kr::Ref<KRDictionaryRef> item = makeItem(url, name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (!item) return false;
  items.push_back(item);
  for (auto& existing : *old)
    if (items.size() < maxAmount && stringValue(existing.get(), "URL") != std::string_view(url))
      items.push_back(existing);
  kr::Ref<KRDataRef> data = kr::adopt(
      KRPropertyListCreateData(nullptr, reinterpret_cast<KRPropertyListRef>(makeArray(items).get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return false;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return kr::writeFileAtomically(
             path, std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get()))),
             0600) == 0;
}

}  // namespace

// The state behind a handle. QBTallyfileCreate holds one per kind in static storage; the items
// themselves stay in the file and are read anew for each request.
struct __QBTallyfile {
  Kind kind;
  std::mutex lock;  // orders this process's reads and writes of the list's file
  // Raised after each successful change made through this process; changes by other processes do
  // not show in it. It starts at 1, while a null list answers 0.
  std::atomic<uint32_t> seed{1};
  std::atomic<int32_t> maxAmount{kMaxAmount};  // this process's setting

  // Worked out on each call from the effective user. Documents use the bookmark file shared with
  // other programs; the other two kinds have property lists of their own.
  std::optional<std::string> path() const {
    std::optional<std::string> data = kr::places::userDataDirectory(::geteuid());
    if (!data) return std::nullopt;
    switch (kind) {
      case Kind::documents:
        return *data + "/recently-used.xbel";
      case Kind::applications:
        return *data + "/com.orvane.Tallyfile/RecentApplications.plist";
      case Kind::servers:
        return *data + "/com.orvane.Tallyfile/RecentServers.plist";
    }
    return std::nullopt;
  }
};

extern "C" {

const KRStringRef kQBTallyfileRecentApplicationItems = kr::constantString("com.orvane.Tallyfile.RecentApplicationItems");
const KRStringRef kQBTallyfileRecentDocumentItems = kr::constantString("com.orvane.Tallyfile.RecentDocumentItems");
const KRStringRef kQBTallyfileRecentServerItems = kr::constantString("com.orvane.Tallyfile.RecentServerItems");
const KRStringRef kQBTallyfileRecentItemsMaxAmount = kr::constantString("com.orvane.Tallyfile.RecentItemsMaxAmount");
// An empty dictionary used as a position marker. Passed to the item functions it has no URL, so
// they return null.
const QBTallyfileItemRef kQBTallyfileItemBeforeFirst =
    KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);

// Returns the address of a static object, so creating the same kind twice gives the same pointer.
// A null or unknown kind gives null.
QBTallyfileRef QBTallyfileCreate(KRAllocatorRef, KRStringRef listKind, KRTypeRef) {
  // One list per kind for the process: every handle of a kind shares its lock.
  static __QBTallyfile applications{Kind::applications}, documents{Kind::documents}, servers{Kind::servers};
  if (!listKind) return nullptr;
  if (KREqual(listKind, kQBTallyfileRecentApplicationItems)) return &applications;
  if (KREqual(listKind, kQBTallyfileRecentDocumentItems)) return &documents;
  if (KREqual(listKind, kQBTallyfileRecentServerItems)) return &servers;
  return nullptr;
}

KRTypeRef QBTallyfileCopyProperty(QBTallyfileRef list, KRStringRef propertyName) {
  if (!list || !propertyName || !KREqual(propertyName, kQBTallyfileRecentItemsMaxAmount)) return nullptr;
  const int32_t amount = list->maxAmount.load();
  return KRNumberCreate(nullptr, kKRNumberSInt32Type, &amount);
}

// The unnamed parameters, the position among them, are ignored: the new item goes to the front.
// The result is a new item built from the arguments, owned by the caller, or null when nothing was
// stored.
QBTallyfileItemRef QBTallyfileInsertItemURL(QBTallyfileRef list, QBTallyfileItemRef, KRStringRef displayName, KRTypeRef,
                                            KRURLRef url, KRDictionaryRef, KRArrayRef) {
  if (!list || !url) return nullptr;
  const std::string_view urlText = kr::utf8(url->absoluteString());
  if (urlText.empty() || urlText.size() > kMaxTextSize) return nullptr;
  std::optional<std::string> name;
  // An over-long name is treated as no name instead of refusing the item.
  if (displayName && kr::utf8(displayName).size() <= kMaxTextSize) name = std::string(kr::utf8(displayName));
  std::optional<std::string> path = list->path();
  if (!path) return nullptr;
  // Held across reading, changing and writing. Otherwise two threads could start from the same old
  // file and the later write would lose the earlier item.
  std::lock_guard<std::mutex> guard(list->lock);
  // The maximum trims only the property-list kinds; the shared bookmark file is not cut to it. A
  // setting of 0 still keeps the item just inserted.
  const bool inserted = list->kind == Kind::documents ? insertBookmark(*path, std::string(urlText), name)
                                                      : insertListItem(*path, std::string(urlText), name,
                                                                       size_t(std::max(list->maxAmount.load(), 1)));
  if (!inserted) return nullptr;
  list->seed.fetch_add(1, std::memory_order_relaxed);
  return makeItem(urlText, name ? std::optional<std::string_view>(*name) : std::nullopt).leak();
}

KRArrayRef QBTallyfileCopySnapshot(QBTallyfileRef list, uint32_t* outSeed) {
  if (!list) return nullptr;
  // Taken before the file is read. An insertion that slips in between leaves the caller with an
  // old seed and new items, which costs one more look; read afterwards, the seed could hide a
  // change.
  if (outSeed) *outSeed = list->seed.load(std::memory_order_relaxed);
  std::optional<std::string> path = list->path();
  if (!path) return nullptr;
  std::lock_guard<std::mutex> guard(list->lock);
  std::vector<uint8_t> bytes;
  const int read = kr::readPathBounded(*path, kMaxFileSize, bytes);
  // A list not yet stored is an empty array; null is kept for failures.
  if (read == ENOENT) return makeArray({}).leak();
  if (read != 0) return nullptr;
  return list->kind == Kind::documents ? _QBTallyfileCopyItemsOfBookmarkFile(bytes.data(), bytes.size())
                                       : _QBTallyfileCopyItemsOfListFile(bytes.data(), bytes.size());
}

KRArrayRef _QBTallyfileCopyItemsOfBookmarkFile(const uint8_t* bytes, size_t length) {
  Document document;
  if (!parseBookmarkFile(bytes, length, document)) return nullptr;
  return makeArray(bookmarkItems(document.doc)).leak();
}

KRArrayRef _QBTallyfileCopyItemsOfListFile(const uint8_t* bytes, size_t length) {
  std::optional<std::vector<kr::Ref<KRDictionaryRef>>> items = listItems(bytes, length);
  return items ? makeArray(*items).leak() : nullptr;
}

uint32_t QBTallyfileGetSeedValue(QBTallyfileRef list) { return list ? list->seed.load(std::memory_order_relaxed) : 0; }

// Returns -50 for a null list and -36 when the file cannot be located, read, understood or
// written. A missing file is already empty: success, with no file created and the seed unchanged.
OSStatus QBTallyfileRemoveAllItems(QBTallyfileRef list) {
  if (!list) return -50;
  std::optional<std::string> path = list->path();
  if (!path) return -36;
  std::lock_guard<std::mutex> guard(list->lock);
  std::vector<uint8_t> bytes;
  const int read = kr::readPathBounded(*path, kMaxFileSize, bytes);
  if (read == ENOENT) return 0;
  if (read != 0) return -36;
  std::string written;
  if (list->kind == Kind::documents) {
    // The bookmarks go; every other element of the shared file stays.
    Document document;
    if (!parseBookmarkFile(bytes.data(), bytes.size(), document)) return -36;  // left as it is
    xmlNodePtr root = xmlDocGetRootElement(document.doc);
    for (xmlNodePtr node = root->children; node;) {
      // Fetched first, because the node may be freed before the loop moves on.
      xmlNodePtr next = node->next;
      if (isElement(node, "bookmark")) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
      }
      node = next;
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document.doc, &out, &size, "UTF-8");
    if (!out) return -36;
    written.assign(reinterpret_cast<const char*>(out), size_t(size));
    xmlFree(out);
  } else {
    // Parsed only as a check: a file that does not hold a list is refused, not replaced by an
    // empty one.
    if (!listItems(bytes.data(), bytes.size())) return -36;  // left as it is
    kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(
        nullptr, reinterpret_cast<KRPropertyListRef>(makeArray({}).get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data) return -36;
    written.assign(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
  }
  if (kr::writeFileAtomically(*path, written, 0600) != 0) return -36;
  list->seed.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Accepts a number of 0 or more, for this process only. The stored list is not trimmed now; the
// new maximum takes effect at the next insertion.
OSStatus QBTallyfileSetProperty(QBTallyfileRef list, KRStringRef propertyName, KRTypeRef value) {
  if (!list || !propertyName || !KREqual(propertyName, kQBTallyfileRecentItemsMaxAmount)) return -50;
  int32_t amount = 0;
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID() ||
      !KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt32Type, &amount) || amount < 0)
    return -50;
  list->maxAmount.store(amount);
  return 0;
}

// The stored name if it is not empty, otherwise the last part of the URL's path: a file URL ending
// in /docs/notes.txt gives "notes.txt". Null when the path offers nothing but "/", so callers need
// their own fallback.
KRStringRef QBTallyfileItemCopyDisplayName(QBTallyfileItemRef item) {
  if (!item) return nullptr;
  if (std::optional<std::string_view> name = stringValue(item, "Name"); name && !name->empty())
    return kr::makeString(*name).leak();
  std::optional<std::string_view> text = stringValue(item, "URL");
  if (!text) return nullptr;
  kr::Ref<KRStringRef> string = kr::makeString(*text);
  // A failure at any step leaves the next reference null, so the single test below covers them
  // all.
  kr::Ref<KRURLRef> url = string ? kr::adopt(KRURLCreateWithString(nullptr, string.get(), nullptr)) : nullptr;
  kr::Ref<KRStringRef> last = url ? kr::adopt(KRURLCopyLastPathComponent(url.get())) : nullptr;
  if (!last || KRStringGetLength(last.get()) == 0 || KREqual(last.get(), kr::constantString("/"))) return nullptr;
  return last.leak();
}

KRDataRef QBTallyfileItemCopyAliasData(QBTallyfileItemRef) { return nullptr; }

// A file URL yields real bookmark data, and null if that cannot be made. The caller owns the
// result.
KRDataRef QBTallyfileItemCopyBookmarkData(QBTallyfileItemRef item) {
  std::optional<std::string_view> text = item ? stringValue(item, "URL") : std::nullopt;
  if (!text) return nullptr;
  kr::Ref<KRStringRef> string = kr::makeString(*text);
  kr::Ref<KRURLRef> url = string ? kr::adopt(KRURLCreateWithString(nullptr, string.get(), nullptr)) : nullptr;
  if (!url) return nullptr;
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url.get()));
  if (scheme && KREqual(scheme.get(), kr::constantString("file")))
    return KRURLCreateBookmarkData(nullptr, url.get(), 0, nullptr, nullptr, nullptr);
  // Another URL (a server's) is its own bookmark: its text.
  return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text->data()), KRIndex(text->size()));
}

KRTypeRef _QBTallyfileItemCopyBinding(QBTallyfileItemRef) { return nullptr; }

}  // extern "C"
