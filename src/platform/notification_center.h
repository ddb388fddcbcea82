#pragma once
// Process-wide notifications.
//
// post() calls every matching observer synchronously on the posting thread, in the order they
// were added. Observers may be added and removed at any time, also from inside a handler while
// a post runs: an observer removed during a post is not called afterwards; one added during a
// post first hears the next post.
//
// addObserver() hands back a token; destroying the token (or calling remove()) removes the
// observer. Removal waits until calls of that observer running on other threads have
// returned, so after it the handler's captures may be destroyed safely. On the main thread it
// keeps draining the main queue while it waits, so a handler that waits for the main queue
// does not deadlock.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace platform {

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// A small dynamically typed value: a notification's object or a user-info entry. Holds any
// copyable value; text given as const char* is stored as std::string. A pointer or a
// shared_ptr also gives the value an identity (the address it points to), by which observers
// can pick the notifications of one sender.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Value(const char* text) : value_(std::string(text ? text : "")) {}  // NOLINT
  Value(char* text) : Value(static_cast<const char*>(text)) {}          // NOLINT
  Value(std::string_view text) : value_(std::string(text)) {}          // NOLINT
  template <typename T>
  Value(std::shared_ptr<T> p) : value_(p), identity_(p.get()) {}  // NOLINT
  template <typename T>
  Value(T* p) : value_(p), identity_(p) {}  // NOLINT
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same_v<D, Value> && !std::is_pointer_v<D> &&
                                        !std::is_same_v<D, std::nullptr_t> &&
                                        !std::is_same_v<D, std::string_view> &&
                                        !detail::IsSharedPtr<D>::value>>
  Value(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT

  bool empty() const { return !value_.has_value(); }
  explicit operator bool() const { return !empty(); }
  const std::type_info& type() const { return value_.type(); }
  // The address a pointer or shared_ptr value points to; null otherwise.
  const void* identity() const { return identity_; }
  const std::any& any() const { return value_; }

  // The stored value when it is exactly a T, else null.
  template <typename T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }
  // The stored shared_ptr<T>, else null.
  template <typename T>
  std::shared_ptr<T> shared() const {
    auto p = std::any_cast<std::shared_ptr<T>>(&value_);
    return p ? *p : nullptr;
  }

  // Any stored integer type or bool.
  std::optional<std::int64_t> toInt() const;
  // Any stored arithmetic type.
  std::optional<double> toDouble() const;
  // A stored bool, or an integer (non-zero is true).
  std::optional<bool> toBool() const;
  // A stored std::string.
  std::optional<std::string> toString() const;

 private:
  std::any value_;
  const void* identity_ = nullptr;
};

using UserInfo = std::map<std::string, Value>;

struct Notification {
  std::string name;
  Value object;
  UserInfo userInfo;

  // The user-info entry, or an empty value.
  const Value& info(const std::string& key) const;
};

class NotificationCenter;

// Removes its observer when destroyed. Move-only; an empty token does nothing.
class ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken();
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  void remove();
  bool active() const;

  struct Entry;  // internal

 private:
  friend class NotificationCenter;
  ObserverToken(std::weak_ptr<NotificationCenter> center, std::shared_ptr<Entry> entry);
  std::weak_ptr<NotificationCenter> center_;
  std::shared_ptr<Entry> entry_;
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
 public:
  using Handler = std::function<void(const Notification&)>;

  static std::shared_ptr<NotificationCenter> create();
  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  // Observes notifications named name (every name when empty); with a sender, only those whose
  // object has that identity (see Value::identity()).
  [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler,
                                          const void* sender = nullptr);

  void post(const std::string& name, Value object = {}, UserInfo userInfo = {});
  void post(const Notification& notification);

  std::size_t observerCount() const;

  struct Impl;  // internal

 private:
  friend class ObserverToken;
  NotificationCenter();
  void remove(const std::shared_ptr<ObserverToken::Entry>& entry);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
