#pragma once
// The settings every benchmark reads from the environment (listed in bench/README.md), and
// the median that the alternating comparisons report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace benchenv {

// The command line with a default --benchmark_min_time, unless one is given (a plain number of
// seconds: the benchmark library of Debian 12, 1.7.1, refuses a unit).
inline std::vector<char*> withMinTime(int argc, char** argv, const char* seconds) {
  static std::string flag;
  flag = std::string("--benchmark_min_time=") + seconds;
  std::vector<char*> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0) return args;
  args.push_back(flag.data());
  return args;
}

// TAVIK_BENCH_FULL set to anything but "" or "0": every benchmark runs the sizes of its goals.
inline bool full() {
  const char* v = std::getenv("TAVIK_BENCH_FULL");
  return v && *v && std::string(v) != "0";
}

// The positive number in the environment variable `name`; otherwise `fullValue` in a full run
// and `shortValue` in a short one.
inline long sized(const char* name, long shortValue, long fullValue) {
  if (const char* v = std::getenv(name)) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return n;
  }
  return full() ? fullValue : shortValue;
}

// Rounds of a comparison that alternates our side and the reference: TAVIK_BENCH_ROUNDS, never
// fewer than `least` and never fewer than seven (a median with a spread worth reading on a shared
// machine).
inline int rounds(int least = 7) {
  const long floor = std::max(7, least);
  return static_cast<int>(std::max<long>(floor, sized("TAVIK_BENCH_ROUNDS", floor, floor)));
}

// The median of the samples (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median of samples with their lowest and highest.
struct Spread {
  double median = 0, low = 0, high = 0;
};
inline Spread spreadOf(const std::vector<double>& v) {
  if (v.empty()) return {};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {median(v), *lo, *hi};
}

// The median of the samples with their spread: "1.23 (1.10-1.40)", lowest to highest.
inline std::string medianSpread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const Spread s = spreadOf(v);
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median, s.low, s.high);
  return text;
}

}  // namespace benchenv

#include <cstdio>

namespace benchenv {

// The verdict line of a ratio against its goal, e.g.
// "catalogue load over the parse alone: ratio 1.84 (goal <= 3.00) met".
// atMost: the goal is an upper bound (else a lower bound).
inline bool verdict(const std::string& what, double ratio, bool atMost, double goal) {
  const bool met = atMost ? ratio <= goal : ratio >= goal;
  std::printf("%s: ratio %.2f (goal %s %.2f) %s\n", what.c_str(), ratio, atMost ? "<=" : ">=", goal,
              met ? "met" : "NOT MET");
  std::fflush(stdout);
  return met;
}

// Runs both sides of a comparison in turn, ours first on even rounds, so that a change in the
// shared machine's pace meets both sides alike.
// Writes out everything the machine still holds to write, before a timed transfer and outside its
// time: large transfers leave up to gigabytes of written pages behind, and whichever side runs
// next would otherwise be slowed by their writing out (the kernel throttles every writer once too
// many pages wait), paying for the side before it.
inline void settleWrites() { ::sync(); }

template <class Ours, class Reference>
void inTurn(int round, Ours&& ours, Reference&& reference) {
  if (round % 2 == 0) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

}  // namespace benchenv

namespace benchenv {


// The verdict of a comparison over alternating rounds: the ratio of the medians
// (numerator / denominator, e.g. the reference's time over ours) against its goal, with the
// spread of the rounds' own ratios beside it, e.g.
// "small files: export over adb pull: ratio 1.21 (goal >= 1.00) met; 7 rounds, per round 1.18 [0.97-1.40]".
inline bool verdictOverRounds(const std::string& what, const std::vector<double>& numerator,
                              const std::vector<double>& denominator, bool atMost, double goal) {
  const double den = median(denominator);
  const double ratio = den > 0 ? median(numerator) / den : 0;
  std::vector<double> perRound;
  for (size_t i = 0; i < numerator.size() && i < denominator.size(); ++i)
    if (denominator[i] > 0) perRound.push_back(numerator[i] / denominator[i]);
  const Spread s = spreadOf(perRound);
  const bool met = atMost ? ratio <= goal : ratio >= goal;
  std::printf("%s: ratio %.2f (goal %s %.2f) %s; %zu rounds, per round %.2f [%.2f-%.2f]\n", what.c_str(), ratio,
              atMost ? "<=" : ">=", goal, met ? "met" : "NOT MET", perRound.size(), s.median, s.low, s.high);
  std::fflush(stdout);
  return met;
}

}  // namespace benchenv
