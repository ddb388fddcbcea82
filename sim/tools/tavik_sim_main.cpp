// tavik-sim: control a phone simulator root by hand.
//
//   tavik-sim create <root> [--serial S] [--mode adb|vdb|both] [--no-phone] [--keys-from DIR] [--tool PATH]
//       keys: from DIR, else this build's generated key pairs (resources/keys, resources/protocol_keys),
//       else fresh ones
//   tavik-sim add-phone <root> <serial> [--mode adb|vdb|both] [--vendor 0xNNNN] [--product-id 0xNNNN]
//                       [--manufacturer TEXT] [--product TEXT] [--debugging on|off] [--unplugged] [--no-media]
//       (other USB devices too: e.g. --vendor 0x05AC --manufacturer "Apple Inc." --product iPhone --debugging off)
//   tavik-sim status <root>
//   tavik-sim plug|unplug <root> <serial>
//   tavik-sim state <root> <serial> device|unauthorized|offline|recovery|"no permissions"
//   tavik-sim debugging <root> <serial> on|off
//   tavik-sim install <root> <serial> [<package> <versionCode>]   (default: the service app 1100000721)
//   tavik-sim remove <root> <serial> [<package>]
//   tavik-sim service <root> <serial> start|stop
//   tavik-sim setprop <root> <serial> <name> <value>
//   tavik-sim unsetprop <root> <serial> <name>
//   tavik-sim user <root> <serial> <id>
//   tavik-sim vdb-version <root> <serial> 2000|3000
//   tavik-sim fault <root> <serial> <name> <value>     (names as in state.json "faults", or the
//                                                      service's knobs of service_faults.json,
//                                                      e.g. verify_user 1|2|3: the keychain
//                                                      module of a backup asks the user first)
//   tavik-sim fault-clear <root> <serial>
//   tavik-sim make-apk <file> <package> <versionCode> [versionName]
//   tavik-sim make-service-apps <folder>    the service app of both markets with their digests,
//                                           for the app's resource folder (TAVIK_RESOURCES_DIR)
//   tavik-sim adbd <root> <serial> [port]     the phone's end of the debug bridge transport, in
//                                             the foreground, for a real adb ("adb connect")
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/AdbDevice.h"
#include "sim/SampleMedia.h"
#include "sim/SimRoot.h"
#include "sim/service/ServiceFaultsJson.h"

namespace {

int usage() {
  std::cerr << "usage: tavik-sim create|add-phone|status|plug|unplug|state|debugging|install|remove|service|"
               "setprop|unsetprop|user|vdb-version|fault|fault-clear|make-apk|make-service-apps ... (see the source header)\n";
  return 2;
}

std::string optionValue(std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  }
  return def;
}

