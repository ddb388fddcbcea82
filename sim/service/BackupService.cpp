// The simulated phone's backup service (see BackupService.h).

#include "sim/service/BackupService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "sim/SampleMedia.h"
#include "sim/VdbAuth.h"
#include "sim/service/ServiceInternal.h"

namespace sim::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInternal = "/storage/emulated/0";
// Root of the phone's own data, with "contact", "system" and "app" below it. This is a phone path,
// so it goes through PhoneContext::resolve() before the host file is touched.
constexpr const char* kStores = "/data/sim/backup";
constexpr const char* kBackupFolder = kPhoneBackupFolder;
constexpr const char* kChatFolder = "/storage/emulated/0/Tavik/wechat";
constexpr const char* kChatRestoreFolder = "/storage/emulated/0/Tavik/wechatRestore";
constexpr const char* kMediaDbFolder = "/data/data/com.tavikco.android.tavikdesk/databases";
constexpr const char* kChatPackage = "com.tencent.mm";
// First part of the header that wrap() puts before module data. These 8 characters, the 16 digits
// of wordTag() and a newline make a header of 25 bytes.
constexpr const char* kMagic = "TVKSIMBK";

// One kind of recording. The folder has to begin with "/storage/emulated/0", because
// cardRecorderFolder() cuts that many characters off to find the same folder on a memory card.
struct Recorder {
  const char* module;
  const char* folder;    // the recordings on the phone
  const char* restore;   // the folder for restored recordings, relative to the restore folder
};
// The order is fixed: pathAnswer(), seedBackupStores() and the recordingsModule fault pick entries
// by index, 0 for sound recordings and 1 for calls.
constexpr Recorder kRecorders[] = {
    {"soundrecorder", "/storage/emulated/0/Recordings/Sound", "Recordings/Sound"},
    {"callRecorder", "/storage/emulated/0/Recordings/Call", "Recordings/Call"}};

// Per-phone state of the backup service.
struct BackupState {
  // Guards the fields below except running, which is atomic. It is not recursive, so stopped(),
  // startWorker() and the public getters must not be called with it held.
  std::mutex mutex;
  // Signalled on a pause, a release, a cancel, a skipped verification and a change of faults.
  // Waiters also wake every 50 ms, since a closing session does not signal it.
  std::condition_variable changed;
  // Most code works on the copy that backupFaults() returns. The pause and hold checks that read
  // this field directly see a change made while a session is running.
  BackupFaults faults;
  std::string backupWord, restoreWord;
  int cancels = 0;
  std::vector<int> transferStates;  // NotifyBackupRestoreState, in order
  bool cancelled = false;   // the running session was told to stop
  bool paused = false;
  // Ends the hold in progress; holdUntilReleased() clears it both on entry and on leaving, so one
  // release ends one hold.
  bool released = false;
  bool skipVerify = false;  // the computer skipped the keychain verification (268)
  // How many more digest requests (578) get a wrong answer; loaded by setBackupFaults() and
  // counted down per request.
  int hashMismatchesLeft = 0;
  int checksHeld = 0;  // service checks (257) whose answers wait (holdServiceChecks)
  int restoreCount = 0;
  std::vector<int64_t> requiredSizes;  // of each PathRequest for the backup folder, in order
  std::vector<std::string> requests;  // "<type id>[ <what>]" of each request, in order
  std::vector<std::string> restoreRequests;  // each RestoreRequest as received
  std::string backupModules;  // the module choice of the last BackupRequest, encoded
  // The thread queued last. Each thread owns and joins the one before it, so joining this one
  // waits for the whole chain.
  std::thread worker;
  // Lets a thread that ends see whether newer work was queued behind it; if so it must leave
  // running set.
  uint64_t workerGeneration = 0;  // of the last work queued
  // stopBackupWork() took the state out of the registry and joined its worker: work queued
  // later never starts (its thread would hold the last reference and could not be joined).
  bool stopped = false;
  // Atomic so that backupRunning() can read it without taking the state's mutex.
  std::atomic<bool> running{false};
};

// Guards the registry map alone, not what the states hold. It is released before a state's own
// mutex is taken, so the two locks are not nested and need no order.
std::mutex g_mutex;
// The map is allocated once and not destroyed, so no state's destructor runs at process exit. A
// std::thread still joinable there would end the process through std::terminate.
std::map<std::string, std::shared_ptr<BackupState>>& states() {
  static auto* m = new std::map<std::string, std::shared_ptr<BackupState>>();
  return *m;
}

// Finds or creates the state of a phone. After stopBackupWork() has emptied the registry, the next
// call for a serial starts with no faults and no recorded requests. The shared pointer keeps a
// state usable by those who fetched it before that.
std::shared_ptr<BackupState> stateFor(const std::string& serial) {
  std::lock_guard lock(g_mutex);
  auto& s = states()[serial];
  if (!s) s = std::make_shared<BackupState>();
  return s;
}

template <class M>
bool parse(M& m, const std::string& payload) {
  return m.ParseFromString(payload);
}

// Fills an answer with a serialized message. Nothing ties the id to the message type, so each
// caller has to pass the pair that belongs together.
template <class M>
void setReply(Answer& a, int32_t id, const M& m) {
  a.msgID = id;
  m.SerializeToString(&a.payload);
}

// The plain acknowledgement (239). Requests whose result comes later are answered with it and push
// the sending of the real report onto a.after.
void setOk(Answer& a) { setReply(a, 239, message::MessageOK()); }

// A missing or unreadable file gives an empty string, so callers that must tell "absent" from
// "empty" check is_regular_file() first.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const fs::path& p, const std::string& data) {
  std::error_code ec;
  // An error here needs no handling of its own: without the folder the stream fails to open, and
  // the function returns false.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// Copies a file over `to` (made when missing) in a folder that is already there: a restore's
// recordings, thousands into one folder.
bool copyInto(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // When the target cannot be opened the copy loop is skipped, but the source descriptor is still
  // closed below.
  bool ok = out >= 0;
  char buf[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    // A read broken off by a signal has moved no data and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success; a negative count is a real read error.
      ok = n == 0;
      break;
    }
    // write() may take fewer bytes than it was given, so the rest is offered again from off until
    // the whole block is out.
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) off += w;
    }
  }
  // Some file systems report a failed write only at close, so its result counts towards the copy's
  // success.
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

// Identifies a word without writing it into the file: the first 8 bytes of its SHA-256, as 16
// upper-case hex digits.
std::string wordTag(const std::string& word) {
  const auto d = sha256(word.data(), word.size());
  return toHexUpper(std::vector<uint8_t>(d.begin(), d.begin() + 8));
}

// A module file as the phone writes it for a backup: a header bound to the word, then the data.
std::string wrap(const std::string& word, const std::string& data) {
  // unwrap() builds the same header again and compares it whole, so a change of format has to be
  // made in both functions.
  return std::string(kMagic) + wordTag(word) + "\n" + data;
}

// The data of a module file, or nothing when it was not written under that word.
std::optional<std::string> unwrap(const std::string& word, const std::string& file) {
  const std::string head = std::string(kMagic) + wordTag(word) + "\n";
  // A file shorter than the header compares unequal as well, so truncated files are refused here
  // and substr() below stays in range.
  if (file.compare(0, head.size(), head) != 0) return std::nullopt;
  return file.substr(head.size());
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string sha256Hex(const std::string& data) {
  const auto d = sha256(data.data(), data.size());
  return toHexUpper(d);
}

bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. The casts matter too: std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The install (34) of a package file the computer pushed: its hash is checked, a lower version
// than the installed one is refused unless the request allows a downgrade.
message::InstallApkReport install(const PhoneContext& phone, const message::InstallApkRequest& req) {
  // The checks run in a fixed order: the file exists, its hash matches, it parses as a package,
  // its version is allowed. The first one that fails decides the result, and nothing is installed
  // before all have passed.
  message::InstallApkReport report;
  report.set_sha256_checksum(req.sha256_checksum());
  auto host = phone.resolve(req.file_path());
  FakeApkInfo apk;
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) {
    report.set_result(message::INSTALL_FAILED_INVALID_URI);
  } else if (!req.sha256_checksum().empty() && !sameTextIgnoringCase(req.sha256_checksum(), sha256Hex(readFile(*host)))) {
    // Reached only when the request gave a checksum; an empty one skips the hashing and goes
    // straight on to parsing.
    report.set_result(message::SHA256SUM_CHECK_FAILED);
  } else if (!readFakeApk(*host, apk)) {
    report.set_result(message::INSTALL_PARSE_FAILED_NOT_APK);
  } else {
    auto st = phone.loadState();
    // Version codes are stored as text but compared as numbers: with 9 installed, a pushed 10 is
    // newer although "10" sorts before "9". An equal version is not older and is installed again.
    const bool older = st && st->packages.count(apk.package) &&
                       std::strtoll(apk.versionCode.c_str(), nullptr, 10) <
                           std::strtoll(st->packages.at(apk.package).versionCode.c_str(), nullptr, 10);
    if (older && !req.allow_downgrade()) {
      report.set_result(message::INSTALL_FAILED_VERSION_DOWNGRADE);
    } else {
      SimRoot(phone.simRoot).installPackage(phone.serial, apk.package, apk.versionCode, apk.versionName);
      report.set_result(message::INSTALL_SUCCEEDED);
    }
  }
  return report;
}

