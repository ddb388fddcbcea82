// Session security: primitives, handshake steps, check value, payload and stream ciphers, the
// verify-code proof, with known answers computed independently of this code.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/SecAuth.h"
#include "protocol/security/SecPrimitives.h"
#include "protocol/security/VerifyCode.h"
#include "support/TestKeys.h"

namespace {

std::vector<uint8_t> fromHex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2 + 1);
  secprim::hex_to_bytes(h.data(), static_cast<int>(h.size()), out.data(), static_cast<int>(out.size()));
  out.pop_back();
  return out;
}

std::string hexOf(const uint8_t* p, size_t n) { return secprim::toLowerHex(p, n); }

// Keys that follow from token bytes 0..31 and labels "A"*32 / "B"*32.
constexpr const char* kPcKey = "1628fbd7458811b42e4ff17d7f3dd1c8aee5705c7ca8a0ae67c4e8393b5708e1";
constexpr const char* kAesKey = "1506b3aede5dcd1bcb9fa9b1206fe2bea03c4022b61d39b8381fb063c976e13c";

void keyContextWithKnownToken(ProtoAuth& ctx) {
  for (int i = 0; i < 16; ++i) ctx.m_token1[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) ctx.m_token2[i] = static_cast<uint8_t>(16 + i);
  ctx.setTokenProved(true);
  const std::string confirm = "REQ AUTHENTICCONFIRM";
  ASSERT_EQ(SecAuth::sharedInstance().getPCResponse2Data(&ctx, reinterpret_cast<const uint8_t*>(confirm.data()),
                                                         static_cast<int32_t>(confirm.size())),
            0);
}

class ProtocolSecurity : public ::testing::Test {
 protected:
  void SetUp() override { testkeys::install(); }
};

TEST(ProtocolSecPrimitives, HexConversionEdges) {
  uint8_t bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  char out[70];
  std::memset(out, 'x', sizeof out);
  secprim::bytes_to_hex(bytes, 32, out, 64);
  EXPECT_EQ(out[64], '\0');
  EXPECT_EQ(std::string(out, 4), "A0A1");
  std::memset(out, 'x', sizeof out);
  secprim::bytes_to_hex(bytes, 32, out, 63);  // 31 whole bytes fit
  EXPECT_EQ(std::strlen(out), 62u);

  uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  secprim::hex_to_bytes("0a0A0g", 6, b, 4);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[1], 10);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);  // terminator, where there is room for it
}

// A buffer exactly as large as the bytes it takes: every byte is written and nothing after
// it (a heap buffer of that size, so the sanitizer sees a write past it; the byte after a
// larger buffer's slice stays as it was).
TEST(ProtocolSecPrimitives, HexReaderWritesNothingPastAnExactBuffer) {
  const std::string hex = "00ff7E80a1";
  auto exact = std::make_unique<uint8_t[]>(hex.size() / 2);
  secprim::hex_to_bytes(hex.data(), static_cast<int>(hex.size()), exact.get(), static_cast<int>(hex.size() / 2));
  EXPECT_EQ(secprim::toLowerHex(exact.get(), hex.size() / 2), "00ff7e80a1");

  uint8_t slice[6];
  std::memset(slice, 0xEE, sizeof slice);
  secprim::hex_to_bytes(hex.data(), static_cast<int>(hex.size()), slice, 5);
  EXPECT_EQ(secprim::toLowerHex(slice, 5), "00ff7e80a1");
  EXPECT_EQ(slice[5], 0xEE);
}

