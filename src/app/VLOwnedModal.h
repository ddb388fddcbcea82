#pragma once
// A modal window that a page opens and owns while it is open.
//
// When the phone is pulled out the main page drops its pages with deleteLater, and that
// deletion runs inside the loop of whatever window the page has open. A window made on the
// opener's stack as the page's child is then freed twice (by the page, then by the stack), and
// the opener's code after the loop runs on a page that is gone. Here the window lives on the
// heap as a child of its page: it goes with the page, which ends its loop, and the run tells the
// opener whether its page (and the window) are still there before it touches them again.
//
// Main thread only.

#include <QPointer>
#include <QWidget>
#include <optional>
#include <utility>

template <class Window>
class VLOwnedModal {
 public:
  // Makes the window as `owner`'s child: Window(args..., owner).
  template <class... Args>
  explicit VLOwnedModal(QWidget* owner, Args&&... args)
      : owner_(owner), owned_(owner != nullptr), window_(new Window(std::forward<Args>(args)..., owner)) {}
  ~VLOwnedModal() { delete window_.data(); }
  VLOwnedModal(const VLOwnedModal&) = delete;
  VLOwnedModal& operator=(const VLOwnedModal&) = delete;

  // Null once the window has gone (with its owner).
  Window* get() const { return window_.data(); }
  Window* operator->() const { return window_.data(); }

  // Runs the window's modal loop through `run` (which gets the window and returns its result).
  // The result, or nothing when the owner or the window was destroyed while the loop ran: the
  // opener must then leave its page alone.
  template <class Run>
  std::optional<int> exec(Run&& run) {
    if (!ownerAlive() || !window_) return std::nullopt;
    const int result = std::forward<Run>(run)(window_.data());
    if (!ownerAlive() || !window_) return std::nullopt;
    return result;
  }

  // Whether the owner still exists (always, for a window made without one).
  bool ownerAlive() const { return !owned_ || !owner_.isNull(); }

 private:
  QPointer<QWidget> owner_;
  bool owned_;
  QPointer<Window> window_;
};
