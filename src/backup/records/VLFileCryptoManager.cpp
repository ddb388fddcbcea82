#include "backup/records/VLFileCryptoManager.h"

#include <fcntl.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <set>
#include <map>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "Utils/RQAES.h"
#include "Utils/VLLog.h"
#include "backup/records/VLBackupHeader.h"
#include "backup/records/VLIniDictionary.h"
#include "backup/records/VLRecordNames.h"
#include "devicelink/VLADBCmd.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

namespace {

const char* const kHeader = "headerinfo";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A path of a task list names a file below its kind's folder; one that climbs out of it
// ("..") is no task of ours.
bool climbsOut(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

// A file size written as plain decimal digits; nothing for any other text or one too large.
std::optional<uint64_t> decimalSize(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file a task path names, in one spelling: empty and "." components dropped.
std::string taskKey(const std::string& path) {
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") key += "/" + part;
    start = slash + 1;
  }
  return key;
}

std::optional<platform::Bytes> keyOfSetting(const char* key, size_t length) {
  if (auto hex = platform::UserDefaults::standardUserDefaults().stringForKey(key)) {
    if (auto bytes = RQAES::dataWithHexString(*hex); bytes && bytes->size() == length) return *bytes;
  }
  return std::nullopt;
}

platform::Bytes keyFromSetting(const char* key, size_t length, const char* seed) {
  if (auto set = keyOfSetting(key, length)) return *set;
  auto digest = platform::sha256(platform::asBytes(seed));
  platform::Bytes out = digest.ok() ? *digest : platform::Bytes(32, 0);
  out.resize(length);
  return out;
}

// The first 16 bytes of the password's SHA-256; the digest is wiped once the key is taken.
platform::SecretBytes keyFromPassword(std::string_view password) {
  auto digest = platform::sha256(platform::asBytes(password));
  if (!digest.ok()) return platform::SecretBytes::zeroed(16);
  platform::SecretBytes key(platform::ByteView(*digest).first(16));
  platform::secureZero(digest->data(), digest->size());
  return key;
}

}  // namespace

std::string VLFileCryptoTask::storedPathOf(const std::string& path, const std::optional<std::string>& stored) {
  if (!stored) return path;
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + *stored;
}

VLFileCryptoTask::VLFileCryptoTask(std::string p) : path(std::move(p)) {
  auto iv = platform::randomBytes(16);
  if (iv.ok()) iVec = *iv;
}

// ---------------------------------------------------------------------------------------
// Keys and password

platform::Bytes VLFileCryptoManager::saltKey() { return keyFromSetting("backupSaltKey", 32, "tavikdesk backup salt key 1"); }

// Records without a password are encrypted under 16 zero bytes, so any reader of the format
// opens them; the setting can still name another key.
platform::Bytes VLFileCryptoManager::defaultFileKey() {
  return keyOfSetting("backupFileKey", 16).value_or(platform::Bytes(16, 0));
}

VLFileCryptoManager::VLFileCryptoManager(const std::optional<std::string>& iniPath)
    : ini_(VLIniDictionary::initWithIni(iniPath)), iniPath_(iniPath), fileKey_(defaultFileKey()) {}

VLFileCryptoManager::~VLFileCryptoManager() = default;

std::shared_ptr<VLFileCryptoManager> VLFileCryptoManager::initWithDescription(std::string_view bytes) {
  auto manager = std::make_shared<VLFileCryptoManager>(std::nullopt);
  manager->ini_ = VLIniDictionary::initWithData(bytes);
  return manager;
}

bool VLFileCryptoManager::applyUserPassword(std::string_view password, VLBackupHeader& header) {
  auto salt = platform::randomBytes(32);
  auto iv = platform::randomBytes(16);
  if (!salt.ok() || !iv.ok()) return false;
  const std::string saltText = std::string("#").append(platform::base64Encode(*salt)).append("#");
  auto sealed = RQAES::AES_CBC_EncryptWith(platform::asBytes(saltText), saltKey(), *iv);
  auto check = platform::hmacSha256(platform::asBytes(password), *salt);
  if (!sealed || !check.ok()) return false;
  header.pwdsalt_iv = platform::hexEncode(*iv);
  header.pwdsalt = platform::hexEncode(*sealed);
  header.password = platform::base64Encode(*check);
  fileKey_ = keyFromPassword(password);
  return true;
}

bool VLFileCryptoManager::applyUserPassword(std::string_view password, const std::string& iniPath) {
  auto dic = VLIniDictionary::initWithIni(iniPath);
  if (!dic) return false;
  VLBackupHeader keys;
  if (!applyUserPassword(password, keys)) return false;
  dic->setValue(*keys.pwdsalt_iv, "pwdsalt_iv", kHeader);
  dic->setValue(*keys.pwdsalt, "pwdsalt", kHeader);
  dic->setValue(*keys.password, "password", kHeader);
  bool saved = dic->saveAs(iniPath);
  ini_ = std::move(dic);
  iniPath_ = iniPath;
  return saved;
}

bool VLFileCryptoManager::validateUserPassword(std::string_view password) {
  if (!ini_) return false;
  auto ivText = ini_->valueForKey("pwdsalt_iv", kHeader);
  auto sealedText = ini_->valueForKey("pwdsalt", kHeader);
  auto stored = ini_->valueForKey("password", kHeader);
  if (!ivText || !sealedText || !stored || stored->empty()) return false;
  auto iv = RQAES::dataWithHexString(*ivText);
  auto sealed = RQAES::dataWithHexString(*sealedText);
  if (!iv || iv->size() != 16 || !sealed || sealed->empty()) return false;
  auto opened = RQAES::AES_CBC_DecryptWith(*sealed, saltKey(), *iv);
  if (!opened) return false;
  const std::string text = platform::bytesToString(*opened);
  size_t first = text.find('#');
  size_t second = first == std::string::npos ? first : text.find('#', first + 1);
  if (second == std::string::npos) return false;
  auto salt = platform::base64Decode(text.substr(first + 1, second - first - 1));
  if (!salt.ok()) return false;
  auto check = platform::hmacSha256(platform::asBytes(password), *salt);
  if (!check.ok()) return false;
  const std::string computed = platform::base64Encode(*check);
  if (!platform::constantTimeEquals(platform::asBytes(computed), platform::asBytes(*stored))) return false;
  fileKey_ = keyFromPassword(password);
  return true;
}

// ---------------------------------------------------------------------------------------
// Task lists

bool VLFileCryptoManager::saveTasks(const std::vector<VLFileCryptoTaskPtr>& given, const std::string& xmlPath,
                                    uint64_t mode) {
  std::vector<VLFileCryptoTaskPtr> earlier;
  if (mode == 1) loadTasks(earlier, xmlPath);
  return writeTasks(xmlPath, [&](const TaskSink& put) {
    for (const std::vector<VLFileCryptoTaskPtr>* list : {&std::as_const(earlier), &given})
      for (const auto& task : *list)
        if (task && !put(*task)) return false;
    return true;
  });
}

namespace {

// The list's text as pugixml writes a whole document of it (two spaces a level), made one File
// element at a time: the declaration, the root's opening once its first element comes (an empty
// list is an empty root), each element at the first level, the root's end. The sink gathers the
// pieces into blocks.
class TaskListText final : public pugi::xml_writer {
 public:
  TaskListText(const platform::ByteSink& sink, bool chat) : sink_(sink), chat_(chat) {}

