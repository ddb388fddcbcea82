// The media library against the simulated phone: list loads with their sections and folders,
// thumbnails, import, export, open and delete, each through the catalogue as the pages use it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "Utils/VLCacheManager.h"
#include "common/wait.h"
#include "Utils/VLOperationManager.h"
#include "media/VLAddMediaTask.h"
#include "media/VLDeleteMediaTask.h"
#include "media/VLExportMediaTask.h"
#include "media/VLMediaLoadTasks.h"
#include "media/VLMediaTask.h"
#include "sim/BridgeServer.h"
#include "sim/SampleMedia.h"
#include "sim/service/MediaStore.h"
#include "sim/service/MediaStoreThumbnails.h"
#include "sim/service/PhoneService.h"
#include "media/support/MediaSession.h"

namespace fs = std::filesystem;
using namespace mediatest;

namespace {

constexpr const char* kCamera = "/storage/emulated/0/DCIM/Camera";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

VLMedia::Ptr byName(const VLMedia::List& list, const std::string& name) {
  for (const auto& m : list)
    if (m->fileName() == name) return m;
  return nullptr;
}

class MediaE2e : public MediaSession {};

TEST_F(MediaE2e, ListsLoadIntoCategoriesMonthSectionsAndAlbumFolders) {
  const int64_t jan = 1674216000, feb = 1675944000;  // 2023-01-20 and 2023-02-09, noon UTC
  phonePicture(std::string(kCamera) + "/c1.jpg", jan, 1);
  phonePicture(std::string(kCamera) + "/c2.jpg", feb, 2);
  phonePicture("/storage/emulated/0/Pictures/Screenshots/s1.jpg", feb, 3);
  phonePicture("/storage/emulated/0/Pictures/wallpaper/w1.jpg", feb, 4);
  phonePicture("/storage/emulated/0/Pictures/Trip/t1.jpg", jan, 5);
  phonePicture("/storage/emulated/0/Tavik/Other/o1.jpg", feb, 6);
  writePhoneFile(std::string(kCamera) + "/empty.jpg", "");  // size 0: no record
  writePhoneFile(std::string(kCamera) + "/v1.mp4", "video-bytes");
  writePhoneFile("/storage/emulated/0/Movies/m1.mp4", "video-bytes-2");
  writePhoneFile("/storage/emulated/0/Music/a.mp3", "audio");

  ASSERT_TRUE(load(1));
  EXPECT_EQ(media->cameraPictureCount(), 2u);
  EXPECT_EQ(media->screenShotPictureCount(), 1u);
  EXPECT_EQ(media->wallPaperPictureCount(), 1u);
  EXPECT_EQ(media->otherDirPictureCount(), 2u);
  EXPECT_EQ(rec->last(kMediaListLoaded).toInt(), 1);
  EXPECT_EQ(VLMedia::sortedMediaWithMonth(media->getCameraPictures()).size(), 2u);
  EXPECT_EQ(VLMedia::sortedMediaWithMonth(media->getAllPictures()).size(), 2u);
  const auto folders = VLMedia::sortedMediaWithFolder(media->getOtherDirPictures());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].front()->fileName(), "o1.jpg");  // the newer folder first
  for (const auto& m : media->getAllPictures()) {
    EXPECT_FALSE(m->thumbPath().has_value()) << "no thumbnail made yet: " << m->orignPath;
    EXPECT_LT(m->idValue(), int64_t{1} << 31);
    EXPECT_GT(m->orignSize, 0);
  }

  ASSERT_TRUE(load(2));
  EXPECT_EQ(media->cameraVideoCount(), 1u);
  EXPECT_EQ(media->otherVideoCount(), 1u);
  EXPECT_GT(media->getAllVideos().front()->duration, 0);
  EXPECT_EQ(media->cameraPictureCount(), 2u);  // the pictures stay

  // The backup screen's blocking load of all four types.
  VLMediaManager::manager(5)->getAllTypeMediaInfoSync();
  EXPECT_EQ(media->getAllPictures().size(), 6u);
  EXPECT_EQ(media->getAllVideos().size(), 2u);
  EXPECT_EQ(media->getAudioes().size(), 1u);
  VLMediaManager::manager(1);
}

