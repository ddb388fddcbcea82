#pragma once
// One frame in memory, shared by every frame builder and reader of both directions.

#include <cstdint>
#include <string>
#include <vector>

struct ProBufMsg {
  int32_t msgID = -1;
  int32_t seqID = 0;
  uint8_t flag = 2;           // 2: built by the computer; 1: payload encrypted, IV present
  uint32_t msglength = 0;     // payload length (see the codec for each direction)
  int32_t timeout = 10000;    // write time-out in seconds
  char checkKey[64];          // 64 upper-case hex digits
  int32_t reserved = 0;
  uint8_t iv[16]{};
  std::vector<uint8_t> pdata; // payload; pdata.size() == msglength
  uint32_t plainLength = 0;   // received encrypted frame: plain length from the header

  ProBufMsg();
  // "ProBufMsg msgID=%d flag=%d msglength=%d seqID=%d "
  std::string description() const;
  bool encrypted() const { return (flag & 1) != 0; }
  bool fromComputer() const { return (flag & 2) != 0; }
};
