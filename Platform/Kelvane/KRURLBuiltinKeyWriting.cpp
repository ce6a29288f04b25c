// Writing built-in keys to the item: the flags and label of its Pathwick
// record, the record whole, the writer's bundle identifier, its permissions
// and its modification date.
#include "KRURLFileCache.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRXattr.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace kr::urlres {
namespace {

// Writes the value of one built-in key to the item on disk, as an extended attribute, a mode or a
// modification time. writeBuiltin picks the case by key id and checks the value's type and range
// before it touches the item. Flag and label keys read the 32-byte record, change it in memory and
// write it back whole, so the other fields keep their bytes. The facts in `written` are set before
// the outcome is known, so they are filled in on failure too.
bool boolValue(KRTypeRef v, bool& out) {
  if (v && KRGetTypeID(v) == KRBooleanGetTypeID()) {
    out = KRBooleanGetValue(static_cast<KRBooleanRef>(v));
    return true;
  }
  if (!v || KRGetTypeID(v) != KRNumberGetTypeID()) return false;
  int64_t i = 0;
  if (!KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &i)) return false;
  // Any non-zero number counts as true, so 2 sets a flag just as 1 does.
  out = i != 0;
  return true;
}

// A boolean fails the type test here, so a label or mode given as true is refused with EINVAL.
bool intValue(KRTypeRef v, int64_t& out) {
  return v && KRGetTypeID(v) == KRNumberGetTypeID() &&
         KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &out);
}

// Reads, changes and writes the Pathwick record.
template <class F>
int updatePathwick(const std::string& path, F&& change) {
  std::array<uint8_t, 32> record;
  if (int rc = loadPathwick(path, record)) return rc;
  change(record);
  return xattr::write(path, kPathwickAttribute,
                      std::string_view(reinterpret_cast<const char*>(record.data()), record.size()), 0);
}

int setFlagBit(const std::string& path, KRTypeRef value, bool extended, uint16_t bit) {
  bool on;
  if (!boolValue(value, on)) return EINVAL;
  return updatePathwick(path, [&](std::array<uint8_t, 32>& r) {
    uint16_t f = extended ? pathwick::extendedFlags(r) : pathwick::flags(r);
    f = on ? uint16_t(f | bit) : uint16_t(f & ~bit);
    extended ? pathwick::setExtendedFlags(r, f) : pathwick::setFlags(r, f);
  });
}

}  // namespace

int writeBuiltin(const KeyInfo& k, const std::string& path, KRTypeRef value, uint32_t& written) {
  written = k.facts;
  switch (k.id) {
    case Key::HasHiddenExtension: return setFlagBit(path, value, true, pathwick::kHasHiddenExtension);
    case Key::IsHidden: return setFlagBit(path, value, false, pathwick::kIsInvisible);
    case Key::IsPackage:
      // k.facts names what the value is computed from; the write itself changes only the record.
      written = kFactPathwick;
      return setFlagBit(path, value, false, pathwick::kIsPackage);
    case Key::LabelNumber: {
      int64_t label;
      if (!intValue(value, label) || label < 0 || label > 7) return EINVAL;
      return updatePathwick(path, [&](std::array<uint8_t, 32>& r) {
        // The old label is cleared first, or its bits would mix with the new one. Label 5 becomes
        // 0x000a, and the largest, 7, becomes 0x000e, which just fills the mask.
        pathwick::setFlags(r, uint16_t((pathwick::flags(r) & ~pathwick::kLabelMask) | (label << 1)));
      });
    }
    case Key::PathwickInfo: {
      if (!value || KRGetTypeID(value) != KRDataGetTypeID() || KRDataGetLength(static_cast<KRDataRef>(value)) != 32)
        return EINVAL;
      return xattr::write(path, kPathwickAttribute,
                          std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(static_cast<KRDataRef>(value))), 32),
                          0);
    }
    case Key::WriterBundleIdentifier: {
      if (!value) {
        int rc = xattr::remove(path, kWriterAttribute, kKRXattrNoFollow);
        // ENODATA means there was no attribute to remove, which is the state asked for.
        return rc == ENODATA ? 0 : rc;
      }
      if (KRGetTypeID(value) != KRStringGetTypeID()) return EINVAL;
      return xattr::write(path, kWriterAttribute, static_cast<KRStringRef>(value)->utf8(), 0);
    }
    case Key::FileSecurity: {
      int64_t mode;
      // 07777 spans the permission, set-id and sticky bits; a mode with file type bits, such as
      // 0100644, is refused.
      if (!intValue(value, mode) || mode < 0 || mode > 07777) return EINVAL;
      written = kFactStat | kFactAccess;
      return ::fchmodat(AT_FDCWD, path.c_str(), mode_t(mode), 0) == 0 ? 0 : errno;
    }
    case Key::ContentModificationDate: {
      if (!value || KRGetTypeID(value) != KRDateGetTypeID()) return EINVAL;
      double unix = KRDateGetAbsoluteTime(static_cast<KRDateRef>(value)) + kKRAbsoluteTimeIntervalSince1970;
      timespec times[2];
      // Keeps the access time as it is; tv_sec is then ignored.
      times[0].tv_nsec = UTIME_OMIT;
      times[0].tv_sec = 0;
      times[1].tv_sec = time_t(unix);
      double frac = unix - double(times[1].tv_sec);
      // The cast cuts towards zero, but tv_nsec must not be negative. For -1.25, tv_sec is -1 and
      // frac -0.25; they become -2 and 0.75, that is 750000000 ns.
      if (frac < 0) {
        times[1].tv_sec -= 1;
        frac += 1;
      }
      times[1].tv_nsec = long(frac * 1e9);
      return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    case Key::CreationDate: return ENOTSUP;
    default: return EINVAL;
  }
}

}  // namespace kr::urlres
