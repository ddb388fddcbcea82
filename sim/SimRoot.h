#pragma once
// The phone simulator's shared state on disk.
//
// Several processes look at one simulator root at the same time: the control command line
// (tavik-sim), the tests, the detached bridge servers (bin/adb, bin/vdb) and the app's
// simulated USB source. They share nothing but these files:
//
//   <root>/bin/adb, <root>/bin/vdb         bridge tools (links to or copies of one executable)
//   <root>/usb/devices.json                USB devices plugged in (written atomically)
//   <root>/phones/<serial>/state.json      one phone's state (written atomically, under a lock)
//   <root>/phones/<serial>/storage/        the phone's file system ("/" of the phone)
//   <root>/keys/vdb_public.pem             public half of the VDB signing key (phone side)
//   <root>/keys/handshake_public.pem       public half of the session handshake key
//   <root>/keys/private/vdb_private.pem    private halves, for the computer side (the app's
//   <root>/keys/private/handshake_private.pem   settings point here in tests and the demo)
//   <root>/log/                            bridge server logs
//   <root>/run/<tool>-<port>.pid           pid of a running bridge server
//
// No key material is committed anywhere: every root gets fresh throw-away key pairs when it
// is created, unless the caller hands in a folder of existing keys (same file names).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

namespace fs = std::filesystem;

inline constexpr const char* kServicePackage = "com.tavikco.android.tavikdesk";
// The service app's version codes: for phones sold in the home market and abroad.
inline constexpr const char* kServiceVersionHome = "1100000721";
inline constexpr const char* kServiceVersionAbroad = "1100000720";
inline constexpr const char* kServiceActivity = "com.tavikco.corvane.activity.MainActivity";
inline constexpr const char* kBackupPackage = "com.tavikco.vurBackup";
inline constexpr int kServicePort = 9687;
inline constexpr uint16_t kTavikVendorA = 0x4E21;
inline constexpr uint16_t kTavikVendorB = 0x5C63;

inline constexpr const char* kVdbPublicKeyFile = "vdb_public.pem";
inline constexpr const char* kVdbPrivateKeyFile = "vdb_private.pem";
inline constexpr const char* kHandshakePublicKeyFile = "handshake_public.pem";
inline constexpr const char* kHandshakePrivateKeyFile = "handshake_private.pem";

// Which bridge a phone offers on USB.
enum class BridgeMode { Adb, Vdb, Both };

// Faults a test can switch on for one phone (all off by default). Counters count down by
// one each time the fault fires.
struct Faults {
  int transportDelayMs = 0;         // answer to host:transport late (never, once the computer gave up)
  // Answers to host:transport wait while this stays on (sim::heldAnswers() counts them); one
  // the computer gave up on meanwhile (closed its end) is never sent.
  bool transportHeld = false;
  bool transportFail = false;       // answer host:transport with FAIL
  int shellTrickleMs = 0;           // shell output one byte every N ms
  int exabortCount = 0;             // refuse the next N keyed VDB requests
  std::string challengeVersion;     // answer VDB challenges with this version instead
  bool shortConfirm = false;        // confirmation of exactly 20 bytes
  bool rejectIdentification = false;// identification refused
  bool syncFailAtDone = false;      // answer DONE of a push with FAIL
  int syncPushFailCount = 0;        // answer DONE of the next N pushes with FAIL
  int syncPullFailCount = 0;        // answer the next N pulls with FAIL
  int64_t syncDropAfterBytes = -1;  // close a sync connection after N data bytes
  int syncPullCutHeadBytes = -1;    // a pull's first data packet, then N bytes of the next head, then close
  bool syncKeepPartial = false;     // a push cut off keeps the bytes received under the target's name
  int syncSendDelayMs = 0;          // a slow phone: wait N ms after a SEND arrives before opening its target
  // N > 0: the answer (OKAY or FAIL) of the N-th push from now is held, and with it the pushes
  // behind it on its connection. Each push that reached its DONE counts it down; the N-th sets
  // it to -1 and its answer waits while it stays -1 (a test lets it go by setting 0;
  // sim::heldAnswers() counts it meanwhile), as a slow phone's answer comes after the computer
  // may have given up on it.
  int syncHeldPushAnswer = 0;
  // A push stops taking data after N bytes until its connection closes: it cannot end before
  // the computer gives it up.
  int64_t syncPushStallAfterBytes = -1;
  bool amStartError = false;        // am start answers Error
  std::string installFailure;       // e.g. "INSTALL_FAILED_INSUFFICIENT_STORAGE"
  bool forwardFail = false;         // forward request answered with FAIL
  std::string silentProperty;       // getprop of this property goes unanswered (closed without a word)
  // getprop of heldProperty: the next heldPropertyAnsweredReads reads are answered, every later
  // one is held until the computer gave up on it (closed its end) and never answered.
  std::string heldProperty;
  int heldPropertyAnsweredReads = 0;
  bool serviceRefuse = false;       // forwarded connections are closed at once

  nlohmann::json toJson() const;
  static Faults fromJson(const nlohmann::json& j);
};

struct InstalledPackage {
  std::string versionCode;
  std::string versionName;
};

// Everything the simulator knows about one phone.
struct PhoneState {
  std::string serial;
  uint16_t vendorId = kTavikVendorA;
  uint16_t productId = 0x2001;
  std::string manufacturer = "TAVIK";
  std::string product = "Tavik X1";
  BridgeMode mode = BridgeMode::Both;
  bool debugging = true;                    // debugging off: no bridge interface on USB
  bool plugged = false;
  uint32_t location = 0;                    // USB location id while plugged
  std::string bridgeState = "device";       // device, unauthorized, offline, recovery, no permissions
  std::string vdbVersion = "2000";          // challenge version the phone uses
  int currentUser = 0;
  bool serviceRunning = false;
  std::map<std::string, std::string> properties;
  std::map<std::string, InstalledPackage> packages;
  Faults faults;