  bool begin() { return sink_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

  bool add(const VLFileCryptoTask& task) {
    text_.clear();
    if (!opened_) {
      text_ = chat_ ? "<Multimedia version=\"2\">\n" : "<Multimedia>\n";
      opened_ = true;
    }
    entry_.reset();
    auto file = entry_.append_child("File");
    std::string path = task.path;
    std::replace(path.begin(), path.end(), '/', '\\');
    file.append_child("Path").text().set(path.c_str());
    file.append_child("Iv").text().set(platform::hexEncode(task.iVec).c_str());
    if (task.size) file.append_attribute("size") = std::to_string(*task.size).c_str();
    if (task.stored) file.append_attribute("stored") = task.stored->c_str();
    file.print(*this, "  ", pugi::format_indent, pugi::encoding_utf8, 1);
    return sink_(text_);
  }

  bool end() {
    return sink_(opened_ ? "</Multimedia>\n" : (chat_ ? "<Multimedia version=\"2\" />\n" : "<Multimedia />\n"));
  }

  void write(const void* data, size_t size) override { text_.append(static_cast<const char*>(data), size); }

 private:
  const platform::ByteSink& sink_;
  const bool chat_;
  bool opened_ = false;
  pugi::xml_document entry_;
  std::string text_;
};

}  // namespace

bool VLFileCryptoManager::writeTasks(const std::string& xmlPath, const TaskSource& source) {
  const bool chat = xmlPath.find("wechat.xml") != std::string::npos;
  return platform::writeFileAtomically(
      xmlPath,
      [&](const platform::ByteSink& sink, const std::string&) {
        TaskListText text(sink, chat);
        bool written = text.begin();
        const bool whole = source([&](const VLFileCryptoTask& task) { return written = written && text.add(task); });
        return whole && written && text.end();
      },
      0644);
}

namespace {

// What one reading of a list does with its entries: each entry it takes goes to `take` (false
// stops the reading); an entry the record can't hold is logged and counted in `refused`, or, on
// a second reading of a list already read once (no `refused`), passed over quietly.
struct Pass {
  std::function<bool(VLFileCryptoTask&& task)> take;
  size_t* refused = nullptr;

