#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace platform {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------
// Digests

TEST(CryptoDigest, KnownAnswers) {
  struct Case {
    DigestAlgorithm alg;
    std::string input;
    std::string expected;
  } cases[] = {
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestAlgorithm::SHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {DigestAlgorithm::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto d = digest(c.alg, asBytes(c.input));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(toHex(*d), c.expected) << c.input;
    EXPECT_EQ(d->size(), digestSize(c.alg));
  }
}

TEST(CryptoDigest, IncrementalAndFileMatchOneShot) {
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  auto whole = sha256(data);
  ASSERT_TRUE(whole);

  auto d = Digest::create(DigestAlgorithm::SHA256);
  ASSERT_TRUE(d);
  for (size_t off = 0; off < data.size(); off += 9973)
    ASSERT_TRUE(d->update(ByteView(data).subspan(off, std::min<size_t>(9973, data.size() - off))));
  auto inc = d->finish();
  ASSERT_TRUE(inc);
  EXPECT_EQ(*inc, *whole);
  EXPECT_FALSE(d->finish()) << "a finished digest can't be finished twice";

  char path[] = "/tmp/tavik_crypto_digest_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // An open file is read whole from its start, its descriptor's offset (here its end, then
  // somewhere inside) left as it was.
  for (const off_t at : {static_cast<off_t>(data.size()), static_cast<off_t>(12345)}) {
    ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
    auto open = digestOpenFile(DigestAlgorithm::SHA256, fd);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(*open, *whole);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), at);
  }
  close(fd);
  EXPECT_FALSE(digestOpenFile(DigestAlgorithm::SHA256, fd)) << "a closed descriptor";
  auto file = digestFile(DigestAlgorithm::SHA256, path);
  unlink(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, *whole);
  EXPECT_FALSE(digestFile(DigestAlgorithm::SHA256, "/nonexistent/tavik/file"));
}

// ---------------------------------------------------------------------------------------
// HMAC (RFC 4231, RFC 2202) and PBKDF2 (RFC 6070 and the SHA-256 equivalents)

