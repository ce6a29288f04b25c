// The device-encryption and device-identifier services: the data package
// and the device key, vendor identifiers from their salts, and both services
// carried out by daemon-role processes (a system instance as root, a
// per-user instance as another user) for client processes (signed copies of
// this program carry the entitlements).
//
// Roles:
//   device-daemon  becomes the daemon, starts every service this instance
//       keeps and says "ready". Commands: services (says "services <the
//       kept service classes, comma-separated>"), seed-hold and seed-release
//       (enter and leave the seeding group, as seeding does; say "holding"
//       and "released"), quit.
//   device-client  Commands: encrypt <hex or ->, decrypt <hex> (say
//       "data <hex>" or "error <code>"), decrypt-async <hex>, records-decrypt
//       <hex> (the records' way), vendor <name>, app <path>,
//       own <type> (say "uuid <UUID or nil>" of the request), clear <type>
//       (says "sent"), quit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/daemon/QBSecretManagement.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/OtherUser.h"
#include "ServiceClientPrograms.h"
#include "daemon/QBDDeviceEncryptionService.h"
#include "daemon/QBDDeviceIdentifierService.h"
#include "daemon/QBDService.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDaemonServices.h"

namespace {

using servicetest::DevicePlace;
using servicetest::signedClient;

namespace fs = std::filesystem;
namespace DE = Quaybell::DeviceEncryption;
namespace DI = Quaybell::DeviceIdentifier;
using dbprocess::say;
using kr::Ref;

// Two lower-case digits for each byte, the high half first, so 0x5a becomes "5a". The tests
// compare bytes through this text because a failed expectation then prints something readable, and
// the daemon roles pass binary data over their text lines the same way.
std::string hexOf(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// Reads the digits in pairs: "68656c6c6f" gives the five bytes of "hello". A last digit without a
// partner is dropped, empty text gives no bytes, and a pair that does not start with a hex digit
// makes std::stoi throw.
std::vector<uint8_t> bytesOfHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A view that borrows the data's bytes, so the data must outlive it. Null and empty data both give
// an empty span, which is why dataReply looks at the error before it looks at the bytes.
std::span<const uint8_t> spanOf(KRDataRef data) {
  return data ? std::span<const uint8_t>(KRDataGetBytePtr(data), size_t(KRDataGetLength(data))) : std::span<const uint8_t>();
}

Ref<KRDataRef> dataOf(std::span<const uint8_t> bytes) {
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
}

// "nil" means that there is no UUID at all. It is kept apart from the text of kNullUUID, which is
// a real answer, since the tests expect one or the other depending on the request.
std::string uuidText(KRUUIDRef uuid) {
  if (!uuid) return "nil";
  return std::string(kr::utf8(kr::adopt(KRUUIDCreateString(nullptr, uuid)).get()));
}

// The identifier expected when the base secret cannot be read, and when an unentitled client asks
// for its own identifier of type 1. A refused request gives "nil" instead.
constexpr const char* kNullUUID = "00000000-0000-0000-0000-000000000000";

// ---- The package ---------------------------------------------------------------------

TEST(DeviceEncryptionPackage, RoundTripsAndRefusesShortForeignAndTamperedPackages) {
  DE::Key key{};
  // Gives 1, 8, 15 and so on. The step 7 is odd, so up to 256 bytes all differ, and a key used
  // with bytes swapped or left out would be a different key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
  const std::vector<uint8_t> kilobyte(1024, 0x5a);
  const std::string hello = "hello";
  // Lengths 0, 5 and 1024. The spans borrow from hello and kilobyte, which therefore stay alive
  // for the whole test.
  const std::span<const uint8_t> plains[] = {{}, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                                             kilobyte};
  for (std::span<const uint8_t> plain : plains) {
    SCOPED_TRACE(std::to_string(plain.size()) + " bytes");
    Ref<const RZError> error;
    Ref<KRDataRef> package = DE::sealPackage(key, plain, &error);
    ASSERT_TRUE(package);
    const std::span<const uint8_t> sealed = spanOf(package.get());
    // The fixed part is 34 bytes: two for the revision (00 03), 16 for the tag at offsets 2 to 17
    // and 16 for the IV at 18 to 33. The ciphertext follows and is as long as the plain text, so
    // "hello" makes 39 bytes.
    ASSERT_EQ(sealed.size(), 34 + plain.size());
    EXPECT_EQ(sealed[0], 0x00);
    EXPECT_EQ(sealed[1], 0x03);
    Ref<KRDataRef> again = DE::sealPackage(key, plain, &error);
    EXPECT_NE(hexOf(spanOf(again.get())), hexOf(sealed)) << "every package has a fresh IV";
    Ref<KRDataRef> opened = DE::openPackage(key, sealed, &error);
    ASSERT_TRUE(opened) << "an empty package is what encryption makes, so it opens";
    EXPECT_EQ(hexOf(spanOf(opened.get())), hexOf(plain));
  }

  Ref<const RZError> error;
  Ref<KRDataRef> package = DE::sealPackage(key, plains[1], &error);
  const std::vector<uint8_t> good(spanOf(package.get()).begin(), spanOf(package.get()).end());
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* domain;
    int64_t code;
  };
  // Two kinds of refusal are told apart. A package too short for its fixed part, or of another
  // revision, is refused for its form with 259; one of the right form whose contents do not match
  // fails with -26275. 33 bytes is one less than the shortest valid package.
  std::vector<Row> rows = {
      {"no bytes", {}, "RZMochrelErrorDomain", 259},
      {"33 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 33), "RZMochrelErrorDomain", 259},
  };
  std::vector<uint8_t> revision2 = good;
  revision2[1] = 0x02;
  rows.push_back({"revision 2", revision2, "RZMochrelErrorDomain", 259});
  // The offsets are the first and last byte of each part, with 38 the last byte of the 39-byte
  // "hello" package. A part left out of the check, even at its edge, would let one of these open.
  for (size_t at : {2u, 17u, 18u, 33u, 34u, 38u}) {  // tag, IV, ciphertext
    std::vector<uint8_t> flipped = good;
    flipped[at] ^= 0x01;
    rows.push_back({"a bit flipped", flipped, "RZOSStatusErrorDomain", -26275});
  }
  // One bit differs: the first byte goes from 0x01 to 0x81. A wrong key is expected to look just
  // like a changed package from outside, with the lower-level code kept as the underlying error.
  DE::Key other = key;
  other[0] ^= 0x80;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + std::string(" (") + std::to_string(row.bytes.size()) + " bytes)");
    Ref<const RZError> refused;
    EXPECT_FALSE(DE::openPackage(key, row.bytes, &refused));
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::string(kr::utf8(refused->domain())), row.domain);
    EXPECT_EQ(refused->code(), row.code);
  }
  Ref<const RZError> wrongKey;
  EXPECT_FALSE(DE::openPackage(other, good, &wrongKey));
  ASSERT_TRUE(wrongKey);
  EXPECT_EQ(wrongKey->code(), -26275);
  ASSERT_TRUE(wrongKey->underlyingError());
  EXPECT_EQ(wrongKey->underlyingError()->code(), -4304);
}

