#pragma once
// The bridge client's quick waits (0.2 s for the transport switch's answer, of which 0.05 s
// for its first byte; 2 s for the link probe's reply) are sized for a computer whose bridge
// server answers at once. Tests that run the client against the simulated bridge share the
// machine with a whole parallel sanitizer suite and with other work, whose load delays those
// answers past the waits: the bridge probe that starts every file and media task then fails,
// and the task is refused as if the phone had gone. Such tests stretch the waits by this
// factor (VLBridgeSettings::setTransportWaitScale), so that the shortest of them (2 s) is far
// beyond any answer of a crowded machine; an answer that comes ends each wait at once.

#include <chrono>

#include "wait.h"

namespace testcommon {

inline constexpr double kLoadedMachineBridgeWaitScale = 40.0;

// Tests whose bridge answers late (the simulator's transportDelayMs) check the client's own
// give-up: the answer is held until the client has given up and closed its end, so it is late
// on any machine, and the client keeps its unstretched waits (scale 1) meanwhile.
inline constexpr double kUnstretchedBridgeWaitScale = 1.0;
inline constexpr int kTransportAnswerHeldUntilTheClientGivesUpMs =
    static_cast<int>(std::chrono::milliseconds(kHangBound).count());

}  // namespace testcommon
