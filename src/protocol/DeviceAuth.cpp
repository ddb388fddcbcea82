/*
 * Keeps the session's shared objects behind one mutex; getters return shared_ptr copies, so an
 * object a caller holds outlives its replacement by a setter.
 */
#include "protocol/DeviceAuth.h"

#include "protocol/security/SecAuth.h"

DeviceAuth& DeviceAuth::sharedInstance() {
  static DeviceAuth instance;
  return instance;
}

void DeviceAuth::initAuth() { SecAuth::sharedInstance().handshakeKeys(); }

std::shared_ptr<ProtoAuth> DeviceAuth::protoAuth() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_protoAuth;
}

void DeviceAuth::setProtoAuth(std::shared_ptr<ProtoAuth> ctx) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_protoAuth = std::move(ctx);
}

std::shared_ptr<ProtocolDevice> DeviceAuth::device() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_device;
}

void DeviceAuth::setDevice(std::shared_ptr<ProtocolDevice> device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device = std::move(device);
}

void DeviceAuth::setProofSource(std::function<VerifyCodeProofTexts()> source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_proofSource = std::move(source);
}

VerifyCodeProofTexts DeviceAuth::proofTexts() const {
  std::function<VerifyCodeProofTexts()> src;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied under the lock but called after it is released: the source may then use DeviceAuth
    // itself without deadlocking on this non-recursive mutex. With no source set, the texts are
    // empty.
    src = m_proofSource;
  }
  return src ? src() : VerifyCodeProofTexts{};
}
