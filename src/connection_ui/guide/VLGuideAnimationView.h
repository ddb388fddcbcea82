#pragma once
// The guide's animated scenes: a mock phone screen drawn by us, pages that change and a touch
// point that glides onto the control to tap and pulses there. A scene is a graphics view; its
// timed steps are timers it owns, so stopping (or destroying) the scene cancels every step
// still pending.

#include <QGraphicsObject>
#include <QGraphicsView>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <vector>

class QGraphicsScene;
class QPropertyAnimation;
class QVariantAnimation;

class VLGuideAnimationViewProtocol {
 public:
  virtual ~VLGuideAnimationViewProtocol() = default;
  virtual void guideAnimationDidFinish() = 0;
};

// The touch point: 40 x 40, with a ring that grows and fades on each pulse.
class VLGuidePulseView : public QGraphicsObject {
  Q_OBJECT
  Q_PROPERTY(qreal ring READ ring WRITE setRing)
 public:
  explicit VLGuidePulseView(QGraphicsItem* parent = nullptr);
  QRectF boundingRect() const override { return QRectF(-20, -20, 80, 80); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
  qreal ring() const { return ring_; }
  void setRing(qreal r) {
    ring_ = r;
    update();
  }
  // One pulse: the ring grows from 20 to 40 points over 1 s while the point holds for 0.5 s
  // and fades out over the next 0.5 s.
  void startAnimation();

 private:
  qreal ring_ = -1;
};

// One mock phone page: a title bar and rows; each row may carry a switch.
struct VLGuidePage {
  QString title;
  std::vector<QString> rows;
  int switchRow = -1;
  bool switchOn = false;
  int highlightRow = -1;
  QString search;       // text in a search field, when the page has one
  bool hasSearch = false;
  QString alertTitle;   // a confirmation alert over the page, when set
  QString alertText;    // its explanation
};

// How a scene changes its page (the new page takes the phone's screen over 0.5 s): a fade; a
// push, where the new page moves in from the right over the old one; a reveal, where the old
// page moves away to the right and uncovers the new one. The directions are the same in every
// language.
enum class VLGuideTransition { None, Fade, Push, Reveal };

// Where the old and the new page lie during a push or a reveal, progress 0 to 1: their left
// edges' offsets from the screen's left edge, for a screen `width` wide.
struct VLGuidePageOffsets {
  double oldPage = 0;
  double newPage = 0;
};
VLGuidePageOffsets VLGuidePageOffsetsAt(VLGuideTransition transition, double progress, double width);

// The phone's confirmation alert `seconds` after it was called up: its shade fades in within
// 0.2 s; the alert rises 40 points into its place over 1.0 s (rise is what is left of the 40),
// reaching half opacity at 0.9 s and full opacity at 1.0 s.
struct VLGuideAlertLook {
  double shade = 0;
  double rise = 40;
  double opacity = 0;
};
VLGuideAlertLook VLGuideAlertLookAt(double seconds);
// A switch turning on fades its on state in over 1.0 s (easing out): its opacity `seconds`
// after it was switched.
double VLGuideSwitchOpacityAt(double seconds);

// The states of a search page's picture: as opened, with the search field tapped (the title
// fades, the list gives way to the keyboard) and with the search's results listed.
inline constexpr const char* kGuideSearchPicture = "icon_vdb_search";
inline constexpr const char* kGuideSearchPictureAfterClick = "icon_vdb_search_afterclick";
inline constexpr const char* kGuideSearchPictureResults = "icon_vdb_search_res";

class VLGuideAnimationView : public QGraphicsView {
  Q_OBJECT
 public:
  // Makes the scene named by a step's animation class (null for an unknown name).
  static VLGuideAnimationView* create(const QString& className, QWidget* parent = nullptr);

  VLGuideAnimationViewProtocol* delegate = nullptr;
  QString className() const { return className_; }
  VLGuidePulseView* pulseView() const { return pulse_; }
  double runLength() const { return runLength_; }
  bool isRunning() const { return !pending_.empty(); }
  int pageIndex() const { return pageIndex_; }