// ---- The device key --------------------------------------------------------------------

// A keychain of one item whose look-up answers what the row says.
struct FakeKeychain {
  // The state is static because KeychainCalls holds plain functions with no object to carry it. It
  // is shared by the whole process, so each row has to start with reset.
  static inline OSStatus copyStatus = errWyrItemNotFound;
  static inline std::vector<uint8_t> stored;
  static inline bool hasItem = false;
  static inline int adds = 0, removes = 0;
  static inline OSStatus addStatus = errWyrSuccess;
  // Also zeroes the counters and lets add succeed again. A row that wants add to fail must
  // therefore set addStatus after this call, not before.
  static void reset(OSStatus status, bool item, std::vector<uint8_t> data = {}) {
    copyStatus = status;
    hasItem = item;
    stored = std::move(data);
    adds = removes = 0;
    addStatus = errWyrSuccess;
  }
  // The status comes before the item, so a row can have an item that is there but cannot be read.
  // A stored item without bytes is still a success and hands out empty data; the caller owns the
  // data it receives.
  static OSStatus copyMatching(KRDictionaryRef, KRTypeRef* result) {
    if (copyStatus != errWyrSuccess) return copyStatus;
    if (!hasItem) return errWyrItemNotFound;
    *result = KRDataCreate(nullptr, stored.data(), KRIndex(stored.size()));
    return errWyrSuccess;
  }
  // Counts failed attempts too. An existing item is refused as a duplicate, so replacing one takes
  // a remove first. Success also sets copyStatus, so that the next look-up finds what was just
  // stored.
  static OSStatus add(KRDictionaryRef attributes, KRTypeRef*) {
    ++adds;
    if (addStatus != errWyrSuccess) return addStatus;
    if (hasItem) return errWyrDuplicateItem;
    auto data = static_cast<KRDataRef>(KRDictionaryGetValue(attributes, kWyrValueData));
    stored.assign(spanOf(data).begin(), spanOf(data).end());
    hasItem = true;
    copyStatus = errWyrSuccess;
    return errWyrSuccess;
  }
  // Leaves the keychain as if the item had never existed: the next look-up says not found and the
  // next add is accepted. Succeeds even when there was no item.
  static OSStatus remove(KRDictionaryRef) {
    ++removes;
    hasItem = false;
    copyStatus = errWyrItemNotFound;
    return errWyrSuccess;
  }
  // The table handed to the code under test in place of the real keychain calls, used for both the
  // device key and the identifiers' base secret.
  static constexpr Quaybell::Daemon::KeychainCalls kCalls{&copyMatching, &add, &remove};
};

