#pragma once
// One hidden capture player kept across a run of captures of the same media.
// Making a player costs more than decoding one window with it, so a run that
// captures window after window keeps the player's core and loads the media in
// it again for each span instead of making a new player each time.
//
// What comes out stays exactly what a new player would write: between two
// captures the player drops its audio track (which closes the PCM file), and
// the next capture gives it its output file, span and track and loads the
// media anew, so demuxer, decoder, filters and output are built from nothing
// as in a new player. (Seeking the loaded media instead was not the same: the
// reselected track decoded packets from the last span's end before the seek,
// and some decoders keep state across the flush that follows.) A capture
// reuses the player only when its options are the same as the last one's
// apart from the output file and the span, and only after a capture that
// reached its end without an error; anything else gets a player of its own,
// as it would without the lane.
//
//   auto lane = std::make_shared<CaptureLane>(clock);
//   progress->setLane(lane);   // captures of this progress use the lane
//
// Everything runs on the UI thread.

#include "app/core/base/clock.h"
#include "app/extraction/native_extraction_session.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

class CaptureLane : public std::enable_shared_from_this<CaptureLane> {
public:
    // A kept player that no capture used for `linger` is let go.
    explicit CaptureLane(Clock& clock = Clock::system(),
                         std::chrono::milliseconds linger = std::chrono::seconds(60));
    ~CaptureLane();
    CaptureLane(const CaptureLane&) = delete;
    CaptureLane& operator=(const CaptureLane&) = delete;

    // The session one capture works with: it takes the kept player when the
    // capture allows, else makes one through `make`.
    std::shared_ptr<NativeExtractionSession> session(NativeSessionFactory make,
                                                     const NativeSessionOptions& options);

    // Lets the kept player go now.
    void release();

    // Whether a player is kept for the next capture.
    bool holding() const { return bool(_kept); }
    // Captures that took the kept player instead of a new one.
    int reuses() const { return _reuses; }

private:
    friend class LaneSession;

    struct Kept {
        std::shared_ptr<NativeExtractionSession> player;
        NativeSessionOptions options;
        QString uri;
        // The options the player was opened with, except the output file,
        // the span and the audio track.
        std::vector<std::pair<QString, QString>> fixed;
        std::optional<double> duration;
    };

    void keep(Kept kept);
    std::optional<Kept> take(const NativeSessionOptions& options, const QString& uri,
                             const std::vector<std::pair<QString, QString>>& fixed);
    void armLinger();

    Clock* _clock;
    std::chrono::milliseconds _linger;
    std::optional<Kept> _kept;
    std::unique_ptr<QObject> _lingerAnchor;
    int _reuses = 0;
};

}  // namespace orvelle
