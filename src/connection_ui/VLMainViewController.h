#pragma once
// The main page of a connected phone: the application's name, the navigation list (pictures,
// videos, files and, for the maker's own phones, backup and restore), the device panel with
// the phone's name, storage and versions, and the content area with the selected page.

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppNotifications.h"
#include "app/VLBaseViews.h"
#include "app/VLButtons.h"
#include "app/VLDragAndDropViews.h"
#include "app/VLViewController.h"

class VLDevice;
namespace message {
class ConnectResponse;
}  // namespace message

// The cell of a navigation row: the row's picture and title; a file drag resting on it for a
// second announces the row's number, and the main page switches to that row's page.
class VLMainTableCellView : public VLDragAndDrogTableCellView {
  Q_OBJECT
 public:
  explicit VLMainTableCellView(QWidget* parent = nullptr);
  // Shows the row's picture and title (also as tool tip) and keeps the row number as index.
  void configureMainTableCellView(const QString& title, const QString& icon, int row);
  QLabel* imageView() const { return image_; }
  QLabel* textField() const { return text_; }

 private:
  QLabel* image_ = nullptr;
  QLabel* text_ = nullptr;
};

// A content page that a later part of the application replaces (pictures, videos, files,
// backup and restore).
class VLPlaceholderContentPage : public QWidget {
  Q_OBJECT
 public:
  VLPlaceholderContentPage(const QString& icon, const QString& title, QWidget* parent = nullptr);
  virtual void setIsShowing(bool showing) { isShowing_ = showing; }
  bool isShowing() const { return isShowing_; }
  virtual void setCurrentMediaType(int type) { mediaType_ = type; }
  int currentMediaType() const { return mediaType_; }
  virtual void hiddenLoadingView() {}
  virtual void dismissAlertWhenDeviceOut() {}
  // A media page's catalogue task ended with the code (the media pages show its outcome).
  virtual void didMediaTaskFinished(int32_t code, const platform::Value& object) {
    (void)code;
    (void)object;
  }
  // What the Edit menu's Select All does while the page shows; a page without one leaves the
  // item disabled.
  void setSelectAllAction(std::function<void()> action) { selectAllAction_ = std::move(action); }
  const std::function<void()>& selectAllAction() const { return selectAllAction_; }

  // Makes the pictures (1) and videos (2) pages; installed by the application, unset in
  // tests of the main page (then placeholders stand in).
  using MediaPageFactory = std::function<VLPlaceholderContentPage*(int mediaType)>;
  static void setMediaPageFactory(MediaPageFactory factory);
  static VLPlaceholderContentPage* makeMediaPage(int mediaType, const QString& icon, const QString& title);

 private:
  bool isShowing_ = false;
  int mediaType_ = 0;
  std::function<void()> selectAllAction_;
};

// The popover's content: the Android version line and the system version line.
class VLEquipmentInfoViewController : public VLPopoverRootView {
  Q_OBJECT
 public:
  explicit VLEquipmentInfoViewController(QWidget* parent = nullptr);
  void setPhoneVersionInfo(const QString& text);
  void setPhoneSystemInfo(const QString& text);
  QString phoneVersionInfo() const { return version_->text(); }
  QString phoneSystemInfo() const { return system_->text(); }

 private:
  QLabel* version_ = nullptr;
  QLabel* system_ = nullptr;
};

class VLMainViewController : public VLViewController, public VLButtonDelegate {
  Q_OBJECT
 public:
  explicit VLMainViewController(QWidget* parent = nullptr);
  ~VLMainViewController() override;

  struct Row {
    QString title;
    QString icon;
  };
  const std::vector<Row>& navigationList() const { return navigationList_; }
  int typeSelected() const { return typeSelected_; }
  bool controlEnable() const { return controlEnable_; }

