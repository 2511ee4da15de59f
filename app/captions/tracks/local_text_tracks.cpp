/*
 * Chooses a container reader by file name, runs it over a byte source that it closes itself, and
 * separately picks one track from a finished list. A failure while reading is parked in an
 * exception_ptr and rethrown after the close, because C++ forbids co_await inside a catch handler.
 * The track choice returns a pointer into the caller's list, so that list must outlive it and stay
 * unchanged.
 */
#include "app/captions/tracks/local_text_tracks.h"

#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/captions/tracks/subtitle_file.h"

#include <exception>

namespace orvelle {

// The dot is part of the match: "Clip.MKV" gives matroska, while a file named just "mkv" gives
// none.
LocalTrackContainer localTrackContainer(const QString& fileName) {
    const QString name = fileName.toLower();
    for (const char* suffix : {".mkv", ".webm"})
        if (name.endsWith(QLatin1String(suffix)))
            return LocalTrackContainer::matroska;
    for (const char* suffix : {".mp4", ".mov", ".m4v"})
        if (name.endsWith(QLatin1String(suffix)))
            return LocalTrackContainer::mp4;
    return LocalTrackContainer::none;
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString source, QString fileName,
                                                                LocalBytesOpener open) {
    const LocalTrackContainer container = localTrackContainer(fileName);
    if (container == LocalTrackContainer::none)
        co_return std::vector<EmbeddedTextTrack>{};
    auto opening = open(source);
    std::unique_ptr<ByteRangeSource> bytes = co_await std::move(opening);
    std::vector<EmbeddedTextTrack> tracks;
    std::exception_ptr failed;
    try {
        // Without a value the Matroska reader still applies its own ceiling of 500,000 clusters.
        const std::optional<std::int64_t> noLimit;
        if (container == LocalTrackContainer::matroska) {
            auto reading = readMkvTextTracks(*bytes, noLimit);
            tracks = co_await std::move(reading);
        } else {
            auto reading = readMp4TextTracks(*bytes, noLimit);
            tracks = co_await std::move(reading);
        }
    } catch (...) {
        failed = std::current_exception();
    }
    // A failing close must not hide the reader's own failure.
    try {
        auto closing = bytes->close();
        co_await std::move(closing);
    } catch (...) {
        if (!failed)
            failed = std::current_exception();
    }
    // The reader's failure wins over the close's. A failing close alone also fails the call, and
    // the tracks already read are dropped.
    if (failed)
        std::rethrow_exception(failed);
    co_return tracks;
}

const EmbeddedTextTrack* preferredEmbeddedTrack(const std::vector<EmbeddedTextTrack>& tracks,
                                                const std::optional<QString>& language) {
    const std::optional<QString> wanted = normalizeTrackLanguage(language);
    const auto base = [](const QString& tag) { return tag.section(QLatin1Char('-'), 0, 0); };
    const auto first = [&tracks](auto passes) -> const EmbeddedTextTrack* {
        for (const EmbeddedTextTrack& track : tracks)
            if (passes(track))
                return &track;
        return nullptr;
    };
    // A language that normalises to nothing skips both language steps. When "pt-br" is wanted and
    // "pt-pt" and "pt" are listed in that order, neither is equal but both share the base "pt", so
    // "pt-pt" is returned.
    if (wanted) {
        if (const auto* exact = first(
                [&](const EmbeddedTextTrack& t) { return normalizeTrackLanguage(t.language) == wanted; }))
            return exact;
        const QString wantedBase = base(*wanted);
        if (const auto* sameBase = first([&](const EmbeddedTextTrack& t) {
                const std::optional<QString> own = normalizeTrackLanguage(t.language);
                return own && base(*own) == wantedBase;
            }))
            return sameBase;
    }
    if (const auto* byDefault = first([](const EmbeddedTextTrack& t) { return t.isDefault; }))
        return byDefault;
    return tracks.empty() ? nullptr : &tracks.front();
}

}  // namespace orvelle
