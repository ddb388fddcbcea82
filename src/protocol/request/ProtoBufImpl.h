#pragma once
// The request API: the session on the request side, the pool of at most five request sockets
// and one operation per phone request. Every request completes exactly once: with its answer or
// with an error (no socket, socket dropped, session closed, time-out). Completion blocks run on
// the request sockets' serial queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ProtoRecords.h"
#include "protocol/ProtocolDevice.h"
#include "protocol/request/ProtoBufManager.h"
#include "protocol/request/ProtoError.h"

namespace google::protobuf {
class Message;
}
namespace message {
class SystemPropertyRequest;
class ConnectRequest;
class PublicKeyAuthRequest;
class InstallApkRequest;
class LocalBackupAbilityRequest;
class BackupRequest;
class RestoreRequest;
class FileInfoReponse;
}  // namespace message

class ProtoBufImpl {
 public:
  using Message = google::protobuf::Message;
  using MessagePtr = std::shared_ptr<Message>;

  static ProtoBufImpl& sharedInstance();
  // The device of the authenticated session, or null.
  static std::shared_ptr<ProtocolDevice> getAuthDeviceSN();
  static void deviceLeaveDealAuth();
  // Description of a file type by its name extension: "" for "", none for an unknown one.
  static std::optional<std::string> FileExt2Desc(const std::string& ext);
  // The no-answer type ids: their socket is freed right after the send.
  static bool isNoReplyMessageId(int32_t typeId);

  // ---- session ----
  void openFiveSocketWithDevice(const std::shared_ptr<ProtocolDevice>& device);
  void closeConnection();
  void setBeginHeartBeatSocket(std::function<void(int)> block);
  bool authpass() const;
  void openOneSocketForPullCorvaneApk(const std::shared_ptr<ProtocolDevice>& device);
  void handleConnectBlockWithManager(const std::shared_ptr<ProtoBufManager>& manager);
  size_t poolSize() const;

  // Time-outs of requests (seconds): the default and the one for slow ids.
  void setRequestTimeouts(double normalSeconds, double slowSeconds);
  double timeoutFor(int32_t typeId) const;

  // ---- send paths ----
  // Twin path: returns at once; the block gets the answer or an error.
  void sendGPBRequest(MessagePtr message, ResponseBlock block);
  // Synchronous twin path: returns once the request is on a socket (or failed).
  void sendRestoreGPBRequest(MessagePtr message, ResponseBlock block);
  // Schema path with an explicit type id; runs on the caller's thread (or a worker when called
  // on the request queue). Returns whether the request went out. A decoder, when given, turns
  // the answer's bytes into the caller's records itself; the block then gets no message.
  bool getSocketUsableWithMessage(MessagePtr message, int32_t typeId, ResponseBlock block,
                                  std::shared_ptr<const AnswerDecoder> decoder = nullptr);

  // Called by a socket that became free (wakes waiting selections).
  void socketBecameFree();

  // ---- connection, app, backup and restore ----
  void systemPropertyRequest(std::shared_ptr<message::SystemPropertyRequest> request, ResponseBlock block);
  void connectRequest(std::shared_ptr<message::ConnectRequest> request, ResponseBlock block);
  void sendPublicKeyAuthRequest(std::shared_ptr<message::PublicKeyAuthRequest> request, ResponseBlock block);
  void installApkWithInstallApkRequest(std::shared_ptr<message::InstallApkRequest> request, ResponseBlock block);
  void backupAbilityRequestWithBlock(ResponseBlock block);
  void backupAbilityNEBRA90RequestWithRequest(std::shared_ptr<message::LocalBackupAbilityRequest> request,
                                              ResponseBlock block);
  void backupInitServiceRequestWithBlock(ResponseBlock block);
  void backupModuleInfoRequest(ResponseBlock block);
  void pathRequestWithType(int32_t moduleType, int64_t requiredSize, ResponseBlock block);
  void checkBackupServiceIsRunningRequest(std::function<void(bool running)> block);
  void backupRequestWithRequestModel(std::shared_ptr<message::BackupRequest> request, ResponseBlock block);
  void fileHash256ValueRequestWithFilePaths(const std::vector<std::string>& paths,
                                            std::function<void(const std::vector<std::string>& hashes, int32_t typeId,
                                                               const ProtoError& error)> block);
  using AckBlock = std::function<void(int32_t typeId, const ProtoError& error)>;
  void backupPullDataFinishedRequestWithModuleName(const std::string& moduleName, uint64_t dataType, AckBlock block);
  void restoreAblityRequestWithBlock(AckBlock block);
  void restoreRequestWithRestoreModel(std::shared_ptr<message::RestoreRequest> request, AckBlock block);
  void backupSkipKeyChainWithBlock(std::function<void(bool result, const std::string& description, const ProtoError&)> block);
  void backupCancelRequestWithOperation(int32_t operation, std::function<void(int32_t typeId)> block);