// Regular files directly inside a phone folder, by name.
std::vector<std::string> filesIn(const PhoneContext& phone, const std::string& folder) {
  // A folder that cannot be resolved or opened gives an empty list, so callers treat a missing
  // folder like an empty one.
  std::vector<std::string> out;
  auto host = phone.resolve(folder);
  std::error_code ec;
  if (!host) return out;
  // The error_code forms keep a failing directory read from throwing; the loop then ends with the
  // names gathered so far.
  for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A push still being written (one the computer may have given up on long ago) is not there yet.
    if (it->is_regular_file() && !isSyncTemporary(name)) out.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting makes the order of module files, split pieces and
  // reports repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The service and backup packages belong to the simulated phone's own side, so appPackages()
// leaves them out of what is offered for backup.
bool isServicePackage(const std::string& pkg) { return pkg == kServicePackage || pkg == kBackupPackage; }

std::vector<std::string> appPackages(const PhoneContext& phone) {
  std::vector<std::string> out;
  if (auto st = phone.loadState())
    for (const auto& [pkg, p] : st->packages)
      if (!isServicePackage(pkg)) out.push_back(pkg);
  return out;
}

// Returns 0 for a path that does not resolve, a missing file and an empty file alike; callers use
// "greater than 0" to mean that there is data.
int64_t hostSize(const PhoneContext& phone, const std::string& phonePath) {
  auto host = phone.resolve(phonePath);
  std::error_code ec;
  const auto n = host ? fs::file_size(*host, ec) : 0;
  // On failure file_size() returns the largest value of its type, so ec has to be looked at before
  // the number is used.
  return ec ? 0 : static_cast<int64_t>(n);
}

// Turns "sms.db" into "sms". A name without the ending, or ".db" by itself, gives an empty string,
// which inventory() skips.
std::string systemModuleName(const std::string& file) {
  return file.size() > 3 && file.ends_with(".db") ? file.substr(0, file.size() - 3) : std::string();
}

// Maps a module name to its number; case matters ("Memo"). A name not in the table counts as
// SYSTEM_SETTING, and applyRestore() refuses a module whose number differs from the result.
int32_t systemModuleType(const std::string& name) {
  static const std::map<std::string, int32_t> types = {
      {"sms", message::SYSTEM_SMS},       {"calllog", message::SYSTEM_CALLLOG},
      {"calendar", message::SYSTEM_CALENDAR}, {"Memo", message::SYSTEM_MEMO},
      {"alarm", message::SYSTEM_ALARM},   {"wificonfig", message::SYSTEM_WIFI},
      {"soundrecorder", message::SYSTEM_SOUND_RECORDER}, {"callRecorder", message::SYSTEM_CALL_RECORDER},
      {"qzKeyChain", message::SYSTEM_KEY_CHAIN}};
  auto it = types.find(name);
  return it == types.end() ? message::SYSTEM_SETTING : it->second;
}

// The further package files of a split app (its pieces), by name; none for a plain app.
std::string splitFolder(const std::string& pkg) { return std::string(kStores) + "/app/" + pkg + ".split"; }
// Having at least one piece is what makes a package a split app, both in inventory() and in
// runBackup(). The base package is not among the pieces; runBackup() writes it separately.
std::vector<std::string> splitPieces(const PhoneContext& phone, const std::string& pkg) {
  return filesIn(phone, splitFolder(pkg));
}

// ---- contacts accounts
//
// The phone's own contacts live in "contact/contact.db"; every further account in
// "contact/<account type>.db". A backup writes one "contact.db" module file: the phone's own
// contacts as they are when they alone were asked for, else a bundle of the asked accounts
// ("#accounts\n", then per account "<type>\t<bytes>\n<contacts>"). A restore writes back the
// accounts its request names.

constexpr const char* kPhoneAccount = "com.android.tavikco.phone";
// restoreContacts() tells a bundle from plain contacts by this prefix alone, so plain contact data
// must not begin with it.
constexpr const char* kBundleMark = "#accounts\n";

// The type becomes part of a path. Types taken from a request therefore pass plainAccountType()
// before they get here, while those from contactAccounts() are already file names.
std::string accountStore(const std::string& type) {
  return std::string(kStores) + "/contact/" + (type == kPhoneAccount ? std::string("contact") : type) + ".db";
}

// Account types whose store exists, the phone's own first.
std::vector<std::string> contactAccounts(const PhoneContext& phone) {
  // The inverse of accountStore(): "contact.db" becomes the phone's own account type, and any
  // other "<type>.db" becomes its type.
  std::vector<std::string> out;
  for (const auto& f : filesIn(phone, std::string(kStores) + "/contact")) {
    if (f.size() <= 3 || !f.ends_with(".db")) continue;
    // The phone's account goes to the front wherever its file sorts, so it gets account id 1 in
    // inventory() when it exists.
    if (f == "contact.db") out.insert(out.begin(), kPhoneAccount);
    else out.push_back(f.substr(0, f.size() - 3));
  }
  return out;
}

// A type read from a request names a store only when it is one plain file name.
bool plainAccountType(const std::string& type) {
  // A '/' would lead into another folder, and a NUL would end the path early once it is passed to
  // the system as a C string.
  return !type.empty() && type != "." && type != ".." && type.find('/') == std::string::npos &&
         type.find('\0') == std::string::npos;
}

// The contacts of a store: entries separated by ";".
int32_t contactCount(const std::string& data) {
  // Data of only blanks and newlines holds no contact. Otherwise the count is the separators plus
  // one: the seeded "contacts: Ann ...; Bob ...; Cy ..." has two semicolons and gives 3.
  if (data.find_first_not_of(" \n") == std::string::npos) return 0;
  return static_cast<int32_t>(std::count(data.begin(), data.end(), ';') + 1);
}

std::string contactModuleFile(const PhoneContext& phone, const message::BackupContactModuleInfo& asked) {
  std::vector<std::string> types;
  // Types that are no plain file name are dropped without an error, and the order of the request
  // is kept in the bundle.
  for (const auto& a : asked.account_info())
    if (plainAccountType(a.account_type())) types.push_back(a.account_type());
  // An account without a store yields empty data, so it still appears in a bundle, with a length
  // of 0.
  auto data = [&](const std::string& type) {
    auto host = phone.resolve(accountStore(type));
    return host ? readFile(*host) : std::string();
  };
  // The phone's contacts alone are written with no mark and no type. restoreContacts() relies on
  // this and sends any unmarked file to the phone's own store.
  if (types.size() == 1 && types[0] == kPhoneAccount) return data(kPhoneAccount);
  std::string out = kBundleMark;
  for (const auto& t : types) {
    const std::string d = data(t);
    // The byte length lets the contacts contain tabs and newlines. For a type "work" holding "Ann;
    // Bob\n", the bundle is "#accounts\nwork\t9\nAnn; Bob\n".
    out += t + "\t" + std::to_string(d.size()) + "\n" + d;
  }
  return out;
}

// Writes the asked accounts of a "contact.db" module file back; false when one is missing.
bool restoreContacts(const PhoneContext& phone, const message::BackupContactModuleInfo& asked, const std::string& file) {
  // A set, so that a type named twice in the request counts once in the comparison at the end.
  std::set<std::string> types;
  for (const auto& a : asked.account_info())
    if (plainAccountType(a.account_type())) types.insert(a.account_type());
  auto put = [&](const std::string& type, const std::string& d) {
    auto target = phone.resolve(accountStore(type));
    return target && writeFile(*target, d);
  };
  if (!file.starts_with(kBundleMark)) return put(kPhoneAccount, file);  // the phone's own contacts alone
  std::set<std::string> written;
  // The mark is 10 bytes long, so the first account's header line starts at offset 10.
  size_t at = std::string(kBundleMark).size();
  bool ok = true;
  while (at < file.size()) {
    const size_t tab = file.find('\t', at), nl = file.find('\n', at);
    // Each header needs a tab before its newline; a newline that comes first means that the length
    // is missing and the file is damaged.
    if (tab == std::string::npos || nl == std::string::npos || tab > nl) return false;
    const std::string type = file.substr(at, tab - at);
    size_t len = 0;
    try {
      len = std::stoul(file.substr(tab + 1, nl - tab - 1));
    } catch (...) {
      // std::stoul throws on text that is no number and on one out of range. Accounts read earlier
      // in the bundle have been written by then and stay written.
      return false;
    }
    if (nl + 1 + len > file.size()) return false;
    // Accounts in the bundle that the request does not name are stepped over and their stores left
    // as they are.
    if (types.count(type) && plainAccountType(type)) {
      ok = put(type, file.substr(nl + 1, len)) && ok;
      written.insert(type);
    }
    // With one account "work" of 9 bytes, the header starts at 10 and its newline is at 16, so the
    // next header would start at 16 + 1 + 9 = 26, which is the end of that file.
    at = nl + 1 + len;
  }
  // Success needs every asked account to have been found in the bundle, not just every write to
  // have worked.
  return ok && written == types;
}

// Describes what can be backed up right now, read afresh from the stores at each call. With
// hostile set, the app list gets an extra package name that contains path steps.
message::BackupModuleInfo inventory(const PhoneContext& phone, bool hostile) {
  message::BackupModuleInfo info;
  int32_t accountId = 1;
  for (const auto& type : contactAccounts(phone)) {
    // The contact part is created by the first account found; a phone with no contact store leaves
    // the field unset.
    auto* c = info.mutable_contact_module_info();
    c->set_contact_type(1);
    auto* a = c->add_account_info();
    a->set_account_id(accountId++);
    a->set_account_name(type == kPhoneAccount ? std::string("Phone") : type);
    a->set_account_type(type);
    auto host = phone.resolve(accountStore(type));
    a->set_total_count(host ? contactCount(readFile(*host)) : 0);
    a->set_file_size(hostSize(phone, accountStore(type)));
    a->set_contact_type(1);
  }
  for (const auto& f : filesIn(phone, std::string(kStores) + "/system")) {
    const std::string name = systemModuleName(f);
    if (name.empty()) continue;
    auto* s = info.add_system_module_info();
    s->set_system_module_type(static_cast<message::BackupSystemModuleType>(systemModuleType(name)));
    s->set_system_module_name(name);
    s->set_total_count(1);
    s->set_file_size(hostSize(phone, std::string(kStores) + "/system/" + f));
    s->set_is_support_backup(true);
  }
  for (const auto& r : kRecorders) {
    const auto files = filesIn(phone, r.folder);
    // A recorder with no recordings is not offered. Count and size cover the internal folder;
    // recordings on a memory card are not added to them.
    if (files.empty()) continue;
    auto* s = info.add_system_module_info();
    s->set_system_module_type(static_cast<message::BackupSystemModuleType>(systemModuleType(r.module)));
    s->set_system_module_name(r.module);
    s->set_total_count(static_cast<int32_t>(files.size()));
    int64_t size = 0;
    for (const auto& f : files) size += hostSize(phone, join(r.folder, f));
    s->set_file_size(size);
    s->set_is_support_backup(true);
  }
  auto st = phone.loadState();
  std::vector<std::string> pkgs = appPackages(phone);
  if (hostile) pkgs.push_back("../../escape");
  for (const auto& pkg : pkgs) {
    auto* a = info.add_app_module_info();
    a->set_app_package(pkg);
    a->set_app_name(pkg);
    // Version used for a package that the phone's state does not know, such as the one added by
    // hostile.
    std::string vname = "1.0", vcode = "1";
    if (st && st->packages.count(pkg)) {
      vname = st->packages.at(pkg).versionName;
      vcode = st->packages.at(pkg).versionCode;
    }
    a->set_app_version(vname);
    a->set_app_version_code(static_cast<int32_t>(std::strtol(vcode.c_str(), nullptr, 10)));
    const int64_t data = hostSize(phone, std::string(kStores) + "/app/" + pkg + ".data");
    a->set_app_size_64(4096);
    a->set_app_data_size_64(data);
    a->set_app_size(4096);
    a->set_app_data_size(static_cast<int32_t>(data));
    // The chat app is marked as having data even when its ".data" store is empty: its chats are
    // tar files under kChatFolder, outside that store.
    a->set_backup_data(data > 0 || pkg == kChatPackage);
    a->set_is_bundle_app(!splitPieces(phone, pkg).empty());
    a->set_cpu_abi("arm64-v8a");
    a->set_density_dpi(480);
    a->set_current_language("en");
  }
  return info;
}

// ---------------------------------------------------------------- backup session

struct BackupJob {
  // Holds copies and shared pointers, so the session and the state stay alive on the worker after
  // the request that started the backup has been answered.
  PhoneContext phone;
  std::shared_ptr<Session> session;
  std::shared_ptr<BackupState> state;
  message::BackupRequest request;
};

// Tells the running work to end, on a cancel or a closed session. It does not look at
// BackupState::stopped; stopBackupWork() sets cancelled as well, which is what reaches the work
// through here.
bool stopped(const BackupJob& job) {
  std::lock_guard lock(job.state->mutex);
  return job.state->cancelled || job.session->closed;
}

bool report(const BackupJob& job, int32_t id, const google::protobuf::MessageLite& m) {
  if (job.session->closed) return false;
  return sendSessionReport(*job.session, id, m);
}

// Holds the caller, paused (backupPaused() says so), until releaseBackup(), the session's end
// or, where the computer's stop ends the hold too, the session's cancel. Called with the
// state's lock held.
enum class CancelEndsHold { No, Yes };
// Does not say why the hold ended. A caller that must not go on after a cancel or a closed session
// checks both again itself.
void holdUntilReleased(std::unique_lock<std::mutex>& lock, BackupState& state, const Session& session,
                       CancelEndsHold cancel) {
  // Clearing released here drops any release sent earlier, so whoever drives the hold waits for
  // backupPaused() before calling releaseBackup().
  state.paused = true;
  state.released = false;
  state.changed.notify_all();
  // The session's end is no change of this state: it is looked at again now and then.
  while (!state.released && !(cancel == CancelEndsHold::Yes && state.cancelled) && !session.closed)
    state.changed.wait_for(lock, std::chrono::milliseconds(50));
  // wait_for() gave the lock up while waiting and holds it again here, so both flags change
  // together for anyone reading them.
  state.paused = false;
  state.released = false;
}

// Waits while the session is held by a pause fault; false when it was cancelled meanwhile.
bool holdIfAsked(BackupJob& job, int done) {
  // Here done is the number of modules already finished, and 0 means before the first. The fault
  // is read from the live state, so a pause set during a backup still takes effect at a later
  // module.
  std::unique_lock lock(job.state->mutex);
  if (job.state->faults.pauseAfterModules != done) return !job.state->cancelled;
  holdUntilReleased(lock, *job.state, *job.session, CancelEndsHold::Yes);
  return !job.state->cancelled && !job.session->closed;
}

// The phone's memory card root ("" when it has none), from its "sim.external.*" properties.
std::string cardRoot(const PhoneContext& phone) {
  auto st = phone.loadState();
  if (!st) return {};
  auto get = [&](const char* key) {
    auto it = st->properties.find(key);
    return it == st->properties.end() ? std::string() : it->second;
  };
  // A positive total size is what makes a card exist. A missing property reads as an empty string,
  // which converts to 0 and so means no card.
  if (std::atoll(get("sim.external.bytes_total").c_str()) <= 0) return {};
  const std::string path = get("sim.external.path");
  return path.empty() ? std::string("/storage/0000-0000") : path;
}

// A recorder's folder below the memory card ("" without a card).
std::string cardRecorderFolder(const PhoneContext& phone, const Recorder& r) {
  const std::string card = cardRoot(phone);
  if (card.empty()) return {};
  // With the card at "/storage/0000-0000", the folder "/storage/emulated/0/Recordings/Sound"
  // becomes "/storage/0000-0000/Recordings/Sound".
  return card + std::string(r.folder).substr(std::strlen("/storage/emulated/0"));
}

// Writes one module file into the backup folder; its phone path.
std::string produce(BackupJob& job, const std::string& name, const std::string& data) {
  // The name may contain a folder, as in "<package>/base.apk"; writeFile() creates it. The path is
  // returned even when the file could not be written.
  const std::string phonePath = join(job.request.path(), name);
  if (auto host = job.phone.resolve(phonePath)) writeFile(*host, wrap(job.request.word(), data));
  return phonePath;
}

// A missing store gives empty data, so the module file made from it consists of the 25-byte header
// and nothing more.
std::string storeData(const PhoneContext& phone, const std::string& phonePath) {
  auto host = phone.resolve(phonePath);
  return host ? readFile(*host) : std::string();
}

// One module's reports: START, then FINISHED with its files (or what the faults ask for).
// Returns false when the session has to end.
template <class M>
bool finishModule(BackupJob& job, const std::string& name, M start, M finished, const BackupFaults& f,
                  const std::function<void(message::BackupErrorMessage&)>& errorTarget) {
  // The delay comes before the stop check, so that a cancel arriving during the wait keeps this
  // module from being reported.
  if (f.reportDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.reportDelayMs));
  if (stopped(job)) return false;
  // The report id is read from the message itself, which lets one template serve contact, system
  // and app modules. Nothing here sets message_type, so its default in the message definition has
  // to be that id.
  report(job, start.message_type(), start);
  // The silent module gets its START but no FINISHED, while the session goes on with the next
  // module.
  if (name == f.silentModule) return true;
  // Reports an error for the module. finishAfterError decides whether its FINISHED report still
  // follows; either way the session continues.
  if (name == f.errorModule) {
    message::BackupErrorMessage err;
    err.set_error_code(message::BACKUP_MSG_ONE_MODULE_RESTORE_FAIL);
    errorTarget(err);
    if (!report(job, 256, err)) return false;
    if (!f.finishAfterError) return true;
  }
  // Adds the name of a file that was not written, so FINISHED promises one file that the backup
  // folder does not have.
  if (name == f.failModule) finished.add_file_list(join(job.request.path(), "missing-" + std::to_string(rand())));
  return report(job, finished.message_type(), finished);
}