// The phone makes its list when asked and reports what it adds after that; a report can thus
// come while the list is on its way. The list replaces the store, yet what it lacks of those
// reports stays: no Refresh is needed to see a photo taken meanwhile.
TEST_F(MediaE2e, PhotosReportedWhileTheListIsOnItsWayStayOnce) {
  const std::string a = std::string(kCamera) + "/a.jpg", b = std::string(kCamera) + "/b.jpg",
                    c = std::string(kCamera) + "/c.jpg", d = std::string(kCamera) + "/d.jpg";
  phonePicture(a, 0, 1);
  phonePicture(b, 0, 2);
  sim::service::ServiceFaults hold;
  hold.holdAnswers = true;
  sim::service::setFaults(phone.serial(), hold);
  media->getAllMediaInfoSync();
  // The list (a and b) is made and held by the phone.
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::heldAnswers(phone.serial()) >= 1; }));
  phonePicture(c, 0, 3);
  phonePicture(d, 0, 4);
  // b's report comes late: the list has it too. c and d are new.
  for (const auto& p : {b, c, d}) ASSERT_TRUE(sim::service::mediaAdded(phone.serial(), p)) << p;
  ASSERT_TRUE(waitCode(kMediaReportAdded, 3));
  // d is deleted meanwhile, as the delete task leaves it: gone from the phone and the catalogue.
  auto deleted = media->getSingleMediaRecord(std::to_string(sim::service::mediaStoreId(phone.serial(), d)), 1);
  ASSERT_NE(deleted, nullptr);
  fs::remove(phone.host(d));
  media->removeSingleMediaRecord(deleted->mId, 1);

  sim::service::setFaults(phone.serial(), {});
  ASSERT_TRUE(waitCode(kMediaListLoaded));
  std::vector<std::string> stored;
  for (const auto& m : media->getAllPictures()) stored.push_back(m->fileName());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(media->cameraPictureCount(), 3u);
  EXPECT_EQ(media->getSingleMediaRecord(deleted->mId, 1), nullptr);

  // A load cut short brings no list: the store empties and keeps no report either.
  VLMediaTask::setPhoneWaitLimit(std::chrono::milliseconds(500));
  sim::service::setFaults(phone.serial(), hold);
  media->getAllMediaInfoSync();
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::heldAnswers(phone.serial()) >= 1; }));
  phonePicture(d, 0, 5);
  ASSERT_TRUE(sim::service::mediaAdded(phone.serial(), d));
  ASSERT_TRUE(waitCode(kMediaReportAdded, 4));
  ASSERT_TRUE(waitCode(kMediaListLoaded, 2));
  sim::service::setFaults(phone.serial(), {});
  VLMediaTask::setPhoneWaitLimit(std::chrono::seconds(30));
  EXPECT_TRUE(media->getAllPictures().empty());
}

TEST_F(MediaE2e, LostThumbnailsArriveByReportAndArePulledIntoTheCache) {
  for (int i = 0; i < 3; ++i) phonePicture(std::string(kCamera) + "/p" + std::to_string(i) + ".jpg", 0, i + 1);
  const int64_t missing = sim::service::mediaStoreId(phone.serial(), std::string(kCamera) + "/p2.jpg");
  sim::service::MediaFaults faults;
  faults.missingThumbnail = {missing};
  sim::service::setMediaFaults(phone.serial(), faults);
  ASSERT_TRUE(load(1));
  const auto all = media->getAllPictures();
  ASSERT_EQ(all.size(), 3u);

  VLMediaManager::priorLostThumbnails(all);
  ASSERT_TRUE(waitCode(kMediaReportThumbnail, 3));
  for (const auto& m : all) {
    ASSERT_TRUE(m->thumbPath() && !m->thumbPath()->empty()) << m->orignPath;
    EXPECT_NE(media->getThumbnail(m), nullptr);
  }
  VLOperationManager::manager()->thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
  auto good = byName(all, "p0.jpg"), bad = byName(all, "p2.jpg");
  ASSERT_TRUE(spin([&] { return good->thumbLoad() == 1 && byName(all, "p1.jpg")->thumbLoad() == 1; }));
  ASSERT_NE(good->thumbData(), nullptr);
  EXPECT_GT(good->thumbData()->size(), 8u);
  platform::drainMainQueue();
  EXPECT_EQ(bad->thumbLoad(), 0);  // both pulls failed
  EXPECT_EQ(bad->thumbData(), nullptr);
  // Bytes already cached: the next task ends without a pull and without a raise.
  auto again = media->getThumbnail(good);
  ASSERT_NE(again, nullptr);
  again->waitUntilFinished();
  platform::drainMainQueue();
  EXPECT_EQ(good->thumbLoad(), 1);
  EXPECT_EQ(media->getThumbnail(std::make_shared<VLMedia>()), nullptr);  // no path: no task

  // The phone scaled the thumbnail from the photo itself (64 x 48 stays that size), and makes
  // it again once the photo was replaced.
  fs::create_directories(scratch());
  const fs::path pulled = fs::path(scratch()) / "pulled.jpg";
  std::ofstream(pulled, std::ios::binary)
      .write(reinterpret_cast<const char*>(good->thumbData()->data()), static_cast<std::streamsize>(good->thumbData()->size()));
  auto thumb = sim::service::decodeScaledPicture(pulled, 1000);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->width, 64u);
  EXPECT_EQ(thumb->height, 48u);
  auto centre = [](const sim::service::RgbImage& img) {  // mean colour of the middle half
    std::array<int, 3> mean{};
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (uint32_t y = img.height / 4; y < img.height * 3 / 4; ++y)
      for (uint32_t x = img.width / 4; x < img.width * 3 / 4; ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += img.rgb[(size_t{y} * img.width + x) * 3 + c];
    for (int c = 0; c < 3; ++c) mean[c] = static_cast<int>(sum[c] / n);
    return mean;
  };
  const auto before = centre(*thumb);
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 120;
  phonePicture(good->orignPath, later, 77);
  VLMediaManager::priorLostThumbnails({good});
  ASSERT_TRUE(waitCode(kMediaReportThumbnail, 4));
  auto remade = sim::service::decodeScaledPicture(phone.host(*good->thumbPath()), 1000);
  auto photo = sim::service::decodeScaledPicture(phone.host(good->orignPath), 1000);
  ASSERT_TRUE(remade && photo);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre(*remade)[c], centre(*photo)[c], 6) << c;
  EXPECT_NE(centre(*remade), before);
}

