#pragma once
// The simulated phone's backup service: module inventory, ability and service state, the
// backup session with its module reports, module files written into the phone's backup folder,
// the restore session that applies pushed module files back to the phone's stores, chat data
// tars, media information databases, cancel, and the install of the backup app (34 → 35: the
// pushed file's hash is checked and a lower version is refused unless a downgrade is allowed).
//
// The phone's stores (phone paths, all optional; the inventory lists what exists):
//   /data/sim/backup/contact/contact.db           the phone's own contacts account
//   /data/sim/backup/contact/<account type>.db    a further contacts account (SIM, mail...);
//                                                 contacts are entries separated by ";"
//   /data/sim/backup/system/<module>.db           one system module per file ("sms", "Memo"...)
//   /storage/emulated/0/Recordings/Sound/<name>   recordings of "soundrecorder"
//   /storage/emulated/0/Recordings/Call/<name>    recordings of "callRecorder"
//   /data/sim/backup/app/<package>.data           an installed app's data (apps: the installed
//                                                 packages other than the service apps)
//   /data/sim/backup/app/<package>.split/<piece>  the further package files of a split app
//   /storage/emulated/0/Tavik/wechat/MicroMsg/<x>.tar   chat data tars (with "com.tencent.mm");
//                                                 MicroMsg_twin/<x>.tar those of the twin app
//   <card>/Recordings/Sound/<name>, <card>/Recordings/Call/<name>
//                                                 memory-card recordings, when the phone has a card
//                                                 ("sim.external.*"); a backup reports them below the
//                                                 card's own mount, "/mnt/media_rw/<card name>/..."
//
// The backup folder (PathRequest) is refused with ERROR_SDCARD_NOT_ENOUGH_SPACE when the session's
// required size does not fit the phone's free space, as its memory answer reports it (the
// storage properties, else the host's, under the storage quota "storage_quota").
//
// Module files written for a backup carry a header made from the backup word, so a restore
// with another word is refused (the module's restore fails with error report 13).

#include <cstdint>
#include <string>
#include <vector>

#include "sim/PhoneContext.h"

