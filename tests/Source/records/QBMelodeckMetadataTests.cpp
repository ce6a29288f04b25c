// Store metadata made from bundle units of a scratch database: the fields
// and flags, the cohort in the clear and decrypted through a fake of the
// daemon's encryption service (one decryption, failures kept), coding, and
// the distributor value it carries.
#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBMelodeckMetadata.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/YNStoreMetadataDistributor.h"
#include "tables/QBDaemonServices.h"

namespace {

using plisttest::dictionary;

// A null string becomes "<nil>", so a missing value fails a comparison with readable text instead
// of being dereferenced, and it stays distinct from a string that is present but empty.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<nil>"); }

// The fake encryption: every byte XOR 0x5A. Counts its calls; data that
// begins with "FAIL" is refused with POSIX error 1.
int gDecryptions = 0;
// XOR with a fixed byte is its own inverse, so this one function both makes the encrypted fixtures
// and undoes them in fakeDecrypt. For example '{' is 0x7B, becomes 0x21, and a second pass gives
// 0x7B again.
std::string scramble(std::string bytes) {
  for (char& c : bytes) c = char(c ^ 0x5A);
  return bytes;
}
// Has the signature of the service entry it replaces. A refusal sets the error and returns null; a
// success leaves the error untouched. The call is counted before anything is decided, so refused
// calls count as well.
KRDataRef fakeDecrypt(KRDataRef data, kr::Ref<const RZError>* error) {
  ++gDecryptions;
  const std::string bytes = plisttest::bytesOf(data);
  // With a start position of 0, rfind can match only at the front, which makes this a prefix test.
  // It looks at the bytes as they arrive, before unscrambling. A scrambled property list does not
  // collide with the marker, since 'F' would have to come from the control byte 0x1C.
  if (bytes.rfind("FAIL", 0) == 0) {
    *error = RZError::errorWithDomain(RZPOSIXErrorDomain, 1);
    return nullptr;
  }
  // The reference is given up to the caller here; without leak() the temporary would release the
  // data as the function returns.
  return plisttest::dataOf(scramble(bytes)).leak();
}

// Each test gets its own database and context, with the fake decryption already in place before
// its body runs. Tests describe a unit with unit(), turn it into metadata with make(), and read
// gDecryptions to learn whether the service was asked.
class MelodeckMetadataTest : public ::testing::Test {
 protected:
  // The counter is a global that outlives a single test, so it has to go back to zero here or
  // counts from an earlier test in the process would leak in.
  MelodeckMetadataTest() : hooks_(fakes()) { gDecryptions = 0; }
  // Starts from the table of services in force and replaces a single entry, so the other entries
  // stay as they were.
  static Quaybell::DaemonServices fakes() {
    Quaybell::DaemonServices services = Quaybell::Hooks<Quaybell::DaemonServices>::get();
    services._QBSecretManagementDecryptDataSync = &fakeDecrypt;
    return services;
  }
  // The context must name the same database that unit() adds its strings and property lists to,
  // because the unit refers to them there.
  void SetUp() override { context_.db = kr::Ref<_QBDatabase>(db_.get()); }

  // A store application's unit: names, numbers and flags, an Info
  // dictionary with the cohort and the encrypted metadata, and a distributor.
  QBBundleData unit(QBBundleFlags flags, QBBundlePlistContentFlags contents, const std::string& encrypted) {
    // Value initialization zeroes the whole unit, so whatever is not assigned below reads as
    // absent. The test of the fields relies on this when it expects no subgenres.
    QBBundleData data{};
    data._bundleFlags = flags;
    data._plistContentFlags = contents;
    // The value needs all 64 bits and has eight different bytes, so a truncated or byte-swapped
    // read would show.
    data.itemID = 0x1122334455667788ull;
    data.vendorName = db_.string("Vendor");
    data.itemName = db_.string("Item");
    // There is one version number in the unit. The beta flag decides whether the metadata reports
    // it as the version or as the beta version.
    data.versionIdentifier = 77;
    data.storefront = 143441;
    data.appVariant = db_.string("variant-1");
    data.managementDeclarationIdentifier = db_.string("decl-9");
    data.genre = db_.string("Games");
    data.genreID = 6014;
    data.ratingRank = 300;
    data.ratingLabel = db_.string("12+");
    data.sourceAppBundleID = db_.string("com.example.store");
    // The cohort in the clear goes into the dictionary whatever the content flags say. A test can
    // therefore tell whether the flag, and not the mere presence of the key, governs the answer.
    kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(info.get(), KRSTR("storeCohort"), KRSTR("clear-cohort"));
    // An empty string means that the key is left out altogether, not that it holds empty data.
    if (!encrypted.empty())
      KRDictionarySetValue(info.get(), KRSTR("protectedMetadata"), plisttest::dataOf(encrypted).get());
    // Property lists live in the database, and the unit holds what _QBPlistAdd returns for them.
    // They must be added to the database that the context names.
    data.base.infoDictionary = _QBPlistAdd(db_.get(), info.get());
    data.distributorInfo = _QBPlistAdd(db_.get(), dictionary("{ distributorID = com.example.market; }").get());
    return data;
  }
  kr::Ref<const QBMelodeckMetadata> make(const QBBundleData& data) {
    return QBMelodeckMetadata::_initWithContext(&context_, &data);
  }
  // Encrypted metadata holding the text of a property list.
  static std::string encrypted(const std::string& plist) { return scramble(plist); }

