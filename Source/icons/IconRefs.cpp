// The exported icon-reference functions over the binding manager.
#include "Quaybell/icons/IconRefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "urlproperties/QBURLPropertyProvider.h"

using Quaybell::Icons::Binding;
using Quaybell::Icons::BindingManager;

namespace {

constexpr OSStatus kParamErr = kQBParamErr;
constexpr OSStatus kNoIconDataErr = kQBNoIconDataErr;
constexpr OSStatus kUnimpErr = kQBUnimplementedErr;
constexpr OSStatus kIOErr = kQBIOErr;
// The usage bits do not overlap, so one word can carry them together: this is bit 30, the two
// label flags are bits 28 and 29.
constexpr uint32_t kUsageValidate = 0x40000000;
constexpr uint32_t kUsageLabelFromLocalVolumes = 0x10000000;
constexpr uint32_t kUsageLabelFromDisks = 0x20000000;
constexpr OSType kDeviceTypeDisk = 0x6864736B;     // 'hdsk'
constexpr OSType kDeviceTypeNetwork = 0x6E74776B;  // 'ntwk'
// Every one of these bits must be set in the caller's whichInfo before the label is taken from the
// caller's catalog information; a partial match makes the file itself be asked.
constexpr FSCatalogInfoBitmap kLabelInfoBits = 0x8181E;
constexpr FSCatalogInfoBitmap kLabelCatalogBitmap = 0x81C5E;
// 16 MiB, or 16777216 bytes. A file of exactly that size is still read; one byte more is refused
// before memory is allocated for it.
constexpr size_t kMaximumIconFileSize = size_t(16) << 20;
constexpr size_t kMaximumPathLength = 1024;
// A volume's backing stores are followed at most this far.
constexpr int kMaximumBackingStoreDepth = 16;

IconRef handleOf(const Binding* binding) { return static_cast<IconRef>(BindingManager::GetIconRef(binding)); }

// The handle of a binding the caller now owns (its count stays), 0 for none.
IconRef handOut(Binding* binding) { return binding ? handleOf(binding) : 0; }

kr::Ref<KRStringRef> text(const char* s) { return kr::makeString(s); }

// The binding of a file reference, else the generic folder or document.
Binding* GetBindingFromFSRefAndName(const FSRef* fsRef, size_t nameLength, bool folder) {
  // The binding returned carries a count that passes to the caller. With a file reference,
  // nameLength plays no part; without one, it only selects which message is logged.
  if (fsRef) {
    if (kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFSRef(kKRAllocatorDefault, fsRef))) {
      // A URL that yields no binding falls through to the generic icon without a log line, unlike
      // a reference that yields no URL.
      if (Binding* binding = BindingManager::CreateWithURL(url, true)) return binding;
    } else {
      QB_LOG_DEFAULT(_QBBindingLog(), "%s failed to create URL with FSRef, falling back to blank icon.",
                     "GetBindingFromFSRefAndName");
    }
  } else if (nameLength) {
    QB_LOG_DEFAULT(_QBBindingLog(),
                   "%s failed to creating binding. Resolving a file name to a binding is unimplemented.",
                   "GetBindingFromFSRefAndName");
  } else {
    QB_LOG_DEFAULT(_QBBindingLog(), "%s failed to create binding.", "GetBindingFromFSRefAndName");
  }
  // The folder argument decides, not the file: GetIconRefFromFolder ends at "public.folder", while
  // GetIconRefFromFileInfo ends at "public.data" whatever the reference points to.
  return BindingManager::CreateWithJWX(text(folder ? "public.folder" : "public.data"), true);
}

// The label (bits 1-3 of the flags word) of catalog information.
int16_t labelOf(const FSCatalogInfo& info) {
  uint16_t flags = 0;
  // Copied bytewise because finderInfo + 8 need not be aligned for a uint16_t. The word is read in
  // host byte order; a value of 0x040C shifts to 0x0206 and masks to label 6.
  std::memcpy(&flags, info.finderInfo + 8, sizeof flags);
  return static_cast<int16_t>((flags >> 1) & 7);
}