namespace sim::service {

// The phone folder the backup service hands out for a backup or a restore; emptied each time
// it is asked for, so a restore's pushed files stay there until the next ask.
inline constexpr const char* kPhoneBackupFolder = "/storage/emulated/0/Tavik/Backup";

struct RequestEnv;
struct Answer;

// Backup-service misbehaviour a test can switch on for one serial (all off by default).
struct BackupFaults {
  int abilityResult = 0;          // LocalBackupAbilityResponse result (0: 3 until the backup app is installed)
  int backupVersion = 2;          // LocalBackupAbilityResponse backup_version
  int serviceState = 0;           // BackupServiceStateReport state after InitServiceRequest
  bool serviceStartGarbled = false; // InitServiceRequest is answered with a frame that does not decode, no state report
  std::string failModule;         // this module's FINISHED lists a file that does not exist
  std::string errorModule;        // this module gets BackupErrorMessage 13 instead of FINISHED
  bool finishAfterError = false;  // errorModule gets its FINISHED (with its files) after the error report
  std::string silentModule;       // this module never gets its FINISHED report
  std::string secondDbModule;     // this system module's FINISHED lists a second database file, "<name>_extra.db"
  // This other system module's FINISHED also lists the sound recordings (internal and on the
  // card), and with recordingLost one more internal recording that does not exist.
  std::string recordingsModule;
  bool recordingLost = false;
  // This app's data comes in two parts, each a FINISHED report of one "<pkg>_appDataTar/part<N>.tar",
  // after its START; its own FINISHED then lists the package alone.
  std::string fragmentApp;
  // The chat tars are made (and reported) below "<chatTarRoot>/Tavik/wechat" instead of internal
  // storage, e.g. on the memory card.
  std::string chatTarRoot;
  int errorCodeAfterModules = -1; // after N modules: BackupErrorMessage with errorCode
  int errorCode = 5;
  int dieAfterModules = -1;       // after N modules: BackupServiceDeadReport, session ends
  int pauseAfterModules = -1;     // after N modules: the session waits for releaseBackup()/cancel
  int pauseRestoreAtModule = -1;  // restore: the Nth RestoreRequest waits before its reports
  int dieAtRestoreModule = -1;    // restore: the Nth RestoreRequest gets BackupServiceDeadReport instead
  // Restore: each module's work, once its answer went out, waits before it is handed to the
  // worker (backupPaused() says so) until releaseBackup(), a cancel or stopBackupWork().
  bool holdRestoreStart = false;
  // The answers to service checks (257) wait, each on its connection, until this is switched
  // off again (or the session ends); serviceChecksHeld() counts them.
  bool holdServiceChecks = false;
  // The answer to the backup request waits (backupPaused() says so) until releaseBackup() or
  // the session's end.
  bool holdBackupAnswer = false;
  bool hostileNames = false;      // module files and names that try to leave the record
  int infoXmlHashMismatches = 0;  // the next N FileHash256ValueRequests answer a wrong digest
  int cancelReportDelayMs = 0;    // BackupCancelReport comes this late
  bool noCancelReport = false;    // BackupCancelReport never comes
  bool pathFails = false;         // PathRequest for the backup folder answers FAILED (5)
  int reportDelayMs = 0;          // pause before each module's reports (backup and restore)
  // The install report (35) waits (backupPaused() says so) until releaseBackup() or the
  // session's end.
  bool holdInstallReport = false;
  // The keychain module ("qzKeyChain") asks the user first (266): 0 no, 1 then confirmed (267
  // true), 2 then refused (267 false, the module gets no more reports), 3 then waits until the
  // computer skips it (268: no more reports for it) or cancels.
  int verifyUser = 0;
  std::string unsupportedModule;  // left out of the restore abilities (243)
  int abilityReportDelayMs = 0;   // the restore abilities (243) come this late
  // Restore: the Nth RestoreRequest gets, before its reports, a BackupServiceStateReport with
  // restoreServiceState (when not 0) or a BackupErrorMessage with restoreErrorCode (when not 0),
  // and no module reports.
  int restoreFaultAtModule = -1;
  int restoreServiceState = 0;
  int restoreErrorCode = 0;
  std::string strayApp;           // backup: a FINISHED report for this package, which was not asked for
};

void setBackupFaults(const std::string& serial, const BackupFaults& faults);
BackupFaults backupFaults(const std::string& serial);
// Lets a session held by pauseAfterModules / pauseRestoreAtModule / holdRestoreStart /
// holdBackupAnswer / holdInstallReport go on.
void releaseBackup(const std::string& serial);
// Service checks of that phone whose answers the holdServiceChecks fault holds now.
int serviceChecksHeld(const std::string& serial);
// True while a backup session of that phone is held by a pause fault.
bool backupPaused(const std::string& serial);
// Word (password) of the last BackupRequest and RestoreRequest the phone received.
std::string lastBackupWord(const std::string& serial);
std::string lastRestoreWord(const std::string& serial);
// The backup service's requests the phone received, in order, each "<type id>" with what it
// names for some ("228 <app package>", "273 <tar path>", "355 <folder type>", "279 <local
// version code>", "277 <phone path of the media file>").
std::vector<std::string> backupRequests(const std::string& serial);
// The required size of each PathRequest for the backup folder the phone received, in order.
std::vector<int64_t> requiredSizes(const std::string& serial);
// A module file as the phone writes it for a backup under that word (crafted test records).
std::string wrapModuleFile(const std::string& word, const std::string& data);
// The RestoreRequests the phone received, in order, each as its encoded message.
std::vector<std::string> restoreRequestsReceived(const std::string& serial);
// The module choice (BackupModuleInfo) of the last BackupRequest the phone received, encoded.
std::string lastBackupModules(const std::string& serial);
// Number of cancel requests the phone received.
int cancelRequests(const std::string& serial);
// The transfer states the computer told the phone (NotifyBackupRestoreState: 1 start,
// 2 finished), in order.
std::vector<int> transferStateNotices(const std::string& serial);
// True while a backup session thread of that phone runs.
bool backupRunning(const std::string& serial);

// Installs the backup app and writes a small sample set of module stores into the phone's
// storage (contacts, "sms", "calllog", "Memo", sound recordings, one app's data; the chat app
// with its data and chat tars when withChat).
void seedBackupStores(const sim::PhoneContext& phone, bool withChat);
// Adds a further contacts account of that type (its contacts separated by ";").
void seedContactAccount(const sim::PhoneContext& phone, const std::string& accountType, const std::string& contacts);
// Installs a split app: its base package and the given pieces (further package files, kept at
// /data/sim/backup/app/<package>.split/<piece>), with some data. Its backup lists the base
// package and every piece; its restore takes the pieces pushed into "<restore folder>/<package>/"
// and fails the app when one listed as split comes without them.
void seedSplitApp(const sim::PhoneContext& phone, const std::string& package, const std::vector<std::string>& pieces);

// Answers the backup service's requests; false when msgID is not one of them.
bool answerBackupRequest(RequestEnv& env, int32_t msgID, const std::string& payload, Answer& out);

// Ends every backup session thread (tests that start fresh servers in one process).
void stopBackupWork();

}  // namespace sim::service