// A new key cannot open packages sealed with the old one, so a key that exists but cannot be read
// at the moment must not be replaced. The counters show this: the unavailable and damaged rows
// expect no add and no remove.
TEST(DeviceEncryptionKey, OnlyAMissingOrEmptyItemMakesANewKey) {
  const std::vector<uint8_t> kept(32, 0x11);
  struct Row {
    const char* what;
    OSStatus copyStatus;
    bool item;
    std::vector<uint8_t> data;
    OSStatus addStatus;
    OSStatus expected;  // 0: a key
    // The item of length 0 expects one of each: the fake refuses to add over an existing item, so
    // the useless one has to be removed before the new key goes in.
    int adds, removes;
    bool keptKey;  // the stored key is the one used
  } rows[] = {
      {"stored key", errWyrSuccess, true, kept, 0, 0, 0, 0, true},
      {"no item", errWyrItemNotFound, false, {}, 0, 0, 1, 0, false},
      {"item of length 0", errWyrSuccess, true, {}, 0, 0, 1, 1, false},
      {"keychain not available", errWyrNotAvailable, true, kept, 0, errWyrNotAvailable, 0, 0, true},
      {"damaged item", errWyrDecode, true, kept, 0, errWyrDecode, 0, 0, true},
      {"no item, add fails", errWyrItemNotFound, false, {}, errWyrIO, errWyrIO, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeKeychain::reset(row.copyStatus, row.item, row.data);
    FakeKeychain::addStatus = row.addStatus;
    // The rows count on this call also forgetting the key cached by the row before. Otherwise "no
    // item" would be answered with the first row's key and would never reach add.
    DE::setKeyStoreForTesting(&FakeKeychain::kCalls);
    Ref<const RZError> error;
    std::optional<DE::Key> key = DE::persistentKey(&error);
    EXPECT_EQ(FakeKeychain::adds, row.adds);
    EXPECT_EQ(FakeKeychain::removes, row.removes);
    if (row.expected != 0) {
      EXPECT_FALSE(key);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), row.expected);
      // The failure is not remembered: once the keychain answers, the stored
      // key is used.
      if (row.keptKey) {
        // Just the status changes. The item and its bytes are still those given to reset, so a key
        // equal to kept proves that the failed attempt neither overwrote nor removed it.
        FakeKeychain::copyStatus = errWyrSuccess;
        key = DE::persistentKey(&error);
        ASSERT_TRUE(key);
        EXPECT_EQ(hexOf(*key), hexOf(kept));
      }
      continue;
    }
    ASSERT_TRUE(key) << (error ? error->code() : 0);
    if (row.keptKey)
      EXPECT_EQ(hexOf(*key), hexOf(kept));
    else
      EXPECT_EQ(hexOf(FakeKeychain::stored), hexOf(*key)) << "the new key is stored before it is used";
    // From here a look-up would fail, so a key can come from nowhere but the cache.
    FakeKeychain::copyStatus = errWyrIO;
    EXPECT_TRUE(DE::persistentKey(&error)) << "cached: the keychain is not asked again";
  }
  DE::setKeyStoreForTesting(nullptr);
}

