#pragma once
// The telemetry record of one attempt to translate what plays: how long the
// user waited for the first cue and where that time went, whether the
// captions had real content, and why an attempt ended without captions.
//
// The player starts it through `Analytics::startAttempt`, reports every drawn
// cue, the hiding and showing of its tab and the end of the attempt; the
// translation session reports through the sink interface. The attempt is
// listed with the hub from its start until its first cue, a preparation
// failure or an abandon; the hub abandons it with "background" when the
// application goes to the background.

#include "app/extraction/extract_diagnostic.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt_sink.h"
#include "app/telemetry/viewing_telemetry.h"

#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace orvelle {

class TranslateAttempt : public TranslateAttemptSink, public BackgroundReport {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::int64_t kHourMs = 3'600'000;
    static constexpr std::size_t kKeptValues = 200;

    TranslateAttempt(Analytics& hub, QString source, std::optional<QString> siteHost, QString attempt,
                     std::int64_t startedAt);
    ~TranslateAttempt() override;
    TranslateAttempt(const TranslateAttempt&) = delete;
    TranslateAttempt& operator=(const TranslateAttempt&) = delete;

    // "local" or "app_player".
    const QString& source() const { return _source; }
    const std::optional<QString>& siteHost() const { return _siteHost; }
    const QString& attempt() const { return _attempt; }
    QString id() const override { return _attempt; }

    // The player.
    // Every drawn cue; `translationShown` is false in the source-only caption mode.
    void cueDrawn(const Cue& cue, bool translationShown, std::int64_t window, const std::vector<Cue>& windowCues);
    void cueShown();
    void tabHidden();
    void tabShown();
    // "stop", "switch", "leave" or "background".
    void abandon(const QString& reason);
    // Playback-clock facts of the player; only "clockPlayback" and
    // "cueGapSec" of its map reach the abandon report.
    void setClockFacts(AbandonFacts provider) { _clockFacts = std::move(provider); }

    // The translation session.
    void submitted() override;
    void windowFailed(std::int64_t window, const QString& code, const ExtractDiagnostic* diagnostic = nullptr,
                      const Json& errorFacts = Json()) override;
    void clientFailed(std::int64_t window, const std::optional<QString>& code, const ExtractDiagnostic* diagnostic,
                      std::exception_ptr error) override;
    void lookupTiming(std::int64_t ms) override;
    void lookupRetried(const QString& code) override;
    void firstWindowTiming(const StageTimings& stages, std::int64_t totalMs) override;
    void firstResult(std::int64_t ms) override;
    void audioWindowTiming(const StageTimings& stages, std::int64_t bytes, double prefetchLeadSeconds) override;
    void playheadJumped(std::int64_t window) override;

    // The hub, when the application goes to the background.
    void backgrounded() override { abandon(QStringLiteral("background")); }

    // For the viewing report: empty until an audio window finished.
    Json windowTimingProps() const;
    Json lookupProps() const;

    // Attempt age, at most an hour.
    std::int64_t ms() const;
    // Time of that age spent in the background or with the tab hidden, counted once.
    std::int64_t backgroundMs() const;

    bool firstCueSent() const { return _firstCueSent; }
    bool prepReported() const { return _prepReported; }
    bool abandonSent() const { return _abandonSent; }
    bool reachedService() const { return _reachedService; }
    bool failureHeld() const { return _pendingFailure.has_value(); }
    std::int64_t lookupRetries() const { return _lookupRetries; }

    void _recordPrepFailed(const QString& code, const std::optional<ExtractDiagnostic>& diagnostic,
                           std::int64_t window, std::optional<std::int64_t> elapsedMs, const Json& errorFacts);

private:
    struct PendingFailure {
        std::optional<QString> code;
        std::optional<ExtractDiagnostic> diagnostic;
        Json errorFacts;
        std::int64_t ms = 0;
        std::int64_t window = 0;
    };

    std::int64_t now() const;
    std::int64_t tabAwayAt(std::int64_t at) const;
    void send(const char* name, const Json& props);
    void leaveRegistry();
    void addCommon(Json& props) const;

    QPointer<Analytics> _hub;
    QString _source;
    std::optional<QString> _siteHost;
    QString _attempt;
    std::int64_t _startedAt;
    bool _reachedService = false;
    bool _firstCueSent = false;
    bool _prepReported = false;
    bool _abandonSent = false;
    std::set<std::int64_t> _failedWindows;
    AbandonFacts _clockFacts;
    std::optional<PendingFailure> _pendingFailure;
    ContentfulCounter _contentful;
    std::int64_t _awayAtStart = 0;
    std::int64_t _tabAwayMs = 0;
    std::optional<std::int64_t> _hiddenAt;
    std::int64_t _awayAtHide = 0;
    std::optional<std::int64_t> _firstWindowMs;
    std::optional<std::int64_t> _windowMs;
    std::optional<std::vector<std::pair<QString, std::int64_t>>> _firstWindowStages;
    std::int64_t _jumpsBeforeCue = 0;
    // "extractMs", "encodeMs", "uploadMs", "jobMs", "uploadKiB", in this order.
    std::array<std::deque<std::int64_t>, 5> _timings;
    std::int64_t _windows = 0;
    std::optional<std::int64_t> _prefetchLeadSec;
    std::deque<std::int64_t> _lookupTimes;
    std::int64_t _lookups = 0;
    std::int64_t _lookupRetries = 0;
    std::optional<QString> _lookupLastCode;
    std::optional<std::int64_t> _firstResultMs;
    std::optional<std::int64_t> _cueAheadMs;
};

}  // namespace orvelle
