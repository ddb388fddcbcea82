/*
 * Centres text vertically in password fields and labels, routes editing shortcuts and sets text
 * colours. Two small functions do the centring arithmetic for the widgets' resize and paint
 * handlers. The highlighting label keeps its unmarked text in plain_ and rebuilds what it shows
 * from that.
 */
#include "app/VLTextFields.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <cmath>

#include "app/VLImageDrawing.h"

// With height 40, ascender 15 and descender -4 the offset is floor(20 - 11) = 9, giving a frame 22
// high. A frame of height 16 gives -3, so the result grows beyond it.
QRect VLAdjustedFrameToVerticallyCenterText(const QRect& frame, double ascender, double descender) {
  const int offset = static_cast<int>(std::floor(frame.height() / 2.0 - (ascender + descender)));
  return QRect(frame.x(), frame.y() + offset, frame.width(), frame.height() - 2 * offset);
}

double VLMiddleAlignedTitleY(const QRectF& bounds, double titleHeight) {
  return bounds.y() + (bounds.height() - titleHeight) / 2.0;
}

VLSecureTextField::VLSecureTextField(QWidget* parent) : QLineEdit(parent) { setEchoMode(QLineEdit::Password); }

void VLSecureTextField::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  // Drawing, editing and selection share one frame, centred vertically on the font's box.
  const QFontMetrics fm(font());
  // Qt reports the descent as a positive number, hence the minus sign.
  const QRect adjusted = VLAdjustedFrameToVerticallyCenterText(rect(), fm.ascent(), -fm.descent());
  const int inset = std::max(0, adjusted.y() - rect().y());
  setTextMargins(0, inset / 2, 0, inset / 2);
  setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
}

VLMiddleAlignedTextField::VLMiddleAlignedTextField(QWidget* parent) : QLabel(parent) { setWordWrap(true); }

void VLMiddleAlignedTextField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QRectF bounds(rect());
  const QFontMetricsF fm(font());
  // The height of 1e6 leaves the wrapped text unbounded, so h is its full height; text taller than
  // the label then overflows equally above and below.
  const double h = fm.boundingRect(QRectF(0, 0, bounds.width() + 8, 1e6), Qt::TextWordWrap, text()).height();
  const QRectF title(bounds.x(), VLMiddleAlignedTitleY(bounds, h), bounds.width(), h);
  p.drawText(title, Qt::TextWordWrap | (alignment() & Qt::AlignHorizontal_Mask), text());
}

bool VLSubTextField::leavesToMainMenu(Qt::KeyboardModifiers modifiers, int key) {
  // The mask drops the keypad flag; the exact comparison below keeps Ctrl+Shift+Z in the field.
  const Qt::KeyboardModifiers m = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (m != Qt::ControlModifier) return false;
  return key == Qt::Key_X || key == Qt::Key_C || key == Qt::Key_V || key == Qt::Key_A || key == Qt::Key_Z;
}

bool VLSubTextField::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    auto* ke = static_cast<QKeyEvent*>(e);
    if (leavesToMainMenu(ke->modifiers(), ke->key())) {
      e->ignore();  // not overridden: the main menu's shortcut runs
      // Returning here keeps QLineEdit from accepting the override, which would turn the shortcut
      // into an ordinary key press.
      return true;
    }
  }
  return QLineEdit::event(e);
}

void VLTextField::setPlainText(const QString& text) {
  plain_ = text;
  // Markup characters in the text show literally, and rich text left by an earlier highlight is
  // switched off.
  setTextFormat(Qt::PlainText);
  setText(text);
}

void VLTextField::setHeightText(const QString& part) {
  // The search is case-sensitive; an empty or absent part removes any earlier highlight.
  const int at = part.isEmpty() ? -1 : plain_.indexOf(part);
  if (at < 0) {
    setTextFormat(Qt::PlainText);
    setText(plain_);
    return;
  }
  // Each piece is escaped separately, so the span is the only markup. The two-argument arg() fills
  // both places in one pass, leaving a "%1" inside the part untouched.
  const QString html = plain_.left(at).toHtmlEscaped() +
                       QString("<span style=\"color:%1;\">%2</span>").arg(VLAccentBlue().name(), part.toHtmlEscaped()) +
                       plain_.mid(at + part.size()).toHtmlEscaped();
  setTextFormat(Qt::RichText);
  setText(html);
}

void VLApplyApplicationTextColours() {
  QPalette pal = QApplication::palette();
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgbF(0, 0, 0, 0.3f));
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgbF(0, 0, 0, 0.3f));
  pal.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgbF(0, 0, 0, 0.3f));
  pal.setColor(QPalette::HighlightedText, Qt::white);
  QApplication::setPalette(pal);
  // Appending keeps the style rules already set on the application.
  qApp->setStyleSheet(qApp->styleSheet() + "QHeaderView::section{color:black;}");
}
