// WyrCSBase.h — what the code-signing calls share: their status codes, flag
// words and the flag bits of a signature.
//
// A status of 0 is success; every other value is one of the codes below (or a
// keychain or parameter status of the platform for calls that take one).
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef uint32_t WyrCSFlags;

enum : OSStatus {
  errWyrCSUnimplemented = -67072,
  errWyrCSInvalidObjectRef = -67071,  // a null or foreign object handle
  errWyrCSInvalidFlags = -67070,
  errWyrCSObjectRequired = -67069,           // a required out-parameter or object is NULL
  errWyrCSStaticCodeNotFound = -67068,       // no file or folder at the path
  errWyrCSUnsupportedGuestAttributes = -67067,
  errWyrCSInvalidAttributeValues = -67066,
  errWyrCSNoSuchCode = -67065,               // no running process for the audit token
  errWyrCSUnsigned = -67062,                 // the code carries no signature
  errWyrCSSignatureFailed = -67061,          // code or signature changed since signing
  errWyrCSSignatureNotVerifiable = -67060,
  errWyrCSSignatureUnsupported = -67059,     // a signature algorithm or digest this platform does not take
  errWyrCSBadResource = -67054,              // a sealed resource is missing, added or changed
  errWyrCSReqUnsupported = -67051,           // requirements are not supported
  errWyrCSBadObjectFormat = -67049,          // the executable has no slice of the architecture asked for
  errWyrCSInternalError = -67048,
  errWyrCSSignatureInvalid = -67045,         // the signature or manifest is malformed
  errWyrCSInfoPlistFailed = -67030,          // the Info dictionary changed since signing
  errWyrCSSignatureUntrusted = -67027,       // signed by a key the trust store does not hold
  errWyrCSBadBundleFormat = -67028,          // the bundle's layout cannot be signed (links out, odd files)
};

// Flags of the validity checks.
enum : WyrCSFlags {
  kWyrCSDefaultFlags = 0,
  kWyrCSCheckAllArchitectures = 1 << 0,
  kWyrCSDoNotValidateExecutable = 1 << 1,  // accepted; the executable is always checked
  kWyrCSDoNotValidateResources = 1 << 2,
};

// Flags of WyrCodeCopySigningInformation: every answer holds all it can, so
// these only say what a caller wants.
enum : WyrCSFlags {
  kWyrCSInternalInformation = 1 << 0,
  kWyrCSSigningInformation = 1 << 1,
  kWyrCSRequirementInformation = 1 << 2,
  kWyrCSDynamicInformation = 1 << 3,
  kWyrCSContentInformation = 1 << 4,
  kWyrCSSkipResourceDirectory = 1 << 5,
  kWyrCSCalculateCMSDigest = 1 << 6,
};

// Bits of a signature's flags (kWyrCodeInfoFlags).
enum : uint32_t {
  kWyrCodeSignatureAdhoc = 0x0002,             // identity only: no team, no entitlements, no trust
  kWyrCodeSignaturePlatformBinary = 0x4000000, // signed as part of the platform
};

// Bits of a running process's code-signing status.
enum : uint32_t {
  kWyrCodeStatusValid = 0x0001,           // its executable carries a signature that verifies
  kWyrCodeStatusAdhoc = 0x0002,           // that signature is ad hoc
  kWyrCodeStatusPlatformBinary = 0x4000000,  // a trusted signature marks it a platform binary
};

// The digest algorithm of every signature (kWyrCodeInfoDigestAlgorithm).
enum : uint32_t { kWyrCodeSignatureHashSHA256 = 2 };

KR_EXTERN_C_END
