// Extended attributes in the user namespace.
#include "FileTestSupport.h"
#include "Kelvane/KRXattr.h"

#include <sys/xattr.h>

#include <cerrno>

using namespace fstest;
namespace xattr = kr::xattr;

namespace {

// The tests use this attribute as an ordinary application-defined name. It carries no namespace of
// its own, so each place that reads the file with raw system calls must add "user." by hand.
constexpr const char* kOpenWith = "com.orvane.Quaybell.OpenWith";

TEST(KRXattr, SystemNamesLiveInTheUserNamespace) {
  std::string out;
  EXPECT_EQ(xattr::linuxName(kOpenWith, out), 0);
  EXPECT_EQ(out, "user.com.orvane.Quaybell.OpenWith");
  EXPECT_EQ(xattr::linuxName("", out), EINVAL);
  // The explicit length of 3 keeps the embedded zero byte in the view. A plain literal would end
  // at "a" and pass as a valid name.
  EXPECT_EQ(xattr::linuxName(std::string_view("a\0b", 3), out), EINVAL);
  // Linux allows 255 bytes for a full attribute name and "user." takes 5 of them, so 250 is the
  // longest name accepted: 5 + 250 = 255, while 251 would give 256.
  EXPECT_EQ(xattr::linuxName(std::string(250, 'n'), out), 0);
  EXPECT_EQ(xattr::linuxName(std::string(251, 'n'), out), ERANGE);

  TempTree t;
  std::string p = t.file("f");
  ASSERT_EQ(xattr::write(p, kOpenWith, "bundle", 0), 0);
  char raw[16] = {};
  // The count is 6 because the value is stored without a terminating zero. The string comparison
  // below works only because raw starts out zeroed.
  EXPECT_EQ(getxattr(p.c_str(), "user.com.orvane.Quaybell.OpenWith", raw, sizeof raw), 6);
  EXPECT_STREQ(raw, "bundle");
  ASSERT_EQ(setxattr(p.c_str(), "user.app_categories", "", 0, 0), 0);
  std::vector<std::string> names;
  ASSERT_EQ(xattr::list(p, names, 0), 0);
  // The system promises no order for listed names, so they are sorted before the comparison. The
  // expected names have no "user." prefix, even for the attribute set by the raw call.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app_categories", kOpenWith}));
}

TEST(KRXattr, ReadWriteRemoveAndTheirFailures) {
  TempTree t;
  std::string p = t.file("f");
  std::string value;
  // A missing attribute is an error, while one stored with an empty value reads back successfully
  // as "". Callers can tell the two apart only by the return code.
  EXPECT_EQ(xattr::read(p, kOpenWith, value, 0), ENODATA);
  EXPECT_EQ(xattr::write(p, "empty", "", 0), 0);
  EXPECT_EQ(xattr::read(p, "empty", value, 0), 0);
  EXPECT_EQ(value, "");
  std::string big(3000, 'q');  // ext4 keeps all attributes of a file within one block
  EXPECT_EQ(xattr::write(p, "big", big, 0), 0);
  EXPECT_EQ(xattr::read(p, "big", value, 0), 0);
  // Comparing inside EXPECT_TRUE makes a failure print the size instead of 3000 characters.
  EXPECT_TRUE(value == big) << value.size();
  EXPECT_EQ(xattr::write(p, "big", "x", kKRXattrCreate), EEXIST);
  EXPECT_EQ(xattr::write(p, "absent", "x", kKRXattrReplace), ENODATA);
  EXPECT_EQ(xattr::remove(p, "big", 0), 0);
  EXPECT_EQ(xattr::remove(p, "big", 0), ENODATA);
  EXPECT_EQ(xattr::read(t.path("missing"), "x", value, 0), ENOENT);
}

TEST(KRXattr, NoFollowActsOnTheLinkItself) {
  TempTree t;
  std::string target = t.file("target");
  std::string link = t.link("link", target);
  ASSERT_EQ(xattr::write(link, kOpenWith, "through", 0), 0);  // follows to the target
  std::string value;
  EXPECT_EQ(xattr::read(target, kOpenWith, value, 0), 0);
  EXPECT_EQ(value, "through");
  // The target already holds the attribute, so ENODATA here proves that the flag stopped the read
  // at the link.
  EXPECT_EQ(xattr::read(link, kOpenWith, value, kKRXattrNoFollow), ENODATA);
  // Linux keeps user attributes off symbolic links.
  EXPECT_EQ(xattr::write(link, kOpenWith, "on link", kKRXattrNoFollow), EPERM);
  std::vector<std::string> names;
  EXPECT_EQ(xattr::list(link, names, kKRXattrNoFollow), 0);
  EXPECT_TRUE(names.empty());
}

TEST(KRXattr, URLFunctionsReportPOSIXErrors) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  kr::Ref<KRStringRef> name = kr::makeString(kOpenWith);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("v"), 1));
  KRErrorRef error = nullptr;
  EXPECT_EQ(KRURLCopyExtendedAttribute(url, name, 0, &error), nullptr);
  ErrorSeen e = seen(error);
  EXPECT_EQ(e.domain, "RZPOSIXErrorDomain");
  EXPECT_EQ(e.code, ENODATA);  // the object layer's factory makes it the platform's ENOATTR
  EXPECT_TRUE(e.linuxErrno);
  EXPECT_TRUE(KRURLSetExtendedAttribute(url, name, data, 0, &error));
  kr::Ref<KRDataRef> back = kr::adopt(KRURLCopyExtendedAttribute(url, name, 0, &error));
  ASSERT_TRUE(back);
  EXPECT_EQ(KRDataGetLength(back), 1);
  kr::Ref<KRArrayRef> names = kr::adopt(KRURLCopyExtendedAttributeNames(url, 0, &error));
  ASSERT_TRUE(names);
  EXPECT_EQ(KRArrayGetCount(names), 1);
  EXPECT_TRUE(KRURLRemoveExtendedAttribute(url, name, 0, &error));
  EXPECT_FALSE(KRURLRemoveExtendedAttribute(url, name, 0, &error));
  EXPECT_EQ(seen(error).code, ENODATA);
  // A URL that names no file is refused with EINVAL.
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/x"), nullptr));
  EXPECT_EQ(KRURLCopyExtendedAttribute(web, name, 0, &error), nullptr);
  EXPECT_EQ(seen(error).code, EINVAL);
}

TEST(KRXattr, AFileSystemWithoutUserAttributesGivesAClearError) {
  // tmpfs of older kernels keeps no user attributes; newer ones do.
  if (!isTmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  TempTree t("/dev/shm");
  std::string p = t.file("f");
  // The write itself is the probe: success means there is nothing to test here, and any other
  // result must be EOPNOTSUPP.
  int rc = xattr::write(p, kOpenWith, "v", 0);
  if (rc == 0) GTEST_SKIP() << "this tmpfs keeps user attributes";
  EXPECT_EQ(rc, EOPNOTSUPP);
}

}  // namespace
