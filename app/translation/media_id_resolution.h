#pragma once
// The media id by which the service, the offline store and the route gate
// name what plays. The same media must give the same id on every device and
// in every run; for a local file it is the content fingerprint of the file.
//
// Sources that come through the local media gateway (a page origin) are
// named by remote steps of their own: a dedicated site id, the fingerprint
// of a progressive remote file, the HLS fingerprint and the page id. They
// join with the gateway and web media identity; until then the caller may
// hand them in as `MediaIdContext::remote`, and without it a remote source
// has no id.

#include "app/core/base/clock.h"
#include "app/extraction/local_media.h"

#include <QString>

#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

class Metrics;

// What resolution reads of the player's source.
struct MediaIdSource {
    // The local path or content source; for a remote source the media address.
    QString location;
    // The page the media came from; none for a local file.
    std::optional<QString> origin;
};

using RemoteMediaIdResolver = std::function<QCoro::Task<std::optional<QString>>(MediaIdSource)>;

struct MediaIdContext {
    LocalMediaContext local;
    Clock* clock = &Clock::system();
    // The remote steps, for sources with an origin.
    RemoteMediaIdResolver remote;
};

// The media id, or none when none can be derived. For a local source: opens
// its bytes, fingerprints them and closes them again, then marks "media_id"
// with "ms" and "remote" false. A failure to open or read (a missing or
// unreadable file, a MediaIdentityException) is marked "media_id_error"
// with the first line of its text and gives none. A programming error
// (std::logic_error) is raised after the bytes were closed and "media_id"
// was marked.
QCoro::Task<std::optional<QString>> resolveMediaId(Metrics& metrics, MediaIdSource source,
                                                   MediaIdContext context = {});

}  // namespace orvelle
