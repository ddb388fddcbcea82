// Sockets closed at the end of a test finish closing on the platform's I/O threads, which are
// never joined. Give them a moment before the process destroys its static objects, so no
// closing socket touches one that is already gone.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class ExitGrace : public ::testing::Environment {
 public:
  void TearDown() override { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

[[maybe_unused]] ::testing::Environment* const kExitGrace = ::testing::AddGlobalTestEnvironment(new ExitGrace);

}  // namespace
