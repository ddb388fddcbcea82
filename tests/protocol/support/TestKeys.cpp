/*
 * Builds one set of handshake keys on the first call and hands that same object to every later
 * caller, install() included.
 */
#include "TestKeys.h"

#include "protocol/security/SecAuth.h"

namespace testkeys {
std::shared_ptr<HandshakeKeys> fixed() {
  static std::shared_ptr<HandshakeKeys> keys = [] {
    auto k = HandshakeKeys::generateThrowAway();
    k->label1 = std::string(32, 'A');
    k->label2 = std::string(32, 'B');
    k->verifyCodeConstant = "4821";
    return k;
  }();
  return keys;
}
void install() { SecAuth::sharedInstance().setHandshakeKeys(fixed()); }
}  // namespace testkeys
