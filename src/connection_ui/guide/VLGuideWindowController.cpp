/*
 * Shows a window with a table of four numbered steps beside a picture of the selected one. Control
 * runs through the table's selection: a button reports to its cell, the cell tells the window, the
 * window selects the row, and the selection change rewrites the step list, refreshes the cells and
 * loads the picture. The cells are drawn from that list, so it has to be updated before a reload.
 * While it exists, the window also watches the application for closing windows and ends the modal
 * session when one closes.
 */
#include "connection_ui/guide/VLGuideWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/VLImageDrawing.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "connection_ui/guide/VLOlderGuideArt.h"

namespace {
constexpr int kRowHeight = 44;
// Row numbers travel in the button's tag property as 100 + row: row 2 is stored as 102 and read
// back as 2. A button without a tag reads as 0, giving row -100, which the range check rejects.
constexpr int kTagBase = 100;
}  // namespace

// ---- VLGuideTableCellView ----

VLGuideTableCellView::VLGuideTableCellView(QWidget* parent)
    : QWidget(parent),
      arrowImageView_(new QLabel(this)),
      guideTextField_(new QLabel(this)),
      guideButton_(new VLButton(this)) {
  resize(220, kRowHeight);
  guideButton_->setFlat(true);
  guideButton_->setStyleSheet("background: transparent; border: none;");
  awakeFromNib();
}

void VLGuideTableCellView::awakeFromNib() {
  const bool rtl = VLIsMirrorFlipLanguage();
  // The two ends of the arrow take 50 pixels together, so a label no wider than that would leave
  // nothing to stretch; 220 is used instead.
  const int width = arrowImageView_->width() > 50 ? arrowImageView_->width() : 220;
  arrowImageName_ = rtl ? "background_arrow_left" : "background_arrow";
  QImage art = VLOlderGuideImage(arrowImageName_);
  // The three numbers add up to the width: 300 gives 10, 250 and 40. The 40 goes to the side of
  // the point, which is 30 pixels wide in the drawn arrow.
  QImage stretched = rtl ? stretchableImageWithLeftCapWidth(art, 40, width - 50, 10)
                         : stretchableImageWithLeftCapWidth(art, 10, width - 50, 40);
  arrowImageView_->setPixmap(QPixmap::fromImage(stretched));
  guideTextField_->setAlignment((rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  guideTextField_->setAutoFillBackground(false);
  guideTextField_->setStyleSheet("background: transparent;");
}

void VLGuideTableCellView::configureGuideTableCellView(const VLGuideStep& step, int tag) {
  QFont f = QApplication::font();
  f.setPointSize(11);
  guideTextField_->setFont(f);
  guideTextField_->setText(step.value("name"));
  // Any value other than YES hides the arrow, so a missing key counts as not selected.
  arrowImageView_->setVisible(step.value("selected") == "YES");
  guideButton_->delegate = this;
  guideButton_->setProperty("tag", tag);
}

void VLGuideTableCellView::showHightColor(VLButton* button) {
  if (delegate) delegate->selectedTableCellView(button);
}

void VLGuideTableCellView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QRect r = rect();
  // The label's geometry has to be set before awakeFromNib runs below, because that reads the
  // label's width to size the arrow.
  arrowImageView_->setGeometry(r.adjusted(0, 6, 0, -6));
  guideTextField_->setGeometry(r.adjusted(14, 0, -44, 0));
  if (VLIsMirrorFlipLanguage()) guideTextField_->setGeometry(r.adjusted(44, 0, -14, 0));
  guideButton_->setGeometry(r);
  guideButton_->raise();
  // The arrow is stretched to the row's width.
  const bool shown = arrowImageView_->isVisibleTo(this);
  awakeFromNib();
  arrowImageView_->setVisible(shown);
}

// ---- VLGuideWindowController ----

VLGuideWindowController::VLGuideWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window),
      guideTableView_(new QTableWidget(this)),
      guideImageView_(new QLabel(this)),
      backroundView_(new QWidget(this)) {
  resize(640, 320);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* left = new QVBoxLayout(backroundView_);
  left->setContentsMargins(12, 20, 0, 20);
  left->addWidget(guideTableView_);
  backroundView_->setFixedWidth(260);
  layout->addWidget(backroundView_);
  guideImageView_->setAlignment(Qt::AlignCenter);
  layout->addWidget(guideImageView_, 1);
  guideTableView_->setColumnCount(1);
  guideTableView_->horizontalHeader()->hide();
  guideTableView_->horizontalHeader()->setStretchLastSection(true);
  guideTableView_->verticalHeader()->hide();
  guideTableView_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  guideTableView_->setShowGrid(false);
  guideTableView_->setFrameShape(QFrame::NoFrame);
  guideTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  guideTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  guideTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Runs last because it fills the table and selects the first row, which needs the column created
  // above.
  windowDidLoad();
}

VLGuideWindowController::~VLGuideWindowController() {
  // qApp is null once the application object is gone, and then there is no filter left to remove.
  if (observing_ && qApp) qApp->removeEventFilter(this);
}

