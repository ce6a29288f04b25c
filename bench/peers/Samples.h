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

}  // namespace qbpeers
