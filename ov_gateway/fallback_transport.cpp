/*
 * Sends each upstream request over a native leg, a fallback leg or both in turn, and remembers per
 * host which leg worked. The public fetch methods all end in _fetch, which picks the route and
 * calls _leg for an attempt; _leg wraps _read, which chooses the transport's interface and applies
 * the time limit. The host sets, the last failure texts and the exit comparison belong to the
 * object, so what one request learns changes how later ones are routed. Requests can overlap, and
 * the object can go while one is suspended, so the alive flag is tested before members are used
 * again.
 */
#include "ov_gateway/fallback_transport.h"

#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/core/base/with_timeout.h"
#include "ov_gateway/native_transport.h"

#include <QRegularExpression>

namespace orvelle {

namespace {

// A labelled page above this size is taken for media, as is a partial answer whose stated total is
// above it.
constexpr qint64 kPageBodyLimit = 262144;
constexpr qsizetype kSniffBytes = 512;
constexpr qsizetype kTraceBodyLimit = 4096;
constexpr std::chrono::milliseconds kExitLimit{3000};

// 416 counts as usable because it is the host's own answer about the range: the leg works, and
// asking the other leg would gain nothing.
bool isUsable(int status) {
    return status == 200 || status == 206 || status == 416;
}

// A timeout arrives in two forms: TimeoutError from the limit set in _read, or the HTTP client's
// own exception with the Timeout kind.
bool isTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return true;
    } catch (const HttpClientException& e) {
        return e.kind() == HttpFailure::Timeout;
    } catch (...) {
        return false;
    }
}

// A body over the read's cap is the upstream's answer, not a failure of the leg.
bool isBodyTooLarge(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamBodyTooLarge&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isErrorPage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamErrorPage&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Key of the three host sets. Scheme and port are left out, so what is learned on one port of a
// host holds for its others.
QString hostOf(const QUrl& url) {
    return url.host().toLower();
}

}  // namespace

bool isErrorPageResponse(const UpstreamResponse& response, std::optional<qint64> start) {
    // Only an answer that begins at byte 0 can be judged by its first bytes; a 206 from the middle
    // of a target is passed on unjudged.
    const bool wholeFromStart = response.status == 200 || (response.status == 206 && (!start || *start == 0));
    if (!wholeFromStart || !response.contentType)
        return false;
    QString type = *response.contentType;
    const qsizetype semicolon = type.indexOf(QLatin1Char(';'));
    // "text/html; charset=utf-8" has to compare equal to "text/html".
    if (semicolon >= 0)
        type.truncate(semicolon);
    if (type.trimmed().toLower() != QLatin1String("text/html"))
        return false;
    const qint64 size = response.body.size();
    if (size < 1 || size > kPageBodyLimit)
        return false;
    // The body of a short range can be small while the target is not: 1000 bytes out of a total of
    // 5000000 is no error page.
    if (response.status == 206 && response.total && *response.total > kPageBodyLimit)
        return false;
    const QByteArray head = response.body.left(kSniffBytes);
    for (char c : head) {
        const auto b = static_cast<unsigned char>(c);
        // Tab to carriage return (9 to 13) pass, other control bytes mean binary data. An MP4 file
        // labelled as a page usually starts with a zero byte and is let through here. Bytes from
        // 128 up pass, since pages in UTF-8 contain them.
        if (b < 9 || (b >= 14 && b <= 31) || b == 127)
            return false;
    }
    QByteArray text = head;
    // Left in front of the text, the mark would turn into three Latin-1 characters and the
    // startsWith tests below would miss.
    const qsizetype bom = text.indexOf("\xEF\xBB\xBF");
    if (bom >= 0)
        text.remove(bom, 3);
    const QString sniff = QString::fromLatin1(text).trimmed();
    // Playlists and caption files are sometimes labelled as pages.
    return !sniff.startsWith(QLatin1String("#EXTM3U")) && !sniff.startsWith(QLatin1String("WEBVTT")) &&
           !sniff.contains(QLatin1String("<MPD"));
}

