// Samples.h — what each side of the side-by-side harness measures and prints:
// the samples of one question (nanoseconds), their median and range, and one
// line per question in the form the driver joins into its table:
//   <question>\t<median ns>\t<min ns>\t<max ns>\t<goal or ->\t<met|MISSED|->\t<note>
// A question a side cannot answer is printed with "-" for its figures and
// the reason as its note. Only the standard library, so that each side
// builds without the other.
#pragma once

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbpeers {

inline int64_t nowNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Figures {
  double median = -1, low = -1, high = -1;
};

inline Figures figures(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  f.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  f.low = samples.front();
  f.high = samples.back();
  return f;
}

// One question's line. goalNs < 0: the question has no goal of ours.
inline void printRow(FILE* to, const std::string& question, const Figures& f, double goalNs, const std::string& note) {
  if (f.median < 0) {
    std::fprintf(to, "%s\t-\t-\t-\t-\t-\t%s\n", question.c_str(), note.empty() ? "not measured" : note.c_str());
    return;
  }
  std::string goal = "-", verdict = "-";
  if (goalNs >= 0) {
    goal = std::to_string(int64_t(goalNs));
    verdict = f.median <= goalNs ? "met" : "MISSED";
  }
  std::fprintf(to, "%s\t%.0f\t%.0f\t%.0f\t%s\t%s\t%s\n", question.c_str(), f.median, f.low, f.high, goal.c_str(),
               verdict.c_str(), note.c_str());
  std::fflush(to);
}

// Runs `body` (which does `perBatch` operations) `batches` times and answers
// the nanoseconds per operation of each batch.
template <typename Body>
std::vector<double> perOperation(int batches, int perBatch, Body&& body) {
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    const int64_t start = nowNanoseconds();
    body();
    samples.push_back(double(nowNanoseconds() - start) / perBatch);
  }
  return samples;
}

inline constexpr int kThreads = 15;

inline int64_t threadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The figures of one thread and of kThreads threads side by side: wall time
// per operation (over all threads for `many`), and the CPU time each thread
// spent per operation (`oneCpu`, `manyCpu`: the median thread of each batch).
struct ThreadFigures {
  Figures one, many, oneCpu, manyCpu;
};

// Runs `batches` batches on one thread, then on kThreads threads, each batch
// `body(count)` on every thread. The count is chosen first so that a batch
// of one thread lasts at least `batchSeconds`; the threads are started and
// waiting before the clock starts, and each batch starts them at once.
template <typename Body>
ThreadFigures oneAndManyThreads(int batches, int minimumPerBatch, Body&& body, double batchSeconds = 1.0) {
  int perBatch = minimumPerBatch;
  for (;;) {
    const int64_t start = nowNanoseconds();
    body(perBatch);
    const double took = double(nowNanoseconds() - start);
    if (took >= batchSeconds * 1e9 || perBatch >= (1 << 30)) break;
    const double wanted = double(perBatch) * batchSeconds * 1e9 / std::max(took, 1.0) * 1.1;
    perBatch = int(std::min(wanted, double(1 << 30)));
  }
  ThreadFigures f;
  std::vector<double> oneWall, oneCpu, manyWall, manyCpu;
  for (int b = 0; b < batches; ++b) {
    const int64_t start = nowNanoseconds(), cpu = threadCpuNanoseconds();
    body(perBatch);
    oneCpu.push_back(double(threadCpuNanoseconds() - cpu) / perBatch);
    oneWall.push_back(double(nowNanoseconds() - start) / perBatch);
  }
  std::mutex lock;
  std::condition_variable changed;
  int round = 0, ready = 0, done = 0;
  bool quit = false;
  std::vector<double> cpuOfRound(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int seen = 0;;) {
        {
          std::unique_lock<std::mutex> held(lock);
          ++ready;
          changed.notify_all();
          changed.wait(held, [&] { return quit || round != seen; });
          if (quit) return;
          seen = round;
        }
        const int64_t cpu = threadCpuNanoseconds();
        body(perBatch);
        const double spent = double(threadCpuNanoseconds() - cpu) / perBatch;
        std::lock_guard<std::mutex> held(lock);
        cpuOfRound[size_t(t)] = spent;
        ++done;
        changed.notify_all();
      }
    });
  for (int b = 0; b < batches; ++b) {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return ready == kThreads; });
    ready = done = 0;
    const int64_t start = nowNanoseconds();
    ++round;
    changed.notify_all();
    changed.wait(held, [&] { return done == kThreads; });
    manyWall.push_back(double(nowNanoseconds() - start) / (double(perBatch) * kThreads));
    std::vector<double> cpu = cpuOfRound;
    manyCpu.push_back(figures(cpu).median);
  }
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return ready == kThreads; });
    quit = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  return {figures(oneWall), figures(manyWall), figures(oneCpu), figures(manyCpu)};
}

// "12.3x one thread; CPU per operation 81 ns per thread, 83 ns alone (+2%)"
inline std::string speedup(const ThreadFigures& f) {
  char text[160];
  std::snprintf(text, sizeof text, "%.1fx one thread; CPU per operation %.0f ns per thread, %.0f ns alone (%+.0f%%)",
                f.one.median / f.many.median, f.manyCpu.median, f.oneCpu.median,
                100.0 * (f.manyCpu.median / f.oneCpu.median - 1.0));
  return text;
}

// The wrong answers a side found; each is said on standard error, and the
// side exits with 1 when there was one.
inline int& wrongAnswers() {
  static int count = 0;
  return count;
}
inline void wrong(const std::string& what) {
  std::fprintf(stderr, "wrong answer: %s\n", what.c_str());
  ++wrongAnswers();
}

}  // namespace qbpeers
