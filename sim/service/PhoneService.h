#pragma once
// The simulated phone's companion service: the phone side of every connection forwarded to
// phone port 9687 (VDB socket challenge, AT marks, the verify-code proof, the session
// handshake, encrypted frames, the requests answered from the phone's storage folder and
// state, the event channel with its heartbeat answers and reports, stream pull and push).
//
// The bridge server hands each forwarded connection to handleServiceConnection() on a thread
// of its own (see sim/PhoneContext.h); sim::installPhoneService() registers it.
//
// What the phone "shows" lives in memory per serial and, for other processes, in
// phones/<serial>/service.json ({"verify_code": "12345678"}). A code is shown when the computer
// asks for the verify-code view (ShowAuthRequest) or when a request socket is marked while no
// code is up; each new code is printed on standard output as
//   "Verify code shown on the phone: 12345678 (phone <serial>)"
// (a detached bridge server writes its standard output to <root>/log/<tool>-<port>.log).
//
// Key material: <root>/keys/handshake_public.pem with <root>/keys/session_settings.json when the
// root has one, else the labels and constant of HandshakeKeys::defaultKeysFolder() with the
// root's public key.
//
// Phone properties (state.json "properties") the service reads besides the usual ro.* ones:
//   sim.storage.bytes_total / sim.storage.bytes_used   storage figures (default: the host folder)
//   sim.external.bytes_total / bytes_used / path       an external card (none unless total > 0)
//   sim.permissions.ungranted                          comma list for CheckPermissionResponse
//   sim.connect.result                                 ConnectResponse result (default 1)
//   ro.build.display.id, ro.build.version.nebra, ro.build.version.nebra.build,
//   ro.build.version.nebra.api (default 35), sim.hardware.ram / cpu_count / cpu_max_freq,
//   sim.auth_area                                      PhoneBasicInfoResponse fields

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/PhoneContext.h"

namespace google::protobuf {
class MessageLite;
}

namespace sim::service {

// Phone misbehaviour a test can switch on for one serial (all off by default).
struct ServiceFaults {
  bool streamStateFailed = false;     // a pull answers state FAILED and sends no data
  int64_t streamTruncateAfter = -1;   // a pull closes after this many data bytes
  int streamStallMs = 0;              // a pull waits this long after the answer frame
  int answerDelayMs = 0;              // every request answer waits this long
  bool dropNextRequest = false;       // the next request's socket closes without an answer
  bool authFailedNextRequest = false; // the next request is answered with AuthFailed (23)
  bool refuseHandshake = false;       // the handshake's second step is refused
  bool holdAnswers = false;           // request answers wait until this is switched off again
  // File service (FileService.cpp):
  // Internal storage size in bytes; free space follows the files. Folder requests (the backup
  // service's too) whose required size does not fit are refused with the no-room code.
  int64_t storageQuota = -1;
  bool caseInsensitive = false;       // names match without letter case, as on most phones
  std::vector<std::string> hostileNames;  // extra file entries named so in every listing
  bool reportOwnChanges = true;       // folder-change reports also for the service's own changes
  int searchBatchSize = 50;           // hits per search report
  int searchIntervalMs = 0;           // pause between search reports
  int64_t copyBytesPerSecond = 0;     // copy throughput (0: unlimited)
  bool dropFinishReports = false;     // copy and search finish reports are never sent
  int listStateOverride = -1;         // FileInfoReponse state instead of the real one
  int mkdirStateOverride = -1;        // MakeDirectoryResponse state instead of the real one
  int deleteStateOverride = -1;       // DeleteFileResponse state instead of the real one
};

// The connection handler the bridge server calls (owns fd and closes it).
void handleServiceConnection(int fd, const sim::PhoneContext& phone);

// Verify code currently shown on the phone ("" when none).
std::string verifyCode(const std::string& serial);
// The same, read from phones/<serial>/service.json (other processes).
std::string readVerifyCode(const std::filesystem::path& phoneDir);

void setFaults(const std::string& serial, const ServiceFaults& faults);
ServiceFaults faults(const std::string& serial);

// True while the phone has a session whose keys are in place.
bool sessionKeyed(const std::string& serial);
// True once the current session's event channel has received a heartbeat.
bool eventChannelReady(const std::string& serial);
// Heartbeats the current session's event channels have received.
int heartbeats(const std::string& serial);
// Request answers currently held back by the holdAnswers fault.
int heldAnswers(const std::string& serial);
// Stream pulls and pushes being served now, over every phone. A stream push has no answer at
// its end: the computer's side is done once its bytes are written, the phone's once this
// falls back.
int streamsBeingServed();

// Sends a report on the current session's event channel (encrypted). False when there is no
// session, no event channel or no heartbeat has arrived on it yet.
bool sendReport(const std::string& serial, int32_t msgID, const google::protobuf::MessageLite& report);
// The same with raw payload bytes (a report that does not parse, or one without a message).
bool sendReportBytes(const std::string& serial, int32_t msgID, const std::string& payload);
// The user ends the connection on the phone: DisconnectReport (12) on the event channel.
bool disconnectByUser(const std::string& serial);

// Something on the phone changed a file or folder (phone path): FileDirChangeReport (583) when
// its folder has a change listener. changeType 1 add, 2 remove, 3 remove self.
bool fileChanged(const std::string& serial, const std::string& phonePath, int changeType);
// A media file appeared on the phone (e.g. a photo was taken): SingleMediaStateReport (354) with
// its record and thumbnail, when the session asked for media changes (MediaDataRequest with
// report_change).
bool mediaAdded(const std::string& serial, const std::string& phonePath);

// Forgets every phone's service state (tests that start fresh servers in one process).
void resetAll();

// VDB service sockets: how long the phone waits, once the computer has echoed the challenge,
// for the command key to follow before it refuses the answer (default 500 ms).
void setVdbKeyWait(std::chrono::milliseconds wait);

}  // namespace sim::service
