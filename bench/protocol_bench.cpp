// Phone service protocol benchmarks. Each case runs its reference in the same run and prints the
// ratio beside its goal:
// - BM_RequestRoundTrips/<in flight>: requests per second on the pool of five request sockets
//   (the phone verifies, deciphers, answers and enciphers each one), with 1, 5 and 50 requests
//   waiting at once, against a bare framed echo over loopback sockets (as many sockets as the
//   pool uses, frames split on both ends, no cipher). Goals: >= 20,000 per second and a ratio to
//   the echo >= 0.5.
// - BM_ChainedRoundTrips/<chains>: the same requests, each sent from the answer block of the one
//   before in its chain, so no application thread waits between two requests of a chain (the
//   caller waits only for the last answer); same echo, same goals. Beside the case above it
//   shows what the wake-up of a waiting application thread costs per request.
// - BM_LargeAnswer: a 100,000-entry folder answer enciphered as the phone sends it, fed to a
//   request socket's receive path in 64 KiB reads and turned into the caller's records (the
//   clock stops when the caller's block holds them), against the bare parse of the same plain
//   bytes (the clock stops when it is parsed); the two alternate and swap order every iteration.
//   Goal: < 2x the bare parse.
// - BM_StreamPull: a file pulled over a stream socket (the phone reads and enciphers it in
//   batches of 64 KiB blocks on several cores, ahead of the socket, as a phone with several
//   cores does, and sends them in order), against one core deciphering the same bytes with
//   AES-256-CFB. Goal: >= 1x. Both sides' ciphers run on this machine's cores, so the pull's
//   ratio falls with the machine's load. TAVIK_BENCH_MIB=<n> picks the file size (64 by default).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "platform/bulk_memory.h"
#include "protocol/DeviceAuth.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "protocol/stream/StreamManager.h"
#include "recorded_answer.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"