  // ---- device information ----
  using DeviceInfoBlock = std::function<void(const DeviceInfoDict& info, int32_t typeId, const ProtoError& error)>;
  void getDeviceInfoWithBlock(DeviceInfoBlock block);
  void PhoneBasicInfoWithBlock(DeviceInfoBlock block);
  void MemInfoRequestWithBlock(DeviceInfoBlock block);

  // ---- media and paths ----
  void PathRequest(int64_t mediaCatalog, int32_t moduleType, int32_t mediaType, int64_t requiredSize,
                   std::function<void(const PathResult&, int32_t typeId, const ProtoError&)> block);
  // The block gets the records as an rvalue: it may move them on.
  void MediaDataRequest(int64_t mediaType, bool reportChange,
                        std::function<void(std::vector<ProtoMediaInfo>&& medias, int32_t typeId, const ProtoError&)> block);
  void MediaDeleteRequest(const std::vector<int64_t>& ids, int64_t mediaType,
                          std::function<void(const MediaDeleteResult&, int32_t typeId, const ProtoError&)> block);
  void MediaAddRequest(const std::vector<std::string>& paths, int32_t mediaType, bool report, AckBlock block);
  void priorLostThumbnailRequestWithMeidaIdList(const std::vector<int64_t>& ids, int32_t mediaType);
  void FileSizeRequest(const std::string& path, std::function<void(double totalSize, int32_t typeId, const ProtoError&)> block);
  void StatFsRequest(const std::string& path,
                     std::function<void(double usedSize, double totalSize, int32_t typeId, const ProtoError&)> block);

  // ---- files ----
  // The block gets the records as an rvalue: it may move them on (a folder view takes the
  // strings into its own records).
  using FileListBlock = std::function<void(FileListResult&&, int32_t typeId, const ProtoError&)>;
  // With a sink, the records the list (kFileListAll) would hold go to the sink as they are read
  // and the result's list stays unset.
  void FileInfoRequest(const std::string& path, bool recursively, bool subFileInfo, bool toself, bool registerChange,
                       int32_t returnMask, FileListBlock block, std::shared_ptr<FileRecordSink> sink = nullptr);
  void FileInfoRequest(const std::string& path, bool recursively, bool subFileInfo, bool toself, bool registerChange,
                       FileListBlock block);
  using FileStateBlock = std::function<void(const FileStateResult&, int32_t typeId, const ProtoError&)>;
  void MakeDirectoryRequest(const std::string& path, FileStateBlock block);
  void RenameFileRequest(const std::string& oldPath, const std::string& newPath, FileStateBlock block);
  void DeleteFileRequest(const std::string& path, bool report, int64_t taskId,
                         std::function<void(const DeleteFileResult&, int32_t typeId, const ProtoError&)> block);
  void CancelDeleteFileRequest(const std::string& taskId);
  void FileCopyRequest(int64_t taskId, const std::vector<std::string>& src, const std::string& dest,
                       const std::vector<std::string>& ignorePaths);
  void CancelFileCopyRequest(int64_t taskId);
  void FileSearchRequest(const std::string& path, const std::string& keyword, int64_t taskId);
  void CancelFileSearchRequest(int64_t taskId);
  void AddFileChangeListener(const std::string& path);
  void RemoveFileChangeListener();
  void ImportFileRequest(const std::string& path);
  void getAPKIconWithAppPackage(const std::string& packageName, ResponseBlock block);

