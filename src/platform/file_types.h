#pragma once
// The platform's file-type service: on Linux the shared MIME database (shared-mime-info),
// which knows the types of file-name extensions and describes them in words.

#include <optional>
#include <string>

namespace platform {

// The description of the preferred type of a file-name extension ("jpg" gives "JPEG image"),
// in the default locale's language where the database has it; none when the database knows no
// type for the extension. Any thread may call it.
std::optional<std::string> fileTypeDescription(const std::string& extension);

}  // namespace platform
