#pragma once
// The key under which the caption source the user chose last is remembered,
// and the source a newly opened media starts with. Every local file shares
// one key; a web page remembers per site.

#include "app/core/store/app_settings.h"

#include <QString>

#include <optional>

namespace orvelle {

// "host:<host>" for an http(s) address, in lower case and without a
// leading "www."; none for anything else.
std::optional<QString> siteSourcePreferenceKey(const std::optional<QString>& address);

// "file" for a local file, the site's key for a remote source.
std::optional<QString> playerSourcePreferenceKey(const std::optional<QString>& pageAddress, bool remote);

struct DefaultSource {
    // The remembered source cannot be used for this media: the picker says so.
    bool notice = false;
    // A subtitle track is translated rather than the audio.
    bool useTrack = false;
    bool operator==(const DefaultSource&) const = default;
};

DefaultSource defaultSource(bool hasAudio, bool hasTrack, std::optional<RememberedSource> remembered);

}  // namespace orvelle