// ---- Vendor identifiers --------------------------------------------------------------------

TEST(DeviceIdentifierSalts, SaltsAndTheirUUIDsAsOneTable) {
  // Bytes 0 to 255 in order, a fixed secret that makes the UUIDs below reproducible.
  std::vector<uint8_t> secret(256);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(i);
  // The salt is the vendor name if there is one, else the team, else it is made from the bundle
  // identifier. There the last component is dropped, so com.example.app and com.example.other
  // share "com.example" and thus an identifier; a name without a dot is kept whole. The com.orvane
  // identifier takes the maker form instead.
  const struct {
    const char* vendor;
    const char* team;
    const char* identifier;
    const char* salt;
  } rows[] = {
      {"Acme", "ABCDE12345", "com.example.app", "Acme"},
      {nullptr, "ABCDE12345", "com.example.app", "ABCDE12345"},
      {"", "", "com.example.app", "QBIDFV-bundle:com.example"},
      {nullptr, nullptr, "com.example.other", "QBIDFV-bundle:com.example"},
      {nullptr, nullptr, "Standalone", "QBIDFV-bundle:Standalone"},
      {nullptr, nullptr, "com.orvane.Mail", "QBIDFV-maker:orvane"},
  };
  // Keeps a null string apart from an empty one. The rows pass both, as either has to count as
  // missing and fall through to the next choice.
  const auto str = [](const char* text) { return text ? kr::makeString(text) : Ref<KRStringRef>(); };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.identifier);
    Ref<KRStringRef> salt = DI::saltFor(str(row.vendor).get(), str(row.team).get(), str(row.identifier).get());
    EXPECT_EQ(std::string(kr::utf8(salt.get())), row.salt);
  }
  // The derivation is fixed for ever: identifiers already handed out must
  // not change.
  EXPECT_EQ(uuidText(DI::uuidForSalt(KRSTR("Acme"), secret).get()), "991AA737-C8F6-5B06-AA6C-113774DDDB79");
  EXPECT_EQ(uuidText(DI::uuidForSalt(KRSTR("QBIDFV-bundle:com.example"), secret).get()),
            "DA73E543-C12B-5A4C-987B-ACF8FF99BC9D");
  // Changing a single bit in the last of the 256 bytes must change the UUID, which shows that the
  // end of the secret takes part in the derivation.
  secret[255] ^= 1;
  EXPECT_NE(uuidText(DI::uuidForSalt(KRSTR("Acme"), secret).get()), "991AA737-C8F6-5B06-AA6C-113774DDDB79");
}