  // Members are destroyed in reverse order, so the context goes first, then the database, and the
  // fake services last. The fakes stay installed for as long as either of the others exists.
  qbtest::ScopedHooks<Quaybell::DaemonServices> hooks_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

// Checks one unit under three sets of flags. The plain fields must come out the same each time,
// while the flags move the version number and switch the four booleans.
TEST_F(MelodeckMetadataTest, FieldsAndFlagsComeFromTheUnit) {
  struct Case {
    const char* what;
    QBBundleFlags flags;
    // The unit's 77 is expected in exactly one of the two and 0 in the other: {77, 0} without the
    // beta flag, {0, 77} with it.
    uint64_t version, beta;
    // In the third case four flags are set together and all four booleans turn true; the first two
    // cases, which set none of those flags, keep them false.
    bool bql, redownload, enabled, everEnabled;
  };
  const Case cases[] = {
      {"a released application", 0, 77, 0, false, false, false, false},
      {"a beta application", kQBBundleFlagBeta, 0, 77, false, false, false, false},
      {"device-licensed, redownloaded, game network",
       kQBBundleFlagLicensedToDevice | kQBBundleFlagPurchasedRedownload | kQBBundleFlagUsesGameNetwork |
           kQBBundleFlagHasEverUsedGameNetwork,
       77, 0, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Content flags of 0 and no encrypted metadata keep the cohort out of this test; only the
    // bundle flags vary.
    kr::Ref<const QBMelodeckMetadata> m = make(unit(c.flags, 0, ""));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->versionIdentifier(), c.version);
    EXPECT_EQ(m->betaVersionIdentifier(), c.beta);
    EXPECT_EQ(m->isDeviceBasedBQL(), c.bql);
    EXPECT_EQ(m->isPurchasedRedownload(), c.redownload);
    EXPECT_EQ(m->isScoreloftEnabled(), c.enabled);
    EXPECT_EQ(m->wasScoreloftEverEnabled(), c.everEnabled);
    EXPECT_EQ(m->storeItemIdentifier(), 0x1122334455667788ull);
    EXPECT_EQ(text(m->artistName()), "Vendor");
    EXPECT_EQ(text(m->itemName()), "Item");
    EXPECT_EQ(m->storeFront(), 143441u);
    EXPECT_EQ(text(m->variantID()), "variant-1");
    EXPECT_EQ(text(m->managementDeclarationIdentifier()), "decl-9");
    EXPECT_EQ(text(m->genre()), "Games");
    EXPECT_EQ(m->genreIdentifier(), 6014u);
    EXPECT_EQ(m->ratingRank(), 300u);
    EXPECT_EQ(text(m->ratingLabel()), "12+");
    EXPECT_EQ(text(m->sourceApp()), "com.example.store");
    // The unit sets nothing for subgenres, and the accessor answers null instead of an empty
    // array.
    EXPECT_FALSE(m->subgenres());
    ASSERT_TRUE(m->distributorInfo());
    EXPECT_EQ(text(m->distributorInfo()->distributorID().get()), "com.example.market");
  }
  // A null context together with a null unit yields no object, so callers have to check the
  // result.
  EXPECT_FALSE(QBMelodeckMetadata::_initWithContext(nullptr, nullptr));
}

// The two possible sources hold different strings, "clear-cohort" and "secret", so the answer
// itself shows which one was read.
TEST_F(MelodeckMetadataTest, TheCohortInTheClearNeedsItsContentFlag) {
  const std::string metadata = encrypted("{ storeCohort = secret; }");
  // Flag 0x4000 set: answered at once, even with encrypted metadata.
  kr::Ref<const QBMelodeckMetadata> clear =
      make(unit(0, kQBPlistContentHasCohortMetadata | kQBPlistContentHasProtectedMetadata, metadata));
  kr::Ref<const RZError> error;
  EXPECT_EQ(text(clear->storeCohortWithError(&error).get()), "clear-cohort");
  // A count of 0 shows that the encrypted metadata was not even tried, although both its flag and
  // its data are present.
  EXPECT_EQ(gDecryptions, 0);

  // Flag clear and no encrypted metadata: the Info dictionary's value is ignored.
  kr::Ref<const QBMelodeckMetadata> none = make(unit(0, 0, metadata));
  // The data is in the Info dictionary, yet the accessor hides it: the content flag is consulted
  // before the key is.
  EXPECT_FALSE(none->_protectedMetadata()) << "flag 0x400000 is clear too";
  EXPECT_FALSE(none->storeCohortWithError(&error));
  // Absence is reported as an error and not just as null, so a caller that passes an error pointer
  // can tell why there is no cohort.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 113);
  EXPECT_TRUE(KREqual(error->domain(), KRSTR("QBApplicationWorkspaceErrorDomain")));
  // The form without an error argument gives null for the same failure.
  EXPECT_FALSE(none->storeCohort());
  EXPECT_EQ(gDecryptions, 0);
}

// Covers each way the decrypted path can end. Success and failure must both be remembered, because
// asking the service again for data that it has refused would repeat the cost with each call.
TEST_F(MelodeckMetadataTest, DecryptionHappensOnceAndItsOutcomeIsKept) {
  struct Case {
    const char* what;
    std::string encrypted;
    // A null cohort marks a case that must fail, and then code is compared; for a success code is
    // not looked at.
    const char* cohort;
    int64_t code;
    const char* debug;  // the kept error's debug description, when it has one to check
  };
  const Case cases[] = {
      {"a decrypted dictionary", encrypted("{ storeCohort = secret; }"), "secret", 0, nullptr},
      {"decryption refused", "FAIL", nullptr, 1, nullptr},
      {"not a property list", encrypted("{ unterminated"), nullptr, 3840, nullptr},
      {"not a dictionary", encrypted("(a, b)"), nullptr, 3840, "expected a dictionary"},
      {"no cohort inside", encrypted("{ other = 1; }"), nullptr, 113, nullptr},
  };
  // The cases stop at successive stages: the service refuses (code 1 from the fake), the decrypted
  // text does not parse (3840), it parses to an array (3840 again, told apart by its debug
  // description), or it is a dictionary without the key (113).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The constructor's reset runs once per test, not once per case, so the count is cleared again
    // here.
    gDecryptions = 0;
    // Only the flag for protected metadata is set. With the clear cohort's flag as well, the
    // answer would be "clear-cohort" and no decryption would happen.
    kr::Ref<const QBMelodeckMetadata> m = make(unit(0, kQBPlistContentHasProtectedMetadata, c.encrypted));
    // The first call does the work and the second must repeat its outcome, so the same
    // expectations hold for both.
    for (int call = 0; call < 2; ++call) {
      // A fresh error in each round makes the second call deliver the kept error itself; a
      // variable shared by both rounds could still hold the first one's.
      kr::Ref<const RZError> error;
      kr::Ref<KRStringRef> cohort = m->storeCohortWithError(&error);
      if (c.cohort) {
        EXPECT_EQ(text(cohort.get()), c.cohort);
        EXPECT_FALSE(error);
      } else {
        EXPECT_FALSE(cohort);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        if (c.debug) {
          const kr::Object* debug = error->userInfoValue(RZDebugDescriptionErrorKey);
          // The value comes back as a generic object, and the string reference is a separate type
          // to the compiler, so the cast goes through a void pointer.
          EXPECT_EQ(text(static_cast<KRStringRef>(static_cast<const void*>(debug))), c.debug);
        }
      }
    }
    // This holds for "FAIL" too, since the fake counts a call before refusing it: a refusal counts
    // once and is not retried.
    EXPECT_EQ(gDecryptions, 1) << "the second call answers from the kept outcome";
  }
}

TEST_F(MelodeckMetadataTest, WithoutTheEncryptionServiceTheCohortIsUnavailable) {
  // A value-initialized table has no decryption entry. It is installed over the fixture's table
  // and, being local to the test, is destroyed before the fixture's own hooks are.
  qbtest::ScopedHooks<Quaybell::DaemonServices> absent{Quaybell::DaemonServices{}};
  kr::Ref<const QBMelodeckMetadata> m =
      make(unit(0, kQBPlistContentHasProtectedMetadata, encrypted("{ storeCohort = secret; }")));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(m->storeCohortWithError(&error));
  ASSERT_TRUE(error);
  // The missing service has a status of its own, so it is not mistaken for metadata without a
  // cohort, which gives 113.
  EXPECT_EQ(error->code(), Quaybell::kHookAbsentStatus);
}

// Shared by the coding tests. It uses EXPECT because the fatal ASSERT macros work only in
// functions returning void, so after a failure the caller receives null data and the log has the
// error's description.
kr::Ref<KRDataRef> archive(const kr::Object* root) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(root, true, &error);
  EXPECT_TRUE(data) << text(rz::description(error.get()).get());
  return data;
}

