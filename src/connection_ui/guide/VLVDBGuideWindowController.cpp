/*
 * Runs a window that leads the user through one of two four-step guides, with a numbered row on
 * top, a page in the middle and navigation buttons below. Navigation buttons, numbered buttons and
 * the page's link all end in an index setter, which builds a new page for the step, marks its
 * number and chooses the visible buttons. Each guide keeps its own index, so switching guides does
 * not lose the place in the other. The direction of the move must be stored before the index
 * changes, because the page change reads it to choose the side of the slide.
 */
#include "connection_ui/guide/VLVDBGuideWindowController.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include "app/VLLocalized.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionUi.h"

// --- Segment ---------------------------------------------------------------------------------------

VLGuideSegment::VLGuideSegment(QWidget* parent) : QWidget(parent) {
  setObjectName("guideSegment");
  setFixedHeight(22);
}

// Builds the row from scratch for the given number of steps. Positions come from the width at the
// time of the call and are not recomputed on a resize, so the width must be set beforehand.
void VLGuideSegment::creatGuideStep(long long count) {
  // Only direct children are listed, since a nested child would be deleted with its parent and
  // then again by the loop. Deletion is immediate, so this must not run from a click of one of
  // these buttons; selectedGuideStep in the window keeps to that by never rebuilding the row.
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete w;
  buttons_.clear();
  selectedIndex_ = -1;
  const int w = width() > 0 ? width() : 300;
  // Buttons and joining lines alternate in steps of 19 pixels, which makes 2 * count - 1 places.
  // Four steps in a width of 760 take 133 pixels and start at 313.5.
  const double left = (w - (2 * count - 1) * 19) / 2.0;
  const bool rtl = VLIsMirrorFlipLanguage();
  for (long long i = 0; i < count; ++i) {
    auto* b = new QPushButton(QString::number(i + 1), this);
    // In right-to-left languages the first step takes the last slot, but tags still follow the
    // step: with four steps, step 1 has tag 100 and sits in slot 3.
    const long long slot = rtl ? count - 1 - i : i;
    b->setGeometry(static_cast<int>(left + 38 * slot), 0, 20, 20);
    b->setProperty("tag", static_cast<int>(100 + i));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, [this, b] { buttonClicked(b); });
    // Children added to a parent that is already visible stay hidden until shown, which matters
    // when the row is rebuilt on a guide change.
    b->show();
    buttons_.push_back(b);
    if (i + 1 < count) {
      auto* join = new QLabel(this);
      join->setPixmap(QPixmap::fromImage(VLConnectionImage("icon_vdb_combined")));
      // A join lies between two neighbouring slots. Mirrored, the join after step 1 of 4 starts
      // from slot 2 and so touches slot 3, where step 1 sits.
      join->setGeometry(static_cast<int>(left + 38 * (rtl ? count - 2 - i : i) + 19), 0, 19, 19);
      join->show();
    }
  }
  setSelectedIndex(-1);
}

QPushButton* VLGuideSegment::buttonAt(long long index) const {
  for (auto* b : buttons_)
    if (b->property("tag").toInt() == index + 100) return b;
  return nullptr;
}

// Marks one button and resets the others. An index without a button, such as -1, leaves the entire
// row unmarked. setChecked does not emit clicked, so this cannot lead back into buttonClicked.
void VLGuideSegment::setSelectedIndex(long long index) {
  selectedIndex_ = index;
  for (auto* b : buttons_) {
    const bool sel = b->property("tag").toInt() == index + 100;
    b->setChecked(sel);
    b->setStyleSheet(sel ? "QPushButton{background:#256fff;color:rgba(255,255,255,0.95);border:none;border-radius:10px;"
                           "font-size:10px;font-weight:600;}"
                         : "QPushButton{background:white;color:rgba(0,0,0,0.75);border:1.5px solid #d5d9e0;"
                           "border-radius:10px;font-size:10px;}");
  }
}

void VLGuideSegment::buttonClicked(QPushButton* button) {
  const long long index = button->property("tag").toInt() - 100;
  if (delegate) delegate->selectedGuideStep(index);
  // A click toggles a checkable button, so clicking the current step unchecks it, and the delegate
  // returns early for that step. Marking the index again here restores the checked state.
  setSelectedIndex(index);
}