// Small draws come from a per-thread reserve drawn ahead: no bytes may be handed out twice,
// not to two callers of one thread, not across threads, and not to a forked child and its
// parent (each holds a copy of the reserve).
TEST(ProtocolSecPrimitives, RandomBytesAreNeverHandedOutTwice) {
  std::vector<std::string> draws;
  auto draw = [](int n) {
    std::string b(static_cast<size_t>(n), '\0');
    EXPECT_EQ(secprim::rand_bytes(reinterpret_cast<uint8_t*>(b.data()), n), 1);
    return b;
  };
  for (int i = 0; i < 200; ++i) draws.push_back(draw(i % 3 == 0 ? 32 : 16));  // past several refills
  std::string other;
  std::thread([&] { other = draw(16); }).join();
  draws.push_back(other);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string b = draw(16);
    const ssize_t w = ::write(pipeFds[1], b.data(), b.size());
    ::_exit(w == 16 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  std::string fromChild(16, '\0');
  ASSERT_EQ(::read(pipeFds[0], fromChild.data(), 16), 16);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  draws.push_back(fromChild);
  draws.push_back(draw(16));  // the parent's next draw

  for (size_t i = 0; i < draws.size(); ++i)
    for (size_t j = i + 1; j < draws.size(); ++j)
      EXPECT_NE(draws[i].substr(0, 16), draws[j].substr(0, 16)) << i << " and " << j;
}

TEST_F(ProtocolSecurity, FreshContextIsAllZero) {
  ProtoAuth ctx;
  ctx.m_pc_seqID = 9;
  ctx.m_reserved_c[5] = 1;
  SecAuth::sharedInstance().authReset(&ctx);
  const uint8_t zero[33] = {};
  EXPECT_EQ(std::memcmp(ctx.m_reserved_c, zero, 33), 0);
  EXPECT_EQ(std::memcmp(ctx.m_pc_key, zero, 33), 0);
  EXPECT_EQ(ctx.m_pc_seqID.load(), 0);
  EXPECT_EQ(ctx.m_index, 0u);
}

// The context trace shows the three counters, each under its own name, and no key byte.
TEST_F(ProtocolSecurity, ContextTraceShowsCountersOnly) {
  ProtoAuth ctx;
  ctx.m_phone_seqID = 11;
  ctx.m_pc_seqID = 22;
  ctx.m_index = 33;
  std::memset(ctx.m_pc_key, 0xAB, 32);
  std::memset(ctx.m_aes_key, 0xAB, 32);
  std::memset(ctx.m_token1, 0xAB, 16);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  SecAuth::dumpProtoAuth(&ctx, out);
  SecAuth::dumpProtoAuth(nullptr, out);  // nothing for no context
  std::rewind(out);
  std::string text;
  for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(out);
  EXPECT_EQ(text,
            "==============ProtoAuth Info Start================\n"
            "ken and rand0 info :\n"
            "token1 and token2 info :\n"
            "Seq info :\n"
            "[m_phone_seqID=>11]\n"
            "[m_pc_seqID=>22]\n"
            "[m_index=>33]\n"
            "==============ProtoAuth Info End================\n");
}

TEST_F(ProtocolSecurity, Step1WritesRequestTextAndRefusesSmallBuffer) {
  ProtoAuth ctx;
  uint8_t buf[260];
  int32_t len = -1;
  EXPECT_EQ(SecAuth::sharedInstance().getPCRequest1Data(&ctx, buf, &len, 260), 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "REQ AUTHENTICREQUSET");
  EXPECT_EQ(SecAuth::sharedInstance().getPCRequest1Data(&ctx, buf, &len, 20), 0);
  EXPECT_EQ(SecAuth::sharedInstance().getPCRequest1Data(&ctx, buf, &len, 19), -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(SecAuth::sharedInstance().getPCRequest1Data(nullptr, buf, &len, 260), -1);
}

// Full handshake: computer steps against the phone-side steps, in both hex cases.
TEST_F(ProtocolSecurity, HandshakeBothEndsDeriveTheSameKeys) {
  for (bool lower : {false, true}) {
    ProtoAuth pc, phone;
    std::string answer1;
    ASSERT_EQ(SecAuth::answerRequest1(&phone, *testkeys::fixed()->publicOnly(), "REQ AUTHENTICREQUSET", &answer1), 0);
    ASSERT_EQ(answer1.size(), 20u + 512u);
    if (lower)
      for (size_t i = 20; i < answer1.size(); ++i) answer1[i] = static_cast<char>(std::tolower(answer1[i]));
    uint8_t out[260] = {};
    int32_t len = 0;
    ASSERT_EQ(SecAuth::sharedInstance().getPCRequest2Data(&pc, reinterpret_cast<const uint8_t*>(answer1.data()),
                                                          static_cast<int32_t>(answer1.size()), out, &len, 260),
              0);
    ASSERT_EQ(len, 116);
    const std::string req2(reinterpret_cast<char*>(out), 116);
    EXPECT_EQ(req2.substr(0, 20), "REQ AUTHENTICPCIDENT");
    for (size_t i = 20; i < 116; ++i) EXPECT_TRUE(std::isdigit(req2[i]) || (req2[i] >= 'A' && req2[i] <= 'F'));
    EXPECT_EQ(std::memcmp(pc.m_token1, phone.m_token1, 16), 0);

    // The 64 digits are AES-128-CBC(token1, IV, token2 || 16 x 0x10), computed here with EVP directly.
    const auto iv = fromHex(req2.substr(84, 32));
    uint8_t plain[32];
    std::memcpy(plain, phone.m_token2, 16);
    std::memset(plain + 16, 16, 16);
    uint8_t expect[48];
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, phone.m_token1, iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, expect, &n1, plain, 32);
    EVP_EncryptFinal_ex(c, expect + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(req2.substr(20, 64), secprim::toUpperHex(expect, 32));

    ASSERT_EQ(SecAuth::checkRequest2(&phone, req2), 0);
    ASSERT_EQ(SecAuth::deriveSessionKeys(&phone, *testkeys::fixed()), 0);
    pc.m_pc_seqID = 7;
    const std::string confirm = "REQ AUTHENTICCONFIRM and more";
    ASSERT_EQ(SecAuth::sharedInstance().getPCResponse2Data(&pc, reinterpret_cast<const uint8_t*>(confirm.data()),
                                                           static_cast<int32_t>(confirm.size())),
              0);
    EXPECT_EQ(pc.m_pc_seqID.load(), 0);
    EXPECT_EQ(std::memcmp(pc.m_pc_key, phone.m_pc_key, 32), 0);
    EXPECT_EQ(std::memcmp(pc.m_aes_key, phone.m_aes_key, 32), 0);
  }
}

TEST_F(ProtocolSecurity, HandshakeRejectsBadInput) {
  ProtoAuth pc, phone;
  std::string answer1;
  ASSERT_EQ(SecAuth::answerRequest1(&phone, *testkeys::fixed(), "REQ AUTHENTICREQUSET", &answer1), 0);
  uint8_t out[260];
  int32_t len = 99;
  auto step2 = [&](const std::string& a) {
    len = 99;
    return SecAuth::sharedInstance().getPCRequest2Data(&pc, reinterpret_cast<const uint8_t*>(a.data()),
                                                       static_cast<int32_t>(a.size()), out, &len, 260);
  };
  EXPECT_EQ(step2("REQ AUTH"), -1);                       // short answer
  EXPECT_EQ(len, 0);
  EXPECT_EQ(step2(answer1.substr(0, 300)), -1);           // fewer than 512 digits: no over-read
  EXPECT_EQ(step2("REQ AUTHENTICEXABORT" + answer1.substr(20)), -1);
  // Two digits changed for other digits (a letter that is no digit reads as 0, which may be the
  // digit it replaced).
  std::string garbled = answer1;
  garbled[100] = garbled[100] == '0' ? '1' : '0';
  garbled[101] = garbled[101] == '0' ? '1' : '0';
  EXPECT_EQ(step2(garbled), -1);                          // RSA-OAEP fails
  EXPECT_EQ(len, 0);
  // A token of the wrong size is refused.
  {
    uint8_t token[31] = {};
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(testkeys::fixed()->publicKey.get(), nullptr);
    EVP_PKEY_encrypt_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha1());
    uint8_t cipher[256];
    size_t n = sizeof cipher;
    ASSERT_EQ(EVP_PKEY_encrypt(pctx, cipher, &n, token, sizeof token), 1);
    EVP_PKEY_CTX_free(pctx);
    EXPECT_EQ(step2("REQ AUTHENTICRES1000" + secprim::toUpperHex(cipher, 256)), -1);
  }
  EXPECT_EQ(step2(answer1), 0);
  const std::string bad = "REQ AUTHENTICEXABORT";
  EXPECT_EQ(SecAuth::sharedInstance().getPCResponse2Data(&pc, reinterpret_cast<const uint8_t*>(bad.data()), 20), -1);
  EXPECT_FALSE(pc.keyed());
  // The phone refuses a proof made with another token.
  ProtoAuth other;
  std::string otherAnswer;
  ASSERT_EQ(SecAuth::answerRequest1(&other, *testkeys::fixed(), "REQ AUTHENTICREQUSET", &otherAnswer), 0);
  EXPECT_EQ(SecAuth::checkRequest2(&other, std::string(reinterpret_cast<char*>(out), 116)), -1);
  EXPECT_EQ(SecAuth::checkRequest2(&phone, std::string(reinterpret_cast<char*>(out), 100)), -1);
}

// The phone's confirmation keys the session only after this side has read the phone's token and
// sent its proof: a confirmation that follows an unreadable step-one answer (the empty proof), or
// comes with no handshake at all, would key the session from a token anyone can guess.
TEST_F(ProtocolSecurity, AConfirmationWithoutAProofKeysNothing) {
  const std::string confirm = "REQ AUTHENTICCONFIRM";
  const auto confirmOn = [&](ProtoAuth& ctx) {
    return SecAuth::sharedInstance().getPCResponse2Data(&ctx, reinterpret_cast<const uint8_t*>(confirm.data()),
                                                        static_cast<int32_t>(confirm.size()));
  };
  ProtoAuth fresh;
  EXPECT_EQ(confirmOn(fresh), -1);
  EXPECT_FALSE(fresh.keyed());

  ProtoAuth pc, phone;
  std::string answer1;
  ASSERT_EQ(SecAuth::answerRequest1(&phone, *testkeys::fixed(), "REQ AUTHENTICREQUSET", &answer1), 0);
  uint8_t out[260];
  int32_t len = 0;
  const auto step2 = [&](const std::string& a) {
    return SecAuth::sharedInstance().getPCRequest2Data(&pc, reinterpret_cast<const uint8_t*>(a.data()),
                                                       static_cast<int32_t>(a.size()), out, &len, 260);
  };
  ASSERT_EQ(step2(answer1), 0);
  // One digit of the encrypted token changed for another digit (a letter that is no digit may
  // read as the digit it replaced): the token no longer deciphers.
  std::string garbled = answer1;
  garbled[100] = garbled[100] == '0' ? '1' : '0';
  ASSERT_EQ(step2(garbled), -1);  // a later answer that cannot be read takes the proof back
  EXPECT_EQ(confirmOn(pc), -1);
  EXPECT_FALSE(pc.keyed());

  ASSERT_EQ(step2(answer1), 0);
  EXPECT_EQ(confirmOn(pc), 0);
  EXPECT_TRUE(pc.keyed());
  pc.reset();
  EXPECT_EQ(confirmOn(pc), -1);
}

TEST_F(ProtocolSecurity, SessionKeysKnownAnswer) {
  ProtoAuth ctx;
  keyContextWithKnownToken(ctx);
  EXPECT_EQ(hexOf(ctx.m_pc_key, 32), kPcKey);
  EXPECT_EQ(hexOf(ctx.m_aes_key, 32), kAesKey);
}

// Check values from the worked examples, under the all-zero key of a fresh context.
TEST_F(ProtocolSecurity, CheckValueKnownAnswers) {
  ProtoAuth ctx;
  SecAuth::sharedInstance().authReset(&ctx);
  const uint8_t proof[] = {0x12, 0x00, 0x1A, 0x00, 0x22, 0x00};  // ConnectAuthRequest, empty code
  ProBufMsg m;
  m.msgID = 71;
  m.flag = 2;
  m.pdata.assign(proof, proof + sizeof proof);
  m.msglength = sizeof proof;
  ASSERT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, m), 0);
  EXPECT_EQ(m.seqID, 1);
  EXPECT_EQ(std::string(m.checkKey, 64), "040FE853467FB2ADABBF54003769CE58649D42382EF1E19D705229E1EA7685C9");
  EXPECT_EQ(m.msglength, 6u);  // plain frames are not encrypted

  ctx.m_pc_seqID = 2;
  ProBufMsg g;
  g.msgID = 21;
  g.flag = 2;
  ASSERT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, g), 0);
  EXPECT_EQ(g.seqID, 3);
  EXPECT_EQ(std::string(g.checkKey, 64), "56ABB2085996BFACAD078FC2D0256E8E5F33CD894859FAD718D17576E8869555");
}

