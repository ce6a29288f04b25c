#include "WorldModel.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace qbworld {

std::string appName(int i) { return "App" + std::to_string(i); }
std::string bundleIdentifier(int i) { return "org.qbworld.app" + std::to_string(i); }
std::string desktopId(int i) { return bundleIdentifier(i) + ".desktop"; }
std::string typeIdentifier(int type) { return "org.qbworld.type" + std::to_string(type); }
std::string typeMIME(int type) { return "application/x-qbworld-type" + std::to_string(type); }
std::string typeExtension(int type) { return "qw" + std::to_string(type); }
bool typeIsText(int type) { return type % 4 == 0; }
std::string ownTypeIdentifier(int app) { return bundleIdentifier(app) + ".doc"; }
std::string ownTypeMIME(int app) { return "application/x-qbworld-app" + std::to_string(app); }
std::string ownTypeExtension(int app) { return "qwa" + std::to_string(app); }
std::string schemeName(int scheme) { return "qbw-s" + std::to_string(scheme); }

namespace {

// The generator's random numbers: the standard engine is the same on every
// library, its distributions are not, so the draws below are our own.
class Draws {
 public:
  explicit Draws(uint64_t seed) : engine_(seed) {}
  double uniform() { return double(engine_() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  int exponential(double mean) { return int(std::floor(-mean * std::log(1.0 - uniform()))); }
  // An index below cdf.size(), drawn by the cumulative weights.
  int byWeight(const std::vector<double>& cdf) {
    const double u = uniform() * cdf.back();
    return int(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
  bool chance(double p) { return uniform() < p; }

 private:
  std::mt19937_64 engine_;
};

std::vector<double> zipf(int n, double exponent) {
  std::vector<double> cdf(static_cast<size_t>(n));
  double sum = 0;
  for (int k = 0; k < n; ++k) cdf[size_t(k)] = sum += std::pow(double(k + 1), -exponent);
  return cdf;
}

// Distinct indices drawn by the weights, at most `count` of them.
std::vector<int> distinct(Draws& draws, const std::vector<double>& cdf, int count) {
  count = std::min<int>(count, int(cdf.size()));
  std::vector<int> picked;
  while (int(picked.size()) < count) {
    const int k = draws.byWeight(cdf);
    if (std::find(picked.begin(), picked.end(), k) == picked.end()) picked.push_back(k);
  }
  return picked;
}

}  // namespace

World makeWorld(uint64_t seed, int applications) {
  // No claim has the rank "None" (which handles nothing), so that both
  // forms of a world list the same handlers.
  static const char* const kRanks[] = {"Default", "Alternate", "Owner"};
  World world;
  world.seed = seed;
  world.applications = applications;
  world.handlerCount.assign(kCommonTypes, 0);
  Draws draws(seed);
  const std::vector<double> types = zipf(kCommonTypes, kZipfExponent), schemes = zipf(kSchemes, 1.0);
  world.apps.resize(size_t(applications));
  for (int i = 0; i < applications; ++i) {
    Application& app = world.apps[size_t(i)];
    app.index = i;
    app.binaryInfo = i % 2 == 1;
    app.ownType = i % kOwnTypeEvery == kOwnTypeEvery - 1;
    for (int type : distinct(draws, types, 1 + std::min(draws.exponential(kMeanExtraClaims), 60))) {
      app.claims.push_back({type, draws.chance(0.5), draws.chance(0.5), kRanks[draws.byWeight({6, 9, 10})]});
      ++world.handlerCount[size_t(type)];
    }
    if (app.ownType) app.claims.push_back({-1, false, true, "Owner"});
    const int schemeCount = draws.byWeight({5, 8, 10});  // none, one or two
    app.schemes = distinct(draws, schemes, schemeCount);
  }
  // Every common type is declared by one application, so both forms know all
  // of them (a world smaller than the types spreads them over its apps).
  if (applications > 0)
    for (int k = 0; k < kCommonTypes; ++k) world.apps[size_t(k % applications)].declares.push_back(k);
  world.mostClaimed.resize(kCommonTypes);
  std::iota(world.mostClaimed.begin(), world.mostClaimed.end(), 0);
  std::stable_sort(world.mostClaimed.begin(), world.mostClaimed.end(),
                   [&](int a, int b) { return world.handlerCount[size_t(a)] > world.handlerCount[size_t(b)]; });
  // The user's default for each of the most-claimed types: its last
  // claimant, which the ranks alone would seldom choose.
  for (int d = 0; d < kDefaults; ++d) {
    const int type = world.mostClaimed[size_t(d)];
    if (world.handlerCount[size_t(type)] == 0) break;
    for (int i = applications - 1; i >= 0; --i) {
      const auto& claims = world.apps[size_t(i)].claims;
      if (std::any_of(claims.begin(), claims.end(), [&](const Claim& c) { return c.type == type; })) {
        world.defaults.push_back({type, i});
        break;
      }
    }
  }
  return world;
}

Application extraApplication(const World& world, int k) {
  Application app;
  app.index = world.applications + k;
  app.ownType = true;
  app.claims.push_back({world.mostClaimed[size_t(k) % kDefaults], false, false, "Alternate"});
  app.claims.push_back({-1, false, true, "Owner"});
  return app;
}

int probeType(const World& world, int i) {
  return i % 2 ? world.mostClaimed[size_t(i)] : (i * 37) % kCommonTypes;
}

int otherClaimant(const World& world, const Default& d) {
  for (const Application& app : world.apps)
    if (app.index != d.application)
      for (const Claim& c : app.claims)
        if (c.type == d.type) return app.index;
  return d.application;
}

}  // namespace qbworld
