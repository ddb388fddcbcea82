#pragma once
// The settings every benchmark reads from the environment (listed in bench/README.md), and
// the median that the alternating comparisons report.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
// What the machine holds to write at this moment (/proc/meminfo): pages changed and not yet
// written (Dirty) and pages being written (Writeback), in MiB; -1 when unknown.
struct PendingWrites {
  double dirtyMiB = -1, writebackMiB = -1;
};
inline PendingWrites pendingWrites() {
  PendingWrites p;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char key[64];
    long kib = 0;
    while (std::fscanf(f, "%63s %ld kB", key, &kib) == 2) {
      if (std::string(key) == "Dirty:") p.dirtyMiB = static_cast<double>(kib) / 1024;
      if (std::string(key) == "Writeback:") p.writebackMiB = static_cast<double>(kib) / 1024;
    }
    std::fclose(f);
  }
  return p;
}

// The machine's disks so far (/proc/diskstats, the whole disks of /sys/block summed): sectors
// written and discards completed.
struct DiskCounts {
  unsigned long long sectorsWritten = 0, discards = 0;
};
inline DiskCounts diskCounts() {
  DiskCounts all;
  if (FILE* f = std::fopen("/proc/diskstats", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      unsigned major = 0, minor = 0;
      char name[64];
      unsigned long long v[12] = {};
      const int n = std::sscanf(line, "%u %u %63s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &major,
                                &minor, name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                                &v[10], &v[11]);
      std::error_code ec;
      if (n == 15 && std::filesystem::exists(std::filesystem::path("/sys/block") / name, ec)) {
        all.sectorsWritten += v[6];
        all.discards += v[11];
      }
    }
    std::fclose(f);
  }
  return all;
}

// The load average of the last minute, as uptime prints it.
inline double loadNow() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// "load 7.52, 1210 MiB dirty, 3 MiB in write-back": the machine's state beside a figure.
inline std::string machineNow() {
  const PendingWrites p = pendingWrites();
  char text[96];
  std::snprintf(text, sizeof text, "load %.2f, %.0f MiB dirty, %.0f MiB in write-back", loadNow(), p.dirtyMiB,
                p.writebackMiB);
  return text;
}

// Writes out everything the machine still holds to write, before a timed transfer and outside its
// time: large transfers leave up to gigabytes of written pages behind, and whichever side runs
// next would otherwise be slowed by their writing out (the kernel throttles every writer once too
// many pages wait), paying for the side before it.
inline void settleWrites() {
  ::sync();
  // sync() returns once the pages it found are written, but the file system and the disk below
  // this (virtual) machine go on after it: blocks of removed files go back to the disk as
  // discards (the file system is mounted with "discard"), and the disk still writes out what it
  // was handed. Wait until a tenth of a second passes with no discard completed and nothing in
  // write-back (at most 2 s: other people's removals on a shared disk may never stop), then rest
  // a second per GiB the machine's disks were handed since the last settling (at most 3 s).
  static unsigned long long lastWritten = diskCounts().sectorsWritten;
  unsigned long long discards = diskCounts().discards;
  for (int i = 0; i < 20; ++i) {
    ::usleep(100000);
    const unsigned long long now = diskCounts().discards;
    if (now == discards && pendingWrites().writebackMiB < 16) break;
    discards = now;
  }
  const unsigned long long written = diskCounts().sectorsWritten;
  const double gib = static_cast<double>(written - std::min(written, lastWritten)) * 512 / (1 << 30);
  ::usleep(static_cast<useconds_t>(std::min(3.0, gib) * 1e6));
  lastWritten = diskCounts().sectorsWritten;
}

// Writes every file below `folder` out to the disk (fdatasync of each); false when one could
// not be. Ends, inside the timing, both sides of a comparison that counts until the data is on
// the disk, so that each pays for its own writing out and neither for the other's.
// Every file's writing is started first and waited for after, so that the disk gets them all
// at once, as the kernel's own write-back (and a journal commit) would send them.
inline bool writeOut(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  bool ok = true;
  // Each file's writing started, then each waited for; one descriptor open at a time, since a
  // folder may hold more files than the process may keep open.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    files.push_back(it->path());
  }
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) ok = false;
    if (fd >= 0) ::close(fd);
  }
  return ok && !ec;
}

