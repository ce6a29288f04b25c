// The platform's error numbers and their translation from Linux errno values.
#include "Ostrabase/RZPOSIXError.h"

#include "Kelvane/KRPOSIXErrno.h"

#include <cerrno>

namespace {

struct Entry {
  const char* message;
  int linuxErrno;  // -1: no Linux counterpart
};

// Indexed by the platform's number minus one.
constexpr Entry kEntries[] = {
    {"Operation not permitted", EPERM},  // 1 EPERM
    {"No such file or directory", ENOENT},  // 2 ENOENT
    {"No such process", ESRCH},  // 3 ESRCH
    {"Interrupted system call", EINTR},  // 4 EINTR
    {"Input/output error", EIO},  // 5 EIO
    {"Device not configured", ENXIO},  // 6 ENXIO
    {"Argument list too long", E2BIG},  // 7 E2BIG
    {"Exec format error", ENOEXEC},  // 8 ENOEXEC
    {"Bad file descriptor", EBADF},  // 9 EBADF
    {"No child processes", ECHILD},  // 10 ECHILD
    {"Resource deadlock avoided", EDEADLK},  // 11 EDEADLK
    {"Cannot allocate memory", ENOMEM},  // 12 ENOMEM
    {"Permission denied", EACCES},  // 13 EACCES
    {"Bad address", EFAULT},  // 14 EFAULT
    {"Block device required", ENOTBLK},  // 15 ENOTBLK
    {"Resource busy", EBUSY},  // 16 EBUSY
    {"File exists", EEXIST},  // 17 EEXIST
    {"Cross-device link", EXDEV},  // 18 EXDEV
    {"Operation not supported by device", ENODEV},  // 19 ENODEV
    {"Not a directory", ENOTDIR},  // 20 ENOTDIR
    {"Is a directory", EISDIR},  // 21 EISDIR
    {"Invalid argument", EINVAL},  // 22 EINVAL
    {"Too many open files in system", ENFILE},  // 23 ENFILE
    {"Too many open files", EMFILE},  // 24 EMFILE
    {"Inappropriate ioctl for device", ENOTTY},  // 25 ENOTTY
    {"Text file busy", ETXTBSY},  // 26 ETXTBSY
    {"File too large", EFBIG},  // 27 EFBIG
    {"No space left on device", ENOSPC},  // 28 ENOSPC
    {"Illegal seek", ESPIPE},  // 29 ESPIPE
    {"Read-only file system", EROFS},  // 30 EROFS
    {"Too many links", EMLINK},  // 31 EMLINK
    {"Broken pipe", EPIPE},  // 32 EPIPE
    {"Numerical argument out of domain", EDOM},  // 33 EDOM
    {"Result too large", ERANGE},  // 34 ERANGE
    {"Resource temporarily unavailable", EAGAIN},  // 35 EAGAIN
    {"Operation now in progress", EINPROGRESS},  // 36 EINPROGRESS
    {"Operation already in progress", EALREADY},  // 37 EALREADY
    {"Socket operation on non-socket", ENOTSOCK},  // 38 ENOTSOCK
    {"Destination address required", EDESTADDRREQ},  // 39 EDESTADDRREQ
    {"Message too long", EMSGSIZE},  // 40 EMSGSIZE
    {"Protocol wrong type for socket", EPROTOTYPE},  // 41 EPROTOTYPE
    {"Protocol not available", ENOPROTOOPT},  // 42 ENOPROTOOPT
    {"Protocol not supported", EPROTONOSUPPORT},  // 43 EPROTONOSUPPORT
    {"Socket type not supported", ESOCKTNOSUPPORT},  // 44 ESOCKTNOSUPPORT
    {"Operation not supported", EOPNOTSUPP},  // 45 ENOTSUP
    {"Protocol family not supported", EPFNOSUPPORT},  // 46 EPFNOSUPPORT
    {"Address family not supported by protocol family", EAFNOSUPPORT},  // 47 EAFNOSUPPORT
    {"Address already in use", EADDRINUSE},  // 48 EADDRINUSE
    {"Can't assign requested address", EADDRNOTAVAIL},  // 49 EADDRNOTAVAIL
    {"Network is down", ENETDOWN},  // 50 ENETDOWN
    {"Network is unreachable", ENETUNREACH},  // 51 ENETUNREACH
    {"Network dropped connection on reset", ENETRESET},  // 52 ENETRESET
    {"Software caused connection abort", ECONNABORTED},  // 53 ECONNABORTED
    {"Connection reset by peer", ECONNRESET},  // 54 ECONNRESET
    {"No buffer space available", ENOBUFS},  // 55 ENOBUFS
    {"Socket is already connected", EISCONN},  // 56 EISCONN
    {"Socket is not connected", ENOTCONN},  // 57 ENOTCONN
    {"Can't send after socket shutdown", ESHUTDOWN},  // 58 ESHUTDOWN
    {"Too many references: can't splice", ETOOMANYREFS},  // 59 ETOOMANYREFS
    {"Operation timed out", ETIMEDOUT},  // 60 ETIMEDOUT
    {"Connection refused", ECONNREFUSED},  // 61 ECONNREFUSED
    {"Too many levels of symbolic links", ELOOP},  // 62 ELOOP
    {"File name too long", ENAMETOOLONG},  // 63 ENAMETOOLONG
    {"Host is down", EHOSTDOWN},  // 64 EHOSTDOWN
    {"No route to host", EHOSTUNREACH},  // 65 EHOSTUNREACH
    {"Directory not empty", ENOTEMPTY},  // 66 ENOTEMPTY
    {"Too many processes", -1},  // 67 EPROCLIM
    {"Too many users", EUSERS},  // 68 EUSERS
    {"Disk quota exceeded", EDQUOT},  // 69 EDQUOT
    {"Stale file handle", ESTALE},  // 70 ESTALE
    {"Too many levels of remote in path", EREMOTE},  // 71 EREMOTE
    {"RPC struct is bad", -1},  // 72 EBADRPC
    {"RPC version wrong", -1},  // 73 ERPCMISMATCH
    {"RPC program not available", -1},  // 74 EPROGUNAVAIL
    {"Program version wrong", -1},  // 75 EPROGMISMATCH
    {"Bad procedure for program", -1},  // 76 EPROCUNAVAIL
    {"No locks available", ENOLCK},  // 77 ENOLCK
    {"Function not implemented", ENOSYS},  // 78 ENOSYS
    {"Inappropriate file type or format", -1},  // 79 EFTYPE
    {"Authentication error", -1},  // 80 EAUTH
    {"Need authenticator", -1},  // 81 ENEEDAUTH
    {"Device power is off", -1},  // 82 EPWROFF
    {"Device error", -1},  // 83 EDEVERR
    {"Value too large to be stored in data type", EOVERFLOW},  // 84 EOVERFLOW
    {"Bad executable (or shared library)", -1},  // 85 EBADEXEC
    {"Bad CPU type in executable", -1},  // 86 EBADARCH
    {"Shared library version mismatch", -1},  // 87 ESHLIBVERS
    {"Malformed executable file", -1},  // 88 EBADEXECFMT
    {"Operation canceled", ECANCELED},  // 89 ECANCELED
    {"Identifier removed", EIDRM},  // 90 EIDRM
    {"No message of desired type", ENOMSG},  // 91 ENOMSG
    {"Illegal byte sequence", EILSEQ},  // 92 EILSEQ
    {"Attribute not found", ENODATA},  // 93 ENOATTR
    {"Bad message", EBADMSG},  // 94 EBADMSG
    {"Multihop attempted", EMULTIHOP},  // 95 EMULTIHOP
    {"No message available on STREAM", ENODATA},  // 96 ENODATA
    {"Link has been severed", ENOLINK},  // 97 ENOLINK
    {"No STREAM resources", ENOSR},  // 98 ENOSR
    {"Not a STREAM", ENOSTR},  // 99 ENOSTR
    {"Protocol error", EPROTO},  // 100 EPROTO
    {"STREAM ioctl timeout", ETIME},  // 101 ETIME
    {"Operation not supported on socket", EOPNOTSUPP},  // 102 EOPNOTSUPP
    {"Policy not found", -1},  // 103 ENOPOLICY
    {"State not recoverable", ENOTRECOVERABLE},  // 104 ENOTRECOVERABLE
    {"Previous owner died", EOWNERDEAD},  // 105 EOWNERDEAD
    {"Interface output queue is full", -1},  // 106 EQFULL
};
static_assert(sizeof kEntries / sizeof kEntries[0] == kRZPOSIXErrorELAST, "one entry per platform number");

// The forward translation (Kelvane's) and the reverse one here describe the
// same pairs: a platform number with a Linux counterpart comes back from that
// counterpart, or the counterpart is shared with the name it comes back as.
constexpr bool translationsAgree() {
  for (int32_t number = 1; number <= kRZPOSIXErrorELAST; ++number) {
    int linuxErrno = kEntries[number - 1].linuxErrno;
    if (linuxErrno == -1) continue;
    int32_t back = kr::posixErrorFromLinuxErrno(linuxErrno);
    if (back != number && (back < 1 || back > kRZPOSIXErrorELAST || kEntries[back - 1].linuxErrno != linuxErrno))
      return false;
  }
  return true;
}
static_assert(translationsAgree(), "the two directions of translation disagree");

}  // namespace

int32_t RZPOSIXErrorFromLinuxErrno(int linuxErrno) { return kr::posixErrorFromLinuxErrno(linuxErrno); }

int RZLinuxErrnoFromPOSIXError(int32_t platformNumber) {
  if (platformNumber == 0) return 0;
  if (platformNumber < 1 || platformNumber > kRZPOSIXErrorELAST) return -1;
  return kEntries[platformNumber - 1].linuxErrno;
}

const char* RZPOSIXErrorGetMessage(int32_t platformNumber) {
  if (platformNumber < 1 || platformNumber > kRZPOSIXErrorELAST) return "Unknown error";
  return kEntries[platformNumber - 1].message;
}