  // Turns a folder answer into the caller's records, moving its strings out of the answer.
  static FileListResult fileListFromAnswer(message::FileInfoReponse& answer, const std::string& path, int32_t mask,
                                           FileRecordSink* sink = nullptr);
  // The same records read straight from the answer's bytes (FileInfoReponse), with no message
  // in between; typeId gets the answer's type id. False, with out untouched, when the bytes are
  // not a well-formed answer.
  static bool fileListFromBytes(const uint8_t* data, size_t length, const std::string& path, int32_t mask,
                                FileListResult& out, int32_t& typeId, FileRecordSink* sink = nullptr);
  // What a folder request leaves with its socket: the block that hands the caller its records
  // (or the error) and the decoder that reads the answer's bytes into them.
  struct FileListAnswer {
    ResponseBlock block;
    std::shared_ptr<const AnswerDecoder> decoder;
  };
  static FileListAnswer fileListAnswer(const std::string& path, int32_t mask, FileListBlock block,
                                       std::shared_ptr<FileRecordSink> sink = nullptr);
  // Turns one FileInfo into a record (exposed for the event channel).
  static ProtoFileInfo fileRecord(const Message& fileInfo);
  // The records of a media list answer (MediaDataResponse): every item of non-zero size, in
  // the answer's order, with its thumbnail joined by id when the answer carries thumbnails.
  static std::vector<ProtoMediaInfo> mediaRecords(const Message& answer);
  // The same records read straight from the answer's bytes, with no message in between; typeId
  // gets the answer's type id. False, with out untouched, when the bytes are not a well-formed
  // answer.
  static bool mediaRecordsFromBytes(const uint8_t* data, size_t length, std::vector<ProtoMediaInfo>& out,
                                    int32_t& typeId);

 private:
  ProtoBufImpl() = default;
  std::shared_ptr<ProtoBufManager> acquireSocket(int32_t typeId, ResponseBlock block,
                                                std::shared_ptr<const AnswerDecoder> decoder = nullptr);
  // Takes a free connected socket of the pool without waiting or connecting; on success the
  // block has been moved into its pending request.
  std::shared_ptr<ProtoBufManager> tryAcquireFreeSocket(int32_t typeId, ResponseBlock& block);
  // With the pool lock held: a free connected socket with the request installed, or none
  // (*sessionGone tells whether there is no usable session at all).
  std::shared_ptr<ProtoBufManager> takeFreeSocketLocked(int32_t typeId, ResponseBlock& block, bool* sessionGone,
                                                       const std::shared_ptr<const AnswerDecoder>& decoder = nullptr);
  static ResponseBlock loggedBlock(const MessagePtr& message, int32_t typeId, const ResponseBlock& block);
  void getSocketSendGPBMsg(const MessagePtr& message, int32_t typeId, ResponseBlock block);
  void sendOnSocket(const std::shared_ptr<ProtoBufManager>& manager, const Message& message, int32_t typeId,
                    const ResponseBlock& block);
  void closePool(const ProtoError& reason);
  // Puts the session's authenticated first socket into the pool (once); false when the
  // session is gone or the pool is full.
  bool joinPool(const std::shared_ptr<ProtoBufManager>& manager);
  void removeFromPool(const std::shared_ptr<ProtoBufManager>& manager);

  // Requests waiting for a socket while all of the pool's are busy: each socket that frees
  // takes the first of them on the thread that freed it (no thread waits for a socket).
  struct WaitingRequest {
    MessagePtr message;
    int32_t typeId = 0;
    ResponseBlock logged;  // becomes the socket's pending block
    ResponseBlock block;   // the caller's own
    std::chrono::steady_clock::time_point deadline;
  };
  // Queues the request behind those already waiting, when there are any or the pool is full
  // and busy; false when it should look for (or open) a socket itself.
  bool waitInLine(const MessagePtr& message, int32_t typeId, const ResponseBlock& block);
  void serveWaiting();
  void expireWaiting();
  void failWaiting(std::deque<WaitingRequest> waiting, const ProtoError& error);

  mutable std::mutex m_poolMutex;
  std::condition_variable m_poolCv;
  std::deque<WaitingRequest> m_waiting;
  bool m_expiryArmed = false;
  std::vector<std::shared_ptr<ProtoBufManager>> m_pool;
  int m_creating = 0;
  std::shared_ptr<SessionState> m_session;

  std::mutex m_blockMutex;
  std::function<void(int)> m_beginHeartBeatSocket;
  std::atomic<bool> m_adbKilled{false};
  std::atomic<bool> m_isAlreadyNotifyApkStop{false};
  std::atomic<double> m_normalTimeout{60.0};
  std::atomic<double> m_slowTimeout{300.0};
};
