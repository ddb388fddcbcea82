/*
 * A small paged guide: a window with back and forward buttons around a page controller that shows
 * one page dictionary at a time. The window is the page controller's delegate: it names the kind
 * of view a page needs, makes that view and fills it. Data flows from pageList through
 * setArrangedObjects() and show() into setRepresentedObject(), which copies the strings to the
 * labels. The delegate must be set before the pages are handed over, because show() stops early
 * without one.
 */
#include "connection_ui/guide/VLConnectGuideWindowController.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include "connection_ui/guide/VLOlderGuideArt.h"

// ---- VLConnectGuideViewController ----

VLConnectGuideViewController::VLConnectGuideViewController(QWidget* parent)
    : QWidget(parent),
      stepImageView_(new QLabel(this)),
      stepTitleLabel_(new QLabel(this)),
      stepContentLabel_(new QLabel(this)),
      stepCommentLabel_(new QLabel(this)),
      stepRemarkLabel_(new VLTextField(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 8);
  stepImageView_->setAlignment(Qt::AlignCenter);
  stepImageView_->setMinimumHeight(260);
  layout->addWidget(stepImageView_, 1);
  QFont title = stepTitleLabel_->font();
  title.setBold(true);
  title.setPointSize(14);
  stepTitleLabel_->setFont(title);
  // The cast gives the list one element type; with a VLTextField* among QLabel* the loop's type
  // could not be deduced.
  for (QLabel* l : {stepTitleLabel_, stepContentLabel_, stepCommentLabel_, static_cast<QLabel*>(stepRemarkLabel_)}) {
    l->setWordWrap(true);
    layout->addWidget(l);
  }
  stepCommentLabel_->setStyleSheet("color: rgb(120,124,130);");
  stepRemarkLabel_->setStyleSheet("color: rgb(0,122,255);");
  viewDidLoad();
}

// The same view is refilled for page after page, so each label is written even when its text is
// empty; otherwise the last page's text would stay. With no page the stored object is cleared but
// the labels keep what they show.
void VLConnectGuideViewController::setRepresentedObject(const std::optional<VLConnectGuidePage>& page) {
  representedObject_ = page;
  if (!page) return;
  imageName_ = page->value("image");
  const QImage image = VLOlderGuideImage(imageName_);
  // A picture that could not be had must also wipe the one left by the page before.
  if (image.isNull())
    stepImageView_->clear();
  else
    stepImageView_->setPixmap(QPixmap::fromImage(image));
  stepTitleLabel_->setText(page->value("title"));
  stepContentLabel_->setText(page->value("content"));
  stepCommentLabel_->setText(page->value("comment"));
  stepRemarkLabel_->setPlainText(page->value("remark"));
}

// ---- VLPageController ----

VLPageController::VLPageController(QWidget* parent) : QWidget(parent) {}

// Keeps the selection when it still falls inside the new list and goes to the first page
// otherwise, as on the first call, when selected_ is -1. An empty list sets -1 and hides the view.
// The delegate gets no end-of-transition call from here.
void VLPageController::setArrangedObjects(const std::vector<VLConnectGuidePage>& objects) {
  arranged_ = objects;
  if (arranged_.empty()) {
    selected_ = -1;
    if (current_) current_->hide();
    return;
  }
  show(selected_ >= 0 && selected_ < static_cast<int>(arranged_.size()) ? selected_ : 0);
}

// Out-of-range and unchanged indexes are dropped, which lets navigateBack() on page 0 ask for -1,
// and navigateForward() on the last page ask for one too many, without checks of their own.
void VLPageController::setSelectedIndex(int index) {
  if (index < 0 || index >= static_cast<int>(arranged_.size()) || index == selected_) return;
  show(index);
  if (delegate) delegate->pageControllerDidEndLiveTransition(this);
}

void VLPageController::navigateForward() { setSelectedIndex(selected_ + 1); }
void VLPageController::navigateBack() { setSelectedIndex(selected_ - 1); }

