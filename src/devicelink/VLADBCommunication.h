#pragma once
// Synchronous facade over the bridge: device list, phone queries, shell routing, port
// forward, file transfers with cancel keys, and app installation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VLDevice;
class VLADBCmdProgressDelegate;
struct VLPushCheck;
class VLSocketRegistry;

class VLADBCommunication {
 public:
  // --- Device list and phone queries ---
  // None when the reply is empty.
  static std::optional<std::vector<std::shared_ptr<VLDevice>>> getDevices();
  static std::vector<std::shared_ptr<VLDevice>> parseDevice(const std::string& reply);
  static int32_t handleStatus(const std::string& state);
  static std::optional<std::string> getDeviceAndroidVersion(const std::string& serial);
  static std::optional<std::string> getDeviceManufacturer(const std::string& serial);
  static int32_t getUserID(const std::string& serial);
  // The user id in the output of the current-user query: the integer right after the last
  // "=" (blanks before it skipped, an optional sign), on that line; 0 without one. A number
  // that does not fit 32 bits, either sign, reads as INT32_MAX: a user the connect refuses.
  static int32_t userIdFromOutput(const std::optional<std::string>& output);
  static std::string getPhoneLocalRegion();
  // The installed app's version line: "FAIL" for an empty reply, none when neither the piped
  // nor the plain package dump brought a reply text; a refusal text comes back unchanged.
  static std::optional<std::string> getAPKVersion(const std::string& serial, const std::string& package);
  // The version rules over the piped query's output; `askPlain` runs the plain query when the
  // rules need it and gives its output.
  static std::optional<std::string> apkVersionFromReplies(const std::optional<std::string>& piped,
                                                          const std::function<std::optional<std::string>()>& askPlain);

  // Shell and host commands: a reply containing "fail" (any case) comes back as errorInfo.
  static int32_t handleShellCommand(const std::string& cmd, const std::optional<std::string>& serialno,
                                    std::optional<std::string>& output, std::optional<std::string>& errorInfo,
                                    double timeout = 5.0);
  static int32_t sendCommand(const std::string& cmd, const std::optional<std::string>& serialno,
                             std::optional<std::string>& output, std::optional<std::string>& errorInfo,
                             double timeout = 5.0) {
    return handleShellCommand(cmd, serialno, output, errorInfo, timeout);
  }
  static int32_t forward(const std::string& serial, int32_t localPort, int32_t remotePort);

  // --- Transfers and cancel keys ---
  static int32_t push(const std::string& localPath, const std::string& remotePath, const std::string& serialno);
  static int64_t push(const std::string& localPath, const std::string& remotePath, const std::string& serialno,
                      std::weak_ptr<VLADBCmdProgressDelegate> delegate);
  // A push whose bytes are held to the check as they go (VLPushCheck).
  static int64_t push(const std::string& localPath, const std::string& remotePath, const std::string& serialno,
                      std::weak_ptr<VLADBCmdProgressDelegate> delegate, const VLPushCheck& check);
  static int32_t pull(const std::string& remotePath, const std::string& localPath, const std::string& serialno);
  static int32_t pull(const std::string& remotePath, const std::string& localPath, const std::string& serialno,
                      std::weak_ptr<VLADBCmdProgressDelegate> delegate);
  static std::string bindCancelKeyForCurrentThread();
  static void cancelCurrentCmd(const std::optional<std::string>& key);
  static VLSocketRegistry& currentSockets();

  // --- App installation ---
  static int32_t uninstall(const std::string& serial, const std::string& package, std::optional<std::string>& errorInfo);
  static uint32_t install(const std::string& serial, const std::string& localPath, std::optional<std::string>& errorInfo);
  static uint32_t installWithADBCommandLineWithSerialno(const std::optional<std::string>& serial,
                                                       const std::string& localPath,
                                                       std::optional<std::string>& errorInfo);
};
