// Requests answered from the phone's storage folder and state, one answer frame each (none for
// the answer-less ids), and the stream socket's pull and push.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Protocpp/tavikdesk.pb.h"
#include "protocol/security/SecPrimitives.h"
#include "sim/service/BackupService.h"
#include "sim/service/PhoneService.h"
#include "support/ServiceTestClient.h"

using namespace svctest;
namespace service = sim::service;

namespace {

// These tests drive the simulated phone service over its sockets and check each answer against the
// phone's storage folder and properties on the host. A session is started on one request link
// before a test body runs; requests go out there, and reports come back on a second link marked as
// the event channel. Stream tests add a link per transfer but use the same computer's session
// keys. Answers are matched by order, so a stray or absent frame shows up in the checks on the
// next one.
class PhoneServiceRequests : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a link without a
  // session.
  void SetUp() override { ASSERT_TRUE(pc.startSession(link, phone)); }

  // Sends one request and reads exactly one frame from the request link. It uses EXPECT because
  // ASSERT needs a void function; without an answer the caller gets a default message and the test
  // is already marked failed.
  template <class Resp>
  Resp ask(int32_t id, const google::protobuf::MessageLite& req, int32_t answerId) {
    Resp resp;
    EXPECT_TRUE(pc.send(link, id, req));
    auto answer = pc.read(link);
    EXPECT_TRUE(answer) << "no answer to " << id;
    if (!answer) return resp;
    EXPECT_EQ(answer->msgID, answerId);
    EXPECT_TRUE(parseAs(*answer, resp));
    return resp;
  }

  // Writes straight into the host folder behind the phone path, bypassing the service. A test that
  // wants a change reported has to announce it itself, as the watched folder test does with
  // fileChanged.
  void writeFile(const std::string& phonePath, const std::string& data) {
    auto host = phone.host(phonePath);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << data;
  }

  // The heartbeat answer is read here, so the next frame a test reads from this link is a report.
  // The caller owns the link and must keep it for as long as it expects reports.
  std::unique_ptr<Link> eventChannel() {
    auto events = std::make_unique<Link>(phone.context());
    EXPECT_TRUE(events->mark("AT^SETAPKPUSH\r\n"));
    message::HeartBeatRequest hb;
    EXPECT_TRUE(pc.send(*events, 202, hb));
    auto answer = pc.read(*events);
    EXPECT_TRUE(answer && answer->msgID == 203);
    return events;
  }

  // The declaration order matters: link is built from phone.context(), so phone must come first.
  // Destruction runs in reverse, which ends the link before the phone it talks to.
  PhoneFixture phone;
  Computer pc;
  Link link{phone.context()};
};

TEST_F(PhoneServiceRequests, SystemPropertiesInKeyOrderWithEmptyForUnknownKeys) {
  message::SystemPropertyRequest req;
  req.set_message_type(57);
  for (const char* k : {"ro.product.manufacturer", "ro.product.brand", "ro.product.model", "ro.config.marketing_name"})
    req.add_keys(k);
  auto resp = ask<message::SystemPropertyResponse>(57, req, 58);
  ASSERT_EQ(resp.values_size(), 4);
  EXPECT_EQ(resp.values(0), "TAVIK");
  EXPECT_EQ(resp.values(1), "TAVIK");
  EXPECT_EQ(resp.values(2), "TVK-X1");
  // An unknown key still takes its place as an empty string, so values(i) belongs to the i-th key
  // asked.
  EXPECT_EQ(resp.values(3), "");

  // With no keys at all the answer is not empty: it holds the single value "true".
  message::SystemPropertyRequest none;
  auto bare = ask<message::SystemPropertyResponse>(57, none, 58);
  ASSERT_EQ(bare.values_size(), 1);
  EXPECT_EQ(bare.values(0), "true");
}

