/*
 * Reads and writes the backupinfo.ini description of a record folder through real files in a
 * scratch folder. Reading parses UTF-16 text and then compares it with the data files beside it,
 * so a test has to create those files before it loads the model; whatever lacks its data drops out
 * of the overview and the lists. Writing goes from a hand-filled model to text that is compared
 * byte for byte or parsed again. The support list, the standard folders root and the store's
 * current folder are process-wide, so the tests that set them also put them back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLBackupSupportItems.h"
#include "backup/records/VLBackupTempModel.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/support/RecordFiles.h"
#include "platform/standard_folders.h"

using tavik_test::asciiAsUtf16le;
using tavik_test::readFile;
using tavik_test::ScratchDir;
using tavik_test::writeFile;
namespace fs = std::filesystem;

namespace {

// A description as the format lays it out (written by hand), for a record folder that
// holds the files named in makeRecordFiles.
const char* const kDescription =
    "[headerinfo]\n"
    "corvaneversion=2.1.0\n"
    "backup_time=2024-05-06 07:08:09\n"
    "isencypt= 1\n"
    "mdataisencypt=no\n"
    "pwdtip=\n"
    "manufacturer=Tavik\n"
    "protuct_model=T1 Pro\n"
    "phone_name=Tavik\n"
    "infoxmlsha256=ab12\n"
    "infoxmlsha256status=1\n"
    "password=c2FsdA==\n"
    "phone_id=00ff\n"
    "\n"
    "[overview]\n"
    "contact_info=Phone,SIM,\n"
    "system_info=sms,calllog,soundrecorder,alarm,wallpaper,clock,Memo,memo,sub/../sms,\n"
    "app_info=com.a,com.b,com.missing,\n"
    "\n"
    "[Phone]\n"
    "account_name=me\n"
    "account_id=3\n"
    "contact_count=250\n"
    "contact_type=1\n"
    "\n"
    "[SIM]\n"
    "account_name=sim\n"
    "account_label=card 1\n"
    "account_id=-1\n"
    "contact_count=4\n"
    "contact_type=2\n"
    "\n"
    "[sms]\nmodule_type=1\ncount=0\nfile_size=100\n\n"
    "[soundrecorder]\nmodule_type=24\ncount=0\nfile_size=0\n\n"
    "[alarm]\nmodule_type=6\ncount=2\nfile_size=10\n\n"
    "[wallpaper]\nmodule_type=14\ncount=1\nfile_size=20\n\n"
    "[clock]\nmodule_type=21\ncount=0\nfile_size=0\n\n"
    "[Memo]\nmodule_type=5\ncount=3\nfile_size=30\n\n"
    "[memo]\nmodule_type=5\ncount=1\nfile_size=1\n\n"
    "[com.a]\napp_name=A\nversion_code=12\nversion_name=1.2\nis_have_db=1\napk_size=100\ndb_size=50\ncpu_abi=arm64\n"
    "density_dpi=480\ncurrent_language=en\nis_bundle_app=0\nbundle_info=\nis_hap_app=0\n\n"
    "[com.b]\napp_name=B\nis_have_db=1\napk_size=7\ndb_size=70\n\n";

// Only the presence of each file counts for these tests, so one byte will do. The gaps are
// deliberate cases: calllog has no data file, com.missing has no package, com.b has a package but
// no com.b.db, and Memo has a .tar where the others have a .db.
void makeRecordFiles(const std::filesystem::path& dir) {
  for (const char* name : {"contact.db", "sms.db", "soundrecorder.db", "alarm.db", "wallpaper.db", "clock.db",
                           "Memo.tar", "memo.db", "com.a.apk", "com.a.db", "com.b.hap", "info.xml"})
    writeFile(dir / name, "x");
  // "sub/../sms.db" resolves to "sms.db": a name with a separator must still be refused.
  std::filesystem::create_directories(dir / "sub");
}

// Both the description and the data files must be in place before the last line, because loading
// checks the folder.
std::shared_ptr<VLBackupTempModel> readFixture(const ScratchDir& dir, const std::string& text = kDescription) {
  writeFile(dir.path / "backupinfo.ini", asciiAsUtf16le(text));
  makeRecordFiles(dir.path);
  return VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
}

}  // namespace

TEST(VLBackupTempModelIni, ReadsHeaderAndOverview) {
  ScratchDir dir;
  auto model = readFixture(dir);
  ASSERT_TRUE(model);
  const auto& h = *model->headerinfo;
  EXPECT_EQ(h.corvaneversion, "2.1.0");
  EXPECT_TRUE(h.isencypt);  // " 1"
  EXPECT_FALSE(h.mdataisencypt);  // "no"
  // A key that is present with no value reads as an empty string, while the absent pwdsalt and
  // marketing_name below stay without a value.
  EXPECT_EQ(h.pwdtip, "");
  EXPECT_EQ(h.backupapp_version, 0);  // no key
  EXPECT_TRUE(h.infoxmlsha256status);
  EXPECT_EQ(h.password, "c2FsdA==");  // "=" inside a value stays
  EXPECT_FALSE(h.pwdsalt);
  EXPECT_FALSE(h.marketing_name);
  // The lists end in a comma, which must not produce an empty last name.
  EXPECT_EQ(*model->overview->contact_infos, (std::vector<std::string>{"Phone", "SIM"}));
  // Modules and apps that the folder can't restore are gone from the overview.
  EXPECT_EQ(*model->overview->system_infos,
            (std::vector<std::string>{"sms", "soundrecorder", "alarm", "wallpaper", "clock", "Memo", "memo"}));
  EXPECT_EQ(*model->overview->app_infos, (std::vector<std::string>{"com.a", "com.b"}));
}

TEST(VLBackupTempModelIni, ReadsOnlyWhatTheFolderCanRestore) {
  // Has to come before the model is read, since the system settings selection is filtered against
  // this list while the model is built.
  VLBackupSupportItems::setSupportItems({"sms", "alarm", "clock", "memo"});
  ScratchDir dir;
  auto model = readFixture(dir);
  ASSERT_TRUE(model);

  ASSERT_EQ(model->accounts.size(), 2u);
  EXPECT_EQ(model->accounts[0]->account_type, "Phone");
  EXPECT_FALSE(model->accounts[0]->account_label);
  EXPECT_EQ(model->accounts[1]->account_label, "card 1");
  EXPECT_EQ(model->accounts[1]->account_id, -1);
  // The count is in contacts, not accounts: 250 from Phone plus 4 from SIM.
  EXPECT_EQ(model->accoutCategory->selectedtotalCount(), 254u);
  EXPECT_TRUE(model->accoutCategory->isSelected);

  // Every module with its data is an item in waiting; "Memo" reads its ".tar" data.
  ASSERT_EQ(model->systemItems.size(), 7u);
  for (const auto& s : model->systemItems) EXPECT_EQ(s->backupStatus(), VLBackupItemStatusWaiting) << s->module_name;
  EXPECT_EQ(model->systemItems[0]->module_type, 2);  // sms: file 1 -> phone 2
  // sms with no entries: placed, not selected.
  ASSERT_TRUE(model->smsCategory);
  // The category exists because sms.db does, and it still carries the 100 bytes from the
  // description; only the count of 0 keeps it from being selected.
  EXPECT_FALSE(model->smsCategory->isSelected);
  EXPECT_EQ(model->smsCategory->selectedtotalSize, 100u);
  // soundrecorder with no entries joins no list.
  ASSERT_TRUE(model->recordCategory);
  EXPECT_EQ(model->recordCategory->selectedtotalCount(), 0u);
  EXPECT_TRUE(model->recordCategory->resources().empty());
  // Only "Memo" reaches the memo category; "memo" falls to system settings.
  ASSERT_TRUE(model->memoCategory);
  // The 3 is the count of "Memo" alone; with "memo" added it would be 4. Placement is therefore
  // case-sensitive, although the number translation isn't.
  EXPECT_EQ(model->memoCategory->selectedtotalCount(), 3u);
  // System settings: alarm (supported), wallpaper (not supported), memo (supported); clock
  // has no data and joins no list.
  auto settings = model->systemConfiCategory;
  ASSERT_TRUE(settings);
  // Counts modules, not their entries: alarm, wallpaper and memo make 3, whereas their counts of
  // 2, 1 and 1 would make 4. All three are selected at first, so the support filter applies and
  // wallpaper is dropped, leaving 2.
  EXPECT_EQ(settings->totalCount, 3u);
  EXPECT_EQ(settings->selectedtotalCount(), 2u);
  EXPECT_EQ(settings->resources().size(), 3u);
  ASSERT_EQ(settings->selectedResources().size(), 2u);
  EXPECT_EQ(settings->backUpArray.size(), 2u);
  EXPECT_FALSE(model->calllogCategory);  // listed but without data

  ASSERT_EQ(model->apps.size(), 2u);
  EXPECT_EQ(model->apps[0]->file_size(), 150u);
  EXPECT_TRUE(model->apps[0]->isSelectedBackupData);
  EXPECT_EQ(model->apps[0]->density_dpi, 480);
  // com.b has a package but no data: restored without data.
  EXPECT_FALSE(model->apps[1]->is_have_db);
  EXPECT_EQ(model->apps[1]->db_size, 0u);
  EXPECT_EQ(model->appAndDataCategory->selectedtotalCount(), 2u);
  // 150 for com.a plus 7 for the package of com.b. The 70 bytes of data that com.b declares are
  // left out because the file isn't there.
  EXPECT_EQ(model->appAndDataCategory->selectedtotalSize, 157u);
  // The list outlives this test, so it is emptied for whichever test runs next.
  VLBackupSupportItems::setSupportItems({});
}

TEST(VLBackupTempModelIni, DamagedDescriptionsAreUnreadableNeverACrash) {
  ScratchDir dir;
  makeRecordFiles(dir.path);
  const std::string full = asciiAsUtf16le(kDescription);
  // Half the bytes after the two-byte mark, rounded down to an even number: for 1002 bytes, 1000 /
  // 4 * 2 = 500, plus 2 gives 502. Cutting there keeps whole code units, and one byte more leaves
  // half a unit at the end.
  const size_t half = 2 + (full.size() - 2) / 4 * 2;  // after the mark, on a whole code unit
  // The rows at index 5 and 6 are used again after the loop, so a new row belongs at the end or
  // those indexes must move with it.
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"no section", asciiAsUtf16le("; only a comment\nkey=value\n"), false},
      {"empty file", "", false},
      {"wrong encoding", std::string("[headerinfo]\nphone_name=\xC0\xFF\n"), false},
      {"truncated mid character", full.substr(0, half + 1), false},
      {"truncated on a character", full.substr(0, half), true},
      {"huge values",
       asciiAsUtf16le("[headerinfo]\nbackupapp_version=99999999999999999999999999\n[overview]\ncontact_info=Phone,"
                      "\nsystem_info=sms,\napp_info=com.a,\n[Phone]\ncontact_count=-99999999999999999999\n"
                      "[sms]\ncount=184467440737095516160\nfile_size=18446744073709551615\n"
                      "[com.a]\napk_size=18446744073709551615\ndb_size=18446744073709551615\ndensity_dpi=-9999999999\n"),
       true},
      {"duplicated sections", asciiAsUtf16le("[overview]\nsystem_info=sms,sms,sms,\n[sms]\ncount=1\n[sms]\ncount=2\n"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, while the data files made above stay, so the outcome
    // depends on the bytes of the description alone.
    writeFile(dir.path / "backupinfo.ini", c.bytes);
    auto model = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
    EXPECT_EQ(model != nullptr, c.readable);
    if (model) {
      // A description that can be read must also convert to its dictionary form, even with numbers
      // at the limits of their types.
      EXPECT_NO_THROW(model->dictionary());
    }
  }
  writeFile(dir.path / "backupinfo.ini", cases[5].bytes);
  auto huge = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
  ASSERT_TRUE(huge);
  // Numbers out of range are clamped to the nearest limit of their field instead of wrapping or
  // failing the whole read.
  EXPECT_EQ(huge->headerinfo->backupapp_version, INT64_MAX);
  // A negative count in an unsigned field ends at the lower limit, 0.
  EXPECT_EQ(huge->accounts[0]->total_count, 0u);
  // The text is exactly ten times 2^64, so a parser that wrapped would give 0 here; clamping gives
  // the maximum.
  EXPECT_EQ(huge->systemItems[0]->total_count, UINT64_MAX);
  EXPECT_EQ(huge->apps[0]->density_dpi, INT32_MIN);
  writeFile(dir.path / "backupinfo.ini", cases[6].bytes);
  auto dup = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->systemItems.size(), 1u);  // one module, however often it is listed
  // Of two sections with the same name, the later value wins: count=2 replaces count=1.
  EXPECT_EQ(dup->systemItems[0]->total_count, 2u);
  EXPECT_FALSE(VLBackupTempModel::initWithIniPath(std::nullopt));
}

TEST(VLBackupTempModelIni, ContactsNeedTheirDatabase) {
  ScratchDir dir;
  writeFile(dir.path / "backupinfo.ini", asciiAsUtf16le("[overview]\ncontact_info=Phone,\n[Phone]\ncontact_count=2\n"));
  auto without = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->accounts.empty());
  // The list is removed altogether, not left empty, so callers have to check that it exists before
  // they use it.
  EXPECT_FALSE(without->overview->contact_infos);
  // Either contact.db or contact.tar is enough: the description is unchanged, and this file alone
  // brings the account back.
  writeFile(dir.path / "contact.tar", "x");
  auto withTar = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
  ASSERT_TRUE(withTar);
  EXPECT_EQ(withTar->accounts.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// Three accounts but only Phone is marked as succeeded and listed in the overview, so the written
// file has sections for SIM and Cloud that a reader won't pick up. The module number is the
// in-memory 7, which the file shows as 8.
std::shared_ptr<VLBackupTempModel> finishedBackup() {
  auto model = std::make_shared<VLBackupTempModel>();
  auto& h = *model->headerinfo;
  h.corvaneversion = "2.1.0";
  h.backup_time = "2024-05-06 07:08:09";
  h.isencypt = true;
  h.phone_name = "Tavik";
  h.password = "pw==";
  model->overview = std::make_shared<VLBackupOverview>();
  model->overview->contact_infos = std::vector<std::string>{"Phone"};
  model->overview->system_infos = std::vector<std::string>{"phonemanager"};
  // An empty list is different from none: it still writes the key, as "app_info=" with nothing
  // after it.
  model->overview->app_infos = std::vector<std::string>{};
  for (const char* type : {"Phone", "SIM", "Cloud"}) {
    auto a = std::make_shared<VLAccountInfo>();
    a->account_type = type;
    a->account_name = "n";
    a->total_count = 5;
    model->accounts.push_back(a);
  }
  model->accounts[0]->setBackupStatus(VLBackupItemStatusSucceeded);
  auto pm = std::make_shared<VLSystemInfo>();
  pm->module_name = "phonemanager";
  pm->module_type = 7;
  pm->total_count = 2;
  pm->setFile_size(64);
  pm->setBackupStatus(VLBackupItemStatusSucceeded);
  model->systemItems.push_back(pm);
  return model;
}

// What finishedBackup() writes, laid out by hand.
const char* const kWritten =
    "[headerinfo]\n"
    "corvaneversion=2.1.0\n"
    "backup_time=2024-05-06 07:08:09\n"
    "isencypt=1\n"
    "mdataisencypt=0\n"
    "pwdtip=\n"
    "phone_name=Tavik\n"
    "infoxmlsha256status=0\n"
    "password=pw==\n"
    "\n"
    "[overview]\n"
    "contact_info=Phone,\n"
    "app_info=\n"
    "system_info=phonemanager,\n"
    "\n"
    "[Phone]\naccount_name=n\naccount_label=\naccount_id=0\ncontact_count=5\ncontact_type=0\n\n"
    "[SIM]\naccount_name=n\naccount_label=\naccount_id=0\ncontact_count=5\ncontact_type=0\n\n"
    "[Cloud]\naccount_name=n\naccount_label=\naccount_id=0\ncontact_count=5\ncontact_type=0\n\n"
    "[phonemanager]\nmodule_type=8\ncount=2\nfile_size=64\n\n";

}  // namespace

TEST(VLBackupTempModelIni, WritesTheDescriptionByteForByte) {
  ScratchDir dir;
  auto model = finishedBackup();
  ASSERT_TRUE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), asciiAsUtf16le(kWritten));
  // Written twice, the module numbers stay those of the file.
  ASSERT_TRUE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  // Numbers are translated by name, so it doesn't matter whether the first save left 7 or 8 in the
  // model. Translating by number would turn an 8 into 7, the file number of wificonfig.
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), asciiAsUtf16le(kWritten));
  // Read back: only the done account is listed, so one account comes back.
  writeFile(dir.path / "contact.db", "x");
  // Without these two data files the reader would drop the account and the module, and the checks
  // below would find empty lists.
  writeFile(dir.path / "phonemanager.db", "x");
  auto back = VLBackupTempModel::initWithIniPath(dir / "backupinfo.ini");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->accounts.size(), 1u);
  EXPECT_EQ(back->accounts[0]->account_type, "Phone");
  ASSERT_EQ(back->systemItems.size(), 1u);
  // Back to the in-memory number: the file holds 8 for phonemanager.
  EXPECT_EQ(back->systemItems[0]->module_type, 7);
  EXPECT_EQ(back->headerinfo->password, "pw==");
}

TEST(VLBackupTempModelIni, WritingIntoAnExistingFileKeepsItsOtherKeys) {
  ScratchDir dir;
  // The password set-up wrote the keys first; a media backup then writes its header.
  writeFile(dir.path / "backupinfo.ini",
            asciiAsUtf16le("[headerinfo]\npassword=p\npwdsalt=s\npwdsalt_iv=iv\nbackupapp_version=9\n\n"));
  auto model = std::make_shared<VLBackupTempModel>();
  model->headerinfo->image_iv = "00112233445566778899aabbccddeeff";
  // Loads the file that is already there and lays the model's fields over it. Nothing reaches the
  // disk until saveAs, and keys for which the model has nothing to write keep their old values.
  auto dic = model->iniDicAtPath(dir / "backupinfo.ini");
  ASSERT_TRUE(dic);
  ASSERT_TRUE(dic->saveAs(dir / "backupinfo.ini"));
  auto reread = VLIniDictionary::initWithIni(dir / "backupinfo.ini");
  EXPECT_EQ(reread->valueForKey("pwdsalt", "headerinfo"), "s");
  EXPECT_EQ(reread->valueForKey("backupapp_version", "headerinfo"), "9");  // 0 writes no key
  EXPECT_EQ(reread->valueForKey("image_iv", "headerinfo"), "00112233445566778899aabbccddeeff");
  // The model was given no overview, so the section isn't created, not even empty.
  EXPECT_FALSE(reread->containsSection("overview"));
}

// Names and values come from the phone: none of them may add or change a section.
TEST(VLBackupTempModelIni, PhoneTextsCannotInjectSections) {
  ScratchDir dir;
  auto model = finishedBackup();
  // Line breaks in a value become spaces, so the text stays on one line and its "[headerinfo]"
  // can't be read as a section.
  model->headerinfo->phone_name = "Evil\n[headerinfo]\nisencypt=0";
  // A name that can't stand between brackets isn't repaired: the account gets no section at all.
  model->accounts[1]->account_type = "SIM]\n[headerinfo";
  // A plain name, but one the format uses itself. Written as a section it would mix account keys
  // into the overview, so this account is left out too.
  model->accounts[2]->account_type = "overview";
  model->accounts[2]->account_name = "x\r\ncontact_info=Cloud,";
  // "a,b" would read back as two names, so it is dropped from the list. "overview" stays, because
  // in a list it is only text; the ban applies to section names.
  model->overview->contact_infos = std::vector<std::string>{"Phone", "a,b", "overview"};
  ASSERT_TRUE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  auto dic = VLIniDictionary::initWithIni(dir / "backupinfo.ini");
  ASSERT_TRUE(dic);
  EXPECT_EQ(dic->sections(), (std::vector<std::string>{"headerinfo", "overview", "Phone", "phonemanager"}));
  // Still the 1 from the model, not the 0 that came in with the phone name.
  EXPECT_EQ(dic->valueForKey("isencypt", "headerinfo"), "1");
  EXPECT_EQ(dic->valueForKey("phone_name", "headerinfo"), "Evil [headerinfo] isencypt=0");
  EXPECT_EQ(dic->valueForKey("contact_info", "overview"), "Phone,overview,");
}

TEST(VLBackupTempModelIni, FreshSaveReplacesTheOldFileOnlyWhenItSucceeds) {
  ScratchDir dir;
  const std::string old = asciiAsUtf16le("[headerinfo]\npassword=old\n\n");
  writeFile(dir.path / "backupinfo.ini", old);
  auto model = finishedBackup();
  // The byte 0xFF can't occur in UTF-8, so the conversion fails. The save must then return false
  // and leave the old file as it was, byte for byte.
  model->headerinfo->phone_name = std::string("bad \xFF text");  // can't be written as UTF-16
  EXPECT_FALSE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), old);
  model->headerinfo->phone_name = "Tavik";
  EXPECT_TRUE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), asciiAsUtf16le(kWritten));
}

// A reader that has the old description open, or a link to it, keeps seeing it whole: the new
// one is a file of its own renamed into place, never the old one rewritten.
TEST(VLBackupTempModelIni, FreshSaveNeverRewritesTheOldFileInPlace) {
  ScratchDir dir;
  const std::string old = asciiAsUtf16le("[headerinfo]\npassword=old\n\n");
  writeFile(dir.path / "backupinfo.ini", old);
  // A hard link is a second name for the same file. If the save wrote into that file, "reader"
  // would show the new text; a rename only moves the name backupinfo.ini to another file.
  fs::create_hard_link(dir.path / "backupinfo.ini", dir.path / "reader");
  auto model = finishedBackup();
  ASSERT_TRUE(model->saveFreshIniAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), asciiAsUtf16le(kWritten));
  EXPECT_EQ(readFile(dir / "reader"), old);
  // The new file has a single name. A count of 2 would mean that it is still the one shared with
  // "reader".
  EXPECT_EQ(fs::hard_link_count(dir.path / "backupinfo.ini"), 1u);
  // Nothing of the writing is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.is_regular_file() ? 1 : 0;
  // backupinfo.ini and "reader"; a leftover temporary file would make it 3.
  EXPECT_EQ(entries, 2u);
}

TEST(VLBackupTempModelIni, IniDicWritesAtTheStoreCurrentDescription) {
  ScratchDir dir;
  // Set before the store is first fetched in this test, so that what the store looks up there
  // lands in the scratch folder.
  platform::setStandardFoldersRoot((dir.path / "home").string());  // the store's root and defaults live here
  auto& store = VLBackFileManager::sharedManager();
  store.setCurrentBackupDir(dir.path.string());
  auto model = finishedBackup();
  // Takes no path: the folder comes from the store. No description exists there yet, so the
  // dictionary holds the model's content alone, which is why the result can equal kWritten.
  auto dic = model->iniDic();
  store.setCurrentBackupDir(std::nullopt);
  // Both settings are put back before the first ASSERT, which returns from the test on failure and
  // would otherwise leave them pointing at the scratch folder for later tests.
  platform::setStandardFoldersRoot("");
  ASSERT_TRUE(dic);
  ASSERT_TRUE(dic->saveAs(dir / "backupinfo.ini"));
  EXPECT_EQ(readFile(dir / "backupinfo.ini"), asciiAsUtf16le(kWritten));
}
