// WorldModel.h — a synthetic world of applications made from a seed: which
// common types exist, which application claims which of them (skewed as on
// real systems), which declare types of their own, which URL schemes each
// handles and which defaults the user has set. The generator writes it to
// disk in both forms; the harness and the soak read the same model back from
// the world's "world.conf" to know what to ask and what the answers must be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qbworld {

inline constexpr int kCommonTypes = 1000;  // common document types of a world
inline constexpr int kSchemes = 100;       // common URL schemes
inline constexpr int kDefaults = 50;       // defaults set for the most-claimed types
inline constexpr double kMeanExtraClaims = 5.0;
inline constexpr double kZipfExponent = 0.5;  // the top type has ~ a tenth of the applications
inline constexpr int kOwnTypeEvery = 8;        // every 8th application declares a type of its own

struct Claim {
  int type;         // index of a common type, or -1 for the application's own type
  bool legacy;      // claimed by extension and MIME type rather than by identifier
  bool editor;      // role Editor, else Viewer
  const char* rank; // handler rank
};

struct Application {
  int index = 0;
  bool binaryInfo = false;  // Info.plist in the binary form, else XML
  bool ownType = false;
  std::vector<Claim> claims;
  std::vector<int> schemes;
  std::vector<int> declares;  // common types this application exports
};

struct Default {
  int type;
  int application;
};

struct World {
  uint64_t seed = 0;
  int applications = 0;
  std::vector<Application> apps;
  std::vector<int> handlerCount;   // per common type
  std::vector<int> mostClaimed;    // common types, most claimed first
  std::vector<Default> defaults;   // for the kDefaults most-claimed types
};

// Names shared by both forms.
std::string appName(int i);             // "App<i>"
std::string bundleIdentifier(int i);    // "org.qbworld.app<i>"
std::string desktopId(int i);           // "org.qbworld.app<i>.desktop"
std::string typeIdentifier(int type);   // "org.qbworld.type<k>"
std::string typeMIME(int type);         // "application/x-qbworld-type<k>"
std::string typeExtension(int type);    // "qw<k>"
bool typeIsText(int type);              // conforms to plain text, else to data
std::string ownTypeIdentifier(int app); // "org.qbworld.app<i>.doc"
std::string ownTypeMIME(int app);
std::string ownTypeExtension(int app);
std::string schemeName(int scheme);     // "qbw-s<j>"

// The first application other than the default's own that claims its
// type, or the default's own when there is none.
int otherClaimant(const World& world, const Default& d);

// The i-th of the 64 common types the harness asks about by file name:
// the most claimed ones and others spread over all.
int probeType(const World& world, int i);

// The k-th application beyond the world (index applications + k), as one
// more installed later: a type of its own, which it owns, and one of the
// most claimed types; its Info.plist in XML.
Application extraApplication(const World& world, int k);

// The world of `applications` applications that `seed` makes; the same seed
// and count always make the same world.
World makeWorld(uint64_t seed, int applications);

}  // namespace qbworld