TEST_F(PhoneServiceRequests, MemInfoFromConfiguredFiguresOrTheHostFolder) {
  // No figures are configured yet, so the total depends on the computer running the test and can
  // only be checked as positive.
  auto first = ask<message::MemInfoResponse>(197, message::MemInfoRequest(), 198);
  EXPECT_GT(first.internal_sdcard_info().bytes_total(), 0);
  EXPECT_EQ(first.internal_sdcard_info().path(), "/storage/emulated/0");

  // The ll suffix is needed: 64 << 30 is 68719476736, which does not fit in 32 bits. The service
  // reads the properties anew for each request, so the running session sees the change.
  phone.root().setProperty(phone.serial(), "sim.storage.bytes_total", std::to_string(64ll << 30));
  phone.root().setProperty(phone.serial(), "sim.storage.bytes_used", std::to_string(16ll << 30));
  auto resp = ask<message::MemInfoResponse>(197, message::MemInfoRequest(), 198);
  EXPECT_EQ(resp.internal_sdcard_info().bytes_total(), 64ll << 30);
  EXPECT_EQ(resp.internal_sdcard_info().bytes_used(), 16ll << 30);
  // The external card is listed only once its own properties are set, as the next request shows.
  EXPECT_EQ(resp.external_sdcard_array_size(), 0);

  phone.root().setProperty(phone.serial(), "sim.external.bytes_total", "1000");
  phone.root().setProperty(phone.serial(), "sim.external.bytes_used", "250");
  auto card = ask<message::MemInfoResponse>(197, message::MemInfoRequest(), 198);
  ASSERT_EQ(card.external_sdcard_array_size(), 1);
  EXPECT_EQ(card.external_sdcard_array(0).bytes_total(), 1000);
  EXPECT_EQ(card.external_sdcard_array(0).bytes_used(), 250);
}

TEST_F(PhoneServiceRequests, FolderRequestsOfEveryModuleSeeOneFreeSpace) {
  // 1000 bytes free on the simulated storage, whatever the computer's disk has.
  phone.root().setProperty(phone.serial(), "sim.storage.bytes_total", std::to_string(1ll << 30));
  // Used is 1073741824 - 1000 = 1073740824, which leaves exactly 1000 bytes free.
  phone.root().setProperty(phone.serial(), "sim.storage.bytes_used", std::to_string((1ll << 30) - 1000));
  const auto free = ask<message::MemInfoResponse>(197, message::MemInfoRequest(), 198).internal_sdcard_info();
  ASSERT_EQ(free.bytes_total() - free.bytes_used(), 1000);
  // Each module type is asked with the same two sizes, so a module that measured free space in its
  // own way would differ here.
  for (auto module : {message::MODULE_MEDIA, message::MODULE_APK, message::MODULE_BACKUP}) {
    SCOPED_TRACE(module);
    message::PathRequest req;
    req.set_module_type(module);
    req.set_media_catalog(message::IMAGE_CAMERA);
    // The limit is inclusive: a request for all 1000 free bytes succeeds, and one byte more fails
    // with the space error.
    req.set_required_size(1000);
    auto fits = ask<message::PathResponse>(355, req, 356);
    EXPECT_EQ(fits.state(), message::SUCCESS);
    EXPECT_FALSE(fits.path().empty());
    req.set_required_size(1001);
    auto full = ask<message::PathResponse>(355, req, 356);
    EXPECT_EQ(full.state(), message::FAILED);
    EXPECT_EQ(full.error().error_code(), message::ERROR_SDCARD_NOT_ENOUGH_SPACE);
  }
}

TEST_F(PhoneServiceRequests, BasicInfoFromThePhoneState) {
  phone.root().setProperty(phone.serial(), "ro.build.version.nebra", "NebraOS 7.0");
  // The answer id is not always the request id plus one: 205 is answered by 201. That is why ask
  // takes both ids.
  auto resp = ask<message::PhoneBasicInfoResponse>(205, message::PhoneBasicInfoRequest(), 201);
  EXPECT_EQ(resp.product_model(), "TVK-X1");
  EXPECT_EQ(resp.product_brand(), "TAVIK");
  EXPECT_EQ(resp.product_build_version(), "11");
  EXPECT_EQ(resp.product_nebra_version(), "NebraOS 7.0");
  EXPECT_GE(resp.nebra_api_level(), 35);
  // The expected value is the four-letter text null, not an empty field.
  EXPECT_EQ(resp.product_auth_area(), "null");
}