// The base secret's keychain rule, in a process of the user given (a
// system user's process never asks the keychain). Says one line per row:
// "<row> <null|uuid> adds <n>", the UUID of the salt "Acme" being the one
// the stored secret gives when the keychain answered.
int runSecretRows() {
  const std::vector<uint8_t> stored(256, 0x33);
  // Computed straight from the secret without the keychain, so it is a fixed point to compare the
  // service's answers with.
  const std::string expected = uuidText(DI::uuidForSalt(KRSTR("Acme"), stored).get());
  const struct {
    const char* what;
    OSStatus status;
    bool item;
  } rows[] = {
      {"stored", errWyrSuccess, true},
      {"missing", errWyrItemNotFound, false},
      {"unavailable", errWyrNotAvailable, true},
      {"damaged", errWyrDecode, true},
  };
  for (const auto& row : rows) {
    FakeKeychain::reset(row.status, row.item, row.item ? stored : std::vector<uint8_t>{});
    // As with the device key, each row needs the secret remembered from the row before to be gone;
    // "missing" would otherwise answer "stored" and add nothing.
    DI::setKeychainForTesting(&FakeKeychain::kCalls);
    const std::string uuid = uuidText(DI::computeUUIDForSaltString(KRSTR("Acme")).get());
    // "new" stands for any UUID that is neither null nor the stored secret's, that is, one from a
    // freshly made secret. The secret is random, so its UUID cannot be compared with a fixed text.
    const std::string kind = uuid == kNullUUID ? "null" : uuid == expected ? "stored" : "new";
    std::string line = std::string(row.what) + " " + kind + " adds " + std::to_string(FakeKeychain::adds);
    // Covers the rows whose look-up failed although an item exists. Such a row ends as
    // "unavailable null adds 0 then stored" when the failure was not remembered.
    if (row.status != errWyrSuccess && row.status != errWyrItemNotFound) {
      // Retried: once the keychain answers, the stored secret is used.
      FakeKeychain::copyStatus = errWyrSuccess;
      line += std::string(" then ") + (uuidText(DI::computeUUIDForSaltString(KRSTR("Acme")).get()) == expected ? "stored" : "other");
    }
    say(line);
  }
  DI::setKeychainForTesting(nullptr);
  return 0;
}

// The rule depends on the user the process runs as, so the rows run in a child process for each
// user instead of in the test itself.
TEST(DeviceIdentifierSecret, OnlyAMissingItemMakesANewSecretAndASystemUserStoresNone) {
  const std::vector<std::string> user = {"stored stored adds 0", "missing new adds 1",
                                         "unavailable null adds 0 then stored", "damaged null adds 0 then stored"};
  // With the keychain never asked, every row makes a secret of its own and adds nothing. For the
  // same reason the second request says "other": the keychain answering again makes no difference.
  const std::vector<std::string> system = {"stored new adds 0", "missing new adds 0", "unavailable new adds 0 then other",
                                           "damaged new adds 0 then other"};
  // Without a uid the child runs as the test's own user. The lines are awaited in the order
  // runSecretRows says them, and a missing one becomes "(none)", so that the failed comparison
  // shows which row was lost.
  const auto rowsOf = [](std::optional<uid_t> uid) {
    dbprocess::Child child("secret-rows", {}, uid);
    std::vector<std::string> lines;
    for (const char* row : {"stored ", "missing ", "unavailable ", "damaged "})
      lines.push_back(child.waitFor(row).value_or("(none)"));
    return lines;
  };
  EXPECT_EQ(rowsOf(std::nullopt), ::geteuid() == 0 ? system : user);
  // Starting a process as another user takes root, so the second half is left out for everyone
  // else.
  if (::geteuid() != 0) return;
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  EXPECT_EQ(rowsOf(uid_t(65534)), user);
}

// ---- The services in daemon processes --------------------------------------------------------

const QBDServiceClass kIdentifierClass{"_QBDDeviceIdentifierService", kQBConnectionTypeAdvertisingIdentifiers, false,
                                       &DI::makeDeviceIdentifierInterface};

// Sends one request and returns its outcome as text. Both blocks write to the local answer by
// reference, so the reply or the failure has to arrive before this returns; "error (no reply)"
// remains if neither does.
std::string ask(const char* selector, RZDWQArguments arguments) {
  std::string answer = "error (no reply)";
  Ref<RZDWQRemoteObjectProxy> proxy = _QBDServiceGetDWQProxyForServiceClass(
      kIdentifierClass, nullptr, true, [&](const RZError* e) { answer = "error " + std::to_string(e->code()); },
      std::chrono::seconds(10));
  if (proxy)
    proxy->call(selector, std::move(arguments), [&](RZDWQArguments reply) {
      // An empty reply, a null first value and a value that is not a UUID all come out as "uuid
      // nil".
      const kr::Object* uuid = reply.empty() ? nullptr : reply[0].get();
      answer = "uuid " + uuidText(uuid && uuid->typeID() == KRUUIDGetTypeID() ? rz::handle<KRUUIDRef>(uuid) : nullptr);
    });
  return answer;
}