void VLPageController::show(int index) {
  // Set before the delegate is looked at, so without a delegate the index moves but no view
  // appears.
  selected_ = index;
  if (!delegate) return;
  const VLConnectGuidePage& object = arranged_[static_cast<size_t>(index)];
  const QString identifier = delegate->identifierForObject(this, object);
  // A reference into the map, so the view made below is kept for the next page with this
  // identifier. It is made again if it was destroyed in the meantime.
  QPointer<QWidget>& view = views_[identifier];
  if (!view) {
    view = delegate->viewControllerForIdentifier(this, identifier);
    if (!view) return;
    // Takes ownership of the new view. Reparenting also leaves a widget hidden, hence the show()
    // at the end.
    view->setParent(this);
    view->setGeometry(rect());
  }
  // Filled before it is shown, so the old page's content does not flash up.
  delegate->prepareViewController(this, view, object);
  if (current_ && current_ != view) current_->hide();
  current_ = view;
  current_->show();
}

void VLPageController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages these views, so hidden ones are resized too and fit when they come back.
  for (auto& [id, view] : views_)
    if (view) view->setGeometry(rect());
}

// ---- VLConnectGuideWindowController ----

VLConnectGuideWindowController::VLConnectGuideWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window),
      pageController_(new VLPageController(this)),
      back_(new QPushButton(QStringLiteral("‹"), this)),
      forward_(new QPushButton(QStringLiteral("›"), this)) {
  resize(520, 480);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pageController_, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(back_);
  buttons->addWidget(forward_);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(back_, &QPushButton::clicked, this, [this] {
    pageController_->navigateBack();
    updateButtons();
  });
  connect(forward_, &QPushButton::clicked, this, [this] {
    pageController_->navigateForward();
    updateButtons();
  });
  windowDidLoad();
}

void VLConnectGuideWindowController::windowDidLoad() {
  // Must come before setArrangedObjects(), which builds the first view through the delegate.
  pageController_->delegate = this;
  pageController_->transitionStyle = VLPageController::StackBook;
  const QString content = QStringLiteral("点击[设置]，进入[安全和隐私]。");
  const QString comment = QStringLiteral("对于NEBRA5.0及以下系统版本，点击[高级设置]进入[安全]；") + "\n" +
                          QStringLiteral("对于NEBRA3.0的系统版本，点击进入[安全]。");
  // Only title, remark, link and image differ between pages; content and comment are the same for
  // all.
  auto page = [&](const QString& title, const QString& remark, const QString& link, const QString& image) {
    VLConnectGuidePage p;
    p["title"] = title;
    p["content"] = content;
    p["comment"] = comment;
    p["remark"] = remark;
    p["link"] = link;
    p["image"] = image;
    return p;
  };
  pageList = {
      page(QStringLiteral("步骤一"), "", "", "image_step1"),
      page(QStringLiteral("步骤二"), QStringLiteral("如果没有该选项，请参看方式二连接设备"), QStringLiteral("方式二"),
           "image_step2"),
      page(QStringLiteral("步骤一"), "", "", "1498115418632721.gif"),
      page(QStringLiteral("步骤二"), "", "", "image_step4"),
      page(QStringLiteral("步骤三"), "", "", "image_step3"),
  };
  pageController_->setArrangedObjects(pageList);
  updateButtons();
}

QString VLConnectGuideWindowController::identifierForObject(VLPageController*, const VLConnectGuidePage&) {
  // One identifier for every page, so a single view is made and refilled.
  return "picture";
}

QWidget* VLConnectGuideWindowController::viewControllerForIdentifier(VLPageController*, const QString&) {
  return new VLConnectGuideViewController();
}

void VLConnectGuideWindowController::prepareViewController(VLPageController*, QWidget* viewController,
                                                           const VLConnectGuidePage& object) {
  if (auto* page = qobject_cast<VLConnectGuideViewController*>(viewController)) page->setRepresentedObject(object);
}

void VLConnectGuideWindowController::pageControllerDidEndLiveTransition(VLPageController* pc) {
  if (pc) pc->completeTransition();
}

void VLConnectGuideWindowController::updateButtons() {
  // With five pages, index 0 turns back off and index 4 turns forward off (4 + 1 is not below 5).
  // An index of -1 turns both off.
  const int index = pageController_->selectedIndex();
  back_->setEnabled(index > 0);
  forward_->setEnabled(index >= 0 && index + 1 < static_cast<int>(pageList.size()));
}
