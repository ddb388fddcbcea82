// Phone service protocol benchmarks. Each reports a ratio measured in the same run:
// - request round trips per second on one socket against the pool of five;
// - reassembling one large answer (100,000 file entries) against parsing the same bytes unframed;
// - stream pull throughput against a raw loopback copy plus the AES cost of the same bytes.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/DeviceAuth.h"
#include "protocol/frame/FrameCodec.h"
#include "protocol/request/ProtoBufImpl.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/VerifyCode.h"
#include "protocol/stream/StreamManager.h"
#include "support/FakePhone.h"
#include "support/TestKeys.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// Runs n requests with at most `inFlight` outstanding; returns the elapsed time.
Clock::duration runRequests(int n, int inFlight) {
  std::mutex m;
  std::condition_variable cv;
  int outstanding = 0;
  int done = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return outstanding < inFlight; });
      ++outstanding;
    }
    ProtoBufImpl::sharedInstance().checkBackupServiceIsRunningRequest([&](bool) {
      std::lock_guard<std::mutex> lock(m);
      --outstanding;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done == n; });
  return Clock::now() - start;
}

void BM_RequestRoundTrips(benchmark::State& state) {
  Session session;
  runRequests(20, 5);  // open the five sockets first
  double one = 0, pool = 0;
  const int n = 200;
  for (auto _ : state) {
    one += seconds(runRequests(n, 1));
    pool += seconds(runRequests(n, 5));
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["one_socket_per_s"] = n * iters / one;
  state.counters["pool_of_five_per_s"] = n * iters / pool;
  state.counters["pool_over_one_ratio"] = one / pool;
}
BENCHMARK(BM_RequestRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LargeAnswerReassembly(benchmark::State& state) {
  message::FileInfoReponse answer;
  for (int i = 0; i < 100000; ++i) {
    auto* f = answer.add_file_infos();
    f->set_file_name("IMG_" + std::to_string(i) + ".jpg");
    f->set_path("/storage/emulated/0/DCIM/Camera/IMG_" + std::to_string(i) + ".jpg");
    f->set_size(1000000 + i);
    f->set_last_modifiled(1700000000000LL + i);
  }
  const std::string payload = answer.SerializeAsString();
  ProBufMsg m;
  m.msgID = 552;
  m.flag = 0;
  m.pdata.assign(payload.begin(), payload.end());
  const auto wire = frame::encodePhoneFrame(m);
  double framed = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    frame::FrameSplitter split(frame::Direction::PhoneToComputer);
    std::vector<uint8_t> one;
    for (size_t off = 0; off < wire.size(); off += 65536) {
      split.append(wire.data() + off, std::min<size_t>(65536, wire.size() - off));
      if (split.next(one) == frame::SplitStatus::Frame) break;
    }
    ProBufMsg got;
    frame::decodePhoneFrame(one.data(), one.size(), got);
    message::FileInfoReponse parsed;
    parsed.ParseFromArray(got.pdata.data(), static_cast<int>(got.pdata.size()));
    benchmark::DoNotOptimize(parsed.file_infos_size());
    framed += seconds(Clock::now() - t0);
    t0 = Clock::now();
    message::FileInfoReponse direct;
    direct.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    benchmark::DoNotOptimize(direct.file_infos_size());
    plain += seconds(Clock::now() - t0);
  }
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.counters["framed_over_plain_ratio"] = framed / plain;
}
BENCHMARK(BM_LargeAnswerReassembly)->Unit(benchmark::kMillisecond)->Iterations(5);

double rawLoopbackPlusAes(const std::vector<uint8_t>& data) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const auto t0 = Clock::now();
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fds[0], data.data() + off, std::min<size_t>(65536, data.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> got(data.size());
  size_t off = 0;
  while (off < got.size()) {
    const ssize_t n = ::read(fds[1], got.data() + off, got.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  auto ctx = DeviceAuth::sharedInstance().protoAuth();
  uint8_t iv[16] = {};
  for (size_t b = 0; b < got.size(); b += 65536) {
    uint8_t copy[16];
    std::memcpy(copy, iv, 16);
    const auto n = static_cast<int32_t>(std::min<size_t>(65536, got.size() - b));
    SecAuth::sharedInstance().enDecrypStreamData(ctx.get(), got.data() + b, n, n, copy, 0);
  }
  return seconds(Clock::now() - t0);
}

void BM_StreamPull(benchmark::State& state) {
  Session session;
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tavik_bench_stream_" + std::to_string(::getpid()));
  fs::create_directories(root / "phone");
  const size_t size = 16u << 20;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31);
  std::ofstream(root / "phone" / "big.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                                    static_cast<std::streamsize>(size));
  FakePhone::StreamConfig cfg;
  cfg.phoneRoot = (root / "phone").string();
  session.phone->setStreamConfig(cfg);
  double pull = 0, raw = 0;
  for (auto _ : state) {
    auto sm = StreamManager::create();
    const auto t0 = Clock::now();
    sm->pullFileUseStreamFrom("big.bin", (root / "out.bin").string(), nullptr);
    pull += seconds(Clock::now() - t0);
    raw += rawLoopbackPlusAes(data);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["pull_MiB_per_s"] = 16 * iters / pull;
  state.counters["raw_copy_plus_aes_MiB_per_s"] = 16 * iters / raw;
  state.counters["pull_over_raw_time_ratio"] = pull / raw;
  fs::remove_all(root);
}
BENCHMARK(BM_StreamPull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
