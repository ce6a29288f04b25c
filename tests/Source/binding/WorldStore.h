// WorldStore.h — a synthetic world of bench/worlds (WorldModel.h) in a
// scratch database, as registration writes it: the built-in types, the
// world's common types (conforming to plain text or to data, with their
// extension and MIME type), each application's own type, every application
// on a mounted root container with its claims (by identifier, or by
// extension for a legacy claim; Editor or Viewer, at the world's rank), and
// the user's defaults of the most claimed types. The handler tests and the
// binding benchmarks share it; it needs no GoogleTest.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ContainerTestSupport.h"
#include "Source/types/TypeTestSupport.h"
#include "WorldModel.h"
#include "binding/BindingEvaluator.h"
#include "filesystem/FSNode.h"
#include "binding/QBHandlerPref.h"

namespace worldtest {

// A folder's modification time as registration records it (and the node
// check reads it back); 0 when it cannot be read.
inline int32_t recordedModificationTime(const std::string& folder) {
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(folder).get(), 0, nullptr);
  double seconds = 0;
  return node && node->getContentModificationDate(&seconds, nullptr) ? int32_t(std::trunc(seconds)) : 0;
}

inline QBHandlerRank rankNamed(const std::string& name) {
  if (name == "Owner") return kQBHandlerRankOwner;
  if (name == "Default") return kQBHandlerRankDefault;
  if (name == "Alternate") return kQBHandlerRankAlternate;
  return kQBHandlerRankNone;
}

class WorldStore {
 public:
  // The world in db. folderOf(i) is the folder of application i (the caller
  // makes it; its modification time is recorded as registration records
  // it) or empty for a path alone. ok() tells whether the store took it all.
  WorldStore(typestest::TypeDatabase& db, const qbworld::World& world, const std::function<std::string(int)>& folderOf)
      : db_(db), world_(world) {
    if (!db.loadPellmark()) return;
    using typestest::declaration;
    for (int k = 0; k < qbworld::kCommonTypes; ++k) {
      types.push_back(qbworld::typeIdentifier(k));
      (void)db.declare(declaration(types.back(), {qbworld::typeIsText(k) ? "public.plain-text" : "public.data"},
                                   {typestest::extensions({qbworld::typeExtension(k)}),
                                    typestest::mimeTypes({qbworld::typeMIME(k)})})
                           .get(),
                       typestest::kPellmarkFlags, 0);
    }
    container = containertest::addContainer(
        db, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0}, "/");
    for (const qbworld::Application& app : world.apps) {
      tablestest::BundleSpec spec;
      spec.identifier = qbworld::bundleIdentifier(app.index);
      const std::string folder = folderOf(app.index);
      spec.path = folder.empty() ? "/Applications/" + qbworld::appName(app.index) + ".app" : folder;
      spec.name = qbworld::appName(app.index);
      spec.alternateNames = {};
      spec.extensions = {};
      spec.schemes = {};
      spec.withService = false;
      spec.withStrings = false;
      spec.container = container;
      const QBBundleID unit = factory_.add(spec);
      if (!unit) return;
      bundles.push_back(unit);
      modified.push_back(folder.empty() ? 0 : recordedModificationTime(folder));
      if (app.ownType) {
        types.push_back(qbworld::ownTypeIdentifier(app.index));
        (void)db.declare(declaration(types.back(), {"public.data"},
                                     {typestest::extensions({qbworld::ownTypeExtension(app.index)})})
                             .get(),
                         typestest::kPellmarkFlags, 0);
      }
      std::vector<uint32_t>& claims = claimUnits.emplace_back();
      for (const qbworld::Claim& c : app.claims) {
        const std::string type = c.type < 0 ? qbworld::ownTypeIdentifier(app.index) : qbworld::typeIdentifier(c.type);
        claims.push_back(c.legacy ? claim(unit, kQBBindingMapExtension, qbworld::typeExtension(c.type), c)
                                  : claim(unit, kQBBindingMapJWX, type, c));
      }
      if (!writeClaims(app.index)) return;
    }
    for (const qbworld::Default& d : world.defaults) setDefault(d.type, d.application);
    ok_ = true;
  }

  bool ok() const { return ok_; }

  // A new claim of the bundle in the map under the tag, with the world
  // claim's rank and role; 0 when the store refuses.
  VXStoreUnitID claim(QBBundleID unit, QBBindingMapID map, const std::string& tag, const qbworld::Claim& c) {
    const VXStoreUnitID made = factory_.claim(unit, kQBClaimFlagDocumentType, map, {tag}, false);
    if (!made) return 0;
    QBClaimData data = *_QBClaimGet(db_, made);
    data.rank = rankNamed(c.rank);
    data.roles = c.editor ? kQBRolesEditor : kQBRolesViewer;
    return _VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, made, 0, sizeof data, &data) == 0 ? made : 0;
  }
  // Writes the application's claims (claimUnits) into its bundle unit.
  bool writeClaims(int application) {
    const QBBundleID unit = bundles[size_t(application)];
    QBBundleData data = *_QBBundleGet(db_, unit);
    data.claims = factory_.numbers(claimUnits[size_t(application)]);
    if (modified[size_t(application)]) _QBBundleDataSetModTime(&data, modified[size_t(application)]);
    return _VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data) == 0;
  }
  // The roles and rank of the application's claim of a common type.
  bool changeClaim(int application, int type, uint32_t roles, QBHandlerRank rank) {
    const std::vector<qbworld::Claim>& claims = world_.apps[size_t(application)].claims;
    for (size_t i = 0; i < claims.size(); ++i) {
      if (claims[i].type != type) continue;
      const VXStoreUnitID unit = claimUnits[size_t(application)][i];
      QBClaimData data = *_QBClaimGet(db_, unit);
      data.roles = roles;
      data.rank = rank;
      return _VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, unit, 0, sizeof data, &data) == 0;
    }
    return false;
  }
  // The user's default of a common type, for every role.
  void setDefault(int type, int application) {
    QBBindingMapID map = 0;
    const VXStringID tag =
        QBHandlerPref::CreateTagForContentType(db_, kr::makeString(qbworld::typeIdentifier(type)).get(), &map);
    QBHandlerPref::SetRoleHandlerForTag(db_, tag, map, kQBAllRolesMask,
                                        db_.string(qbworld::bundleIdentifier(application)), {});
  }
  // The claimants of a common type, by application.
  std::vector<int> claimantsOf(int type) const {
    std::vector<int> found;
    for (const qbworld::Application& app : world_.apps)
      for (const qbworld::Claim& c : app.claims)
        if (c.type == type) found.push_back(app.index);
    return found;
  }

  std::vector<std::string> types;  // every common type, then the applications' own
  std::vector<QBBundleID> bundles;
  std::vector<std::vector<uint32_t>> claimUnits;  // each application's claims, in the order of its world claims
  std::vector<int32_t> modified;                  // each folder's recorded modification time, or 0
  QBContainerID container = 0;

 private:
  typestest::TypeDatabase& db_;
  const qbworld::World& world_;
  tablestest::BundleFactory factory_{db_};
  bool ok_ = false;
};

}  // namespace worldtest
