#pragma once
// The bridge tool's command line, shared by bin/adb and bin/vdb (one executable under two
// names; the name picks the bridge):
//
//   adb [-P port] start-server          start a detached server (no output kept open)
//   adb [-P port] kill-server           stop the server on that port
//   adb [-P port] devices               list phones (starts the server when needed)
//   adb [-P port] server                run the server in the foreground
//   adb [-s serial] install [--user N] [-r] [-d] <apk>
//   adb [-s serial] pull [-p] <phone path> <local path>
//   adb [-s serial] push <local path> <phone path>
//   adb [-s serial] shell <command...>
//   adb [-s serial] get-state
//   adb version
//
// install, pull, push, shell and get-state act on the simulator root directly (found from
// TAVIK_SIM_ROOT or the tool's own location, <root>/bin/<tool>), so they work whatever port
// the server runs on, as the app runs them without "-P".
//
// A server started while TAVIK_SIM_SERVER_OWNER names a process ("<pid>:<start time>", the
// start time as /proc/<pid>/stat gives it) ends when that process ends, however it ends: a
// test program names itself there, so the servers it made the app start never outlive it.

#include <functional>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char* kServerOwnerEnvironmentVariable = "TAVIK_SIM_SERVER_OWNER";

// Runs the tool; the name is "adb" or "vdb". Returns the exit status. installService runs in
// the server process before it listens (it registers the phone service's handler).
int runBridgeTool(const std::string& toolName, const std::vector<std::string>& args,
                  const std::function<void()>& installService = {});

}  // namespace sim
