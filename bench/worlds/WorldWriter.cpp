/*
 * Renders one world model in two parallel forms, application bundles and freedesktop files, so
 * both describe the same applications, types and schemes. writeWorld drives the work: for each
 * application it writes the bundle and the desktop entry, then the MIME package, the defaults and
 * world.conf, stopping at the first failure. The helpers build each file's text in memory and
 * writeFile puts it on disk. A negative claim type stands for the application's own type in both
 * forms, so the two renderings must treat it alike. readWorld parses none of the generated data:
 * it takes the seed and count from world.conf and calls makeWorld again.
 */
#include "WorldWriter.h"

#include "Kelvane/Kelvane.h"
#include "Support/BundleFixture.h"

#include <fstream>
#include <sstream>

namespace qbworld {

namespace {

namespace fs = std::filesystem;
using qbtest::plistArray;
using qbtest::plistDict;
using qbtest::plistString;
using qbtest::PlistValue;

std::string escapeXML(const std::string& text) { return qbtest::escapeXML(text); }

PlistValue stringArray(const std::vector<std::string>& items) {
  std::string xml = "<array>";
  for (const std::string& item : items) xml += plistString(item).xml;
  return {xml + "</array>"};
}

// The text flag picks the parent type, and mimePackage takes the same typeIsText value for its
// sub-class-of line, so both forms agree on which types are text.
PlistValue declaration(const std::string& identifier, const std::string& description, bool text,
                       const std::string& extension, const std::string& mime) {
  return plistDict({{"JWTypeIdentifier", plistString(identifier)},
                    {"JWTypeDescription", plistString(description)},
                    {"JWTypeConformsTo", plistArray({plistString(text ? "public.plain-text" : "public.data")})},
                    {"JWTypeTagSpecification", plistDict({{"public.filename-extension", plistArray({plistString(extension)})},
                                                          {"public.mime-type", plistArray({plistString(mime)})}})}});
}

// Must name the same file that writeBundle creates, since the Exec line of the desktop entry
// points here.
std::string executablePath(const fs::path& folder, int i) {
  return (folder / "root" / "Applications" / (appName(i) + ".app") / "Contents" / "HaldenOS" / appName(i)).string();
}

// The XML form's bytes in the binary form, through the platform's writer.
bool toBinary(const std::string& xml, std::string& bytes) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), KRIndex(xml.size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist) return false;
  kr::Ref<KRDataRef> binary =
      kr::adopt(KRPropertyListCreateData(nullptr, plist.get(), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!binary) return false;
  // Binary data may hold zero bytes, so the length is passed along instead of relying on a
  // terminator.
  bytes.assign(reinterpret_cast<const char*>(KRDataGetBytePtr(binary.get())), size_t(KRDataGetLength(binary.get())));
  return true;
}

bool writeFile(const fs::path& path, const std::string& bytes, std::string& error, fs::perms mode = fs::perms(0644)) {
  std::error_code ec;
  // The result isn't looked at here: without the folder the stream below fails to open, and that
  // is what gets reported.
  fs::create_directories(path.parent_path(), ec);
  {
    // The inner block closes the file before its mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
      error = "cannot write " + path.string();
      return false;
    }
  }
  // Replaces the mode outright, so the umask has no say and the bundle's script gets its execute
  // bits, which a newly created stream file lacks.
  fs::permissions(path, mode, ec);
  return true;
}

std::string desktopEntry(const World& world, const fs::path& folder, int i) {
  const Application& app = world.apps[size_t(i)];
  std::string mime;
  // Types and schemes share one list, each entry closed by a semicolon; a scheme "foo" becomes
  // "x-scheme-handler/foo;". Legacy claims are written like the others, as this form has only MIME
  // types.
  for (const Claim& claim : app.claims) mime += (claim.type < 0 ? ownTypeMIME(i) : typeMIME(claim.type)) + ";";
  for (int scheme : app.schemes) mime += "x-scheme-handler/" + schemeName(scheme) + ";";
  return "[Desktop Entry]\nType=Application\nName=" + appName(i) + "\nExec=" + executablePath(folder, i) +
         " %U\nMimeType=" + mime + "\n";
}

std::string mimePackage(const World& world) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  // The extension comes without its dot: "abc" gives the pattern "*.abc".
  const auto add = [&](const std::string& mime, const std::string& comment, bool text, const std::string& ext) {
    xml += "  <mime-type type=\"" + escapeXML(mime) + "\">\n    <comment>" + escapeXML(comment) + "</comment>\n";
    if (text) xml += "    <sub-class-of type=\"text/plain\"/>\n";
    xml += "    <glob pattern=\"*." + escapeXML(ext) + "\"/>\n  </mime-type>\n";
  };
  // Common types are all declared here once, whichever applications declare them in their
  // Info.plist; own types follow only for applications that have one.
  for (int k = 0; k < kCommonTypes; ++k) add(typeMIME(k), "Type " + std::to_string(k), typeIsText(k), typeExtension(k));
  for (const Application& app : world.apps)
    if (app.ownType) add(ownTypeMIME(app.index), appName(app.index) + " Document", false, ownTypeExtension(app.index));
  return xml + "</mime-info>\n";
}

std::string mimeappsList(const World& world) {
  std::string text = "[Default Applications]\n";
  // desktopId also names the file writeWorld creates for that application, which is how a default
  // finds its entry.
  for (const Default& d : world.defaults) text += typeMIME(d.type) + "=" + desktopId(d.application) + "\n";
  return text;
}

}  // namespace

