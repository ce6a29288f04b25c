// The persona framework's shared manager: absent until one is installed.
#include "System/Personarch.h"

#include <mutex>

namespace {

std::mutex& managerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<PZUserManager>& installedManager() {
  static std::shared_ptr<PZUserManager> manager;
  return manager;
}

}  // namespace

std::shared_ptr<PZUserManager> PZUserManager::sharedManager() {
  std::lock_guard<std::mutex> guard(managerLock());
  return installedManager();
}

void PZUserManager::installSharedManager(std::shared_ptr<PZUserManager> manager) {
  std::lock_guard<std::mutex> guard(managerLock());
  installedManager() = std::move(manager);
}
