// Media records, month sections, album folders, name helpers and the catalogue's handling of
// the phone's reports, without a phone.
#include <gtest/gtest.h>

#include <ctime>

#include "media/VLMedia.h"
#include "media/VLMediaManager.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolNotifications.h"

namespace {

// These tests build media records by hand or from protocol structs and check conversion, grouping
// by month and folder, selection, name helpers and the catalogue. The catalogue tests share one
// manager object, whatever number they ask manager for, so lists, current type and delegates carry
// over from test to test and must be set or cleared. Reports are posted to the notification center
// and their result codes reach the delegate through the main queue, which a test has to run before
// it looks at them.
VLMedia::Ptr rec(const std::string& id, const std::string& path, double addTime, int32_t type = 1) {
  auto m = std::make_shared<VLMedia>();
  m->mId = id;
  m->orignPath = path;
  m->addTime = addTime;
  m->mediaType = type;
  return m;
}

// Local noon of a day, in seconds since 1970.
double localNoon(int year, int month, int day) {
  struct tm t {};
  // The tm struct counts years from 1900 and months from 0, so January 2023 is stored as 123 and
  // 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  // A negative value makes mktime work out itself whether daylight saving applies on that day; 0
  // would state that it does not.
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t));
}

// Reduces a list to its ids in order, so one comparison checks both membership and sorting.
std::vector<std::string> ids(const VLMedia::List& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->mId);
  return out;
}

TEST(MediaRecords, ConversionKeepsThumbnailStateAndRejectsUnknownTypes) {
  ProtoMediaInfo info;
  // Larger than 4294967295, the highest unsigned 32-bit value, so an id narrowed on the way would
  // come out different.
  info.mId = "9000000000";
  // A type the record does not know becomes 0, while the rest of the record is still converted.
  info.mediaType = 7;
  info.orignPath = "/storage/emulated/0/DCIM/Camera/a.jpg";
  auto noThumbs = VLMedia::fromProto(info);
  EXPECT_EQ(noThumbs->mediaType, 0);
  EXPECT_FALSE(noThumbs->thumbPath().has_value());
  EXPECT_EQ(noThumbs->idValue(), 9000000000LL);  // ids stay 64-bit
  // An empty thumbnail path is a state of its own and must not be merged with a missing one, which
  // stays nullopt above.
  info.thumbPath = "";
  EXPECT_EQ(VLMedia::fromProto(info)->thumbPath(), std::optional<std::string>(""));

  // A whole list: the same records, sharing one block that the last record still held keeps.
  std::vector<ProtoMediaInfo> infos(3, info);
  infos[1].mediaType = 2;
  infos[1].orignPath = "/storage/emulated/0/Movies/a long enough name to live on the heap.mp4";
  infos[2].thumbPath.reset();
  // Declared outside the inner scope so that it outlives the list and is the last holder of any
  // record when its paths are read below.
  VLMedia::Ptr kept;
  {
    VLMedia::List list = VLMedia::fromProtoList(std::move(infos));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->mediaType, 0);
    EXPECT_EQ(list[0]->idValue(), 9000000000LL);
    EXPECT_EQ(list[1]->mediaType, 2);
    EXPECT_EQ(list[0]->thumbPath(), std::optional<std::string>(""));
    EXPECT_FALSE(list[2]->thumbPath().has_value());
    // The copy's path is kept beside orignPath; both are read back later to show that neither
    // overwrites the other.
    list[1]->setM_pcOrignPath("/tmp/copy.mp4");
    kept = list[1];
  }
  EXPECT_EQ(kept->orignPath, "/storage/emulated/0/Movies/a long enough name to live on the heap.mp4");
  EXPECT_EQ(kept->m_pcOrignPath(), std::optional<std::string>("/tmp/copy.mp4"));
  EXPECT_TRUE(VLMedia::fromProtoList({}).empty());
}

