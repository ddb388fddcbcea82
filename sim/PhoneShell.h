#pragma once
// The phone's shell: answers the commands the computer sends after "shell:" (getprop,
// dumpsys, am, pm and a few plain ones) from the phone state, and applies their effects
// (app started or stopped, packages installed or removed).

#include <string>

#include "sim/SimRoot.h"

namespace sim {

// Runs one shell command on the phone and returns its output. vdbMode selects the VDB
// package installer (which may answer INSTALL_VDB_VERIFY_FAILED).
std::string runPhoneShell(SimRoot& root, const std::string& serial, const std::string& command, bool vdbMode);

// Installs the fake APK at hostApkPath as the package manager would; the Android result
// text ("Success" or "Failure [CODE]").
std::string installApk(SimRoot& root, const std::string& serial, const std::filesystem::path& hostApkPath,
                       bool vdbMode);

}  // namespace sim