  void refuse(const char* what, const std::string& path) const {
    if (!refused) return;
    VLLOG_ERROR(VLLogTask, "task %s refused: %s", what, path.c_str());
    ++*refused;
  }
};

// One File element of a list: its task taken, or refused when the list names it in a way the
// record can't hold. An element not shaped as the format lays it out (two children, Path then
// Iv) is no entry and is passed over. False when the reading stops.
bool takeEntry(pugi::xml_node file, const Pass& pass) {
  pugi::xml_node first = file.first_child();
  pugi::xml_node second = first.next_sibling();
  if (!first || !second || second.next_sibling()) return true;
  if (std::strcmp(first.name(), "Path") != 0 || std::strcmp(second.name(), "Iv") != 0) return true;
  VLFileCryptoTask task;
  task.path = first.text().get();
  std::replace(task.path.begin(), task.path.end(), '\\', '/');
  if (climbsOut(task.path)) {
    pass.refuse("path", task.path);
    return true;
  }
  if (const pugi::xml_attribute size = file.attribute("size")) {
    task.size = decimalSize(size.value());
    if (!task.size) {
      pass.refuse("size", task.path);
      return true;
    }
  }
  if (const pugi::xml_attribute stored = file.attribute("stored")) {
    task.stored = stored.value();
    if (!vlrecord::canHoldFileName(*task.stored, ".enc")) {
      pass.refuse("stored name", task.path);
      return true;
    }
  }
  // An IV that isn't hex is no IV; one of another length marks a failed file for the cipher
  // (hasValidIv).
  if (auto iv = RQAES::dataWithHexString(second.text().get())) task.iVec = *iv;
  return pass.take(std::move(task));
}

constexpr unsigned kListParse = pugi::parse_default | pugi::parse_cdata;
// A list's entries: every File element right below a Multimedia element.
constexpr const char* kListFiles = "//Multimedia/File";

enum class ListRead { Read, Other, Failed, Stopped };

// Every entry of a list parsed whole.
ListRead eachOfDocument(const pugi::xml_document& doc, const Pass& pass) {
  for (const auto& selected : doc.select_nodes(kListFiles))
    if (!takeEntry(selected.node(), pass)) return ListRead::Stopped;
  return ListRead::Read;
}

// A list read one File element at a time, as writeTasks lays it out: the declaration, the root
// on a line of its own, each entry from "  <File" to its "</File>" line, and the root's end.
// Each entry is parsed on its own, so that neither the list's text nor a document of all its
// entries is held: a list of 20,000 recordings is some megabytes of text and three times that
// as a document. A text laid out otherwise (a list written by hand or by another program), or
// an entry that does not stand whole inside the root, makes it Other: the list is then read as
// one document.
class LaidOutList {
 public:
  enum class State { Reading, Done, Other, Stopped };

  explicit LaidOutList(const Pass& pass) : pass_(pass) {}

