// OverrideDaemonPlace.h — qbd on a private place of its own (the records
// tests' QbdPlace: a copy of the build's platform root, so with the staged
// URL override configuration) whose root's application folder holds an
// application claiming the friend-finding scheme "wyq", and optionally a
// host-name file of the cloud hosts. The tests and the benchmark of the
// daemon's override answers share it; neither needs GoogleTest.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Source/records/Processes/ProcessFixtures.h"
#include "open/QBURLOverrideFunctions.h"

namespace opentest {

class OverrideDaemonPlace {
 public:
  // hostNameFile: the bytes of the system host-name file, staged under qbd's
  // root before it starts.
  explicit OverrideDaemonPlace(const std::optional<std::string>& hostNameFile = std::nullopt) {
    // Registered trusted when qbd seeds, since the root's application folder
    // is the platform's.
    recordprocess::application(place_.applications() / "Friends.app", "com.example.Friends")
        .info({{"KRBundleIdentifier", qbtest::plistString("com.example.Friends")},
               {"KRBundleExecutable", qbtest::plistString("Run")},
               {"KRBundlePackageType", qbtest::plistString("APPL")},
               {"KRBundleShortVersionString", qbtest::plistString("1.0")},
               {"KRBundleURLTypes", qbtest::plistArray({qbtest::plistDict(
                                        {{"KRBundleURLSchemes", qbtest::plistArray({qbtest::plistString("wyq")})}})})}});
    if (hostNameFile) {
      const std::filesystem::path file =
          root() / std::filesystem::path(Quaybell::URLOverrides::kNimbrelHostNamesSystemFile).relative_path();
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *hostNameFile;
      ::chmod(file.c_str(), 0644);
    }
    qbd_ = std::make_unique<recordprocess::Qbd>(place_);
  }

  bool serving() const { return qbd_->serving(); }
  const std::filesystem::path& path() const { return place_.path(); }
  std::filesystem::path root() const { return place_.path() / "root"; }

 private:
  recordprocess::QbdPlace place_;
  std::unique_ptr<recordprocess::Qbd> qbd_;
};

}  // namespace opentest