QString traceExitAddress(const UpstreamResponse& answer) {
    // Matched line by line; the trailing \s* takes up the carriage return that stays behind when
    // the body is split at "\n".
    static const QRegularExpression ipLine(QStringLiteral(R"(^ip=([0-9A-Fa-f:.]{2,45})\s*$)"));
    if ((answer.status != 200 && answer.status != 206) || answer.body.size() > kTraceBodyLimit)
        return {};
    const QStringList lines = QString::fromLatin1(answer.body).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const auto match = ipLine.match(line);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

FallbackTransport::FallbackTransport(std::shared_ptr<UpstreamTransport> nativeLeg,
                                     std::shared_ptr<UpstreamTransport> fallbackLeg,
                                     std::chrono::milliseconds delay, Clock& clock)
    : native(std::move(nativeLeg)), fallback(std::move(fallbackLeg)), fallbackDelay(delay), _clock(clock) {}

void FallbackTransport::abortReads() {
    if (native)
        native->abortReads();
    // Both legs may be the same object, which is then aborted once.
    if (fallback && fallback != native)
        fallback->abortReads();
}

// With a native failure of "htmlipdiff" and a fallback failure of "403" this gives
// "nhtmlipdiff_p403". A later success does not clear either text, so they describe the last
// failure, not the last request.
std::optional<QString> FallbackTransport::failures() const {
    QStringList parts;
    if (nativeFailure)
        parts << QStringLiteral("n") + *nativeFailure;
    if (fallbackFailure)
        parts << QStringLiteral("p") + *fallbackFailure;
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QLatin1Char('_'));
}

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so the error page
// stands ahead of UpstreamException and reads "html" rather than a status. An UpstreamException
// reads "403" when it carries that status and "load" when it carries none.
QString FallbackTransport::_reason(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamErrorPage&) {
        return QStringLiteral("html");
    } catch (const UpstreamException& e) {
        return e.status() ? QString::number(*e.status()) : QStringLiteral("load");
    } catch (const TimeoutError&) {
        return QStringLiteral("timeout");
    } catch (const HttpClientException& e) {
        switch (e.kind()) {
            case HttpFailure::Timeout:
                return QStringLiteral("timeout");
            case HttpFailure::Tls:
                return QStringLiteral("tls");
            case HttpFailure::Socket:
                return QStringLiteral("socket");
            case HttpFailure::Protocol:
                return QStringLiteral("http");
            default:
                return QStringLiteral("other");
        }
    } catch (const UpstreamFormatError&) {
        return QStringLiteral("format");
    } catch (...) {
        return QStringLiteral("other");
    }
}

QCoro::Task<UpstreamResponse> FallbackTransport::fetch(QUrl target, std::optional<qint64> start,
                                                       std::optional<qint64> end) {
    // Without a deadline of the caller's, the request's own limit applies.
    const qint64 deadline = _clock.monotonicMs() + 300000;
    UpstreamProgress none;
    // _fetch takes end before start, the reverse of the public methods. Both have the same type,
    // so a swapped pair would still compile.
    co_return co_await _fetch(std::move(target), deadline, end, start, none);
}

QCoro::Task<UpstreamResponse> FallbackTransport::fetchBy(QUrl target, qint64 deadline,
                                                         std::optional<qint64> start,
                                                         std::optional<qint64> end) {
    // An empty progress makes _read pass over fetchWithProgress and use the deadline interface.
    UpstreamProgress none;
    co_return co_await _fetch(std::move(target), deadline, end, start, none);
}

QCoro::Task<UpstreamResponse> FallbackTransport::fetchWithProgress(QUrl target, qint64 deadline,
                                                                   std::optional<qint64> start,
                                                                   std::optional<qint64> end,
                                                                   UpstreamProgress progress) {
    co_return co_await _fetch(std::move(target), deadline, end, start, std::move(progress));
}