void VLGuideWindowController::windowDidLoad() {
  guideImageView_->setAutoFillBackground(true);
  QPalette white = guideImageView_->palette();
  white.setColor(QPalette::Window, QColor::fromRgbF(1, 1, 1, 1));
  guideImageView_->setPalette(white);
  backroundView_->setAutoFillBackground(true);
  QPalette grey = backroundView_->palette();
  grey.setColor(QPalette::Window, VLColor255(243, 243, 243, 1));
  backroundView_->setPalette(grey);
  guideTableView_->setStyleSheet("QTableWidget { background: transparent; }");

  // Every window's close ends a running modal session.
  if (!observing_) {
    qApp->installEventFilter(this);
    observing_ = true;
  }

  // The order matters: entry i becomes row i and is shown with picture number i + 1.
  const char* keys[] = {"IDS_CONNECTION_DEVELOP_MODE_MAC", "IDS_CONNECTION_GUIDE_DEVELOP_MODE_MAC",
                        "IDS_CONNECTION_TOUCH_OK_AUTHORIZATION_MAC",
                        "IDS_CONNECTION_PROMPT_COMPLETE_INSTALLATION_MAC"};
  std::vector<VLGuideStep> steps;
  for (int i = 0; i < 4; ++i) {
    VLGuideStep step;
    step["name"] = QString("%1. %2").arg(i + 1).arg(VLLocalizedText(keys[i]));
    step["selected"] = "NO";
    steps.push_back(step);
  }
  setWindowTitle(VLLocalizedText("IDS_CONNECTION_CONNECTEDDEVICES"));

  guideTestArray = std::move(steps);
  // No selection highlight: the arrow alone marks the selected step.
  guideTableView_->setStyleSheet(
      "QTableWidget { background: transparent; } QTableWidget::item:selected { background: transparent; }");
  // Connected before the first row is selected, so that this selection already marks step 1 and
  // loads its picture. UniqueConnection keeps a repeated call from connecting the handler twice.
  connect(guideTableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &VLGuideWindowController::tableViewSelectionDidChange, Qt::UniqueConnection);
  reloadData();
  guideTableView_->selectRow(0);
}

void VLGuideWindowController::reloadData() {
  const int rows = numberOfRowsInTableView();
  if (guideTableView_->rowCount() != rows) guideTableView_->setRowCount(rows);
  for (int row = 0; row < rows; ++row) viewForRow(row);
}

VLGuideTableCellView* VLGuideWindowController::viewForRow(int row) {
  if (row < 0 || row >= numberOfRowsInTableView()) return nullptr;
  auto* cell = qobject_cast<VLGuideTableCellView*>(guideTableView_->cellWidget(row, 0));
  if (!cell) {
    // Cells are kept and configured again on reload: a reload runs while the pointer is
    // inside a row's button, which must outlive it.
    cell = new VLGuideTableCellView();
    // The table takes ownership of the cell and deletes it with the row.
    guideTableView_->setCellWidget(row, 0, cell);
  }
  cell->configureGuideTableCellView(guideTestArray[static_cast<size_t>(row)], row + kTagBase);
  cell->delegate = this;
  return cell;
}

void VLGuideWindowController::selectedTableCellView(VLButton* button) {
  if (!button) return;
  const int row = button->property("tag").toInt() - kTagBase;
  // Selecting the row is enough: the selection change signal moves the arrow and the picture. A
  // row that is already selected emits no signal, so nothing is redrawn.
  if (row >= 0 && row < numberOfRowsInTableView()) guideTableView_->selectRow(row);
}

void VLGuideWindowController::tableViewSelectionDidChange() {
  // Clearing every step first keeps at most one marked, whichever row was selected before.
  for (auto& step : guideTestArray) step["selected"] = "NO";
  const QModelIndexList rows = guideTableView_->selectionModel()->selectedRows();
  const int selected = rows.isEmpty() ? -1 : rows.first().row();
  if (selected >= 0 && selected < numberOfRowsInTableView()) {
    guideTestArray[static_cast<size_t>(selected)]["selected"] = "YES";
    reloadData();
  }
  const QString format = VLIsMirrorFlipLanguage() ? "img_step%1_l" : "img_step%1";
  // Row 2 gives img_step3, or img_step3_l in a mirrored language. With no selection the number is
  // 0, a name the art code answers with a null image, so the label is cleared.
  guideImageName_ = format.arg(selected + 1);
  const QImage image = VLOlderGuideImage(guideImageName_);
  if (image.isNull())
    guideImageView_->clear();
  else
    guideImageView_->setPixmap(QPixmap::fromImage(image));
}

void VLGuideWindowController::closeWindow() { platform::ModalSession::shared().stopModal(); }

bool VLGuideWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    // The filter sits on the application and sees events for all kinds of objects, so only
    // top-level widgets count. It runs before the window handles its close event, and the base
    // class returns false, so the event still reaches the window.
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->isWindow()) closeWindow();
  }
  return QWidget::eventFilter(watched, event);
}
