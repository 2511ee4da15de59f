#pragma once
// What the player screen is asked to play: a local path, or a media address
// with the web page it belongs to.

#include "ov_protocol/runtime_policy.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace orvelle {

enum class MediaKind { hls, progressive };

struct PlaybackSource {
    // The local file path, or the media URL of a remote source.
    QString location;
    // The web page the media belongs to; absent for a local file.
    std::optional<QUrl> pageUri;
    // A runtime policy for this source; else the screen builds one from the
    // release service's configuration.
    std::optional<RuntimePolicy> policy;
    // Read only for page sources.
    std::optional<MediaKind> kind;
    // The source may start translating on its own.
    bool autoStart = true;

    bool isLocal() const { return !pageUri.has_value(); }
    // The page's host, else the local file name: names the media ("file") in
    // diagnostics.
    QString label() const;

    static PlaybackSource localFile(const QString& path) {
        PlaybackSource source;
        source.location = path;
        return source;
    }
};

}  // namespace orvelle