void readLabel(const FSRef* fsRef, int16_t* label) {
  FSCatalogInfo info{};
  // If the lookup fails, the caller's label keeps its earlier value, so callers of the exported
  // function see no sign of the failure other than an unchanged label.
  if (FSGetCatalogInfo(fsRef, kLabelCatalogBitmap, &info) == 0 && label) *label = labelOf(info);
}

// An acquisition of a live handle for the length of a call.
struct Acquired {
  Binding* binding;
  // An unknown handle leaves binding null, so the users of this type test it before use. The
  // release in the destructor gives back exactly the count taken here, on every return path.
  explicit Acquired(IconRef iconRef) : binding(BindingManager::FindAndRetain(static_cast<uint64_t>(iconRef))) {}
  ~Acquired() {
    if (binding) BindingManager::Release(binding, true);
  }
  // A copy would release the same count a second time when it is destroyed.
  Acquired(const Acquired&) = delete;
  Acquired& operator=(const Acquired&) = delete;
};

// Takes over the caller's count on the binding and passes it on with the handle. A null binding
// writes 0 and becomes kParamErr, so creators can be passed straight in without a test of their
// own.
QB_NODISCARD OSStatus answer(Binding* binding, IconRef* iconRef) {
  *iconRef = handOut(binding);
  return *iconRef != 0 ? 0 : kParamErr;
}

}  // namespace

OSStatus GetIconRef(int16_t vRefNum, OSType creator, OSType fileType, IconRef* iconRef) {
  // Zero and negative volume numbers pass. The number is only checked; the icon depends on creator
  // and file type alone.
  if (vRefNum > 0 || !iconRef) return kParamErr;
  return answer(BindingManager::CreateWithTypeInfo(creator, fileType, nullptr, true), iconRef);
}

OSStatus GetIconRefFromTypeInfo(OSType creator, OSType fileType, KRStringRef extension, KRStringRef mimeType,
                                uint32_t usage, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  // One valid part is enough: a bad file type with a good extension passes, and only three
  // failures together are refused. The MIME type counts in this check but is not part of the
  // lookup below.
  if ((usage & kUsageValidate) && !QBTypeValidator::ValidateFileType(fileType) &&
      !QBTypeValidator::ValidateExtension(extension) && !QBTypeValidator::ValidateMIMEType(mimeType))
    return kParamErr;
  // The adaptation gets the pointer's address, so the binding answered is whichever one it leaves
  // there. Its status is dropped; the call fails only if that binding is null.
  Binding* binding = BindingManager::CreateWithTypeInfo(creator, fileType, extension, true);
  (void)BindingManager::AdaptBindingForUsageFlags(&binding, usage);
  return answer(binding, iconRef);
}

OSStatus GetIconRefFromJWX(KRStringRef identifier, uint32_t usage, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  if ((usage & kUsageValidate) && !QBTypeValidator::ValidateJWX(identifier)) return *iconRef != 0 ? 0 : kParamErr;
  Binding* binding = BindingManager::CreateWithJWX(identifier, true);
  (void)BindingManager::AdaptBindingForUsageFlags(&binding, usage);
  return answer(binding, iconRef);
}

// This is what getIconRefFromURL calls when no replacement is installed. On success the caller
// holds one count, which ReleaseIconRef gives back.
OSStatus _GetIconRefFromURL(KRURLRef url, uint32_t usage, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  Binding* binding = BindingManager::CreateWithURL(url, true);
  (void)BindingManager::AdaptBindingForUsageFlags(&binding, usage);
  return answer(binding, iconRef);
}