  // Takes the whole entries at the front of `data` and returns the bytes they took; the rest
  // comes again with the next bytes. `last`: no bytes follow `data`.
  size_t take(std::string_view data, bool last) {
    size_t used = 0;
    if (!headRead_) {
      for (const std::string_view head : {kHead, kChatHead}) {
        if (data.starts_with(head)) {
          used = head.size();
          headRead_ = true;
          break;
        }
      }
      if (!headRead_) {
        const bool undecided = data.size() < kChatHead.size() && !last &&
                               (kHead.starts_with(data) || kChatHead.starts_with(data));
        if (!undecided) state_ = State::Other;
        return 0;
      }
    }
    for (;;) {
      const std::string_view rest = data.substr(used);
      if (rest.starts_with(kEnd) || kEnd.starts_with(rest)) {
        if (rest.size() > kEnd.size()) state_ = State::Other;          // something after the root
        else if (last) state_ = rest.size() == kEnd.size() ? State::Done : State::Other;
        return used;
      }
      if (!rest.starts_with(kEntry)) {
        if (last || !kEntry.starts_with(rest)) state_ = State::Other;
        return used;
      }
      const size_t close = rest.find(kEntryEnd);
      if (close == std::string_view::npos) {
        if (last) state_ = State::Other;
        return used;
      }
      const std::string_view entry = rest.substr(0, close + kEntryEnd.size());
      if (const State taken = takeOne(entry); taken != State::Reading) {
        state_ = taken;
        return used;
      }
      used += entry.size();
    }
  }

  State state() const { return state_; }

 private:
  static constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Multimedia>\n";
  static constexpr std::string_view kChatHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Multimedia version=\"2\">\n";
  static constexpr std::string_view kEntry = "  <File";
  static constexpr std::string_view kEntryEnd = "</File>\n";
  static constexpr std::string_view kEnd = "</Multimedia>\n";

  // An entry is parsed inside a root of its own, as it lies inside the list's root in the whole
  // document, and its File elements taken as the whole document's would be. Unless it is whole
  // there (the root is the document's one node, closed where the entry ends), the list is read
  // whole (Other).
  State takeOne(std::string_view text) {
    unit_.assign("<Multimedia>").append(text).append("</Multimedia>");
    doc_.reset();
    if (!doc_.load_buffer_inplace(unit_.data(), unit_.size(), kListParse, pugi::encoding_utf8)) return State::Other;
    const pugi::xml_node root = doc_.first_child();
    if (root.type() != pugi::node_element || std::strcmp(root.name(), "Multimedia") != 0 || root.next_sibling())
      return State::Other;
    for (const auto& selected : files_.evaluate_node_set(doc_))
      if (!takeEntry(selected.node(), pass_)) return State::Stopped;
    return State::Reading;
  }

