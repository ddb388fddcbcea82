#pragma once
// The base of every page the main window shows. A page says what kind of page it is, which
// decides the window's size limits, and may hold a timer that must stop when it leaves.

#include <QWidget>

enum class VLPageKind {
  Other,       // any page the window does not size specially
  Connection,  // USB connect, connecting, connection error and disconnected pages
  Main,        // the main page of a connected phone
};

class VLViewController : public QWidget {
  Q_OBJECT
 public:
  explicit VLViewController(VLPageKind kind = VLPageKind::Other, QWidget* parent = nullptr)
      : QWidget(parent), kind_(kind) {}
  VLPageKind pageKind() const { return kind_; }
  // The connecting page stops its animation timer here when another page replaces it.
  virtual void deallocTimer() {}
  // True for the connecting page.
  virtual bool isConnectingPage() const { return false; }

 private:
  VLPageKind kind_;
};