IconRef _QBGetIconRefForURL(KRURLRef url, uint32_t usage, KRErrorRef* outError) {
  IconRef iconRef = 0;
  kr::Ref<const RZError> error;
  // The property read further down has no way to take usage flags, so it serves only usage 0; any
  // other value needs a binding adapted for it.
  if (usage != 0) {
    const OSStatus status = _GetIconRefFromURL(url, usage, &iconRef);
    if (status != 0) {
      // The error is handed over only while iconRef is 0, so a failed call must not leave a handle
      // here.
      iconRef = 0;
      _QBGetRZErrorFromOSStatus(status, &error);
    }
  } else {
    KRTypeRef object = nullptr;
    KRErrorRef readError = nullptr;
    // A null URL stops the test before the read, so readError stays null and the error is filled
    // in later as kNoIconDataErr.
    if (!url || !KRURLCopyResourcePropertyForKey(url, _kQBURLBindingKey, &object, &readError)) {
      // Adopting takes over the count that came with readError, so it must not be released
      // separately.
      error = kr::Ref<const RZError>::adopt(readError);
    } else {
      // The binding object keeps its count on the handle it answers.
      if (object) iconRef = _QBBindingGetIconRef(object);
      if (!iconRef) _QBGetRZErrorFromOSStatus(kNoIconDataErr, &error);
    }
    if (object) KRRelease(object);
    // Catches the failures that brought no error object, such as a null URL, so that a result of 0
    // has an error to report.
    if (!iconRef && !error) _QBGetRZErrorFromOSStatus(kNoIconDataErr, &error);
  }
  // On success outError is not written. On failure the error is normalized first and then leaked,
  // which gives its count to the caller; with no outError the local reference releases it.
  if (outError && !iconRef) {
    Quaybell::URLPropertyProvider::normalizeError(url, false, &error);
    *outError = error.leak();
  }
  return iconRef;
}

OSStatus GetIconRefFromFileInfo(const FSRef* fsRef, size_t nameLength, const uint16_t* name,
                                FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, uint32_t usage,
                                IconRef* iconRef, int16_t* label) {
  if (!iconRef) return kParamErr;
  // Icon and label are found independently: the label is still looked up when the icon fails, and
  // a label that cannot be read does not change the status returned.
  Binding* binding = GetBindingFromFSRefAndName(fsRef, nameLength, false);
  const OSStatus adapted = BindingManager::AdaptBindingForUsageFlags(&binding, usage);
  if (adapted == 0) *iconRef = handOut(binding);

  int16_t vRefNum = 0;
  uint32_t fileID = 0;
  // The limits here concern the label only. A reference with a nameLength of 300 still gets its
  // icon, but its label is left alone.
  if (fsRef && nameLength < 256 && _FSGetFileIDAndVRefNum(fsRef, &vRefNum, &fileID) == 0 && vRefNum != 0) {
    // Complete information from the caller saves a catalog read. The two label usage flags are not
    // consulted on this path, so even a file on a network volume gets its label.
    if (name && nameLength && catalogInfo && (whichInfo & kLabelInfoBits) == kLabelInfoBits) {
      if (label) *label = labelOf(*catalogInfo);
    } else if (_FSGetFileIDAndVRefNum(fsRef, &vRefNum, &fileID) == 0) {
      const uint32_t which = usage & (kUsageLabelFromLocalVolumes | kUsageLabelFromDisks);
      if (which == 0) {
        readLabel(fsRef, label);
      } else {
        OSType deviceType = kDeviceTypeDisk;
        int16_t volume = vRefNum;
        bool known = true;
        // Walks from a volume to the one that stores it, and deviceType ends as that of the last
        // volume asked. If volume -5 lies on -3 and -3 reports 0, the type of -3 decides. The
        // depth limit ends a cycle; after 16 steps the type found last is used.
        for (int depth = 0; volume != 0 && depth < kMaximumBackingStoreDepth; ++depth) {
          int16_t backing = 0;
          if (_FSGetVolumeDeviceTypeAndBackingStoreVolume(volume, &deviceType, &backing) != 0) {
            QB_LOG_ERROR(_QBBindingLog(), "Glyphworks: Invalid vRefNum %d", static_cast<int>(volume));
            // An unknown device type must not pass as the initial 'hdsk', so the label is skipped,
            // while the icon's result stands.
            known = false;
            break;
          }
          volume = backing;
        }
        if (known) {
          // The first flag accepts every type but network, the second only disks. With both flags
          // set, which is 0x30000000, neither comparison matches and no label is read.
          if (which == kUsageLabelFromLocalVolumes && deviceType != kDeviceTypeNetwork) readLabel(fsRef, label);
          else if (which == kUsageLabelFromDisks && deviceType == kDeviceTypeDisk) readLabel(fsRef, label);
        }
      }
    }
  }
  return *iconRef == 0 ? kParamErr : adapted;
}