  const Pass& pass_;
  const pugi::xpath_query files_{kListFiles};
  std::string unit_;
  pugi::xml_document doc_;
  bool headRead_ = false;
  State state_ = State::Reading;
};

ListRead readOf(LaidOutList::State state) {
  switch (state) {
    case LaidOutList::State::Done: return ListRead::Read;
    case LaidOutList::State::Stopped: return ListRead::Stopped;
    default: return ListRead::Other;
  }
}

constexpr size_t kSlice = 64 << 10;

// The next bytes of the file open as `fd` from `at` into `out` (0 at its end); -1 when they
// cannot be read.
ssize_t readAt(int fd, char* out, size_t n, off_t at) {
  ssize_t got;
  do got = ::pread(fd, out, n, at);
  while (got < 0 && errno == EINTR);
  return got;
}

// Appends the next slice of the file open as `fd`, from `at` (moved on past it), to `buf`, its
// bytes held to `check` when given: the bytes appended (0 at the end of the file), or -1 when
// the file cannot be read or the check fails.
ssize_t appendCheckedSlice(int fd, off_t& at, std::string& buf, const VLPushCheck* check) {
  const size_t kept = buf.size();
  buf.resize(kept + kSlice);
  const ssize_t got = readAt(fd, buf.data() + kept, kSlice, at);
  buf.resize(kept + static_cast<size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) return got;
  at += got;
  const auto* fresh = reinterpret_cast<const uint8_t*>(buf.data() + kept);
  if (check && check->block && !check->block(fresh, static_cast<size_t>(got))) return -1;
  return got;
}

// Reads the list in the file open as `fd` entry by entry, a slice of the file at a time from its
// start, each slice's bytes held to `check` (when given) as they are read: a list whose bytes the
// check fails is not read.
ListRead readLaidOut(int fd, const Pass& pass, const VLPushCheck* check) {
  LaidOutList list(pass);
  std::string pending;
  off_t at = 0;
  for (;;) {
    const ssize_t got = appendCheckedSlice(fd, at, pending, check);
    if (got < 0) return ListRead::Failed;
    const size_t used = list.take(pending, got == 0);
    if (list.state() == LaidOutList::State::Done && check && check->end && !check->end()) return ListRead::Failed;
    if (list.state() != LaidOutList::State::Reading) return readOf(list.state());
    pending.erase(0, used);
    if (got == 0) return ListRead::Other;  // not reached: the last take decides
  }
}

// Reads the list at `path` entry by entry, a slice of the file at a time.
ListRead readLaidOut(const std::string& path, const Pass& pass) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ListRead::Failed;
  const ListRead read = readLaidOut(fd, pass, nullptr);
  ::close(fd);
  return read;
}

// The whole text of the file open as `fd`, from its start, held to `check` (when given) as it
// is read; nothing when it cannot be read or the check fails.
std::optional<std::string> readWholeChecked(int fd, const VLPushCheck* check) {
  std::string text;
  off_t at = 0;
  for (;;) {
    const ssize_t got = appendCheckedSlice(fd, at, text, check);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
  }
  if (check && check->end && !check->end()) return std::nullopt;
  return text;
}

// Where a reading finds a list: laid out as written (read so as many times as asked), and, when
// it is not, its whole text.
struct ListSource {
  std::function<ListRead(const Pass& pass)> laidOut;
  std::function<std::optional<std::string>()> wholeText;
};

// The paths and record files a list names more than once. A file named twice has two IVs and no
// way to tell the right one, and a stored name that is another entry's file would give one file
// two tasks: every entry of either is left out. A first reading notes the 16-byte key of each
// entry's path and record file in a filter of a fixed size: a key the filter may have met before
// is a suspect, held by its key. Only when there are suspects does one more reading count them
// exactly. A list of many thousands of entries is never held, nor its keys, and needs no reading
// more than two unless it names something twice (or, rarely, the filter errs on the safe side).
class ListedTwice {
 public:
  // Nothing noted.
  void open() {
    bits_.assign(kBits / 64, 0);
    suspects_.clear();
    twice_.clear();
  }
  // An entry of the first reading.
  void note(const VLFileCryptoTask& task) {
    mark(keyOf('p', taskKey(task.path)));
    mark(keyOf('f', taskKey(task.storedPath())));
  }
  bool anySuspect() const { return !suspects_.empty(); }
  // An entry of the counting reading, made when there are suspects.
  void count(const VLFileCryptoTask& task) {
    for (const Key& key : {keyOf('p', taskKey(task.path)), keyOf('f', taskKey(task.storedPath()))})
      if (const auto it = suspects_.find(key); it != suspects_.end()) ++it->second;
  }
  // The counting reading is over: the suspects met more than once are listed twice.
  void counted() {
    for (const auto& [key, times] : suspects_)
      if (times > 1) twice_.insert(key);
    suspects_.clear();
  }
  // Whether an entry names a path or a file listed more than once.
  bool twice(const VLFileCryptoTask& task) const {
    return !twice_.empty() &&
           (twice_.count(keyOf('p', taskKey(task.path))) || twice_.count(keyOf('f', taskKey(task.storedPath()))));
  }

 private:
  // A key of the path's kind (an entry's path, or its record file) and the path's 16-byte key.
  using Key = std::array<uint8_t, 17>;
  // 4 Mi bits (512 KiB) and four bits a key: at 40,000 keys (20,000 entries) about one list in
  // 400,000 has a suspect that is not listed twice; at 400,000 keys about 5,000 suspects are held.
  static constexpr size_t kBits = size_t{1} << 22;
  static constexpr int kHashes = 4;

  static Key keyOf(char kind, const std::string& path) {
    const vlrecord::PathKey pathKey = vlrecord::pathKey(path);
    Key key{};
    key[0] = static_cast<uint8_t>(kind);
    std::memcpy(key.data() + 1, pathKey.bytes.data(), pathKey.bytes.size());
    return key;
  }
  // The key's bits: four words of its digest, each mixed with its kind.
  static size_t bit(const Key& key, int i) {
    uint32_t word = 0;
    std::memcpy(&word, key.data() + 1 + 4 * i, sizeof word);
    return (word ^ (key[0] * 0x9E3779B1u)) % kBits;
  }
  // Notes a key; one whose bits were all set already is a suspect.
  void mark(const Key& key) {
    bool seen = true;
    for (int i = 0; i < kHashes; ++i) {
      const size_t b = bit(key, i);
      uint64_t& w = bits_[b / 64];
      const uint64_t m = uint64_t{1} << (b % 64);
      if (!(w & m)) seen = false;
      w |= m;
    }
    if (seen) suspects_.emplace(key, 0);
  }

