// Every report the phone sends on its own, from the simulated phone service over the event
// channel to the notification the app's client posts for it (or none).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/event/AuthManager.h"
#include "protocol/request/ProtoBufImpl.h"
#include "sim/service/PhoneService.h"
#include "support/AppSession.h"

using namespace svctest;
namespace service = sim::service;

namespace {

// Holds a table of phone reports, each a message id with raw payload bytes and the notification
// names it must lead to, and replays it over one session. For each case the test sends the
// payload, waits for the expected names, then sends a numbered search-finish report as an end
// marker. Once the marker's notification is seen, the names logged before it are compared with the
// table, and the notes go to the case's own check if it has one. The cases share one note log,
// which is cleared before each.
std::string bytes(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

// A payload no report parses from (a field tag whose varint never ends).
const std::string kGarbage("\x08\xFF\xFF\xFF", 4);

// The size is fixed because the single-media case compares orignSize with 1234.
message::MediaInfo media(int64_t id, const std::string& path) {
  message::MediaInfo m;
  m.set_id(id);
  m.set_path(path);
  m.set_size(1234);
  m.set_mime_type("image/jpeg");
  m.set_title("t");
  return m;
}

// The path is derived from the id (42 gives .../42.png), so a check can call this again to get the
// expected path. The size 99 is compared as thumbSize.
message::ThumbnailInfo thumb(int64_t id) {
  message::ThumbnailInfo t;
  t.set_id(id);
  t.set_thumbnail_path("/storage/emulated/0/DCIM/.thumbnails/" + std::to_string(id) + ".png");
  t.set_thumbnail_size(99);
  return t;
}

message::FileInfo file(const std::string& path, int64_t size) {
  message::FileInfo f;
  // The name is what follows the last slash: for /sdcard/a.txt rfind gives 7 and the name starts
  // at 8, a.txt. Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  f.set_file_name(path.substr(path.rfind('/') + 1));
  f.set_path(path);
  f.set_size(size);
  // Needs more than 32 bits, so the folder-change case, which compares it, would show a narrowed
  // value.
  f.set_last_modifiled(1700000000000);
  return f;
}

using Notes = std::vector<platform::Notification>;

// The payload is raw bytes rather than a message, so that a case can also carry input that does
// not parse. An empty expect list means the report must post nothing at all.
struct ReportCase {
  const char* what;
  int32_t id;
  std::string payload;
  std::vector<std::string> expect;  // notification names posted for it, in order
  // Null when the names alone settle the case. Otherwise it gets the notifications without the end
  // marker, grouped by name in the order the names first appear in expect.
  std::function<void(const Notes&)> check = nullptr;
};

std::vector<ReportCase> reportCases() {
  std::vector<ReportCase> cases;
  // Adds a case that must post exactly one notification with a non-empty object. The message is
  // serialized at once, so a caller's local may go out of scope afterwards; name is captured by
  // value because the check runs after this function has returned.
  auto named = [&](const char* what, int32_t id, const google::protobuf::MessageLite& m, const char* name) {
    cases.push_back({what, id, bytes(m), {name}, [name](const Notes& n) {
                       ASSERT_EQ(n.size(), 1u);
                       EXPECT_FALSE(n[0].object.empty()) << name << " carries the report";
                     }});
  };
  named("public-key report", 4, message::PublicKeyAuthReport(), kPUBLIC_KEY_AUTH_REPORT_NOTIFICATION);
  // A payload that fails to parse keeps the report's own notification name here, while 203, 354,
  // 559 and 583 post the general parse error instead.
  cases.push_back({"unparsable public-key report: the error in the user info", 4, kGarbage,
                   {kPUBLIC_KEY_AUTH_REPORT_NOTIFICATION}, [](const Notes& n) {
                     ASSERT_EQ(n.size(), 1u);
                     EXPECT_TRUE(n[0].object.empty());
                     EXPECT_FALSE(n[0].info("error").empty());
                   }});
  named("connect agreement", 9, message::ConnectAgreementReport(), kCONNECT_AGREEMENT_REPORT);
  cases.push_back({"handshake answer on the channel changes nothing", 22, bytes(message::GetAuthResponse()), {}});
  {
    message::InstallApkReport r;
    r.set_result(message::INSTALL_SUCCEEDED);
    cases.push_back({"install report", 35, bytes(r), {kBACKUP_INSTALL_APK_REPORT_NOTIFICATION}, [](const Notes& n) {
                       // The names are compared without stopping the test, so a check can run with
                       // no notes. at(0) then throws instead of reading past the end.
                       auto m = n.at(0).object.shared<message::InstallApkReport>();
                       ASSERT_TRUE(m);
                       EXPECT_EQ(m->result(), message::INSTALL_SUCCEEDED);
                     }});
  }
  cases.push_back({"heartbeat answer posts nothing", 203, bytes(message::HeartBeatResponse()), {}});
  // Together with the case above this shows that a heartbeat answer is parsed though a good one
  // leaves no trace.
  cases.push_back({"malformed heartbeat answer: parse error only", 203, kGarbage, {kMESSAGE_PARES_ERROR_NOTIFICATION}});
  // Messages with no field set serialize to zero bytes, so these cases also require that an empty
  // payload parses and still yields an object.
  named("module list", 207, message::BackupModuleInfoReport(), kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION);
  named("contact module state", 211, message::BackupContactModuleState(), kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION);
  named("app module state", 212, message::BackupAppModuleState(), kBACKEUP_APP_MODULESTATE_NOTIFICATION);
  named("system module state", 213, message::BackupSystemModuleState(), kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION);
  named("backup state", 214, message::BackupAllState(), kBACKUP_ALL_STATE_NOTIFICATION);
  named("cancel report", 238, message::BackupCancelReport(), kBACKUP_CANCEL_NOTIFICATION);
  named("service state", 241, message::BackupServiceStateReport(), kBACKEUP_SERVICE_STATE_NOTIFICATION);
  named("restore abilities", 243, message::GetNewBackupServiceAbilityReport(), kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION);
  {
    message::BackupErrorMessage e;
    e.set_error_code(message::ERROR_SDCARD_NOT_ENOUGH_SPACE);
    named("backup error", 256, e, kBACKUP_ERROR_MESSAGE_NOTIFICATION);
  }
  cases.push_back({"backup service dead, payload never parsed", 264, kGarbage, {kBACKUP_SERVICEDEAD_NOTIFICATION},
                   [](const Notes& n) { EXPECT_TRUE(n.at(0).object.empty()); }});
  named("needs the user's verification", 266, message::BackupNeedVerifyUserReport(), kBACKEUP_NEEDVERIFY_NOTIFICATION);
  named("verification result", 267, message::BackupVerifyUserResultReport(), kBACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION);
  named("chat archive state", 272, message::WeChatTarStateReport(), kBACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION);
  {
    message::RestoreWeChatStateReport r;
    r.set_tar_path("/sdcard/Tavik/chat.tar");
    // 274 is posted only when the report names an archive. The two cases after this one, an unset
    // path and an unparsable payload, post nothing, not even the parse error.
    named("chat restore state with its archive", 274, r, kRESTORE_ITEM_APPDATA_WECHAT_NOTIFICATION);
  }
  cases.push_back({"chat restore state without an archive", 274, bytes(message::RestoreWeChatStateReport()), {}});
  cases.push_back({"unparsable chat restore state", 274, kGarbage, {}});
  // The payload cannot be parsed, yet the cue is posted, so the id alone decides.
  for (int32_t id : {208, 215, 300})
    cases.push_back({"other backup id: the media-database cue", id, kGarbage, {kBackupImageAndVedio_Notification},
                     [](const Notes& n) { EXPECT_TRUE(n.at(0).object.empty()); }});
  // 301 comes right after 300, which still gives the media-database cue, so the two lists pin
  // where that range ends.
  for (int32_t id : {205, 301, 362, 364, 450, 700})
    cases.push_back({"an id with no action", id, bytes(message::MessageOK()), {}});
  {
    message::SingleMediaStateReport r;
    r.set_media_type(message::IMAGE);
    *r.mutable_media_info() = media(812, "/storage/emulated/0/DCIM/a.jpg");
    *r.mutable_thumbnail_info() = thumb(812);
    // The record joins both parts of the report: orignSize 1234 comes from the media item and
    // thumbSize 99 from the thumbnail. The numeric id becomes text.
    cases.push_back({"single media with an id: added", 354, bytes(r), {kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION},
                     [](const Notes& n) {
                       auto m = n.at(0).object.shared<ProtoMediaInfo>();
                       ASSERT_TRUE(m);
                       EXPECT_EQ(m->mId, "812");
                       EXPECT_EQ(m->orignPath, "/storage/emulated/0/DCIM/a.jpg");
                       EXPECT_EQ(m->orignSize, 1234);
                       EXPECT_EQ(m->thumbSize, 99);
                     }});
  }
  {
    message::SingleMediaStateReport r;
    *r.mutable_thumbnail_info() = thumb(42);
    // With no media item in the report, the record's id is the thumbnail's, 42.
    cases.push_back({"single media with only a thumbnail: updated", 354, bytes(r),
                     {kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION}, [](const Notes& n) {
                       auto m = n.at(0).object.shared<ProtoMediaInfo>();
                       ASSERT_TRUE(m);
                       EXPECT_EQ(m->mId, "42");
                       EXPECT_EQ(m->thumbPath, std::optional<std::string>(thumb(42).thumbnail_path()));
                     }});
  }
  {
    // The id 5000000001 is above the 32-bit limit of 4294967295, so narrowing it anywhere on the
    // way would change the text id checked below.
    message::MultiMediaStateReport r;
    r.set_media_type(message::IMAGE);
    *r.add_media_info() = media(5000000001, "/storage/emulated/0/DCIM/b.jpg");
    *r.add_media_info() = media(7, "/storage/emulated/0/DCIM/c.jpg");
    // Thumbnails 5000000001 and 7 have a media item with the same id and count as added; 9 has
    // none and counts as updated. The int64_t braces give the list one element type, which the
    // loop needs to deduce it.
    for (int64_t id : {int64_t{5000000001}, int64_t{7}, int64_t{9}}) *r.add_thumbnail_info() = thumb(id);
    cases.push_back({"three thumbnails, two media: two added, one updated", 375, bytes(r),
                     {kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION,
                      kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION},
                     [](const Notes& n) {
                       ASSERT_EQ(n.size(), 3u);
                       EXPECT_EQ(n[0].object.shared<ProtoMediaInfo>()->mId, "5000000001");
                       EXPECT_EQ(n[1].object.shared<ProtoMediaInfo>()->mId, "7");
                       EXPECT_EQ(n[2].object.shared<ProtoMediaInfo>()->mId, "9");
                     }});
  }
  cases.push_back({"unparsable media report", 354, kGarbage, {kMESSAGE_PARES_ERROR_NOTIFICATION}});
  named("delete report", 555, message::DeleteFileReport(), kDELETE_FILE_REPORT_NOTIFICATION);
  cases.push_back({"card removed: parsed only", 559, bytes(message::ExternalSdcardUmountedReport()), {}});
  // The good report above posts nothing; this error is what shows that the payload is parsed.
  cases.push_back({"unparsable card report", 559, kGarbage, {kMESSAGE_PARES_ERROR_NOTIFICATION}});
  {
    message::FileSearchResultReport r;
    r.set_task_id(31);
    *r.add_result() = file("/sdcard/a.txt", 3);
    *r.add_result() = file("/sdcard/b.txt", 4);
    cases.push_back({"search results", 561, bytes(r), {kSEARCH_FILE_RESULT_REPORT_NOTIFICATION}, [](const Notes& n) {
                       auto rec = n.at(0).object.shared<ProtoFileSearchResultReport>();
                       ASSERT_TRUE(rec);
                       EXPECT_EQ(rec->task_id, 31);
                       ASSERT_EQ(rec->result.size(), 2u);
                       EXPECT_EQ(rec->result[1].path, "/sdcard/b.txt");
                       EXPECT_EQ(rec->result[1].size, 4);
                       // The payload does not set this flag: it is added while the results are
                       // turned into records.
                       EXPECT_TRUE(rec->result[0].isSearch && rec->result[1].isSearch);
                     }});
  }
  // This has the same id as the end marker. Its task id is left at 0 while markers start at 9001,
  // which keeps the two apart.
  named("search finished", 562, message::FileSearchFinishReport(), kSEARCH_FILE_FINISH_REPORT_NOTIFICATION);
  named("copy progress", 571, message::FileCopyProgressReport(), kCOPY_FILE_PROGRESS_REPORT_NOTIFICATION);
  named("copy finished", 572, message::FileCopyFinishReport(), kCOPY_FILE_FINISH_REPORT_NOTIFICATION);
  {
    message::FileDirChangeReport r;
    r.set_change_type(message::ADD);
    *r.add_file_infos() = file("/sdcard/x.txt", 5);
    *r.add_file_infos() = file("/sdcard/y.txt", 6);
    cases.push_back({"folder change", 583, bytes(r), {kFILE_CHANGE_NOTIFICATION}, [](const Notes& n) {
                       auto rec = n.at(0).object.shared<ProtoFileDirChangeReport>();
                       ASSERT_TRUE(rec);
                       EXPECT_EQ(rec->message_type, 583);
                       EXPECT_EQ(rec->filechangetype, 1);
                       ASSERT_EQ(rec->file_infos.size(), 2u);
                       // Each entry carries its own message type, 550, not the 583 of the report
                       // around it.
                       for (const auto& f : rec->file_infos) EXPECT_EQ(f.message_type, 550);
                       EXPECT_EQ(rec->file_infos[0].last_modifiled, 1700000000000);
                     }});
  }
  cases.push_back({"unparsable folder change", 583, kGarbage, {kMESSAGE_PARES_ERROR_NOTIFICATION}});
  return cases;
}

class E2eReports : public AppSession {};

TEST_F(E2eReports, EveryReportBecomesItsNotification) {
  ASSERT_TRUE(startSession());
  ASSERT_TRUE(openEventChannel());
  NoteLog notes;
  // Raised before each use, so the first marker is 9001. A new number per case keeps a marker from
  // an earlier case from being taken for this one's end.
  int32_t sentinel = 9000;
  for (const auto& c : reportCases()) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.id) + ")");
    notes.clear();
    ASSERT_TRUE(service::sendReportBytes(phone.serial(), c.id, c.payload));
    // Media items of 375 are posted on a queue of their own: wait for them first. Then a
    // search-finish report marks the end of whatever the case posted.
    for (const auto& name : c.expect) ASSERT_TRUE(notes.waitFor(name));
    message::FileSearchFinishReport end;
    end.set_task_id(++sentinel);
    ASSERT_TRUE(service::sendReport(phone.serial(), 562, end));
    ASSERT_TRUE(waitUntil([&] {
      // The whole list is searched because the 562 case puts a search-finish note of its own in
      // the log.
      for (const auto& n : notes.named(kSEARCH_FILE_FINISH_REPORT_NOTIFICATION)) {
        auto r = n.object.shared<message::FileSearchFinishReport>();
        if (r && r->task_id() == sentinel) return true;
      }
      return false;
    }));
    auto names = notes.names();
    // The marker was just seen, so the list is not empty. This relies on the marker being the last
    // note posted.
    names.pop_back();  // the end marker
    // Comparing whole lists catches a missing, extra, repeated or reordered notification. A
    // mismatch is recorded and the remaining cases still run.
    EXPECT_EQ(names, c.expect);
    if (c.check) {
      Notes mine;
      std::vector<std::string> seen;
      for (const auto& name : c.expect) {
        // notes.named returns all notes of a name, so a repeated name must be collected once. In
        // the 375 case, handling the added name twice would give 2 + 2 + 1 = 5 notes instead of 3.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        for (const auto& n : notes.named(name)) {
          auto r = n.object.shared<message::FileSearchFinishReport>();
          // Matters for the 562 case, where the marker shares the expected name: without this its
          // check would find two notes where it asserts one.
          if (r && r->task_id() == sentinel) continue;
          mine.push_back(n);
        }
      }
      // A failed ASSERT inside a check returns from that lambda only, so the loop goes on to the
      // next case.
      c.check(mine);
    }
  }
  // The session is still up after all of them.
  EXPECT_TRUE(ProtoBufImpl::sharedInstance().authpass());
  EXPECT_TRUE(events->isConnected());
}

}  // namespace