TEST(MediaRecords, MonthSectionsAcceptSecondsAndMilliseconds) {
  const double jan31 = localNoon(2023, 1, 31), feb1 = localNoon(2023, 2, 1);
  auto a = rec("1", "/x/a.jpg", jan31);
  // The extra 5 milliseconds must vanish in the conversion, since takenDate is compared for
  // equality with the record given in seconds.
  auto b = rec("2", "/x/b.jpg", jan31 * 1000 + 5);  // the same moment in milliseconds
  auto c = rec("3", "/x/c.jpg", feb1);
  EXPECT_EQ(b->takenDate(), a->takenDate());
  auto same = VLMedia::sortedMediaWithMonth({a, b});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(ids(same[0]), (std::vector<std::string>{"2", "1"}));

  auto two = VLMedia::sortedMediaWithMonth({a, c});
  // One day apart but in different months, so two sections result, with the later month first
  // although its record was passed last.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].front()->takenTimeByFormat("yyyy/MM"), "2023/02");
  EXPECT_EQ(two[1].front()->takenTimeByFormat("yyyy/MM"), "2023/01");
  EXPECT_TRUE(VLMedia::sortedMediaWithMonth({}).empty());
}

TEST(MediaRecords, AlbumFoldersAreOrderedByTheirNewestRecord) {
  auto a1 = rec("1", "/x/A/1.jpg", 300), a2 = rec("2", "/x/A/2.jpg", 100), b1 = rec("3", "/x/B/1.jpg", 200);
  // A record with no path is not dropped: it forms a group of its own, last here because 50 is the
  // oldest time.
  auto none = rec("4", "", 50);
  // Ties: C's newest is as new as B's (the later name comes first), and 6 is as old as 2 (the
  // given order stays).
  auto c1 = rec("5", "/x/C/1.jpg", 200), a3 = rec("6", "/x/A/3.jpg", 100);
  // Folders rank by newest record: A has 300, C and B have 200, the empty path 50. Inside A,
  // record 1 leads even though 2 was passed first.
  auto groups = VLMedia::sortedMediaWithFolder({a2, b1, a1, none, c1, a3});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"1", "2", "6"}));
  EXPECT_EQ(ids(groups[1]), (std::vector<std::string>{"5"}));
  EXPECT_EQ(ids(groups[2]), (std::vector<std::string>{"3"}));
  EXPECT_EQ(ids(groups[3]), (std::vector<std::string>{"4"}));
}

TEST(MediaRecords, FolderHelpersAndSections) {
  struct Case {
    const char* path;
    const char* dir;
    const char* folderPath;
  } cases[] = {
      {"/storage/emulated/0/DCIM/Camera/a.jpg", "/storage/emulated/0/DCIM/Camera", "/storage/emulated/0/DCIM/Camera"},
      {"/sdcard/Pictures/trip.2019/b.jpg", "/sdcard/Pictures/trip.2019", "/sdcard/Pictures/trip"},
      {"plain.jpg", "", ""},
  };
  for (const auto& c : cases) {
    auto m = rec("1", c.path, 0);
    EXPECT_EQ(m->mediaDirName(), c.dir) << c.path;
    EXPECT_EQ(m->folderPath(), c.folderPath) << c.path;
  }
  EXPECT_FALSE(rec("1", "plain.jpg", 0)->folderName().has_value());

  auto a = rec("1", "/x/a", 0), b = rec("2", "/x/b", 0);
  // Both records start out selected, so the checks below show that building a section with these
  // flags clears the selection its records had.
  a->setSelected(true);
  b->setSelected(true);
  VLMediaRoot root({a, b}, "2023/01", false, false);
  EXPECT_FALSE(a->selected());
  EXPECT_FALSE(root.selected());
  root.setSelected(true);
  EXPECT_TRUE(root.checkSelected());
  // A section without records counts as selected, even though it is built with the same false
  // flags as the one above.
  EXPECT_TRUE(VLMediaRoot({}, "", false, false).selected());
}

TEST(MediaNames, RenameAndSafeNames) {
  struct Case {
    const char* in;
    const char* file;
    // For files the number goes before the extension, for folders at the very end. An existing
    // number is raised, so a(3).jpg becomes a(4).jpg, but as a folder name it does not end in a
    // bracket and gets a new (1). Brackets without a number, as in a(x), are treated as part of
    // the name.
    const char* folder;
  } cases[] = {
      {"/d/a.jpg", "/d/a(1).jpg", "/d/a.jpg(1)"},
      {"/d/a(3).jpg", "/d/a(4).jpg", "/d/a(3).jpg(1)"},
      {"/d/a(x).jpg", "/d/a(x)(1).jpg", "/d/a(x).jpg(1)"},
      {"/d/A.JPG", "/d/A(1).JPG", "/d/A.JPG(1)"},
      {"/d/Camera(2)", "/d/Camera(3)", "/d/Camera(3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(medianames::renameFileName(c.in), c.file) << c.in;
    EXPECT_EQ(medianames::renameFolderName(c.in), c.folder) << c.in;
  }
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a\0b", 3)}) {
    EXPECT_FALSE(medianames::isSafeName(bad)) << bad;
  }
  // Only the whole names "." and ".." are refused; leading dots in a longer name are fine.
  EXPECT_TRUE(medianames::isSafeName("..a.jpg"));
}