std::string infoPlistXML(const Application& app) {
  const int i = app.index;
  std::string documents = "<array>";
  for (const Claim& claim : app.claims) {
    const bool own = claim.type < 0;
    qbtest::PlistEntries entry{{"KRBundleTypeName", plistString(own ? appName(i) + " Document" : "Type " + std::to_string(claim.type))},
                               {"KRBundleTypeRole", plistString(claim.editor ? "Editor" : "Viewer")},
                               {"QBHandlerRank", plistString(claim.rank)}};
    // A legacy claim names its type by extension and MIME type, others by type identifier. This
    // branch uses claim.type directly, so it relies on legacy claims being for common types, not
    // the negative own type.
    if (claim.legacy) {
      entry.push_back({"KRBundleTypeExtensions", plistArray({plistString(typeExtension(claim.type))})});
      entry.push_back({"KRBundleTypeMIMETypes", plistArray({plistString(typeMIME(claim.type))})});
    } else {
      entry.push_back({"QBItemContentTypes", plistArray({plistString(own ? ownTypeIdentifier(i) : typeIdentifier(claim.type))})});
    }
    documents += plistDict(entry).xml;
  }
  documents += "</array>";
  std::string exported = "<array>";
  for (int k : app.declares)
    exported += declaration(typeIdentifier(k), "Type " + std::to_string(k), typeIsText(k), typeExtension(k), typeMIME(k)).xml;
  if (app.ownType)
    exported += declaration(ownTypeIdentifier(i), appName(i) + " Document", false, ownTypeExtension(i), ownTypeMIME(i)).xml;
  exported += "</array>";
  std::vector<std::string> schemes;
  for (int scheme : app.schemes) schemes.push_back(schemeName(scheme));
  // documents and exported are finished markup, so they are wrapped as they stand. Both keys are
  // written even when their arrays are empty, while the URL types are left out when there is no
  // scheme.
  qbtest::PlistEntries info{{"KRBundleIdentifier", plistString(bundleIdentifier(i))},
                            {"KRBundleName", plistString(appName(i))},
                            {"KRBundleExecutable", plistString(appName(i))},
                            {"KRBundlePackageType", plistString("APPL")},
                            {"KRBundleShortVersionString", plistString("1.0")},
                            {"KRBundleVersion", plistString("1")},
                            {"KRBundleDocumentTypes", {documents}},
                            {"JWExportedTypeDeclarations", {exported}}};
  if (!schemes.empty())
    info.push_back({"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLName", plistString(bundleIdentifier(i))},
                                                                {"KRBundleURLSchemes", stringArray(schemes)}})})});
  return qbtest::plistDocument(plistDict(info));
}

bool writeBundle(const Application& app, const fs::path& applications, std::string& error) {
  // Does nothing while QBWORLD_OPENED is unset or empty. Otherwise it writes one argument per line
  // and replaces what an earlier launch left.
  static const char kScript[] = "#!/bin/sh\n[ -z \"$QBWORLD_OPENED\" ] || printf '%s\\n' \"$@\" > \"$QBWORLD_OPENED\"\n";
  const fs::path contents = applications / (appName(app.index) + ".app") / "Contents";
  std::string info = infoPlistXML(app);
  // Passes a copy as input because info itself receives the binary bytes.
  if (app.binaryInfo && !toBinary(std::string(info), info)) {
    error = "cannot write the binary Info.plist of " + appName(app.index);
    return false;
  }
  return writeFile(contents / "Info.plist", info, error) &&
         writeFile(contents / "HaldenOS" / appName(app.index), kScript, error, fs::perms(0755));
}

bool writeWorld(const World& world, const fs::path& given, std::string& error) {
  std::error_code ec;
  // Made absolute first, so the Exec lines hold from any working directory.
  const fs::path folder = fs::absolute(given, ec);
  // The bundle is named by app.index and the desktop file by i, so apps[i].index has to equal i
  // and apps must hold at least world.applications elements.
  for (int i = 0; i < world.applications; ++i)
    if (!writeBundle(world.apps[size_t(i)], folder / "root" / "Applications", error) ||
        !writeFile(folder / "xdg" / "data" / "applications" / desktopId(i), desktopEntry(world, folder, i), error))
      return false;
  return writeFile(folder / "xdg" / "data" / "mime" / "packages" / "qbworld.xml", mimePackage(world), error) &&
         writeFile(folder / "xdg" / "config" / "mimeapps.list", mimeappsList(world), error) &&
         writeFile(folder / "world.conf",
                   "seed " + std::to_string(world.seed) + "\napps " + std::to_string(world.applications) + "\n", error);
}

bool readWorld(const fs::path& folder, World& world, std::string& error) {
  std::ifstream in(folder / "world.conf");
  if (!in) {
    error = "no world.conf in " + folder.string();
    return false;
  }
  std::string key;
  // -1 marks a key not yet seen, which the range check below turns into an error.
  long long seed = -1, apps = -1;
  while (in >> key) {
    long long value = -1;
    // A value that isn't a number ends the reading: "seed 7 apps x" leaves apps at -1 and is
    // refused.
    if (!(in >> value)) break;
    if (key == "seed") seed = value;
    else if (key == "apps") apps = value;
  }
  // The same upper limit as for --apps in main.cpp; it also keeps the cast to int in range.
  if (seed < 0 || apps < 1 || apps > 1000000) {
    error = "world.conf in " + folder.string() + " lacks a seed or a count of applications";
    return false;
  }
  // Assigned only after the checks, so a failed read leaves the caller's world untouched.
  world = makeWorld(uint64_t(seed), int(apps));
  return true;
}

}  // namespace qbworld