TEST(CryptoHmac, KnownAnswers) {
  Bytes key20(20, 0x0b);
  Bytes key131(131, 0xaa);
  struct Case {
    DigestAlgorithm alg;
    Bytes key;
    std::string data;
    std::string expected;
  } cases[] = {
      {DigestAlgorithm::SHA256, key20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {DigestAlgorithm::SHA512, key20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {DigestAlgorithm::SHA256, str("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {DigestAlgorithm::SHA256, key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {DigestAlgorithm::SHA1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {DigestAlgorithm::MD5, str("Jefe"), "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      // Empty key and message are legal.
      {DigestAlgorithm::SHA256, {}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = hmac(c.alg, c.key, asBytes(c.data));
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(toHex(*mac), c.expected) << c.data;
  }
}

TEST(CryptoPbkdf2, KnownAnswers) {
  struct Case {
    DigestAlgorithm alg;
    std::string password, salt;
    uint32_t iterations;
    size_t length;
    std::string expected;
  } cases[] = {
      {DigestAlgorithm::SHA1, "password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {DigestAlgorithm::SHA1, "password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {DigestAlgorithm::SHA1, "password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {DigestAlgorithm::SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {DigestAlgorithm::SHA1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {DigestAlgorithm::SHA256, "password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {DigestAlgorithm::SHA256, "password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2(c.alg, asBytes(c.password), asBytes(c.salt), c.iterations, c.length);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(toHex(*key), c.expected) << c.password << " / " << c.iterations;
  }
  EXPECT_FALSE(pbkdf2(DigestAlgorithm::SHA1, asBytes("p"), asBytes("s"), 0, 20));
  EXPECT_FALSE(pbkdf2(DigestAlgorithm::SHA1, asBytes("p"), asBytes("s"), 1, 0));
}

// ---------------------------------------------------------------------------------------
// AES: FIPS-197 appendix C and SP 800-38A F.1 to F.5

const char* kPlain4 =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kIv = "000102030405060708090a0b0c0d0e0f";
const char* kCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(CryptoAes, Fips197SingleBlock) {
  Bytes pt = hex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key, expected;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    auto ct = aesEncrypt(AesMode::ECB, hex(c.key), {}, pt, AesPadding::None);
    ASSERT_TRUE(ct) << ct.error();
    EXPECT_EQ(toHex(*ct), c.expected);
    auto back = aesDecrypt(AesMode::ECB, hex(c.key), {}, *ct, AesPadding::None);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pt);
  }
}

TEST(CryptoAes, Sp800_38aVectors) {
  struct Case {
    AesMode mode;
    const char* key;
    const char* iv;
    std::string expected;
  } cases[] = {
      {AesMode::ECB, kKey128, "",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {AesMode::ECB, kKey256, "",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {AesMode::CBC, kKey128, kIv,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {AesMode::CBC, kKey192, kIv,
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {AesMode::CBC, kKey256, kIv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {AesMode::CFB128, kKey128, kIv,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {AesMode::CFB128, kKey256, kIv,
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407bdf10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
      {AesMode::CTR, kKey128, kCounter,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {AesMode::CTR, kKey256, kCounter,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  Bytes pt = hex(kPlain4);
  for (const auto& c : cases) {
    auto ct = aesEncrypt(c.mode, hex(c.key), hex(c.iv), pt, AesPadding::None);
    ASSERT_TRUE(ct) << ct.error();
    EXPECT_EQ(toHex(*ct), c.expected) << static_cast<int>(c.mode) << " " << c.key;
    auto back = aesDecrypt(c.mode, hex(c.key), hex(c.iv), *ct, AesPadding::None);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, pt);
  }
}

TEST(CryptoAes, StreamModesHandlePartialBlocks) {
  Bytes pt = hex(kPlain4);
  pt.resize(37);
  for (AesMode mode : {AesMode::CTR, AesMode::CFB128}) {
    auto ct = aesEncrypt(mode, hex(kKey128), hex(kIv), pt);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), 37u) << "stream modes never pad";
    auto back = aesDecrypt(mode, hex(kKey128), hex(kIv), *ct);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pt);
  }
}

TEST(CryptoAes, Pkcs7PaddingEdges) {
  Bytes key = hex(kKey128), iv = hex(kIv);
  for (AesMode mode : {AesMode::CBC, AesMode::ECB}) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 32u}) {
      Bytes pt(len, 0x5a);
      auto ct = aesEncrypt(mode, key, iv, pt);
      ASSERT_TRUE(ct) << len;
      EXPECT_EQ(ct->size(), (len / 16 + 1) * 16) << "PKCS7 always adds 1 to 16 bytes, len " << len;
      auto back = aesDecrypt(mode, key, iv, *ct);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, pt);
    }
  }
  // An empty message encrypts to one full block of padding (value 16).
  auto ct = aesEncrypt(AesMode::CBC, key, iv, {});
  ASSERT_TRUE(ct);
  auto raw = aesDecrypt(AesMode::CBC, key, iv, *ct, AesPadding::None);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, Bytes(16, 16));
}

TEST(CryptoAes, RejectsBadInput) {
  Bytes key = hex(kKey128), iv = hex(kIv);
  // Blocks whose last byte is not valid padding: 0, 17, and 2 with a wrong second-last byte.
  for (Bytes last : {Bytes(16, 0), Bytes(16, 17), [] {
         Bytes b(16, 0);
         b[15] = 2;
         b[14] = 3;
         return b;
       }()}) {
    auto ct = aesEncrypt(AesMode::CBC, key, iv, last, AesPadding::None);
    ASSERT_TRUE(ct);
    EXPECT_FALSE(aesDecrypt(AesMode::CBC, key, iv, *ct)) << "bad padding must fail";
  }
  EXPECT_FALSE(aesDecrypt(AesMode::CBC, key, iv, Bytes(17, 1))) << "not a block multiple";
  EXPECT_FALSE(aesDecrypt(AesMode::CBC, key, iv, Bytes{})) << "padded ciphertext can't be empty";
  EXPECT_FALSE(aesEncrypt(AesMode::CBC, key, iv, Bytes(15, 1), AesPadding::None));
  EXPECT_FALSE(aesEncrypt(AesMode::CBC, Bytes(15, 1), iv, Bytes(16, 1))) << "bad key length";
  EXPECT_FALSE(aesEncrypt(AesMode::CBC, key, Bytes(8, 1), Bytes(16, 1))) << "bad IV length";
  EXPECT_FALSE(aesEncrypt(AesMode::CTR, key, Bytes{}, Bytes(16, 1)));
}

TEST(CryptoAes, CryptAdvancesIvSoChainsContinue) {
  Bytes key = hex(kKey128), pt = hex(kPlain4);
  for (AesMode mode : {AesMode::CBC, AesMode::CTR, AesMode::CFB128}) {
    Bytes iv = mode == AesMode::CTR ? hex(kCounter) : hex(kIv);
    auto whole = aesEncrypt(mode, key, iv, pt, AesPadding::None);
    ASSERT_TRUE(whole);
    Bytes chained;
    for (size_t off = 0; off < pt.size(); off += 32) {
      auto part = aesCrypt(mode, CipherDirection::Encrypt, key, iv, ByteView(pt).subspan(off, 32));
      ASSERT_TRUE(part) << part.error();
      chained.insert(chained.end(), part->begin(), part->end());
    }
    EXPECT_EQ(chained, *whole) << static_cast<int>(mode);
    if (mode == AesMode::CBC) {
      EXPECT_EQ(Bytes(whole->end() - 16, whole->end()), iv) << "CBC IV is the last block";
    }
  }
}

TEST(CryptoAes, StreamingMatchesOneShot) {
  Bytes key = hex(kKey256), iv = hex(kIv);
  Bytes pt(100003);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i * 31 + 1);
  for (auto [mode, padding] : {std::pair{AesMode::CBC, AesPadding::PKCS7}, std::pair{AesMode::CTR, AesPadding::None},
                               std::pair{AesMode::CFB128, AesPadding::None}}) {
    auto whole = aesEncrypt(mode, key, iv, pt, padding);
    ASSERT_TRUE(whole);
    auto enc = AesStream::create(mode, CipherDirection::Encrypt, key, iv, padding);
    ASSERT_TRUE(enc) << enc.error();
    Bytes out;
    for (size_t off = 0; off < pt.size(); off += 4099)
      ASSERT_TRUE(enc->update(ByteView(pt).subspan(off, std::min<size_t>(4099, pt.size() - off)), out));
    ASSERT_TRUE(enc->finish(out));
    EXPECT_EQ(out, *whole);
    EXPECT_FALSE(enc->finish(out)) << "finishing twice fails";

    auto dec = AesStream::create(mode, CipherDirection::Decrypt, key, iv, padding);
    ASSERT_TRUE(dec);
    Bytes back;
    for (size_t off = 0; off < out.size(); off += 65536)
      ASSERT_TRUE(dec->update(ByteView(out).subspan(off, std::min<size_t>(65536, out.size() - off)), back));
    ASSERT_TRUE(dec->finish(back));
    EXPECT_EQ(back, pt);
  }
  // A truncated padded stream fails at the end.
  auto enc = aesEncrypt(AesMode::CBC, key, iv, pt);
  auto dec = AesStream::create(AesMode::CBC, CipherDirection::Decrypt, key, iv, AesPadding::PKCS7);
  ASSERT_TRUE(enc && dec);
  Bytes back;
  ASSERT_TRUE(dec->update(ByteView(*enc).first(enc->size() - 5), back));
  EXPECT_FALSE(dec->finish(back));
}

// ---------------------------------------------------------------------------------------
// RSA

class CryptoRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = RsaKey::generate(2048);
    ASSERT_TRUE(k) << k.error();
    key_ = new RsaKey(*k);
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static const RsaKey& key() { return *key_; }
  static RsaKey publicKey() {
    auto pem = key().publicPem();
    EXPECT_TRUE(pem);
    auto pub = RsaKey::publicFromPem(*pem);
    EXPECT_TRUE(pub) << pub.error();
    return *pub;
  }
  static RsaKey* key_;
};
RsaKey* CryptoRsa::key_ = nullptr;

TEST_F(CryptoRsa, GeneratedKeyShape) {
  EXPECT_TRUE(key().isPrivate());
  EXPECT_EQ(key().bits(), 2048u);
  EXPECT_EQ(key().size(), 256u);
  auto pub = publicKey();
  EXPECT_FALSE(pub.isPrivate());
  EXPECT_FALSE(pub.privatePem()) << "a public key has no private PEM";
  EXPECT_NE(key().publicPem()->find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  EXPECT_NE(key().privatePem()->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST_F(CryptoRsa, SignVerifySha1RoundTrip) {
  Bytes msg = str("challenge token");
  auto sig = rsaSign(key(), msg);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->size(), 256u);
  auto pub = publicKey();
  EXPECT_TRUE(rsaVerify(pub, msg, *sig));
  EXPECT_FALSE(rsaVerify(pub, str("challenge tokem"), *sig));
  Bytes bad = *sig;
  bad[100] ^= 1;
  EXPECT_FALSE(rsaVerify(pub, msg, bad));
  EXPECT_FALSE(rsaVerify(pub, msg, *sig, DigestAlgorithm::SHA256)) << "digest type is part of the signature";

  // Signing a given digest gives the same (deterministic) signature as signing the message.
  auto d = sha1(msg);
  auto sig2 = rsaSignDigest(key(), *d);
  ASSERT_TRUE(sig2);
  EXPECT_EQ(*sig2, *sig);
  EXPECT_TRUE(rsaVerifyDigest(pub, *d, *sig));
  EXPECT_FALSE(rsaSignDigest(key(), Bytes(19, 1))) << "SHA-1 digest must be 20 bytes";
  EXPECT_FALSE(rsaSign(pub, msg)) << "a public key can't sign";

  auto sig256 = rsaSign(key(), msg, DigestAlgorithm::SHA256);
  ASSERT_TRUE(sig256);
  EXPECT_TRUE(rsaVerify(pub, msg, *sig256, DigestAlgorithm::SHA256));
}

TEST_F(CryptoRsa, VerifyRecoverReturnsSignedBlock) {
  auto pub = publicKey();
  // A signature of a digest recovers to its SHA-1 DigestInfo followed by the digest.
  Bytes token(20);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i);
  auto sig = rsaSignDigest(key(), token);
  ASSERT_TRUE(sig);
  auto rec = rsaVerifyRecover(pub, *sig);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(toHex(*rec), "3021300906052b0e03021a05000414" + toHex(token));

  // Raw type-1 operation on arbitrary bytes and its inverse.
  Bytes data(52, 0xc3);
  auto raw = rsaPrivateEncryptRaw(key(), data);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->size(), 256u);
  auto back = rsaVerifyRecover(pub, *raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_FALSE(rsaPrivateEncryptRaw(key(), Bytes(246, 1))) << "at most size - 11 bytes";

  Bytes bad = *raw;
  bad[0] ^= 0x40;
  EXPECT_FALSE(rsaVerifyRecover(pub, bad));
}

TEST_F(CryptoRsa, EncryptDecryptRoundTrips) {
  auto pub = publicKey();
  Bytes msg = str("sixteen byte key");
  for (RsaPadding p : {RsaPadding::PKCS1, RsaPadding::OAEP_SHA1, RsaPadding::OAEP_SHA256}) {
    auto ct = rsaEncrypt(pub, msg, p);
    ASSERT_TRUE(ct) << ct.error();
    EXPECT_EQ(ct->size(), 256u);
    auto pt = rsaDecrypt(key(), *ct, p);
    ASSERT_TRUE(pt) << pt.error();
    EXPECT_EQ(*pt, msg);
  }
  auto ct = rsaEncrypt(pub, msg, RsaPadding::OAEP_SHA1);
  Bytes bad = *ct;
  bad[200] ^= 1;
  EXPECT_FALSE(rsaDecrypt(key(), bad, RsaPadding::OAEP_SHA1));
  EXPECT_FALSE(rsaDecrypt(key(), *ct, RsaPadding::OAEP_SHA256)) << "OAEP digest mismatch";
  EXPECT_FALSE(rsaDecrypt(pub, *ct)) << "a public key can't decrypt";
  EXPECT_FALSE(rsaEncrypt(pub, Bytes(215, 1), RsaPadding::OAEP_SHA1)) << "too long for OAEP-SHA1 with 2048 bits";
}

TEST_F(CryptoRsa, PemAndComponentLoading) {
  auto priv = key().privatePem();
  ASSERT_TRUE(priv);
  auto again = RsaKey::privateFromPem(*priv);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->isPrivate());
  // A key loaded back signs like the original.
  EXPECT_EQ(*rsaSign(*again, str("x")), *rsaSign(key(), str("x")));

  // The public half of a private PEM, and PKCS#1 "RSA PUBLIC KEY" text.
  auto halfFromPrivate = RsaKey::publicFromPem(*priv);
  ASSERT_TRUE(halfFromPrivate);
  EXPECT_FALSE(halfFromPrivate->isPrivate());
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key().native(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                         "type-specific", nullptr);
  ASSERT_NE(ectx, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(OSSL_ENCODER_to_data(ectx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ectx);
  std::string pkcs1(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  ASSERT_NE(pkcs1.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  auto fromPkcs1 = RsaKey::publicFromPem(pkcs1);
  ASSERT_TRUE(fromPkcs1) << fromPkcs1.error();
  EXPECT_TRUE(rsaVerify(*fromPkcs1, str("x"), *rsaSign(key(), str("x"))));

  EXPECT_FALSE(RsaKey::privateFromPem(*key().publicPem())) << "a public PEM is no private key";

  // Encrypted PKCS#8: needs the right passphrase, and never prompts for one.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key().native(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("pass phrase")),
            1);
  char* encData = nullptr;
  long encLen = BIO_get_mem_data(bio, &encData);
  std::string encrypted(encData, static_cast<size_t>(encLen));
  BIO_free(bio);
  EXPECT_FALSE(RsaKey::privateFromPem(encrypted));
  EXPECT_FALSE(RsaKey::privateFromPem(encrypted, "wrong"));
  auto decrypted = RsaKey::privateFromPem(encrypted, "pass phrase");
  ASSERT_TRUE(decrypted) << decrypted.error();
  EXPECT_EQ(*decrypted->publicPem(), *key().publicPem());
  EXPECT_FALSE(RsaKey::publicFromPem("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(RsaKey::publicFromPem(""));

  // Files.
  char path[] = "/tmp/tavik_crypto_key_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, priv->data(), priv->size()), static_cast<ssize_t>(priv->size()));
  close(fd);
  auto fromFile = RsaKey::privateFromPemFile(path);
  auto pubFromFile = RsaKey::publicFromPemFile(path);
  unlink(path);
  ASSERT_TRUE(fromFile) << fromFile.error();
  ASSERT_TRUE(pubFromFile) << pubFromFile.error();
  EXPECT_FALSE(RsaKey::privateFromPemFile("/nonexistent/tavik/key.pem"));

  // Components n, e, d (no primes): signatures still verify against the full key.
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key().native(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key().native(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key().native(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
  auto bin = [](const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
  };
  Bytes nb = bin(n), eb = bin(e), db = bin(d);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  EXPECT_EQ(eb, hex("010001"));
  auto comp = RsaKey::fromComponents(nb, eb, db);
  ASSERT_TRUE(comp) << comp.error();
  EXPECT_TRUE(comp->isPrivate());
  auto compSig = rsaSign(*comp, str("y"));
  ASSERT_TRUE(compSig) << compSig.error();
  EXPECT_TRUE(rsaVerify(publicKey(), str("y"), *compSig));
  auto ct = rsaEncrypt(publicKey(), str("k"), RsaPadding::OAEP_SHA1);
  auto pt = rsaDecrypt(*comp, *ct, RsaPadding::OAEP_SHA1);
  ASSERT_TRUE(pt) << pt.error();
  EXPECT_EQ(*pt, str("k"));
  auto compPub = RsaKey::fromComponents(nb, eb);
  ASSERT_TRUE(compPub);
  EXPECT_FALSE(compPub->isPrivate());
  EXPECT_TRUE(rsaVerify(*compPub, str("y"), *compSig));
  EXPECT_FALSE(RsaKey::fromComponents({}, eb));
}

// ---------------------------------------------------------------------------------------
// Random

TEST(CryptoRandom, FillsAndReportsSourceFailure) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(randomBytes(size_t{0}));

  setRandomSourceForTesting([](uint8_t*, size_t) { return false; });
  uint8_t buf[16] = {};
  EXPECT_FALSE(randomBytes(buf, sizeof buf));
  EXPECT_FALSE(randomBytes(16));
  setRandomSourceForTesting({});
  EXPECT_TRUE(randomBytes(buf, sizeof buf));
}

TEST(CryptoHelpers, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals(str("abc"), str("abc")));
  EXPECT_FALSE(constantTimeEquals(str("abc"), str("abd")));
  EXPECT_FALSE(constantTimeEquals(str("abc"), str("ab")));
  EXPECT_TRUE(constantTimeEquals({}, {}));
}

TEST(CryptoHelpers, Base64) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
    auto d = base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(bytesToString(*d), c.plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zg=a", "====", "Zm9*"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(CryptoHelpers, HexEncode) {
  EXPECT_EQ(hexEncode({}), "");
  EXPECT_EQ(hexEncode(hex("00017fab10ff")), "00017fab10ff");
  EXPECT_EQ(hexEncode(hex("00017fab10ff"), /*uppercase=*/true), "00017FAB10FF");
  auto d = hexDecode("00017fAB10Ff");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, hex("00017fab10ff"));
  EXPECT_TRUE(hexDecode("") && hexDecode("")->empty());
  for (const char* bad : {"0", "abc", "0g", " 00", "00 "}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

}  // namespace
}  // namespace platform