  std::vector<uint64_t> bits_;
  std::map<Key, size_t> suspects_;  // met by the counting reading so many times
  std::set<Key> twice_;
};

// A digest of the entries one reading takes, in their order: two readings of one list give the
// same one.
class EntriesDigest {
 public:
  EntriesDigest() : digest_(platform::Digest::create(platform::DigestAlgorithm::SHA256).toOptional()) {}

  bool add(const VLFileCryptoTask& task) {
    if (!digest_) return false;
    // Each field behind its length (and a field that may be absent behind a mark), so that no
    // two entries give one text.
    unit_.clear();
    auto field = [&](std::string_view bytes) { unit_.append(std::to_string(bytes.size())).append(":").append(bytes); };
    field(task.path);
    field(std::string_view(reinterpret_cast<const char*>(task.iVec.data()), task.iVec.size()));
    field(task.size ? "+" + std::to_string(*task.size) : std::string());
    field(task.stored ? "+" + *task.stored : std::string());
    return digest_->update(platform::asBytes(unit_)).ok();
  }
  std::optional<platform::Bytes> finish() { return digest_ ? digest_->finish().toOptional() : std::nullopt; }

 private:
  std::optional<platform::Digest> digest_;
  std::string unit_;
};

// Whether the list can be read, its entries taken by no one: laid out as written, else whole.
bool readOnce(const ListSource& source, size_t& refused) {
  const Pass pass{[](VLFileCryptoTask&&) { return true; }, &refused};
  const ListRead laidOut = source.laidOut(pass);
  if (laidOut != ListRead::Other) return laidOut == ListRead::Read;
  refused = 0;
  std::optional<std::string> text = source.wholeText();
  pugi::xml_document doc;
  return text && doc.load_buffer_inplace(text->data(), text->size(), kListParse) &&
         eachOfDocument(doc, pass) == ListRead::Read;
}

// Hands each entry the list keeps to `take`, in the list's order, none of them held. A first
// reading notes the keys of every entry's path and record file (and logs and counts the entries
// it refuses); when some may be listed twice, a reading counts them; a last one hands over each
// entry whose path and file were listed once, and logs and counts the others. A list not laid out
// as written is parsed whole once and its document read again. Every reading must take the same
// entries: a list changed between them is not read.
bool readTwice(const ListSource& source, const VLFileCryptoManager::TaskEach& take, size_t& refused) {
  ListedTwice keys;
  EntriesDigest firstTaken;
  keys.open();
  const auto first = [&](VLFileCryptoTask&& task) {
    keys.note(task);
    return firstTaken.add(task);
  };
  refused = 0;
  ListRead read = source.laidOut(Pass{first, &refused});
  std::optional<std::string> text;
  pugi::xml_document doc;
  if (read == ListRead::Other) {
    // What the laid-out reading noted goes: the whole document is read from its start.
    keys.open();
    firstTaken = EntriesDigest();
    refused = 0;
    text = source.wholeText();
    if (!text || !doc.load_buffer_inplace(text->data(), text->size(), kListParse)) return false;
    read = eachOfDocument(doc, Pass{first, &refused});
  }
  if (read != ListRead::Read) return false;
  const auto firstDigest = firstTaken.finish();
  if (!firstDigest) return false;
  // Each reading after the first must take the same entries: a list changed between them is not
  // read.
  const auto readAgain = [&](const std::function<bool(VLFileCryptoTask&&)>& each) {
    EntriesDigest taken;
    const Pass again{[&](VLFileCryptoTask&& task) { return taken.add(task) && each(std::move(task)); }, nullptr};
    const ListRead r = text ? eachOfDocument(doc, again) : source.laidOut(again);
    const auto digest = taken.finish();
    return r == ListRead::Read && digest && *digest == *firstDigest;
  };
  if (keys.anySuspect()) {
    if (!readAgain([&](VLFileCryptoTask&& task) {
          keys.count(task);
          return true;
        }))
      return false;
    keys.counted();
  }
  size_t twice = 0;
  if (!readAgain([&](VLFileCryptoTask&& task) {
        if (!keys.twice(task)) return take(std::move(task));
        VLLOG_ERROR(VLLogTask, "task path listed more than once: %s", task.path.c_str());
        ++twice;
        return true;
      }))
    return false;
  refused += twice;
  return true;
}

ListSource fileSource(const std::string& path) {
  return {[&path](const Pass& pass) { return readLaidOut(path, pass); },
          [&path] { return platform::readWholeFile(path); }};
}

// The list in the file open as `fd`, each reading held to a check `check` makes of its own.
ListSource descriptorSource(int fd, const VLFileCryptoManager::ReadCheck& check) {
  const auto checkOf = [&check]() -> std::optional<VLPushCheck> {
    if (!check) return std::nullopt;
    return check();
  };
  return {[fd, checkOf](const Pass& pass) {
            const auto made = checkOf();
            return readLaidOut(fd, pass, made ? &*made : nullptr);
          },
          [fd, checkOf] {
            const auto made = checkOf();
            return readWholeChecked(fd, made ? &*made : nullptr);
          }};
}

ListSource textSource(const std::string& text) {
  return {[&text](const Pass& pass) {
            LaidOutList list(pass);
            list.take(text, true);
            return readOf(list.state());
          },
          [&text] { return std::optional<std::string>(text); }};
}

// The tasks `read` hands over, gathered; false (and `tasks` untouched) when it fails.
template <typename Read>
bool gather(std::vector<VLFileCryptoTaskPtr>& tasks, size_t* refused, Read&& read) {
  std::vector<VLFileCryptoTaskPtr> taken;
  size_t count = 0;
  const bool ok = read(
      [&](VLFileCryptoTask&& task) {
        taken.push_back(std::make_shared<VLFileCryptoTask>(std::move(task)));
        return true;
      },
      count);
  if (!ok) return false;
  tasks = std::move(taken);
  if (refused) *refused = count;
  return true;
}

}  // namespace

bool VLFileCryptoManager::eachTask(const std::string& xmlPath, const TaskEach& each, size_t* refused) {
  size_t count = 0;
  if (!readTwice(fileSource(xmlPath), each, count)) return false;
  if (refused) *refused = count;
  return true;
}

bool VLFileCryptoManager::eachTask(int fd, const ReadCheck& check, const TaskEach& each, size_t* refused) {
  size_t count = 0;
  if (fd < 0 || !readTwice(descriptorSource(fd, check), each, count)) return false;
  if (refused) *refused = count;
  return true;
}

bool VLFileCryptoManager::loadTasks(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlPath,
                                    size_t* refused) {
  return gather(tasks, refused, [&](const TaskEach& each, size_t& count) {
    return readTwice(fileSource(xmlPath), each, count);
  });
}

bool VLFileCryptoManager::canReadTasks(const std::string& xmlPath) {
  size_t count = 0;
  return readOnce(fileSource(xmlPath), count);
}

bool VLFileCryptoManager::canReadTasks(int fd, const ReadCheck& check) {
  size_t count = 0;
  return fd >= 0 && readOnce(descriptorSource(fd, check), count);
}

bool VLFileCryptoManager::loadTasksFromText(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlText,
                                            size_t* refused) {
  return gather(tasks, refused, [&](const TaskEach& each, size_t& count) {
    return readTwice(textSource(xmlText), each, count);
  });
}

bool VLFileCryptoManager::loadTasks(std::vector<VLFileCryptoTaskPtr>& tasks, const std::string& xmlPath,
                                    const std::vector<std::string>& selectedResource) {
  std::vector<VLFileCryptoTaskPtr> all;
  if (!loadTasks(all, xmlPath)) return false;
  std::vector<std::string> selected;
  selected.reserve(selectedResource.size());
  for (const auto& s : selectedResource) selected.push_back(lower(s));
  std::vector<VLFileCryptoTaskPtr> kept;
  int index = 0;
  for (const auto& task : all) {
    const std::string path = lower(task->path);
    VLLOG_INFO(VLLogTask, "task.path : %s filterArr.count : %ld taskIndex : %d", task->path.c_str(),
               static_cast<long>(selected.size()), index++);
    for (const auto& s : selected) {
      if (s.find(path) != std::string::npos) {
        kept.push_back(task);
        break;
      }
    }
  }
  tasks = std::move(kept);
  return true;
}
