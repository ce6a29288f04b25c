// QBCapability.h — Quaybell::Capability and BundleCapabilityState: the rule
// that combines an application's declaration of a capability (its flag
// byte), the compatibility exceptions' override flags and the user's stored
// choice into one value, and whether the user may change it.
//
// - A state is made on the stack for one question and reads the bundle unit
//   in place: the identifier's bytes stay valid while the store does not
//   change. Making it, the rule and reading a value without a stored choice
//   allocate nothing.
// - The user's choice is a number in the preferences store under the row's
//   preference key: bit 0 the value, bit 1 set when it was chosen while the
//   application did not declare the capability explicitly (such a choice is
//   passed over once the application declares it).
// - Setting a value the user may not change fails with the POSIX error 45
//   "application property immutable" and stores, posts and sends nothing; a
//   change posts the row's notification (row 9) on the calling thread and
//   sends the row's analytics event from a background queue.
// Everything may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "Ostrabase/RZError.h"
#include "Quaybell/settings/QBCapability.h"
#include "settings/QBPrefsCapabilityInfo.h"

class FSNode;
class _QBDatabase;

namespace Quaybell {

// A choice stored in the preferences store.
struct StoredCapabilityChoice {
  bool value = false;
  bool notExplicit = false;  // chosen while the bundle did not declare it explicitly
};

struct BundleCapabilityState {
  std::string_view bundleIdentifier;  // the unit's exact identifier (empty with hasIdentifier false)
  bool hasIdentifier = false;
  QBVersionNumber bundleVersion{};
  uint32_t bundleFlags = 0;    // the row's flag byte (QBBundleCapability bits)
  uint32_t overrideFlags = 0;  // the exceptions' flags (kQBOverride… bits)

  BundleCapabilityState() = default;
  // The state of a bundle unit for a row: its flag byte, and the shared
  // exceptions' override flags when it has an identifier.
  BundleCapabilityState(_QBDatabase* db, const QBBundleData* bundle, const PrefsCapabilityInfo& row);

  // The identifier the database records for the bundle, under which its
  // choices are stored; none when it records none.
  std::optional<std::string_view> recordedIdentifier() const noexcept {
    return hasIdentifier ? std::optional<std::string_view>(bundleIdentifier) : std::nullopt;
  }

  bool userCanChange() const noexcept;
  // The value without a choice of the user's.
  bool defaultValue(const PrefsCapabilityInfo& row) const noexcept;
  // The value with the stored choice, when there is one.
  bool effectiveValue(const PrefsCapabilityInfo& row, std::optional<StoredCapabilityChoice> choice) const noexcept;
};

class Capability {
 public:
  using ErrorOut = kr::Ref<const RZError>*;

  explicit Capability(const PrefsCapabilityInfo& row) noexcept : row_(&row) {}
  static std::optional<Capability> getForURLProperty(KRStringRef key);
  const PrefsCapabilityInfo& info() const noexcept { return *row_; }

  // The bundle unit identifier is not consulted.
  bool canChangeForBundle(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit) const;
  // Always present.
  std::optional<bool> getValueForBundle(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                        ErrorOut error) const;
  std::optional<bool> getValueForBundleWithNode(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                                const FSNode* node, ErrorOut error) const;
  QB_NODISCARD bool setValueForBundleWithNode(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                              const FSNode* node, bool value, ErrorOut error) const;

 private:
  std::optional<bool> getValueForBundleWithOptionalNode(_QBDatabase* db, const QBBundleData* bundle, QBBundleID unit,
                                                        const FSNode* node, ErrorOut error) const;
  const PrefsCapabilityInfo* row_;
};

}  // namespace Quaybell
