#pragma once
// The loading overlay a page covers itself with while it waits for the phone: a translucent
// white cover with a frame animation and a line of text that swallows mouse and key input.
// Showing it posts "controlStateChanged" no, hiding it posts yes; it gives up by itself after
// about a minute (601 ticks of 0.1 s, counted in single precision).

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

// A view that takes every mouse and key event and passes none on.
class VLLoadingView : public QWidget {
  Q_OBJECT
 public:
  explicit VLLoadingView(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}
  void mouseDoubleClickEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent*) override {}
  void keyReleaseEvent(QKeyEvent*) override {}
  void wheelEvent(QWheelEvent*) override {}
  void paintEvent(QPaintEvent* event) override;
};

class VLLoadingViewController : public QObject {
  Q_OBJECT
 public:
  VLLoadingViewController();
  ~VLLoadingViewController() override;

  VLLoadingView* view() const { return view_; }
  QString prompt;
  std::function<void(bool)> callBack;
  float loadingTimes() const { return loadingTimes_; }
  long long imageCount() const { return imageCount_; }
  QString loadingText() const { return text_->text(); }
  bool isTimerRunning() const { return timer_.isActive(); }

  void showLoading(QWidget* parent);
  void hiddenLoading();
  // One animation tick.
  void loadingStart();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  QPointer<VLLoadingView> view_;  // a child of the page it covers: may go with that page first
  QLabel* image_ = nullptr;
  QLabel* text_ = nullptr;
  QTimer timer_;
  float loadingTimes_ = 0;
  long long imageCount_ = 0;
};
