// The record's password keys and crypto task lists as the engine uses them.
//
// Password keys in [headerinfo]: "pwdsalt_iv" (16 random bytes, hex), "pwdsalt" (hex of
// AES-256-CBC/PKCS#7 under the salt key of "#" + base64(32-byte salt) + "#"), "password"
// (base64 of HMAC-SHA256 keyed by the password over the salt). The check reads only what it
// expects: IV exactly 16 bytes, whole blocks, valid padding, the salt text in its exact form,
// and compares the digests in constant time; anything else is a wrong password.
#include "backup/engine/EngineRecordAccess.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

#include "backup/records/VLIniDictionary.h"
#include "platform/crypto.h"
#include "platform/user_defaults.h"

namespace enginerecord {

namespace {

constexpr const char* kHeader = "headerinfo";

std::vector<uint8_t> keyFromSetting(const char* name, size_t size, uint8_t seed) {
  auto text = platform::UserDefaults::standardUserDefaults().stringForKey(name);
  if (text) {
    auto b = platform::hexDecode(*text);
    if (b && b->size() == size) return *b;
  }
  // Default: a fixed key made at run time from a seed (records cannot move between builds
  // with another default; the setting overrides it).
  std::vector<uint8_t> k(size);
  for (size_t i = 0; i < size; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 17 + (i >> 2) * 7);
  if (seed == 0) std::fill(k.begin(), k.end(), 0);
  return k;
}

std::vector<uint8_t> saltKey() { return keyFromSetting("backupSaltKey", 32, 0x5b); }

std::optional<std::vector<uint8_t>> cbc(bool encrypt, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                        const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  std::vector<uint8_t> out(in.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;  // PKCS#7 padding checked on decrypt
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::vector<uint8_t> fileKeyOf(const std::string& password) {
  const std::string bytes = password.substr(0, password.find('\0'));
  auto d = platform::sha256(platform::asBytes(bytes));
  return d ? std::vector<uint8_t>(d->begin(), d->begin() + 16) : std::vector<uint8_t>();
}

std::optional<std::string> digestText(const std::string& password, const std::vector<uint8_t>& salt) {
  const std::string bytes = password.substr(0, password.find('\0'));
  auto mac = platform::hmacSha256(platform::asBytes(bytes), platform::ByteView(salt.data(), salt.size()));
  if (!mac) return std::nullopt;
  return platform::base64Encode(platform::ByteView(mac->data(), mac->size()));
}

}  // namespace

std::vector<uint8_t> fixedFileKey() { return keyFromSetting("backupFileKey", 16, 0); }

std::optional<std::vector<uint8_t>> applyPassword(const std::string& iniPath, const std::string& password) {
  if (password.empty()) return std::nullopt;
  auto ini = VLIniDictionary::initWithIni(iniPath);
  if (!ini) ini = std::make_unique<VLIniDictionary>();
  std::vector<uint8_t> salt(32), iv(16);
  if (!platform::randomBytes(salt.data(), salt.size()).ok() || !platform::randomBytes(iv.data(), iv.size()).ok())
    return std::nullopt;
  const std::string text = "#" + platform::base64Encode(platform::ByteView(salt.data(), salt.size())) + "#";
  auto enc = cbc(true, saltKey(), iv, std::vector<uint8_t>(text.begin(), text.end()));
  auto digest = digestText(password, salt);
  OPENSSL_cleanse(salt.data(), salt.size());
  if (!enc || !digest) return std::nullopt;
  ini->setValue(platform::hexEncode(platform::ByteView(iv.data(), iv.size())), "pwdsalt_iv", kHeader);
  ini->setValue(platform::hexEncode(platform::ByteView(enc->data(), enc->size())), "pwdsalt", kHeader);
  ini->setValue(*digest, "password", kHeader);
  if (!ini->saveAs(iniPath)) return std::nullopt;
  return fileKeyOf(password);
}

std::optional<std::vector<uint8_t>> validatePassword(const std::string& iniPath, const std::string& password) {
  auto ini = VLIniDictionary::initWithIni(iniPath);
  if (!ini || password.empty()) return std::nullopt;
  const auto ivText = ini->valueForKey("pwdsalt_iv", kHeader);
  const auto saltText = ini->valueForKey("pwdsalt", kHeader);
  const auto stored = ini->valueForKey("password", kHeader);
  if (!ivText || !saltText || !stored) return std::nullopt;
  auto iv = platform::hexDecode(*ivText);
  auto enc = platform::hexDecode(*saltText);
  // The system writes exactly 48 bytes; a little room, never an unbounded buffer.
  if (!iv || iv->size() != 16 || !enc || enc->empty() || enc->size() % 16 != 0 || enc->size() > 256)
    return std::nullopt;
  auto plain = cbc(false, saltKey(), *iv, *enc);
  if (!plain || plain->size() < 3 || plain->front() != '#' || plain->back() != '#') return std::nullopt;
  const std::string b64(plain->begin() + 1, plain->end() - 1);
  auto salt = platform::base64Decode(b64);
  if (!salt || salt->size() != 32) return std::nullopt;
  std::vector<uint8_t> saltBytes(salt->begin(), salt->end());
  auto digest = digestText(password, saltBytes);
  if (!digest || digest->size() != stored->size() || CRYPTO_memcmp(digest->data(), stored->data(), digest->size()) != 0)
    return std::nullopt;
  return fileKeyOf(password);
}

bool saveTasks(const std::vector<Task>& tasks, const std::string& xmlPath) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child("Multimedia");
  if (xmlPath.find("wechat.xml") != std::string::npos) root.append_attribute("version") = "2";
  for (const auto& t : tasks) {
    auto f = root.append_child("File");
    std::string p = t.path;
    std::replace(p.begin(), p.end(), '/', '\\');
    f.append_child("Path").text() = p.c_str();
    f.append_child("Iv").text() = platform::hexEncode(platform::ByteView(t.iv.data(), t.iv.size())).c_str();
  }
  const std::string tmp = xmlPath + ".tmp";
  if (!doc.save_file(tmp.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, xmlPath, ec);
  return !ec;
}

std::optional<std::vector<Task>> loadTasks(const std::string& xmlPath) {
  pugi::xml_document doc;
  if (!doc.load_file(xmlPath.c_str())) return std::nullopt;
  std::vector<Task> out;
  for (auto node : doc.select_nodes("//Multimedia/File")) {
    auto f = node.node();
    auto path = f.first_child();
    auto iv = path.next_sibling();
    if (std::string(path.name()) != "Path" || std::string(iv.name()) != "Iv" || iv.next_sibling()) continue;
    std::string p = path.text().get();
    std::replace(p.begin(), p.end(), '\\', '/');
    auto b = platform::hexDecode(iv.text().get());
    out.push_back({p, b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>()});
  }
  return out;
}

}  // namespace enginerecord
