/*
 * Answers single questions to the connected phone and to a record folder on disk, outside a backup
 * or restore run. The calls that wait for the phone block their caller: each makes an Exchange,
 * observes the notifications it needs, sends its request and takes the answer, and where needed a
 * report, from the exchange's queue. Observers must be in place before the request goes out, or an
 * early report is lost. The backup module list goes through the engine instead, and the record's
 * media are read from its folders without the phone.
 */
#include "backup/engine/VLBackupScreenCalls.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "Protocpp/tavikdesk.pb.h"
#include "Utils/VLLog.h"
#include "backup/engine/BackupNames.h"
#include "devicelink/VLBridgeSettings.h"
#include "devicelink/VLConnectManager.h"
#include "devicelink/VLDevice.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/request/ProtoBufImpl.h"

namespace {

constexpr const char* kPullout = kCURRENT_DEVICE_PULLOUT_NOTIFICATION;

using Clock = std::chrono::steady_clock;

// Request answers and reports of one call, waited for with a deadline; the phone going away
// ends every wait.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // One queue entry: a notification fills `object`, a request's answer fills `answer` and
  // `failed`. Both kinds share one queue, so their order of arrival is kept.
  struct Item {
    std::string name;  // report name, or "answer"
    platform::Value object;
    std::shared_ptr<google::protobuf::Message> answer;
    // The request ended with an error; callers check this before they look at `answer`.
    bool failed = false;
  };

  // Needs an exchange already owned by a shared_ptr, since shared_from_this fails without one. The
  // observers hold it weakly: a strong pointer would let the stored tokens keep their own exchange
  // alive, and a late notification would reach a call that has returned.
  void observe(std::initializer_list<const char*> names) {
    std::weak_ptr<Exchange> weak = shared_from_this();
    for (const char* name : names) {
      tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
          name, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->push({n.name, n.object, nullptr, false});
          }));
    }
  }

  // The block of one request; its answer is the item named by the returned tag.
  std::pair<ResponseBlock, std::string> answerBlock() {
    // Numbered per exchange ("answer-1", then "answer-2"), so answers of several requests in one
    // exchange are not mistaken for each other.
    const std::string tag = "answer-" + std::to_string(++requests_);
    std::weak_ptr<Exchange> weak = shared_from_this();
    ResponseBlock block = [weak, tag](const std::shared_ptr<google::protobuf::Message>& answer, int32_t,
                                      const ProtoError& error) {
      // An answer that comes after the caller gave up finds no exchange and is dropped.
      if (auto self = weak.lock()) self->push({tag, {}, answer, static_cast<bool>(error)});
    };
    return {block, tag};
  }

  // The first item of that name, or nothing at the deadline or when the phone went away. Items
  // of other names stay for later: a report may come before the answer of the request that
  // caused it.
  std::optional<Item> await(const std::string& name, double seconds) {
    // Fixed once before the loop, so items of other names wake the wait without lengthening it.
    // The steady clock keeps it independent of changes to the system time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    std::unique_lock lock(mutex_);
    for (;;) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        // The queue is read in order of arrival, so an answer queued before the phone went away is
        // still returned, while one behind it is not. The entry is left in the queue, which makes
        // later waits end at once too.
        if (it->name == kPullout || it->name == kDEVICE_DISCONNECT_BY_USER_NOTIFICATION) return std::nullopt;
        if (it->name == name) {
          Item found = std::move(*it);
          items_.erase(it);
          return found;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    // Notified after the lock is released, so the woken waiter does not block on the mutex again.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  int requests_ = 0;
  std::vector<platform::ObserverToken> tokens_;
};


}  // namespace

