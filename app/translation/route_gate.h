#pragma once
// One way of translating a media at a time.
//
// A media can be translated along different routes: from its audio or from a
// subtitle track, into one or another language, from a stated or a detected
// source language. The service must never receive submissions of two routes
// of one media at once, and a new route must not start while jobs of the old
// one are still being created. The route gate serialises routes per route
// group (one group per media): a claim for a new route gets a drain that
// completes, within 300 s, once every submission of the previous route has
// reached a terminal job or proved to have created none; every submission of
// the new route waits for that drain, and submissions of a superseded route
// are refused. There is one gate for the application, `appRouteGate()`.
//
// Everything runs on the UI thread; the gate holds no lock. Its waits use the
// clock it was given.

#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/ov_api_client.h"

#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvelle {

// What the gate needs of the service client that claims a route or submits.
class RouteClient {
public:
    virtual ~RouteClient() = default;
    // The client's admission identity: copies of one service client share it,
    // a client rebuilt after a sign-in change has a new one. Compared by address.
    virtual std::shared_ptr<const void> admissionIdentity() const = 0;
    // Polls the job until it is terminal and completes with it; none when the
    // wait was cancelled. Fails (e.g. "job_wait_timeout") when `limit` passes.
    virtual QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, std::chrono::microseconds limit) = 0;
    // Looks a window up (a subtitle track's window when `track`) within
    // `limit`: the key of the window's job, or none when the service has none.
    virtual QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool track,
                                                             std::chrono::microseconds limit) = 0;
};

// The gate's own refusals. Messages: "translation_route_drain_timeout".
class RouteGateTimeout : public std::runtime_error {
public:
    explicit RouteGateTimeout(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Messages: "translation_route_superseded", "translation_source_changed",
// "old_route_not_terminal".
class RouteGateStateError : public std::runtime_error {
public:
    explicit RouteGateStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

inline const QString kRouteDrainTimeout = QStringLiteral("translation_route_drain_timeout");
inline const QString kRouteSuperseded = QStringLiteral("translation_route_superseded");
inline const QString kRouteSourceChanged = QStringLiteral("translation_source_changed");
inline const QString kOldRouteNotTerminal = QStringLiteral("old_route_not_terminal");

namespace route_gate_detail {
struct Drain;
}

// A claimer's admission on its route group.
struct RouteTicket {
    QString group;
    QString routeKey;
    int generation = 0;
    // The drain that the claimer's submissions await.
    std::shared_ptr<route_gate_detail::Drain> drain;
    // True until released.
    bool active = true;
};

// Whether the window's material is still current, right before sending.
using RouteValidate = std::function<QCoro::Task<bool>()>;
// Starts the submission's request; completes with the job key it created or found.
using RouteSend = std::function<QCoro::Task<QString>()>;

class RouteGate {
public:
    // How long a new route waits for the old one at most.
    static constexpr std::chrono::seconds kDrainLimit{300};
    // How long an old submission whose job cannot be found is given to appear.
    static constexpr std::chrono::seconds kMissGrace{60};

    explicit RouteGate(Clock& clock = Clock::system());
    ~RouteGate();
    RouteGate(const RouteGate&) = delete;
    RouteGate& operator=(const RouteGate&) = delete;

    // Returns at once. The same route key with the same client identity keeps
    // the current route and drain (unless that drain failed); anything else
    // starts a new route whose drain settles the previous one's submissions.
    std::shared_ptr<RouteTicket> claim(const QString& group, const QString& routeKey,
                                       std::shared_ptr<RouteClient> client);

    // Awaits the ticket's drain, validates, checks that the ticket's route is
    // still the group's current one and sends. Fails with RouteGateTimeout
    // ("translation_route_drain_timeout"), RouteGateStateError
    // ("translation_source_changed", "translation_route_superseded") or the
    // drain's or the send's own error. `query` and `track` name the window,
    // should the submission's outcome stay unknown: whoever settles it later
    // looks the window up through its own client (a new route's drain through
    // the claimer's, which still works after a sign-in change closed the
    // sender's).
    QCoro::Task<QString> submitKeyed(std::shared_ptr<RouteTicket> ticket, std::shared_ptr<RouteClient> client,
                                     WindowQuery query, bool track, RouteSend send, RouteValidate validate = {});

    // The same for a send whose result carries the job key as `jobKey`
    // (the service client's submit result).
    template <typename Result>
    QCoro::Task<Result> submit(std::shared_ptr<RouteTicket> ticket, std::shared_ptr<RouteClient> client,
                               WindowQuery query, bool track, std::function<QCoro::Task<Result>()> send,
                               RouteValidate validate = {});

    // The job of that key reached a terminal state.
    void markTerminal(const RouteTicket& ticket, const QString& jobKey);

    // Gives the ticket back; later calls do nothing. When the group's last
    // ticket goes, the group is forgotten once its pending submissions settled.
    void release(RouteTicket& ticket);

    // For tests and diagnostics: whether the group has state, and how many of
    // its submissions are not known to be settled.
    bool hasGroup(const QString& group) const;
    int pendingCount(const QString& group) const;

    // The drains, sends and clean-ups the gate runs; cancelled with the gate.
    TaskScope& tasks();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

// The application's one gate, created at first use.
RouteGate& appRouteGate();

// "asr" or "track", the media id, the source language (empty when none) and
// the target language joined by "|".
QString routeMaterialKey(const QString& route, const QString& mediaId, const std::optional<QString>& sourceLanguage,
                         const QString& targetLanguage);

// The route group of a player source. Without a web origin: the audio media
// id when given, else the source. With one: the page address, else the
// origin, else the source, without its query and fragment; a candidate that
// is no address with a scheme gives the page address, else the source.
QString routeGroupFor(const std::optional<QString>& pageAddress, bool web, const QString& source,
                      const std::optional<QString>& audioMediaId = std::nullopt,
                      const std::optional<QString>& origin = std::nullopt);

// A failure that means the old route blocked the new one: the drain timeout,
// or a state error whose message begins "old_route_".
bool isRouteDrainFailure(const std::exception& error);

// ---------------------------------------------------------------------------

namespace route_gate_detail {

template <typename Result>
QCoro::Task<QString> sendKeeping(std::function<QCoro::Task<Result>()> send, std::shared_ptr<std::optional<Result>> out) {
    auto task = send();
    Result result = co_await std::move(task);
    QString key = result.jobKey;
    out->emplace(std::move(result));
    co_return key;
}

}  // namespace route_gate_detail

template <typename Result>
QCoro::Task<Result> RouteGate::submit(std::shared_ptr<RouteTicket> ticket, std::shared_ptr<RouteClient> client,
                                      WindowQuery query, bool track, std::function<QCoro::Task<Result>()> send,
                                      RouteValidate validate) {
    auto out = std::make_shared<std::optional<Result>>();
    RouteSend keyed = [send = std::move(send), out] { return route_gate_detail::sendKeeping<Result>(send, out); };
    auto task = submitKeyed(std::move(ticket), std::move(client), std::move(query), track, std::move(keyed),
                            std::move(validate));
    co_await std::move(task);
    co_return std::move(**out);
}

}  // namespace orvelle