OSStatus GetIconRefFromFolder(int16_t vRefNum, int32_t, int32_t folderID, int8_t, int8_t, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  FSRef folder;
  // A folder that cannot be resolved is not an error: the null reference leads to the generic
  // folder icon.
  const bool resolved = FSResolveNodeID(vRefNum, static_cast<uint32_t>(folderID), &folder) == 0;
  return answer(GetBindingFromFSRefAndName(resolved ? &folder : nullptr, 0, true), iconRef);
}

OSStatus _GetIconRefFromFennetDevice(const char* deviceName, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  return answer(BindingManager::CreateWithDeviceID(deviceName, true), iconRef);
}

OSStatus GetIconRefFromIconFamilyPtr(const void* iconFamily, size_t size, IconRef* iconRef) {
  if (!iconRef || !iconFamily) return kParamErr;
  // The family's own length is read only when the bytes hold it.
  if (size < 8) return kParamErr;
  const auto* bytes = static_cast<const uint8_t*>(iconFamily);
  // The length is big-endian, so bytes 00 00 01 00 mean 256 and size must then be 256 too. The
  // casts come before the shifts because a byte of 0x80 or more, promoted to int, would not fit
  // when shifted by 24.
  const uint32_t length = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7];
  if (length != size || size > static_cast<size_t>(INT32_MAX)) return kParamErr;
  kr::Ref<KRDataRef> copy = kr::adopt(KRDataCreate(kKRAllocatorDefault, bytes, static_cast<KRIndex>(size)));
  if (!copy) return kParamErr;
  Binding* binding = BindingManager::CreateWithResourceData(copy, false);
  if (!binding) return kParamErr;
  // Handed out as an icon-family reference: released by ReleaseIconRef,
  // never among the owners.
  BindingManager::RetainForIconFamily(binding);
  // Drops the creation count, with the same false flag it was made with. It must follow
  // RetainForIconFamily: the other way round, the last count could go before the handle is read.
  BindingManager::Release(binding, false);
  *iconRef = handleOf(binding);
  return 0;
}

OSStatus GetIconRefFromComponent(const void*, IconRef* iconRef) {
  if (!iconRef) return kParamErr;
  // The component is never looked at; every call answers the icon of the "kext" extension.
  return answer(BindingManager::CreateWithTypeInfo(0, 0, text("kext"), true), iconRef);
}

OSStatus RegisterIconRefFromIconFamily(OSType creator, OSType fileType, Handle iconFamily, IconRef* iconRef) {
  const size_t size = GetHandleSize(iconFamily);
  kr::Ref<KRDataRef> data;
  if (iconFamily && *iconFamily && size > 0 && size <= static_cast<size_t>(INT32_MAX))
    data = kr::adopt(KRDataCreate(kKRAllocatorDefault, reinterpret_cast<const uint8_t*>(*iconFamily),
                                  static_cast<KRIndex>(size)));
  if (!data) {
    if (iconRef) *iconRef = 0;
    return kParamErr;
  }
  // This count is deliberately kept on return. UnregisterIconRef finds the type again by the same
  // creator and file type and gives the count back.
  Binding* type = BindingManager::CreateWithTypeInfo(creator, fileType, nullptr, true);  // the registration
  Binding* custom = BindingManager::CreateWithResourceData(data, true);
  if (custom && type) type->overrideWithBinding(custom);
  // The caller receives the custom icon's own handle, not that of the type it now overrides.
  if (iconRef)
    *iconRef = handOut(custom);
  else
    BindingManager::Release(custom, true);  // nobody takes the call's own count
  return 0;
}

