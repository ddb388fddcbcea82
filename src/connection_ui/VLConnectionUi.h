#pragma once
// Small helpers the connection screens share: localised texts, the hops between the main
// thread and the workers, presenting pages and windows through the application delegate,
// and the one way the screens end the application (always the normal shut-down).

#include <QPointer>
#include <QString>
#include <functional>

#include "platform/dispatch.h"

class VLViewController;
class QWidget;

// The localised text of an IDS_ key (the key itself when no table holds it).
QString VLText(const char* key);

// Runs fn on a worker of the global queue (never on the main thread).
void VLRunInBackground(std::function<void()> fn, int priority = platform::kQueuePriorityDefault);
// Runs fn on the main queue while the object still exists.
template <typename T>
void VLRunOnMain(T* object, std::function<void(T*)> fn) {
  QPointer<T> guard(object);
  platform::mainQueue()->async([guard, fn = std::move(fn)] {
    if (guard) fn(guard.data());
  });
}
// Runs fn on the main queue after `seconds` while the object still exists.
template <typename T>
void VLRunOnMainAfter(T* object, double seconds, std::function<void(T*)> fn) {
  QPointer<T> guard(object);
  platform::mainQueue()->after(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)),
                               [guard, fn = std::move(fn)] {
                                 if (guard) fn(guard.data());
                               });
}

// AppDelegate presentViewController:, persentAsModalViewController:, disMissModal:,
// persentAsSheetViewController:, disMissSheet: (nothing happens without a delegate).
void VLPresentPage(VLViewController* page);
int VLPresentModal(QWidget* window);
void VLDismissModal();
void VLPresentSheet(QWidget* window);
void VLDismissSheet(QWidget* window);
QWidget* VLMainWindow();
VLViewController* VLCurrentPage();
// A page made for one showing (connecting, main, disconnected) leaves the main window and is
// deleted once another page has replaced it.
void VLRetirePageWhenReplaced(VLViewController* page);

// Ends the application through its normal shut-down steps (bridge servers killed, log
// flushed). Tests replace it.
void VLTerminateApplication();
void VLSetTerminateHandlerForTesting(std::function<void()> handler);

// Style sheet pieces shared by the screens.
namespace VLStyle {
inline constexpr const char* kPageBackground = "#ffffff";
inline constexpr const char* kTitleColour = "#1e2128";
inline constexpr const char* kBodyColour = "#5b6170";
inline constexpr const char* kAccent = "#256fff";
QString primaryButton();
QString secondaryButton();
QString linkButton();
}  // namespace VLStyle