// Encodes metadata whose cohort has already been decrypted, then decodes it and checks which parts
// made the trip.
TEST_F(MelodeckMetadataTest, ArchivesCarryTheEncryptedFormOnly) {
  kr::Ref<const QBMelodeckMetadata> m = make(unit(kQBBundleFlagBeta | kQBBundleFlagUsesGameNetwork,
                                                  kQBPlistContentHasProtectedMetadata,
                                                  encrypted("{ storeCohort = secret; }")));
  // Decrypting before archiving matters: the object now has the plain cohort at hand, and the
  // count at the end shows that it did not travel with the archive.
  EXPECT_EQ(text(m->storeCohort().get()), "secret");
  kr::Ref<KRDataRef> data = archive(m.get());
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBMelodeckMetadata::staticClass(), data.get(), &error);
  // The decoder returns a generic object; the cast result is asserted before any field is read
  // through it.
  const auto* back = rz::cast<QBMelodeckMetadata>(decoded.get());
  ASSERT_TRUE(back) << text(rz::description(error.get()).get());
  EXPECT_EQ(back->storeItemIdentifier(), m->storeItemIdentifier());
  // The split between the two version fields survives coding: 77 stays the beta version and the
  // ordinary version stays 0.
  EXPECT_EQ(back->betaVersionIdentifier(), 77u);
  EXPECT_EQ(back->versionIdentifier(), 0u);
  EXPECT_TRUE(back->isScoreloftEnabled());
  EXPECT_EQ(text(back->itemName()), "Item");
  EXPECT_EQ(text(back->sourceApp()), "com.example.store");
  EXPECT_EQ(text(back->ratingLabel()), "12+");
  // The unit did have "decl-9", but the archive does not carry this field, so a decoded object
  // answers null.
  EXPECT_FALSE(back->managementDeclarationIdentifier());
  ASSERT_TRUE(back->distributorInfo());
  EXPECT_TRUE(KREqual(back->distributorInfo().get(), m->distributorInfo().get()));
  // The encrypted bytes must match exactly, because the decoded object has to decrypt them by
  // itself later.
  EXPECT_TRUE(KREqual(back->_protectedMetadata(), m->_protectedMetadata()));
  // The decoded object decrypts for itself.
  gDecryptions = 0;
  EXPECT_EQ(text(back->storeCohortWithError(nullptr).get()), "secret");
  // One decryption proves that the plain cohort was not in the archive; had it been coded, the
  // count would have stayed 0.
  EXPECT_EQ(gDecryptions, 1);
}

