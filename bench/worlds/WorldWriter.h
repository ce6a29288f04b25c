// WorldWriter.h — writes a world in both forms below one folder:
//   root/Applications/<Name>.app/Contents/Info.plist (odd applications in the
//     binary form, even ones in XML) and Contents/HaldenOS/<Name>, a script
//     that writes its arguments to the file $QBWORLD_OPENED;
//   xdg/data/applications/<id>.desktop, one per application, with the same
//     MIME types and schemes;
//   xdg/data/mime/packages/qbworld.xml, the declared types as a shared MIME
//     package;
//   xdg/config/mimeapps.list, the user's defaults;
//   world.conf, the seed and the count the model is made again from.
#pragma once

#include "WorldModel.h"

#include <filesystem>
#include <string>

namespace qbworld {

// Writes `world` below `folder` (made when missing, absolute paths in the
// desktop files). False with a reason in `error` when a file cannot be written.
bool writeWorld(const World& world, const std::filesystem::path& folder, std::string& error);

// Reads "world.conf" below `folder` and makes the model again. False with a
// reason in `error` for a missing or malformed file.
bool readWorld(const std::filesystem::path& folder, World& world, std::string& error);

// The Info.plist of the application in XML.
std::string infoPlistXML(const Application& app);

// Writes the application's bundle <Name>.app into the folder `applications`
// (its Info.plist in the binary form when the application says so).
bool writeBundle(const Application& app, const std::filesystem::path& applications, std::string& error);

}  // namespace qbworld
