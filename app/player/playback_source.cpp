/*
 * Labels a source by whether it has a page address.
 */
#include "app/player/playback_source.h"

#include "app/extraction/local_media.h"

namespace orvelle {

QString PlaybackSource::label() const {
    if (pageUri)
        return pageUri->host();
    return localFileName(location);
}

}  // namespace orvelle
