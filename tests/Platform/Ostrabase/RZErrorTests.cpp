/*
 * Checks error objects from creation to texts, equality and archiving. Errors are made from a
 * domain, a code and either a user info dictionary or a debug text, then read back through their
 * own accessors and through the core library's functions, which take the same pointer. The tests
 * share no state and can run in any order. One expected text, the debug description of a chain of
 * errors, is kept in a golden file, so a change to that format has to be made there too.
 */
#include "OstrabaseTestSupport.h"

#include "Support/GoldenFile.h"

using namespace oztest;

TEST(RZError, DomainsAndKeysHaveTheirNames) {
  EXPECT_EQ(text(RZOSStatusErrorDomain), "RZOSStatusErrorDomain");
  EXPECT_EQ(text(RZPOSIXErrorDomain), "RZPOSIXErrorDomain");
  EXPECT_EQ(text(RZMochrelErrorDomain), "RZMochrelErrorDomain");
  EXPECT_EQ(text(RZURLErrorDomain), "RZURLErrorDomain");
  // The numbers are written out, so renumbering a constant fails here even if the code that uses
  // it by name still builds.
  EXPECT_EQ(RZCoderReadCorruptError, 4864);
  EXPECT_EQ(RZCoderValueNotFoundError, 4865);
  EXPECT_EQ(RZDWQConnectionInterrupted, 4097);
  EXPECT_EQ(RZDWQConnectionInvalid, 4099);
  EXPECT_EQ(RZFileNoSuchFileError, 4);
  EXPECT_EQ(RZUserCancelledError, 3072);
}

TEST(RZError, HoldsDomainCodeAndACopyOfTheUserInfo) {
  Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info, RZFilePathErrorKey, str("/tmp/x"));
  Ref<const RZError> e = RZError::errorWithDomain(RZPOSIXErrorDomain, 2, info);
  // Changes the caller's dictionary after the error was made. The error must go on reading /tmp/x,
  // which it can only do from a copy.
  KRDictionarySetValue(info, RZFilePathErrorKey, str("/changed"));
  EXPECT_EQ(e->code(), 2);
  EXPECT_TRUE(e->hasDomain(RZPOSIXErrorDomain));
  EXPECT_EQ(text(rz::handle<KRStringRef>(e->userInfoValue(RZFilePathErrorKey))), "/tmp/x");
  EXPECT_EQ(KRDictionaryGetCount(RZError::errorWithDomain(RZOSStatusErrorDomain, -50)->userInfo()), 0)
      << "no user info reads as an empty dictionary";
  // The handle of the core library and the class are one pointer.
  KRErrorRef handle = e.get();
  EXPECT_EQ(rz::object(handle), static_cast<const kr::Object*>(e.get()));
  EXPECT_TRUE(rz::isMemberOf(e, RZError::staticClass()));
  EXPECT_EQ(rz::copy(e).get(), static_cast<const kr::Object*>(e.get())) << "errors are immutable";
}