  // Plays the timeline from the first page.
  virtual void startAnimation();
  // Ends a run: cancels pending steps, tells the delegate, removes the touch point and shows
  // the first page again.
  virtual void stopAnimation();

  // Steps the timelines use.
  void at(double seconds, std::function<void()> step);
  void showPage(int index, VLGuideTransition transition = VLGuideTransition::Fade);
  // Places a touch point at (x, y) of the phone screen, glides it to the row's control over
  // 1 s and pulses it at each listed time after the tap began.
  void tap(QPointF from, QPointF to, std::vector<double> pulsesAfter = {1.0});
  void scrollPage(double dy);
  void setSwitch(bool on);
  void setSearch(const QString& text);
  void showAlert(bool shown);
  // What the search page's search finds.
  void setSearchResults(std::vector<QString> rows) { searchResults_ = std::move(rows); }
  // Changes the search page's picture (one of the kGuideSearchPicture names).
  void setSearchPicture(const QString& picture);
  QPointF rowCentre(int row) const;
  QPointF switchCentre(int row) const;

  // What the scene shows now: the page's title, whether the title is shown (a tapped search
  // field hides it), the search text, the search picture, the rows drawn, and the row under a
  // point of the phone's screen (empty when there is none).
  QString pageTitle() const;
  bool titleShown() const { return titleShown_; }
  QString searchText() const;
  QString searchPicture() const { return searchPicture_; }
  std::vector<QString> visibleRows() const;
  QString rowTextAt(QPointF point) const;
  // Where the last tap's touch point glides to.
  QPointF tapTarget() const { return tapTarget_; }
  // The last page change's transition, and how far it has come (1 when it has ended).
  VLGuideTransition lastTransition() const { return lastTransition_; }
  double transitionProgress() const { return transitionProgress_; }
  // Seconds since the alert was called up and since the switch was turned on (each stops at
  // the end of its animation; 0 before).
  double alertElapsed() const { return alertElapsed_; }
  double switchElapsed() const { return switchElapsed_; }
  bool alertShown() const { return alertShown_; }
  // Runs, in order and at once, every step of the run due up to the given second of the run
  // (the steps those steps schedule included), as the clock would.
  void advanceTo(double seconds);

  static bool isMirror();

 protected:
  VLGuideAnimationView(QString className, std::vector<VLGuidePage> pages, double runLength, QWidget* parent);
  void resizeEvent(QResizeEvent* event) override;
  virtual void scheduleTimeline() = 0;

 private:
  void drawPages();
  void removePulse();
  // Drives value from 0 to `seconds` over that time (linear), repainting the screen.
  QVariantAnimation* animateSeconds(double seconds, double* value);
  void stopEffects();

  QString className_;
  std::vector<VLGuidePage> pages_;
  double runLength_;
  int pageIndex_ = 0;
  QGraphicsScene* scene_ = nullptr;
  QGraphicsObject* screen_ = nullptr;
  VLGuidePulseView* pulse_ = nullptr;
  struct Pending {
    QPointer<QTimer> timer;
    double due;
    std::function<void()> step;
  };
  void runPending(QTimer* timer);
  void resetSearchPicture();
  std::vector<Pending> pending_;
  double now_ = 0;  // the run's time of the step being run
  double scroll_ = 0;
  bool alertShown_ = false;
  bool titleShown_ = true;
  qreal titleOpacity_ = 1;
  qreal resultsOpacity_ = 1;
  QString searchPicture_ = kGuideSearchPicture;
  VLGuideTransition lastTransition_ = VLGuideTransition::None;
  double transitionProgress_ = 1;
  QImage oldPage_;  // the page a push or reveal moves away from
  double alertElapsed_ = 0;
  double switchElapsed_ = 0;
  std::vector<QPointer<QVariantAnimation>> effects_;
  QPointF tapTarget_;
  std::vector<QString> searchResults_;
  friend class VLGuideScreenItem;
};
