// The child-process helper: which lines it returns and when, what the child
// gets (environment, handed descriptors, the caller's step before exec), its
// exit status, and that no child outlives the object.
#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The options that run `text` with /bin/sh, the others as given.
qbtest::ChildOptions script(const std::string& text, qbtest::ChildOptions options = {}) {
  // Replaces whatever arguments the options came with; their other fields pass through unchanged.
  options.arguments = {"-c", text};
  return options;
}

TEST(ChildProcess, LinesComeInOrderEachOnceWhileTheWholeOutputStays) {
  // The exec puts sleep in the shell's place, so the child stays alive and silent after its third
  // line, and the waits below that find nothing must end by their time limits.
  qbtest::ChildProcess child("/bin/sh", script("echo one; echo two >&2; echo three; exec sleep 30"));
  // The text is matched against the beginning of a line: "tw" passes over "one" and gives back the
  // whole line "two".
  EXPECT_EQ(child.waitForLine("tw"), "two");
  EXPECT_EQ(child.nextLine(), "three") << "the line after the one that waitForLine returned";
  EXPECT_EQ(child.waitForLine("one", 200ms), "") << "a line passed over is not returned again";
  EXPECT_EQ(child.nextLine(200ms), std::nullopt);
  EXPECT_TRUE(child.wroteLine("one", 0ms)) << "any line from the first";
  EXPECT_FALSE(child.wroteLine("four", 200ms));
  EXPECT_EQ(child.output(), "one\ntwo\nthree\n");
  // Looks through the lines from the first again, including those that waitForLine and nextLine
  // have already returned.
  EXPECT_EQ(child.linesWith("t"), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(child.waitForExit(100ms), -1) << "it still runs";
  EXPECT_GT(child.pid(), 0);
}

TEST(ChildProcess, AnUnendedLastLineIsNoLineButIsInTheOutput) {
  // The doubled backslash leaves \n for printf to turn into a newline, so "whole" is ended and
  // "partial" is not.
  qbtest::ChildProcess child("/bin/sh", script("printf 'whole\\npartial'"));
  EXPECT_EQ(child.waitForLine("partial", 2s), "");
  EXPECT_EQ(child.waitForExit(), 0);
  EXPECT_EQ(child.output(), "whole\npartial");
  EXPECT_TRUE(child.wroteLine("whole", 0ms));
  EXPECT_FALSE(child.wroteLine("partial", 0ms));
}

TEST(ChildProcess, OnlyTheChosenStreamsReachThePipe) {
  struct Case {
    qbtest::ChildStreams streams;
    const char* output;
  } cases[] = {{qbtest::ChildStreams::OutputAndError, "out\nerr\n"},
               {qbtest::ChildStreams::Output, "out\n"},
               {qbtest::ChildStreams::Error, "err\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The stream left out goes to the null device here, to keep this
    // program's own output clean.
    const int leftOut = c.streams == qbtest::ChildStreams::Output  ? STDERR_FILENO
                        : c.streams == qbtest::ChildStreams::Error ? STDOUT_FILENO
                                                                   : -1;
    // The caller's step runs in the child, so the redirection leaves this program's own streams
    // alone; with -1 both streams are captured and nothing is redirected.
    qbtest::ChildProcess child("/bin/sh", script("echo out; echo err >&2", {.streams = c.streams, .beforeExec = [leftOut] {
                                                   if (leftOut >= 0) ::dup2(::open("/dev/null", O_WRONLY), leftOut);
                                                 }}));
    EXPECT_EQ(child.waitForExit(), 0);
    EXPECT_EQ(child.output(), c.output);
  }
}

TEST(ChildProcess, ExitStatusIsTheProgramsOr128AndTheSignal) {
  // The shell signals itself through $$, so it dies of the signal instead of exiting: SIGTERM is
  // 15 and gives 143, SIGKILL is 9 and gives 137.
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    qbtest::ChildProcess child("/bin/sh", script(c.script));
    EXPECT_EQ(child.waitForExit(), c.status);
    // Once a child is reaped the kernel may give its number to another process, so the object must
    // no longer hand it out or signal it.
    EXPECT_EQ(child.pid(), -1) << "reaped";
    EXPECT_EQ(child.waitForExit(0ms), c.status) << "the status is kept";
    EXPECT_EQ(child.stop(SIGTERM), -1) << "nothing left to stop";
  }
  // A program that cannot be executed shows only in the exit status, 127 as a shell reports it,
  // and not when the object is made.
  qbtest::ChildProcess missing("/nonexistent/program");
  EXPECT_EQ(missing.waitForExit(), 127);
}

TEST(ChildProcess, StopSignalsAndWaitsForTheEnd) {
  // "ready" is written after the trap is set. Without waiting for it, SIGTERM could arrive first
  // and end the shell by default, with status 143 and no "bye". The shell runs a trap only between
  // commands, so the sleeps are short.
  qbtest::ChildProcess child("/bin/sh", script("trap 'echo bye; exit 7' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_EQ(child.waitForLine("ready"), "ready");
  EXPECT_EQ(child.stop(SIGTERM), 7);
  EXPECT_TRUE(child.wroteLine("bye", 0ms)) << "what it wrote before its end is read";
}

TEST(ChildProcess, TheEnvironmentIsThisProcesssOrTheGivenOneWhole) {
  // Set before either child starts, so the empty first brackets of the second child show that a
  // given environment replaces the inherited one instead of adding to it.
  ASSERT_EQ(::setenv("QB_CHILD_PROCESS_TEST", "inherited", 1), 0);
  qbtest::ChildProcess inheriting("/bin/sh", script("echo \"[$QB_CHILD_PROCESS_TEST]\""));
  qbtest::ChildProcess given("/bin/sh", script("echo \"[$QB_CHILD_PROCESS_TEST][$ONLY]\"",
                                               {.environment = std::vector<std::string>{"ONLY=this"}}));
  ::unsetenv("QB_CHILD_PROCESS_TEST");
  EXPECT_EQ(inheriting.waitForLine("["), "[inherited]");
  EXPECT_EQ(given.waitForLine("["), "[][this]");
}

TEST(ChildProcess, HandedDescriptorsAreNumberedFromThreeAndNamedForTheChildOrItsParent) {
  for (const bool toParent : {false, true}) {
    SCOPED_TRACE(toParent ? "for the parent" : "for the child");
    // The ends are handed over in the reverse of the order they are made in, so the numbers must
    // follow the list: second[1] becomes 3 and first[1] becomes 4.
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    // A LISTEN_PID of the given environment names no one: it is replaced.
    qbtest::ChildProcess child(
        "/bin/sh", script("echo \"$LISTEN_FDS $LISTEN_PID $$\"; echo a >&3; echo b >&4",
                          {.environment = std::vector<std::string>{"LISTEN_PID=1", "LISTEN_FDS=9"},
                           .handed = {second[1], first[1]},
                           .handedToParent = toParent}));
    ::close(first[1]);
    ::close(second[1]);
    // Taken before waitForExit, because pid() is -1 once the child has been reaped.
    const pid_t childPid = child.pid();
    EXPECT_EQ(child.waitForExit(), 0);
    // Two descriptors were handed, so LISTEN_FDS is 2 and the given 9 is gone. The last number is
    // the shell's own $$, which equals LISTEN_PID only when the descriptors are meant for the
    // child.
    EXPECT_EQ(child.output(),
              "2 " + std::to_string(toParent ? ::getpid() : childPid) + " " + std::to_string(childPid) + "\n");
    char byte = 0;
    // This process has closed its write ends and the child has ended, so a missing byte would show
    // as end of file, not as a read that blocks.
    EXPECT_EQ(::read(second[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'a') << "the first handed is descriptor 3";
    EXPECT_EQ(::read(first[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'b');
    ::close(first[0]);
    ::close(second[0]);
  }
}

TEST(ChildProcess, TheCallersStepRunsInTheChildBeforeExec) {
  qbtest::ChildProcess moved("/bin/sh", script("pwd", {.beforeExec = [] {
                                                         if (::chdir("/") != 0) ::_exit(99);
                                                       }}));
  EXPECT_EQ(moved.waitForLine("/"), "/");
  // Ending in the step means exec is never reached, so 42 comes from the step itself. _exit also
  // keeps the forked copy from running this program's exit handlers.
  qbtest::ChildProcess refused("/bin/sh", script("echo ran", {.beforeExec = [] { ::_exit(42); }}));
  EXPECT_EQ(refused.waitForExit(), 42);
  EXPECT_EQ(refused.output(), "") << "the program did not run";
}

TEST(ChildProcess, NoChildOutlivesTheObject) {
  pid_t pid = -1;
  {
    qbtest::ChildProcess child("/bin/sleep", {"30"});
    // Kept outside the block, to ask about the process after its object is gone.
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  // With WNOHANG a child still running would give 0 and one killed but not reaped would give its
  // ID; only -1 with ECHILD shows that nothing is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "killed and reaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
