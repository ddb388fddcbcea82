#pragma once
// The developer window's test media records (`MainStubWindowController`'s export and delete
// buttons). They are the media library's records, a layer above the shell, so they live in a
// unit of their own that the executable links beside the shell.

#include "platform/notification_center.h"

// `count` image records ("image/png", media type 1), each with the phone path "AAA.png" when
// `withPath`, as one value holding a VLMedia::List.
platform::Value VLMakeDeveloperTestMedias(int count, bool withPath);

// Hands VLMakeDeveloperTestMedias to the developer window (AppServices::makeTestMedias).
void VLInstallDeveloperTestMedias();