namespace {

using Clock = std::chrono::steady_clock;

// The allocator as the app sets it up at start (before any thread).
[[maybe_unused]] const bool kAllocatorConfigured = (platform::configureAllocator(), true);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used by the whole process so far (every thread: ours, the phone's, the echo's).
double processCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void label(benchmark::State& state, const char* what, double ours, const char* refName, double ref, double ratio,
           const char* goalText, bool met) {
  char text[256];
  std::snprintf(text, sizeof text, "%s %.1f vs %s %.1f: ratio %.2f (goal %s) %s", what, ours, refName, ref, ratio,
                goalText, met ? "met" : "NOT MET");
  state.SetLabel(text);
}

struct Session {
  std::unique_ptr<FakePhone> phone;
  Session() {
    testkeys::install();
    phone = std::make_unique<FakePhone>(testkeys::fixed(), "12345678");
    const std::string constant = testkeys::fixed()->verifyCodeConstant;
    const std::string salt = verifycode::makeSalt(constant);
    const std::string proof = verifycode::computeProof("12345678", salt, constant);
    DeviceAuth::sharedInstance().setProofSource([=] { return VerifyCodeProofTexts{salt, proof, "bench"}; });
    phone->setHandler([](int32_t id, const std::string&) -> std::vector<FakePhone::Reply> {
      if (id != 257) return {};
      message::CheckBackupServiceIsRunningResponse r;
      r.set_result(true);
      return {{258, r.SerializeAsString()}};
    });
    ProtoBufImpl::sharedInstance().openFiveSocketWithDevice(std::make_shared<TestDevice>(phone->port()));
    phone->waitFor([] { return ProtoBufImpl::sharedInstance().poolSize() == 1; });
  }
  ~Session() {
    ProtoBufImpl::sharedInstance().closeConnection();
    phone.reset();
  }
};

// Runs n requests with at most `inFlight` outstanding; returns the elapsed time. The caller
// waits as an application thread does; the answer block wakes it after leaving the lock (so
// the woken caller does not block again on the block's lock), and the waiting state is shared
// with the blocks, which may still be leaving when the caller returns.
Clock::duration runRequests(int n, int inFlight) {
  struct Waiting {
    std::mutex m;
    std::condition_variable cv;
    int outstanding = 0;
    int done = 0;
  };
  auto w = std::make_shared<Waiting>();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> lock(w->m);
      w->cv.wait(lock, [&] { return w->outstanding < inFlight; });
      ++w->outstanding;
    }
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([w](bool) {
      {
        std::lock_guard<std::mutex> lock(w->m);
        --w->outstanding;
        ++w->done;
      }
      w->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(w->m);
  w->cv.wait(lock, [&] { return w->done == n; });
  return Clock::now() - start;
}

// Runs n requests in `chains` chains: each request is sent from the answer block of the one
// before in its chain (as an application chains dependent requests); the caller only waits for
// the last answer. Returns the elapsed time.
Clock::duration runChainedRequests(int n, int chains) {
  struct Chain {
    std::mutex m;
    std::condition_variable cv;
    int issued = 0;
    int completed = 0;
    std::function<void()> next;
  };
  auto c = std::make_shared<Chain>();
  std::weak_ptr<Chain> weak = c;
  c->next = [weak, n] {
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([weak, n](bool) {
      auto chain = weak.lock();
      if (!chain) return;
      bool more = false, last = false;
      {
        std::lock_guard<std::mutex> lock(chain->m);
        last = ++chain->completed == n;
        more = chain->issued < n;
        if (more) ++chain->issued;
      }
      if (more) chain->next();
      if (last) chain->cv.notify_all();
    });
  };
  const auto start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(c->m);
    c->issued = std::min(chains, n);
  }
  for (int i = 0; i < std::min(chains, n); ++i) c->next();
  std::unique_lock<std::mutex> lock(c->m);
  c->cv.wait(lock, [&] { return c->completed == n; });
  const auto elapsed = Clock::now() - start;
  c->next = nullptr;
  return elapsed;
}

// The reference: `sockets` loopback connections, each with a client that sends a computer
// frame and waits for the phone frame that echoes it, frames split on both ends; n round trips
// in all. Returns the elapsed time.
Clock::duration bareFramedEcho(int n, int sockets, size_t payload) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, sockets);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::thread> servers;
  for (int i = 0; i < sockets; ++i) {
    servers.emplace_back([ls] {
      int c = ::accept(ls, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      frame::FrameSplitter split(frame::Direction::ComputerToPhone);
      std::vector<uint8_t> buf(65536), got;
      ssize_t k;
      while ((k = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
        split.append(buf.data(), static_cast<size_t>(k));
        while (split.next(got) == frame::SplitStatus::Frame) {
          ProBufMsg in;
          frame::decodeComputerFrame(got.data(), got.size(), in);
          ProBufMsg out;
          out.msgID = in.msgID + 1;
          out.pdata = in.pdata;
          const auto bytes = frame::encodePhoneFrame(out);
          if (::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) break;
        }
      }
      ::close(c);
    });
  }
  std::vector<int> fds(static_cast<size_t>(sockets));
  for (auto& fd : fds) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::atomic<int> left{n};
  const std::string body(payload, 'q');
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < sockets; ++i) {
    clients.emplace_back([&, fd = fds[static_cast<size_t>(i)]] {
      frame::FrameSplitter split(frame::Direction::PhoneToComputer);
      std::vector<uint8_t> buf(65536), got;
      while (left.fetch_sub(1) > 0) {
        ProBufMsg m = frame::makeComputerMessage(257, reinterpret_cast<const uint8_t*>(body.data()), body.size());
        m.flag = 2;
        const auto bytes = frame::encodeComputerFrame(m);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) return;
        bool answered = false;
        while (!answered) {
          const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
          if (k <= 0) return;
          split.append(buf.data(), static_cast<size_t>(k));
          answered = split.next(got) == frame::SplitStatus::Frame;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto elapsed = Clock::now() - start;
  for (int fd : fds) ::close(fd);
  for (auto& t : servers) t.join();
  ::close(ls);
  return elapsed;
}

// Times `run` (n requests, ours) against the echo over as many sockets as requests in flight
// (at most the pool's five), alternately, and labels the case with the rates, ratio and goal.
void roundTripCase(benchmark::State& state, int inFlight, Clock::duration (*run)(int n, int inFlight)) {
  Session session;
  runRequests(50, 5);  // open the five sockets first
  const int n = 4000;
  // The answer is a few bytes; the echo carries a payload of the request's size (both small).
  message::CheckBackupServiceIsRunningRequest probe;
  const size_t payload = std::max<size_t>(16, probe.ByteSizeLong());
  // Beside the rates, the CPU time of each side (both ends of the link run in this process):
  // on a loaded machine it shows the work per round trip, which the rates hide.
  double ours = 0, echo = 0, oursCpu = 0, echoCpu = 0;
  for (auto _ : state) {
    const double c0 = processCpuSeconds();
    const double s = seconds(run(n, inFlight));
    const double c1 = processCpuSeconds();
    state.SetIterationTime(s);
    ours += s;
    echo += seconds(bareFramedEcho(n, std::min(inFlight, 5), payload));
    oursCpu += c1 - c0;
    echoCpu += processCpuSeconds() - c1;
  }
  const double iters = static_cast<double>(state.iterations());
  const double oursRate = n * iters / ours;
  const double echoRate = n * iters / echo;
  state.counters["requests_per_s"] = oursRate;
  state.counters["echo_per_s"] = echoRate;
  state.counters["ratio"] = oursRate / echoRate;
  state.counters["cpu_us_per_request"] = oursCpu / (n * iters) * 1e6;
  state.counters["echo_cpu_us_per_round_trip"] = echoCpu / (n * iters) * 1e6;
  label(state, "requests/s", oursRate, "framed echo/s", echoRate, oursRate / echoRate, ">= 20000/s and ratio >= 0.5",
        oursRate >= 20000 && oursRate / echoRate >= 0.5);
}

void BM_RequestRoundTrips(benchmark::State& state) {
  roundTripCase(state, static_cast<int>(state.range(0)), runRequests);
}

void BM_ChainedRoundTrips(benchmark::State& state) {
  roundTripCase(state, static_cast<int>(state.range(0)), runChainedRequests);
}

BENCHMARK(BM_RequestRoundTrips)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ChainedRoundTrips)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_LargeAnswer(benchmark::State& state) {
  message::FileInfoReponse answer;
  for (int i = 0; i < 100000; ++i) {
    auto* f = answer.add_file_infos();
    f->set_file_name("IMG_" + std::to_string(i) + ".jpg");
    f->set_path("/storage/emulated/0/DCIM/Camera/IMG_" + std::to_string(i) + ".jpg");
    f->set_size(1000000 + i);
    f->set_last_modifiled(1700000000000LL + i);
  }
  const std::string payload = answer.SerializeAsString();
  // The phone enciphers the answer under a session key of its own.
  const auto recorded = benchsupport::RecordedAnswer::of(552, payload);

  // One request socket's receive path serves every iteration, as a pool socket serves one
  // answer after another.
  auto manager = ProtoBufManager::create(recorded.session);
  auto viaSocketPath = [&]() -> double {
    // The clock stops when the caller holds its records (inside its block), as the bare
    // parse's stops when the message is parsed; the records are released after it, as the
    // bare parse's message is.
    size_t records = 0;
    Clock::time_point t1{};
    const auto t0 = Clock::now();
    // The same answer handling as a folder request's.
    auto handlers = ProtoBufImpl::fileListAnswer(
        "/storage/emulated/0/DCIM/Camera", kFileListAll, [&](const FileListResult& answer, int32_t, const ProtoError&) {
          t1 = Clock::now();
          records = answer.list ? answer.list->size() : 0;
        });
    manager->installPending(551, std::move(handlers.block), 0, std::move(handlers.decoder));
    recorded.feed(*manager);
    const double s = seconds(t1 - t0);
    if (records != 100000) state.SkipWithError("the answer did not become 100,000 records");
    return s;
  };
  auto bareParse = [&]() -> double {
    const auto t0 = Clock::now();
    message::FileInfoReponse direct;
    direct.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    benchmark::DoNotOptimize(direct.file_infos_size());
    return seconds(Clock::now() - t0);
  };
  viaSocketPath();  // both warm up once
  bareParse();
  double framed = 0, plain = 0;
  int turn = 0;
  for (auto _ : state) {
    double s = 0;
    if (turn++ % 2 == 0) {
      s = viaSocketPath();
      plain += bareParse();
    } else {
      plain += bareParse();
      s = viaSocketPath();
    }
    framed += s;
    state.SetIterationTime(s);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(payload.size());
  state.counters["socket_to_records_ms"] = framed / iters * 1000;
  state.counters["bare_parse_ms"] = plain / iters * 1000;
  state.counters["ratio"] = framed / plain;
  label(state, "socket to records ms", framed / iters * 1000, "bare parse ms", plain / iters * 1000, framed / plain,
        "< 2x", framed / plain < 2.0);
}
BENCHMARK(BM_LargeAnswer)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

// One core deciphering `data` in 64 KiB blocks, each from the same IV, as a pull must.
double oneCoreCfbDecrypt(std::vector<uint8_t> data, const uint8_t* key) {
  const auto t0 = Clock::now();
  for (size_t b = 0; b < data.size(); b += 65536) {
    uint8_t iv[16] = {};
    const int n = static_cast<int>(std::min<size_t>(65536, data.size() - b));
    int out = 0;
    secprim::aes_cfb128(data.data() + b, n, data.data() + b, &out, key, iv, 32, false);
  }
  benchmark::DoNotOptimize(data.data());
  return seconds(Clock::now() - t0);
}

void BM_StreamPull(benchmark::State& state) {
  Session session;
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tavik_bench_stream_" + std::to_string(::getpid()));
  fs::create_directories(root / "phone");
  const char* mib = std::getenv("TAVIK_BENCH_MIB");
  const size_t size = static_cast<size_t>(mib && std::atol(mib) > 0 ? std::atol(mib) : 64) << 20;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31);
  std::ofstream(root / "phone" / "big.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                                    static_cast<std::streamsize>(size));
  FakePhone::StreamConfig cfg;
  cfg.phoneRoot = (root / "phone").string();
  session.phone->setStreamConfig(cfg);
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  double pull = 0, aes = 0;
  for (auto _ : state) {
    auto sm = StreamManager::create();
    const auto t0 = Clock::now();
    const int rc = sm->pullFileUseStreamFrom("big.bin", (root / "out.bin").string(), nullptr);
    const double s = seconds(Clock::now() - t0);
    if (rc != 0) state.SkipWithError("pull failed");
    state.SetIterationTime(s);
    pull += s;
    aes += oneCoreCfbDecrypt(data, ctx ? ctx->m_aes_key : data.data());
    fs::remove(root / "out.bin");
  }
  const double iters = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(size) / 1e6 * iters;
  state.counters["pull_MBps"] = mb / pull;
  state.counters["one_core_aes_cfb_MBps"] = mb / aes;
  state.counters["ratio"] = aes / pull;
  label(state, "pull MB/s", mb / pull, "one core AES-256-CFB MB/s", mb / aes, aes / pull, ">= 1x", aes / pull >= 1.0);
  fs::remove_all(root);
}
BENCHMARK(BM_StreamPull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