void runBackup(BackupJob job) {
  // One copy of the faults serves the whole backup, so later changes do not reach it, apart from
  // pauseAfterModules, which holdIfAsked() reads from the state.
  const BackupFaults f = backupFaults(job.phone.serial);
  const auto& info = job.request.module_info();
  std::vector<std::string> produced;
  int done = 0;
  // Runs after each module, including one that was skipped or left silent, and returns false when
  // the session has to end.
  auto afterModule = [&]() -> bool {
    // Counting comes first, so a fault value of 1 acts after the first module and 0 does not match
    // any module here.
    ++done;
    if (f.errorCodeAfterModules == done) {
      message::BackupErrorMessage err;
      err.set_error_code(static_cast<message::ErrorCode>(f.errorCode));
      report(job, 256, err);
    }
    if (f.dieAfterModules == done) {
      // Report 264 with an empty body stands for the service dying: the backup ends here, without
      // the final report 214.
      sendSessionReportBytes(*job.session, 264, std::string());
      return false;
    }
    return holdIfAsked(job, done);
  };
  if (!holdIfAsked(job, 0)) return;
  // Takes its message by value and returns the changed copy, so the state prepared for FINISHED is
  // not affected.
  auto start = [](auto m) {
    m.set_operation_state(message::START);
    m.set_operation_type(message::BACKUP);
    return m;
  };

  // A contact part with no accounts counts as no contact module at all, the same rule as on
  // restore.
  if (info.has_contact_module_info() && info.contact_module_info().account_info_size() > 0) {
    message::BackupContactModuleState s;
    s.set_contact_type(1);
    s.set_db_name("contact.db");
    auto fin = s;
    fin.set_operation_state(message::FINISHED);
    fin.set_operation_type(message::BACKUP);
    // The file is written before finishModule() sends START, so it is complete by the time
    // FINISHED names it.
    fin.add_file_list(produce(job, "contact.db", contactModuleFile(job.phone, info.contact_module_info())));
    if (f.hostileNames) {
      // These two files are really written; one bears the name "backupinfo.ini" and the other lies
      // in a subfolder, so neither is a plain contact file name.
      fin.add_file_list(produce(job, "backupinfo.ini", "hostile"));
      fin.add_file_list(produce(job, "hostile/check", "hostile"));
    }
    if (!finishModule(job, "contact", start(s), fin, f, [](auto& e) { e.set_contact_module("contact"); })) return;
    if (!afterModule()) return;
  }
  for (const auto& sys : info.system_module_info()) {
    const std::string name = sys.system_module_name();
    // The keychain may need the user's consent. With verifyUser 0 it is an ordinary module; 1
    // reports consent and goes on; 2 reports a refusal; 3 waits for the computer's skip request
    // (268), a cancel or the session's end.
    if (name == "qzKeyChain" && f.verifyUser != 0) {
      report(job, 266, message::BackupNeedVerifyUserReport());
      bool confirmed = f.verifyUser == 1;
      if (f.verifyUser == 2) {
        message::BackupVerifyUserResultReport r;
        r.set_result(false);
        report(job, 267, r);
      } else if (f.verifyUser == 3) {
        std::unique_lock lock(job.state->mutex);
        while (!job.state->skipVerify && !job.state->cancelled && !job.session->closed)
          job.state->changed.wait_for(lock, std::chrono::milliseconds(50));
      } else {
        message::BackupVerifyUserResultReport r;
        r.set_result(true);
        report(job, 267, r);
      }
      // The wait above also ends on a cancel or a closed session, so both are checked before the
      // keychain is treated as skipped.
      if (stopped(job)) return;
      if (!confirmed) {
        // A skipped keychain still counts as a finished module, so the faults that act after a
        // number of modules keep their place.
        if (!afterModule()) return;
        continue;  // no reports for the keychain
      }
    }
    message::BackupSystemModuleState s;
    s.set_system_module_name(name);
    s.set_system_module_type(sys.system_module_type());
    s.set_db_name(name + ".db");
    auto fin = s;
    fin.set_operation_state(message::FINISHED);
    fin.set_operation_type(message::BACKUP);
    bool recorder = false;
    // Recordings are not copied into the backup folder. FINISHED names them where they lie, and
    // the module's own ".db" file holds a list of the internal ones.
    for (const auto& r : kRecorders) {
      if (name != r.module) continue;
      recorder = true;
      for (const auto& file : filesIn(job.phone, r.folder)) fin.add_recorder_file_list(join(r.folder, file));
      // Card recordings are named below the card's own mount, as phones report them.
      if (const std::string card = cardRecorderFolder(job.phone, r); !card.empty()) {
        const std::string root = cardRoot(job.phone);
        // The card's folder is listed by its phone path but named below the mount:
        // "/storage/0000-0000/Recordings/Sound" is reported as
        // "/mnt/media_rw/0000-0000/Recordings/Sound".
        const std::string mount = "/mnt/media_rw/" + root.substr(root.rfind('/') + 1) + card.substr(root.size());
        for (const auto& file : filesIn(job.phone, card)) fin.add_recorder_file_list_sdcard(join(mount, file));
      }
      std::string list;
      for (const auto& file : filesIn(job.phone, r.folder)) list += file + "\n";
      fin.add_file_list(produce(job, name + ".db", list));
    }
    if (!recorder) {
      fin.add_file_list(produce(job, name + ".db", storeData(job.phone, std::string(kStores) + "/system/" + name + ".db")));
    }
    if (name == f.secondDbModule) fin.add_file_list(produce(job, name + "_extra.db", "more of " + name + "\n"));
    // Makes an ordinary module name recordings too, taken from the sound recorder. Here card
    // recordings keep their "/storage/..." path instead of the mount path used above.
    if (!recorder && name == f.recordingsModule) {
      const Recorder& r = kRecorders[0];
      for (const auto& file : filesIn(job.phone, r.folder)) fin.add_recorder_file_list(join(r.folder, file));
      if (const std::string card = cardRecorderFolder(job.phone, r); !card.empty())
        for (const auto& file : filesIn(job.phone, card)) fin.add_recorder_file_list_sdcard(join(card, file));
      // Names a recording that is not created here, so that one of the listed files can turn out
      // to be missing.
      if (f.recordingLost) fin.add_recorder_file_list(join(r.folder, "lost.m4a"));
    }
    const auto type = sys.system_module_type();
    if (!finishModule(job, name, start(s), fin, f, [type](auto& e) { e.set_system_module_type(type); })) return;
    if (!afterModule()) return;
  }
  for (const auto& app : info.app_module_info()) {
    const std::string pkg = app.app_package();
    message::BackupAppModuleState s;
    s.set_app_package(pkg);
    auto fin = s;
    fin.set_operation_state(message::FINISHED);
    fin.set_operation_type(message::BACKUP);
    std::string versionCode = "1";
    // An app that the phone's state does not know is written with version code 1.
    if (auto st = job.phone.loadState(); st && st->packages.count(pkg)) versionCode = st->packages.at(pkg).versionCode;
    // The file names on the phone keep to one folder; the package name is what the PC must tame.
    std::string safe = pkg;
    // "../../escape" becomes ".._.._escape" in file names, while the reports keep the package name
    // as it was asked for.
    std::replace(safe.begin(), safe.end(), '/', '_');
    const auto pieces = splitPieces(job.phone, pkg);
    if (pieces.empty()) {
      // applyRestore() reads the version code back out of this line, as the text between the last
      // space and the newline.
      fin.add_file_list(produce(job, safe + ".apk", "APK " + pkg + " " + versionCode + "\n"));
    } else {
      // A split app: its base package, then each piece, in a folder of the app's own.
      fin.add_file_list(produce(job, safe + "/base.apk", "APK " + pkg + " " + versionCode + "\n"));
      for (const auto& piece : pieces)
        fin.add_file_list(produce(job, safe + "/" + piece, storeData(job.phone, join(splitFolder(pkg), piece))));
    }
    const std::string dataStore = std::string(kStores) + "/app/" + pkg + ".data";
    // This app is reported in four steps: START, two FINISHED reports with one data part each, and
    // a FINISHED with its package files.
    if (pkg == f.fragmentApp) {
      // The data in parts, then the package alone.
      if (!report(job, 212, start(s))) return;
      for (int n = 1; n <= 2; ++n) {
        auto part = fin;
        // The copy of fin already lists the package files; they are taken out so that a part names
        // its tar and nothing else.
        part.clear_file_list();
        part.add_file_list(produce(job, safe + "_appDataTar/part" + std::to_string(n) + ".tar",
                                   "data part " + std::to_string(n) + " of " + pkg + "\n"));
        if (!report(job, 212, part)) return;
      }
      // This branch does not go through finishModule(), so the missing-file fault is applied here
      // again. The silent, error and delay faults do not act on a fragmented app.
      if (pkg == f.failModule) fin.add_file_list(join(job.request.path(), "missing-" + std::to_string(rand())));
      if (!report(job, 212, fin)) return;
      if (!afterModule()) return;
      continue;
    }
    // The data is included when the request asks for it and the store is not empty; without it the
    // app's FINISHED lists its package files alone.
    if (app.backup_data() && hostSize(job.phone, dataStore) > 0)
      fin.add_file_list(produce(job, safe + ".tar", storeData(job.phone, dataStore)));
    if (!finishModule(job, pkg, start(s), fin, f, [pkg](auto& e) { e.set_app_module(pkg); })) return;
    if (!afterModule()) return;
  }
  // Reports an app outside the request, with FINISHED and no START before it.
  if (!f.strayApp.empty()) {
    message::BackupAppModuleState stray;
    stray.set_app_package(f.strayApp);
    stray.set_operation_state(message::FINISHED);
    stray.set_operation_type(message::BACKUP);
    stray.add_file_list(produce(job, "stray.apk", "APK " + f.strayApp + " 1\n"));
    if (!report(job, 212, stray)) return;
  }
  // Chat files are announced one by one between TAR_START and TAR_FINISH. They stay in the chat
  // folder, without the header that wrap() gives module files.
  if (job.request.we_chat_data()) {
    message::WeChatTarStateReport t;
    t.set_status(message::TAR_START);
    report(job, 272, t);
    const std::string chatFolder = f.chatTarRoot.empty() ? std::string(kChatFolder) : f.chatTarRoot + "/Tavik/wechat";
    // A folder that does not exist lists no files, so a phone without the second one needs no
    // special case.
    for (const char* folder : {"/MicroMsg", "/MicroMsg_twin"}) {
      const std::string dir = chatFolder + folder;
      for (const auto& file : filesIn(job.phone, dir)) {
        if (stopped(job)) return;
        message::WeChatTarStateReport p;
        p.set_status(message::TAR_PROGRESS);
        p.set_tar_path(join(dir, file));
        report(job, 272, p);
      }
    }
    if (f.hostileNames) {
      message::WeChatTarStateReport p;
      p.set_status(message::TAR_PROGRESS);
      p.set_tar_path(std::string(kChatFolder) + "/MicroMsg/..");
      report(job, 272, p);
    }
    message::WeChatTarStateReport e;
    e.set_status(message::TAR_FINISH);
    report(job, 272, e);
  }
  if (stopped(job)) return;
  // The description lists the apps and system modules as requested, not as they turned out, and is
  // written without the word header. Contacts do not appear in it.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<backup>\n";
  for (const auto& a : info.app_module_info()) xml += "  <app package=\"" + a.app_package() + "\"/>\n";
  for (const auto& s : info.system_module_info()) xml += "  <module name=\"" + s.system_module_name() + "\"/>\n";
  xml += "</backup>\n";
  if (auto host = job.phone.resolve(join(job.request.path(), "info.xml"))) writeFile(*host, xml);
  message::BackupAllState all;
  all.set_operation_state(message::FINISHED);
  all.set_operation_type(message::BACKUP);
  if (f.hostileNames) all.add_backup_file_names("../outside.xml");
  all.add_backup_file_names("info.xml");
  // Closes the backup, so it has to stay the last report: module files and info.xml are all
  // written before it is sent.
  report(job, 214, all);
}