TEST(MediaCatalogue, ClassifiesPictureAndVideoFolders) {
  struct Case {
    const char* dir;
    int picture;
    int video;
  } cases[] = {
      {"/storage/emulated/0/DCIM/Camera", 1, 5},
      {"/storage/emulated/0/Pictures/Screenshots", 2, 6},
      {"/storage/emulated/0/QZWallpapers/x", 3, 6},
      {"/storage/emulated/0/Pictures/wallpaper", 3, 6},
      {"/storage/emulated/0/Pictures/Wallpaper", 4, 6},
      {"/storage/emulated/0/DCIM/Camera/Pictures/Screenshots", 1, 5},
      {"/storage/emulated/0/Tavik/Tavikdesk/Tavikdeskgallery", 4, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLMediaManager::pictureCatalogForDir(c.dir), c.picture) << c.dir;
    EXPECT_EQ(VLMediaManager::videoCatalogForDir(c.dir), c.video) << c.dir;
  }
}

// A list large enough for the block and index memory of its own (several megabytes): every
// record is stored in its category, found by id, and outlives the list replaced under it.
TEST(MediaCatalogue, ALargeListIsStoredFoundAndReplaced) {
  const char* folders[] = {"DCIM/Camera", "Pictures/Screenshots", "Pictures/wallpaper", "Pictures/Trip"};
  std::vector<ProtoMediaInfo> infos(12000);
  for (size_t i = 0; i < infos.size(); ++i) {
    infos[i].mId = std::to_string(i + 1);
    // Taking i modulo 4 spreads the 12000 records evenly, 3000 to each folder. Ids start at 1 and
    // file names at 0, so id 11999 belongs to IMG_11998; 11998 modulo 4 is 2, the wallpaper
    // folder.
    infos[i].orignPath = std::string("/storage/emulated/0/") + folders[i % 4] + "/IMG_" + std::to_string(i) + ".jpg";
    infos[i].orignSize = 1;
    // Times rise with i, which makes the last record of a folder its newest.
    infos[i].addTime = 1500000000 + static_cast<double>(i);
  }
  auto m = VLMediaManager::manager(1);
  m->saveAllMedia(1, VLMedia::fromProtoList(std::move(infos)));
  EXPECT_EQ(m->cameraPictureCount(), 3000u);
  EXPECT_EQ(m->screenShotPictureCount(), 3000u);
  EXPECT_EQ(m->wallPaperPictureCount(), 3000u);
  EXPECT_EQ(m->otherDirPictureCount(), 3000u);
  const auto found = m->getSingleMediaRecord("11999", 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->orignPath, "/storage/emulated/0/Pictures/wallpaper/IMG_11998.jpg");
  // One past the highest id, 12000.
  EXPECT_EQ(m->getSingleMediaRecord("12001", 1), nullptr);
  // Removal has to reach both the lookup by id and the category list, so the two are checked
  // separately.
  m->removeSingleMediaRecord("11999", 1);
  EXPECT_EQ(m->getSingleMediaRecord("11999", 1), nullptr);
  EXPECT_EQ(m->wallPaperPictureCount(), 2999u);
  const auto groups = VLMedia::sortedMediaWithFolder(m->getOtherDirPictures());
  ASSERT_EQ(groups.size(), 1u);
  // Index 11999 modulo 4 is 3, so it is the last and newest record of the Trip folder and must
  // lead its only group.
  EXPECT_EQ(groups[0].front()->fileName(), "IMG_11999.jpg");

  // Saving an empty list replaces the old one and drops its records from the lookup; it does not
  // mean that nothing changed.
  m->saveAllMedia(1, {});
  EXPECT_EQ(m->getSingleMediaRecord("1", 1), nullptr);
  EXPECT_EQ(found->fileName(), "IMG_11998.jpg");  // the record held here is still whole
}

// Collects the result codes in order of arrival so that a test can compare the whole sequence.
// Progress calls are accepted and ignored.
class Codes : public VLMediaManagerDelegate, public VLMediaManagerProgresDelegate {
 public:
  void didMediaTaskFinished(int32_t code, const platform::Value&) override { codes.push_back(code); }
  void updateProgress(float, int64_t) override {}
  std::vector<int32_t> codes;
};

