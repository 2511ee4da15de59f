#pragma once
// The acquisition survey's data side: where a signed-in user first heard of
// the product and what they want to translate. The ten answer sources, the
// answer record the service keeps per account, the service client, the
// survey's telemetry event, the hand-over of a source picked before sign-in,
// and the rule that offers the survey once per run after a viewing.
//
// What the user types is outside input to the service: it is clipped before
// sending and never reaches telemetry (the survey event carries only step,
// trigger, action, code and status).

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvelle {

class PreferencesStore;

// The ten source ids in their fixed order.
const QStringList& acquisitionSourceIds();
// The display label of a known id (through tr), or none.
std::optional<QString> acquisitionSourceLabel(const std::optional<QString>& id);
// The detail question and its hint (through tr) of the eight sources that
// have one; none for "friend", "other" and unknown ids.
std::optional<QString> acquisitionDetailQuestion(const QString& id);
std::optional<QString> acquisitionDetailHint(const QString& id);

// The account's answer record.
struct AcquisitionState {
    std::optional<QString> source;
    QString detail;
    QString wanted;
    bool promptPending = false;

    // None unless `json` is an object. An unknown source reads as none.
    static std::optional<AcquisitionState> parse(const nlohmann::ordered_json& json);
    friend bool operator==(const AcquisitionState&, const AcquisitionState&) = default;
};

// Controls to spaces, both ends trimmed, at most 120 code points.
QString clipAcquisitionText(const QString& text);
inline constexpr int kAcquisitionTextLimit = 120;

// A failed survey request: "signed_out", "unauthorized", "invalid",
// "http_4xx", "http_5xx", "timeout", "network" or "bad_response".
class AcquisitionRequestException : public std::runtime_error {
public:
    AcquisitionRequestException(QString code, std::optional<int> status);
    const QString& code() const { return _code; }
    std::optional<int> status() const { return _status; }
    // "AcquisitionRequestException(<code>, <status>)"
    QString text() const;

private:
    QString _code;
    std::optional<int> _status;
};

// Records an event (the telemetry hub's track).
using AcquisitionEvents = std::function<void(const QString& name, const nlohmann::ordered_json& props)>;

// Records one "app_acquisition_survey" event; nothing without a callback;
// a failure of the recording is swallowed.
void trackAcquisition(const AcquisitionEvents& events, const QString& step, const QString& trigger,
                      const std::optional<QString>& action = std::nullopt,
                      const AcquisitionRequestException* error = nullptr);

// The survey's view of the session service.
struct AcquisitionSession {
    QString origin;
    HttpHeaders headers;
    std::function<std::optional<QString>()> token;
    std::shared_ptr<HttpClient> http;
    Clock* clock = nullptr;
    // Started without waiting after a 401 and after skip and save.
    std::function<void()> refreshAccount;
};

// The object an answer of `status` with `body` stands for; throws
// AcquisitionRequestException for every answer but a 200 with {"ok": true}.
nlohmann::ordered_json acquisitionAnswer(int status, const QByteArray& body);

class AcquisitionApi {
public:
    static constexpr std::chrono::milliseconds kTimeout{15'000};
    // Answers are small; more than this is not one.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;
    static constexpr auto kPath = "/v1/account/acquisition";

    struct Presented {
        bool show = false;
        std::optional<AcquisitionState> state;
    };

    explicit AcquisitionApi(AcquisitionSession session, std::chrono::milliseconds timeout = kTimeout);

    QCoro::Task<Presented> present();
    QCoro::Task<std::optional<AcquisitionState>> skip();
    // The detail goes only for a source with a detail question.
    QCoro::Task<std::optional<AcquisitionState>> save(QString source, QString detail = {}, QString wanted = {});

private:
    QCoro::Task<nlohmann::ordered_json> _post(nlohmann::ordered_json body);

    std::shared_ptr<const AcquisitionSession> _session;
    std::chrono::milliseconds _timeout;
};

// A source picked before sign-in, handed to the service once the account
// record says the question is still open. Reads and removes the preference,
// never writes it.
class FirstLaunchAcquisition : public QObject {
    Q_OBJECT
public:
    static constexpr auto kPreference = "ov.acquisition.firstLaunchSource";
    using Save = std::function<QCoro::Task<std::optional<AcquisitionState>>(QString source, QString detail,
                                                                           QString wanted)>;

    FirstLaunchAcquisition(PreferencesStore& preferences, Save save, AcquisitionEvents events,
                           QObject* parent = nullptr);

    std::optional<QString> pendingSource() const;
    bool hasPending() const { return pendingSource().has_value(); }
    bool busy() const { return _busy; }

    QCoro::Task<> submit(bool accountArrived, std::optional<AcquisitionState> state, bool signedIn);

private:
    PreferencesStore& _preferences;
    Save _save;
    AcquisitionEvents _events;
    bool _busy = false;
};

// Offers the survey after a finished viewing of an attempt that drew its
// first cue: at most once per run, 600 ms later, only when the account record
// and the service's present answer both want it.
class AcquisitionPrompt : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDelay{600};
    static constexpr int kMaxAttempts = 64;

    struct Callbacks {
        std::function<bool()> eligible;
        std::function<QCoro::Task<AcquisitionApi::Presented>()> present;
        // Opens the survey; false when there was nothing to open it over.
        std::function<QCoro::Task<bool>()> show;
        AcquisitionEvents track;
        std::function<bool()> isForeground;
    };

    explicit AcquisitionPrompt(Callbacks callbacks, Clock& clock = Clock::system(), QObject* parent = nullptr);

    // Every recorded event; errors are swallowed.
    void observe(const QString& name, const nlohmann::ordered_json& props);

    bool pending() const { return _pending; }
    bool shown() const { return _shown; }
    bool holds(const QString& attempt) const { return _attempts.contains(attempt); }

private:
    void _observe(const QString& name, const nlohmann::ordered_json& props);
    QCoro::Task<> _claim();

    Callbacks _callbacks;
    Clock& _clock;
    QSet<QString> _attempts;
    bool _pending = false;
    bool _shown = false;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("acquisition prompt")};
};

// The store's review page for this build: none on this platform.
std::optional<QString> currentStoreReviewEntryUrl();

}  // namespace orvelle