// Runs the work on the phone's worker once the work queued before it has ended. The caller (a
// request's answer, on its connection's reader) never waits: a module held by a fault must not
// keep the connection from reading the cancel that releases it.
void startWorker(const std::shared_ptr<BackupState>& state, std::function<void()> work) {
  std::lock_guard lock(state->mutex);
  // Checked under the lock that stopBackupWork() uses to set it, so work is either queued in time
  // to be joined there or does not start at all.
  if (state->stopped) return;
  state->cancelled = false;
  state->running = true;
  const uint64_t generation = ++state->workerGeneration;
  // The old thread is moved into the new one before the assignment. That leaves state->worker
  // empty, which is needed because assigning to a joinable std::thread ends the process.
  state->worker = std::thread([state, generation, before = std::move(state->worker), work = std::move(work)]() mutable {
    // Waiting here, on the new thread, keeps the work in order: reports of one restore request do
    // not mix with those of the next.
    if (before.joinable()) before.join();
    work();
    std::lock_guard l(state->mutex);
    // If work 1 ends after work 2 was queued, the generation is already 2, so running stays true
    // until work 2 ends.
    if (state->workerGeneration == generation) state->running = false;
  });
}

// ---------------------------------------------------------------- restore

// The module files the PC pushed into the restore folder, applied to the phone's stores.
// False when a file is missing or was written under another word.
bool applyRestore(const PhoneContext& phone, const message::RestoreRequest& req, std::string& failedApp) {
  const auto& info = req.module_info();
  const std::string& word = req.word();
  const std::string folder = req.path();
  // Moves one pushed file into a store without its header. A file that is missing or was written
  // under another word leaves the store unchanged.
  auto take = [&](const std::string& name, const std::string& store) {
    auto host = phone.resolve(join(folder, name));
    std::error_code ec;
    if (!host || !fs::is_regular_file(*host, ec)) return false;
    auto data = unwrap(word, readFile(*host));
    auto target = phone.resolve(store);
    if (!data || !target) return false;
    return writeFile(*target, *data);
  };
  // A failure does not stop the restore. The lines below put the call before "&& ok", so each
  // module is still tried after an earlier one has failed.
  bool ok = true;
  if (info.has_contact_module_info() && info.contact_module_info().account_info_size() > 0) {
    auto host = phone.resolve(join(folder, "contact.db"));
    std::error_code ec;
    std::optional<std::string> data;
    if (host && fs::is_regular_file(*host, ec)) data = unwrap(word, readFile(*host));
    ok = data && restoreContacts(phone, info.contact_module_info(), *data) && ok;
  }
  for (const auto& s : info.system_module_info()) {
    const std::string name = s.system_module_name();
    // The phone restores the module its number names: a number of another numbering (the
    // description file's) is another module, or none.
    if (s.system_module_type() != systemModuleType(name)) {
      ok = false;
      continue;
    }
    bool recorder = false;
    for (const auto& r : kRecorders) {
      if (name != r.module) continue;
      recorder = true;
      // The recordings were pushed into the restore folder's recorder folder: they go back to
      // the recorder's own folder.
      auto host = phone.resolve(join(folder, name + ".db"));
      std::error_code ec;
      // The recorder's list file has to be present and written under the right word, but its
      // content is not used: the recordings come from the pushed folder.
      ok = host && fs::is_regular_file(*host, ec) && unwrap(word, readFile(*host)).has_value() && ok;
      // Each recording is copied into the recorder's folder (made once).
      const auto copyAll = [&](const std::string& pushed, const std::string& into) {
        const auto files = filesIn(phone, pushed);
        if (files.empty()) return;
        // copyInto() does not create folders, so the target folder is made here, once for all the
        // files.
        if (auto dir = phone.resolve(into)) fs::create_directories(*dir, ec);
        for (const auto& file : files) {
          auto from = phone.resolve(join(pushed, file));
          auto to = phone.resolve(join(into, file));
          if (from && to) ok = copyInto(*from, *to) && ok;
        }
      };
      // Recordings are copied byte for byte; unlike module files they carry no word header that
      // would have to be removed.
      copyAll(join(folder, r.restore), r.folder);
      // Card recordings come in the recorder's card folder; without a card they stay there.
      if (const std::string card = cardRecorderFolder(phone, r); !card.empty())
        copyAll(join(folder, std::string(r.restore) + "Sd"), card);
    }
    if (!recorder) ok = take(name + ".db", std::string(kStores) + "/system/" + name + ".db") && ok;
  }
  for (const auto& a : info.app_module_info()) {
    const std::string pkg = a.app_package();
    auto apk = phone.resolve(join(folder, pkg + ".apk"));
    std::error_code ec;
    std::optional<std::string> apkData;
    if (apk && fs::is_regular_file(*apk, ec)) apkData = unwrap(word, readFile(*apk));
    // The package file decides first: without it, or under another word, neither the pieces nor
    // the data of the app are touched.
    bool appOk = apkData.has_value();
    if (appOk) {
      // "APK <package> <versionCode>"
      std::string versionCode = "1";
      const auto space = apkData->rfind(' ');
      // In "APK com.example.notes 7\n" the last space is at 21 and the newline at 23, so 23 - 21 -
      // 1 = 1 character is taken, the "7".
      if (space != std::string::npos) versionCode = apkData->substr(space + 1, apkData->find('\n') - space - 1);
      // The version code comes from the package file and the version name from the request. Unlike
      // install(), a restore does not refuse an older version.
      SimRoot(phone.simRoot).installPackage(phone.serial, pkg, versionCode, a.app_version());
      // A split app's further package files were pushed into "<restore folder>/<package>/".
      if (a.is_bundle_app()) {
        const auto pieces = filesIn(phone, join(folder, pkg));
        // An app announced as split but pushed without pieces counts as failed, although its base
        // package is installed by now.
        appOk = !pieces.empty();
        for (const auto& piece : pieces)
          appOk = take(pkg + "/" + piece, join(splitFolder(pkg), piece)) && appOk;
      }
      if (a.backup_data()) {
        auto tar = phone.resolve(join(folder, pkg + ".tar"));
        // A missing data file is no failure, because runBackup() writes none for an app with an
        // empty store. One that is present has to carry the right word.
        if (tar && fs::is_regular_file(*tar, ec))
          appOk = take(pkg + ".tar", std::string(kStores) + "/app/" + pkg + ".data") && appOk;
      }
    }
    // When several apps fail, the last of them is the one named in the error report.
    if (!appOk) failedApp = pkg;
    ok = appOk && ok;
  }
  return ok;
}