TEST_F(PhoneServiceRequests, FileOperationsStayInsideTheStorage) {
  writeFile("/sdcard/Docs/a.txt", "0123456789");
  writeFile("/sdcard/Docs/.hidden", "x");
  message::FileInfoRequest list;
  list.set_path("/sdcard/Docs");
  auto listing = ask<message::FileInfoReponse>(551, list, 552);
  EXPECT_EQ(listing.state(), 0);  // listing states: 0 success, 1 missing, 2 no permission
  // Hidden entries are listed too, and .hidden comes first because '.' sorts before 'a'.
  ASSERT_EQ(listing.file_infos_size(), 2);
  EXPECT_EQ(listing.file_infos(0).file_name(), ".hidden");
  EXPECT_TRUE(listing.file_infos(0).hidden());
  // The listing keeps the /sdcard prefix it was asked with. The media catalogue, in contrast,
  // gives paths under /storage/emulated/0.
  EXPECT_EQ(listing.file_infos(1).path(), "/sdcard/Docs/a.txt");
  EXPECT_EQ(listing.file_infos(1).size(), 10);
  EXPECT_FALSE(listing.file_infos(1).directory());

  message::MakeDirectoryRequest mk;
  mk.set_path("/sdcard/Docs/New");
  auto made = ask<message::MakeDirectoryResponse>(553, mk, 554);
  EXPECT_EQ(made.state(), 0);
  EXPECT_TRUE(made.file_info().directory());
  // State numbers belong to their own answer type: 2 means an existing folder here, but no
  // permission in a listing.
  EXPECT_EQ(ask<message::MakeDirectoryResponse>(553, mk, 554).state(), 2);  // exists

  message::RenameFileRequest mv;
  mv.set_old_path("/sdcard/Docs/a.txt");
  // The target is the folder made above. The refusal must leave a.txt where it is, since the next
  // rename moves that same file.
  mv.set_new_path("/sdcard/Docs/New");
  EXPECT_EQ(ask<message::RenameFileResponse>(557, mv, 558).state(), message::RENAME_FILE_EXISTS);
  mv.set_new_path("/sdcard/Docs/b.txt");
  auto moved = ask<message::RenameFileResponse>(557, mv, 558);
  EXPECT_EQ(moved.state(), message::SUCCESS);
  EXPECT_EQ(moved.file_info().path(), "/sdcard/Docs/b.txt");
  EXPECT_TRUE(std::filesystem::exists(phone.host("/sdcard/Docs/b.txt")));

  message::FileHash256ValueRequest hash;
  hash.add_file_paths("/sdcard/Docs/b.txt");
  // A missing file gives an empty value in its place, so the hashes stay lined up with the paths
  // asked.
  hash.add_file_paths("/sdcard/none");
  auto hashes = ask<message::FileHash256ValueReponse>(578, hash, 579);
  ASSERT_EQ(hashes.values_size(), 2);
  // This is the SHA-256 of the ten bytes written as a.txt, in upper-case hex, so it also shows
  // that the rename kept the content.
  EXPECT_EQ(hashes.values(0), "84D89877F0D4041EFB6BF91A16F0248F2FD573E6AF05C19F96BEDB9F882F7882");
  EXPECT_EQ(hashes.values(1), "");

  // Paths that would leave the storage fail, and nothing outside is touched.
  const auto outside = phone.root().path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // Three kinds of path are refused: those that climb out with "..", one that is not absolute, and
  // the top folders of the storage itself. Deleting one of the last kind would take Docs with it,
  // which the checks below still need.
  for (const char* escape : {"/../../outside.txt", "/sdcard/../../../../outside.txt", "relative", "/", "/storage",
                             "/sdcard", "/storage/emulated/0/"}) {
    message::DeleteFileRequest del;
    del.set_path(escape);
    auto r = ask<message::DeleteFileResponse>(46, del, 47);
    EXPECT_EQ(r.state(), message::FAILED) << escape;
  }
  // The top folders are missing from this list because they are real paths; only the ones that
  // resolve to nothing inside the storage must read as missing.
  for (const char* escape : {"/../../outside.txt", "/sdcard/../../../../outside.txt", "relative"}) {
    message::FileInfoRequest info;
    info.set_path(escape);
    info.set_self(true);
    EXPECT_EQ(ask<message::FileInfoReponse>(551, info, 552).state(), 1) << escape;  // no such path
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(phone.host("/sdcard/Docs/b.txt")));

  // Docs still holds .hidden, b.txt and the folder New, so success here means that a folder is
  // deleted with its contents.
  message::DeleteFileRequest del;
  del.set_path("/sdcard/Docs");
  EXPECT_EQ(ask<message::DeleteFileResponse>(46, del, 47).state(), message::SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(phone.host("/sdcard/Docs")));
}

