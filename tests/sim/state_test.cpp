// The simulator's shared files: devices.json, phone state, paths, sample content.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sim/SampleMedia.h"
#include "sim/support/SimTestSupport.h"

using namespace simtest;

namespace {

// Parses the file afresh on each call, so a result kept from before a change stays a snapshot to
// compare with.
nlohmann::json devicesJson(sim::SimRoot& r) {
  return nlohmann::json::parse(*sim::readWholeFile(r.devicesFile()));
}

TEST(SimState, DevicesFileFollowsPlugAndInterfaces) {
  TempRoot tmp;
  auto empty = devicesJson(tmp.root());
  EXPECT_TRUE(empty["devices"].empty());

  tmp.addPhone("TVK0001");
  auto j = devicesJson(tmp.root());
  // Only growth is required, not a step of one, so the check holds however often the file is
  // rewritten while a phone is added.
  EXPECT_GT(j["generation"].get<int>(), empty["generation"].get<int>());
  ASSERT_EQ(j["devices"].size(), 1u);
  auto d = j["devices"][0];
  EXPECT_EQ(d["serial"], "TVK0001");
  EXPECT_EQ(d["vendor_id"], 0x4E21);
  // Taken out now as a plain number, because d is replaced by later reads and the replug check at
  // the end needs the first value.
  const uint32_t firstLocation = d["location"];
  // An interface counts only if class, subclass and protocol all match: 255 is USB's
  // vendor-specific class, subclass 66 is adb's, and 72 is the one expected to vanish with VDB.
  auto hasIface = [](const nlohmann::json& dev, int sub) {
    for (auto& i : dev["interfaces"]) {
      if (i["class"] == 255 && i["subclass"] == sub && i["protocol"] == 1) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasIface(d, 66));
  EXPECT_TRUE(hasIface(d, 72));

  // Debugging off: still on USB, but no bridge interface.
  tmp.root().updatePhone("TVK0001", [](sim::PhoneState& p) {
    p.debugging = false;
    return true;
  });
  // d is a copy out of an earlier parse, so it has to be read again after each update or the
  // checks would see the old interfaces.
  d = devicesJson(tmp.root())["devices"][0];
  EXPECT_FALSE(hasIface(d, 66));
  EXPECT_FALSE(hasIface(d, 72));

  // A non-maker vendor never offers VDB.
  tmp.root().updatePhone("TVK0001", [](sim::PhoneState& p) {
    // Debugging goes back on together with the vendor change, so the missing 72 can only come from
    // the vendor; 66 being present again proves it.
    p.debugging = true;
    p.vendorId = 0x18D1;
    return true;
  });
  d = devicesJson(tmp.root())["devices"][0];
  EXPECT_TRUE(hasIface(d, 66));
  EXPECT_FALSE(hasIface(d, 72));

  // Unplug and plug again: a new location, so the two events can't merge.
  tmp.root().unplug("TVK0001");
  EXPECT_TRUE(devicesJson(tmp.root())["devices"].empty());
  tmp.root().plug("TVK0001");
  EXPECT_NE(devicesJson(tmp.root())["devices"][0]["location"].get<uint32_t>(), firstLocation);
}

// Four threads add ten properties each under names of their own, t0.0 to t3.9. If one update wrote
// back a state read before another's change, fewer than 40 would be added.
TEST(SimState, ConcurrentUpdatesLoseNothing) {
  TempRoot tmp;
  tmp.addPhone("TVK0001");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) tmp.root().setProperty("TVK0001", "t" + std::to_string(t) + "." + std::to_string(i), "x");
    });
  }
  for (auto& th : threads) th.join();
  // The baseline comes from a sample with another serial, so this relies on the number of sample
  // properties not depending on the serial.
  EXPECT_EQ(tmp.root().loadPhone("TVK0001")->properties.size(), sim::PhoneState::sample("x").properties.size() + 40);
}

// Goes through real JSON text, not just the object. Both sides of the comparison are toJson
// results, so a new field is covered here only once toJson writes it.
TEST(SimState, PhoneStateAndFaultsRoundTrip) {
  auto p = sim::PhoneState::sample("S1");
  p.mode = sim::BridgeMode::Vdb;
  p.packages[sim::kServicePackage] = {"1100000720", "7.2"};
  p.faults.exabortCount = 2;
  p.faults.syncDropAfterBytes = 5;
  p.faults.challengeVersion = "2500";
  auto q = sim::PhoneState::fromJson(nlohmann::json::parse(p.toJson().dump()));
  EXPECT_EQ(q.toJson(), p.toJson());
}

