/*
 * Writes a proposed file name as a property on the X window a drag comes from, and hands back two
 * closures that later read and delete that property. The window is known only once the drag owns
 * "XdndSelection", so the write is queued on the event loop and a shared Source carries the window
 * it finds to the closures. Until then the reader gives an empty result and the remover does
 * nothing. Builds without XCB offer no exchange.
 */
#include "filemanager_ui/VLXdndDirectSave.h"

#include <QGuiApplication>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>

#if TAVIK_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace VLXdndDirectSave {

#if TAVIK_HAVE_XCB

namespace {

xcb_connection_t* connection() {
  // The native interface is null on platforms other than X11, so a null connection is how the rest
  // of the code learns that there is no X session.
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                       &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t selectionOwner(xcb_connection_t* c) {
  const auto cookie = xcb_get_selection_owner(c, atom(c, "XdndSelection"));
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
      xcb_get_selection_owner_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// The source window, found once the drag has begun.
struct Source {
  xcb_window_t window = XCB_WINDOW_NONE;
};

void propose(const std::shared_ptr<Source>& source, const QByteArray& name, int triesLeft) {
  xcb_connection_t* c = connection();
  if (!c) return;
  const xcb_window_t owner = selectionOwner(c);
  // Starting from 50 tries this makes at most 51 looks 10 ms apart, giving up after about half a
  // second with the window still unset.
  if (owner == XCB_WINDOW_NONE) {
    // The drag has not taken the selection yet: look again shortly, a bounded number of times.
    if (triesLeft > 0) QTimer::singleShot(10, qGuiApp, [source, name, triesLeft] { propose(source, name, triesLeft - 1); });
    return;
  }
  source->window = owner;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, owner, atom(c, kVLDirectSaveMime), atom(c, "text/plain"), 8,
                      static_cast<uint32_t>(name.size()), name.constData());
  // xcb buffers requests, so without the flush the name could stay unsent while the target already
  // looks for it.
  xcb_flush(c);
}

}  // namespace

bool available() { return connection() != nullptr; }

std::optional<VLDirectSaveExchange::Window> proposeOnceTheDragBegins(const QString& proposedName) {
  if (!available() || proposedName.isEmpty()) return std::nullopt;
  auto source = std::make_shared<Source>();
  const QByteArray name = proposedName.toUtf8();
  // Fires inside the drag's own event loop, after the drag has taken "XdndSelection".
  QTimer::singleShot(0, qGuiApp, [source, name] { propose(source, name, 50); });
  VLDirectSaveExchange::Window window;
  window.read = [source]() -> QByteArray {
    xcb_connection_t* c = connection();
    if (!c || source->window == XCB_WINDOW_NONE) return {};
    // The length counts 4-byte units: 4096 / 4 = 1024 units, so at most 4096 bytes are read. The 0
    // after c leaves the property in place.
    const auto cookie = xcb_get_property(c, 0, source->window, atom(c, kVLDirectSaveMime), XCB_GET_PROPERTY_TYPE_ANY,
                                         0, 4096 / 4);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                          &std::free);
    // A property that does not exist is reported with format 0 and so reads as empty.
    if (!reply || reply->format != 8) return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
  };
  window.remove = [source] {
    xcb_connection_t* c = connection();
    if (!c || source->window == XCB_WINDOW_NONE) return;
    xcb_delete_property(c, source->window, atom(c, kVLDirectSaveMime));
    xcb_flush(c);
  };
  return window;
}

#else

bool available() { return false; }
std::optional<VLDirectSaveExchange::Window> proposeOnceTheDragBegins(const QString&) { return std::nullopt; }

#endif

}  // namespace VLXdndDirectSave