TEST_F(PhoneServiceRequests, AnswerLessRequestsSendNothingAndTheNextAnswerIsItsOwn) {
  message::CancelDeleteFileRequest cancel;
  cancel.set_task_id(5);
  ASSERT_TRUE(pc.send(link, 556, cancel));
  message::RemoveFileChangeListener remove;
  ASSERT_TRUE(pc.send(link, 584, remove));
  message::FileCopyCancel copyCancel;
  ASSERT_TRUE(pc.send(link, 573, copyCancel));
  // None of the three requests may produce a frame. One stray answer would be taken for the answer
  // to the next request and shift all later ones.
  EXPECT_TRUE(link.readChunk(300).empty());
  auto mem = ask<message::MemInfoResponse>(197, message::MemInfoRequest(), 198);
  EXPECT_GT(mem.internal_sdcard_info().bytes_total(), 0);
  // A second look after a normal exchange catches an answer that arrived late, behind the memory
  // figures.
  EXPECT_TRUE(link.readChunk(200).empty());
}

TEST_F(PhoneServiceRequests, UnknownRequestsStillGetOneAnswer) {
  message::GetIMEIRequest req;
  // The id 24 is answered by 240. Only the id is checked, since the point is that a client waiting
  // on this request is not left without an answer.
  ASSERT_TRUE(pc.send(link, 24, req));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 240);
}

TEST_F(PhoneServiceRequests, MediaCatalogueWithStableIdsAndThumbnails) {
  message::MediaDataRequest req;
  req.set_media_type(message::IMAGE);
  auto first = ask<message::MediaDataResponse>(353, req, 352);
  ASSERT_GT(first.media_info_size(), 0);
  EXPECT_EQ(first.media_type(), message::IMAGE);
  EXPECT_EQ(first.thumbnail_info_size(), 0) << "thumbnails are made when they are asked for";
  for (int i = 0; i < first.media_info_size(); ++i) {
    EXPECT_GT(first.media_info(i).id(), 0);
    // Ids must be positive and below 2147483648, so they fit a signed 32-bit integer although the
    // field is compared as 64-bit.
    EXPECT_LT(first.media_info(i).id(), int64_t{1} << 31);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(first.media_info(i).path().rfind("/storage/emulated/0/", 0), 0u);
  }
  auto second = ask<message::MediaDataResponse>(353, req, 352);
  ASSERT_EQ(second.media_info_size(), first.media_info_size());  // thumbnails are not media
  EXPECT_EQ(second.media_info(0).id(), first.media_info(0).id());

  message::MediaDeleteRequest del;
  del.set_media_type(message::IMAGE);
  del.add_ids(first.media_info(0).id());
  // This id must not belong to an image in the catalogue. The answer then counts both ids as
  // requested but only one as deleted.
  del.add_ids(12345);
  auto deleted = ask<message::MediaDeleteResponse>(358, del, 359);
  EXPECT_EQ(deleted.delete_requset_count(), 2);
  EXPECT_EQ(deleted.deleted_count(), 1);
}