// Flattens the engine's module list into one row per contacts account, system module and app, in
// that order. On failure the rows stay empty and `error` is set; the version is filled in either
// way.
VLPhoneBackupModules VLFetchBackupModules(double answerSeconds) {
  VLPhoneBackupModules out;
  const auto list = VLBackupManager::manager().fetchModuleList(answerSeconds);
  out.backupVersion = static_cast<int32_t>(list.backupVersion);
  if (list.error || !list.modules) {
    // A list that is missing without an error of its own gets this general one, so callers need to
    // test only `error`.
    out.error = list.error.value_or(VLBackupError{"VLBackupManager", 7, "请求备份列表失败响应超时"});
    return out;
  }
  const auto& info = *list.modules;
  if (info.has_contact_module_info()) {
    for (const auto& acc : info.contact_module_info().account_info()) {
      VLPhoneModuleEntry e;
      e.kind = VLPhoneModuleEntry::Contact;
      // Every account's row has this same name; only `accountType` tells them apart. Two accounts
      // give two "contact" rows, none gives no row.
      e.name = "contact";
      e.label = acc.account_name();
      e.accountType = acc.account_type();
      e.count = acc.total_count();
      e.size = acc.file_size();
      out.modules.push_back(e);
    }
  }
  for (const auto& sys : info.system_module_info()) {
    VLPhoneModuleEntry e;
    e.kind = VLPhoneModuleEntry::System;
    e.name = sys.system_module_name();
    e.moduleType = sys.system_module_type();
    e.count = sys.total_count();
    e.size = sys.file_size();
    e.supportBackup = sys.is_support_backup();
    out.modules.push_back(e);
  }
  for (const auto& app : info.app_module_info()) {
    VLPhoneModuleEntry e;
    e.kind = VLPhoneModuleEntry::App;
    e.name = app.app_package();
    e.label = app.app_name();
    e.count = 1;
    // The package alone; the app's data is counted apart in `dataSize`, as an app can be backed up
    // without it.
    e.size = app.app_size_64();
    e.dataSize = app.app_data_size_64();
    e.hap = app.is_hap_app();
    out.modules.push_back(e);
  }
  VLLOG_INFO(VLLogCommon, "backup module list: %zu modules", out.modules.size());
  return out;
}

// Three outcomes: nothing when no usable answer came in time, true when the first value is exactly
// "true", false for any other value or an empty list.
std::optional<bool> VLPhoneAcceptsHapApps(double answerSeconds) {
  auto ex = std::make_shared<Exchange>();
  ex->observe({kPullout, kDEVICE_DISCONNECT_BY_USER_NOTIFICATION});
  auto req = std::make_shared<message::SystemPropertyRequest>();
  req->set_message_type(57);
  auto [block, tag] = ex->answerBlock();
  ProtoBufImpl::sharedInstance().systemPropertyRequest(req, block);
  auto ans = ex->await(tag, answerSeconds);
  // The cast also gives null for a null answer or one of another type, so both end as no answer.
  // `r` points into `ans`, which has to outlive it.
  const auto* r = ans && !ans->failed ? dynamic_cast<message::SystemPropertyResponse*>(ans->answer.get()) : nullptr;
  if (!r) {
    VLLOG_ERROR(VLLogProtocol, "system property: no answer");
    return std::nullopt;
  }
  return r->values_size() > 0 && r->values(0) == "true";
}

std::optional<std::vector<uint8_t>> VLPhoneAppIcon(const std::string& package, double answerSeconds) {
  auto ex = std::make_shared<Exchange>();
  ex->observe({kPullout, kDEVICE_DISCONNECT_BY_USER_NOTIFICATION});
  auto [block, tag] = ex->answerBlock();
  ProtoBufImpl::sharedInstance().getAPKIconWithAppPackage(package, block);
  auto ans = ex->await(tag, answerSeconds);
  const auto* r = ans && !ans->failed ? dynamic_cast<message::GetApkIconResponse*>(ans->answer.get()) : nullptr;
  // An answer with an empty icon counts as no icon, so a returned vector is never empty.
  if (!r || r->icon().empty()) {
    VLLOG_INFO(VLLogCommon, "app icon of %s: none", package.c_str());
    return std::nullopt;
  }
  return std::vector<uint8_t>(r->icon().begin(), r->icon().end());
}