struct ImportCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> phoneFiles;  // camera file name -> content
  std::vector<std::pair<std::string, std::string>> localFiles;  // name -> content ("<dir>" for a folder)
  std::vector<int> answers;
  int64_t success, fail, error;
  std::vector<std::string> cameraAfter;  // names in the camera folder afterwards
  std::vector<int> actions;              // questions asked, by action
  const char* aContent;                  // what the camera's a.jpg holds afterwards, if anything
};

TEST_F(MediaE2e, ImportAsksAboutTypesDuplicatesAndFailures) {
  const ImportCase cases[] = {
      {"mixed", {}, {{"a.jpg", "A"}, {"b.PNG", "B"}, {"clip.MOV", "C"}}, {2}, 2, 1, 0, {"a.jpg", "b.PNG"}, {1}, "A"},
      {"keep both", {{"a.jpg", "OLD"}}, {{"a.jpg", "NEW"}}, {3}, 1, 0, 0, {"a(1).jpg", "a.jpg"}, {2}, "OLD"},
      {"replace", {{"a.jpg", "OLD"}}, {{"a.jpg", "NEW"}}, {4}, 1, 0, 0, {"a.jpg"}, {2}, "NEW"},
      {"case twins", {}, {{"a.jpg", "1"}, {"A.JPG", "2"}}, {3}, 2, 0, 0, {"A(1).JPG", "a.jpg"}, {2}, "1"},
      {"stop on a duplicate", {{"a.jpg", "OLD"}}, {{"a.jpg", "NEW"}, {"b.jpg", "B"}}, {5}, 0, 0, 0, {"a.jpg"}, {2}, "OLD"},
      // A copy failure answered "go on", then a stop answer to the next question: the import ends.
      {"stop after go on", {}, {{"bad.jpg", "<dir>"}, {"z.MOV", "Z"}, {"last.jpg", "L"}}, {2, 3}, 0, 1, 0, {}, {3, 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(phone.host(kCamera), ec);
    fs::remove_all(scratch(), ec);
    for (const auto& [n, data] : c.phoneFiles) writePhoneFile(std::string(kCamera) + "/" + n, data);
    ASSERT_TRUE(load(1));
    std::vector<std::string> locals;
    for (const auto& [n, data] : c.localFiles) {
      if (data == "<dir>") {
        fs::create_directories(fs::path(scratch()) / n);
        locals.push_back((fs::path(scratch()) / n).string());
      } else {
        locals.push_back(localFile(n, data));
      }
    }
    rec->questions.clear();
    rec->answers = c.answers;
    const int before = rec->count(kMediaImportFinished), addedBefore = rec->count(kMediaReportAdded);
    media->addMedias(locals, std::nullopt, 1);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    const auto result = rec->last(kMediaImportFinished);
    EXPECT_EQ(intOf(result, "success"), c.success);
    EXPECT_EQ(intOf(result, "fail"), c.fail);
    EXPECT_EQ(intOf(result, "error"), c.error);
    // A push cut off by the stop leaves the phone's temporary file until the phone sees the
    // connection close: the folder settles shortly after the end report.
    spin([&] { return names(phone.host(kCamera)) == c.cameraAfter; });
    EXPECT_EQ(names(phone.host(kCamera)), c.cameraAfter);
    std::vector<int> actions;
    for (const auto& q : rec->questions) actions.push_back(static_cast<int>(intOf(platform::Value(q), "action")));
    EXPECT_EQ(actions, c.actions);
    if (c.aContent) {
      EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/a.jpg"), c.aContent);
    }
    // One new-media report per imported file; the catalogue then holds every camera file.
    ASSERT_TRUE(spin([&] { return rec->count(kMediaReportAdded) >= addedBefore + static_cast<int>(c.success); }));
    ASSERT_TRUE(spin([&] { return media->cameraPictureCount() == c.cameraAfter.size(); }));
  }
}

// A replace that cannot complete leaves the phone's original as it was: when the local file
// cannot be read, and when the phone keeps what arrived of a push cut off on the way (the
// replacing copy is written beside the original, never over it).
TEST_F(MediaE2e, ImportReplaceKeepsThePhoneCopyWhenThePushFails) {
  struct Case {
    const char* name;
    bool cutOnThePhone;
  };
  for (const Case& c : {Case{"local file unreadable", false}, Case{"push cut on the phone", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(phone.host(kCamera), ec);
    fs::remove_all(scratch(), ec);
    writePhoneFile(std::string(kCamera) + "/a.jpg", "OLD");
    ASSERT_TRUE(load(1));
    std::string local;
    if (c.cutOnThePhone) {
      local = localFile("a.jpg", std::string(200000, 'N'));
      phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
        p.faults.syncKeepPartial = true;
        p.faults.syncDropAfterBytes = 70000;
        return true;
      });
    } else {
      fs::create_directories(fs::path(scratch()) / "a.jpg");  // a folder named like a photo
      local = (fs::path(scratch()) / "a.jpg").string();
    }
    rec->answers = {4, 2};  // replace, then go on after the failure
    const int before = rec->count(kMediaImportFinished);
    media->addMedias({local}, std::nullopt, 1);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
      p.faults.syncKeepPartial = false;
      p.faults.syncDropAfterBytes = -1;
      return true;
    });
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "fail"), 1);
    const std::string original = readPhoneFile(std::string(kCamera) + "/a.jpg");
    EXPECT_TRUE(original == "OLD") << "the original now holds " << original.size() << " bytes";
    EXPECT_EQ(names(phone.host(kCamera)), (std::vector<std::string>{"a.jpg"}));  // nothing half-sent is left
    platform::drainMainQueue();
    EXPECT_EQ(media->cameraPictureCount(), 1u);  // the old record stays
  }
}