// Works out the time left, starts the read through the most capable interface that fits, and holds
// it to that time. With a deadline of 10000, an earlier limit of 4000 and a clock at 1500, the
// read gets 2500 ms.
QCoro::Task<UpstreamResponse> FallbackTransport::_read(UpstreamTransport& transport, QUrl target,
                                                       qint64 deadline, std::optional<qint64> earlierLimit,
                                                       std::optional<qint64> start, std::optional<qint64> end,
                                                       UpstreamProgress progress, qint64 maxBody) {
    qint64 limit = deadline;
    if (earlierLimit && *earlierLimit < limit)
        limit = *earlierLimit;
    const qint64 left = limit - _clock.monotonicMs();
    // Thrown before the transport is called, so a request whose time is used up sends nothing.
    if (left <= 0)
        throw TimeoutError(QStringLiteral("upstream deadline"), std::chrono::milliseconds(0));
    // The lambda contains no co_await or co_return, so it runs as a plain function that returns
    // the chosen transport's task, and its reference captures are used only during this call.
    QCoro::Task<UpstreamResponse> reading = [&]() -> QCoro::Task<UpstreamResponse> {
        if (maxBody > 0) {
            // Tried first because fetchCapped is given the cap along with the request. Other
            // transports fall through and are measured after the read.
            if (auto* n = dynamic_cast<NativeTransport*>(&transport))
                return n->fetchCapped(target, limit, start, end, progress, maxBody);
        }
        if (progress) {
            if (auto* p = dynamic_cast<ProgressTransport*>(&transport))
                return p->fetchWithProgress(target, limit, start, end, progress);
        }
        if (auto* d = dynamic_cast<DeadlineTransport*>(&transport))
            return d->fetchBy(target, limit, start, end);
        // A plain transport is told no deadline, so only withTimeout below bounds the wait.
        return transport.fetch(target, start, end);
    }();
    const QString operation = QStringLiteral("upstream deadline");
    const std::chrono::milliseconds wait(left);
    std::function<void(UpstreamResponse)> onLate;
    UpstreamResponse answer = co_await withTimeout(std::move(reading), wait, _clock, operation, onLate);
    // Legs that cannot stop early are held to the cap once the body is in.
    if (maxBody > 0 && answer.body.size() > maxBody)
        throw UpstreamBodyTooLarge(maxBody);
    co_return answer;
}