void runRestoreModule(const PhoneContext& phone, std::shared_ptr<Session> session, std::shared_ptr<BackupState> state,
                      message::RestoreRequest req, int index) {
  {
    std::unique_lock lock(state->mutex);
    // Here index is the position of this request in the restore, counted from 0; the other restore
    // faults below are matched against it too.
    if (state->faults.pauseRestoreAtModule == index) {
      holdUntilReleased(lock, *state, *session, CancelEndsHold::Yes);
      // A cancel during the hold ends this request without any report and before anything is
      // restored.
      if (state->cancelled || session->closed) return;
    }
  }
  const BackupFaults f = backupFaults(phone.serial);
  // Sends one report in place of the module's own, with a service state taking precedence over an
  // error code. Nothing is restored, and no FINISHED or final report follows for this request.
  if (f.restoreFaultAtModule == index) {
    if (f.restoreServiceState != 0) {
      message::BackupServiceStateReport r;
      r.set_state(static_cast<message::BackupServiceState>(f.restoreServiceState));
      sendSessionReport(*session, 241, r);
    } else if (f.restoreErrorCode != 0) {
      message::BackupErrorMessage e;
      e.set_error_code(static_cast<message::ErrorCode>(f.restoreErrorCode));
      sendSessionReport(*session, 256, e);
    }
    return;
  }
  if (f.dieAtRestoreModule == index) {
    sendSessionReportBytes(*session, 264, std::string());
    return;
  }
  if (f.reportDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.reportDelayMs));
  const auto& info = req.module_info();
  // Sends the same state for each module of the request; it is called with START before the files
  // are applied and with FINISHED after.
  auto send = [&](int32_t state2) {
    if (info.has_contact_module_info() && info.contact_module_info().account_info_size() > 0) {
      message::BackupContactModuleState s;
      s.set_operation_state(static_cast<message::OperationState>(state2));
      s.set_operation_type(message::RESTORE);
      s.set_db_name("contact.db");
      sendSessionReport(*session, 211, s);
    }
    for (const auto& sys : info.system_module_info()) {
      message::BackupSystemModuleState s;
      s.set_operation_state(static_cast<message::OperationState>(state2));
      s.set_operation_type(message::RESTORE);
      s.set_system_module_name(sys.system_module_name());
      s.set_system_module_type(sys.system_module_type());
      sendSessionReport(*session, 213, s);
    }
    for (const auto& app : info.app_module_info()) {
      message::BackupAppModuleState s;
      s.set_operation_state(static_cast<message::OperationState>(state2));
      s.set_operation_type(message::RESTORE);
      s.set_app_package(app.app_package());
      sendSessionReport(*session, 212, s);
    }
  };
  send(message::START);
  std::string failedApp;
  const bool ok = applyRestore(phone, req, failedApp);
  if (!ok) {
    message::BackupErrorMessage err;
    err.set_error_code(message::BACKUP_MSG_ONE_MODULE_RESTORE_FAIL);
    // One error report covers the whole request, so it names a single module: the failed app if
    // there is one, else the first system module, else the contacts.
    if (!failedApp.empty()) err.set_app_module(failedApp);
    else if (info.system_module_info_size() > 0) err.set_system_module_type(info.system_module_info(0).system_module_type());
    else err.set_contact_module("contact");
    sendSessionReport(*session, 256, err);
  }
  // Sent after a failure as well; the error report just before it is what tells the two outcomes
  // apart.
  send(message::FINISHED);
  // A restore arrives as a series of requests, and the one without has_next is the last, so the
  // final report is tied to it.
  if (!req.has_next()) {
    message::BackupAllState all;
    all.set_operation_state(message::FINISHED);
    all.set_operation_type(message::RESTORE);
    sendSessionReport(*session, 214, all);
  }
}