Ref<const kr::Object> numberArgument(int64_t value) {
  return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// The error decides. Empty data gives "data " with the space and nothing after it, which the test
// of the empty package compares literally.
std::string dataReply(KRDataRef data, const RZError* error) {
  if (error) return "error " + std::to_string(error->code());
  return "data " + hexOf(spanOf(data));
}

// Becomes the daemon before starting any service, and ends with exit code 3 if that fails.
int runDaemon() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  if (!execution) return 3;
  _QBDServiceStartAllServices();
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "seed-hold") {
      _QBDatabaseGetSeedingGroup()->enter();
      return say("holding");
    }
    if (command == "seed-release") {
      _QBDatabaseGetSeedingGroup()->leave();
      return say("released");
    }
    if (command != "services") return;
    std::string names;
    // Asks for the services kept for this process's own uid, so the same role gives a different
    // list as root and as another user. The tests search the list for the encryption service's
    // class name.
    for (const auto* service : Quaybell::Daemon::keptServices({uint32_t(::getuid()), false, false}))
      names += (names.empty() ? "" : ",") + std::string(service->className);
    say("services " + names);
  });
  return 0;
}

// Each command takes at most one word and answers with one line, which lets the test ask and
// compare in step. Commands that expect a reply through a block wait for it before saying
// anything, so answers cannot overtake each other.
int runClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    std::string word;
    in >> word;
    if (command == "encrypt") {
      // "-" stands for empty data, as an empty word could not be read from a command line.
      Ref<KRDataRef> plain = word == "-" ? dataOf({}) : dataOf(bytesOfHex(word));
      // The block may run on another thread, so the result crosses over through a promise. The
      // wait has no time limit, and the promise can be set once: a second call of the block would
      // throw.
      std::promise<std::string> replied;
      _QBSecretManagementEncryptData(plain.get(), [&](KRDataRef data, const RZError* error) {
        replied.set_value(dataReply(data, error));
      });
      say(replied.get_future().get());
    } else if (command == "decrypt") {
      Ref<const RZError> error;
      Ref<KRDataRef> plain = kr::adopt(_QBSecretManagementDecryptDataSync(dataOf(bytesOfHex(word)).get(), &error));
      say(dataReply(plain.get(), plain ? nullptr : error.get()));
    } else if (command == "decrypt-async") {
      std::promise<std::string> replied;
      _QBSecretManagementDecryptData(dataOf(bytesOfHex(word)).get(), [&](KRDataRef data, const RZError* error) {
        replied.set_value(dataReply(data, error));
      });
      say(replied.get_future().get());
    } else if (command == "records-decrypt") {
      // As the records decrypt store metadata.
      Ref<const RZError> error;
      // Goes through the daemonServices() table instead of calling the function directly, so this
      // command also covers the table's entry for decryption.
      Ref<KRDataRef> plain = kr::adopt(
          Quaybell::daemonServices()._QBSecretManagementDecryptDataSync(dataOf(bytesOfHex(word)).get(), &error));
      say(dataReply(plain.get(), plain ? nullptr : error.get()));
    } else if (command == "vendor") {
      // The first argument is the identifier type, 0 for vendor identifiers, and the second the
      // vendor name. This calls the service directly, so the answer depends on the entitlements of
      // the client program itself.
      say(ask(DI::kGetIdentifierForVendorName,
              {numberArgument(0), Ref<const kr::Object>(rz::object(kr::makeString(word).get()))}));
    } else if (command == "app") {
      Ref<KRURLRef> url =
          kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(word).get(), kKRURLPOSIXPathStyle, true));
      Ref<const RZError> error;
      Ref<KRUUIDRef> uuid =
          kr::adopt(Quaybell::daemonServices()._QBDDeviceIdentifierService_getIdentifier(0, url.get(), &error));
      // The error is not said; a request that gives no identifier shows as "uuid nil".
      say("uuid " + uuidText(uuid.get()));
    } else if (command == "own") {
      say(ask(DI::kGetIdentifier, {numberArgument(std::stoll(word))}));
    } else if (command == "clear") {
      // No reply comes back for this request. "sent" says nothing about whether the daemon has
      // carried it out or refused it, so a test has to ask for an identifier again to see the
      // effect.
      Quaybell::daemonServices()._QBDDeviceIdentifierService_clearAllIdentifiersOfType(std::stoull(word));
      say("sent");
    }
  });
  return 0;
}

