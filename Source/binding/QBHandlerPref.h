// QBHandlerPref.h — the user's default-handler choices: handler preference
// units of the "HandlerPref" table, one per tag (a content type, a URL scheme
// or another tag), with a handler bundle identifier per role and a version
// per handler, and their durable copy, the array "QBHandlers" of the secure
// preferences.
//
// What the units guarantee:
// - A unit is exactly 232 bytes (QBHandlerPrefData); readers take a unit of
//   any other length as missing, so a damaged store reads as no preference.
// - The unit holds one reference on each store string it names (tag, tag
//   class, each non-empty handler slot); an empty slot carries the null
//   version.
// - Handler bundle identifiers, type identifiers and URL schemes are
//   interned lower-cased; another tag only when its binding map is
//   case-insensitive.
// - The unit of a tag is bound (bindable identifier unit | 1) in the binding
//   map whose tag class the unit names.
// - roleHandler and Get allocate nothing and take constant time.
//
// Writing operations run where the database may be written (the daemon's
// write, or a process that owns its database); nothing here locks.
// Load never fails as a whole: it keeps every good entry of "QBHandlers" and
// drops only bad ones; Save∘Load is a fixed point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;
struct QBContext;
namespace Quaybell {
class DumpWriter;
}

// Slot k < 5 is role bit k (None, Viewer, Editor, Shell, Importer); slot 5
// is the all-roles handler.
inline constexpr uint32_t kQBHandlerPrefRoleSlots = 5;
inline constexpr uint32_t kQBHandlerPrefAllRolesSlot = 5;
inline constexpr uint32_t kQBHandlerPrefSlotCount = 6;
// The roles mask that names the all-roles slot.
inline constexpr uint32_t kQBHandlerPrefAllRoles = 0xFFFFFFFF;

struct QBHandlerPrefData {
  uint32_t key;         // the bindable key
  uint32_t generation;  // 1 when added; the store's generation + 1 after each set
  VXStringID tag;
  VXStringID tagClass;  // the class string of the unit's binding map
  VXStringID handlers[kQBHandlerPrefSlotCount];
  QBVersionNumber versions[kQBHandlerPrefSlotCount];  // null: any version

  // The identifier under which binding maps name the unit.
  static constexpr uint32_t bindableIdentifier(VXStoreUnitID unit) noexcept { return unit | 1; }
};
static_assert(sizeof(QBHandlerPrefData) == 232);
static_assert(offsetof(QBHandlerPrefData, handlers) == 16);
static_assert(offsetof(QBHandlerPrefData, versions) == 40);

class QBHandlerPref {
 public:
  // ---- Units ----
  // The new unit, bound under tag in map; 0 when the store cannot allocate.
  static VXStoreUnitID Add(_QBDatabase* db, VXStringID tag, QBBindingMapID map);
  // Takes the unit out with its key, binding and references; 0 does nothing.
  static void Remove(_QBDatabase* db, VXStoreUnitID unit);
  // The stored unit, or null for 0 or a missing unit (valid until the store changes).
  static const QBHandlerPrefData* Get(_QBDatabase* db, VXStoreUnitID unit);
  // The unit of tag in map (the first handler-preference bindable of the
  // tag), added when absent and create is set; *outUnit gets its identifier
  // (0 when none).
  static const QBHandlerPrefData* GetOrAddHandlerPref(_QBDatabase* db, VXStringID tag, QBBindingMapID map,
                                                      bool create, VXStoreUnitID* outUnit);
  static const QBHandlerPrefData* GetHandlerPref(_QBDatabase* db, VXStringID tag, QBBindingMapID map,
                                                 VXStoreUnitID* outUnit);

  // ---- Tags of content types ----
  // The tag that stands for a content type and its map in *outMap (-1
  // first): a dynamic identifier's first extension, OSType, MIME or
  // pasteboard tag as encoded; any other valid identifier lower-cased in map
  // 0. With create the string is interned and the caller owns a reference.
  static VXStringID GetOrCreateTagForContentType(_QBDatabase* db, KRStringRef contentType, bool create,
                                                 QBBindingMapID* outMap);
  static VXStringID GetTagForContentType(_QBDatabase* db, KRStringRef contentType, QBBindingMapID* outMap);
  static VXStringID CreateTagForContentType(_QBDatabase* db, KRStringRef contentType, QBBindingMapID* outMap);

  // ---- Handlers ----
  // The handler for roles (0 for none), and its version when outVersion is given.
  static VXStringID roleHandler(const QBHandlerPrefData* unit, uint32_t roles, QBVersionNumber* outVersion);
  static void SetRoleHandler(_QBDatabase* db, VXStoreUnitID unit, uint32_t roles, VXStringID handler,
                             QBVersionNumber version);
  static void SetRoleHandlerForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map, uint32_t roles,
                                   VXStringID handler, QBVersionNumber version);
  // Stamps every type and claim unit bound to tag in map with the store's generation + 1.
  static void UpdateBindingGenerationForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map);
  static void RemoveHandlersForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map);
  // Empties the role slots of roles; the unit goes when neither a role slot
  // nor the all-roles slot is left set.
  static void RemoveRoleHandlerForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map, uint32_t roles);
  static void RemoveRoleHandlersMatchingBundleID(_QBDatabase* db, VXStringID bundleIdentifier);
  static void RemoveAll(_QBDatabase* db);
  // False for the refused scheme pairs and for a content type whose binding
  // may not be overridden (logged); the tag and handler are compared as
  // stored, that is lower-cased.
  static bool ValidateHandler(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, KRStringRef handler);

  // ---- The stored form ----
  // The value of "QBHandlers" (owned, unchecked), or a new empty array.
  static KRArrayRef CopyHandlers();
  // The units as "QBHandlers" holds them (owned), units without a handler left out.
  static KRArrayRef CopyStoredHandlers(_QBDatabase* db);
  // Replaces every unit by the entries of array; always 0.
  [[nodiscard]] static OSStatus Load(_QBDatabase* db, KRArrayRef array);
  // Load for a roll-back: the binding generation of every tag that has a
  // unit before or after is stamped too, so that a reader that cached the
  // answer of the units being replaced asks again. Always 0.
  [[nodiscard]] static OSStatus Restore(_QBDatabase* db, KRArrayRef array);
  // Writes CopyStoredHandlers to "QBHandlers": 0, or the status of the
  // write's failure (the file then keeps what it held, and so does the
  // preferences cache, so that the next save writes the units again).
  [[nodiscard]] static OSStatus Save(_QBDatabase* db);
  // The same made durable with one small synced append to the secure
  // preferences' journal instead of a rewrite of the file (the next Save
  // writes the file and removes the journal): what a request that answers
  // only once its change is durable uses. Same statuses as Save.
  [[nodiscard]] static OSStatus SaveToJournal(_QBDatabase* db);

  // The table's dump hooks: summary, display, no binding.
  static _QBDatabaseTableVisualizationFunctions GetVisualizationFunctions();
};

namespace Quaybell::HandlerPrefs {

// The tag's text (owned), or null for a missing unit.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// The unit's kind, tag and handlers; false for a missing unit.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::HandlerPrefs