// Nothing means the phone was not asked or did not report; an empty list means it reported no
// module. The two waits have a deadline each, so with 10 seconds the call can take up to 20.
std::optional<std::vector<std::string>> VLPhoneRestorableModules(double answerSeconds) {
  auto& engine = VLBackupManager::manager();
  if (engine.isBacking() || engine.isRestoring()) return std::nullopt;
  auto ex = std::make_shared<Exchange>();
  ex->observe({kPullout, kDEVICE_DISCONNECT_BY_USER_NOTIFICATION, kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION});
  auto [block, tag] = ex->answerBlock();
  ProtoBufImpl::sharedInstance().sendGPBRequest(std::make_shared<message::GetNewBackupServiceAbilityRequest>(), block);
  auto ans = ex->await(tag, answerSeconds);
  if (!ans || ans->failed || !dynamic_cast<message::MessageOK*>(ans->answer.get())) {
    VLLOG_ERROR(VLLogProtocol, "restore abilities: no answer");
    return std::nullopt;
  }
  // The acknowledgement only accepts the request; the modules come in this report. If it arrived
  // first, it is still in the queue from the wait above.
  auto ev = ex->await(kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION, answerSeconds);
  auto report = ev ? ev->object.shared<message::GetNewBackupServiceAbilityReport>() : nullptr;
  if (!report) {
    VLLOG_ERROR(VLLogProtocol, "restore abilities: no report");
    return std::nullopt;
  }
  return std::vector<std::string>(report->supported_modules().begin(), report->supported_modules().end());
}

// Returns without waiting; the answer is only logged. `started` is captured by value because the
// block can run after this function has returned.
void VLNotifyBackupRestoreState(bool started) {
  auto msg = std::make_shared<message::NotifyBackupRestoreState>();
  msg->set_state(started ? message::START : message::FINISHED);
  ProtoBufImpl::sharedInstance().sendGPBRequest(
      msg, [started](const std::shared_ptr<google::protobuf::Message>&, int32_t typeId, const ProtoError&) {
        VLLOG_INFO(VLLogProtocol, "transfer %s told to the phone: %d", started ? "start" : "end", typeId);
      });
}

std::string VLBackupApkPath(bool chineseEdition) {
  auto set = platform::UserDefaults::standardUserDefaults().stringForKey(kBackupApkPathKey);
  // A path from the user defaults wins over both editions' packages, but only while it can be
  // read; otherwise the bundled one is used.
  if (set && !set->empty() && ::access(set->c_str(), R_OK) == 0) return *set;
  return VLBridgeSettings::shared().resourcePath(chineseEdition ? "TavikBackup.apk" : "TavikBackup_oversea.apk");
}

// Categories without files are left out: a record with three pictures and nothing else gives {6:
// 3}. Each call walks the folders anew.
std::map<int, uint64_t> VLRecordMediaCounts(const std::string& recordFolder) {
  std::map<int, uint64_t> out;
  for (int type : {6, 7, 8, 9})
    if (const auto n = VLRecordMediaFiles(recordFolder, type).size(); n > 0) out[type] = n;
  return out;
}

// Lists one category's files, sorted by path. An unknown type or a missing folder gives an empty
// list, and an error during the walk ends it with the files found so far.
std::vector<VLRecordMediaFile> VLRecordMediaFiles(const std::string& recordFolder, int type) {
  namespace fs = std::filesystem;
  static const std::map<int, const char*> folders = {{6, "picture"}, {7, "audio"}, {8, "video"}, {9, "document"}};
  std::vector<VLRecordMediaFile> out;
  const auto name = folders.find(type);
  if (name == folders.end()) return out;
  std::error_code ec;
  const fs::path dir = fs::path(recordFolder) / name->second;
  // symlink_status does not follow links, so a category folder that is itself a link is not
  // entered.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from `ec`, so that one unreadable entry does not end the whole walk.
    std::error_code fe;
    if (it->path().filename().string().rfind('.', 0) == 0) {
      it.disable_recursion_pending();  // hidden entries, and all below them, are no media
      continue;
    }
    // The link test is needed because is_regular_file follows links and would accept a link to a
    // file elsewhere.
    if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
    // Judged by the path below the category folder, with forward slashes:
    // "picture/storage/DCIM/a.jpg" is tested as "storage/DCIM/a.jpg".
    if (!backupnames::restorableMediaPlace(type, it->path().lexically_relative(dir).generic_string())) continue;
    const auto size = it->file_size(fe);
    // A file whose size cannot be read is still listed, with size 0.
    out.push_back({it->path().string(), fe ? 0 : static_cast<uint64_t>(size)});
  }
  // Directory iteration has no defined order; sorting makes the list repeatable. Paths compare by
  // character, so "10.jpg" comes before "2.jpg".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// Uses device information only if it already exists; without it the roots are left at their
// defaults.
backupnames::PhoneRoots VLKnownPhoneRoots() {
  auto d = VLConnectManager::deviceInfoIfCreated();
  return d ? backupnames::phoneRoots(d->path_internal(), d->path_external()) : backupnames::PhoneRoots{};
}
