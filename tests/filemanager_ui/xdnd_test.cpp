// A real drag out of the application on an X server of its own (Xvfb), with this test playing
// the desktop's file manager in raw xcb on its own connection: the drop target that speaks
// direct save names a folder, the application saves there, answers 'S' and reports the folder.
// Skipped where no X server can start.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDrag>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/AppNotifications.h"
#include "filemanager_ui/VLDragAndDrogView.h"
#include "filemanager_ui/VLXdndDirectSave.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An Xvfb that reports its display number once it accepts connections.
class Xvfb {
 public:
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The display name (":N"), or empty with the reason in `why`.
  std::string start(std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) return *why = "no pipe", "";
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 20s;
    pollfd p{fds[0], POLLIN, 0};
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return *why = "Xvfb did not start", "";
    return ":" + number.substr(0, number.find('\n'));
  }

 private:
  pid_t pid_ = -1;
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The desktop's file manager: one window that accepts drops and speaks direct save.
class DirectSaveTarget {
 public:
  static constexpr int kX = 800, kY = 600;

  DirectSaveTarget(const std::string& display, std::string address) : address_(std::move(address)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {1, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, kX, kY, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const uint32_t version = 5;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    mapped_ = waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_MAP_NOTIFY; }) !=
              nullptr;
  }
  ~DirectSaveTarget() {
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool ready() const { return mapped_; }

  // Plays the target's side of one drop on a thread of its own.
  void run() { thread_ = std::thread([this] { play(); }); }

  std::atomic<bool> done{false};
  // What the target saw; read after `done`.
  std::string proposal, answer, failure;
  bool propertyLeft = true;

 private:
  xcb_atom_t atom(const char* name) { return internAtom(c_, name); }

  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> waitFor(
      const std::function<bool(const xcb_generic_event_t*)>& match) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        if (match(e)) return {e, &std::free};
        std::free(e);
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return {nullptr, &std::free};
  }

  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> waitForMessage(xcb_atom_t type) {
    return waitFor([type](const xcb_generic_event_t* e) {
      return (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
             reinterpret_cast<const xcb_client_message_event_t*>(e)->type == type;
    });
  }

  std::string readProperty(xcb_window_t w, xcb_atom_t property, bool remove) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, remove, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                               nullptr),
        &std::free);
    if (!r || r->type == XCB_ATOM_NONE) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<size_t>(xcb_get_property_value_length(r.get())));
  }

  void send(xcb_window_t to, xcb_atom_t type, std::initializer_list<uint32_t> data) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = to;
    m.type = type;
    size_t i = 0;
    for (uint32_t d : data) m.data.data32[i++] = d;
    xcb_send_event(c_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }

  void play() {
    const xcb_atom_t copy = atom("XdndActionCopy");
    const xcb_atom_t directSave = atom("XdndDirectSave0");
    // Accept the drag at its first position.
    auto position = waitForMessage(atom("XdndPosition"));
    if (!position) return finish("no position message");
    const xcb_window_t source = reinterpret_cast<xcb_client_message_event_t*>(position.get())->data.data32[0];
    send(source, atom("XdndStatus"), {window_, 1, 0, 0, copy});
    auto drop = waitForMessage(atom("XdndDrop"));
    if (!drop) return finish("no drop");
    const uint32_t time = reinterpret_cast<xcb_client_message_event_t*>(drop.get())->data.data32[2];
    // Read the proposed name, name the file we want, ask for the outcome.
    proposal = readProperty(source, directSave, false);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, source, directSave, atom("text/plain"), 8,
                        static_cast<uint32_t>(address_.size()), address_.data());
    const xcb_atom_t reply = atom("TAVIK_TEST_REPLY");
    xcb_convert_selection(c_, window_, atom("XdndSelection"), directSave, reply, time);
    xcb_flush(c_);
    auto notify = waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; });
    if (!notify) return finish("no answer to the selection request");
    answer = readProperty(window_, reply, true);
    propertyLeft = !readProperty(source, directSave, false).empty();
    send(source, atom("XdndFinished"), {window_, 1, copy});
    finish("");
  }

  void finish(const char* why) {
    failure = why;
    done = true;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  bool mapped_ = false;
  std::string address_;
  std::thread thread_;
};

bool spinUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return condition();
}

void post(QWindow* to, QEvent::Type type, const QPointF& global) {
  const Qt::MouseButtons held = type == QEvent::MouseMove ? Qt::LeftButton : Qt::NoButton;
  QCoreApplication::postEvent(to, new QMouseEvent(type, to->mapFromGlobal(global), global, Qt::LeftButton, held,
                                                  Qt::NoModifier));
}

}  // namespace

TEST(XdndDirectSave, ARealDropSavesIntoTheFolderTheTargetNames) {
  Xvfb server;
  std::string why;
  const std::string display = server.start(&why);
  if (display.empty()) GTEST_SKIP() << "no X server could start here: " << why;
  qputenv("DISPLAY", QByteArray::fromStdString(display));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "xdnd_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_TRUE(VLXdndDirectSave::available());

  QTemporaryDir dest;
  const std::string address = "file://localhost" + dest.path().toStdString() + "/video.mp4";
  DirectSaveTarget target(display, address);
  ASSERT_TRUE(target.ready());
  target.run();

  // The page's part: the reported folder gets the export, which then reports its end.
  std::string reported;
  auto token = VLNotify::observe(VLNotify::kDragDropExport, [&](const VLNotify::Note& n) {
    if (const auto* url = n.userInfo.at("url").get<std::string>()) reported = *url;
    QFile out(QString::fromStdString(reported) + "/video.mp4");
    if (out.open(QIODevice::WriteOnly)) out.write("whole");
    out.close();
    VLFileDragOut::exportFinished();
  });

  QWidget source;
  source.setGeometry(20, 20, 200, 200);
  source.show();
  ASSERT_TRUE(spinUntil([&] { return source.windowHandle()->isExposed(); }, 10s));
  QWindow* window = source.windowHandle();
  const QPointF over(DirectSaveTarget::kX + 50, DirectSaveTarget::kY + 50);

  // Inside the drag's loop: move over the target; drop once the target has accepted.
  bool accepted = false, released = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* drag = source.findChild<QDrag*>();
    if (!drag || released) return;
    driver.stop();
    QObject::connect(drag, &QDrag::actionChanged, [&, window](Qt::DropAction action) {
      if (action != Qt::CopyAction || released) return;
      accepted = released = true;
      post(window, QEvent::MouseButtonRelease, over);
    });
    post(window, QEvent::MouseMove, over);
  });
  driver.start(10);
  QTimer::singleShot(30000, &source, [&] {  // a drag the target never takes would hold the test
    if (!released) post(window, QEvent::MouseButtonRelease, over);
    released = true;
  });
  VLFileDragOut::shared()->startDrag(&source, {"/storage/emulated/0/T/video.mp4"});
  ASSERT_TRUE(accepted) << "the target never accepted the drag";
  ASSERT_TRUE(spinUntil([&] { return target.done.load(); }, 30s));

  EXPECT_EQ(target.failure, "");
  EXPECT_EQ(target.proposal, "video.mp4");
  EXPECT_EQ(target.answer, "S");
  EXPECT_FALSE(target.propertyLeft) << "the property is removed after the answer";
  EXPECT_EQ(reported, dest.path().toStdString());
  QFile saved(dest.path() + "/video.mp4");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), "whole");
}