// Turns any exception into a value. C++ does not allow co_await inside a catch handler, and _fetch
// has to await the other leg after a failure. On return either the answer or the failure is set,
// not both.
QCoro::Task<FallbackTransport::LegOutcome> FallbackTransport::_leg(
    UpstreamTransport& transport, QUrl target, qint64 deadline, std::optional<qint64> earlierLimit,
    std::optional<qint64> start, std::optional<qint64> end, UpstreamProgress progress, qint64 maxBody) {
    LegOutcome outcome;
    try {
        UpstreamResponse got =
            co_await _read(transport, target, deadline, earlierLimit, start, end, progress, maxBody);
        // Thrown inside the try, so an error page reaches _fetch as a failure although its status
        // is often 200.
        if (isErrorPageResponse(got, start))
            throw UpstreamErrorPage();
        outcome.answer = std::move(got);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// Tries the native leg, then the fallback leg, then in some cases the native leg once more. All
// attempts share one deadline, so a later attempt gets only the time the earlier ones left.
QCoro::Task<UpstreamResponse> FallbackTransport::_fetch(QUrl target, qint64 deadline,
                                                        std::optional<qint64> end,
                                                        std::optional<qint64> start,
                                                        UpstreamProgress progress, qint64 maxBody) {
    // Before any routing or I/O: nothing but web addresses is fetched.
    requireWebUrl(target);
    const QString host = hostOf(target);
    // Both flags are fixed before the first await. Another request may add a native host while
    // this one waits, which is why the failure branches below ask nativeHosts again.
    const bool hostNative = nativeHosts.contains(host);
    const bool anyNative = !nativeHosts.isEmpty();
    std::optional<UpstreamResponse> kept;
    std::exception_ptr pendingError;
    // A copy of the shared pointer, so the flag can still be read after this object is gone.
    auto alive = _alive;

    // 1. Route.
    const bool straightToFallback = fallbackHosts.contains(host) || (!anyNative && !fallbackHosts.isEmpty());
    if (!straightToFallback) {
        // 2. The native leg, held to the fallback delay while no host has answered natively.
        std::optional<qint64> earlier;
        if (!anyNative)
            earlier = _clock.monotonicMs() + fallbackDelay.count();
        LegOutcome leg = co_await _leg(*native, target, deadline, earlier, start, end, progress, maxBody);
        std::optional<UpstreamResponse> answer = std::move(leg.answer);
        const std::exception_ptr failure = leg.failure;
        // The members may have gone during the await, so nothing below may run without this test.
        if (!*alive)
            throw UpstreamException(QStringLiteral("transport gone"));
        if (answer) {
            const int status = answer->status;
            if (!isUsable(status))
                nativeFailure = QString::number(status);
            if (isUsable(status)) {
                // From here on anyNative is true for new requests, which lifts the delay and ends
                // the blanket routing to the fallback.
                nativeHosts.insert(host);
                co_return std::move(*answer);
            }
            // These refusals are final when the host has worked natively before, or when the
            // fallback is known to fail for it. A 403 from an unknown host goes on to the fallback
            // instead.
            if ((status == 403 || status == 410 || status == 429) &&
                (hostNative || fallbackFailedHosts.contains(host)))
                co_return std::move(*answer);
            // An unknown host's answer is kept in case the fallback fails as well. A host that
            // worked natively and now answers 500, say, takes neither branch: it goes to the
            // fallback and, if that fails, back to the native leg in step 4.
            if (!hostNative && anyNative)
                kept = std::move(answer);
            else if (!anyNative)
                fallbackHosts.insert(host);
        } else if (isTimeout(failure)) {
            nativeFailure = QStringLiteral("timeout");
            // Once some host has answered natively, a timeout ends the request. Before that, the
            // fallback gets the time that is left.
            if (!nativeHosts.isEmpty())
                std::rethrow_exception(failure);
            fallbackHosts.insert(host);
        } else if (isProgramFault(failure) || isBodyTooLarge(failure)) {
            std::rethrow_exception(failure);
        } else if (isErrorPage(failure)) {
            // exitResult is empty until the comparison has finished; its watcher then completes a
            // plain "html".
            nativeFailure = QStringLiteral("html") + exitResult;
            _noteErrorPage(target);
            if (hostNative || !anyNative || fallbackFailedHosts.contains(host)) {
                if (nativeHosts.isEmpty()) {
                    fallbackHosts.insert(host);
                } else {
                    // Waits for the comparison before failing, so that its outcome can be part of
                    // failures() when the caller looks.
                    co_await _settleExit();
                    std::rethrow_exception(failure);
                }
            } else {
                // An unknown host while others work natively: the page is reported only if the
                // fallback fails too.
                pendingError = failure;
            }
        } else {
            nativeFailure = _reason(failure);
            if (!nativeHosts.isEmpty())
                std::rethrow_exception(failure);
            fallbackHosts.insert(host);
        }
    }

    // 3. The fallback leg.
    {
        // The second leg is held to the deadline only, and reports no progress.
        std::optional<qint64> noEarlier;
        UpstreamProgress noProgress;
        LegOutcome leg =
            co_await _leg(*fallback, target, deadline, noEarlier, start, end, noProgress, maxBody);
        std::optional<UpstreamResponse> answer = std::move(leg.answer);
        const std::exception_ptr failure = leg.failure;
        if (!*alive)
            throw UpstreamException(QStringLiteral("transport gone"));
        if (answer) {
            if (isUsable(answer->status)) {
                // Later requests to this host go straight to the fallback.
                fallbackHosts.insert(host);
                co_return std::move(*answer);
            }
            fallbackFailure = QString::number(answer->status);
            co_await _settleExit();
            // With no native host at the start there is nothing better to return, so the
            // fallback's unusable answer is the result.
            if (!anyNative)
                co_return std::move(*answer);
        } else {
            if (isProgramFault(failure) || isBodyTooLarge(failure))
                std::rethrow_exception(failure);
            fallbackFailure = _reason(failure);
            co_await _settleExit();
            if (!anyNative)
                std::rethrow_exception(failure);
        }
        // _settleExit suspended again, so the earlier test no longer covers the member accesses
        // below.
        if (!*alive)
            throw UpstreamException(QStringLiteral("transport gone"));
    }

    // 4. The fallback failed too while some host answers natively.
    if (pendingError) {
        // The next blocked answer from this host is then returned at once instead of costing
        // another fallback attempt.
        fallbackFailedHosts.insert(host);
        std::rethrow_exception(pendingError);
    }
    if (kept) {
        fallbackFailedHosts.insert(host);
        co_return std::move(*kept);
    }
    // Two cases get here: the host went straight to the fallback, or it is a native host whose
    // answer was unusable but no final refusal. The fallback has now failed it, so the host is
    // unlearned and the native leg gets what is left of the deadline.
    fallbackHosts.remove(host);
    std::optional<qint64> noEarlier;
    UpstreamProgress noProgress;
    LegOutcome leg = co_await _leg(*native, target, deadline, noEarlier, start, end, noProgress, maxBody);
    std::optional<UpstreamResponse> answer = std::move(leg.answer);
    const std::exception_ptr failure = leg.failure;
    if (!*alive)
        throw UpstreamException(QStringLiteral("transport gone"));
    if (answer) {
        if (!isUsable(answer->status))
            nativeFailure = QString::number(answer->status);
        co_return std::move(*answer);
    }
    nativeFailure = isErrorPage(failure) ? QStringLiteral("html") + exitResult : _reason(failure);
    std::rethrow_exception(failure);
}

void FallbackTransport::_noteErrorPage(const QUrl& target) {
    _exitMatch(target);
}

Pending<QString> FallbackTransport::_exitMatch(const QUrl& target) {
    // The first error page decides which host is asked; later calls share that comparison,
    // finished or not.
    if (exitCheck)
        return *exitCheck;
    auto comparing = _compareExits(target);
    Pending<QString> check = Pending<QString>::start(std::move(comparing));
    exitCheck = check;
    auto alive = _alive;
    // A coroutine lambda without captures: its parameters are copied into the coroutine frame,
    // while captures would die with the lambda object at the end of this function.
    auto settle = [](Pending<QString> check, std::shared_ptr<bool> alive,
                     FallbackTransport* self) -> QCoro::Task<> {
        co_await check.wait();
        // The flag comes first, because self may dangle once it is false. A failed comparison
        // leaves exitResult empty.
        if (!*alive || check.failed())
            co_return;
        const QString outcome = check.result();
        self->exitResult = outcome;
        // Only a bare "html" is completed. A different failure recorded in the meantime stays, and
        // a text that already has its suffix does not get a second one.
        if (self->nativeFailure == QStringLiteral("html"))
            self->nativeFailure = QStringLiteral("html") + outcome;
    };
    _tasks.start(settle(check, alive, this), "exit comparison");
    return check;
}

QCoro::Task<> FallbackTransport::_settleExit() {
    if (!exitCheck)
        co_return;
    // A local copy, so the wait does not depend on the member while suspended.
    Pending<QString> check = *exitCheck;
    co_await check.wait();
    // The outcome is applied by the watcher started with the comparison; let it run first.
    co_return;
}

// Asks both legs for their exit address at the target's host. Gives "ipsame" for equal texts,
// "ipdiff" for two addresses of one family, "ipfam" for one IPv4 and one IPv6 address, and an
// empty text when either is unknown.
QCoro::Task<QString> FallbackTransport::_compareExits(QUrl target) {
    QUrl trace;
    // Built from scheme, host and port alone, so the target's path, query and user data are not
    // sent.
    trace.setScheme(target.scheme());
    trace.setHost(target.host());
    if (target.port() != -1)
        trace.setPort(target.port());
    trace.setPath(QStringLiteral("/cdn-cgi/trace"));
    auto nativeAsk = _exitAddress(native, trace);
    auto fallbackAsk = _exitAddress(fallback, trace);
    Pending<QString> nativeExit = Pending<QString>::start(std::move(nativeAsk));
    Pending<QString> fallbackExit = Pending<QString>::start(std::move(fallbackAsk));
    // Both requests are under way before the first wait, so two silent legs cost about 3 seconds
    // together, not 6.
    co_await nativeExit.wait();
    co_await fallbackExit.wait();
    const QString a = nativeExit.failed() ? QString() : nativeExit.result();
    const QString b = fallbackExit.failed() ? QString() : fallbackExit.result();
    if (a.isEmpty() || b.isEmpty())
        co_return QString();
    if (a == b)
        co_return QStringLiteral("ipsame");
    // A colon appears only in IPv6 addresses, so this asks whether both are of the same family.
    if (a.contains(QLatin1Char(':')) == b.contains(QLatin1Char(':')))
        co_return QStringLiteral("ipdiff");
    co_return QStringLiteral("ipfam");
}

// Takes the shared pointer by value so that the leg lives until its request ends, even if this
// object goes first.
QCoro::Task<QString> FallbackTransport::_exitAddress(std::shared_ptr<UpstreamTransport> transport,
                                                     QUrl trace) {
    if (!isWebUrl(trace))
        co_return QString();
    Clock& clock = _clock;
    try {
        const qint64 limit = clock.monotonicMs() + kExitLimit.count();
        QCoro::Task<UpstreamResponse> asking = [&]() -> QCoro::Task<UpstreamResponse> {
            if (auto* d = dynamic_cast<DeadlineTransport*>(transport.get()))
                return d->fetchBy(trace, limit, std::nullopt, std::nullopt);
            return transport->fetch(trace, std::nullopt, std::nullopt);
        }();
        const QString operation = QStringLiteral("exit check");
        const std::chrono::milliseconds wait = kExitLimit;
        std::function<void(UpstreamResponse)> onLate;
        const UpstreamResponse answer =
            co_await withTimeout(std::move(asking), wait, clock, operation, onLate);
        co_return traceExitAddress(answer);
    } catch (...) {
    }
    co_return QString();
}

}  // namespace orvelle