TEST_F(PhoneServiceRequests, SearchAndCopyReportOnTheEventChannel) {
  // The channel has to be open before the search starts, because hits and the end of the search
  // arrive there and not on the request link.
  auto events = eventChannel();
  writeFile("/sdcard/Find/report-2024.pdf", "pdf");
  writeFile("/sdcard/Find/other.txt", "txt");

  message::FileSearchRequest search;
  search.set_path("/sdcard/Find");
  // The upper-case keyword has to find the lower-case file name, so the search ignores case.
  search.set_keyword("REPORT");
  search.set_task_id(11);
  ASSERT_TRUE(pc.send(link, 560, search));
  auto hits = pc.read(*events);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->msgID, 561);
  message::FileSearchResultReport result;
  ASSERT_TRUE(parseAs(*hits, result));
  ASSERT_EQ(result.result_size(), 1);
  EXPECT_EQ(result.result(0).path(), "/sdcard/Find/report-2024.pdf");
  // The end of the search is a frame of its own, 562, and follows the hits.
  auto done = pc.read(*events);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->msgID, 562);

  message::FileCopyRequest copy;
  copy.set_task_id(3);
  copy.add_src("/sdcard/Find");
  copy.set_dest("/sdcard/Download");
  ASSERT_TRUE(pc.send(link, 570, copy));
  int progress = 0;
  // Progress frames are counted until the finish frame arrives. A missing or unexpected frame
  // fails an ASSERT and leaves the test, so the loop cannot spin.
  for (;;) {
    auto report = pc.read(*events);
    ASSERT_TRUE(report);
    if (report->msgID == 571) {
      ++progress;
      continue;
    }
    ASSERT_EQ(report->msgID, 572);
    message::FileCopyFinishReport finish;
    ASSERT_TRUE(parseAs(*report, finish));
    EXPECT_EQ(finish.status_code(), message::FILE_COPY_STATUS_SUCCESS);
    break;
  }
  // One progress report comes per file, and Find holds two. The folder itself is copied into the
  // destination, hence Download/Find/other.txt below.
  EXPECT_EQ(progress, 2);
  EXPECT_TRUE(std::filesystem::exists(phone.host("/sdcard/Download/Find/other.txt")));
  EXPECT_TRUE(link.readChunk(200).empty());  // nothing on the request socket
}

TEST_F(PhoneServiceRequests, WatchedFolderReportsChanges) {
  auto events = eventChannel();
  message::AddFileChangeListener watch;
  watch.set_path("/sdcard/Download");
  ASSERT_TRUE(pc.send(link, 585, watch));
  message::MakeDirectoryRequest mk;
  mk.set_path("/sdcard/Download/Fresh");
  // A change made through a request is reported without further help: the answer comes on the
  // request link and the report on the event channel.
  EXPECT_EQ(ask<message::MakeDirectoryResponse>(553, mk, 554).state(), 0);
  auto change = pc.read(*events);
  ASSERT_TRUE(change);
  ASSERT_EQ(change->msgID, 583);
  message::FileDirChangeReport report;
  ASSERT_TRUE(parseAs(*change, report));
  EXPECT_EQ(report.change_type(), message::ADD);
  ASSERT_EQ(report.file_infos_size(), 1);
  EXPECT_EQ(report.file_infos(0).path(), "/sdcard/Download/Fresh");

  // A change made on the phone itself, and none for a folder nobody watches.
  writeFile("/sdcard/Download/taken.txt", "t");
  // The file was written behind the service's back, so the change is announced by hand. The result
  // is true while the folder is watched and false otherwise.
  ASSERT_TRUE(service::fileChanged(phone.serial(), "/sdcard/Download/taken.txt", 1));
  auto second = pc.read(*events);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->msgID, 583);
  EXPECT_FALSE(service::fileChanged(phone.serial(), "/sdcard/Music/x.mp3", 1));

  // RemoveFileChangeListener ends the reports.
  ASSERT_TRUE(pc.send(link, 584, message::RemoveFileChangeListener()));
  // The removal has no answer to wait for. This request follows it on the same link, so once 198
  // arrives the removal has been handled and the check below does not race it.
  ASSERT_TRUE(pc.send(link, 197, message::MemInfoRequest()));
  auto mem = pc.read(link);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->msgID, 198);
  EXPECT_FALSE(service::fileChanged(phone.serial(), "/sdcard/Download/taken.txt", 2));
}