// --- Step page ---------------------------------------------------------------------------------------

VLStepGuideViewController::VLStepGuideViewController(const VLGuideModel& model, VLStepGuideViewProtocol* delegate,
                                                     QWidget* parent)
    : QWidget(parent), model_(model), delegate_(delegate) {
  setObjectName("VLStepGuideViewController");
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(40, 10, 40, 10);
  root->setSpacing(36);

  auto* text = new QVBoxLayout();
  text->setSpacing(10);
  text->addStretch(1);
  title_ = new QLabel(model.title, this);
  title_->setObjectName("titleLabel");
  title_->setStyleSheet("color:#256fff;font-size:13px;font-weight:600;");
  text->addWidget(title_);
  auto* content = new QLabel(model.content, this);
  content->setObjectName("contentLabel");
  content->setWordWrap(true);
  content->setStyleSheet("color:#1e2128;font-size:16px;");
  text->addWidget(content);
  link_ = new QLabel(this);
  link_->setObjectName("linkTextView");
  // The text goes into rich text, so it is escaped to keep characters such as < visible. The href
  // is only a placeholder: the label emits linkActivated and opens nothing by itself.
  link_->setText(QString("<a href='link' style='color:#256fff;text-decoration:none'>%1</a>").arg(model.link.toHtmlEscaped()));
  link_->setAlignment(VLIsMirrorFlipLanguage() ? Qt::AlignRight : Qt::AlignLeft);
  link_->setCursor(Qt::PointingHandCursor);
  link_->setVisible(!model.link.isEmpty());
  connect(link_, &QLabel::linkActivated, this, [this](const QString&) { textViewLinkTextClicked(); });
  text->addWidget(link_);
  text->addSpacing(8);
  refresh_ = new QPushButton(VLText("IDS_CONNECTION_REPLAY_MAC"), this);
  refresh_->setObjectName("refreshButton");
  refresh_->setStyleSheet(VLStyle::secondaryButton());
  refresh_->setCursor(Qt::PointingHandCursor);
  // The checked state shows that the animation has finished: it is cleared when a run starts and
  // set in guideAnimationDidFinish.
  refresh_->setCheckable(true);
  connect(refresh_, &QPushButton::clicked, this, [this] { startAnimationButtonClick(); });
  text->addWidget(refresh_, 0, Qt::AlignLeft);
  text->addStretch(2);
  root->addLayout(text, 1);

  auto* stage = new QWidget(this);
  stage->setObjectName("animationView");
  stage->setFixedWidth(260);
  auto* sl = new QVBoxLayout(stage);
  sl->setContentsMargins(0, 0, 0, 0);
  image_ = new QLabel(stage);
  image_->setObjectName("guideImageView");
  image_->setAlignment(Qt::AlignCenter);
  sl->addWidget(image_);
  root->addWidget(stage);

  // An empty class name leaves scene_ null, which selects the install picture below; so does a
  // null result from create.
  if (!model.animationClass.isEmpty()) {
    scene_ = VLGuideAnimationView::create(model.animationClass, stage);
  }
  if (scene_) {
    image_->hide();
    scene_->delegate = this;
    sl->addWidget(scene_);
    // The first run waits half a second, longer than the 300 ms slide that brings the page in.
    VLRunOnMainAfter<VLStepGuideViewController>(this, 0.5,
                                                [](VLStepGuideViewController* s) { s->startAnimationButtonClick(); });
  } else {
    // The last step: the install picture with the "Install" label on its button, and the
    // install text. The replay button stays, with nothing to play. The picture stands on the
    // grey panel the scenes of the other steps are drawn on.
    stage->setAttribute(Qt::WA_StyledBackground, true);
    // The selector names the stage itself, so the labels inside it do not take on the grey
    // background.
    stage->setStyleSheet(QString("#animationView{background:%1;}").arg(VLArt::guidePanelColour().name()));
    const QImage picture = VLConnectionImage("guide_install");
    image_->setPixmap(QPixmap::fromImage(picture));
    // The Install label is placed in the coordinates of image_, so the label must be exactly as
    // large as the picture; in a larger one the centred picture would shift away from it.
    image_->setFixedSize(picture.size());
    sl->setAlignment(image_, Qt::AlignCenter);
    installSubmit_ = new QLabel(VLText("IDS_COMMON_INSTALL_MAC"), image_);
    installSubmit_->setObjectName("installSubmit");
    installSubmit_->setAlignment(Qt::AlignCenter);
    installSubmit_->setStyleSheet("color:white;font-size:10px;font-weight:600;background:transparent;");
    installSubmit_->setGeometry(VLArt::installPictureButton().toRect());
    auto* message = new QLabel(VLText("IDS_CONNECTION_INSTALLCONFIRM"), this);
    message->setObjectName("installMessage");
    message->setWordWrap(true);
    message->setStyleSheet("color:#5b6170;font-size:12px;");
    // The last item of the text column is the stretch, so inserting before it puts the message
    // right under the replay button: with seven items it goes in at position 6.
    text->insertWidget(text->count() - 1, message);
  }
}

