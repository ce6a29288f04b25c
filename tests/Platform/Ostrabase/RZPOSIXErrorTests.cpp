/*
 * Pins the translation between Linux errno values and the platform's error numbers, in both
 * directions, along with the platform's message texts. The first test fixes the forward direction
 * against literal numbers; the later ones walk each number range and check that the reverse lookup
 * agrees with it. Several Linux errnos can share one platform number, so a round trip need not
 * return the errno it began with. The reverse lookup answers -1 where Linux has no counterpart.
 */
#include "Ostrabase/RZPOSIXError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// Every Linux errno the code can meet, with the platform's number written out.
TEST(RZPOSIXError, LinuxErrnoTranslationTable) {
  struct Case {
    // Printed on failure, since the number alone is ambiguous: EAGAIN and EWOULDBLOCK are one
    // value on Linux.
    const char* name;
    // Taken from the host's headers, because Linux numbers some errnos differently by
    // architecture.
    int linuxErrno;
    // A literal rather than a kRZPOSIXError constant, so a wrong constant can't hide a wrong
    // translation.
    int32_t platform;
  } cases[] = {
      {"EPERM", EPERM, 1},          {"ENOENT", ENOENT, 2},          {"ESRCH", ESRCH, 3},
      {"EINTR", EINTR, 4},          {"EIO", EIO, 5},                {"ENXIO", ENXIO, 6},
      {"E2BIG", E2BIG, 7},          {"ENOEXEC", ENOEXEC, 8},        {"EBADF", EBADF, 9},
      {"ECHILD", ECHILD, 10},       {"EDEADLK", EDEADLK, 11},       {"ENOMEM", ENOMEM, 12},
      {"EACCES", EACCES, 13},       {"EFAULT", EFAULT, 14},         {"ENOTBLK", ENOTBLK, 15},
      {"EBUSY", EBUSY, 16},         {"EEXIST", EEXIST, 17},         {"EXDEV", EXDEV, 18},
      {"ENODEV", ENODEV, 19},       {"ENOTDIR", ENOTDIR, 20},       {"EISDIR", EISDIR, 21},
      {"EINVAL", EINVAL, 22},       {"ENFILE", ENFILE, 23},         {"EMFILE", EMFILE, 24},
      {"ENOTTY", ENOTTY, 25},       {"ETXTBSY", ETXTBSY, 26},       {"EFBIG", EFBIG, 27},
      {"ENOSPC", ENOSPC, 28},       {"ESPIPE", ESPIPE, 29},         {"EROFS", EROFS, 30},
      {"EMLINK", EMLINK, 31},       {"EPIPE", EPIPE, 32},           {"EDOM", EDOM, 33},
      {"ERANGE", ERANGE, 34},       {"EAGAIN", EAGAIN, 35},         {"EWOULDBLOCK", EWOULDBLOCK, 35},
      {"EINPROGRESS", EINPROGRESS, 36}, {"EALREADY", EALREADY, 37}, {"ENOTSOCK", ENOTSOCK, 38},
      {"EDESTADDRREQ", EDESTADDRREQ, 39}, {"EMSGSIZE", EMSGSIZE, 40}, {"EPROTOTYPE", EPROTOTYPE, 41},
      {"ENOPROTOOPT", ENOPROTOOPT, 42}, {"EPROTONOSUPPORT", EPROTONOSUPPORT, 43},
      {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 44}, {"ENOTSUP", ENOTSUP, 45}, {"EOPNOTSUPP", EOPNOTSUPP, 45},
      {"EPFNOSUPPORT", EPFNOSUPPORT, 46}, {"EAFNOSUPPORT", EAFNOSUPPORT, 47}, {"EADDRINUSE", EADDRINUSE, 48},
      {"EADDRNOTAVAIL", EADDRNOTAVAIL, 49}, {"ENETDOWN", ENETDOWN, 50}, {"ENETUNREACH", ENETUNREACH, 51},
      {"ENETRESET", ENETRESET, 52}, {"ECONNABORTED", ECONNABORTED, 53}, {"ECONNRESET", ECONNRESET, 54},
      {"ENOBUFS", ENOBUFS, 55},     {"EISCONN", EISCONN, 56},       {"ENOTCONN", ENOTCONN, 57},
      {"ESHUTDOWN", ESHUTDOWN, 58}, {"ETOOMANYREFS", ETOOMANYREFS, 59}, {"ETIMEDOUT", ETIMEDOUT, 60},
      {"ECONNREFUSED", ECONNREFUSED, 61}, {"ELOOP", ELOOP, 62},     {"ENAMETOOLONG", ENAMETOOLONG, 63},
      {"EHOSTDOWN", EHOSTDOWN, 64}, {"EHOSTUNREACH", EHOSTUNREACH, 65}, {"ENOTEMPTY", ENOTEMPTY, 66},
      {"EUSERS", EUSERS, 68},       {"EDQUOT", EDQUOT, 69},         {"ESTALE", ESTALE, 70},
      {"EREMOTE", EREMOTE, 71},     {"ENOLCK", ENOLCK, 77},         {"ENOSYS", ENOSYS, 78},
      {"EOVERFLOW", EOVERFLOW, 84}, {"ECANCELED", ECANCELED, 89},   {"EIDRM", EIDRM, 90},
      {"ENOMSG", ENOMSG, 91},       {"EILSEQ", EILSEQ, 92},         {"ENODATA", ENODATA, 93},
      {"EBADMSG", EBADMSG, 94},     {"EMULTIHOP", EMULTIHOP, 95},   {"ENOLINK", ENOLINK, 97},
      {"ENOSR", ENOSR, 98},         {"ENOSTR", ENOSTR, 99},         {"EPROTO", EPROTO, 100},
      {"ETIME", ETIME, 101},        {"ENOTRECOVERABLE", ENOTRECOVERABLE, 104}, {"EOWNERDEAD", EOWNERDEAD, 105},
      // Linux-only names.
      {"EBADFD", EBADFD, 9},        {"ERESTART", ERESTART, 4},      {"ESTRPIPE", ESTRPIPE, 32},
      {"EREMOTEIO", EREMOTEIO, 5},  {"ENOMEDIUM", ENOMEDIUM, 19},   {"EMEDIUMTYPE", EMEDIUMTYPE, 19},
      {"ENONET", ENONET, 65},       {"EXFULL", EXFULL, 28},         {"ENOTUNIQ", ENOTUNIQ, 48},
      {"ELIBBAD", ELIBBAD, 85},     {"ELIBEXEC", ELIBEXEC, 85},     {"ENOKEY", ENOKEY, 80},
      {"EKEYEXPIRED", EKEYEXPIRED, 80}, {"ERFKILL", ERFKILL, 50},   {"ECHRNG", ECHRNG, 5},
      {"EHWPOISON", EHWPOISON, 5},  {"EUCLEAN", EUCLEAN, 5},        {"ECOMM", ECOMM, 5},
      {"none", 0, 0},               {"unknown", 9999, 5},           {"negative", -1, 5},
  };
  // Passing numbers through unchanged would fail here: on common Linux architectures EAGAIN is 11
  // and EDEADLK 35, while the platform has them the other way round. The last rows hold the edges:
  // 0 stays 0, and both 9999 and -1 fall back to 5, the number for EIO.
  for (const Case& c : cases) EXPECT_EQ(RZPOSIXErrorFromLinuxErrno(c.linuxErrno), c.platform) << c.name;
}

