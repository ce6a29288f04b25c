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
#include <cstdint>
#include <cstdio>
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

// One thread's figures and those of kThreads threads (the wall time per
// operation over all of them): `body(count)` does `count` operations.
template <typename Body>
std::pair<Figures, Figures> oneAndManyThreads(int batches, int perBatch, Body&& body) {
  const Figures one = figures(perOperation(batches, perBatch, [&] { body(perBatch); }));
  const Figures many = figures(perOperation(batches, perBatch * kThreads, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { body(perBatch); });
    for (std::thread& t : threads) t.join();
  }));
  return {one, many};
}

inline std::string speedup(const Figures& one, const Figures& many) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx one thread", one.median / many.median);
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