VLStepGuideViewController::~VLStepGuideViewController() {
  // The scene is a descendant widget and is deleted after this body has run, so its pointer to the
  // page is cleared to prevent a late call into a half-destroyed object.
  if (scene_) scene_->delegate = nullptr;
}

void VLStepGuideViewController::startAnimationButtonClick() {
  if (!scene_) return;
  // The button is reset after the stop, so even a finish reported by the stop could not leave it
  // enabled during the new run. It stays disabled until guideAnimationDidFinish.
  scene_->stopAnimation();
  refresh_->setChecked(false);
  refresh_->setEnabled(false);
  scene_->startAnimation();
}

void VLStepGuideViewController::guideAnimationDidFinish() {
  refresh_->setChecked(true);
  refresh_->setEnabled(true);
}

void VLStepGuideViewController::textViewLinkTextClicked() {
  // In the window this replaces the page that is emitting the signal, which works because the old
  // page is removed with deleteLater.
  if (delegate_) delegate_->adbLinkDidClick();
}

// --- Window ----------------------------------------------------------------------------------------

VLVDBGuideWindowController::VLVDBGuideWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("VLVDBGuideWindowController");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFixedSize(760, 560);
  setWindowTitle(VLText("IDS_CONNECTION_CONNECTEDDEVICES"));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 24, 0, 24);
  root->setSpacing(14);
  auto* heading = new QLabel(VLText("IDS_HOW_ENABLE_VDB_MAC"), this);
  heading->setAlignment(Qt::AlignCenter);
  heading->setStyleSheet("color:#1e2128;font-size:18px;font-weight:600;");
  root->addWidget(heading);
  segment_ = new VLGuideSegment(this);
  // The width has to be fixed before setIsADBGuide runs below, since the button positions are
  // computed from it.
  segment_->setFixedWidth(760);
  root->addWidget(segment_);
  contentView_ = new QWidget(this);
  contentView_->setObjectName("contentView");
  auto* cl = new QVBoxLayout(contentView_);
  cl->setContentsMargins(0, 0, 0, 0);
  root->addWidget(contentView_, 1);

  auto* nav = new QHBoxLayout();
  nav->setContentsMargins(40, 0, 40, 0);
  back_ = new QPushButton(VLText("IDS_COMMON_RETURN"), this);
  front_ = new QPushButton(VLText("IDS_COMMON_PREVIOUS_MAC"), this);
  next_ = new QPushButton(VLText("IDS_COMMON_NEXT_MAC"), this);
  back_->setObjectName("backButton");
  front_->setObjectName("frontButton");
  next_->setObjectName("nextButton");
  // The last step's way out: the guide is finished.
  done_ = new QPushButton(VLText("IDS_GUIDE_DONE"), this);
  done_->setObjectName("doneButton");
  for (auto* b : {back_, front_}) b->setStyleSheet(VLStyle::secondaryButton());
  next_->setStyleSheet(VLStyle::primaryButton());
  done_->setStyleSheet(VLStyle::primaryButton());
  // Return and Previous never show together, nor Next and Done: each pair shares one place,
  // at the left and at the right end.
  for (auto* b : {back_, front_, next_, done_}) {
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumWidth(120);
  }
  connect(back_, &QPushButton::clicked, this, [this] { backButtonClick(); });
  connect(front_, &QPushButton::clicked, this, [this] { frontButtonClick(); });
  connect(next_, &QPushButton::clicked, this, [this] { nextButtonClick(); });
  connect(done_, &QPushButton::clicked, this, [this] { close(); });
  nav->addWidget(back_);
  nav->addWidget(front_);
  nav->addStretch(1);
  nav->addWidget(next_);
  nav->addWidget(done_);
  root->addLayout(nav);

  // The order counts: the step lists must exist before the row is built from their size, and the
  // row before a step is marked in it. No direction is set yet and there is no old page, so the
  // first page appears without a slide.
  configureStepDataSource();
  configureButton();
  setIsADBGuide(false);
  setVdbIndex(0);
}

