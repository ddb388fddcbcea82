#pragma once
// The file manager page of the main screen: back and forward, the storage switch (internal
// storage or SD card), the path bar, the search field, the tool buttons (new folder, import,
// export, delete), the grid/list switch and the count of selected entries, around the view
// in front. It turns clicks, main-menu commands, keys and drops into calls on that view and
// binds the main menu's file and edit items while they apply.

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStackedLayout>
#include <QToolButton>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/AppNotifications.h"
#include "app/VLBlurView.h"
#include "app/VLSegmentedControl.h"
#include "app/VLTextFields.h"
#include "filemanager_ui/VLFileViews.h"

class VLPathBar;

class VLFileManageViewController : public QWidget,
                                   public VLSegmentedControlDelegate,
                                   public VLFileBaseViewControllerProtocol {
  Q_OBJECT
 public:
  // `olderGrid`: the older grid instead of the grid (the user preference by default).
  explicit VLFileManageViewController(std::optional<bool> olderGrid = std::nullopt, QWidget* parent = nullptr);
  ~VLFileManageViewController() override;

  void setIsShowing(bool showing);
  bool isShowing() const { return isShowing_; }
  void setIsListModel(bool list);
  bool isListModel() const { return isListModel_; }
  int storageType() const { return storageType_; }
  int64_t selectCount() const { return selectCount_; }
  bool fileControlEnable() const { return fileControlEnable_; }

  VLFileListViewController* fileListViewController() const { return list_; }
  VLFileGridViewController* gridViewController() const { return grid_; }
  VLFileBaseViewController* currentController() const { return current_; }

  // --- controls (tests drive them) ---
  QToolButton* backButton() const { return back_; }
  QToolButton* goButton() const { return go_; }
  QToolButton* createButton() const { return create_; }
  QToolButton* importButton() const { return import_; }
  QToolButton* exportButton() const { return export_; }
  QToolButton* deleteButton() const { return delete_; }
  QToolButton* iconTypeButton() const { return iconType_; }
  QToolButton* listTypeButton() const { return listType_; }
  VLSegmentedControl* segmentedControl() const { return segment_; }
  QLineEdit* searchField() const { return search_; }
  VLTextField* selectedNumberLabel() const { return selected_; }
  // The path bar's items: the shown names and the phone path each stands for.
  QStringList pathItems() const;
  VLPathBar* pathBar() const { return pathBar_; }
  void pathControlDidClick(int item);

  // --- actions ---
  void backButtonClick();
  void goButtonClick();
  void createFolderButtonClick();
  void importButtonClick();
  void exportButtonClick();
  void deleteButtonClick();
  void openAction();
  void copyAction();
  void buttonClicked(long long index) override;
  // Search field: the edit ended (Return or focus out).
  void searchEditingEnded();
  void searchTextChanged();
  void isNotSearchingResult(bool notSearching);
  void showOrHideFolderAndImportButton(bool show);
  void updateMenuAction();
  void closePanel();

  // --- VLFileBaseViewControllerProtocol ---
  void selectedDidChange(int64_t count) override;
  void filePathDidChange(const std::optional<std::string>& path) override;
  void backStatusDidChange(bool enabled) override;
  void nextStatusDidChange(bool enabled) override;
  void actionRecordDidChanged(int action, const std::string& path, const std::optional<std::string>& keyword) override;
  void clearKeyword() override;
  void showOrHideBlurView(bool show) override;
  bool keyDown(QKeyEvent* event) override;

 private:
  void setSelectCount(int64_t n);
  void setStorageType(int type);
  void resetBlurViewState();
  void dragImport(const VLNotify::Note& note);
  void dragExport(const VLNotify::Note& note);
  void rebuildPathBar(const QString& display, const QString& root, const QStringList& components);
  QToolButton* makeToolButton(const QString& glyph, const char* captionKey);

  VLBlurView* header_ = nullptr;
  QToolButton *back_ = nullptr, *go_ = nullptr, *create_ = nullptr, *import_ = nullptr, *export_ = nullptr,
              *delete_ = nullptr, *iconType_ = nullptr, *listType_ = nullptr;
  VLSegmentedControl* segment_ = nullptr;
  QLineEdit* search_ = nullptr;
  VLTextField* selected_ = nullptr;
  VLPathBar* pathBar_ = nullptr;
  QStringList pathTargets_;
  QStringList pathNames_;
  QStackedLayout* stack_ = nullptr;
  VLFileListViewController* list_ = nullptr;
  VLFileGridViewController* grid_ = nullptr;
  VLFileBaseViewController* current_ = nullptr;
  int storageType_ = 0;
  bool isListModel_ = false;
  int64_t selectCount_ = 0;
  bool isShowing_ = false;
  bool fileControlEnable_ = true;
  bool reloadingFront_ = false;
  std::vector<VLNotify::Token> observers_;
  VLNotify::Token dragImportObserver_, dragExportObserver_;
};