OSStatus RegisterIconRefFromFSRef(OSType creator, OSType fileType, const FSRef* fsRef, IconRef* iconRef) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFSRef(kKRAllocatorDefault, fsRef));
  if (!url) {
    if (iconRef) *iconRef = 0;
    return kParamErr;
  }
  Binding* type = BindingManager::CreateWithTypeInfo(creator, fileType, nullptr, true);
  // The file is taken as the icon resource itself, where _GetIconRefFromURL would ask for the icon
  // that represents the file.
  Binding* custom = BindingManager::CreateWithResourceURL(url, true);
  if (custom && type) type->overrideWithBinding(custom);
  BindingManager::Retain(type, true);
  if (iconRef)
    *iconRef = handOut(custom);
  else
    BindingManager::Release(custom, true);
  return 0;
}

OSStatus UnregisterIconRef(OSType creator, OSType fileType) {
  Binding* type = BindingManager::CreateWithTypeInfo(creator, fileType, nullptr, true);
  if (!type) return 0;
  type->overrideWithBinding(nullptr);
  // The handle is read while the lookup's count still holds the binding. After that count is
  // released the pointer may be dead, so the registration's count is dropped through the handle.
  const uint64_t handle = BindingManager::GetIconRef(type);
  BindingManager::Release(type, true);
  BindingManager::FindAndRelease(handle);  // the registration's count
  return 0;
}