bool flag(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

sim::BridgeMode parseMode(const std::string& m) {
  return m == "adb" ? sim::BridgeMode::Adb : m == "vdb" ? sim::BridgeMode::Vdb : sim::BridgeMode::Both;
}

int report(bool ok, const std::string& what) {
  if (!ok) std::cerr << "tavik-sim: " << what << " failed (unknown phone?)\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  args.erase(args.begin());

  if (cmd == "make-apk") {
    if (args.size() < 3) return usage();
    return report(sim::writeFakeApk(args[0], args[1], args[2], args.size() > 3 ? args[3] : "1.0"), "make-apk");
  }
  if (cmd == "make-service-apps") {
    if (args.empty()) return usage();
    std::error_code ec;
    std::filesystem::create_directories(args[0], ec);
    const std::string error = sim::writeServiceApps(args[0]);
    if (error.empty()) return 0;
    std::cerr << "tavik-sim: " << error << "\n";
    return 1;
  }
  if (args.empty()) return usage();
  sim::SimRoot root(std::filesystem::absolute(args[0]));

  if (cmd == "create") {
    std::string serial = optionValue(args, "--serial", "TVK0001");
    std::string mode = optionValue(args, "--mode", "both");
    std::string keys = optionValue(args, "--keys-from", "");
    std::vector<std::filesystem::path> keyFolders;
    if (!keys.empty()) keyFolders.push_back(keys);
#ifdef TAVIK_SIM_VDB_KEYS_DIR
    // By default this build's key pairs, so the app's default key files match.
    keyFolders.push_back(TAVIK_SIM_VDB_KEYS_DIR);
    keyFolders.push_back(TAVIK_SIM_PROTOCOL_KEYS_DIR);
#endif
    std::string tool = optionValue(args, "--tool", "");
    bool noPhone = flag(args, "--no-phone");
    if (tool.empty()) {
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      tool = (self.parent_path() / "tavik-sim-bridge").string();
    }
    std::string err = root.create(tool, keyFolders);
    if (err.empty() && !noPhone) {
      auto phone = sim::PhoneState::sample(serial);
      phone.mode = parseMode(mode);
      phone.plugged = true;
      err = root.addPhone(phone);
    }
    if (!err.empty()) {
      std::cerr << "tavik-sim: " << err << "\n";
      return 1;
    }
    std::cout << "simulator root ready: " << root.path().string() << "\n";
    return 0;
  }
  if (cmd == "status") {
    for (const auto& s : root.serials()) {
      auto p = root.loadPhone(s);
      if (p) std::cout << p->toJson().dump(2) << "\n";
    }
    return 0;
  }
  if (args.size() < 2) return usage();
  const std::string serial = args[1];
  if (cmd == "add-phone") {
    auto phone = sim::PhoneState::sample(serial);
    phone.mode = parseMode(optionValue(args, "--mode", "both"));
    phone.vendorId = static_cast<uint16_t>(std::stoul(optionValue(args, "--vendor", "0x4E21"), nullptr, 0));
    phone.productId = static_cast<uint16_t>(std::stoul(optionValue(args, "--product-id", "0x2001"), nullptr, 0));
    phone.manufacturer = optionValue(args, "--manufacturer", phone.manufacturer);
    phone.product = optionValue(args, "--product", phone.product);
    phone.debugging = optionValue(args, "--debugging", "on") == "on";
    phone.plugged = !flag(args, "--unplugged");
    bool noMedia = flag(args, "--no-media");
    std::string err = root.addPhone(phone, !noMedia);
    if (!err.empty()) std::cerr << "tavik-sim: " << err << "\n";
    return err.empty() ? 0 : 1;
  }
  if (cmd == "adbd") {
    sim::AdbDeviceServer device(root, serial);
    std::string err = device.start(static_cast<uint16_t>(args.size() >= 3 ? std::stoi(args[2]) : 0));
    if (!err.empty()) {
      std::cerr << "tavik-sim: " << err << "\n";
      return 1;
    }
    std::cout << "phone " << serial << " waits for adb connect 127.0.0.1:" << device.port() << std::endl;
    ::pause();
    return 0;
  }
  if (cmd == "plug") return report(root.plug(serial), cmd);
  if (cmd == "unplug") return report(root.unplug(serial), cmd);
  if (cmd == "state" && args.size() >= 3) return report(root.setBridgeState(serial, args[2]), cmd);
  if (cmd == "debugging" && args.size() >= 3)
    return report(root.updatePhone(serial, [&](sim::PhoneState& p) {
      p.debugging = args[2] == "on";
      return true;
    }), cmd);
  if (cmd == "install") {
    std::string pkg = args.size() >= 4 ? args[2] : sim::kServicePackage;
    std::string code = args.size() >= 4 ? args[3] : sim::kServiceVersionHome;
    return report(root.installPackage(serial, pkg, code), cmd);
  }
  if (cmd == "remove") return report(root.removePackage(serial, args.size() >= 3 ? args[2] : sim::kServicePackage), cmd);
  if (cmd == "service" && args.size() >= 3) return report(root.setServiceRunning(serial, args[2] == "start"), cmd);
  if (cmd == "setprop" && args.size() >= 4) return report(root.setProperty(serial, args[2], args[3]), cmd);
  if (cmd == "unsetprop" && args.size() >= 3) return report(root.unsetProperty(serial, args[2]), cmd);
  if (cmd == "user" && args.size() >= 3)
    return report(root.updatePhone(serial, [&](sim::PhoneState& p) {
      p.currentUser = std::stoi(args[2]);
      return true;
    }), cmd);
  if (cmd == "vdb-version" && args.size() >= 3)
    return report(root.updatePhone(serial, [&](sim::PhoneState& p) {
      p.vdbVersion = args[2];
      return true;
    }), cmd);
  if (cmd == "fault-clear") {
    // The service's knobs go back to their defaults too.
    if (root.hasPhone(serial))
      sim::writeFileAtomically(sim::service::serviceFaultsFile(root.phoneDir(serial)),
                               sim::service::serviceFaultsToJson({}).dump(2) + "\n");
    return report(root.setFaults(serial, sim::Faults{}), cmd);
  }
  if (cmd == "fault" && args.size() >= 4) {
    const std::string& name = args[2];
    // The value must have the fault's own type: a mistyped one is refused, never stored.
    std::string wrongType;
    auto typed = [&](const nlohmann::json& current) {
      if (current.is_string()) return nlohmann::json(args[3]);
      auto parsed = nlohmann::json::parse(args[3], nullptr, false);
      if (current.is_boolean() && !parsed.is_boolean()) {
        wrongType = "true or false";
      } else if (current.is_number_integer() && !parsed.is_number_integer()) {
        wrongType = "a whole number";
      } else if (current.is_array()) {
        bool texts = parsed.is_array();
        for (const auto& e : parsed) texts = texts && e.is_string();
        if (!texts) wrongType = "a list of texts such as [\"..\", \"a/b\"]";
      }
      return parsed;
    };
    auto refused = [&] {
      std::cerr << "tavik-sim: fault " << name << " takes " << wrongType << ", not " << args[3] << "\n";
      return 2;
    };
    const auto serviceKnobs = sim::service::serviceFaultsToJson({});
    if (!sim::Faults{}.toJson().contains(name) && serviceKnobs.contains(name)) {
      // A knob of the phone's service: its own file, which the running service takes over.
      if (!root.hasPhone(serial)) return report(false, cmd);
      auto value = typed(serviceKnobs[name]);
      if (!wrongType.empty()) return refused();
      const auto file = sim::service::serviceFaultsFile(root.phoneDir(serial));
      nlohmann::json knobs = serviceKnobs;
      if (auto text = sim::readWholeFile(file)) {
        auto stored = nlohmann::json::parse(*text, nullptr, false);
        if (stored.is_object())
          knobs = sim::service::serviceFaultsToJson(sim::service::serviceFaultsFromJson(stored),
                                                    sim::service::backupFaultsFromJson(stored));
      }
      knobs[name] = value;
      return report(sim::writeFileAtomically(file, knobs.dump(2) + "\n"), cmd);
    }
    bool known = true;
    bool ok = root.updatePhone(serial, [&](sim::PhoneState& p) {
      auto j = p.faults.toJson();
      if (!j.contains(name)) {
        known = false;
        return false;
      }
      auto value = typed(j[name]);
      if (!wrongType.empty()) return false;
      j[name] = value;
      p.faults = sim::Faults::fromJson(j);
      return true;
    });
    if (!known) {
      std::cerr << "tavik-sim: unknown fault " << name << "\n";
      return 1;
    }
    if (!wrongType.empty()) return refused();
    return report(ok, cmd);
  }
  return usage();
}
