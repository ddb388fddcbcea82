#pragma once
// The phone's media store: a catalogue of the media files under the internal storage
// (images, videos, audio and documents by extension) with stable ids below 2^31, thumbnails
// made lazily under DCIM/.thumbnails, change subscriptions per media type, and the media
// requests of the service (list 353, add 357, delete 358, lost thumbnails 365). The media
// folder request (355) is answered with the other folder requests (ServiceRequests.cpp).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/service/ServiceInternal.h"

namespace sim::service {

// Faults of the media store, for tests.
struct MediaFaults {
  std::set<int64_t> refuseDelete;       // delete requests for these ids delete nothing
  std::set<int64_t> missingThumbnail;   // these ids name a thumbnail file that never exists
  bool thumbnailsInList = false;        // a list answer makes every missing thumbnail first
  bool addTimeInMillis = false;         // list answers and reports give add_time in ms
  int32_t refuseFolder = 0;             // a media folder request (355) is refused with this error
};
void setMediaFaults(const std::string& serial, const MediaFaults& faults);
MediaFaults mediaFaults(const std::string& serial);

// The paths of every add request (357) the phone was sent, in order, for tests.
std::vector<std::vector<std::string>> mediaAddRequests(const std::string& serial);

// The media store's id of a phone path (stable, non-zero, below 2^31).
int64_t mediaStoreId(const std::string& serial, const std::string& phonePath);
// Phone folder granted for a media category (1..6), "" for any other number.
std::string mediaCategoryFolder(int32_t catalog);

// Answers a media request; none when msgID (or its module) is not one of the store's.
std::optional<Answer> answerMediaRequest(RequestEnv& env, int32_t msgID, const std::vector<uint8_t>& payload);

// SingleMediaStateReport (354) for a media file that appeared; false when nobody listens to
// its type or the file is not a media file.
bool reportMediaAdded(const sim::PhoneContext& phone, Session& session, const std::string& phonePath);

}  // namespace sim::service
