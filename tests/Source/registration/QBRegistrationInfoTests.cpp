// Registration requests: every field through a secure archive, missing keys,
// copies.
#include <gtest/gtest.h>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/Ostrabase.h"
#include "Quaybell/registration/QBRegistrationInfo.h"

namespace {

// Archives registration requests and decodes them again to check that fields keep their full
// width, that missing keys read as zero and that copies are independent. This helper does the
// round trip and returns null when encoding fails or the result is not a request, so tests assert
// on it before reading fields. A second class archives itself under the request's class name to
// feed the decoder values a real request could not hold.
kr::Ref<const QBRegistrationInfo> roundTrip(const kr::Object* request) {
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(request, true, nullptr);
  if (!data) return nullptr;
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBRegistrationInfo::staticClass(), data.get(), nullptr);
  return kr::Ref<const QBRegistrationInfo>(rz::cast<QBRegistrationInfo>(decoded.get()));
}

TEST(RegistrationInfo, EveryFieldSurvivesASecureArchive) {
  kr::Ref<QBRegistrationInfo> fresh = QBRegistrationInfo::init();
  EXPECT_EQ(fresh->version, 0u);
  EXPECT_EQ(fresh->options, 0u);
  EXPECT_EQ(fresh->inoExec, 0u);
  EXPECT_EQ(fresh->contentModDate, 0.0);
  EXPECT_TRUE(QBRegistrationInfo::staticClass()->supportsSecureCoding());

  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->version = kQBRegistrationInfoVersion;
  request->action = kQBRegistrationActionRegisterBundle;
  request->options = 0xFFFFFFFF;  // widened without sign, truncated back
  request->itemFlags = 0x80000000;
  // Values with the top bit set show a sign or width error on the way through 64-bit coding, which
  // small numbers would hide.
  request->containerUnit = 0xFFFFFFFC;
  request->bundleUnit = 0x40;
  request->bundleClass = 2;
  request->inoBundle = 0xFFFFFFFFFFFFFFFFull;
  request->inoExec = 0x123456789ull;
  request->contentModDate = 756000000.5;
  request->executableModDate = -1.25;
  kr::Ref<const QBRegistrationInfo> back = roundTrip(request.get());
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back.get(), request.get()));
  // Checked one by one as well, so the test does not rest on the equality function alone.
  EXPECT_EQ(back->options, 0xFFFFFFFFu);
  EXPECT_EQ(back->itemFlags, 0x80000000u);
  EXPECT_EQ(back->inoBundle, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(back->executableModDate, -1.25);

  // The copy owns the object and the cast pointer only borrows it, so copy must live as long as
  // mutableRequest is used.
  kr::Ref<RZObject> copy = request->mutableCopy();
  auto* mutableRequest = const_cast<QBRegistrationInfo*>(rz::cast<QBRegistrationInfo>(copy.get()));
  ASSERT_TRUE(mutableRequest);
  EXPECT_TRUE(KREqual(mutableRequest, request.get()));
  mutableRequest->options |= kQBRegisterTrusted;
  // The line before changes nothing visible, since all bits are already set. This assignment is
  // the real probe: with shared state the copy would no longer read 0xFFFFFFFF.
  request->options = kQBRegisterPublicInterface;
  EXPECT_EQ(mutableRequest->options, 0xFFFFFFFFu) << "a copy is changed alone";
}

// Writes only some of a request's keys, under its class name, with values
// outside the fields' widths.
class PartialRequest final : public RZObject {
  RZ_DECLARE_CLASS(PartialRequest);
  // The archive records this class in place of the real one, so the unarchiver accepts the data as
  // a request and runs the request's decoder.
  const RZClass* classForCoder() const noexcept override { return QBRegistrationInfo::staticClass(); }
  void encodeWithCoder(RZCoder& coder) const override {
    // The low 32 bits of 0x1000000007 are 7, and those of -1 are 0xFFFFFFFF; the test below
    // expects exactly these.
    coder.encodeInt64(0x1000000007, KRSTR("version"));
    coder.encodeInt64(-1, KRSTR("bundleUnit"));
  }
};
RZ_REGISTER_CLASS(PartialRequest, RZObject);

TEST(RegistrationInfo, DecodingTruncatesAndReadsMissingKeysAsZero) {
  kr::Ref<PartialRequest> partial = kr::adopt(new PartialRequest());
  kr::Ref<const QBRegistrationInfo> back = roundTrip(partial.get());
  ASSERT_TRUE(back) << "the version is not checked while decoding";
  EXPECT_EQ(back->version, 7u) << "truncated to 32 bits";
  EXPECT_EQ(back->bundleUnit, 0xFFFFFFFFu);
  EXPECT_EQ(back->action, 0u);
  EXPECT_EQ(back->options, 0u);
  EXPECT_EQ(back->contentModDate, 0.0);
}

}  // namespace