  void selectTableViewRowIndex(int row);
  void selectedDefaultIndex();
  void contentViewDidChange(int row);
  void disconnectButtonClick();
  void devicePullOut(bool noDeviceOrConnectingRemove);
  void dellocSubControllers();
  void configureComponent();
  void updateComponent();
  void getSystemProperty();
  // Applies a system-property answer: values by position (manufacturer, brand, model,
  // marketing name); missing positions count as absent.
  static void applySystemProperties(const std::vector<std::string>& values, const std::shared_ptr<VLDevice>& record,
                                    const std::shared_ptr<VLDevice>& sessionDevice);
  // The computer's connect request: a ConnectRequest naming this computer (getPCName), not over
  // Wi-Fi; the block gets the phone's answer, or none when none came. connectRequest logs the
  // answer's result.
  void connectReuqestWithBlock(std::function<void(std::shared_ptr<message::ConnectResponse> answer)> block);
  void connectRequest();
  // The login name followed by the computer's model ("的<model>\n"), or by "的电脑" when the
  // model is unknown.
  static std::string getPCName();
  static std::string connectPCNameFrom(const std::string& login, const std::string& model);
  void showHightColor(VLButton* button) override;
  void hideHightColor(VLButton* button) override;

  // The texts of the panel for a device record (exposed for tests).
  static QString storageText(const std::string& total, const std::string& free, double* used = nullptr,
                             double* max = nullptr);
  static QString systemVersionLine(const std::string& osVersion, const std::string& osBuild, bool aboveNebra7);

  // --- What tests look at ---
  QListWidget* tableView() const { return table_; }
  QWidget* contentView() const { return content_; }
  QLabel* phoneNameLabel() const { return phoneName_; }
  QLabel* storageLabel() const { return storageLabel_; }
  VLSubProgressIndicator* storageIndicator() const { return storageBar_; }
  VLSubProgressIndicator* sdStorageIndicator() const { return sdBar_; }
  // The navigation row of a row number: its row view (the selection) and its cell.
  VLMainTableRowView* rowView(int row) const;
  VLMainTableCellView* cellView(int row) const;
  QWidget* sdCardInfoView() const { return sdView_; }
  QLabel* sdStorageLabel() const { return sdLabel_; }
  VLButton* infoButton() const { return infoButton_; }
  VLButton* disconnectButton() const { return disconnectButton_; }
  QString phoneSystemInfo() const { return phoneSystemInfo_; }
  QString phoneNebraSystemInfo() const { return phoneNebraSystemInfo_; }
  // The popover's content while the popover shows, and the popover's window.
  VLEquipmentInfoViewController* popover() const { return equipmentInfo_; }
  QFrame* popoverWindow() const { return popover_; }
  VLPlaceholderContentPage* pictureViewController() const { return pictures_; }
  VLPlaceholderContentPage* videoViewController() const { return videos_; }
  VLPlaceholderContentPage* fileManageViewController() const { return files_; }
  VLPlaceholderContentPage* backupAndRestoreController() const { return backup_; }

  // How the disconnect confirmation is asked (tests answer it); true = confirmed.
  static void setDisconnectConfirmForTesting(std::function<bool()> confirm);
  // Fills the files entry's page with the file manager (installed by the application; unset
  // in tests of the main page, where the placeholder stays).
  static void setFilePageInstaller(std::function<void(QWidget* container)> installer);
  // Fills the backup entry's page with the backup and restore tab, in the same way.
  static void setBackupPageInstaller(std::function<void(QWidget* container)> installer);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void instanceContentView();
  void configureTableView();
  void tableViewSelectionDidChange();
  void showRowSelection();
  void bindSelectAll(VLPlaceholderContentPage* page);
  void addNotification();

  QWidget* sidebar_ = nullptr;
  QListWidget* table_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* appName_ = nullptr;
  QLabel* phoneName_ = nullptr;
  QLabel* storageTitle_ = nullptr;
  QLabel* storageLabel_ = nullptr;
  VLSubProgressIndicator* storageBar_ = nullptr;
  QWidget* sdView_ = nullptr;
  QLabel* sdTitle_ = nullptr;
  QLabel* sdLabel_ = nullptr;
  VLSubProgressIndicator* sdBar_ = nullptr;
  VLButton* infoButton_ = nullptr;
  VLButton* disconnectButton_ = nullptr;
  QPointer<QFrame> popover_;
  QPointer<VLEquipmentInfoViewController> equipmentInfo_;
  QString phoneSystemInfo_;
  QString phoneNebraSystemInfo_;
  std::vector<Row> navigationList_;
  int typeSelected_ = 0;
  bool controlEnable_ = true;
  QPointer<VLPlaceholderContentPage> pictures_, videos_, files_, backup_;
  std::vector<VLNotify::Token> observers_;
};