TEST(RZPOSIXError, EveryLinuxErrnoTranslatesAndRoundTripsByName) {
  // Starts at 1 because 0 is no error, and also passes through values Linux leaves unassigned,
  // which must still give a number in range.
  for (int e = 1; e < 134; ++e) {
    int32_t platform = RZPOSIXErrorFromLinuxErrno(e);
    // An error must not turn into 0, which callers would read as success.
    ASSERT_GE(platform, 1) << e;
    ASSERT_LE(platform, kRZPOSIXErrorELAST) << e;
    int back = RZLinuxErrnoFromPOSIXError(platform);
    // A number of the same name comes back; a Linux-only one comes back as
    // its stand-in's Linux number, or as none when the stand-in is
    // platform-only.
    if (back == e || back == -1) continue;
    // For example, ENONET becomes 65, 65 comes back as EHOSTUNREACH, and that must give 65 again.
    EXPECT_EQ(RZPOSIXErrorFromLinuxErrno(back), platform) << "Linux errno " << e << " (" << std::strerror(e) << ")";
  }
}

TEST(RZPOSIXError, ReverseTranslationAndTexts) {
  // Two platform numbers share Linux's ENODATA. Going forward it becomes 93, which is ENOATTR, so
  // the platform's own ENODATA doesn't survive a round trip.
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorENOATTR), ENODATA);
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorENODATA), ENODATA);
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorENOTSUP), EOPNOTSUPP);
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorETIMEDOUT), ETIMEDOUT);
  // No Linux counterpart gives -1, not 0, which would mean no error.
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorEAUTH), -1);
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(kRZPOSIXErrorEQFULL), -1);
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(0), 0);
  // 107 is a valid errno on Linux but lies past the platform's numbers, so it must not pass
  // through unchanged.
  EXPECT_EQ(RZLinuxErrnoFromPOSIXError(107), -1);
  EXPECT_STREQ(RZPOSIXErrorGetMessage(2), "No such file or directory");
  // Texts go by the platform's number: 62 is ELOOP here but commonly ETIME on Linux, so
  // strerror(62) would describe another error.
  EXPECT_STREQ(RZPOSIXErrorGetMessage(62), "Too many levels of symbolic links");
  EXPECT_STREQ(RZPOSIXErrorGetMessage(93), "Attribute not found");
  EXPECT_STREQ(RZPOSIXErrorGetMessage(106), "Interface output queue is full");
  // Numbers outside the table, above or below, still give a printable string rather than null.
  EXPECT_STREQ(RZPOSIXErrorGetMessage(107), "Unknown error");
  EXPECT_STREQ(RZPOSIXErrorGetMessage(-3), "Unknown error");
  // Every number with a Linux counterpart names the same condition.
  for (int32_t n = 1; n <= kRZPOSIXErrorELAST; ++n)
    if (int e = RZLinuxErrnoFromPOSIXError(n); e > 0 && n != kRZPOSIXErrorENODATA && n != kRZPOSIXErrorEOPNOTSUPP)
    {
      // Walking from the platform's side catches two platform numbers that share one Linux errno.
      // The two skipped above are the known cases: ENODATA returns as 93 and EOPNOTSUPP as 45, the
      // number for ENOTSUP.
      EXPECT_EQ(RZPOSIXErrorFromLinuxErrno(e), n) << RZPOSIXErrorGetMessage(n);
    }
}
