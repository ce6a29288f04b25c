// Keychain items as private files.
#include "Security/WyrItem.h"

#include "PlistAccess.h"
#include "Security/PlatformPaths.h"
#include "Security/PrivateFiles.h"
#include "Security/YJBase.h"
#include "Security/YJDigest.h"

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KROwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

// Stores each generic-password item as one private file, a serialised dictionary whose name is a
// hash of the item's service, account and access group. Add, copy and delete all pass their
// dictionary through itemNamed, so the same three attributes lead to the same file, and then open
// the per-user folder through Folder. No index is kept: the file system is the only shared state,
// and errno from the file calls decides the returned status.
const KRStringRef kWyrClass = kr::constantString("class");
const KRStringRef kWyrClassGenericPassword = kr::constantString("generic-password");
const KRStringRef kWyrAttrService = kr::constantString("service");
const KRStringRef kWyrAttrAccount = kr::constantString("account");
const KRStringRef kWyrAttrAccessGroup = kr::constantString("access-group");
const KRStringRef kWyrAttrSynchronizable = kr::constantString("synchronizable");
const KRStringRef kWyrAttrNoLegacy = kr::constantString("no-legacy");
const KRStringRef kWyrAttrAccessible = kr::constantString("accessible");
const KRStringRef kWyrAttrAccessibleAfterFirstUnlock = kr::constantString("after-first-unlock");
const KRStringRef kWyrUseAuthenticationUI = kr::constantString("use-authentication-ui");
const KRStringRef kWyrUseAuthenticationUIFail = kr::constantString("authentication-ui-fail");
const KRStringRef kWyrValueData = kr::constantString("value-data");
const KRStringRef kWyrReturnData = kr::constantString("return-data");
const KRStringRef kWyrMatchLimit = kr::constantString("match-limit");
const KRStringRef kWyrMatchLimitOne = kr::constantString("match-limit-one");

