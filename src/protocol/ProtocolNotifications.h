#pragma once
// Names of the notifications the phone service protocol posts on the process-wide centre, and
// of the few that one subsystem posts for another (the pages observe them without reaching
// into the subsystem that posts). The phone pull-out names come with it.

#include "Utils/VLDeviceNotifications.h"

inline constexpr const char* kAUTH_CODE_VERIFY_FAILURE = "AUTH_CODE_VERIFY_FAILURE";
inline constexpr const char* kAUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION = "AUTH_CODE_VIEW_HAD_PULLED_NOTIFICATION";
inline constexpr const char* kMESSAGE_PARES_ERROR_NOTIFICATION = "MESSAGE_PARES_ERROR_NOTIFICATION";
inline constexpr const char* kPUBLIC_KEY_AUTH_REPORT_NOTIFICATION = "PUBLIC_KEY_AUTH_REPORT_NOTIFICATION";
inline constexpr const char* kCONNECT_AGREEMENT_REPORT = "CONNECT_AGREEMENT_REPORT";
inline constexpr const char* kDEVICE_DISCONNECT_BY_USER_NOTIFICATION = "DEVICE_DISCONNECT_BY_USER_NOTIFICATION";
inline constexpr const char* kBACKUP_INSTALL_APK_REPORT_NOTIFICATION = "BACKUP_INSTALL_APK_REPORT_NOTIFICATION";
inline constexpr const char* kBACKEUP_MODULE_INFO_REPORT_NOTIFICATION = "BACKEUP_MODULE_INFO_REPORT_NOTIFICATION";
inline constexpr const char* kBACKEUP_CONTACT_MODULESTATE_NOTIFICATION = "BACKEUP_CONTACT_MODULESTATE_NOTIFICATION";
inline constexpr const char* kBACKEUP_APP_MODULESTATE_NOTIFICATION = "BACKEUP_APP_MODULESTATE_NOTIFICATION";
inline constexpr const char* kBACKEUP_SYSTEM_MODULESTATE_NOTIFICATION = "BACKEUP_SYSTEM_MODULESTATE_NOTIFICATION";
inline constexpr const char* kBACKUP_ALL_STATE_NOTIFICATION = "BACKUP_ALL_STATE_NOTIFICATION";
inline constexpr const char* kBACKUP_CANCEL_NOTIFICATION = "BACKUP_CANCEL_NOTIFICATION";
inline constexpr const char* kBACKEUP_SERVICE_STATE_NOTIFICATION = "BACKEUP_SERVICE_STATE_NOTIFICATION";
inline constexpr const char* kRESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION = "RESTORE_BACKUP_SERVICE_ABLITY_NOTIFICATION";
inline constexpr const char* kBACKUP_ERROR_MESSAGE_NOTIFICATION = "BACKUP_ERROR_MESSAGE_NOTIFICATION";
inline constexpr const char* kBACKUP_SERVICEDEAD_NOTIFICATION = "BACKUP_SERVICEDEAD_NOTIFICATION";
inline constexpr const char* kBACKEUP_NEEDVERIFY_NOTIFICATION = "BACKEUP_NEEDVERIFY_NOTIFICATION";
inline constexpr const char* kBACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION = "BACKEUP_VERIFY_RESULT_REPORT_NOTIFICATION";
inline constexpr const char* kBACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION = "BACKUP_ITEM_APPDATA_WECHAT_NOTIFICATION";
inline constexpr const char* kRESTORE_ITEM_APPDATA_WECHAT_NOTIFICATION = "RESTORE_ITEM_APPDATA_WECHAT_NOTIFICATION";
inline constexpr const char* kBackupImageAndVedio_Notification = "BackupImageAndVedio_Notification";
inline constexpr const char* kSINGLE_MEDIA_ADD_REPROT_NOTIFICATION = "SINGLE_MEDIA_ADD_REPROT_NOTIFICATION";
inline constexpr const char* kSINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION = "SINGLE_MEDIA_UPDATE_REPROT_NOTIFICATION";
inline constexpr const char* kDELETE_FILE_REPORT_NOTIFICATION = "DELETE_FILE_REPORT_NOTIFICATION";
inline constexpr const char* kSEARCH_FILE_RESULT_REPORT_NOTIFICATION = "SEARCH_FILE_RESULT_REPORT_NOTIFICATION";
inline constexpr const char* kSEARCH_FILE_FINISH_REPORT_NOTIFICATION = "SEARCH_FILE_FINISH_REPORT_NOTIFICATION";
inline constexpr const char* kCOPY_FILE_PROGRESS_REPORT_NOTIFICATION = "COPY_FILE_PROGRESS_REPORT_NOTIFICATION";
inline constexpr const char* kCOPY_FILE_FINISH_REPORT_NOTIFICATION = "COPY_FILE_FINISH_REPORT_NOTIFICATION";
inline constexpr const char* kFILE_CHANGE_NOTIFICATION = "FILE_CHANGE_NOTIFICATION";

// Posted (no object) by the backup engine when a restore run ends, however it ended: the
// phone's media may have changed.
inline constexpr const char* kRestoreEndedNotification = "RESTORE_ENDED_NOTIFICATION";

// Posted by the backup engine as a run fails, for the transfer screen (on the engine's thread,
// before the run's error reaches its delegate). A service state report other than SERVICE_OK
// (the object is the phone's report, std::shared_ptr<message::BackupServiceStateReport>); the
// phone's check of the record's "info.xml" failed (error report 1500); the phone has no room
// left (error report 5); a restore's record has no "info.xml", or it did not reach the phone.
inline constexpr const char* kBACKUP_SERVICEBUSY_NOTIFICATION = "BACKUP_SERVICEBUSY_NOTIFICATION";
inline constexpr const char* kBACKUP_FILEFAILURE_NOTIFICATION = "BACKUP_FILEFAILURE_NOTIFICATION";
inline constexpr const char* kBACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION =
    "BACKUP_FILEFAILURE_NOT_ENOUGH_SPACE_NOTIFICATION";
inline constexpr const char* kRESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION = "RESTORE_CONFIGFILE_NOTESXIST_NOTIFICATION";
// Posted by the backup engine when the phone's backup service reports that it could not bind.
inline constexpr const char* kBACKUP_SERVICEBINDFAIL_NOTIFICATION = "BACKUP_SERVICEBINDFAIL_NOTIFICATION";
