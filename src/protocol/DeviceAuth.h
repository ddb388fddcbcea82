#pragma once
// Holder of the current session: its security context and its device. Every frame builder and
// reader takes the context from here anew at each use; a context stays alive while any frame
// still uses it (shared ownership).

#include <functional>
#include <memory>
#include <mutex>

#include "protocol/ProtocolDevice.h"
#include "protocol/security/ProtoAuth.h"

class DeviceAuth {
 public:
  static DeviceAuth& sharedInstance();
  // Creates the security state of the protocol (loads the handshake keys once).
  static void initAuth();

  std::shared_ptr<ProtoAuth> protoAuth() const;
  void setProtoAuth(std::shared_ptr<ProtoAuth> ctx);

  std::shared_ptr<ProtocolDevice> device() const;
  void setDevice(std::shared_ptr<ProtocolDevice> device);

  // Source of the verify-code proof texts (the connection manager's salt, result and name).
  void setProofSource(std::function<VerifyCodeProofTexts()> source);
  VerifyCodeProofTexts proofTexts() const;

 private:
  DeviceAuth() = default;
  mutable std::mutex m_mutex;
  std::shared_ptr<ProtoAuth> m_protoAuth;
  std::shared_ptr<ProtocolDevice> m_device;
  std::function<VerifyCodeProofTexts()> m_proofSource;
};