// Runs during static initialization, so the roles are known before main starts and a child started
// from this program can find its own.
const bool gRoles = dbprocess::registerRoles(
    {{"device-daemon", &runDaemon}, {"device-client", &runClient}, {"secret-rows", &runSecretRows}});

constexpr const char* kEncryption = "com.orvane.private.stratabase.canUseDeviceEncryptionService";

// Drives the whole path from a client through the daemon to the stored key. Every process gets its
// environment from the same DevicePlace, which is how the second daemon finds the key the first
// one stored.
TEST(DeviceServicesDaemon, TheSystemInstanceEncryptsForEntitledClientsWithAKeyThatSurvivesARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  signtest::TestTrustStore trust;
  DevicePlace place;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env());
  EXPECT_NE(daemon->ask("services").find("_QBDDeviceEncryptionService"), std::string::npos);
  std::unique_ptr<dbprocess::Child> client =
      dbprocess::startRole("device-client", place.env(), std::nullopt, signedClient(trust, {kEncryption}, "Sealer"));

  const std::string package = client->ask("encrypt 68656c6c6f");
  ASSERT_EQ(package.rfind("data 0003", 0), 0u) << package;
  const std::string sealed = package.substr(5);
  // Two digits a byte: 34 fixed bytes and the 5 of "hello" make 39 bytes, or 78 digits. The 5 in
  // the empty package's check below is the length of the "data " prefix.
  EXPECT_EQ(sealed.size(), 2 * (34 + 5));
  EXPECT_EQ(client->ask("decrypt " + sealed), "data 68656c6c6f");
  EXPECT_EQ(client->ask("decrypt-async " + sealed), "data 68656c6c6f");
  EXPECT_EQ(client->ask("records-decrypt " + sealed), "data 68656c6c6f");
  const std::string empty = client->ask("encrypt -");
  ASSERT_EQ(empty.size(), 5 + 2 * 34) << empty;
  EXPECT_EQ(client->ask("decrypt " + empty.substr(5)), "data ") << "an empty package opens to empty data";
  std::string tampered = sealed;
  // The last digit belongs to the last ciphertext byte. Choosing between '0' and '1' makes sure
  // that it really changes, whatever it was.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(client->ask("decrypt " + tampered), "error -26275");
  std::string revision2 = sealed;
  // Digit 3 is the low half of the second byte, so 0003 becomes 0002. The codes must match those
  // of the package test: the daemon passes the reason on to its client.
  revision2[3] = '2';
  EXPECT_EQ(client->ask("decrypt " + revision2), "error 259");
  EXPECT_EQ(client->ask("decrypt 0003"), "error 259");

  // A client without the entitlement is never served.
  std::unique_ptr<dbprocess::Child> stranger = dbprocess::startRole("device-client", place.env());
  // Each way of decrypting is tried, since each is a separate path to the service. Just the "error
  // " prefix is checked, leaving the code open.
  for (const char* command : {"decrypt ", "decrypt-async ", "records-decrypt "}) {
    const std::string refused = stranger->ask(command + sealed);
    EXPECT_EQ(refused.rfind("error ", 0), 0u) << command << refused;
  }
  EXPECT_EQ(stranger->ask("encrypt 00").rfind("error ", 0), 0u);

  // The key was kept: a new daemon opens the old package.
  daemon->kill();
  client->kill();
  daemon = dbprocess::startRole("device-daemon", place.env());
  // The new client is a differently named signed copy with the same entitlement, so opening the
  // old package also shows that the key does not belong to the program that sealed it.
  client = dbprocess::startRole("device-client", place.env(), std::nullopt, signedClient(trust, {kEncryption}, "Opener"));
  EXPECT_EQ(client->ask("decrypt " + sealed), "data 68656c6c6f");
}