// Stands in for a report from the phone: name chooses between adding and updating. An empty thumb
// is passed on as a set but empty path, not as a missing one.
void post(const char* name, const std::string& id, int32_t type, const std::string& path, const std::string& thumb) {
  auto info = std::make_shared<ProtoMediaInfo>();
  info->mId = id;
  info->mediaType = type;
  info->orignPath = path;
  info->orignSize = 10;
  info->thumbPath = thumb;
  platform::NotificationCenter::defaultCenter().post(name, platform::Value(info));
}

// Runs the main queue until the condition holds, for at most ten seconds. Wrap it in ASSERT_TRUE,
// so that a timeout ends the test before codes that never came are read.
bool drainUntil(const std::function<bool()>& f) { return platform::runMainQueueUntil(f, std::chrono::seconds(10)); }

TEST(MediaCatalogue, ReportsAddByCurrentTypeAndThumbnailsWaitForTheirList) {
  auto codes = std::make_shared<Codes>();
  auto m = VLMediaManager::manager(2);
  m->setDelegate(codes);
  // Empties both lists of the shared manager so that the counts below start from zero. Saving type
  // 2 last also leaves the pictures page to be chosen explicitly.
  m->saveAllMedia(1, {});
  m->saveAllMedia(2, {});

  // The pictures page is showing (type 1); the progress window takes the catalogue without
  // changing the type, so a picture report is still added.
  VLMediaManager::manager(1);
  m->setProgressDelegate(codes);
  EXPECT_EQ(m->mediaType(), 1);
  post(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, "7", 1, "/storage/emulated/0/DCIM/Camera/n.jpg", "");
  post(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, "7", 1, "/storage/emulated/0/DCIM/Camera/n.jpg", "");  // again
  post(kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION, "8", 2, "/storage/emulated/0/DCIM/Camera/v.mp4", "");  // other type
  ASSERT_TRUE(drainUntil([&] { return codes->codes.size() >= 1; }));
  // The wait above stops at the first code. Draining what is left lets a wrong second code, from
  // the repeated or the video report, show up before the exact comparison.
  platform::drainMainQueue();
  EXPECT_EQ(codes->codes, (std::vector<int32_t>{kMediaReportAdded}));
  EXPECT_EQ(m->cameraPictureCount(), 1u);
  EXPECT_EQ(m->cameraVideoCount(), 0u);

  // A thumbnail for a record whose list has not arrived is kept and applied with the list;
  // the report's thread never waits.
  post(kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION, "42", 1, "", "/storage/emulated/0/DCIM/.thumbnails/42.png");
  ASSERT_TRUE(drainUntil([&] { return codes->codes.size() >= 2; }));
  // The delegate is told about the thumbnail even though no record with id 42 is stored yet.
  EXPECT_EQ(codes->codes.back(), kMediaReportThumbnail);
  auto late = rec("42", "/storage/emulated/0/DCIM/Camera/late.jpg", 1);
  // The waiting thumbnail is written into the very record passed in, so it can be read through
  // late. The new list also replaces the reported picture 7, which is why removing 42 further down
  // leaves no pictures at all.
  m->saveAllMedia(1, {late});
  EXPECT_EQ(late->thumbPath(), std::optional<std::string>("/storage/emulated/0/DCIM/.thumbnails/42.png"));

  // Removing a record lets a later report with its id in again.
  m->removeSingleMediaRecord("42", 1);
  EXPECT_EQ(m->getAllPictures().size(), 0u);
  EXPECT_EQ(m->getSingleMediaRecord("42", 4), nullptr);
  // The manager lives on after this test, so both delegates are taken off to keep later reports
  // from reaching this collector.
  m->setDelegate(nullptr);
  m->setProgressDelegate(nullptr);
}

TEST(MediaCatalogue, DelegateRemovedBeforeTheMainQueueTurnGetsNothing) {
  auto codes = std::make_shared<Codes>();
  auto m = VLMediaManager::manager(1);
  m->setDelegate(codes);
  // The code is queued here and not delivered within the call, so taking the delegate off before
  // the queue runs must be enough to stop it.
  m->sendMessageUpdateUI(kMediaReportAdded, nullptr);
  m->setDelegate(nullptr);
  platform::drainMainQueue();
  EXPECT_TRUE(codes->codes.empty());
}

}  // namespace
