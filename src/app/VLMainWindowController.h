#pragma once
// The one main window. It shows one page at a time (the connection pages or the main page of
// a connected phone), sets the window's size limits for each kind of page, runs other windows
// as sheets on itself or as modal windows, goes back to the USB connect page when the phone
// is pulled out, and quits the application when it is closed.

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <optional>

#include "app/VLViewController.h"

// No limit on a window dimension.
inline constexpr int kVLNoSizeLimit = QWIDGETSIZE_MAX;

// The size limits a page change sets: only the values given change.
struct VLWindowSizes {
  std::optional<QSize> maximum;
  std::optional<QSize> minimum;
  std::optional<QSize> content;
  std::optional<bool> zoomEnabled;
};

// Connection pages: 1046 x 647 (1060 x 647 with the minimum fixed too in right-to-left
// languages), or only the maximum lifted when the previous page was as wide as the screen.
// The main page: maximum one point short of the screen in each direction, zoom enabled.
VLWindowSizes VLWindowSizesForPage(VLPageKind kind, int previousWidth, QSize screen, bool rightToLeft);

class VLMainWindowController : public QMainWindow {
  Q_OBJECT
 public:
  explicit VLMainWindowController(QWidget* parent = nullptr);
  ~VLMainWindowController() override;

  VLViewController* currentViewController() const { return current_; }
  VLViewController* usbConnectViewController() const { return usbConnect_; }
  QLabel* titleTextField() const { return titleLabel_; }
  QToolBar* toolbar() const { return toolbar_; }
  QToolButton* backButton() const { return backButton_; }

  void showUsbConnectView();
  void showViewController(VLViewController* page);
  void setCurrentViewController(VLViewController* page);
  // Removes a page from the window (the window no longer holds it).
  void removeSubview(VLViewController* page);

  void showSheetWindowController(QWidget* window);
  void disMissSheetWindowController(QWidget* window);
  // Runs a modal loop for the window; returns when the loop is stopped.
  int showModalWindowController(QWidget* window);
  // Stops the running modal loop, whatever window is given.
  void disModalWindowController(QWidget* window);

  // "DEVICE_PULLOUT_NOTIFICATION": acts only when the notification has no device or the
  // device's connectingRemove flag is set.
  void devicePullOut(bool noDeviceOrConnectingRemove);

  // The window's zoom (maximise) button.
  bool isZoomEnabled() const;

  // The screen size the size limits use (the primary screen; tests may set one).
  static void setScreenSizeForTesting(std::optional<QSize> size);
  static QSize screenSize();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void setZoomEnabled(bool enabled);
  void centreOnScreen();
  // The size limits and size of a page of that kind, with the toolbar's present height.
  void applyPageSizes(VLPageKind kind, int previousWidth);
  int toolbarHeight() const;

  QStackedWidget* stack_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QToolButton* backButton_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  QPointer<VLViewController> current_;
  QPointer<VLViewController> usbConnect_;
  std::shared_ptr<void> pullOutObserver_;
  // What the last page's sizes were taken with.
  VLPageKind sizedKind_ = VLPageKind::Other;
  int sizedPreviousWidth_ = 0;
  int sizedChrome_ = 0;
};

// The back button of the main window's toolbar.
class VLToolbarManager {
 public:
  static QToolButton* backButton();
  static void hideBackButton();
  static void bindBackButtonWithSelector(std::function<void()> action, QObject* target);
};