void VLVDBGuideWindowController::configureStepDataSource() {
  // A null link or animation key becomes an empty string: an empty link hides the link label, and
  // an empty class makes the page show the install picture. Only the second VDB step has a link.
  auto m = [](const char* t, const char* c, const char* l, const char* a) {
    return VLGuideModel{VLText(t), VLText(c), l ? VLText(l) : QString(), a ? QString(a) : QString()};
  };
  vdbSteps_ = {m("IDS_CONNECTION_STEP_ONE_MAC", "IDS_OPEN_VDB_CONNECT_USB", nullptr, "VLGuideAnimationFileTransport"),
               m("IDS_CONNECTION_STEP_TWO_MAC", "IDS_OPEN_VDB_CONNECT_MAC", "IDS_NO_SEARCH_VDB_MAC",
                 "VLGuideAnimationViewVDBOpen"),
               m("IDS_CONNECTION_STEP_THREE_MAC", "IDS_ENABLE_VDB_MAC", nullptr, "VLGuideAnimationViewOpenVDBAlert"),
               m("IDS_CONNECTION_STEP_FOUR_MAC", "IDS_CHECK_AND_INSTALL_APP_MAC", nullptr, nullptr)};
  adbSteps_ = {m("IDS_CONNECTION_STEP_ONE_MAC", "IDS_GOTO_DEVELOPER_MODE_MAC", nullptr, "VLGuideAnimationViewDeviceInfo"),
               m("IDS_CONNECTION_STEP_TWO_MAC", "IDS_OPEN_DEVELOPER_DEBUG_MAC", nullptr,
                 "VLGuideAnimationViewDeveloperOpen"),
               m("IDS_CONNECTION_STEP_THREE_MAC", "IDS_OPEN_USB_AND_OK_MAC", nullptr,
                 "VLGuideAnimationViewDeveloperAlert"),
               m("IDS_CONNECTION_STEP_FOUR_MAC", "IDS_CHECK_AND_INSTALL_APP_MAC", nullptr, nullptr)};
}

void VLVDBGuideWindowController::configureButton() {
  if (VLIsMirrorFlipLanguage()) {
    back_->setLayoutDirection(Qt::RightToLeft);
    front_->setLayoutDirection(Qt::RightToLeft);
  }
}

// Switches the guide and rebuilds the numbered row, but shows no page and marks no step. An index
// setter or changeIndex has to follow.
void VLVDBGuideWindowController::setIsADBGuide(bool adb) {
  isADBGuide_ = adb;
  segment_->creatGuideStep(static_cast<long long>(adb ? adbSteps_.size() : vdbSteps_.size()));
  segment_->delegate = this;
}

void VLVDBGuideWindowController::setVdbIndex(long long index) {
  // An index out of range changes nothing, so a step past either end leaves the page and buttons
  // as they are.
  if (index < 0 || index > static_cast<long long>(vdbSteps_.size()) - 1) return;
  vdbIndex_ = index;
  showStepViewWithModel(vdbSteps_[static_cast<size_t>(index)]);
  segment_->setSelectedIndex(index);
  back_->setVisible(false);
  front_->setVisible(index != 0);
  // The 3 is the last index of a four-step guide, so a change in the number of steps has to be
  // made here too. Steps 2 and 3 show Previous and Next, step 4 Previous and Done.
  next_->setVisible(index != 3);
  done_->setVisible(index == 3);
}