TEST(DeviceServicesDaemon, VendorIdentifiersAreStableForAUserAndNewPerStartForTheSystem) {
  signtest::TestTrustStore trust;
  DevicePlace place;
  const std::string vendorClient =
      signedClient(trust, {DI::kVendorEntitlement, DI::kClearVendorEntitlement}, "VendorAsker");
  // The instance of this test's user: root's (the system) in CI.
  {
    std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env());
    std::unique_ptr<dbprocess::Child> client =
        dbprocess::startRole("device-client", place.env(), std::nullopt, vendorClient);
    std::unique_ptr<dbprocess::Child> plain = dbprocess::startRole("device-client", place.env());
    const std::string first = client->ask("vendor Acme");
    ASSERT_EQ(first.rfind("uuid ", 0), 0u) << first;
    EXPECT_NE(first, std::string("uuid ") + kNullUUID);
    const struct {
      dbprocess::Child* who;
      std::string command;
      std::string expected;
    } rows[] = {
        {client.get(), "vendor Acme", first},
        {plain.get(), "vendor Acme", "uuid nil"},  // unentitled
        {plain.get(), "own 1", std::string("uuid ") + kNullUUID},
        {plain.get(), "own 2", "uuid nil"},
        {plain.get(), "own 7", "uuid nil"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.who->ask(row.command), row.expected) << row.command;
    const std::string path = client->ask("app /nowhere/Some.app");
    EXPECT_NE(path, std::string("uuid ") + kNullUUID) << "an unregistered path has an identifier of its own";
    EXPECT_NE(path, first);
    EXPECT_EQ(client->ask("app /nowhere/Some.app"), path);

    // Clearing type 0 makes every vendor identifier new; an unentitled
    // clearing changes nothing.
    EXPECT_EQ(plain->ask("clear 0"), "sent");
    EXPECT_EQ(client->ask("vendor Acme"), first);
    EXPECT_EQ(client->ask("clear 0"), "sent");
    std::string cleared;
    qbtest::waitUntil([&] { return (cleared = client->ask("vendor Acme")) != first; });
    EXPECT_NE(cleared, first);
    const std::string before = client->ask("vendor Acme");
    daemon->kill();
    daemon = dbprocess::startRole("device-daemon", place.env());
    const std::string after = client->ask("vendor Acme");
    if (::geteuid() == 0)
      EXPECT_NE(after, before) << "a system user's daemon makes a new secret at every start";
    else
      EXPECT_EQ(after, before) << "a user's secret is kept in the keychain";
  }
  if (::geteuid() != 0) return;

  // A per-user instance: another user's daemon keeps its secret across a
  // restart and runs no encryption service.
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  place.giveTo(65534);
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, (place.path() / "services").string());
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("device-daemon", place.env(), uid_t(65534));
  EXPECT_EQ(daemon->ask("services").find("_QBDDeviceEncryptionService"), std::string::npos);
  std::unique_ptr<dbprocess::Child> client =
      dbprocess::startRole("device-client", place.env(), uid_t(65534), vendorClient);
  const std::string first = client->ask("vendor Acme");
  ASSERT_EQ(first.rfind("uuid ", 0), 0u) << first;
  EXPECT_NE(first, std::string("uuid ") + kNullUUID);
  EXPECT_EQ(client->ask("encrypt 00").rfind("error ", 0), 0u) << "no encryption outside the system instance";
  daemon->kill();
  daemon = dbprocess::startRole("device-daemon", place.env(), uid_t(65534));
  EXPECT_EQ(client->ask("vendor Acme"), first) << "the user's secret survives the restart";
}

}  // namespace
