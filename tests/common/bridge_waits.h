#pragma once
// The bridge client's quick waits (0.2 s for the transport switch's answer, 2 s for a shell
// reply's quiet interval) are sized for a computer whose bridge server answers at once. Tests
// that run the client against the simulated bridge share the machine with a whole parallel
// sanitizer suite, whose load delays those answers past the waits: the bridge probe that starts
// every file and media task then fails, and the task is refused as if the phone had gone. Such
// tests stretch the waits by this factor (VLBridgeSettings::setTransportWaitScale).

namespace testcommon {

inline constexpr double kLoadedMachineBridgeWaitScale = 6.0;

// A transport-switch answer this late comes after even the stretched wait (1.2 s) has given up:
// tests that make the bridge answer late use it, so the answer is late on any machine.
inline constexpr int kTransportAnswerPastTheStretchedWaitMs =
    static_cast<int>(2 * 200 * kLoadedMachineBridgeWaitScale);

}  // namespace testcommon
