#include "app/AppNotifications.h"

#include <mutex>

namespace VLNotify {

namespace {
std::mutex g_mutex;
std::function<bool(const Value&)>& connectingRemoveTest() {
  static std::function<bool(const Value&)> t;
  return t;
}
}  // namespace

Token observe(const std::string& name, std::function<void(const Note&)> handler) {
  return std::make_shared<platform::ObserverToken>(
      platform::NotificationCenter::defaultCenter().addObserver(name, std::move(handler)));
}

void post(const std::string& name, Value object, UserInfo userInfo) {
  platform::NotificationCenter::defaultCenter().post(name, std::move(object), std::move(userInfo));
}

void setConnectingRemoveTest(std::function<bool(const Value&)> test) {
  std::lock_guard<std::mutex> lock(g_mutex);
  connectingRemoveTest() = std::move(test);
}

bool objectIsNoneOrConnectingRemove(const Value& object) {
  if (object.empty()) return true;
  std::function<bool(const Value&)> test;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    test = connectingRemoveTest();
  }
  return test ? test(object) : true;
}

}  // namespace VLNotify
