/*
 * Converts dynamically typed values and delivers notifications to a list of observers. Posting
 * gathers the matching entries under the centre's mutex, releases it, then calls them one by one.
 * Each entry has its own mutex, which guards whether it is removed and which threads are inside
 * its handler. Removing a token takes the entry off the list and then retires it. Handlers run
 * with neither mutex held, so they may post, add and remove.
 */
#include "platform/notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/dispatch.h"

namespace platform {

// --- Value --------------------------------------------------------------------------------------

namespace {
// The fold tests the stored type against Ts in turn and stops at the first exact match: a stored
// char 'A' gives 65, a stored double gives nothing.
template <typename... Ts>
std::optional<std::int64_t> intOf(const std::any& v) {
  std::optional<std::int64_t> out;
  (void)((v.type() == typeid(Ts) ? (out = static_cast<std::int64_t>(std::any_cast<Ts>(v)), true) : false) || ...);
  return out;
}
template <typename... Ts>
std::optional<double> doubleOf(const std::any& v) {
  std::optional<double> out;
  (void)((v.type() == typeid(Ts) ? (out = static_cast<double>(std::any_cast<Ts>(v)), true) : false) || ...);
  return out;
}
}  // namespace

std::optional<std::int64_t> Value::toInt() const {
  return intOf<int, long, long long, unsigned, unsigned long, unsigned long long, short, unsigned short,
               signed char, unsigned char, char, bool>(value_);
}

std::optional<double> Value::toDouble() const {
  if (auto d = doubleOf<double, float, long double>(value_)) return d;
  // Integers and bools land here, so a stored true gives 1.0.
  if (auto i = toInt()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> Value::toBool() const {
  if (auto b = get<bool>()) return *b;
  if (auto i = toInt()) return *i != 0;
  return std::nullopt;
}

std::optional<std::string> Value::toString() const {
  if (auto s = get<std::string>()) return *s;
  return std::nullopt;
}

const Value& Notification::info(const std::string& key) const {
  // Static, so the returned reference stays valid after the call.
  static const Value kEmpty;
  auto it = userInfo.find(key);
  return it == userInfo.end() ? kEmpty : it->second;
}

// --- Observers ----------------------------------------------------------------------------------

struct ObserverToken::Entry {
  std::string name;
  // Compared as an address, never dereferenced.
  const void* sender = nullptr;
  NotificationCenter::Handler handler;

  std::mutex mutex;
  std::condition_variable cv;
  bool removed = false;
  std::vector<std::thread::id> runners;  // threads calling the handler now

  void call(const Notification& n) {
    const auto me = std::this_thread::get_id();
    {
      // The check and the registration share one lock: either retire() sees this thread and can
      // wait for it, or this call sees removed and skips the handler.
      std::lock_guard lock(mutex);
      if (removed) return;
      runners.push_back(me);
    }
    handler(n);
    {
      std::lock_guard lock(mutex);
      // Erases one occurrence only: a handler that posts to itself lists its thread twice, and the
      // inner return must leave the outer call registered.
      runners.erase(std::find(runners.begin(), runners.end(), me));
    }
    cv.notify_all();
  }

  // Stops further calls and waits for calls on other threads to return.
  void retire() {
    // Declared outside the locked block, so the captures are destroyed after the mutex is
    // released.
    NotificationCenter::Handler dropped;
    {
      std::unique_lock lock(mutex);
      // Set before waiting, so no new runner can join meanwhile.
      removed = true;
      waitForOtherRunners(lock, cv, runners);
      // Nobody calls the handler any more; release its captures now unless it is the handler
      // that is removing itself.
      if (runners.empty()) dropped = std::move(handler);
    }
  }
};

ObserverToken::ObserverToken(std::weak_ptr<NotificationCenter> center, std::shared_ptr<Entry> entry)
    : center_(std::move(center)), entry_(std::move(entry)) {}

ObserverToken::~ObserverToken() { remove(); }

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : center_(std::move(other.center_)), entry_(std::move(other.entry_)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    remove();
    center_ = std::move(other.center_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ObserverToken::remove() {
  // Emptying the token first makes a repeated remove() do nothing.
  auto entry = std::move(entry_);
  entry_.reset();
  if (!entry) return;
  if (auto center = center_.lock()) {
    center->remove(entry);
  } else {
    // With the centre gone there is no list to leave, but calls must still be stopped and the
    // handler released.
    entry->retire();
  }
  center_.reset();
}

bool ObserverToken::active() const { return entry_ != nullptr; }

// --- NotificationCenter -------------------------------------------------------------------------

struct NotificationCenter::Impl {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<ObserverToken::Entry>> entries;
};

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<NotificationCenter> NotificationCenter::create() {
  return std::shared_ptr<NotificationCenter>(new NotificationCenter());
}

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still be removed while the process exits.
  static auto* center = new std::shared_ptr<NotificationCenter>(create());
  return **center;
}

ObserverToken NotificationCenter::addObserver(const std::string& name, Handler handler, const void* sender) {
  // Calling an empty std::function would throw, so none is listed; the returned token is inactive.
  if (!handler) return {};
  auto entry = std::make_shared<ObserverToken::Entry>();
  entry->name = name;
  entry->sender = sender;
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.push_back(entry);
  }
  return ObserverToken(weak_from_this(), std::move(entry));
}

void NotificationCenter::remove(const std::shared_ptr<ObserverToken::Entry>& entry) {
  {
    std::lock_guard lock(impl_->mutex);
    auto& v = impl_->entries;
    v.erase(std::remove(v.begin(), v.end(), entry), v.end());
  }
  // Runs after the list's lock is released: it may wait for a handler that itself needs that lock
  // to post or add.
  entry->retire();
}

void NotificationCenter::post(const std::string& name, Value object, UserInfo userInfo) {
  post(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  // Shared pointers keep these entries alive if a handler removes them during the loop; call()
  // then skips them.
  std::vector<std::shared_ptr<ObserverToken::Entry>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& e : impl_->entries) {
      if (!e->name.empty() && e->name != notification.name) continue;
      if (e->sender && e->sender != notification.object.identity()) continue;
      targets.push_back(e);
    }
  }
  for (const auto& e : targets) e->call(notification);
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace platform
