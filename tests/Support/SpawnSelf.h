// SpawnSelf.h — runs this program again as a second process.
//
// The child gets the environment of this process, changed by `env`
// ("NAME=value" sets NAME, "NAME=" removes it), with its standard input and
// output connected to pipes; given a user ID, it runs as that user (with that
// group and no supplementary groups; the caller must then be root). Programs use it to run a helper mode of their
// own, chosen by an environment variable that they check before main.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qbtest {

struct SpawnedSelf {
  pid_t pid = -1;
  int input = -1;   // write end of the child's standard input
  int output = -1;  // read end of the child's standard output
};

// This process's environment changed by `env`, as "NAME=value" entries.
inline std::vector<std::string> changedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& change : env) replaced = replaced || change.compare(0, prefix.size(), prefix) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const std::string& change : env)
    if (change.back() != '=') entries.push_back(change);
  return entries;
}

inline SpawnedSelf spawnSelf(const std::vector<std::string>& env, const std::string& program = "/proc/self/exe",
                             std::optional<uid_t> uid = std::nullopt) {
  std::vector<std::string> entries = changedEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "helper";
  char* argv[] = {name, nullptr};

  SpawnedSelf s;
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return s;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return s;
  }
  s.pid = fork();
  if (s.pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(121);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  if (s.pid < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return s;
  }
  s.input = toChild[1];
  s.output = fromChild[0];
  return s;
}

}  // namespace qbtest
