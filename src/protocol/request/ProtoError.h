#pragma once
// How a request ends when it gets no answer.

#include <string>

enum class ProtoErrorCode {
  None = 0,
  NoSocket,          // no request socket could be had (no session, or none became free in time)
  Disconnected,      // the socket dropped before the answer
  SessionClosed,     // the session was closed (or replaced) before the answer
  Timeout,           // no answer within the request's time-out
  Parse,             // the answer did not decode
  SendFailed,        // the frame could not be built (serialisation, random source, cipher)
  UnexpectedAnswer,  // the phone answered with a message that is no answer to a request
};

struct ProtoError {
  ProtoErrorCode code = ProtoErrorCode::None;
  std::string text;
  explicit operator bool() const { return code != ProtoErrorCode::None; }
  static ProtoError make(ProtoErrorCode c, std::string t) { return ProtoError{c, std::move(t)}; }
};