TEST_F(ProtocolSecurity, EncryptedFramesPadAndCoverOnly260Bytes) {
  ProtoAuth ctx;
  keyContextWithKnownToken(ctx);
  struct Case {
    size_t plain;
    uint32_t wire;
  } cases[] = {{0, 16}, {32, 48}, {33, 48}, {300, 304}};
  for (const auto& c : cases) {
    ProBufMsg m;
    m.msgID = 202;
    m.flag = 3;
    m.pdata.assign(c.plain, 0x5A);
    m.msglength = static_cast<uint32_t>(c.plain);
    const auto plain = m.pdata;
    ASSERT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, m), 0);
    EXPECT_EQ(m.msglength, c.wire) << c.plain;
    // The check covers id, seq, id, flag, plain[0..260) and the IV.
    const std::string expect = SecAuth::computeCheckKey(ctx.m_pc_key, 202, m.seqID, 3, plain.data(), plain.size(), m.iv);
    EXPECT_EQ(std::string(m.checkKey, 64), expect);
    // The phone side decrypts and verifies it.
    ProBufMsg recv = m;
    ProtoAuth phone;
    std::memcpy(phone.m_pc_key, ctx.m_pc_key, 32);
    std::memcpy(phone.m_aes_key, ctx.m_aes_key, 32);
    ASSERT_EQ(SecAuth::decryptComputerPayload(&phone, recv), 0);
    EXPECT_EQ(recv.pdata, plain);
    EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, recv), 0);
    EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, recv), -1) << "replayed";
  }
  // Bytes beyond the first 260 do not change the check value.
  std::vector<uint8_t> a(300, 1), b(300, 1);
  b[280] = 2;
  uint8_t iv[16] = {};
  EXPECT_EQ(SecAuth::computeCheckKey(ctx.m_pc_key, 5, 1, 3, a.data(), a.size(), iv),
            SecAuth::computeCheckKey(ctx.m_pc_key, 5, 1, 3, b.data(), b.size(), iv));
}