// Replacing a photo retires the catalogue record of that very file, never the record of a
// photo of the same name in another album.
TEST_F(MediaE2e, ImportReplaceRetiresOnlyTheRecordOfTheReplacedFile) {
  const std::string trip = "/storage/emulated/0/Pictures/Trip", party = "/storage/emulated/0/Pictures/Party";
  for (const std::string& into : {trip, party}) {  // one of the two orders meets the other album first
    SCOPED_TRACE(into);
    const std::string other = into == trip ? party : trip;
    std::error_code ec;
    fs::remove_all(phone.host("/storage/emulated/0/Pictures"), ec);
    writePhoneFile(trip + "/a.jpg", "TRIP");
    writePhoneFile(party + "/a.jpg", "PARTY");
    ASSERT_TRUE(load(1));
    VLMedia::Ptr kept;
    for (const auto& m : media->getOtherDirPictures())
      if (m->orignPath == other + "/a.jpg") kept = m;
    ASSERT_NE(kept, nullptr);
    rec->answers = {4};  // replace
    const int before = rec->count(kMediaImportFinished);
    media->addMedias({localFile("a.jpg", "NEW")}, into, 4);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), 1);
    platform::drainMainQueue();
    EXPECT_EQ(readPhoneFile(into + "/a.jpg"), "NEW");
    EXPECT_EQ(readPhoneFile(other + "/a.jpg"), other == trip ? "TRIP" : "PARTY");
    const auto list = media->getOtherDirPictures();
    EXPECT_NE(std::find(list.begin(), list.end(), kept), list.end()) << "the other album lost its record";
  }
}

// Replacing a photo the user exported earlier leaves the exported file alone: it is the user's
// (in a folder the user chose), not a copy of the application's. The file replacing the photo
// may be that very exported file, edited since.
TEST_F(MediaE2e, ImportReplaceKeepsTheUsersExportedCopyOfTheReplacedPhoto) {
  for (const bool sameFile : {false, true}) {
    SCOPED_TRACE(sameFile ? "the exported file goes back" : "another file replaces the photo");
    std::error_code ec;
    fs::remove_all(phone.host(kCamera), ec);
    fs::remove_all(scratch(), ec);
    writePhoneFile(std::string(kCamera) + "/a.jpg", "OLD");
    ASSERT_TRUE(load(1));
    const fs::path out = fs::path(scratch()) / "exported";
    fs::create_directories(out);
    rec->questions.clear();
    rec->answers.clear();
    const auto photo = byName(media->getCameraPictures(), "a.jpg");
    ASSERT_NE(photo, nullptr);
    int before = rec->count(kMediaExportFinished);
    media->exportMedias({photo}, out.string() + "/", false);
    ASSERT_TRUE(waitCode(kMediaExportFinished, before + 1));
    ASSERT_EQ(readFile(out / "a.jpg"), "OLD");
    std::string local = (out / "a.jpg").string();
    if (sameFile) std::ofstream(local, std::ios::trunc) << "EDITED";
    else local = localFile("a.jpg", "NEW");
    rec->answers = {4};  // replace
    before = rec->count(kMediaImportFinished);
    media->addMedias({local}, std::nullopt, 1);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), 1);
    platform::drainMainQueue();
    EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/a.jpg"), sameFile ? "EDITED" : "NEW");
    EXPECT_EQ(readFile(out / "a.jpg"), sameFile ? "EDITED" : "OLD") << "the user's exported file went";
  }
  // The copy the application pulled into its cache to open the photo is stale once the photo is
  // replaced: it goes.
  ASSERT_TRUE(load(1));
  auto photo = byName(media->getCameraPictures(), "a.jpg");
  ASSERT_NE(photo, nullptr);
  media->exportMedia(photo, 3, false)->runInline();
  ASSERT_TRUE(photo->m_pcOrignPath());
  const std::string cached = *photo->m_pcOrignPath();
  ASSERT_TRUE(fs::exists(cached));
  rec->answers = {4};  // replace
  const int before = rec->count(kMediaImportFinished);
  media->addMedias({localFile("a.jpg", "NEWER")}, std::nullopt, 1);
  ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
  EXPECT_FALSE(fs::exists(cached));
}