// Removes a folder and everything below it, the files from several threads at once. On a file
// system mounted with "discard" (and no journal) each removed file whose blocks were written
// waits for the disk to discard them, after its folder is let go: one after another, the tens
// of thousands of files a round leaves took minutes of a shared machine.
// The files go as they are found, a bounded number of names waiting, so that the clean-up of a
// large tree does not weigh on the heap a benchmark measures.
inline void removeTree(const std::filesystem::path& folder) {
  constexpr size_t kWaiting = 256;
  std::mutex mutex;
  std::condition_variable found, taken;
  std::deque<std::string> waiting;
  bool walked = false;
  auto remover = [&] {
    for (;;) {
      std::string file;
      {
        std::unique_lock lock(mutex);
        found.wait(lock, [&] { return !waiting.empty() || walked; });
        if (waiting.empty()) return;
        file = std::move(waiting.front());
        waiting.pop_front();
      }
      taken.notify_one();
      ::unlink(file.c_str());
    }
  };
  std::vector<std::thread> removers;
  for (int t = 0; t < 8; ++t) removers.emplace_back(remover);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    {
      std::unique_lock lock(mutex);
      taken.wait(lock, [&] { return waiting.size() < kWaiting; });
      waiting.push_back(it->path().native());
    }
    found.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    walked = true;
  }
  found.notify_all();
  for (auto& t : removers) t.join();
  std::filesystem::remove_all(folder, ec);
}

// A span of the run a profiler samples: with TAVIK_BENCH_PERF_CTL=<control fifo>:<ack fifo>
// and TAVIK_BENCH_PERF_SPAN=<name>, the spans of that name are the only ones `perf record -D -1
// --control fifo:<control fifo>,<ack fifo>` samples (its "enable" and "disable" are acknowledged
// before the span goes on). Without them it does nothing.
class ProfiledSpan {
 public:
  explicit ProfiledSpan(const char* name) {
    const char* span = std::getenv("TAVIK_BENCH_PERF_SPAN");
    const char* ctl = std::getenv("TAVIK_BENCH_PERF_CTL");
    if (!span || !ctl || std::string(span) != name) return;
    const std::string fifos(ctl);
    const size_t colon = fifos.find(':');
    if (colon == std::string::npos) return;
    ctl_ = ::open(fifos.substr(0, colon).c_str(), O_WRONLY | O_CLOEXEC);
    ack_ = ::open(fifos.substr(colon + 1).c_str(), O_RDONLY | O_CLOEXEC);
    command("enable\n");
  }
  ~ProfiledSpan() {
    command("disable\n");
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
  }
  ProfiledSpan(const ProfiledSpan&) = delete;
  ProfiledSpan& operator=(const ProfiledSpan&) = delete;

 private:
  void command(const char* what) {
    if (ctl_ < 0 || ack_ < 0) return;
    if (::write(ctl_, what, std::char_traits<char>::length(what)) < 0) return;
    char reply[16];
    (void)::read(ack_, reply, sizeof reply);
  }
  int ctl_ = -1;
  int ack_ = -1;
};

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

namespace benchenv {

// Busy loops beside a benchmark's rounds, as other work on a user's machine: TAVIK_BENCH_BUSY=<n>
// starts n processes that only spin, each bounded (it ends by itself after an hour, and when
// this process dies), and stops them when this object goes. Without the variable, none.
class BusyLoops {
 public:
  BusyLoops() {
    const long n = sized("TAVIK_BENCH_BUSY", 0, 0);
    for (long i = 0; i < std::min<long>(n, 64); ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(3600);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  size_t count() const { return pids_.size(); }
  // "beside 4 busy loops" or "" for the verdict lines.
  std::string beside() const { return pids_.empty() ? "" : " beside " + std::to_string(pids_.size()) + " busy loops"; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace benchenv