TEST_F(ProtocolSecurity, SequenceIdsAreDistinctAcrossThreads) {
  ProtoAuth ctx;
  keyContextWithKnownToken(ctx);
  std::vector<int32_t> seen(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        ProBufMsg m;
        m.msgID = 202;
        m.flag = 2;
        SecAuth::sharedInstance().getCheckKey(&ctx, m);
        seen[static_cast<size_t>(t * 1000 + i)] = m.seqID;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i + 1);
}

TEST_F(ProtocolSecurity, ReplayWindowOfPhoneDirection) {
  ProtoAuth phone;
  ProtoAuth pc;
  // Pre-handshake frames use the zero key: seqs 1, 2, 3; out-of-order within the window passes.
  auto frame = [&](int32_t seq) {
    ProBufMsg m;
    m.msgID = 21;
    m.flag = 2;
    m.seqID = seq;
    const std::string k = SecAuth::computeCheckKey(pc.m_pc_key, 21, seq, 2, nullptr, 0, nullptr);
    std::memcpy(m.checkKey, k.data(), 64);
    return m;
  };
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, frame(2)), 0);
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, frame(1)), 0);
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, frame(1)), -1);
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, frame(43)), -1);  // beyond +40
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, frame(42)), 0);
  ProBufMsg forged = frame(3);
  forged.checkKey[0] = forged.checkKey[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(SecAuth::verifyComputerFrame(&phone, forged), -1);
  // The phone-direction mode of getCheckKey applies the same record.
  ProtoAuth ctx;
  ProBufMsg p;
  p.msgID = 201;
  p.flag = 0;
  p.seqID = 5;
  EXPECT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, p), 0);
  EXPECT_EQ(p.seqID, 0);
  p.seqID = 5;
  EXPECT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, p), -1);
  p.seqID = 100;
  EXPECT_EQ(SecAuth::sharedInstance().getCheckKey(&ctx, p), -1);
}