message::PathResponse pathAnswer(const PhoneContext& phone, const message::PathRequest& req, const BackupFaults& f) {
  message::PathResponse r;
  r.set_module_type(req.module_type());
  // The chat restore folder is handed out as it is: it is not emptied, and the requested size is
  // not compared with the free space.
  if (req.module_type() == message::MODULE_WECHAT) {
    r.set_state(message::SUCCESS);
    r.set_path(kChatRestoreFolder);
    return r;
  }
  // A session whose size does not fit the phone's free space (the figures of its memory answer:
  // the storage properties, else the host's, under the storage quota) is refused.
  const std::string folder = kBackupFolder;
  // A negative size is refused with the same error as one that is too large. This comes before the
  // folder is emptied, so a refused request leaves the previous files in place.
  if (f.pathFails || req.required_size() < 0 || req.required_size() > internalFreeBytes(phone)) {
    r.set_state(message::FAILED);
    r.mutable_error()->set_error_code(message::ERROR_SDCARD_NOT_ENOUGH_SPACE);
    return r;
  }
  // A fresh, empty folder per session: a restore of the same phone never sees a backup's files.
  if (auto host = phone.resolve(folder)) {
    std::error_code ec;
    fs::remove_all(*host, ec);
    fs::create_directories(*host, ec);
  }
  r.set_state(message::SUCCESS);
  r.set_path(folder);
  auto* dirs = r.mutable_recorder_restore_dir();
  // These paths are relative to the folder above. applyRestore() looks for card recordings under
  // the same names with "Sd" added, so the two places have to agree.
  dirs->set_sound_recorder(kRecorders[0].restore);
  dirs->set_sound_recorder_sdcard(std::string(kRecorders[0].restore) + "Sd");
  dirs->set_call_recorder(kRecorders[1].restore);
  dirs->set_call_recorder_sdcard(std::string(kRecorders[1].restore) + "Sd");
  return r;
}

}  // namespace

