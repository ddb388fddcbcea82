/*
 * Runs a loading overlay: showLoading lays it over a parent and starts the timer, and each tick
 * lets loadingStart set the next frame. hiddenLoading stops the timer and calls callBack but does
 * not hide view_ itself. The two post kControlStateChanged with false and true, so each start
 * needs its end.
 */
#include "app/VLLoadingViewController.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Utils/VLLog.h"
#include "app/AppNotifications.h"
#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"

VLLoadingView::VLLoadingView(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Mouse events the overlay does not handle stop here instead of passing to the parent beneath.
  setAttribute(Qt::WA_NoMousePropagation);
}

void VLLoadingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgbF(1, 1, 1, 0.75f));
}

VLLoadingViewController::VLLoadingViewController() {
  view_ = new VLLoadingView();
  view_->setObjectName("VLLoadingViewController");
  auto* layout = new QVBoxLayout(view_);
  layout->addStretch(1);
  image_ = new QLabel(view_);
  image_->setAlignment(Qt::AlignCenter);
  image_->setPixmap(QPixmap::fromImage(VLImageNamed("icon_loading_00000")));
  text_ = new QLabel(view_);
  text_->setAlignment(Qt::AlignCenter);
  text_->setStyleSheet("color:rgba(0,0,0,0.6);font-size:13px;");
  layout->addWidget(image_);
  layout->addSpacing(10);
  layout->addWidget(text_);
  layout->addStretch(1);
  text_->setVisible(true);
  loadingTimes_ = 0;
  timer_.setInterval(100);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &VLLoadingViewController::loadingStart);
}

VLLoadingViewController::~VLLoadingViewController() {
  timer_.stop();
  // A view with a parent is deleted by that parent.
  if (view_ && !view_->parent()) delete view_;
}

bool VLLoadingViewController::eventFilter(QObject* watched, QEvent* event) {
  // Only the present parent counts; an earlier one may still have this filter installed.
  if (view_ && watched == view_->parentWidget() && event->type() == QEvent::Resize)
    view_->setGeometry(view_->parentWidget()->rect());
  return QObject::eventFilter(watched, event);
}

void VLLoadingViewController::showLoading(QWidget* parent) {
  VLNotify::post(VLNotify::kControlStateChanged, false);
  text_->setVisible(true);
  if (parent) {
    if (view_->parentWidget() != parent) {
      view_->setParent(parent);
      parent->installEventFilter(this);
    }
    view_->setGeometry(parent->rect());  // the overlay fills its parent exactly
    view_->raise();
    view_->show();
  }
  text_->setText(prompt.isEmpty() ? VLLocalizedText("IDS_COMMON_LOADING") : prompt);
  imageCount_ = 0;
  timer_.start();
}

void VLLoadingViewController::loadingStart() {
  // Thirty frames, 0 to 58 in twos, so one round takes 3 seconds. The number is padded to two
  // digits: 4 gives "icon_loading_00004".
  imageCount_ = imageCount_ == 58 ? 0 : imageCount_ + 2;
  image_->setPixmap(QPixmap::fromImage(VLImageNamed(QString("icon_loading_000%1").arg(imageCount_, 2, 10, QChar('0')))));
  loadingTimes_ = loadingTimes_ + 0.1f;
  // Reached after about 600 ticks of 0.1; the loading then ends as if hiddenLoading had been
  // called from outside.
  if (loadingTimes_ >= 60.0f) {
    timer_.stop();
    loadingTimes_ = 0;
    hiddenLoading();
    VLLog::printLog(0, 3, VLLog::position(__PRETTY_FUNCTION__, __LINE__), "超时后，关闭加载框");
  }
}

void VLLoadingViewController::hiddenLoading() {
  VLNotify::post(VLNotify::kControlStateChanged, true);
  text_->setVisible(false);
  imageCount_ = 0;
  timer_.stop();
  if (callBack) callBack(true);
}
