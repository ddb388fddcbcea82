#pragma once
// Text controls and appearance rules the windows share: vertically centred password and text
// cells, the verify-code field that leaves editing shortcuts to the main menu, a label that
// colours one part of its text, and the application's four text colours.

#include <QLabel>
#include <QLineEdit>
#include <QRect>

// The frame a password field draws, edits and selects its text in: inset vertically by
// floor(height / 2 - (ascender + descender)), descender negative.
QRect VLAdjustedFrameToVerticallyCenterText(const QRect& frame, double ascender, double descender);
// The title's y in a vertically centred cell: bounds y + (bounds height - text height) / 2.
double VLMiddleAlignedTitleY(const QRectF& bounds, double titleHeight);

// A password field whose text sits vertically centred.
class VLSecureTextField : public QLineEdit {
  Q_OBJECT
 public:
  explicit VLSecureTextField(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A label that draws its (possibly wrapped) text vertically centred.
class VLMiddleAlignedTextField : public QLabel {
  Q_OBJECT
 public:
  explicit VLMiddleAlignedTextField(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The verify-code field: Ctrl+X/C/V/A/Z alone travel on to the main menu's edit items.
class VLSubTextField : public QLineEdit {
  Q_OBJECT
 public:
  explicit VLSubTextField(QWidget* parent = nullptr) : QLineEdit(parent) {}
  // True when the key is one the field leaves to the main menu.
  static bool leavesToMainMenu(Qt::KeyboardModifiers modifiers, int key);

 protected:
  bool event(QEvent* event) override;
};

// A label that can colour the first occurrence of a part of its text in the accent blue.
class VLTextField : public QLabel {
  Q_OBJECT
 public:
  explicit VLTextField(QWidget* parent = nullptr) : QLabel(parent) {}
  void setHeightText(const QString& part);
  QString plainText() const { return plain_; }
  void setPlainText(const QString& text);

 private:
  QString plain_;
};

// Disabled control text 30 % black; selected text white; header text black.
void VLApplyApplicationTextColours();
