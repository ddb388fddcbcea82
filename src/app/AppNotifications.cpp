/*
 * Ties each registration with the default notification centre to a reference-counted token, whose
 * last release unregisters the handler. Main-thread delivery adds a shared flag, which blocks
 * waiting on the main queue check before they call the handler. Separately, a replaceable
 * predicate behind a mutex answers questions about a notification's object.
 */
#include "app/AppNotifications.h"

#include <atomic>
#include <mutex>

#include "platform/dispatch.h"

namespace VLNotify {

namespace {
std::mutex g_mutex;
std::function<bool(const Value&)>& connectingRemoveTest() {
  static auto* t = new std::function<bool(const Value&)>();  // lives until the process ends
  return *t;
}
}  // namespace

namespace {
struct Observation {
  platform::ObserverToken token;
  // Allocated apart from the observation, since a queued block may outlive it and still has to
  // read the flag.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~Observation() {
    alive->store(false);
    token.remove();
  }
};
}  // namespace

Token observe(const std::string& name, std::function<void(const Note&)> handler) {
  auto observation = std::make_shared<Observation>();
  observation->token = platform::NotificationCenter::defaultCenter().addObserver(name, std::move(handler));
  return observation;
}

Token observeOnMain(const std::string& name, std::function<void(const Note&)> handler) {
  auto observation = std::make_shared<Observation>();
  auto alive = observation->alive;
  auto shared = std::make_shared<std::function<void(const Note&)>>(std::move(handler));
  observation->token = platform::NotificationCenter::defaultCenter().addObserver(
      name, [alive, shared](const Note& note) {
        if (platform::isMainThread()) {
          (*shared)(note);
          return;
        }
        platform::mainQueue()->async([alive, shared, note]() {
          if (alive->load()) (*shared)(note);
        });
      });
  return observation;
}

void post(const std::string& name, Value object, UserInfo userInfo) {
  platform::NotificationCenter::defaultCenter().post(name, std::move(object), std::move(userInfo));
}

void setConnectingRemoveTest(std::function<bool(const Value&)> test) {
  std::lock_guard<std::mutex> lock(g_mutex);
  connectingRemoveTest() = std::move(test);
}

bool objectIsNoneOrConnectingRemove(const Value& object) {
  // An empty object answers true without asking the installed test.
  if (object.empty()) return true;
  std::function<bool(const Value&)> test;
  {
    // Copied under the lock but called after its release, so a test that itself calls
    // setConnectingRemoveTest does not deadlock.
    std::lock_guard<std::mutex> lock(g_mutex);
    test = connectingRemoveTest();
  }
  return test ? test(object) : true;
}

}  // namespace VLNotify