namespace {

constexpr size_t kMaxItemFileSize = 1 << 20;

struct ItemName {
  std::string service, account, group;
  std::string fileName;
};

// The item a query or an add names; none for a malformed one.
std::optional<ItemName> itemNamed(KRDictionaryRef attributes) {
  if (!attributes || KRGetTypeID(attributes) != KRDictionaryGetTypeID()) return std::nullopt;
  if (!KREqual(KRDictionaryGetValue(attributes, kWyrClass), kWyrClassGenericPassword)) return std::nullopt;
  KRTypeRef sync = KRDictionaryGetValue(attributes, kWyrAttrSynchronizable);
  // Absent is accepted; a present value must read as false, so a request for a synchronizable item
  // is refused rather than stored locally.
  if (sync && sec::plist::boolean(sync) != false) return std::nullopt;
  KRTypeRef limit = KRDictionaryGetValue(attributes, kWyrMatchLimit);
  if (limit && !KREqual(limit, kWyrMatchLimitOne)) return std::nullopt;
  auto text = [&](KRStringRef key, bool required) -> std::optional<std::string> {
    KRTypeRef v = KRDictionaryGetValue(attributes, key);
    // A missing optional attribute becomes "", so an add without a service and a query without one
    // name the same file. A missing account, or a value that is not a string, makes the whole
    // request malformed.
    if (!v) return required ? std::nullopt : std::optional<std::string>("");
    auto s = sec::plist::string(v);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  auto service = text(kWyrAttrService, false), account = text(kWyrAttrAccount, true),
       group = text(kWyrAttrAccessGroup, false);
  if (!service || !account || !group) return std::nullopt;
  ItemName name{*service, *account, *group, {}};
  sec::Hasher hasher(kYJDigestSHA256);
  for (const std::string* part : {&name.service, &name.account, &name.group}) {
    // The +1 hashes each string's terminating NUL as a field boundary. Service "ab" with account
    // "c" feeds "ab\0c\0", while "a" with "bc" feeds "a\0bc\0"; without the NUL both would feed
    // "abc" and share a file.
    hasher.update({reinterpret_cast<const uint8_t*>(part->c_str()), part->size() + 1});
  }
  static const char kClass[] = "generic-password";
  hasher.update({reinterpret_cast<const uint8_t*>(kClass), sizeof kClass});
  // The 32-byte digest becomes 64 hex digits, 69 characters with the suffix, so attribute text
  // such as "/" never reaches the path. Changing the hashed fields or their order would orphan the
  // files already stored.
  kr::appendHex(name.fileName, hasher.finish());
  name.fileName += ".item";
  return name;
}

std::string keychainFolder() {
  // Root uses the system folder; other users get one under their own library. An empty result
  // means no library is known, and Folder then opens nothing.
  if (geteuid() == 0) return sec::inPlatformRoot("/Library/Keychains/System");
  std::string library = sec::userLibrary(geteuid());
  return library.empty() ? std::string() : library + "/Keychains/Items";
}

// Opens the item folder for the length of one call. After a failed open, unavailableStatus reads
// errno, so it must be called before anything else can change errno.
class Folder {
 public:
  explicit Folder(bool create) {
    std::string path = keychainFolder();
    if (!path.empty()) fd_ = kr::openPrivateFolder(path, create);
  }
  int fd() const { return fd_.get(); }
  // A missing folder holds no items; a refused one is unavailable.
  OSStatus unavailableStatus() const { return errno == ENOENT ? errWyrItemNotFound : errWyrNotAvailable; }

 private:
  kr::FileDescriptor fd_;
};

}  // namespace

OSStatus WyrItemAdd(KRDictionaryRef attributes, KRTypeRef* result) {
  if (result) return errWyrParam;
  auto name = itemNamed(attributes);
  // The mere presence of the return-data key is refused here, even with a false value, since an
  // add returns nothing.
  if (!name || KRDictionaryContainsKey(attributes, kWyrReturnData)) return errWyrParam;
  KRTypeRef value = KRDictionaryGetValue(attributes, kWyrValueData);
  if (value && KRGetTypeID(value) != KRDataGetTypeID()) return errWyrParam;
  KRTypeRef accessible = KRDictionaryGetValue(attributes, kWyrAttrAccessible);
  if (accessible && !KREqual(accessible, kWyrAttrAccessibleAfterFirstUnlock)) return errWyrParam;

  auto item = sec::plist::newDictionary();
  sec::plist::setString(item, "class", "generic-password");
  sec::plist::setString(item, "service", name->service);
  sec::plist::setString(item, "account", name->account);
  sec::plist::setString(item, "access-group", name->group);
  if (accessible) sec::plist::setString(item, "accessible", "after-first-unlock");
  // An add without a value stores empty data, because WyrItemCopyMatching treats a file with no
  // "data" entry as damaged.
  auto empty = kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  sec::plist::set(item, "data", value ? value : empty.get());
  auto bytes = sec::plist::binaryData(item.get());
  if (bytes.empty()) return errWyrAllocate;

  Folder folder(true);
  OSStatus status = 0;
  if (folder.fd() < 0) {
    status = errWyrNotAvailable;
  } else if (!sec::writeFileAtomically(folder.fd(), name->fileName.c_str(), bytes, 0600, true)) {
    // The file name stands for the item, so EEXIST means that this service, account and group are
    // already stored.
    status = errno == EEXIST ? errWyrDuplicateItem : errWyrIO;
  }
  // The serialised bytes hold the secret, so they are wiped whether or not the write worked. The
  // status has been taken from errno by then.
  sec::secureZero(bytes);
  return status;
}

OSStatus WyrItemCopyMatching(KRDictionaryRef query, KRTypeRef* result) {
  if (result) *result = nullptr;
  auto name = itemNamed(query);
  if (!name) return errWyrParam;
  KRTypeRef wantData = KRDictionaryGetValue(query, kWyrReturnData);
  bool returnData = wantData && sec::plist::boolean(wantData) == true;
  if (returnData && !result) return errWyrParam;

  Folder folder(false);
  if (folder.fd() < 0) return folder.unavailableStatus();
  struct stat st;
  auto bytes = sec::readFileBounded(folder.fd(), name->fileName.c_str(), kMaxItemFileSize, &st);
  if (!bytes) return errno == ENOENT ? errWyrItemNotFound : errno == EFBIG ? errWyrDecode : errWyrIO;
  OSStatus status = 0;
  // The file must belong to the effective user and grant nothing to group or others: 0600 & 077 is
  // 0 and passes, 0640 & 077 is 040 and is refused.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    status = errWyrNotAvailable;
  } else {
    auto item = sec::plist::parseDictionary(*bytes);
    auto data = sec::plist::data(item.get(), "data");
    // The file name is only a hash, so the stored class and attributes are compared with the query
    // again before any data is handed out.
    if (!item || !data || sec::plist::string(item.get(), "class") != "generic-password" ||
        sec::plist::string(item.get(), "service") != name->service ||
        sec::plist::string(item.get(), "account") != name->account ||
        sec::plist::string(item.get(), "access-group") != name->group) {
      status = errWyrDecode;
    } else if (returnData) {
      *result = KRDataCreate(nullptr, data->data(), static_cast<KRIndex>(data->size()));
      if (!*result) status = errWyrAllocate;
    }
  }
  sec::secureZero(*bytes);
  return status;
}

// Unlinks the one file the query names without reading its contents, so a damaged item can still
// be deleted. The folder is synced afterwards to make the removal durable.
OSStatus WyrItemDelete(KRDictionaryRef query) {
  auto name = itemNamed(query);
  if (!name || KRDictionaryContainsKey(query, kWyrReturnData)) return errWyrParam;
  Folder folder(false);
  if (folder.fd() < 0) return folder.unavailableStatus();
  if (::unlinkat(folder.fd(), name->fileName.c_str(), 0) != 0) return errno == ENOENT ? errWyrItemNotFound : errWyrIO;
  ::fsync(folder.fd());
  return 0;
}
