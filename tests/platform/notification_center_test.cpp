/*
 * Checks a notification centre through its public calls. Observers are registered under a name
 * and, if wanted, a sender; a post runs the matching handlers on the posting thread before it
 * returns, and the token from addObserver keeps the registration alive. Later cases change the
 * observers during a post or remove one whose handler is running on another thread. The Value
 * cases cover the wrapper that carries a notification's object and its user info.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {
// A bound for failures: a signalled wait returns at once, so a passing run does not spend this
// time.
constexpr auto kHang = 20s;
struct Device {
  bool removed = false;
};
}  // namespace

TEST(NotificationCenterTest, PostDeliversSynchronouslyWithObjectAndUserInfo) {
  auto center = NotificationCenter::create();
  auto device = std::make_shared<Device>();
  std::vector<std::string> seen;
  std::thread::id handlerThread;
  // The token has to be kept: once it is destroyed, the handler is no longer registered.
  auto token = center->addObserver("DEVICE_PULLOUT_NOTIFICATION", [&](const Notification& n) {
    handlerThread = std::this_thread::get_id();
    seen.push_back(n.name);
    auto d = n.object.shared<Device>();
    // A failed ASSERT here leaves the handler, not the test; the check on `seen` below still runs.
    ASSERT_TRUE(d);
    EXPECT_EQ(d.get(), device.get());
    EXPECT_EQ(n.info("count").toInt(), 3);
    EXPECT_EQ(n.info("path").toString(), "/sdcard/DCIM");
    // A key that was not posted gives an empty Value, not an error.
    EXPECT_TRUE(n.info("missing").empty());
  });
  center->post("DEVICE_PULLOUT_NOTIFICATION", device, {{"count", 3}, {"path", "/sdcard/DCIM"}});
  center->post("OTHER_NOTIFICATION");
  EXPECT_EQ(seen, (std::vector<std::string>{"DEVICE_PULLOUT_NOTIFICATION"}));
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(NotificationCenterTest, SenderFilterAndAllNames) {
  auto center = NotificationCenter::create();
  auto a = std::make_shared<Device>();
  auto b = std::make_shared<Device>();
  int fromA = 0;
  int any = 0;
  // The filter is a raw pointer while the posts carry a shared_ptr; the two match by address.
  auto t1 = center->addObserver("X", [&](const Notification&) { ++fromA; }, a.get());
  auto t2 = center->addObserver("", [&](const Notification&) { ++any; });
  center->post("X", a);
  center->post("X", b);
  center->post("X");
  center->post("Y", a);
  // The first post alone has both name X and sender a. The empty name matches all four posts,
  // including the one without a sender.
  EXPECT_EQ(fromA, 1);
  EXPECT_EQ(any, 4);
}

TEST(NotificationCenterTest, TokenRemovesItsObserver) {
  auto center = NotificationCenter::create();
  int calls = 0;
  {
    auto token = center->addObserver("N", [&](const Notification&) { ++calls; });
    // The registration moves along: one observer remains, and it goes with `moved` at the end of
    // the block.
    ObserverToken moved = std::move(token);
    EXPECT_FALSE(token.active());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_TRUE(moved.active());
    center->post("N");
    EXPECT_EQ(center->observerCount(), 1u);
  }
  center->post("N");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center->observerCount(), 0u);

  // A token may outlive its centre.
  ObserverToken late;
  {
    auto gone = NotificationCenter::create();
    late = gone->addObserver("N", [](const Notification&) {});
  }
  // Removing after the centre is gone has to be harmless and still leave the token inactive.
  late.remove();
  EXPECT_FALSE(late.active());
}

TEST(NotificationCenterTest, ObserversChangeWhilePostRuns) {
  auto center = NotificationCenter::create();
  std::vector<std::string> calls;
  ObserverToken self, later, added;
  self = center->addObserver("N", [&](const Notification&) {
    calls.push_back("self");
    self.remove();   // the running observer removes itself
    later.remove();  // and one that has not been called yet
    added = center->addObserver("N", [&](const Notification&) { calls.push_back("added"); });
  });
  later = center->addObserver("N", [&](const Notification&) { calls.push_back("later"); });
  auto stays = center->addObserver("N", [&](const Notification&) { calls.push_back("stays"); });
  // In this post `later` is skipped although it was registered when the post began, and `added`
  // has to wait for the next one. The second post then calls the remaining two in the order of
  // registration.
  center->post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "stays"}));
  calls.clear();
  center->post("N");
  EXPECT_EQ(calls, (std::vector<std::string>{"stays", "added"}));
}

TEST(NotificationCenterTest, RemovalWaitsForACallOnAnotherThread) {
  auto center = NotificationCenter::create();
  Semaphore entered, release;
  auto token = center->addObserver("N", [&](const Notification&) {
    entered.signal();
    release.wait();
  });
  std::thread poster([&] { center->post("N"); });
  ASSERT_TRUE(entered.waitFor(kHang));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    token.remove();
    removed = true;
  });
  // Gives the remover time to reach remove(). A slow start cannot fail the check, because
  // `removed` stays false until the handler is released.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed.load());
  // Has to come before the joins: the remover waits for the handler, and the handler for this
  // signal.
  release.signal();
  remover.join();
  poster.join();
  EXPECT_TRUE(removed.load());
}

TEST(NotificationCenterTest, DefaultCenterIsShared) {
  auto& a = NotificationCenter::defaultCenter();
  auto& b = NotificationCenter::defaultCenter();
  EXPECT_EQ(&a, &b);
  int calls = 0;
  auto token = a.addObserver("platform.test.default", [&](const Notification&) { ++calls; });
  b.post("platform.test.default");
  EXPECT_EQ(calls, 1);
}

TEST(ValueTest, ConversionsAndIdentity) {
  // An empty optional means that the conversion is refused. Text is not parsed, so "0" is neither
  // a number nor a bool, and 2.5 is not cut down to 2.
  struct Case {
    Value value;
    std::optional<std::int64_t> asInt;
    std::optional<bool> asBool;
    std::optional<std::string> asString;
  };
  const std::vector<Case> cases = {
      {Value(7), 7, true, std::nullopt},
      {Value(std::int64_t{-1013}), -1013, true, std::nullopt},
      {Value(0u), 0, false, std::nullopt},
      {Value(true), 1, true, std::nullopt},
      {Value("0"), std::nullopt, std::nullopt, "0"},
      {Value(std::string("abc")), std::nullopt, std::nullopt, "abc"},
      {Value(2.5), std::nullopt, std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].value.toInt(), cases[i].asInt);
    EXPECT_EQ(cases[i].value.toBool(), cases[i].asBool);
    EXPECT_EQ(cases[i].value.toString(), cases[i].asString);
  }
  EXPECT_EQ(Value(2.5).toDouble(), 2.5);
  EXPECT_EQ(Value(3).toDouble(), 3.0);

  auto d = std::make_shared<Device>();
  Value shared(d);
  Value raw(d.get());
  EXPECT_EQ(shared.identity(), d.get());
  EXPECT_EQ(raw.identity(), d.get());
  EXPECT_EQ(Value(5).identity(), nullptr);
  EXPECT_EQ(shared.shared<Device>(), d);
  EXPECT_EQ(*raw.get<Device*>(), d.get());
  // Asking for a type that is not held gives a null pointer.
  EXPECT_EQ(shared.get<int>(), nullptr);
}

TEST(NotificationCenterTest, RemovalOnTheMainThreadServesAHandlerWaitingForMain) {
  auto center = NotificationCenter::create();
  Semaphore entered;
  bool ranOnMain = false;
  // The handler runs on the poster's thread and needs the main thread, which is by then inside
  // remove() waiting for the handler. Both get on because the removal serves the main queue while
  // it waits.
  auto token = center->addObserver("N", [&](const Notification&) {
    entered.signal();
    mainQueue()->sync([&] { ranOnMain = isMainThread(); });
  });
  std::thread poster([&] { center->post("N"); });
  ASSERT_TRUE(entered.waitFor(kHang));
  token.remove();  // must not deadlock with the handler's sync onto the main queue
  poster.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(ValueTest, TextIsCopied) {
  char buffer[] = "abc";
  // Built from a char array that is changed afterwards, so a Value that kept the pointer would
  // read "xbc".
  Value v(buffer);
  buffer[0] = 'x';
  EXPECT_EQ(v.toString(), "abc");
  EXPECT_EQ(Value(std::string_view("def")).toString(), "def");
}