TEST_F(PhoneServiceRequests, MediaChangesAreReportedOnlyWhenAskedFor) {
  auto events = eventChannel();
  writeFile("/sdcard/DCIM/Camera/new.jpg", "jpeg");
  // Until a media request has set report_change, a new picture produces no report.
  EXPECT_FALSE(service::mediaAdded(phone.serial(), "/sdcard/DCIM/Camera/new.jpg"));
  message::MediaDataRequest req;
  req.set_media_type(message::IMAGE);
  req.set_report_change(true);
  // The catalogue is taken after new.jpg was written, so it includes the picture and its id can be
  // compared with the reported one.
  auto all = ask<message::MediaDataResponse>(353, req, 352);
  ASSERT_TRUE(service::mediaAdded(phone.serial(), "/sdcard/DCIM/Camera/new.jpg"));
  auto report = pc.read(*events);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->msgID, 354);
  message::SingleMediaStateReport single;
  ASSERT_TRUE(parseAs(*report, single));
  // The picture was announced under /sdcard, but the report names it by its /storage/emulated/0
  // path, the same form as in the catalogue.
  EXPECT_EQ(single.media_info().path(), "/storage/emulated/0/DCIM/Camera/new.jpg");
  EXPECT_NE(single.media_info().id(), 0);
  EXPECT_EQ(single.thumbnail_info().id(), single.media_info().id());
  // The same id as in the catalogue.
  bool listed = false;
  // Id and path must match on the same entry; an id that belonged to another picture would not
  // count.
  for (const auto& m : all.media_info()) listed |= m.id() == single.media_info().id() && m.path() == single.media_info().path();
  EXPECT_TRUE(listed);
}

TEST_F(PhoneServiceRequests, BackupAcknowledgementsAndTheirReports) {
  auto events = eventChannel();
  // All four requests get the same acknowledgement, 239, on the request link. What tells them
  // apart is the report that follows on the event channel.
  for (int id : {206, 242, 244, 237}) {
    message::BackupAbilityRequest any;  // the acknowledged requests carry no field the phone needs
    ASSERT_TRUE(pc.send(link, id, any));
    auto answer = pc.read(link);
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->msgID, 239) << id;
    auto report = pc.read(*events);
    ASSERT_TRUE(report) << id;
    // The report id follows no single rule: 206 gives 207, 242 gives 243 and 237 gives 238, but
    // 244 gives 241.
    EXPECT_EQ(report->msgID, id == 206 ? 207 : id == 242 ? 243 : id == 244 ? 241 : 238);
  }
  auto running = ask<message::CheckBackupServiceIsRunningResponse>(257, message::CheckBackupServiceIsRunningRequest(), 258);
  EXPECT_FALSE(running.result());
}

// Linux keeps one entry per live thread in /proc/self/task, so counting the entries counts the
// threads. The service runs inside the test process, so its workers are included.
size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A restore module's work that reaches the worker only after the service's work was stopped
// never starts: its thread would hold the phone's backup state alone and end the process as
// it let go of it, its worker never joined. The work is held before the worker until the stop
// has come.
TEST_F(PhoneServiceRequests, ARestoreModuleReachingTheWorkerAfterTheStopNeverStarts) {
  service::BackupFaults f;
  f.holdRestoreStart = true;
  service::setBackupFaults(phone.serial(), f);
  // Taken before the request, so that a worker started for the restore would show as an extra
  // thread.
  const size_t threadsBefore = threadsOfThisProcess();
  message::RestoreRequest req;
  req.set_path(service::kPhoneBackupFolder);
  req.set_is_first(true);
  ASSERT_TRUE(pc.send(link, 228, req));
  auto answer = pc.read(link);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msgID, 239);
  // Stopping before the work is held would test a different order, so the test waits until the
  // pause is reached.
  ASSERT_TRUE(testcommon::waitUntil([&] { return service::backupPaused(phone.serial()); }))
      << "the module's work was not held before the worker";
  service::stopBackupWork();  // while the module's work waits to be handed to the worker
  // The connection answers its next request once that work was handed over.
  auto old = ask<message::BackupAbilityResponse>(235, message::BackupAbilityRequest(), 236);
  EXPECT_EQ(old.result(), 1);
  // The count is polled because threads take a moment to end, and compared with <= because others
  // may have ended since the first count.
  EXPECT_TRUE(testcommon::waitUntil([&] { return threadsOfThisProcess() <= threadsBefore; }))
      << "a worker still runs for the stopped service";
}

