#pragma once
// The first-run and About window (product name, version, the licence as a link, an agree
// checkbox and a start button that the checkbox enables), the licence window, and the text
// view that turns chosen phrases into clickable links.

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QTextBrowser>
#include <QWidget>

#include "app/VLPrivacy.h"

class VLImageButton;
class VLMainWindowController;
class VLPrivacyWindowController;

class VLTextViewDelegate {
 public:
  virtual ~VLTextViewDelegate() = default;
  virtual void textViewLinkTextClicked(const QString& link) = 0;
};

// A read-only text whose chosen phrases are links; a click hands the link's value to the
// delegate (the first phrase itself, or "" for the second) and opens nothing by itself.
class VLTextView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit VLTextView(QWidget* parent = nullptr);
  VLTextViewDelegate* textViewDelegate = nullptr;
  // Makes the first occurrence of A (value A) and of B (value "") links; either may be empty.
  void setHeightLightString(const QString& a, const QString& b);
  // Clicks the link at this value (what a mouse click on it does).
  void clickLinkWithValue(const QString& value);

 private:
  QString a_, b_;
};

class VLCloseWindowDelegate {
 public:
  virtual ~VLCloseWindowDelegate() = default;
  virtual void closeWindowCliked() = 0;
};

// The licence window: the licence text of the resources in a framed view, and an OK button.
class VLProtocolWindowController : public QWidget {
  Q_OBJECT
 public:
  explicit VLProtocolWindowController(QWidget* parent = nullptr);
  VLCloseWindowDelegate* delegate = nullptr;
  QString licenceText() const;
  void closeWindowCliked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTextBrowser* text_ = nullptr;
  bool closingByButton_ = false;
};

class VLFirstLoginWindowController : public QWidget, public VLTextViewDelegate, public VLCloseWindowDelegate {
  Q_OBJECT
 public:
  explicit VLFirstLoginWindowController(QWidget* parent = nullptr);
  ~VLFirstLoginWindowController() override;

  void centreOnScreen();
  void setStartButton();
  void agreeButtonClicked();
  void startButtonClicked();
  void textViewLinkTextClicked(const QString& link) override;
  void closeWindowCliked() override;
  void setShowPrivacyView(bool show);
  bool showPrivacyView() const { return showPrivacyView_; }
  void updateLocalPreferenceInfo();
  void closeFirstLoginWindowController();

  QCheckBox* agreeButton() const { return agree_; }
  VLImageButton* stratButton() const { return start_; }
  VLTextView* protocolTextView() const { return textView_; }
  QLabel* versionTextField() const { return version_; }
  VLPrivacyWindowController* privacyWindowController() const { return privacyWindowController_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool showPrivacyView_ = false;
  QLabel* name_ = nullptr;
  QLabel* version_ = nullptr;
  VLTextView* textView_ = nullptr;
  QCheckBox* agree_ = nullptr;
  VLImageButton* start_ = nullptr;
  QPointer<VLMainWindowController> mainWindowController_;
  QPointer<VLPrivacyWindowController> privacyWindowController_;
};
