// RZPOSIXError.h — the platform's error numbers.
//
// The codes of RZPOSIXErrorDomain, and every errno value the system's own
// tables name, are the platform's numbers (BSD numbering), which differ from
// Linux's for most names above 34. Code never compares a Linux errno with these
// constants: it translates at the seam where the errno is read
// (RZPOSIXErrorFromLinuxErrno), by name.
//
// The translation from Linux (and its choices for Linux names without a
// platform counterpart) is Kelvane's kr::posixErrorFromLinuxErrno
// (Kelvane/KRPOSIXErrno.h), which the layers that do not link this one use directly.
//
// Signals are always named, never numbered: nothing here covers them.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

enum : int32_t {
  kRZPOSIXErrorEPERM = 1,             // operation not permitted
  kRZPOSIXErrorENOENT = 2,            // no such file or directory
  kRZPOSIXErrorESRCH = 3,             // no such process
  kRZPOSIXErrorEINTR = 4,             // interrupted system call
  kRZPOSIXErrorEIO = 5,               // input/output error
  kRZPOSIXErrorENXIO = 6,             // device not configured
  kRZPOSIXErrorE2BIG = 7,             // argument list too long
  kRZPOSIXErrorENOEXEC = 8,           // exec format error
  kRZPOSIXErrorEBADF = 9,             // bad file descriptor
  kRZPOSIXErrorECHILD = 10,           // no child processes
  kRZPOSIXErrorEDEADLK = 11,          // resource deadlock avoided
  kRZPOSIXErrorENOMEM = 12,           // cannot allocate memory
  kRZPOSIXErrorEACCES = 13,           // permission denied
  kRZPOSIXErrorEFAULT = 14,           // bad address
  kRZPOSIXErrorENOTBLK = 15,          // block device required
  kRZPOSIXErrorEBUSY = 16,            // resource busy
  kRZPOSIXErrorEEXIST = 17,           // file exists
  kRZPOSIXErrorEXDEV = 18,            // cross-device link
  kRZPOSIXErrorENODEV = 19,           // operation not supported by device
  kRZPOSIXErrorENOTDIR = 20,          // not a directory
  kRZPOSIXErrorEISDIR = 21,           // is a directory
  kRZPOSIXErrorEINVAL = 22,           // invalid argument
  kRZPOSIXErrorENFILE = 23,           // too many open files in system
  kRZPOSIXErrorEMFILE = 24,           // too many open files
  kRZPOSIXErrorENOTTY = 25,           // inappropriate ioctl for device
  kRZPOSIXErrorETXTBSY = 26,          // text file busy
  kRZPOSIXErrorEFBIG = 27,            // file too large
  kRZPOSIXErrorENOSPC = 28,           // no space left on device
  kRZPOSIXErrorESPIPE = 29,           // illegal seek
  kRZPOSIXErrorEROFS = 30,            // read-only file system
  kRZPOSIXErrorEMLINK = 31,           // too many links
  kRZPOSIXErrorEPIPE = 32,            // broken pipe
  kRZPOSIXErrorEDOM = 33,             // numerical argument out of domain
  kRZPOSIXErrorERANGE = 34,           // result too large
  kRZPOSIXErrorEAGAIN = 35,           // resource temporarily unavailable
  kRZPOSIXErrorEWOULDBLOCK = 35,      // the same number as EAGAIN
  kRZPOSIXErrorEINPROGRESS = 36,      // operation now in progress
  kRZPOSIXErrorEALREADY = 37,         // operation already in progress
  kRZPOSIXErrorENOTSOCK = 38,         // socket operation on non-socket
  kRZPOSIXErrorEDESTADDRREQ = 39,     // destination address required
  kRZPOSIXErrorEMSGSIZE = 40,         // message too long
  kRZPOSIXErrorEPROTOTYPE = 41,       // protocol wrong type for socket
  kRZPOSIXErrorENOPROTOOPT = 42,      // protocol not available
  kRZPOSIXErrorEPROTONOSUPPORT = 43,  // protocol not supported
  kRZPOSIXErrorESOCKTNOSUPPORT = 44,  // socket type not supported
  kRZPOSIXErrorENOTSUP = 45,          // operation not supported
  kRZPOSIXErrorEPFNOSUPPORT = 46,     // protocol family not supported
  kRZPOSIXErrorEAFNOSUPPORT = 47,     // address family not supported by protocol family
  kRZPOSIXErrorEADDRINUSE = 48,       // address already in use
  kRZPOSIXErrorEADDRNOTAVAIL = 49,    // can't assign requested address
  kRZPOSIXErrorENETDOWN = 50,         // network is down
  kRZPOSIXErrorENETUNREACH = 51,      // network is unreachable
  kRZPOSIXErrorENETRESET = 52,        // network dropped connection on reset
  kRZPOSIXErrorECONNABORTED = 53,     // software caused connection abort
  kRZPOSIXErrorECONNRESET = 54,       // connection reset by peer
  kRZPOSIXErrorENOBUFS = 55,          // no buffer space available
  kRZPOSIXErrorEISCONN = 56,          // socket is already connected
  kRZPOSIXErrorENOTCONN = 57,         // socket is not connected
  kRZPOSIXErrorESHUTDOWN = 58,        // can't send after socket shutdown
  kRZPOSIXErrorETOOMANYREFS = 59,     // too many references: can't splice
  kRZPOSIXErrorETIMEDOUT = 60,        // operation timed out
  kRZPOSIXErrorECONNREFUSED = 61,     // connection refused
  kRZPOSIXErrorELOOP = 62,            // too many levels of symbolic links
  kRZPOSIXErrorENAMETOOLONG = 63,     // file name too long
  kRZPOSIXErrorEHOSTDOWN = 64,        // host is down
  kRZPOSIXErrorEHOSTUNREACH = 65,     // no route to host
  kRZPOSIXErrorENOTEMPTY = 66,        // directory not empty
  kRZPOSIXErrorEPROCLIM = 67,         // too many processes
  kRZPOSIXErrorEUSERS = 68,           // too many users
  kRZPOSIXErrorEDQUOT = 69,           // disk quota exceeded
  kRZPOSIXErrorESTALE = 70,           // stale file handle
  kRZPOSIXErrorEREMOTE = 71,          // too many levels of remote in path
  kRZPOSIXErrorEBADRPC = 72,          // RPC struct is bad
  kRZPOSIXErrorERPCMISMATCH = 73,     // RPC version wrong
  kRZPOSIXErrorEPROGUNAVAIL = 74,     // RPC program not available
  kRZPOSIXErrorEPROGMISMATCH = 75,    // program version wrong
  kRZPOSIXErrorEPROCUNAVAIL = 76,     // bad procedure for program
  kRZPOSIXErrorENOLCK = 77,           // no locks available
  kRZPOSIXErrorENOSYS = 78,           // function not implemented
  kRZPOSIXErrorEFTYPE = 79,           // inappropriate file type or format
  kRZPOSIXErrorEAUTH = 80,            // authentication error
  kRZPOSIXErrorENEEDAUTH = 81,        // need authenticator
  kRZPOSIXErrorEPWROFF = 82,          // device power is off
  kRZPOSIXErrorEDEVERR = 83,          // device error
  kRZPOSIXErrorEOVERFLOW = 84,        // value too large to be stored in data type
  kRZPOSIXErrorEBADEXEC = 85,         // bad executable (or shared library)
  kRZPOSIXErrorEBADARCH = 86,         // bad CPU type in executable
  kRZPOSIXErrorESHLIBVERS = 87,       // shared library version mismatch
  kRZPOSIXErrorEBADEXECFMT = 88,      // malformed executable file
  kRZPOSIXErrorECANCELED = 89,        // operation canceled
  kRZPOSIXErrorEIDRM = 90,            // identifier removed
  kRZPOSIXErrorENOMSG = 91,           // no message of desired type
  kRZPOSIXErrorEILSEQ = 92,           // illegal byte sequence
  kRZPOSIXErrorENOATTR = 93,          // attribute not found
  kRZPOSIXErrorEBADMSG = 94,          // bad message
  kRZPOSIXErrorEMULTIHOP = 95,        // multihop attempted
  kRZPOSIXErrorENODATA = 96,          // no message available on STREAM
  kRZPOSIXErrorENOLINK = 97,          // link has been severed
  kRZPOSIXErrorENOSR = 98,            // no STREAM resources
  kRZPOSIXErrorENOSTR = 99,           // not a STREAM
  kRZPOSIXErrorEPROTO = 100,          // protocol error
  kRZPOSIXErrorETIME = 101,           // STREAM ioctl timeout
  kRZPOSIXErrorEOPNOTSUPP = 102,      // operation not supported on socket
  kRZPOSIXErrorENOPOLICY = 103,       // policy not found
  kRZPOSIXErrorENOTRECOVERABLE = 104, // state not recoverable
  kRZPOSIXErrorEOWNERDEAD = 105,      // previous owner died
  kRZPOSIXErrorEQFULL = 106,          // interface output queue is full
  kRZPOSIXErrorELAST = 106,           // the highest number
};

// The platform's number for a Linux errno value (see the choices above).
KR_EXPORT int32_t RZPOSIXErrorFromLinuxErrno(int linuxErrno);
// The Linux errno value of a platform number with a Linux counterpart (ENOATTR
// gives ENODATA, ENOTSUP and EOPNOTSUPP give EOPNOTSUPP); 0 for 0, and -1 for a
// number that has none (EPROCLIM, EBADRPC … EPROCUNAVAIL, EFTYPE, EAUTH,
// ENEEDAUTH, EPWROFF, EDEVERR, EBADEXEC … EBADEXECFMT, ENOPOLICY, EQFULL) or
// is not a platform number at all.
KR_EXPORT int RZLinuxErrnoFromPOSIXError(int32_t platformNumber);
// The platform's text for its number, as in the comments above with the first
// letter capitalised ("No such file or directory"); "Unknown error" for any
// other number. The text lives for the whole process.
KR_EXPORT const char* RZPOSIXErrorGetMessage(int32_t platformNumber);

KR_EXTERN_C_END