// ---------------------------------------------------------------- streams

class PhoneServiceStream : public PhoneServiceRequests {
 protected:
  // Pulls a phone file through a stream socket; the plain bytes, or nullopt on failure.
  std::optional<std::string> pull(const std::string& phonePath, bool encrypt, int64_t* announced = nullptr,
                                  int* state = nullptr) {
    // Each transfer has its own link, which the phone closes at the end. The session keys come
    // from pc, so no new handshake is made here.
    Link s(phone.context());
    if (!s.mark("AT^SETSTREAM\r\n")) return std::nullopt;
    message::StreamRequest req;
    req.set_type(1);
    req.set_src(phonePath);
    req.set_dst("/home/user/out.bin");
    req.set_taskid(42);
    req.set_is_encrypt(encrypt);
    std::string iv = patternBytes(16, 9);
    if (encrypt) {
      req.set_iv(iv);
      req.set_encrypt_block_size(65536);
    }
    if (!pc.send(s, 17, req)) return std::nullopt;
    auto answer = pc.read(s);
    if (!answer || answer->msgID != 18) return std::nullopt;
    message::StreamResponse resp;
    if (!parseAs(*answer, resp)) return std::nullopt;
    EXPECT_EQ(resp.src(), phonePath);
    EXPECT_EQ(resp.dst(), "/home/user/out.bin");
    // Both outputs are set before the FAILED return, so a caller can read them although it gets
    // nullopt. Failures before this point leave them untouched.
    if (announced) *announced = resp.length();
    if (state) *state = resp.state();
    if (resp.state() == message::FAILED) return std::nullopt;
    // Reading the answer may already have taken in the first file bytes. They must be collected
    // before more is read, or the start of the file would be lost.
    std::vector<uint8_t> data = pc.takeRest(s);
    if (!s.readExact(data, static_cast<size_t>(resp.length()))) return std::nullopt;
    EXPECT_TRUE(s.waitClosed()) << "the phone closes after the last byte";
    if (encrypt) {
      // Each 65536-byte block is encrypted on its own, starting from the IV of the request. A file
      // of 65537 bytes is decrypted as one block of 65536 and one of 1.
      for (size_t off = 0; off < data.size(); off += 65536) {
        const int n = static_cast<int>(std::min<size_t>(65536, data.size() - off));
        // The cipher call may change the IV it is given, so every block gets a fresh copy.
        uint8_t ivCopy[16];
        std::memcpy(ivCopy, iv.data(), 16);
        std::vector<uint8_t> plain(static_cast<size_t>(n));
        int outLen = 0;
        EXPECT_EQ(secprim::aes_cfb128(data.data() + off, n, plain.data(), &outLen, pc.ctx()->m_aes_key, ivCopy, 32,
                                      false),
                  0);
        // CFB keeps the length, so the plain bytes fit exactly over the encrypted ones.
        std::memcpy(data.data() + off, plain.data(), static_cast<size_t>(n));
      }
    }
    return std::string(data.begin(), data.end());
  }

  // Pushes bytes to a phone path; the answer's state.
  int push(const std::string& phonePath, const std::string& data) {
    Link s(phone.context());
    EXPECT_TRUE(s.mark("AT^SETSTREAM\r\n"));
    message::StreamRequest req;
    req.set_type(2);
    req.set_src("/home/user/in.bin");
    req.set_dst(phonePath);
    req.set_length(static_cast<int64_t>(data.size()));
    req.set_is_encrypt(false);
    EXPECT_TRUE(pc.send(s, 17, req));
    auto answer = pc.read(s);
    EXPECT_TRUE(answer && answer->msgID == 18);
    message::StreamResponse resp;
    if (!answer || !parseAs(*answer, resp)) return -1;
    EXPECT_EQ(resp.src(), "/home/user/in.bin");
    EXPECT_EQ(resp.type(), 2);
    EXPECT_FALSE(resp.is_encrypt());
    // File bytes follow only after the phone has agreed. On a refusal none are sent and the state
    // is simply returned.
    if (resp.state() == message::SUCCESS) {
      EXPECT_TRUE(s.write(data));
      // Ending the write side tells the phone that no more bytes come, while the link can still be
      // read.
      s.shutdownWrite();
    }
    s.finish();
    return resp.state();
  }
};

