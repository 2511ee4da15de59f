#pragma once
// The player's side of the attempt and open reports: the facts of an open,
// the open report's timing (a local file waits up to 5 s for its file
// facts), and the report of a drawn caption to the running attempt.

#include "app/core/base/clock.h"
#include "ov_protocol/cue.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvelle {

class Analytics;
class TranslateAttempt;
class TranslationSession;
class VideoOpenReport;

// "source", "via" (when given), "container" (local files), "siteHost" (when
// given) and, for a local file not opened as the sample, the content facts of
// its display name.
nlohmann::ordered_json playerOpenFacts(bool localFile, const QString& location, const QString& via,
                                       const std::optional<QString>& siteHost);

// The open report of one opened video.
class PlayerOpenReport {
public:
    static constexpr std::chrono::milliseconds kFileFactsWait{5000};

    PlayerOpenReport(Analytics& hub, Clock& clock, QObject* context);
    ~PlayerOpenReport();

    // Starts the report: a remote source sends it at once, a local file when
    // its file facts arrive or after 5 s, whichever comes first.
    void begin(const nlohmann::ordered_json& facts, bool localFile);
    // The local file's facts; dropped when the report went already.
    void fileFacts(const nlohmann::ordered_json& facts);
    // The player failed to initialise or goes away: sent now if not yet.
    void finish();
    // Translation starts.
    void beforeAttempt();
    VideoOpenReport* report() const { return _report.get(); }

private:
    void send(const nlohmann::ordered_json& extra);

    Analytics& _hub;
    Clock& _clock;
    QObject* _context;
    std::unique_ptr<VideoOpenReport> _report;
    // Advanced when the timer's send is no longer wanted.
    std::uint64_t _timerGeneration = 0;
};

// Tells the attempt that `cue`, the session's cue at playhead `position`, is
// drawn; the window holding it, else the one at the playhead, names it.
void reportDrawnCue(TranslateAttempt& attempt, const TranslationSession& session, const Cue& cue,
                    bool translated, double position, double durationSeconds);

}  // namespace orvelle
