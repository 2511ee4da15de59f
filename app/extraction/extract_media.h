#pragma once
// How a capture reaches the media it decodes: through local media access for
// paths and content sources, as it stands for loopback addresses. A seam so
// that tests can hand the player any address.

#include <QString>
#include <qcorotask.h>

#include <functional>

namespace orvelle {

struct ExtractMedia {
    // What the player opens.
    QString uri;
    // Releases what opening took once the player is gone; may be empty.
    std::function<void()> closeAfterPlayer;
};

// Fails with LocalMediaUnavailable when a local source cannot be reached.
using ExtractMediaOpener = std::function<QCoro::Task<ExtractMedia>(QString source)>;

// `openLocalMedia` without options; the handle is closed after the player.
QCoro::Task<ExtractMedia> openExtractMedia(QString source);

}  // namespace orvelle