TEST_F(PhoneServiceStream, PullAndPushOfEverySize) {
  // The sizes cover an empty file, a single byte, one full block, one byte over it, and three
  // blocks plus 5 bytes (196613).
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    const std::string data = patternBytes(size, static_cast<uint32_t>(size));
    const std::string path = "/sdcard/Stream/f" + std::to_string(size) + ".bin";
    EXPECT_EQ(push(path, data), message::SUCCESS) << size;
    std::ifstream in(phone.host(path), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, data) << size;
    for (bool encrypt : {true, false}) {
      // Starting at -1 keeps an announced length of 0 for the empty file apart from a length that
      // was never set.
      int64_t announced = -1;
      auto got = pull(path, encrypt, &announced);
      ASSERT_TRUE(got) << size << " encrypt " << encrypt;
      EXPECT_EQ(announced, static_cast<int64_t>(size));
      EXPECT_EQ(*got, data) << size << " encrypt " << encrypt;
    }
  }
}

TEST_F(PhoneServiceStream, FailuresAndFaults) {
  int state = 0;
  EXPECT_FALSE(pull("/sdcard/none.bin", true, nullptr, &state));
  EXPECT_EQ(state, message::FAILED);
  EXPECT_FALSE(pull("/../../etc/passwd", false, nullptr, &state));
  EXPECT_EQ(state, message::FAILED);
  // A link inside the storage that leads outside it is no way out.
  const auto outside = phone.root().path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, phone.host("/sdcard/out"));
  // Here the parent folder resolves outside the storage, so the push is refused at the answer and
  // nothing may appear behind the link.
  EXPECT_EQ(push("/sdcard/out/escape.bin", "abc"), message::FAILED);
  EXPECT_FALSE(std::filesystem::exists(outside / "escape.bin"));
  std::ofstream(outside / "secret.txt") << "secret";
  EXPECT_FALSE(pull("/sdcard/out/secret.txt", false, nullptr, &state));
  EXPECT_EQ(state, message::FAILED);

  writeFile("/sdcard/big.bin", patternBytes(100000, 1));
  service::ServiceFaults f;
  f.streamStateFailed = true;
  service::setFaults(phone.serial(), f);
  EXPECT_FALSE(pull("/sdcard/big.bin", true, nullptr, &state));
  EXPECT_EQ(state, message::FAILED);

  // Resetting the struct clears streamStateFailed; otherwise the phone would refuse the pull
  // before it could cut it short.
  f = {};
  // The cut at 70000 of 100000 bytes falls inside the second block. The phone still answers
  // SUCCESS with the full length, so only the short read reveals the failure.
  f.streamTruncateAfter = 70000;
  service::setFaults(phone.serial(), f);
  int64_t announced = 0;
  EXPECT_FALSE(pull("/sdcard/big.bin", true, &announced, &state));
  EXPECT_EQ(state, message::SUCCESS);
  EXPECT_EQ(announced, 100000);
}

TEST_F(PhoneServiceStream, TruncatedPushLeavesNoFile) {
  Link s(phone.context());
  ASSERT_TRUE(s.mark("AT^SETSTREAM\r\n"));
  message::StreamRequest req;
  req.set_type(2);
  req.set_src("/home/user/in.bin");
  req.set_dst("/sdcard/partial.bin");
  // The request announces 1000 bytes, but only 10 are written before the write side ends, so the
  // phone sees the end 990 bytes early.
  req.set_length(1000);
  ASSERT_TRUE(pc.send(s, 17, req));
  auto answer = pc.read(s);
  ASSERT_TRUE(answer && answer->msgID == 18);
  ASSERT_TRUE(s.write(std::string(10, 'x')));
  s.shutdownWrite();
  s.finish();
  EXPECT_FALSE(std::filesystem::exists(phone.host("/sdcard/partial.bin")));
  // The target name alone is not enough: received bytes could also remain beside it under a
  // temporary name containing ".part-".
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(phone.host("/sdcard")))
    if (e.path().filename().string().find(".part-") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
