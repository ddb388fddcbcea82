// Photos dragged out of the pictures page onto another program: a drop target running as a
// process of its own on an X server the test starts (Xvfb), speaking raw XDND. A target that
// offers direct save gets the photo saved into the folder it names; one that asks for file
// addresses gets the addresses of whole files, which it copies at once. Either way the bytes it
// ends up with are the phone's. Skipped where no X server can start.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDrag>
#include <cstdlib>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qt_spin.h"
#include "filemanager_ui/VLXdndDirectSave.h"
#include "media/support/MediaSession.h"
#include "media/ui/MediaUiEnvironment.h"
#include "media/ui/VLMediaDragOut.h"
#include "media/ui/VLMediaViewController.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

// A process started with its standard output on a pipe, read line by line without blocking.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return pid_ > 0;
  }
  // Takes what the process has written so far; false once it has closed its output.
  bool read() {
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool saw(const std::string& line) const { return ("\n" + text_).find("\n" + line + "\n") != std::string::npos; }
  // The rest of the first line that starts with the word, or "".
  std::string value(const std::string& word) const {
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(word + " ", 0) == 0) return line.substr(word.size() + 1);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own X server, and the pages' Qt environment on it.
class XEnvironment : public mediatest::MediaUiEnvironment {
 public:
  void SetUp() override {
    if (!server_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"})) return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && server_.text().find('\n') == std::string::npos) {
      if (!server_.read()) break;
      usleep(20000);
    }
    const auto& text = server_.text();
    if (text.find('\n') == std::string::npos) return;
    display = ":" + text.substr(0, text.find('\n'));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    MediaUiEnvironment::SetUp();
  }
  void TearDown() override {
    if (!display.empty()) MediaUiEnvironment::TearDown();
  }
  static inline std::string display;

 private:
  Child server_;
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new XEnvironment());

// Plays the user's pointer on the test's display.
void xdo(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class MediaDragToAnotherProgram : public mediatest::MediaSession {
 protected:
  void SetUp() override {
    if (XEnvironment::display.empty()) GTEST_SKIP() << "no X server could start here";
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    MediaSession::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(VLXdndDirectSave::available());
    VLMediaDragOut::waitMs() = 60000;  // a drop the page never answers fails here, not in ten minutes
    phonePicture(std::string(kCamera) + "/first.jpg", 1674216000, 3);
    phonePicture(std::string(kCamera) + "/second.jpg", 1674216100, 4);
  }
  void TearDown() override {
    if (XEnvironment::display.empty()) return;
    delete page;
    MediaSession::TearDown();
  }

  // Shows the pictures page, starts the target with its mode and argument, drags the photo of
  // the first tile (not chosen before) onto it and waits for the target to finish.
  VLMedia::Ptr dragFirstPhotoOnto(Child& target, const std::string& mode, const std::string& arg) {
    page = new VLMediaViewController(1);
    page->setGeometry(0, 0, 700, 500);
    page->show();
    page->setIsShowing(true);
    page->setCurrentMediaType(1);
    auto* tabs = page->segmentedControl();
    EXPECT_TRUE(testcommon::spinUntil(
        [&] { return tabs->names()[0] == "Camera (2)" && page->currentTask() == nullptr; }, 30s));
    EXPECT_TRUE(testcommon::spinUntil([&] { return page->windowHandle() && page->windowHandle()->isExposed(); }, 10s));
    auto* grid = page->currentGridController();
    if (!grid || grid->dataList().empty()) return nullptr;
    const VLMedia::Ptr photo = grid->dataList()[0]->medias[0];
    EXPECT_FALSE(photo->selected());
    // The drag shows the photo's thumbnail, as a user's does.
    EXPECT_TRUE(testcommon::spinUntil([&] { return photo->thumbData() != nullptr; }, 30s));

    EXPECT_TRUE(target.start({MEDIA_DROP_TARGET, XEnvironment::display, mode, arg}));
    EXPECT_TRUE(testcommon::spinUntil([&] { return !target.read() || target.saw("ready"); }, 20s));
    if (!target.saw("ready")) return nullptr;

    // The pointer is moved as a user moves it (XTEST through xdotool): the drag then follows the
    // real pointer under its grab, and the other program is told by the X server.
    const QPoint at = grid->viewport()->mapToGlobal(grid->tileRect(0, 0).center() -
                                                    QPoint(0, grid->verticalScrollBar()->value()));
    bool released = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* drag = grid->viewport()->findChild<QDrag*>();
      if (!drag || released) return;
      driver.stop();
      QObject::connect(drag, &QDrag::actionChanged, [&](Qt::DropAction action) {
        if (action != Qt::CopyAction || released) return;
        released = true;
        xdo("mouseup 1");
      });
      xdo("mousemove 840 640");
      xdo("mousemove 850 650");
    });
    driver.start(10);
    QTimer::singleShot(30000, page, [&] {  // a drag the target never takes would hold the test
      if (!released) xdo("mouseup 1");
      released = true;
    });
    xdo("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()));
    testcommon::spinFor(100ms);
    xdo("mousedown 1");
    for (int dx : {10, 40, 70, 100}) {
      testcommon::spinFor(50ms);
      xdo("mousemove " + std::to_string(at.x() + dx) + " " + std::to_string(at.y()));
    }
    EXPECT_TRUE(testcommon::spinUntil([&] { return !target.read(); }, 90s)) << target.text();
    return photo;
  }

  VLMediaViewController* page = nullptr;
};

TEST_F(MediaDragToAnotherProgram, ATargetThatOffersDirectSaveGetsThePhotoInItsFolder) {
  QTemporaryDir dest;
  Child target;
  const auto photo = dragFirstPhotoOnto(target, "direct-save", "file://" + dest.path().toStdString() + "/dropped.jpg");
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(target.saw("done")) << target.text();
  EXPECT_EQ(target.value("proposal"), photo->fileName());
  EXPECT_EQ(target.value("answer"), "S");
  const fs::path saved = fs::path(dest.path().toStdString()) / photo->fileName();
  EXPECT_EQ(fileBytes(saved), readPhoneFile(photo->orignPath));
}

TEST_F(MediaDragToAnotherProgram, ATargetThatAsksForAddressesGetsWholeFiles) {
  QTemporaryDir copies;
  Child target;
  const auto photo = dragFirstPhotoOnto(target, "files", copies.path().toStdString());
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(target.saw("done")) << target.text();
  EXPECT_EQ(target.value("address").rfind("file://", 0), 0u) << target.text();
  const fs::path copied = fs::path(copies.path().toStdString()) / photo->fileName();
  EXPECT_EQ(fileBytes(copied), readPhoneFile(photo->orignPath));
}

}  // namespace