TEST(SimState, PhonePathResolution) {
  TempRoot tmp;
  tmp.addPhone("TVK0001");
  const auto storage = tmp.root().storageDir("TVK0001");
  // An expected value of nullopt means that the path must be refused.
  struct Case {
    std::string phonePath;
    std::optional<fs::path> expected;
  };
  // "/sdcard" is replaced only as a whole path component: "/sdcard/DCIM/a.jpg" moves to
  // storage/emulated/0, while "/sdcardX/a" keeps its name directly under the storage.
  std::vector<Case> cases = {
      {"/sdcard/DCIM/a.jpg", storage / "storage/emulated/0/DCIM/a.jpg"},
      {"/sdcard", storage / "storage/emulated/0"},
      {"/storage/emulated/0/x", storage / "storage/emulated/0/x"},
      {"/data/local/tmp/TavikDesk.apk", storage / "data/local/tmp/TavikDesk.apk"},
      {"/sdcardX/a", storage / "sdcardX/a"},
      {"/../../etc/passwd", storage / "etc/passwd"},  // "/.." is "/"
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = sim::resolvePhonePath(storage, c.phonePath);
    EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.phonePath;
    // A mismatch was already reported above; this guard keeps the test from dereferencing an empty
    // optional and lets the other cases run.
    if (r && c.expected) {
      EXPECT_EQ(r->lexically_normal(), c.expected->lexically_normal()) << c.phonePath;
    }
  }
  fs::create_directory_symlink("/etc", storage / "storage/emulated/0/link");
  fs::create_symlink("/etc/passwd", storage / "storage/emulated/0/leaf");
  fs::create_directories(storage / "storage/emulated/0/DCIM");
  // A relative target is resolved from the link's own folder, so this leads to
  // storage/emulated/0/DCIM and stays inside.
  fs::create_directory_symlink("DCIM", storage / "storage/emulated/0/inner");
  // The link is itself the last component, the inside counterpart of "leaf", so refusing every
  // final link would fail the test.
  fs::create_symlink("DCIM/a.jpg", storage / "storage/emulated/0/innerleaf");
  // Links that lead out of the storage are refused wherever they stand; those that stay in it
  // are followed.
  for (const auto& [phonePath, inside] : std::vector<std::pair<std::string, bool>>{
           {"/sdcard/link/passwd", false}, {"/sdcard/link/new/deeper", false}, {"/sdcard/leaf", false},
           {"/sdcard/inner/a.jpg", true}, {"/sdcard/inner/new/b.jpg", true}, {"/sdcard/innerleaf", true},
           {"/sdcard/DCIM/new/c.jpg", true}}) {
    EXPECT_EQ(sim::resolvePhonePath(storage, phonePath).has_value(), inside) << phonePath;
  }
}

TEST(SimState, SampleStorageAndFakeApk) {
  TempRoot tmp;
  tmp.addPhone("TVK0001", sim::BridgeMode::Both, true);
  const auto internal = tmp.root().storageDir("TVK0001") / "storage/emulated/0";
  int pictures = 0;
  for (auto& e : fs::recursive_directory_iterator(internal)) {
    auto bytes = *sim::readWholeFile(e.path());
    if (e.path().extension() == ".png") {
      // The fixed eight-byte PNG signature.
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      ++pictures;
    } else if (e.path().extension() == ".jpg") {
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
      // A JPEG begins with FF D8 and ends with FF D9, so checking both ends also catches a file
      // cut short.
      EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
      ++pictures;
    }
  }
  EXPECT_GE(pictures, 4);
  EXPECT_TRUE(fs::exists(internal / "Movies/holiday.mp4"));
  EXPECT_TRUE(fs::is_directory(tmp.root().storageDir("TVK0001") / "data/local/tmp"));

  sim::FakeApkInfo info;
  fs::path apk = tmp.path() / "a.apk";
  ASSERT_TRUE(sim::writeFakeApk(apk, "com.x", "42", "4.2"));
  ASSERT_TRUE(sim::readFakeApk(apk, info));
  EXPECT_EQ(info.package, "com.x");
  EXPECT_EQ(info.versionCode, "42");
  // A file that is not a package must be refused; the public key serves as one that surely exists.
  EXPECT_FALSE(sim::readFakeApk(tmp.root().vdbPublicKeyPath(), info));
}

TEST(SimState, KeysAreFreshPerRootAndPrivateHalfIsOwnerOnly) {
  TempRoot a, b;
  EXPECT_NE(*sim::readWholeFile(a.root().vdbPublicKeyPath()), *sim::readWholeFile(b.root().vdbPublicKeyPath()));
  auto perms = fs::status(a.root().vdbPrivateKeyPath()).permissions();
  // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave the group's read
  // bit and fail.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // Keys handed in are taken as they are.
  sim::SimRoot c(a.path() / "copy");
  ASSERT_EQ(c.create({}, {a.root().keysDir() / "private"}), "");  // no public halves there: fresh ones
  EXPECT_NE(*sim::readWholeFile(c.vdbPublicKeyPath()), *sim::readWholeFile(a.root().vdbPublicKeyPath()));
  // Lies below a's folder, so a's destructor removes it too.
  sim::SimRoot d(a.path() / "copy2");
  // Puts the private key beside the public one under the file name that create looks for, so that
  // keysDir holds both halves.
  fs::copy_file(a.root().vdbPrivateKeyPath(), a.root().keysDir() / sim::kVdbPrivateKeyFile);
  // The first folder does not exist and must be passed over in favour of the second.
  ASSERT_EQ(d.create({}, {a.path() / "nowhere", a.root().keysDir()}), "");
  EXPECT_EQ(*sim::readWholeFile(d.vdbPublicKeyPath()), *sim::readWholeFile(a.root().vdbPublicKeyPath()));
  EXPECT_EQ(*sim::readWholeFile(d.vdbPrivateKeyPath()), *sim::readWholeFile(a.root().vdbPrivateKeyPath()));
}

}  // namespace
