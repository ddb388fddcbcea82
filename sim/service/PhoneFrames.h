#pragma once
// How the simulated phone puts one frame on a socket: the payload is written once, straight
// into the frame's block behind its header, and encrypted in place. A large answer (a folder of
// 100,000 entries) thus costs one block, neither zero-filled nor copied again; blocks of a huge
// page and more come from the huge-page allocator.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim::service {

class Conn;
struct Session;

// Sends one phone frame of `size` plain payload bytes, which `fill` writes (false: nothing is
// sent). Encrypted under the session's key when encrypt; the frame takes the session's next
// phone sequence number (0 without a session).
bool sendPhonePayload(Conn& conn, Session* session, int32_t msgID, size_t size,
                      const std::function<bool(uint8_t*)>& fill, bool encrypt);

}  // namespace sim::service