TEST_F(ProtocolSecurity, PhonePayloadDecryption) {
  ProtoAuth ctx;
  keyContextWithKnownToken(ctx);
  // Known answer: "hello" under the derived AES key with IV 00..0f.
  ProBufMsg m;
  m.flag = 1;
  for (int i = 0; i < 16; ++i) m.iv[i] = static_cast<uint8_t>(i);
  m.pdata = fromHex("a134731a52331e5d11a4c5bf311f3fbc");
  m.plainLength = 5;
  m.msglength = 16;
  ASSERT_EQ(SecAuth::sharedInstance().decryptProtobufData(&ctx, m), 0);
  EXPECT_EQ(std::string(m.pdata.begin(), m.pdata.end()), "hello");
  EXPECT_EQ(m.msglength, 5u);
  // Announced 0 bytes: empty payload, nothing decrypted.
  ProBufMsg z;
  z.flag = 1;
  z.plainLength = 0;
  z.msglength = 16;
  z.pdata.assign(16, 0x10);
  ASSERT_EQ(SecAuth::sharedInstance().decryptProtobufData(&ctx, z), 0);
  EXPECT_TRUE(z.pdata.empty());
  // The phone-side encryption round-trips through the computer's decryption.
  ProBufMsg out;
  out.flag = 0;
  out.pdata.assign(16, 'x');
  ASSERT_EQ(SecAuth::encryptPhonePayload(&ctx, out), 0);
  EXPECT_EQ(out.pdata.size(), 32u);
  EXPECT_EQ(out.plainLength, 16u);
  ASSERT_EQ(SecAuth::sharedInstance().decryptProtobufData(&ctx, out), 0);
  EXPECT_EQ(out.pdata, std::vector<uint8_t>(16, 'x'));
}

