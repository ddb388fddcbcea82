/*
 * Answers shell commands from a phone's saved state; no real shell runs. A command is trimmed, an
 * optional grep stage is split off, and the rest is cut into words and matched by a chain of ifs,
 * where the first match returns. Questions are answered from one snapshot loaded at the start,
 * while changes go through SimRoot, which loads the state again under its own lock, so the
 * snapshot does not show them. Commands on files first turn the phone path into a host path with
 * resolvePhonePath. Failures come back as output text, because there is no exit status to carry
 * them.
 */
#include "sim/PhoneShell.h"

#include <sstream>
#include <vector>

#include "sim/SampleMedia.h"

namespace sim {

namespace {

// Cuts at whitespace alone: quotes have no meaning here, and a word is never empty, which lets
// callers read its first character.
std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "dumpsys package <pkg>" text for one installed package.
std::string packageDump(const std::string& pkg, const InstalledPackage& p) {
  std::ostringstream s;
  // The id and the hash are fixed text; just the name and the version come from the state. An
  // empty version name shows as "1.0", so that field is never blank.
  s << "Packages:\n  Package [" << pkg << "] (5f3c2a1):\n    userId=10123\n    pkg=Package{5f3c2a1 " << pkg
    << "}\n    versionCode=" << p.versionCode << " minSdk=24 targetSdk=30\n    versionName="
    << (p.versionName.empty() ? "1.0" : p.versionName) << "\n";
  return s.str();
}

std::string shellNotFound(const std::string& cmd) {
  return "/system/bin/sh: " + cmd + ": inaccessible or not found\n";
}

}  // namespace

std::string installApk(SimRoot& root, const std::string& serial, const std::filesystem::path& hostApkPath,
                       bool vdbMode) {
  auto phone = root.loadPhone(serial);
  if (!phone) return "Failure [INSTALL_FAILED_INTERNAL_ERROR]\n";
  const std::string& fault = phone->faults.installFailure;
  // A configured failure wins before the file is even opened. INSTALL_VDB_VERIFY_FAILED is the
  // exception: it counts in VDB mode alone, and over adb the same setting lets the install go on.
  if (!fault.empty() && (vdbMode || fault != "INSTALL_VDB_VERIFY_FAILED")) return "Failure [" + fault + "]\n";
  FakeApkInfo info;
  if (!readFakeApk(hostApkPath, info)) return "Failure [INSTALL_FAILED_INVALID_APK]\n";
  root.installPackage(serial, info.package, info.versionCode, info.versionName);
  return "Success\n";
}

std::string runPhoneShell(SimRoot& root, const std::string& serial, const std::string& commandIn, bool vdbMode) {
  const std::string command = trim(commandIn);
  auto phone = root.loadPhone(serial);
  if (!phone) return "error: device not found\n";
  const fs::path storage = root.storageDir(serial);

  // Pipelines the computer uses: "<cmd> | grep <word>".
  std::string grepWord;
  // The right side must be exactly two words, "grep" and the text to find. "getprop | grep -i usb"
  // has three, so it is answered as a command that was not found.
  std::string base = command;
  if (auto bar = command.find('|'); bar != std::string::npos) {
    auto rhs = splitWords(command.substr(bar + 1));
    base = trim(command.substr(0, bar));
    if (rhs.size() == 2 && rhs[0] == "grep") grepWord = rhs[1];
    else return shellNotFound(rhs.empty() ? std::string() : rhs[0]);
  }
  // Keeps the lines that contain grepWord as plain text, not as a pattern. Without a grep stage
  // the text passes through unchanged; with no matching line the result is empty.
  auto grep = [&](const std::string& text) {
    if (grepWord.empty()) return text;
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find(grepWord) != std::string::npos) out += line + "\n";
    }
    return out;
  };

  auto w = splitWords(base);
  if (w.empty()) return {};
  const std::string& cmd = w[0];

  if (cmd == "getprop") {
    if (w.size() == 1) {
      std::string out;
      for (const auto& [k, v] : phone->properties) out += "[" + k + "]: [" + v + "]\n";
      return grep(out);
    }
    // An unset property answers a bare newline, so its caller sees an empty value and no error
    // text. With a grep stage even that empty line is dropped.
    auto it = phone->properties.find(w[1]);
    return grep((it == phone->properties.end() ? std::string() : it->second) + "\n");
  }

  if (cmd == "dumpsys" && w.size() >= 2 && w[1] == "activity") {
    if (w.size() >= 3 && w[2] == "services") {
      std::string pkg = w.size() >= 4 ? w[3] : std::string();
      std::string out = "ACTIVITY MANAGER SERVICES (dumpsys activity services)\n";
      // The service shows as active when its flag is set, its package is still installed and the
      // package asked for, if one was given, is exactly this one.
      bool running = phone->serviceRunning && phone->packages.count(kServicePackage) &&
                     (pkg.empty() || pkg == kServicePackage);
      if (running) {
        out += "  User 0 active services:\n  * ServiceRecord{7e1d0c4 u0 " + std::string(kServicePackage) +
               "/com.tavikco.corvane.service.CoreService}\n    app=ProcessRecord{3f2b9a1 4321:" +
               std::string(kServicePackage) + "/u0a123}\n";
      } else {
        out += "  (nothing)\n";
      }
      return grep(out);
    }
    std::string out = "ACTIVITY MANAGER SETTINGS (dumpsys activity settings)\n  max_cached_processes=32\n"
                      "ACTIVITY MANAGER RUNNING PROCESSES (dumpsys activity processes)\n  mCurrentUser=" +
                      std::to_string(phone->currentUser) + "\n  mUserLru=[" + std::to_string(phone->currentUser) + "]\n";
    return grep(out);
  }

  if (cmd == "dumpsys" && w.size() >= 3 && w[1] == "package") {
    auto it = phone->packages.find(w[2]);
    if (it == phone->packages.end()) return grep("");
    return grep(packageDump(it->first, it->second));
  }

  if (cmd == "am" && w.size() >= 2) {
    if (w[1] == "start") {
      std::string component;
      // The bound i + 1 < size keeps w[i + 1] in range, so an "-n" at the very end is ignored.
      // When "-n" appears twice, the last one counts.
      for (size_t i = 2; i + 1 < w.size(); ++i) {
        if (w[i] == "-n") component = w[i + 1];
      }
      std::string out = "Starting: Intent { cmp=" + component + " }\n";
      auto slash = component.find('/');
      std::string pkg = component.substr(0, slash);
      if (component.empty() || slash == std::string::npos) return "Error: no component given\n";
      bool known = phone->packages.count(pkg) > 0;
      // An unknown package and the am_start_error fault give the same text, after the usual
      // "Starting:" line. A caller has to look for "Error" in the output, not just at its first
      // line.
      if (!known || phone->faults.amStartError) {
        return out + "Error type 3\nError: Activity class {" + component + "} does not exist.\n";
      }
      if (pkg == kServicePackage) root.setServiceRunning(serial, true);
      return out;
    }
    if (w[1] == "force-stop" && w.size() >= 3) {
      if (w[2] == kServicePackage) root.setServiceRunning(serial, false);
      return {};
    }
    return "Error: unknown command '" + w[1] + "'\n";
  }

  if (cmd == "pm" && w.size() >= 2) {
    if (w[1] == "grant") {
      // pm grant [--user N] <pkg> <permission>
      std::vector<std::string> args;
      // Drops "--user" together with its value: "pm grant --user 0 pkg perm" leaves the two words
      // pkg and perm, the count checked below.
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "--user") {
          ++i;
          continue;
        }
        args.push_back(w[i]);
      }
      if (args.size() != 2) return "Error: invalid arguments to grant\n";
      if (!phone->packages.count(args[0]))
        return "Exception occurred while executing 'grant':\njava.lang.IllegalArgumentException: Error: Unknown package: " +
               args[0] + "\n";
      return {};
    }
    if (w[1] == "uninstall" && w.size() >= 3) {
      // The package is the last word, so options before it are passed over: "pm uninstall --user 0
      // pkg" removes pkg.
      const std::string& pkg = w.back();
      if (!phone->packages.count(pkg)) return "Failure [DELETE_FAILED_INTERNAL_ERROR] Unknown package: " + pkg + "\n";
      root.removePackage(serial, pkg);
      return "Success\n";
    }
    if (w[1] == "install" && w.size() >= 3) {
      const std::string& path = w.back();
      auto host = resolvePhonePath(storage, path);
      if (!host || !fs::is_regular_file(*host)) {
        return "Failure [INSTALL_FAILED_INVALID_URI: Unable to open file: " + path + "]\n";
      }
      return installApk(root, serial, *host, vdbMode);
    }
    if (w[1] == "list" && w.size() >= 3 && w[2] == "packages") {
      std::string out;
      for (const auto& [k, v] : phone->packages) out += "package:" + k + "\n";
      return grep(out);
    }
    return "Error: unknown command '" + w[1] + "'\n";
  }

  if (cmd == "echo") {
    std::string out;
    for (size_t i = 1; i < w.size(); ++i) out += (i > 1 ? " " : "") + w[i];
    return grep(out + "\n");
  }

  if (cmd == "rm" && w.size() >= 2) {
    std::string out;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-') continue;
      auto host = resolvePhonePath(storage, w[i]);
      std::error_code ec;
      // The order of the tests matters: host is read only once it is known to hold a path, and the
      // file is removed only after it proved to be a regular one.
      if (!host || !fs::is_regular_file(*host) || !fs::remove(*host, ec))
        out += "rm: " + w[i] + ": No such file or directory\n";
    }
    return out;
  }

  if (cmd == "ls" && w.size() >= 2) {
    auto host = resolvePhonePath(storage, w.back());
    std::error_code ec;
    if (!host || !fs::exists(*host, ec)) return "ls: " + w.back() + ": No such file or directory\n";
    if (!fs::is_directory(*host, ec)) return w.back() + "\n";
    std::vector<std::string> names;
    // A directory iterator gives names in no set order, so they are sorted to make the same folder
    // list the same way each time.
    for (const auto& e : fs::directory_iterator(*host, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return grep(out);
  }

  return shellNotFound(cmd);
}

}  // namespace sim
