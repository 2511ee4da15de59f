#pragma once
// What the texts of whole-video preparation read of one preparer: its state,
// how far it got and why it stopped. The preparer hands out this snapshot so
// that texts need nothing else of it.

#include <QString>

#include <cmath>
#include <optional>

namespace orvelle {

enum class WholeVideoState { running, paused, done, stopped };
enum class WholeVideoStop { audio, network, signIn, other };

struct WholeVideoProgress {
    WholeVideoState state = WholeVideoState::running;
    double fraction = 0;          // share done, 0 to 1
    int doneWindows = 0;          // windows already done
    double durationSeconds = 0;   // the media's duration
    int gaps = 0;                 // windows left without captions
    bool pauseRequested = false;
    bool windowInFlight = false;  // a window is being worked on now
    std::optional<WholeVideoStop> stopKind;
    std::optional<QString> stopReason;          // e.g. "maintenance"
    std::optional<double> audioUnreadableAfter;  // seconds, when known

    // The whole part of the done fraction times 100.
    int percent() const {
        const double p = fraction * 100;
        return std::isfinite(p) ? int(std::trunc(p)) : 0;
    }
};

}  // namespace orvelle