  bool offersAdb() const { return debugging && mode != BridgeMode::Vdb; }
  bool offersVdb() const {
    return debugging && mode != BridgeMode::Adb && (vendorId == kTavikVendorA || vendorId == kTavikVendorB);
  }

  nlohmann::json toJson() const;
  static PhoneState fromJson(const nlohmann::json& j);
  // A maker phone with sensible defaults (Android 11, region CN, service app not installed).
  static PhoneState sample(const std::string& serial);
};

// Handle on one simulator root folder.
class SimRoot {
 public:
  explicit SimRoot(fs::path root);

  // Root from the environment variable TAVIK_SIM_ROOT, or from the location of the running
  // executable (<root>/bin/<tool>); empty when neither applies.
  static std::optional<SimRoot> fromEnvironmentOrExecutable();

  const fs::path& path() const { return root_; }
  fs::path binDir() const { return root_ / "bin"; }
  fs::path devicesFile() const { return root_ / "usb" / "devices.json"; }
  fs::path phonesDir() const { return root_ / "phones"; }
  fs::path phoneDir(const std::string& serial) const;
  fs::path stateFile(const std::string& serial) const { return phoneDir(serial) / "state.json"; }
  fs::path storageDir(const std::string& serial) const { return phoneDir(serial) / "storage"; }
  fs::path keysDir() const { return root_ / "keys"; }
  fs::path vdbPublicKeyPath() const { return keysDir() / kVdbPublicKeyFile; }
  fs::path vdbPrivateKeyPath() const { return keysDir() / "private" / kVdbPrivateKeyFile; }
  fs::path handshakePublicKeyPath() const { return keysDir() / kHandshakePublicKeyFile; }
  fs::path handshakePrivateKeyPath() const { return keysDir() / "private" / kHandshakePrivateKeyFile; }
  fs::path logDir() const { return root_ / "log"; }
  fs::path runDir() const { return root_ / "run"; }

  // Creates the folder layout, installs the bridge tool (copied to bin/adb and bin/vdb) when
  // toolExecutable is given, and the keys: each pair is copied from the first of keyFolders
  // that holds its public half (with its private half when present), else generated.
  // Returns an error text, empty on success.
  std::string create(const fs::path& toolExecutable = {}, const std::vector<fs::path>& keyFolders = {});

  // Phones.
  std::vector<std::string> serials() const;
  bool hasPhone(const std::string& serial) const;
  // Adds a phone (its storage with /data/local/tmp and, when withMedia, sample files).
  std::string addPhone(const PhoneState& phone, bool withMedia = true);
  std::optional<PhoneState> loadPhone(const std::string& serial) const;
  // Read-modify-write of one phone's state under a file lock shared by all processes.
  // The change function may return false to leave the file untouched. Rewrites devices.json
  // when the USB view may have changed. Returns false when the phone does not exist.
  bool updatePhone(const std::string& serial, const std::function<bool(PhoneState&)>& change);

  // Control operations (each returns false for an unknown phone).
  bool plug(const std::string& serial);
  bool unplug(const std::string& serial);
  bool setBridgeState(const std::string& serial, const std::string& state);
  bool setProperty(const std::string& serial, const std::string& name, const std::string& value);
  // The property is no longer set: getprop answers it with a bare line break, as a phone does.
  bool unsetProperty(const std::string& serial, const std::string& name);
  bool installPackage(const std::string& serial, const std::string& package, const std::string& versionCode,
                      const std::string& versionName = {});
  bool removePackage(const std::string& serial, const std::string& package);
  bool setServiceRunning(const std::string& serial, bool running);
  bool setFaults(const std::string& serial, const Faults& faults);

  // Rewrites usb/devices.json from the phones' states (bumps the generation).
  void writeDevicesFile();

 private:
  fs::path root_;
};

#ifdef TAVIK_SIM_BRIDGE_TOOL
// The bridge tool of this build and the folders of this build's generated key pairs (the
// app reads their private halves by default). Available to targets that link
// tavik_sim_with_tools.
inline fs::path builtBridgeTool() { return TAVIK_SIM_BRIDGE_TOOL; }
inline fs::path builtControlTool() { return TAVIK_SIM_CLI; }
inline std::vector<fs::path> builtKeyFolders() { return {TAVIK_SIM_VDB_KEYS_DIR, TAVIK_SIM_PROTOCOL_KEYS_DIR}; }
#endif

// Writes text to path through a temporary file in the same folder and a rename.
bool writeFileAtomically(const fs::path& path, const std::string& text);
std::optional<std::string> readWholeFile(const fs::path& path);

// Phone path → host path inside the phone's storage. "/sdcard" is an alias of
// "/storage/emulated/0". Rejects paths that would leave the storage folder ("..", links
// pointing outside). Empty when the path is not acceptable.
std::optional<fs::path> resolvePhonePath(const fs::path& storageRoot, const std::string& phonePath);

// A push writes its file under a temporary name of this start in the target's folder until the
// file is whole, then renames it: while it is there it is none of the phone's files, and the
// backup service's listings never take it for one.
inline constexpr const char* kSyncTemporaryPrefix = ".sync-";
inline bool isSyncTemporary(const std::string& name) { return name.rfind(kSyncTemporaryPrefix, 0) == 0; }

}  // namespace sim