// Replaces the whole set of faults and restarts the count of wrong digests. The wake-up lets held
// service checks read the new flags; a hold that waits for a release is not ended by it.
void setBackupFaults(const std::string& serial, const BackupFaults& faults) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  s->faults = faults;
  s->hashMismatchesLeft = faults.infoXmlHashMismatches;
  s->changed.notify_all();
}

BackupFaults backupFaults(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->faults;
}

// Acts on the hold in progress. When nothing is paused, the flag is cleared again as the next hold
// begins, so the call has no effect.
void releaseBackup(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  s->released = true;
  s->changed.notify_all();
}

int serviceChecksHeld(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->checksHeld;
}

// True while the work or a request's answer stands in holdUntilReleased(); a held service check
// does not count and shows in serviceChecksHeld() instead.
bool backupPaused(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->paused;
}

std::string lastBackupWord(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->backupWord;
}

std::string lastRestoreWord(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->restoreWord;
}

std::vector<std::string> backupRequests(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->requests;
}

std::string lastBackupModules(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->backupModules;
}

std::vector<std::string> restoreRequestsReceived(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->restoreRequests;
}

std::vector<int64_t> requiredSizes(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->requiredSizes;
}

std::string wrapModuleFile(const std::string& word, const std::string& data) { return wrap(word, data); }

int cancelRequests(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->cancels;
}

std::vector<int> transferStateNotices(const std::string& serial) {
  auto s = stateFor(serial);
  std::lock_guard lock(s->mutex);
  return s->transferStates;
}

// True from the moment work is queued, which may be before its thread runs, until the work queued
// last has ended.
bool backupRunning(const std::string& serial) { return stateFor(serial)->running; }

void seedContactAccount(const PhoneContext& phone, const std::string& accountType, const std::string& contacts) {
  // The phone's own contacts are left to seedBackupStores(); that type and one that is no plain
  // file name are ignored here without an error.
  if (!plainAccountType(accountType) || accountType == kPhoneAccount) return;
  if (auto host = phone.resolve(accountStore(accountType))) writeFile(*host, contacts);
}

void seedBackupStores(const PhoneContext& phone, bool withChat) {
  // Without this package the phone answers that its backup service is not running (257) and asks
  // for the app's installation (279).
  SimRoot(phone.simRoot).installPackage(phone.serial, kBackupPackage, "100", "1.0.0");
  auto put = [&](const std::string& phonePath, const std::string& data) {
    if (auto host = phone.resolve(phonePath)) writeFile(*host, data);
  };
  put(std::string(kStores) + "/contact/contact.db", "contacts: Ann 555-0101; Bob 555-0102; Cy 555-0103\n");
  put(std::string(kStores) + "/system/sms.db", "sms: hello\nsms: see you\n");
  put(std::string(kStores) + "/system/calllog.db", "calllog: 555-0101 in 42s\n");
  put(std::string(kStores) + "/system/Memo.db", "memo: buy milk\n");
  // At 70000 bytes this is larger than the 65536-byte buffer of copyInto(), so restoring it takes
  // a second round of 4464 bytes.
  put(std::string(kRecorders[0].folder) + "/meeting.m4a", std::string(70000, 'r'));
  put(std::string(kRecorders[0].folder) + "/note.m4a", "short recording");
  SimRoot(phone.simRoot).installPackage(phone.serial, "com.example.notes", "7", "1.7");
  put(std::string(kStores) + "/app/com.example.notes.data", "notes app data\n");
  if (withChat) {
    SimRoot(phone.simRoot).installPackage(phone.serial, kChatPackage, "2000", "8.0");
    put(std::string(kStores) + "/app/" + kChatPackage + ".data", "chat app data\n");
    put(std::string(kChatFolder) + "/MicroMsg/msg1.tar", std::string(100000, 'c'));
    put(std::string(kChatFolder) + "/MicroMsg/msg2.tar", "second chat tar");
  }
}

// The pieces are file names put into splitFolder(); an empty list leaves a plain app, as that
// folder then stays missing.
void seedSplitApp(const PhoneContext& phone, const std::string& package, const std::vector<std::string>& pieces) {
  SimRoot(phone.simRoot).installPackage(phone.serial, package, "3", "3.0");
  for (const auto& piece : pieces)
    if (auto host = phone.resolve(join(splitFolder(package), piece)))
      writeFile(*host, "piece " + piece + " of " + package + "\n" + std::string(3000, 'p'));
  if (auto host = phone.resolve(std::string(kStores) + "/app/" + package + ".data"))
    writeFile(*host, "split app data\n");
}