// Short bridge failures: a push is tried three times, a pull twice; one failure more than
// that is a real failure.
TEST_F(MediaE2e, PushesAndPullsRecoverFromShortBridgeFailures) {
  auto failNext = [&](int pushes, int pulls) {
    phone.root().updatePhone(phone.serial(), [&](sim::PhoneState& p) {
      p.faults.syncPushFailCount = pushes;
      p.faults.syncPullFailCount = pulls;
      return true;
    });
  };
  // The files of one import share a sync connection: one cut at DONE is followed by a new
  // connection that the next files use in turn, each arriving whole.
  struct PushCase {
    int failures;
    std::vector<std::string> files;
    int64_t success, fail;
    std::vector<std::string> cameraAfter;
  };
  for (const PushCase& c : {PushCase{2, {"a.jpg"}, 1, 0, {"a.jpg"}}, PushCase{3, {"a.jpg"}, 0, 1, {}},
                            PushCase{1, {"a.jpg", "b.jpg", "c.jpg"}, 3, 0, {"a.jpg", "b.jpg", "c.jpg"}}}) {
    SCOPED_TRACE(c.failures);
    std::error_code ec;
    fs::remove_all(phone.host(kCamera), ec);
    ASSERT_TRUE(load(1));
    rec->answers = {2};  // go on after a failure
    failNext(c.failures, 0);
    const int before = rec->count(kMediaImportFinished), addedBefore = rec->count(kMediaReportAdded);
    std::vector<std::string> locals;
    for (const auto& f : c.files) locals.push_back(localFile(f, "bytes of " + f + std::string(70000, f[0])));
    media->addMedias(locals, std::nullopt, 1);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), c.success);
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "fail"), c.fail);
    EXPECT_EQ(names(phone.host(kCamera)), c.cameraAfter);
    for (const auto& f : c.cameraAfter) {
      EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/" + f), "bytes of " + f + std::string(70000, f[0])) << f;
    }
    // As the page, the next case loads its list once the import's new-media reports are in: one
    // coming during that load would be kept, for a file this test removed behind the phone's back.
    ASSERT_TRUE(spin([&] { return rec->count(kMediaReportAdded) >= addedBefore + static_cast<int>(c.success); }));
  }
  failNext(0, 0);

  phonePicture(std::string(kCamera) + "/p.jpg", 0, 7);
  ASSERT_TRUE(load(1));
  const auto pic = byName(media->getAllPictures(), "p.jpg");
  ASSERT_NE(pic, nullptr);
  const int thumbs = rec->count(kMediaReportThumbnail);
  VLMediaManager::priorLostThumbnails({pic});
  ASSERT_TRUE(waitCode(kMediaReportThumbnail, thumbs + 1));
  struct PullCase {
    int failures;
    int thumbLoad;
    bool exported;
  };
  for (const PullCase& c : {PullCase{2, 0, false}, PullCase{1, 1, true}}) {
    SCOPED_TRACE(c.failures);
    VLOperationManager::manager()->thumbnailTaskQueue().waitUntilAllOperationsAreFinished();
    platform::drainMainQueue();
    VLCacheManager::clearDataCache();
    failNext(0, c.failures);
    auto task = media->getThumbnail(pic);
    ASSERT_NE(task, nullptr);
    task->waitUntilFinished();
    platform::drainMainQueue();
    EXPECT_TRUE(spin([&] { return pic->thumbLoad() == c.thumbLoad; })) << pic->thumbLoad();

    const fs::path out = fs::path(scratch()) / ("out" + std::to_string(c.failures));
    fs::create_directories(out);
    failNext(0, c.failures);
    rec->answers = {1};  // go on after a failure
    const int before = rec->count(kMediaExportFinished);
    media->exportMedias({pic}, out.string() + "/", false);
    ASSERT_TRUE(waitCode(kMediaExportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "success"), c.exported ? 1 : 0);
    EXPECT_EQ(fs::exists(out / "p.jpg"), c.exported);
  }
  failNext(0, 0);
}

TEST_F(MediaE2e, RemovingThePhoneReleasesAWaitingQuestion) {
  writePhoneFile(std::string(kCamera) + "/a.jpg", "OLD");
  ASSERT_TRUE(load(1));
  media->addMedias({localFile("a.jpg", "NEW"), localFile("b.jpg", "B")}, std::nullopt, 1);
  ASSERT_TRUE(spin([&] { return rec->pending != nullptr; }));  // the duplicate question, unanswered
  platform::NotificationCenter::defaultCenter().post(kDEVICE_PULLOUT_NOTIFICATION, nullptr);
  ASSERT_TRUE(waitCode(kMediaImportFinished));
  rec->pending.reset();
  EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), 0);
  EXPECT_EQ(readPhoneFile(std::string(kCamera) + "/a.jpg"), "OLD");
  EXPECT_FALSE(fs::exists(phone.host(std::string(kCamera) + "/b.jpg")));
}

TEST_F(MediaE2e, ImportIntoAlbumFoldersAndRefusedFolders) {
  writePhoneFile("/storage/emulated/0/Pictures/Trip/old.jpg", "x");
  ASSERT_TRUE(load(1));
  const std::string local = localFile("new.jpg", "N");
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    int32_t refuse;
    int64_t success, error;
  } cases[] = {
      {"album folder", std::string("/storage/emulated/0/Pictures/Trip"), 0, 1, 0},
      {"missing folder", std::string("/storage/emulated/0/Pictures/Gone"), 0, 0, 3},
      {"under no storage root", std::string("/sdcard/Pictures/Trip"), 0, 0, 1},
      {"phone full", std::nullopt, 5, 0, 1},
      {"folder refused", std::nullopt, 6, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::service::MediaFaults faults;
    faults.refuseFolder = c.refuse;
    sim::service::setMediaFaults(phone.serial(), faults);
    const int before = rec->count(kMediaImportFinished);
    media->addMedias({local}, c.folder, 4);
    ASSERT_TRUE(waitCode(kMediaImportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), c.success);
    EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "error"), c.error);
  }
  EXPECT_EQ(readPhoneFile("/storage/emulated/0/Pictures/Trip/new.jpg"), "N");
}

