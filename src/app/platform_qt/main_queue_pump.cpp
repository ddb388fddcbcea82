#include "app/platform_qt/main_queue_pump.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <atomic>

#include "platform/dispatch.h"

namespace platform {

namespace {
QPointer<QObject> g_pumpObject;
std::atomic<bool> g_wakePending{false};
}  // namespace

void installQtMainQueuePump() {
  if (g_pumpObject || !QCoreApplication::instance()) return;
  g_pumpObject = new QObject(QCoreApplication::instance());
  QPointer<QObject> target = g_pumpObject;
  setMainQueuePump([target]() {
    // One wake-up in flight is enough: the drain runs everything queued before it starts,
    // and a block queued during a drain asks for the next one.
    if (g_wakePending.exchange(true)) return;
    QMetaObject::invokeMethod(
        target.data(),
        []() {
          g_wakePending.store(false);
          drainMainQueue();
        },
        Qt::QueuedConnection);
  });
  // Blocks queued before the pump existed.
  QMetaObject::invokeMethod(g_pumpObject.data(), []() { drainMainQueue(); }, Qt::QueuedConnection);
}

void removeQtMainQueuePump() {
  setMainQueuePump({});
  delete g_pumpObject.data();
}

}  // namespace platform
