/*
 * Builds placeholder image records for the developer window and registers their builder with the
 * application services.
 */
#include "app/developer/MainStubTestMedia.h"

#include "app/AppServices.h"
#include "media/VLMedia.h"

// A count of zero or less yields an empty list, still wrapped in a value.
platform::Value VLMakeDeveloperTestMedias(int count, bool withPath) {
  VLMedia::List medias;
  for (int i = 0; i < count; ++i) {
    auto media = std::make_shared<VLMedia>();
    media->mimeType = "image/png";
    media->mediaType = 1;
    if (withPath) media->orignPath = "AAA.png";
    medias.push_back(std::move(media));
  }
  return platform::Value(std::move(medias));
}

void VLInstallDeveloperTestMedias() { appServices().makeTestMedias = VLMakeDeveloperTestMedias; }
