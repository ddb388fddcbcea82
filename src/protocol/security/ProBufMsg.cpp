/*
 * Gives a new frame record its starting check value and prints its header fields for the log.
 */
#include "protocol/security/ProBufMsg.h"

#include <cstdio>
#include <cstring>

ProBufMsg::ProBufMsg() {
  // 63 '0' characters and a terminator make a valid C string; getCheckKey later overwrites all 64
  // bytes, leaving no terminator.
  std::memset(checkKey, '0', sizeof checkKey);
  checkKey[63] = '\0';
}

std::string ProBufMsg::description() const {
  char buf[256];
  std::snprintf(buf, sizeof buf, "ProBufMsg msgID=%d flag=%d msglength=%d seqID=%d ", msgID, flag,
                static_cast<int>(msglength), seqID);
  return buf;
}
