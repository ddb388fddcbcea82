#pragma once
// Session security: the three handshake steps, the check value of every frame, payload
// encryption and decryption, and the stream block cipher. Stateless apart from the key
// material; every operation takes the session's context first and does nothing (or returns -1)
// when it is null.
//
// Computer side: getPCRequest1Data / getPCRequest2Data / getPCResponse2Data, getCheckKey (frames
// flagged 2), decryptProtobufData, enDecrypStreamData.
// Phone side (the simulated service uses these): answerRequest1 / checkRequest2 /
// deriveSessionKeys, verifyComputerFrame, decryptComputerPayload, encryptPhonePayload, and
// getCheckKey's phone-direction mode (frames without flag 2).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/security/HandshakeKeys.h"
#include "protocol/security/ProBufMsg.h"
#include "protocol/security/ProtoAuth.h"

namespace sectext {
inline constexpr std::string_view kRequest1 = "REQ AUTHENTICREQUSET";
inline constexpr std::string_view kResponse1 = "REQ AUTHENTICRES1000";
inline constexpr std::string_view kRequest2 = "REQ AUTHENTICPCIDENT";
inline constexpr std::string_view kConfirm = "REQ AUTHENTICCONFIRM";
inline constexpr std::string_view kAbort = "REQ AUTHENTICEXABORT";
inline constexpr size_t kTextLen = 20;
inline constexpr size_t kRequest2Len = 116;
inline constexpr size_t kCheckInputCap = 260;  // plain bytes that enter the check value
}  // namespace sectext

class SecAuth {
 public:
  static SecAuth& sharedInstance();

  // Key material of the computer side. When none was set, the first use loads the default
  // folder (HandshakeKeys::defaultKeysFolder()) once.
  void setHandshakeKeys(std::shared_ptr<const HandshakeKeys> keys);
  std::shared_ptr<const HandshakeKeys> handshakeKeys();

  void authReset(ProtoAuth* ctx);
  // Writes the context's three counters (never a key or token byte) to `out`, stderr unless
  // given: a trace for whoever debugs a session.
  static void dumpProtoAuth(ProtoAuth* ctx, std::FILE* out = stderr);

  // Step 1: writes "REQ AUTHENTICREQUSET" (and a zero byte when there is room). -1 (outlen 0)
  // when the capacity is below 20.
  int getPCRequest1Data(ProtoAuth* ctx, uint8_t* pout, int32_t* outlen, int32_t inputSize);
  // Step 2: checks the phone's answer, decrypts the token and writes the 116-character proof
  // and a zero byte. -1 on a bad or short answer, a token of the wrong size, a random-source
  // failure or a buffer below 117 bytes; outlen is then 0.
  int getPCRequest2Data(ProtoAuth* ctx, const uint8_t* pin, int32_t inlen, uint8_t* pout, int32_t* outlen,
                        int32_t inputSize);
  // Step 3: 0 when the answer starts with the confirmation; the keys are then derived and the
  // frame counter restarts at 0.
  int getPCResponse2Data(ProtoAuth* ctx, const uint8_t* pin, int32_t inlen);

  // Check value (and encryption for flag bit 1) of an outgoing frame. Frames flagged 2 take the
  // next session sequence id and m_pc_key; frames without flag 2 use the phone-direction mode
  // (own seqID, replay window, m_phone_key). Returns 0, or -1 when the frame must not be sent
  // (null context, random source or cipher failure, replayed / out-of-window id).
  int getCheckKey(ProtoAuth* ctx, ProBufMsg& msg);

  // Received encrypted phone frame: plainLength holds the header length, msglength the padded
  // length. Replaces pdata by the plain payload. -1 when the payload cannot be decrypted.
  int decryptProtobufData(ProtoAuth* ctx, ProBufMsg& msg);

  // AES-256-CFB128 of the first dataLen bytes of pdata in place, starting from iv (advanced).
  // Zeroes inSize bytes before copying the result back. -1 on bad sizes.
  int enDecrypStreamData(ProtoAuth* ctx, uint8_t* pdata, int32_t inSize, int32_t dataLen, uint8_t* iv, int iEnc);

  // ---- phone side ----
  // Answer to step 1: draws the 32-byte token, keeps it in the context and returns
  // "REQ AUTHENTICRES1000" + 512 hex digits of its RSA-OAEP (SHA-1) encryption. -1 on failure.
  static int answerRequest1(ProtoAuth* ctx, const HandshakeKeys& keys, std::string_view request, std::string* answer);
  // Checks the computer's step-2 text against the token. 0 when it proves the computer.
  static int checkRequest2(ProtoAuth* ctx, std::string_view request);
  // Derives the two session keys from the token and starts a fresh replay record.
  static int deriveSessionKeys(ProtoAuth* ctx, const HandshakeKeys& keys);
  // Verifies a received computer frame (payload still as sent, i.e. ciphertext when encrypted,
  // is NOT what the check covers: pass the frame after decryptComputerPayload). Checks the check
  // value under m_pc_key and the ±40 replay window. 0 when it passes.
  static int verifyComputerFrame(ProtoAuth* ctx, const ProBufMsg& plainMsg);
  // Decrypts a received computer frame (msglength = ciphertext length) and strips PKCS#7.
  static int decryptComputerPayload(ProtoAuth* ctx, ProBufMsg& msg);
  // Encrypts a phone frame's plain payload: random IV, flag bit 1 set, plainLength = plain length,
  // pdata = ciphertext, msglength = ciphertext length.
  static int encryptPhonePayload(ProtoAuth* ctx, ProBufMsg& msg);

  // Computes the check value of a computer frame without side effects (tests, phone side).
  static std::string computeCheckKey(const uint8_t key[32], int32_t msgID, int32_t seq, uint8_t flag,
                                     const uint8_t* plain, size_t plainLen, const uint8_t* iv);

 private:
  SecAuth() = default;
  std::shared_ptr<const HandshakeKeys> loadAuthKey();
  int rsaPrivateDecrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen);

  std::mutex m_keysMutex;
  std::shared_ptr<const HandshakeKeys> m_keys;
  bool m_loadTried = false;
};