// CBC with PKCS#7 padding, written to another buffer or in place (as the phone writes a large
// answer into its frame and encrypts it there): the same ciphertext, the same next IV, and the
// plain bytes back on decryption.
TEST(ProtocolSecPrimitives, CbcEncryptsInPlaceAsIntoAnotherBuffer) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
  for (const size_t length : {size_t{0}, size_t{5}, size_t{16}, size_t{47}, size_t{100003}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    uint8_t ivApart[16], ivInPlace[16];
    for (int i = 0; i < 16; ++i) ivApart[i] = ivInPlace[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> apart(length + 16);
    int apartLength = 0;
    ASSERT_EQ(secprim::aes_cbc_pkcs7(plain.data(), static_cast<int>(length), apart.data(), &apartLength, key,
                                     ivApart, 32, true),
              0);
    EXPECT_EQ(apartLength, static_cast<int>(length / 16 * 16 + 16));
    std::vector<uint8_t> inPlace = plain;
    inPlace.resize(length + 16);
    int inPlaceLength = 0;
    ASSERT_EQ(secprim::aes_cbc_pkcs7(inPlace.data(), static_cast<int>(length), inPlace.data(), &inPlaceLength, key,
                                     ivInPlace, 32, true),
              0);
    EXPECT_EQ(inPlace, apart);
    EXPECT_EQ(inPlaceLength, apartLength);
    EXPECT_EQ(std::memcmp(ivApart, ivInPlace, 16), 0);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> back(apart.size());
    int backLength = 0;
    ASSERT_EQ(secprim::aes_cbc_pkcs7(apart.data(), apartLength, back.data(), &backLength, key, iv, 32, false), 0);
    back.resize(length);  // decryption leaves the padding in place
    EXPECT_EQ(back, plain);
  }
}

// Stream blocks restart the key stream from the request IV (65536 + 1 bytes).
TEST_F(ProtocolSecurity, StreamBlockCipherKnownAnswer) {
  ProtoAuth ctx;
  keyContextWithKnownToken(ctx);
  std::vector<uint8_t> data(65537);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> enc;
  for (size_t off = 0; off < data.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - off);
    std::vector<uint8_t> block(65536);
    std::memcpy(block.data(), data.data() + off, n);
    uint8_t ivCopy[16];
    std::memcpy(ivCopy, iv, 16);
    ASSERT_EQ(SecAuth::sharedInstance().enDecrypStreamData(&ctx, block.data(), 65536, static_cast<int32_t>(n), ivCopy, 1), 0);
    enc.insert(enc.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(hexOf(enc.data(), 16), "b1ecd26da6f851695b174596dc21bc75");
  EXPECT_EQ(hexOf(enc.data() + 65536, 1), "a8");
  uint8_t digest[32];
  unsigned int dlen = 0;
  EVP_Digest(enc.data(), enc.size(), digest, &dlen, EVP_sha256(), nullptr);
  EXPECT_EQ(hexOf(digest, 32), "842ef73c4470bc6ba93c85221be0495ee5f65e9941d708687118d1df6bde9251");
  // Decrypting from a fresh IV copy restores the block.
  std::vector<uint8_t> block(enc.begin(), enc.begin() + 65536);
  uint8_t ivCopy[16];
  std::memcpy(ivCopy, iv, 16);
  ASSERT_EQ(SecAuth::sharedInstance().enDecrypStreamData(&ctx, block.data(), 65536, 65536, ivCopy, 0), 0);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin()));
  EXPECT_EQ(SecAuth::sharedInstance().enDecrypStreamData(&ctx, block.data(), 10, 20, ivCopy, 0), -1);
}