OSStatus ReadIconFromFSRef(const FSRef* fsRef, Handle* iconFamily) {
  if (!iconFamily) return kParamErr;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFSRef(kKRAllocatorDefault, fsRef));
  if (!url) return kParamErr;
  uint8_t path[kMaximumPathLength];
  if (!KRURLGetFileSystemRepresentation(url, true, path, sizeof path)) return kParamErr;
  const int fd = ::open(reinterpret_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kIOErr;
  // Starts as a failure, so a file that is too large, not regular, or not fully read needs no
  // assignment of its own and still reaches the close.
  OSStatus status = kIOErr;
  struct stat st;
  // st_size gives the content length only for regular files. A negative size would turn into a
  // huge unsigned value and fail the limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaximumIconFileSize) {
    const size_t size = static_cast<size_t>(st.st_size);
    if (Handle handle = NewHandle(size)) {
      size_t done = 0;
      // A read may deliver less than asked, so it continues from done. An interrupted read is
      // repeated; a result of 0 before the end means the file shrank after fstat.
      while (done < size) {
        const ssize_t n = ::read(fd, *handle + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Only a complete file is handed out, and the caller then owns the handle. A partial one is
      // disposed of and *iconFamily stays as it was.
      if (done == size) {
        *iconFamily = handle;
        status = 0;
      } else {
        DisposeHandle(handle);
      }
    }
  }
  ::close(fd);
  return status;
}

OSStatus AcquireIconRef(IconRef iconRef) {
  // The count taken stays with the caller, who balances it with ReleaseIconRef.
  if (BindingManager::FindAndRetain(static_cast<uint64_t>(iconRef))) return 0;
  QB_LOG_ERROR(_QBBindingLog(), "Error retaining: %lu", static_cast<unsigned long>(iconRef));
  return kParamErr;
}

OSStatus ReleaseIconRef(IconRef iconRef) {
  BindingManager::FindAndRelease(static_cast<uint64_t>(iconRef));
  return 0;
}

OSStatus GetIconRefOwners(IconRef iconRef, uint16_t* owners) {
  const uint64_t count = BindingManager::FindAndGetRetainCount(static_cast<uint64_t>(iconRef));
  // Clamped because a plain cast would wrap: 70000 owners would read as 4464 instead of 65535.
  if (owners) *owners = static_cast<uint16_t>(count > 65535 ? 65535 : count);
  return 0;
}

// Tests for zero only. Whether a handle is still live is learned from AcquireIconRef, which looks
// it up.
Boolean IsValidIconRef(IconRef iconRef) { return iconRef != 0; }

Boolean IsDataAvailableInIconRef(OSType, IconRef) { return true; }

OSStatus OverrideIconRef(IconRef oldIconRef, IconRef newIconRef) {
  Acquired old(oldIconRef);
  if (!old.binding) return kParamErr;
  // A new handle that is not found gives null here, and overriding with null clears the override,
  // as RemoveIconRefOverride does.
  Acquired replacement(newIconRef);
  // An override that leads back to the binding is refused (and logged) by
  // the binding itself; the caller hears of it.
  const bool refused = replacement.binding && replacement.binding->reaches(old.binding);
  old.binding->overrideWithBinding(replacement.binding);
  return refused ? kParamErr : 0;
}

OSStatus RemoveIconRefOverride(IconRef iconRef) {
  if (iconRef == 0) return kParamErr;
  Acquired binding(iconRef);
  if (!binding.binding) return kParamErr;
  binding.binding->overrideWithBinding(nullptr);
  return 0;
}

OSStatus CompositeIconRef(IconRef background, IconRef foreground, IconRef* composite) {
  Acquired back(background);
  Acquired front(foreground);
  // Mind the order below: the manager takes the foreground first, the reverse of this function's
  // parameters.
  if (!back.binding || !front.binding || !composite) return kParamErr;
  *composite = handOut(BindingManager::CreateWithCompositeComponents(front.binding, back.binding, true));
  return 0;
}

OSStatus IsIconRefComposite(IconRef composite, IconRef* background, IconRef* foreground) {
  Acquired binding(composite);
  // The class must be checked before the static_cast, which verifies nothing itself.
  if (!binding.binding || binding.binding->getBindingClass() != Quaybell::Icons::kCompositeBindingClass)
    return kParamErr;
  auto* pair = static_cast<Quaybell::Icons::CompositeBinding*>(binding.binding);
  // Each half handed out gets a count of its own, to be given back by the caller. A half the
  // composite lacks leaves its output untouched.
  if (background && pair->background()) *background = handOut(BindingManager::Retain(pair->background(), true));
  if (foreground && pair->foreground()) *foreground = handOut(BindingManager::Retain(pair->foreground(), true));
  return 0;
}

OSStatus _IconRefIsTemplate(IconRef iconRef, Boolean* isTemplate) {
  if (!isTemplate) return kParamErr;
  *isTemplate = false;
  Acquired binding(iconRef);
  if (!binding.binding) return kParamErr;
  // Only variants carry these flags; any other class answers false with status 0.
  if (binding.binding->getBindingClass() == Quaybell::Icons::kVariantBindingClass) {
    const uint64_t flags = static_cast<Quaybell::Icons::VariantBinding*>(binding.binding)->variantFlags();
    // A template that is not selected (the selected flag is 0x4).
    *isTemplate = (flags & (Quaybell::Icons::kVariantFlagTemplate | Quaybell::Icons::kVariantFlagSelected)) ==
                  Quaybell::Icons::kVariantFlagTemplate;
  }
  return 0;
}

KRDataRef _FlattenIconRef(IconRef iconRef) {
  Acquired binding(iconRef);
  if (!binding.binding) return nullptr;
  KRDataRef data = binding.binding->getDataRepresentation(0);
  // The data belongs to the binding, whose acquisition ends on return, so the caller's count is
  // taken before that.
  return data ? static_cast<KRDataRef>(KRRetain(data)) : nullptr;
}

IconRef _UnlattenIconRef(KRDataRef data) {
  // Data under 4 bytes answers 0, while longer data that gives no binding still gets the generic
  // "public.item" icon below.
  if (!data || KRDataGetLength(data) < 4) {
    QB_LOG_ERROR(_QBBindingLog(), "Failed to Unflatten a flattened IconRef.");
    return 0;
  }
  Binding* binding = BindingManager::CreateWithData(data, true);
  if (!binding) binding = BindingManager::CreateWithJWX(text("public.item"), true);
  return handOut(binding);
}

OSStatus UpdateIconRef(IconRef) { return kUnimpErr; }
OSStatus GetCustomIconsEnabled(int16_t, Boolean*) { return kUnimpErr; }
OSStatus SetCustomIconsEnabled(int16_t, Boolean) { return kUnimpErr; }
OSStatus _IconRefCopyResourceURLs(IconRef, KRArrayRef*) { return kUnimpErr; }
void _GDBIconRefsList(void) {}
