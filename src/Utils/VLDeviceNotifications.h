#pragma once
// The names of the phone pull-out notifications, defined once for every layer that posts or
// observes them: the connection manager posts them; the bridge sockets, the tasks, the screens
// and the backup engine observe them.

// The connected phone went away (no object).
inline constexpr const char* kCURRENT_DEVICE_PULLOUT_NOTIFICATION = "CURRENT_DEVICE_PULLOUT_NOTIFICATION";
// A phone went away; the object is the removed device, when there is one.
inline constexpr const char* kDEVICE_PULLOUT_NOTIFICATION = "DEVICE_PULLOUT_NOTIFICATION";