// A failing random source fails the frame, the handshake step and the salt instead of
// going on with predictable bytes.
TEST_F(ProtocolSecurity, FailingRandomSourceFailsTheStep) {
  ProtoAuth pc, phone;
  std::string answer1;
  ASSERT_EQ(SecAuth::answerRequest1(&phone, *testkeys::fixed(), "REQ AUTHENTICREQUSET", &answer1), 0);
  secprim::setRandomSourceForTesting([](uint8_t*, int) { return false; });
  ProBufMsg m;
  m.msgID = 202;
  m.flag = 3;
  EXPECT_EQ(SecAuth::sharedInstance().getCheckKey(&pc, m), -1);
  uint8_t out[260];
  int32_t len = 5;
  EXPECT_EQ(SecAuth::sharedInstance().getPCRequest2Data(&pc, reinterpret_cast<const uint8_t*>(answer1.data()),
                                                        static_cast<int32_t>(answer1.size()), out, &len, 260),
            -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(verifycode::makeSalt("4821"), "");
  ProBufMsg p;
  p.pdata.assign(3, 'x');
  EXPECT_EQ(SecAuth::encryptPhonePayload(&pc, p), -1);
  secprim::setRandomSourceForTesting(nullptr);
  EXPECT_EQ(SecAuth::sharedInstance().getCheckKey(&pc, m), 0);
}

TEST(ProtocolVerifyCode, BytesStrAndProofKnownAnswer) {
  EXPECT_EQ(verifycode::bytesStr("       5"), (std::vector<uint8_t>{0x59, 0x59, 0x59, 0x95}));
  EXPECT_EQ(verifycode::bytesStr("0aFf1"), (std::vector<uint8_t>{0x0A, 0xFF}));
  const std::string salt = "00112233445566778899aabbccddeeff4821";
  EXPECT_EQ(verifycode::computeProof("12345678", salt, "4821"),
            "91c2546d1fa3834a9f2ee11d55ea55b13cbefb615f5908e1c8ed25005184de4c");
  EXPECT_TRUE(verifycode::checkProof("12345678", salt, "91c2546d1fa3834a9f2ee11d55ea55b13cbefb615f5908e1c8ed25005184de4c", "4821"));
  EXPECT_FALSE(verifycode::checkProof("12345679", salt, "91c2546d1fa3834a9f2ee11d55ea55b13cbefb615f5908e1c8ed25005184de4c", "4821"));
  const std::string s1 = verifycode::makeSalt("4821");
  const std::string s2 = verifycode::makeSalt("4821");
  ASSERT_EQ(s1.size(), 36u);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(s1.substr(32), "4821");
  for (size_t i = 0; i < 32; ++i) EXPECT_TRUE(std::isdigit(s1[i]) || (s1[i] >= 'a' && s1[i] <= 'f'));
}

TEST(ProtocolHandshakeKeys, FolderRoundTripAndPhoneHalf) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavik_keys_" + std::to_string(::getpid()));
  ASSERT_TRUE(testkeys::fixed()->writeToFolder(dir.string(), false));
  std::string err;
  EXPECT_EQ(HandshakeKeys::loadFromFolder(dir.string(), true, &err), nullptr) << "no private half written";
  auto phone = HandshakeKeys::loadFromFolder(dir.string(), false, &err);
  ASSERT_NE(phone, nullptr) << err;
  EXPECT_EQ(phone->privateKey, nullptr);
  EXPECT_EQ(phone->label1, std::string(32, 'A'));
  EXPECT_EQ(phone->verifyCodeConstant, "4821");
  ASSERT_TRUE(testkeys::fixed()->writeToFolder(dir.string(), true));
  auto pc = HandshakeKeys::loadFromFolder(dir.string(), true, &err);
  ASSERT_NE(pc, nullptr) << err;
  EXPECT_NE(pc->privateKey, nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