// Fills in the answer for one request and returns true, or returns false for a request that is not
// answered here. Reports and long work that follow the answer are pushed onto a.after.
bool answerBackupRequest(RequestEnv& env, int32_t msgID, const std::string& payload, Answer& a) {
  const PhoneContext& phone = env.phone;
  auto session = env.session;
  auto state = stateFor(phone.serial);
  const BackupFaults f = backupFaults(phone.serial);
  // Takes the state's mutex itself, so it must not be called with the lock held. A restore of the
  // notes app is recorded as "228 com.example.notes", and a request without detail as just "206".
  auto note = [&](const std::string& what) {
    std::lock_guard lock(state->mutex);
    state->requests.push_back(std::to_string(msgID) + (what.empty() ? "" : " " + what));
  };
  switch (msgID) {
    case 34: {
      message::InstallApkRequest req;
      parse(req, payload);
      // The install is done before the answer is made; what the holdInstallReport fault delays is
      // its report (35), not the install.
      const message::InstallApkReport report = install(phone, req);
      setOk(a);
      const bool hold = f.holdInstallReport;
      a.after.push_back([session, state, report, hold] {
        if (hold) {
          std::unique_lock lock(state->mutex);
          // A backup cancel does not end this hold; it takes releaseBackup() or the end of the
          // session.
          holdUntilReleased(lock, *state, *session, CancelEndsHold::No);
        }
        sendSessionReport(*session, 35, report);
      });
      return true;
    }
    case 206: {
      note("");
      message::BackupModuleInfoReport report;
      *report.mutable_module_info() = inventory(phone, f.hostileNames);
      setOk(a);
      // The inventory was taken when the request came in, so the report shows the stores as they
      // were then.
      a.after.push_back([session, report] { sendSessionReport(*session, 207, report); });
      return true;
    }
    case 208: {
      note("");
      message::BackupRequest req;
      parse(req, payload);
      {
        std::lock_guard lock(state->mutex);
        state->backupWord = req.word();
        state->backupModules = req.module_info().SerializeAsString();
      }
      {
        // The answer waits, held (backupPaused() says so), until releaseBackup() or the
        // session's end.
        std::unique_lock lock(state->mutex);
        if (state->faults.holdBackupAnswer) holdUntilReleased(lock, *state, *session, CancelEndsHold::No);
      }
      setOk(a);
      {
        std::lock_guard lock(state->mutex);
        // Clears a skip left from an earlier session, which would otherwise pass over the
        // keychain's wait at once.
        state->skipVerify = false;
      }
      BackupJob job{phone, session, state, req};
      // The backup is queued through a.after rather than run here, and startWorker() returns
      // without waiting for it.
      a.after.push_back([state, job] { startWorker(state, [job] { runBackup(job); }); });
      return true;
    }
    case 268: {
      std::lock_guard lock(state->mutex);
      state->skipVerify = true;
      // Wakes runBackup() when it is waiting for the keychain verification.
      state->changed.notify_all();
      setOk(a);
      return true;
    }
    case 215: {
      message::PullBackupDataFinished req;
      parse(req, payload);
      note(req.module_name());
      setOk(a);
      return true;
    }
    case 281: {
      message::NotifyBackupRestoreState req;
      parse(req, payload);
      {
        std::lock_guard lock(state->mutex);
        state->transferStates.push_back(req.state());
      }
      setOk(a);
      return true;
    }
    case 228: {
      message::RestoreRequest req;
      parse(req, payload);
      // Labels the request with its first app; contact and system modules leave the label empty.
      note(req.module_info().app_module_info_size() > 0 ? req.module_info().app_module_info(0).app_package() : "");
      int index = 0;
      {
        std::lock_guard lock(state->mutex);
        state->restoreRequests.push_back(std::string(payload.begin(), payload.end()));
        state->restoreWord = req.word();
        // The first request of a restore starts the numbering again and clears a cancel left from
        // the session before.
        if (req.is_first()) {
          state->restoreCount = 0;
          state->cancelled = false;
        }
        index = state->restoreCount++;
      }
      setOk(a);
      // The outer phone is a reference into env, so the work that runs later gets its own copy.
      PhoneContext copy = phone;
      const bool holdStart = f.holdRestoreStart;
      a.after.push_back([copy, session, state, req, index, holdStart] {
        if (holdStart) {
          std::unique_lock lock(state->mutex);
          holdUntilReleased(lock, *state, *session, CancelEndsHold::Yes);
        }
        startWorker(state, [copy, session, state, req, index] { runRestoreModule(copy, session, state, req, index); });
      });
      return true;
    }
    case 235: {
      message::BackupAbilityResponse r;  // the old query: answered as "not able"
      r.set_result(1);
      r.set_backup_version(1);
      setReply(a, 236, r);
      return true;
    }
    case 237: {
      note("");
      message::BackupCancelRequest req;
      parse(req, payload);
      {
        std::lock_guard lock(state->mutex);
        // Counts each cancel request, including those that arrive when no work is running.
        ++state->cancels;
        state->cancelled = true;
        // Wakes a held backup or restore, which then sees cancelled and ends without its remaining
        // reports.
        state->changed.notify_all();
      }
      setOk(a);
      if (!f.noCancelReport) {
        const int delay = f.cancelReportDelayMs;
        a.after.push_back([session, state, delay] {
          std::thread old;
          {
            std::lock_guard lock(state->mutex);
            // The thread is taken out under the lock but joined without it: the work needs this
            // mutex to see the cancel and to finish, so joining with the lock held would block
            // both.
            old.swap(state->worker);
          }
          if (old.joinable()) old.join();
          if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          message::BackupCancelReport report;
          report.set_result(0);
          // Sent after the join, so no module report of the cancelled work can follow it.
          sendSessionReport(*session, 238, report);
        });
      }
      return true;
    }
    case 242: {
      note("");
      setOk(a);
      const std::string unsupported = f.unsupportedModule;
      const int delay = f.abilityReportDelayMs;
      a.after.push_back([session, unsupported, delay] {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        message::GetNewBackupServiceAbilityReport report;
        report.set_backup_app_data(true);
        report.set_support_app_risk(false);
        // The module named by the unsupportedModule fault is left out of the list.
        for (const char* m : {"contact", "sms", "calllog", "calendar", "Memo", "soundrecorder", "callRecorder",
                              "alarm", "wificonfig", "setting", "qzKeyChain"})
          if (m != unsupported) report.add_supported_modules(m);
        sendSessionReport(*session, 243, report);
      });
      return true;
    }
    case 244: {
      note("");
      if (f.serviceStartGarbled) {
        a.msgID = 239;
        a.payload = "\xff\xff\xff";  // a field key that never ends
        return true;
      }
      setOk(a);
      const int st = f.serviceState;
      a.after.push_back([session, st] {
        message::BackupServiceStateReport report;
        report.set_state(static_cast<message::BackupServiceState>(st));
        sendSessionReport(*session, 241, report);
      });
      return true;
    }
    case 257: {
      note("");
      {
        std::unique_lock lock(state->mutex);
        // Counted before the wait, so serviceChecksHeld() shows the request while its answer is
        // held. The loop reads the live faults and ends once setBackupFaults() clears the flag.
        ++state->checksHeld;
        while (state->faults.holdServiceChecks && !session->closed)
          state->changed.wait_for(lock, std::chrono::milliseconds(50));
        --state->checksHeld;
      }
      message::CheckBackupServiceIsRunningResponse r;
      auto st = phone.loadState();
      // "Running" here means that the backup package is installed; whether a backup is in progress
      // plays no part.
      r.set_result(st && st->packages.count(kBackupPackage) > 0);
      setReply(a, 258, r);
      return true;
    }
    case 273: {
      message::RestoreWeChatRequest req;
      parse(req, payload);
      note(req.tar_path());
      setOk(a);
      const std::string tar = req.tar_path();
      // No chat file is read or written here; the report names the requested tar as finished.
      a.after.push_back([session, tar] {
        message::RestoreWeChatStateReport report;
        report.set_tar_path(tar);
        report.set_status(message::TAR_FINISH);
        sendSessionReport(*session, 274, report);
      });
      return true;
    }
    case 275: {
      note("");
      message::MediaInfoBackupRequest req;
      parse(req, payload);
      // Any type other than "video" is handled as "image", which also keeps the file name below to
      // two fixed choices.
      const std::string type = req.media_type() == "video" ? "video" : "image";
      // Written before the report (276) is sent, so the database is in place when the computer
      // hears of it.
      if (auto host = phone.resolve(std::string(kMediaDbFolder) + "/" + type + "_MediaInfo.db"))
        writeFile(*host, "media info of " + type + "\n");
      setOk(a);
      a.after.push_back([session, type] {
        message::MediaInfoBackupResponse r;
        r.set_media_type(type);
        r.set_state(true);
        sendSessionReport(*session, 276, r);
      });
      return true;
    }
    case 277: {
      message::MediaInfoRestoreRequest req;
      parse(req, payload);
      note(req.file_path());
      message::MediaInfoRestoreResponse r;
      r.set_state(true);
      setReply(a, 278, r);
      return true;
    }
    case 279: {
      message::LocalBackupAbilityRequest req;
      parse(req, payload);
      note(std::to_string(req.local_version_code()));
      message::LocalBackupAbilityResponse r;
      // Without the backup app the phone asks for its installation (3).
      auto st = phone.loadState();
      const bool haveApp = st && st->packages.count(kBackupPackage) > 0;
      // A result other than 0 set by the fault wins; otherwise the answer is 0 with the backup app
      // installed and 3 without it.
      r.set_result(f.abilityResult != 0 ? f.abilityResult : haveApp ? 0 : 3);
      r.set_backup_version(f.backupVersion);
      setReply(a, 280, r);
      return true;
    }
    case 355: {
      message::PathRequest req;
      parse(req, payload);
      // Other module types are left unanswered and, since this comes before note(), are not
      // recorded either.
      if (req.module_type() != message::MODULE_BACKUP && req.module_type() != message::MODULE_WECHAT) return false;
      note(std::to_string(req.module_type()));
      if (req.module_type() == message::MODULE_BACKUP) {
        std::lock_guard lock(state->mutex);
        // Recorded before pathAnswer() decides, so sizes that end up refused are in the list too.
        state->requiredSizes.push_back(req.required_size());
      }
      setReply(a, 356, pathAnswer(phone, req, f));
      return true;
    }
    case 578: {
      message::FileHash256ValueRequest req;
      parse(req, payload);
      bool lie = false;
      {
        std::lock_guard lock(state->mutex);
        // With infoXmlHashMismatches set to 2, the first two digest requests get wrong values and
        // the third falls through to the usual answer.
        if (state->hashMismatchesLeft > 0) {
          --state->hashMismatchesLeft;
          lie = true;
        }
      }
      if (!lie) return false;  // the usual digest answer
      message::FileHash256ValueReponse r;
      // One value for each requested path, in the 64-digit length of a hex SHA-256, so the answer
      // is well formed and wrong in content.
      for (int i = 0; i < req.file_paths_size(); ++i) r.add_values(std::string(64, '0'));
      setReply(a, 579, r);
      return true;
    }
    default:
      return false;
  }
}

void stopBackupWork() {
  std::map<std::string, std::shared_ptr<BackupState>> old;
  {
    std::lock_guard lock(g_mutex);
    // Emptying the registry in one step keeps g_mutex free during the joins below. The workers
    // need it too, because backupFaults() goes through stateFor().
    old.swap(states());
  }
  for (auto& [serial, s] : old) {
    std::thread t;
    {
      std::lock_guard lock(s->mutex);
      // Requests still being answered may hold this state after it has left the registry; the flag
      // makes their startWorker() calls do nothing.
      s->stopped = true;
      // Set before the join, so that work held by a pause or waiting for the keychain verification
      // wakes up and ends.
      s->cancelled = true;
      s->changed.notify_all();
      t.swap(s->worker);
    }
    // Joined outside the state's lock, which the ending work has to take; since the threads are
    // chained, this waits for everything queued earlier as well.
    if (t.joinable()) t.join();
  }
}

}  // namespace sim::service