// The cut-off file goes even on a phone that keeps what arrived of a cut push.
TEST_F(MediaE2e, CancelledImportRemovesTheHalfCopiedFile) {
  phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
    p.faults.syncKeepPartial = true;
    return true;
  });
  ASSERT_TRUE(load(1));
  const std::string big = localFile("big.jpg", std::string(48u << 20, 'x'));
  const std::string small = localFile("small.jpg", "S");
  auto task = media->addMedias({small, big}, std::nullopt, 1);
  ASSERT_TRUE(spin([&] {
    return std::any_of(rec->progress.begin(), rec->progress.end(), [](const auto& p) { return p.first > 0.55f; });
  }));
  task->cancel();
  ASSERT_TRUE(waitCode(kMediaImportFinished));
  EXPECT_EQ(intOf(rec->last(kMediaImportFinished), "success"), 1);
  EXPECT_EQ(names(phone.host(kCamera)), (std::vector<std::string>{"small.jpg"}));
  // The finished file was still registered.
  ASSERT_TRUE(spin([&] { return media->cameraPictureCount() == 1; }));
  phone.root().updatePhone(phone.serial(), [](sim::PhoneState& p) {
    p.faults.syncKeepPartial = false;
    return true;
  });
}

TEST_F(MediaE2e, ExportAsksAboutExistingFilesAndFolders) {
  phonePicture(std::string(kCamera) + "/p1.jpg", 0, 1);
  phonePicture(std::string(kCamera) + "/p2.jpg", 0, 2);
  phonePicture("/storage/emulated/0/Pictures/Trip/t1.jpg", 0, 3);
  ASSERT_TRUE(load(1));
  const auto all = media->getAllPictures();
  const fs::path out = fs::path(scratch()) / "out";
  fs::create_directories(out);
  auto run = [&](const VLMedia::List& list, bool folder, std::vector<int> answers) {
    rec->questions.clear();
    rec->answers = std::move(answers);
    const int before = rec->count(kMediaExportFinished);
    media->exportMedias(list, out.string() + "/", folder);
    EXPECT_TRUE(waitCode(kMediaExportFinished, before + 1));
    return rec->last(kMediaExportFinished);
  };

  auto r = run(all, true, {});
  EXPECT_EQ(intOf(r, "success"), 3);
  EXPECT_EQ(intOf(r, "action"), 1);
  EXPECT_EQ(names(out / "Camera"), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
  EXPECT_EQ(readFile(out / "Camera" / "p1.jpg"), readPhoneFile(std::string(kCamera) + "/p1.jpg"));

  // Existing album folders: keep both for all -> "Camera(1)" and "Trip(1)", asked once.
  r = run(all, true, {1});
  EXPECT_EQ(intOf(r, "success"), 3);
  EXPECT_EQ(rec->questions.size(), 1u);
  EXPECT_EQ(names(out / "Camera(1)").size(), 2u);
  EXPECT_EQ(names(out / "Trip(1)").size(), 1u);

  // Flat export over existing files: keep both for this one, replace the next, stop.
  std::ofstream(out / "p1.jpg") << "old p1";
  std::ofstream(out / "p2.jpg") << "old p2";
  const auto cam = media->getCameraPictures();
  r = run(cam, false, {3, 4});
  EXPECT_EQ(intOf(r, "success"), 2);
  EXPECT_EQ(readFile(out / "p1.jpg"), "old p1");
  EXPECT_EQ(readFile(out / "p1(1).jpg"), readPhoneFile(std::string(kCamera) + "/p1.jpg"));
  EXPECT_EQ(readFile(out / "p2.jpg"), readPhoneFile(std::string(kCamera) + "/p2.jpg"));
  r = run(cam, false, {5});
  EXPECT_EQ(intOf(r, "success"), 0);
  EXPECT_EQ(rec->questions.size(), 1u);
}

// Two albums' photos of one name exported into one folder with "replace all": the answer is
// about the file that stood there before, and the two photos both arrive, the later beside the
// earlier under a new name, never over it.
TEST_F(MediaE2e, AFlatExportNeverReplacesAPhotoItExportedItself) {
  phonePicture(std::string(kCamera) + "/same.jpg", 0, 11);
  phonePicture("/storage/emulated/0/Pictures/Trip/same.jpg", 0, 12);
  ASSERT_TRUE(load(1));
  const fs::path out = fs::path(scratch()) / "flat";
  fs::create_directories(out);
  std::ofstream(out / "same.jpg") << "old";
  rec->questions.clear();
  rec->answers = {2};  // replace, for all
  const int before = rec->count(kMediaExportFinished);
  media->exportMedias(media->getAllPictures(), out.string() + "/", false);
  ASSERT_TRUE(waitCode(kMediaExportFinished, before + 1));
  EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "success"), 2);
  EXPECT_EQ(rec->questions.size(), 1u);
  ASSERT_EQ(names(out), (std::vector<std::string>{"same(1).jpg", "same.jpg"}));
  const std::set<std::string> got = {readFile(out / "same.jpg"), readFile(out / "same(1).jpg")};
  const std::set<std::string> sent = {readPhoneFile(std::string(kCamera) + "/same.jpg"),
                                      readPhoneFile("/storage/emulated/0/Pictures/Trip/same.jpg")};
  EXPECT_EQ(got, sent);
}

