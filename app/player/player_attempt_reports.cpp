/*
 * Gathers the facts of an opened video, times the report that carries them, and tells a
 * translation attempt which caption was drawn. The screen calls begin first; for a local file, the
 * reading of its facts then races a timer, and both end in the same private send. A generation
 * counter shared by begin, send and the timer makes an outdated timer do nothing.
 */
#include "app/player/player_attempt_reports.h"

#include "app/core/install_facts.h"
#include "app/core/local_names.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/extraction/local_file_facts.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/video_open_report.h"
#include "app/translation/translation_session.h"
#include "app/web/page_site.h"
#include "ov_protocol/window_grid.h"

#include <QPointer>

namespace orvelle {

using Json = nlohmann::ordered_json;

Json playerOpenFacts(bool localFile, const QString& location, const QString& via,
                     const std::optional<QString>& siteHost) {
    Json facts = Json::object();
    facts["source"] = localFile ? "local" : "app_player";
    if (!via.isEmpty())
        facts["via"] = via.toStdString();
    if (localFile)
        facts["container"] = containerOf(location).toStdString();
    if (siteHost)
        facts["siteHost"] = siteHost->toStdString();
    // These facts are merged last, so a key they share with those above replaces the earlier
    // value.
    if (localFile && via != QLatin1String("sample")) {
        const Json content = localContentFacts(localDisplayName(location).value_or(localFileName(location)));
        for (auto it = content.begin(); it != content.end(); ++it)
            facts[it.key()] = it.value();
    }
    return facts;
}

PlayerOpenReport::PlayerOpenReport(Analytics& hub, Clock& clock, QObject* context)
    : _hub(hub), _clock(clock), _context(context) {}

PlayerOpenReport::~PlayerOpenReport() = default;

void PlayerOpenReport::begin(const Json& facts, bool localFile) {
    // Advancing first disables a timer left from an earlier begin, which would otherwise send the
    // new report too early.
    _timerGeneration += 1;
    _report = _hub.videoOpen(facts);
    if (!localFile) {
        _report->send();
        return;
    }
    const std::uint64_t generation = _timerGeneration;
    _clock.singleShot(kFileFactsWait, _context, [this, generation] {
        // Holds only if no send or new begin came in between: facts arriving at 2 s move the
        // counter from 1 to 2, and the timer that kept 1 does nothing.
        if (generation == _timerGeneration)
            send(Json::object());
    });
}

void PlayerOpenReport::send(const Json& extra) {
    _timerGeneration += 1;
    if (_report)
        _report->send(extra);
}

void PlayerOpenReport::fileFacts(const Json& facts) { send(facts); }

void PlayerOpenReport::finish() { send(Json::object()); }

void PlayerOpenReport::beforeAttempt() {
    if (_report)
        _report->beforeAttempt();
}

void reportDrawnCue(TranslateAttempt& attempt, const TranslationSession& session, const Cue& cue,
                    bool translated, double position, double durationSeconds) {
    // Used only when no window of the session holds the cue. While the duration is unknown the
    // playhead cannot be placed among the windows, so 0 stands in.
    const std::int64_t computed = durationSeconds > 0 ? windowIndexAt(position, durationSeconds) : 0;
    if (const std::shared_ptr<WindowView> view = session.windowOf(cue)) {
        attempt.cueDrawn(cue, translated, view->index, view->cues);
        return;
    }
    attempt.cueDrawn(cue, translated, computed, {});
}

// ---------------------------------------------------------------- the screen's part

std::optional<QString> PlayerScreen::_pageSiteHost() const {
    if (_source.isLocal() || !_options.pageUrl)
        return std::nullopt;
    return orvelle::pageSiteHost(*_options.pageUrl);
}

void PlayerScreen::_beginOpenReport() {
    const bool local = _source.isLocal();
    _services.analytics().setCurrentSource(local ? QStringLiteral("local") : QStringLiteral("app_player"));
    _openReport->begin(playerOpenFacts(local, _source.location, _options.tabVia, _pageSiteHost()), local);
}

QCoro::Task<> PlayerScreen::_sendOpenFileFacts() {
    QPointer<PlayerScreen> self(this);
    auto reading = _localFileFacts(_source.location);
    const Json facts = co_await std::move(reading);
    // The screen may be destroyed or disposed while the file is read, so this check comes before
    // any member is used.
    if (!self || _gone())
        co_return;
    _openReport->fileFacts(facts);
}

}  // namespace orvelle
