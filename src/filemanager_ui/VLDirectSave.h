#pragma once
// Direct save to the desktop's file manager (the X drag-and-drop "XdndDirectSave0" exchange).
//
// The drag's source window carries a property "XdndDirectSave0" with a proposed file name.
// On the drop, a target that speaks the exchange writes there the file:// address of the file
// it wants, then asks the source for the data type "XdndDirectSave0". The source answers one
// letter at once: 'S' the folder is taken (the export then writes into it, with its progress
// window), 'F' "fetch the plain data instead" (the target then asks for the addresses of the
// temporary-folder route), 'E' error. The exchange
// logic below knows nothing of X: the property is reached through `Window`, which the X layer
// (VLXdndDirectSave) fills in and the tests fake.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

inline constexpr const char* kVLDirectSaveMime = "XdndDirectSave0";

class VLDirectSaveExchange {
 public:
  // The source window's "XdndDirectSave0" property.
  struct Window {
    std::function<QByteArray()> read;
    std::function<void()> remove;
  };
  // Hands a folder to the export of the dragged entries; true when it is taken.
  using ExportInto = std::function<bool(const QString& folder)>;

  enum Answer : char { kSaved = 'S', kFetchData = 'F', kError = 'E' };

  // Why an address is not taken, or none.
  enum class Refusal { kNone, kNotFileAddress, kOtherHost, kNotAbsolute, kDotSegment, kNoFolder };

  VLDirectSaveExchange(Window window, ExportInto exportInto)
      : window_(std::move(window)), exportInto_(std::move(exportInto)) {}

  // The folder of the file the target names, or the refusal. Only a file:// address of this
  // computer ("localhost" or no host), an absolute path without "." or ".." segments, whose
  // folder exists.
  static Refusal folderOfAddress(const QByteArray& address, QString* folder);

  // The name proposed to the target: the first entry's own name, kept to one path component.
  static QString proposedName(const QStringList& phonePaths);

  // Runs the exchange once: reads the target's address, hands its folder to the export, removes
  // the property; asked again, answers the same letter without exporting again.
  char answer();
  // The folder handed to the export, once taken.
  const QString& folder() const { return folder_; }

 private:
  Window window_;
  ExportInto exportInto_;
  std::optional<char> answer_;
  QString folder_;
};