// A file that appears at an export's target while the photo is on its way (another program's,
// another instance's export) was never put to the user: it stays, and the export of that photo
// fails. The phone holds the photo after its first packet until the other file is there.
TEST_F(MediaE2e, AFileThatAppearsAtTheExportTargetDuringThePullIsKept) {
  std::error_code ec;
  fs::remove_all(phone.host(kCamera), ec);
  writePhoneFile(std::string(kCamera) + "/big.jpg", std::string(70000, 'p'));  // two packets
  ASSERT_TRUE(load(1));
  const auto big = byName(media->getCameraPictures(), "big.jpg");
  ASSERT_NE(big, nullptr);
  const fs::path out = fs::path(scratch()) / "race";
  fs::create_directories(out);
  sim::holdPulls(phone.serial(), std::string(kCamera) + "/", 1);
  std::thread other([&] {
    // Part of the photo has left the phone: the export looked at its target before asking for it.
    EXPECT_TRUE(testcommon::waitUntil([&] { return sim::heldPullBytes(phone.serial()) > 0; }));
    std::ofstream(out / "big.jpg") << "theirs";
    sim::releasePulls(phone.serial());
  });
  rec->questions.clear();
  rec->answers = {2};  // go on after the failure
  const int before = rec->count(kMediaExportFinished);
  media->exportMedias({big}, out.string() + "/", false);
  const bool ended = waitCode(kMediaExportFinished, before + 1);
  other.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(readFile(out / "big.jpg") == "theirs") << "the other file was replaced";
  EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "fail"), 1);
  EXPECT_EQ(names(out), std::vector<std::string>{"big.jpg"});  // nothing half-made is left
}

// Exported photos are ordinary files of the user (the umask's mode, no execute bit) with the
// phone's change time when the phone tells one; album folders stay searchable.
TEST_F(MediaE2e, ExportedFilesGetTheUmasksModeAndThePhonesTime) {
  const int64_t p1Time = 1500000000, t1Time = 1600000000;  // whole seconds, long ago
  phonePicture(std::string(kCamera) + "/p1.jpg", p1Time, 1);
  phonePicture("/storage/emulated/0/Pictures/Trip/t1.jpg", t1Time, 3);
  ASSERT_TRUE(load(1));
  // A record whose change time the phone did not tell.
  auto untold = std::make_shared<VLMedia>();
  untold->mId = "77";
  untold->mediaType = 1;
  untold->orignPath = std::string(kCamera) + "/p1.jpg";
  untold->title = "untold";
  untold->orignSize = static_cast<int64_t>(readPhoneFile(untold->orignPath).size());
  const fs::path out = fs::path(scratch()) / "modes";
  fs::create_directories(out / "flat");
  const int64_t started = std::time(nullptr);
  const mode_t saved = ::umask(027);
  media->exportMedias(media->getAllPictures(), out.string() + "/", true);
  const bool albums = waitCode(kMediaExportFinished, 1);
  media->exportMedias({untold}, (out / "flat").string() + "/", false);
  const bool flat = waitCode(kMediaExportFinished, 2);
  ::umask(saved);
  ASSERT_TRUE(albums && flat);
  EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "success"), 1);
  const struct {
    fs::path path;
    mode_t mode;
    int64_t time;  // -1: not checked; 0: the time of the export
  } expect[] = {
      {out / "Camera" / "p1.jpg", 0640, p1Time},
      {out / "Trip" / "t1.jpg", 0640, t1Time},
      {out / "Camera", 0750, -1},
      {out / "flat" / "p1.jpg", 0640, 0},
  };
  for (const auto& e : expect) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path << " " << std::oct << (st.st_mode & 07777);
    if (e.time > 0) {
      EXPECT_EQ(static_cast<int64_t>(st.st_mtime), e.time) << e.path;
    } else if (e.time == 0) {
      EXPECT_GE(static_cast<int64_t>(st.st_mtime), started) << e.path;
    }
  }
}

TEST_F(MediaE2e, ExportRefusesHostileNamesAndNeverLosesTheOriginal) {
  phonePicture(std::string(kCamera) + "/p1.jpg", 0, 1);
  ASSERT_TRUE(load(1));
  const fs::path out = fs::path(scratch()) / "deep" / "out";
  fs::create_directories(out);
  auto hostile = [](const std::string& path) {
    auto m = std::make_shared<VLMedia>();
    m->mId = "99";
    m->mediaType = 1;
    m->orignPath = path;
    m->orignSize = 10;
    return m;
  };
  // Names of files and album folders that would leave the chosen folder, or name nothing.
  const VLMedia::List bad = {hostile("/storage/emulated/0/DCIM/.."), hostile("/storage/emulated/0/DCIM/."),
                             hostile("/storage/emulated/0/DCIM/Camera/"), hostile("/storage/emulated/0/../x.jpg"),
                             hostile("/storage/emulated/0/..")};
  for (bool folder : {false, true}) {
    rec->answers = {1};  // go on, pass over the rest
    const int before = rec->count(kMediaExportFinished);
    media->exportMedias(bad, out.string() + "/", folder);
    ASSERT_TRUE(waitCode(kMediaExportFinished, before + 1));
    EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "fail"), 5) << folder;
  }
  EXPECT_EQ(names(out.parent_path()), (std::vector<std::string>{"out"}));
  EXPECT_TRUE(names(out).empty());

  // Replacing: a failed pull leaves the existing file; a folder in the way is kept.
  std::ofstream(out / "gone.jpg") << "ORIGINAL";
  fs::create_directories(out / "p1.jpg");
  auto gone = hostile(std::string(kCamera) + "/gone.jpg");
  rec->answers = {2, 2};  // replace all; go on after the failure
  media->exportMedias({gone, media->getCameraPictures().front()}, out.string() + "/", false);
  ASSERT_TRUE(waitCode(kMediaExportFinished, 3));
  EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "fail"), 1);
  EXPECT_EQ(intOf(rec->last(kMediaExportFinished), "success"), 1);
  EXPECT_EQ(readFile(out / "gone.jpg"), "ORIGINAL");
  EXPECT_TRUE(fs::is_directory(out / "p1.jpg"));
  EXPECT_EQ(readFile(out / "p1(1).jpg"), readPhoneFile(std::string(kCamera) + "/p1.jpg"));
}