// Writes the keys of store metadata with "subgenres" of its choice.
class ForgedMetadata final : public RZObject {
 public:
  // Accepts any property list, including shapes that real metadata would not hold, so that the
  // decoder's checks can be reached.
  explicit ForgedMetadata(kr::Ref<KRPropertyListRef> subgenres) : subgenres_(std::move(subgenres)) {}
  // Archiving under the metadata's class makes the unarchiver build a QBMelodeckMetadata from keys
  // that this class wrote.
  const RZClass* classForCoder() const noexcept override { return QBMelodeckMetadata::staticClass(); }
  void encodeWithCoder(RZCoder& coder) const override {
    // This key and ratingRank are well formed, so when decoding fails the cause is the subgenres
    // alone.
    coder.encodeObject(KRSTR("Item"), KRSTR("itemName"));
    coder.encodeObject(static_cast<const kr::Object*>(subgenres_.get()), KRSTR("subgenres"));
    coder.encodeInt64(9, KRSTR("ratingRank"));
  }

 private:
  kr::Ref<KRPropertyListRef> subgenres_;
};

// The decoder has to check the shape at three levels: the value is an array, its elements are
// dictionaries, and their keys are strings. Each refused case breaks one of them.
TEST_F(MelodeckMetadataTest, SubgenresMustBeDictionariesWithStringKeys) {
  struct Case {
    const char* what;
    kr::Ref<KRPropertyListRef> subgenres;
    bool decodes;
  };
  // Built through calls because the text form used for the other cases can express only string
  // keys.
  kr::Ref<KRMutableDictionaryRef> numberKey = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const int64_t one = 1;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  // The number 1 is the key and "x" the value, so only the key has the wrong type.
  KRDictionarySetValue(numberKey.get(), number.get(), KRSTR("x"));
  const void* items[] = {numberKey.get()};
  kr::Ref<KRArrayRef> withNumberKey = kr::adopt(KRArrayCreate(nullptr, items, 1, &kKRTypeArrayCallBacks));
  const Case cases[] = {
      {"dictionaries with string keys", plisttest::parse("({ genre = Puzzle; genreId = 7; })"), true},
      {"a dictionary with a number key", kr::Ref<KRPropertyListRef>(static_cast<KRPropertyListRef>(static_cast<const void*>(withNumberKey.get()))), false},
      {"not an array", plisttest::parse("{ genre = Puzzle; }"), false},
      {"an array of strings", plisttest::parse("(Puzzle)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgedMetadata forged(c.subgenres);
    kr::Ref<KRDataRef> data = archive(&forged);
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> decoded =
        RZKeyedUnarchiver::unarchivedObjectOfClass(QBMelodeckMetadata::staticClass(), data.get(), &error);
    if (c.decodes) {
      const auto* back = rz::cast<QBMelodeckMetadata>(decoded.get());
      ASSERT_TRUE(back);
      EXPECT_EQ(KRArrayGetCount(back->subgenres()), 1);
      // Reading back the 9 written after the subgenres shows that the fields beyond them were
      // decoded too.
      EXPECT_EQ(back->ratingRank(), 9u);
    } else {
      // Bad subgenres reject the whole object instead of being dropped, and the three malformed
      // shapes share one error code.
      EXPECT_FALSE(decoded);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 4864);
    }
  }
}

// Exercises the distributor value apart from the metadata: creation, a lookup that checks the
// type, and equality and hash by content across an archive.
TEST(StoreMetadataDistributor, IsAValueThatCodesItsDictionary) {
  EXPECT_FALSE(YNStoreMetadataDistributor::initWithDictionary(nullptr));
  kr::Ref<const YNStoreMetadataDistributor> a =
      YNStoreMetadataDistributor::initWithDictionary(dictionary("{ distributorID = com.example.market; n = 1; }").get());
  ASSERT_TRUE(a);
  EXPECT_EQ(text(a->distributorID().get()), "com.example.market");
  // The identifier here is an array. The object is still made, and only the accessor answers null,
  // so a valid distributor does not imply an identifier.
  kr::Ref<const YNStoreMetadataDistributor> noID =
      YNStoreMetadataDistributor::initWithDictionary(dictionary("{ distributorID = (1); }").get());
  ASSERT_TRUE(noID);
  EXPECT_FALSE(noID->distributorID()) << "a value of another type is no identifier";
  EXPECT_FALSE(KREqual(a.get(), noID.get()));

  kr::Ref<KRDataRef> data = archive(a.get());
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(YNStoreMetadataDistributor::staticClass(), data.get(), &error);
  ASSERT_TRUE(back) << text(rz::description(error.get()).get());
  EXPECT_TRUE(KREqual(back.get(), a.get()));
  // Objects that compare equal must hash alike, or a decoded distributor would not be found in a
  // set or dictionary that holds the original.
  EXPECT_EQ(KRHash(back.get()), KRHash(a.get()));
}

}  // namespace
