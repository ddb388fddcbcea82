/*
 * Counts modal sessions in one atomic and holds delayed blocks back by polling it.
 */
#include "platform/modal_depth.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> gDepth{0};
constexpr auto kRecheck = std::chrono::milliseconds(20);

void runWhenFree(Block block) {
  if (gDepth.load() > 0) {
    // Tries again every 20 ms until the count is zero.
    mainQueue()->after(kRecheck, [block = std::move(block)]() mutable { runWhenFree(std::move(block)); });
    return;
  }
  block();
}
}  // namespace

int modalDepth() { return gDepth.load(); }
void enterModalSession() { ++gDepth; }
void leaveModalSession() {
  int d = gDepth.load();
  // A failed exchange reloads d; at zero the loop ends, so the count never goes negative.
  while (d > 0 && !gDepth.compare_exchange_weak(d, d - 1)) {
  }
}

void afterOutsideModal(Duration delay, Block block) {
  mainQueue()->after(delay, [block = std::move(block)]() mutable { runWhenFree(std::move(block)); });
}

}  // namespace platform