TEST_F(MediaE2e, OpenCopiesAreKeyedByTheFullPhonePathAndCheckedBeforeReuse) {
  phonePicture(std::string(kCamera) + "/same.jpg", 0, 1);
  phonePicture("/storage/emulated/0/Pictures/Trip/same.jpg", 0, 2);
  ASSERT_TRUE(load(1));
  auto a = byName(media->getCameraPictures(), "same.jpg");
  auto b = byName(media->getOtherDirPictures(), "same.jpg");
  ASSERT_TRUE(a && b);
  for (const auto& m : {a, b}) media->exportMedia(m, 3, false)->runInline();
  ASSERT_TRUE(a->m_pcOrignPath() && b->m_pcOrignPath());
  EXPECT_NE(*a->m_pcOrignPath(), *b->m_pcOrignPath());
  EXPECT_EQ(readFile(*a->m_pcOrignPath()), readPhoneFile(a->orignPath));
  EXPECT_EQ(readFile(*b->m_pcOrignPath()), readPhoneFile(b->orignPath));
  // A cached copy of the wrong size is not reused.
  std::ofstream(*a->m_pcOrignPath(), std::ios::trunc) << "partial";
  auto again = media->exportMedia(a, 2, false);
  again->runInline();
  EXPECT_EQ(again->i_success, 1);
  EXPECT_EQ(readFile(*a->m_pcOrignPath()), readPhoneFile(a->orignPath));
  // A complete copy is reused without a pull.
  auto reuse = media->exportMedia(a, 2, false);
  reuse->runInline();
  EXPECT_EQ(reuse->i_success, 0);
  EXPECT_EQ(reuse->i_fail, 0);
}

TEST_F(MediaE2e, DeleteAsksAboutRefusalsAndACancelIsNotCountedAsDeleted) {
  for (int i = 0; i < 4; ++i) phonePicture(std::string(kCamera) + "/d" + std::to_string(i) + ".jpg", 0, i + 1);
  ASSERT_TRUE(load(1));
  auto list = media->getCameraPictures();
  ASSERT_EQ(list.size(), 4u);
  const auto second = list[1];
  sim::service::MediaFaults faults;
  faults.refuseDelete = {second->idValue()};
  sim::service::setMediaFaults(phone.serial(), faults);
  rec->answers = {2};
  media->deleteMedias({list[0], list[1], list[2]});
  ASSERT_TRUE(waitCode(kMediaDeleteFinished));
  auto r = rec->last(kMediaDeleteFinished);
  EXPECT_EQ(intOf(r, "success"), 2);
  EXPECT_EQ(intOf(r, "fail"), 1);
  ASSERT_EQ(rec->questions.size(), 1u);
  EXPECT_EQ(intOf(platform::Value(rec->questions[0]), "action"), 6);
  platform::drainMainQueue();
  EXPECT_EQ(media->cameraPictureCount(), 2u);
  EXPECT_EQ(names(phone.host(kCamera)), (std::vector<std::string>{"d1.jpg", "d3.jpg"}));

  // The phone holds the answer; the user cancels meanwhile.
  sim::service::ServiceFaults hold;
  hold.holdAnswers = true;
  sim::service::setFaults(phone.serial(), hold);
  auto task = media->deleteMedias({list[3]});
  ASSERT_TRUE(svctest::waitUntil([&] { return sim::service::heldAnswers(phone.serial()) >= 1; }));
  task->cancel();
  ASSERT_TRUE(waitCode(kMediaDeleteFinished, 2));
  sim::service::setFaults(phone.serial(), {});
  r = rec->last(kMediaDeleteFinished);
  EXPECT_EQ(intOf(r, "success"), 0);
  EXPECT_EQ(intOf(r, "fail"), 0);
  EXPECT_EQ(intOf(r, "cancelled"), 1);
  platform::drainMainQueue();
  EXPECT_NE(media->getSingleMediaRecord(list[3]->mId, 1), nullptr);

  // A phone that never answers: the wait ends at its bound and counts as a failure.
  VLMediaTask::setPhoneWaitLimit(std::chrono::milliseconds(500));
  sim::service::setFaults(phone.serial(), hold);
  rec->answers = {2};
  media->deleteMedias({list[3]});
  ASSERT_TRUE(waitCode(kMediaDeleteFinished, 3));
  sim::service::setFaults(phone.serial(), {});
  VLMediaTask::setPhoneWaitLimit(std::chrono::seconds(30));
  r = rec->last(kMediaDeleteFinished);
  EXPECT_EQ(intOf(r, "success"), 0);
  EXPECT_EQ(intOf(r, "fail"), 1);
  EXPECT_EQ(intOf(r, "cancelled"), 0);
}

}  // namespace
