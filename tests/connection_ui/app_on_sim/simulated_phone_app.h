#pragma once
// The whole application on a simulated phone of its own simulator root: the app starts the
// root's bridge servers itself, finds the plugged phone and asks for the code the phone shows.
// Whatever way the test ends, the bridge servers it made the app start end with it: the
// simulator's and the system's adb server on the test's own port.
#include <sys/types.h>

#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimRoot.h"

class AppDelegate;
class VLViewController;

namespace apponsim {

// Each case of the application on a simulated phone is the application's whole life, from its
// start to its quit, and what lives as long as the process does not start again within it (the
// connection manager stops for good at the quit; a phone a case leaves connected stays the
// session's). A case run among others therefore runs in a process of its own: true when the
// caller is that process, or the only case of this one, and runs the case; false when the case
// has run in a child process of this test, whose result is the case's.
bool runsHere();

// The code the phone shows now ("" while it shows none).
std::string shownCode(const std::filesystem::path& phoneDir);

// The process ids the root's bridge servers recorded (running or not).
std::vector<pid_t> serverPids(const sim::SimRoot& root);

class SimulatedPhoneApp {
 public:
  SimulatedPhoneApp();
  ~SimulatedPhoneApp();
  SimulatedPhoneApp(const SimulatedPhoneApp&) = delete;
  SimulatedPhoneApp& operator=(const SimulatedPhoneApp&) = delete;

  sim::SimRoot& root() { return root_; }
  AppDelegate& app() { return *app_; }
  // How often the app asked to terminate.
  int terminations() const { return terminations_; }
  VLViewController* page();

  // Without bundledTools the root's bin folder holds no bridge tool, as on a computer with a
  // real phone: the app then runs the system's adb.
  // withMedia fills the phone's storage with the sample folders, photos and videos.
  void startWithPluggedPhone(const sim::PhoneState& phone, bool onUsb = true, bool bundledTools = true,
                             bool withMedia = false);

  // Types codes whenever the code window waits for one, until the main page shows: with
  // wrongFirst, a wrong code the first time.
  void typeCodesUntilTheMainPage(bool wrongFirst);

  // The version of the service app on the phone when it is plugged.
  std::string serviceVersion = sim::kServiceVersionHome;

  int wrongTyped = 0, rightTyped = 0;
  bool refusedShown = false;

 private:
  QTemporaryDir dir_;
  sim::SimRoot root_;
  std::filesystem::path phoneDir_;
  std::string adbPort_;  // the app's ADB base port, chosen for this test
  std::unique_ptr<AppDelegate> app_;
  int terminations_ = 0;
};

}  // namespace apponsim
