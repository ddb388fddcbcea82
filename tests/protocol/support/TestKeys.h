#pragma once
// Throw-away handshake key material shared by the protocol tests (generated once per process).

#include <memory>
#include <string>

#include "protocol/security/HandshakeKeys.h"

namespace testkeys {
// RSA pair generated in the test process; labels "A"*32 / "B"*32 and constant "4821" so that
// derived keys can be checked against known answers.
std::shared_ptr<HandshakeKeys> fixed();
// Installs fixed() as the computer's key material.
void install();
}  // namespace testkeys