void VLVDBGuideWindowController::setAdbIndex(long long index) {
  // The fixed bound relies on adbSteps_ holding four entries, because the list is indexed without
  // a further check.
  if (index < 0 || index > 3) return;
  adbIndex_ = index;
  showStepViewWithModel(adbSteps_[static_cast<size_t>(index)]);
  segment_->setSelectedIndex(index);
  front_->setVisible(index != 0);
  // Return takes the place of Previous on the first step and leads back to the VDB guide.
  back_->setVisible(index == 0);
  next_->setVisible(index != 3);
  done_->setVisible(index == 3);
}

// Moves within the active guide. A delta of 0 builds the current step's page again, which is how a
// guide switch brings its page up.
void VLVDBGuideWindowController::changeIndex(long long delta) {
  if (isADBGuide_) {
    setAdbIndex(adbIndex_ + delta);
  } else {
    setVdbIndex(vdbIndex_ + delta);
  }
}

void VLVDBGuideWindowController::frontButtonClick() {
  actionType_ = kActionBackward;
  changeIndex(-1);
}

void VLVDBGuideWindowController::nextButtonClick() {
  actionType_ = kActionForward;
  changeIndex(1);
}

void VLVDBGuideWindowController::backButtonClick() {
  // The switch comes first so that changeIndex works on vdbIndex_. That index was left alone by
  // the ADB guide: a user who followed the link from step 2 returns to step 2.
  setIsADBGuide(false);
  actionType_ = kActionBackward;
  changeIndex(0);
}

void VLVDBGuideWindowController::adbLinkDidClick() {
  setIsADBGuide(true);
  actionType_ = kActionForward;
  changeIndex(0);
}

void VLVDBGuideWindowController::guideUserOpenUSBSwitch() { adbLinkDidClick(); }

void VLVDBGuideWindowController::selectedGuideStep(long long index) {
  const long long current = isADBGuide_ ? adbIndex_ : vdbIndex_;
  // Without this check, a click on the current number would rebuild the page and start its
  // animation over.
  if (index == current) return;
  actionType_ = current > index ? kActionBackward : kActionForward;
  if (isADBGuide_) {
    setAdbIndex(index);
  } else {
    setVdbIndex(index);
  }
}

void VLVDBGuideWindowController::showStepViewWithModel(const VLGuideModel& model) {
  auto* page = new VLStepGuideViewController(model, this, contentView_);
  // The old page has to be remembered before step_ is overwritten, as it is hidden and removed
  // only after the new one is in the layout.
  QPointer<VLStepGuideViewController> old = step_;
  step_ = page;
  contentView_->layout()->addWidget(page);
  if (old) {
    // A push from the side of the move (mirrored in right-to-left languages).
    const bool rtl = VLIsMirrorFlipLanguage();
    int dir = 0;
    // The sign is the side the new page comes from: 1 is the right, -1 the left. Forward comes
    // from the right, or from the left in a mirrored language.
    if (actionType_ == kActionBackward) dir = rtl ? 1 : -1;
    if (actionType_ == kActionForward) dir = rtl ? -1 : 1;
    // Hiding the old page first frees the content area for the new one. deleteLater is needed
    // because this call may come from the old page's own link signal.
    old->hide();
    old->deleteLater();
    if (dir != 0 && contentView_->width() > 0) {
      page->show();
      auto* a = new QPropertyAnimation(page, "pos", page);
      a->setDuration(300);
      // Read after show(), so that it is the page's laid-out position and the slide ends there.
      const QPoint end = page->pos();
      // The slide covers a third of the width: in an area 760 wide, a forward move starts 253
      // pixels to the right.
      a->setStartValue(end + QPoint(dir * contentView_->width() / 3, 0));
      a->setEndValue(end);
      a->setEasingCurve(QEasingCurve::OutCubic);
      a->start(QAbstractAnimation::DeleteWhenStopped);
    }
  }
}

void VLVDBGuideWindowController::keyPressEvent(QKeyEvent* event) {
  // Escape together with a modifier is not taken here and goes on to the base class.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void VLVDBGuideWindowController::centreOnScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect g = screen->geometry();
  // Adding the screen's origin keeps the result right when it does not start at 0,0. For a 1920 x
  // 1080 screen at the origin, the 760 x 560 window moves to 580, 260.
  move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 2);
}