// The localized text is chosen in steps: a given description is used whole; a failure reason
// follows the general sentence; a POSIX code brings its own text; otherwise domain and code stand
// in brackets. A debug text does not change the localized text and shows up only in the
// description.
TEST(RZError, LocalizedDescriptionAndDescriptionTexts) {
  Ref<const RZError> underlying = RZError::errorWithDomain(RZOSStatusErrorDomain, -43);
  // The description is the domain, the code and the localized text, with the user info in braces
  // if there is some. Code 4 with the description "Gone." gives "RZMochrelErrorDomain error 4:
  // Gone. {RZLocalizedDescription = Gone.}".
  struct Case {
    const char* what;
    Ref<const RZError> error;
    const char* localized;
    const char* description;
  } cases[] = {
      {"generated", RZError::errorWithDomain(RZOSStatusErrorDomain, -10810),
       "The operation couldn\u2019t be completed. (RZOSStatusErrorDomain error -10810.)",
       "RZOSStatusErrorDomain error -10810: The operation couldn\u2019t be completed. (RZOSStatusErrorDomain error "
       "-10810.)"},
      {"POSIX text", RZError::errorWithDomain(RZPOSIXErrorDomain, 93),
       "The operation couldn\u2019t be completed. Attribute not found",
       "RZPOSIXErrorDomain error 93: The operation couldn\u2019t be completed. Attribute not found"},
      {"given", RZError::errorWithDomain(RZMochrelErrorDomain, 4, dict({{"RZLocalizedDescription", any(str("Gone.").get())}})),
       "Gone.", "RZMochrelErrorDomain error 4: Gone. {RZLocalizedDescription = Gone.}"},
      {"reason", RZError::errorWithDomain(RZMochrelErrorDomain, 3072, dict({{"RZLocalizedFailureReason", any(str("Stopped.").get())}})),
       "The operation couldn\u2019t be completed. Stopped.",
       "RZMochrelErrorDomain error 3072: The operation couldn\u2019t be completed. Stopped. {RZLocalizedFailureReason = "
       "Stopped.}"},
      {"debug text", RZError::errorWithDomain(RZMochrelErrorDomain, 4864, "bad archive"),
       "The operation couldn\u2019t be completed. (RZMochrelErrorDomain error 4864.)",
       "RZMochrelErrorDomain error 4864: The operation couldn\u2019t be completed. (RZMochrelErrorDomain error 4864.) "
       "{RZDebugDescription = bad archive}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text(c.error->localizedDescription()), c.localized);
    EXPECT_EQ(describe(c.error), c.description);
  }
  // Builds a chain of three: outer 4097 holds middle 2, which holds underlying -43.
  // underlyingError gives just the next link, so a caller who wants the root cause has to walk.
  Ref<const RZError> middle = RZError::errorWithDomain(
      RZPOSIXErrorDomain, 2, dict({{"RZUnderlyingError", underlying.get()}, {"RZFilePath", any(str("/tmp/x").get())}}));
  Ref<const RZError> outer =
      RZError::errorWithDomain(RZMochrelErrorDomain, 4097, dict({{"RZUnderlyingError", middle.get()}}));
  EXPECT_EQ(outer->underlyingError(), middle.get());
  EXPECT_EQ(middle->underlyingError(), underlying.get());
  // The error, then each underlying error in turn.
  qbtest::expectMatchesGolden(text(rz::debugDescription(outer)), "RZError-debug-description.txt");
  EXPECT_EQ(RZError::errorWithDomain(RZMochrelErrorDomain, 1, dict({{"RZUnderlyingError", any(str("x").get())}}))
                ->underlyingError(),
            nullptr)
      << "an underlying value that is not an error is none";
}

TEST(RZError, EqualityByDomainCodeAndUserInfo) {
  auto a = RZError::errorWithDomain(RZPOSIXErrorDomain, 2, "x");
  EXPECT_TRUE(KREqual(a.get(), RZError::errorWithDomain(RZPOSIXErrorDomain, 2, "x").get()));
  // Only the debug texts differ, "x" and "y", and the hashes are the same, so the user info does
  // not count in the hash. Equality does compare it, as the next line shows.
  EXPECT_EQ(KRHash(a.get()), KRHash(RZError::errorWithDomain(RZPOSIXErrorDomain, 2, "y").get()));
  EXPECT_FALSE(KREqual(a.get(), RZError::errorWithDomain(RZPOSIXErrorDomain, 2, "y").get()));
  EXPECT_FALSE(KREqual(a.get(), RZError::errorWithDomain(RZPOSIXErrorDomain, 3, "x").get()));
  EXPECT_FALSE(KREqual(a.get(), RZError::errorWithDomain(RZOSStatusErrorDomain, 2, "x").get()));
}

TEST(RZError, ArchivesWithTheUserInfoThatCanTravel) {
  Ref<const RZError> underlying = RZError::errorWithDomain(RZOSStatusErrorDomain, -43, "inner");
  Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, str("file:///Applications/"), nullptr));
  // Six entries go in. The shape under "object" and the array under "nested" that holds a shape
  // are dropped, the array as a whole, which leaves 6 - 2 = 4. The null inside "list" does not
  // stop that array from travelling.
  Ref<const RZError> e = RZError::errorWithDomain(
      RZMochrelErrorDomain, 4099,
      dict({{"RZUnderlyingError", underlying.get()},
            {"RZURL", any(url.get())},
            {"_QBLine", any(num(580).get())},
            {"list", any(array({any(str("a").get()), any(kKRNull)}).get())},
            {"object", Shape::make("not travelling", 3).get()},
            {"nested", any(array({Shape::make("deep", 1).get()}).get())}}));
  Ref<const RZError> failure;
  Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(e, true, &failure);
  ASSERT_TRUE(data) << describe(failure);
  Any back = RZKeyedUnarchiver::unarchivedObjectOfClass(RZError::staticClass(), data, &failure);
  ASSERT_TRUE(back) << describe(failure);
  // The cast gives null for an object of another class, so it is checked before the first use.
  const RZError* decoded = rz::cast<RZError>(back.get());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->code(), 4099);
  EXPECT_TRUE(decoded->hasDomain(RZMochrelErrorDomain));
  EXPECT_EQ(KRDictionaryGetCount(decoded->userInfo()), 4) << "the shapes cannot travel with an error";
  // The decoded error is a new object, so it is compared by value: domain, code and the debug text
  // "inner" must have come through.
  EXPECT_TRUE(KREqual(decoded->underlyingError(), underlying.get()));
  EXPECT_TRUE(KREqual(decoded->userInfoValue(RZURLErrorKey), url.get()));
  EXPECT_EQ(decoded->userInfoValue(str("object")), nullptr);
}
