#pragma once
// The shell's use of the process-wide notification centre: the names it posts or observes,
// and small helpers around the platform centre.

#include <functional>
#include <memory>
#include <string>

#include "Utils/VLDeviceNotifications.h"
#include "platform/notification_center.h"

namespace VLNotify {

using Token = std::shared_ptr<void>;
using Note = platform::Notification;
using Value = platform::Value;
using UserInfo = platform::UserInfo;

// Observes a name on the default centre; the observation ends with the token. The handler
// runs on the posting thread.
Token observe(const std::string& name, std::function<void(const Note&)> handler);
// The same for screens: the handler runs on the main thread, at once for a post made there,
// otherwise queued on the main queue (and dropped if the token is gone by then).
Token observeOnMain(const std::string& name, std::function<void(const Note&)> handler);
void post(const std::string& name, Value object = {}, UserInfo userInfo = {});

// Names the shell posts or observes (the pull-out names: Utils/VLDeviceNotifications.h).
inline constexpr const char* kAppTerminateNotifyKey = "AppTerminateNotifyKey";
inline constexpr const char* kControlStateChanged = "controlStateChanged";
inline constexpr const char* kDragDropImport = "DRAG_AND_DROP_IMPORT_NOTIFACATION";
inline constexpr const char* kDragDropExport = "DRAG_AND_DROP_EMPORT_NOTIFACATION";
inline constexpr const char* kDragDropSegment = "DRAG_AND_DROP_SEGMENT_NOTIFACATION";
inline constexpr const char* kDragDropTableView = "DRAG_AND_DROP_TABLEVIEW_NOTIFACATION";
inline constexpr const char* kStateButtonTrackEvent = "VLSTATEBUTTON_TRACK_EVENT_CHANGED_NOTIFICATION";

// How the pull-out notification's object tells whether its device's connectingRemove flag is
// set. The device-link subsystem installs the real test; without one, any object counts as
// set (the connection manager sets the flag before it posts).
void setConnectingRemoveTest(std::function<bool(const Value& object)> test);
bool objectIsNoneOrConnectingRemove(const Value& object);

}  // namespace VLNotify
