// KRPOSIXErrno.h — the platform's error number for a Linux errno value.
//
// The platform numbers its errno values as BSD systems do, which differs from
// Linux for most names above 34 (EAGAIN is 35 there, 11 on Linux). Every layer
// that reports an errno to the system translates it here, by name, at the
// seam where it was read; nothing compares a Linux errno with a platform
// number.
//
// Choices for Linux names without a platform counterpart:
// - ENODATA, which the extended-attribute calls return for a missing
//   attribute, becomes ENOATTR (93); the platform's own ENODATA (96) is a
//   STREAMS condition that Linux never reports for it.
// - ENOTSUP and EOPNOTSUPP are one number on Linux; it becomes ENOTSUP (45).
//   EAGAIN/EWOULDBLOCK and EDEADLK/EDEADLOCK are one number on both systems.
// - Names of the same meaning: EBADFD -> EBADF, ERESTART -> EINTR, ESTRPIPE ->
//   EPIPE, EREMOTEIO -> EIO, ENOMEDIUM and EMEDIUMTYPE -> ENODEV, ENONET ->
//   EHOSTUNREACH, EXFULL -> ENOSPC, ENOTUNIQ -> EADDRINUSE, ELIBBAD, ELIBACC,
//   ELIBSCN, ELIBMAX and ELIBEXEC -> EBADEXEC, EKEYEXPIRED, EKEYREVOKED,
//   EKEYREJECTED and ENOKEY -> EAUTH, ERFKILL -> ENETDOWN.
// - Every other Linux-only number, and any number Linux does not define
//   (negative ones too), becomes EIO (5). 0 stays 0.
//
// The translation is a pure function, usable in constant expressions and from
// any thread.
#pragma once

#include <cerrno>
#include <cstdint>

namespace kr {

// The platform's number for a Linux errno value.
constexpr int32_t posixErrorFromLinuxErrno(int linuxErrno) noexcept {
  switch (linuxErrno) {
    case 0: return 0;
    case EPERM: return 1;
    case ENOENT: return 2;
    case ESRCH: return 3;
    case EINTR: return 4;
    case EIO: return 5;
    case ENXIO: return 6;
    case E2BIG: return 7;
    case ENOEXEC: return 8;
    case EBADF: return 9;
    case ECHILD: return 10;
    case EDEADLK: return 11;
    case ENOMEM: return 12;
    case EACCES: return 13;
    case EFAULT: return 14;
    case ENOTBLK: return 15;
    case EBUSY: return 16;
    case EEXIST: return 17;
    case EXDEV: return 18;
    case ENODEV: return 19;
    case ENOTDIR: return 20;
    case EISDIR: return 21;
    case EINVAL: return 22;
    case ENFILE: return 23;
    case EMFILE: return 24;
    case ENOTTY: return 25;
    case ETXTBSY: return 26;
    case EFBIG: return 27;
    case ENOSPC: return 28;
    case ESPIPE: return 29;
    case EROFS: return 30;
    case EMLINK: return 31;
    case EPIPE: return 32;
    case EDOM: return 33;
    case ERANGE: return 34;
    case EAGAIN: return 35;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETDOWN: return 50;
    case ENETUNREACH: return 51;
    case ENETRESET: return 52;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ESHUTDOWN: return 58;
    case ETOOMANYREFS: return 59;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case ELOOP: return 62;
    case ENAMETOOLONG: return 63;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    case ENOTEMPTY: return 66;
    case EUSERS: return 68;
    case EDQUOT: return 69;
    case ESTALE: return 70;
    case EREMOTE: return 71;
    case ENOLCK: return 77;
    case ENOSYS: return 78;
    case EOVERFLOW: return 84;
    case ECANCELED: return 89;
    case EIDRM: return 90;
    case ENOMSG: return 91;
    case EILSEQ: return 92;
    case EBADMSG: return 94;
    case EMULTIHOP: return 95;
    case ENOLINK: return 97;
    case ENOSR: return 98;
    case ENOSTR: return 99;
    case EPROTO: return 100;
    case ETIME: return 101;
    case ENOTRECOVERABLE: return 104;
    case EOWNERDEAD: return 105;
    // One number on Linux for two platform names (see above).
    case EOPNOTSUPP: return 45;  // ENOTSUP
    case ENODATA: return 93;  // ENOATTR
    // Linux-only names with a platform name of the same meaning.
    case EBADFD: return 9;  // EBADF
    case ERESTART: return 4;  // EINTR
    case ESTRPIPE: return 32;  // EPIPE
    case EREMOTEIO: return 5;  // EIO
    case ENOMEDIUM:
    case EMEDIUMTYPE: return 19;  // ENODEV
    case ENONET: return 65;  // EHOSTUNREACH
    case EXFULL: return 28;  // ENOSPC
    case ENOTUNIQ: return 48;  // EADDRINUSE
    case ELIBBAD:
    case ELIBACC:
    case ELIBSCN:
    case ELIBMAX:
    case ELIBEXEC: return 85;  // EBADEXEC
    case EKEYEXPIRED:
    case EKEYREVOKED:
    case EKEYREJECTED:
    case ENOKEY: return 80;  // EAUTH
    case ERFKILL: return 50;  // ENETDOWN
    default: return 5;  // EIO
  }
}

}  // namespace kr
