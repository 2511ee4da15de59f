/*
 * Builds a device identity and attaches an identity header to selected requests. The loader reads
 * or creates an installation id, then probes the platform, with a time limit on each awaited step;
 * a failed step becomes a failure code in the result, not an exception. One run serves concurrent
 * and later load() calls through a shared state. The resulting ClientDeviceIdentity can be turned
 * into a header value or into an observation without ids. AdmissionIdentityClient wraps another
 * HTTP client and sets the header, obtained from a callback, on a fixed set of POST requests.
 */
#include "app/core/client_identity.h"

#include "app/core/store/preferences.h"
#include "app/core/base/with_timeout.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// A match anywhere in the text counts, so a pattern has to bring its own anchors.
bool matches(const char* pattern, const QString& text) {
    return QRegularExpression(QLatin1String(pattern)).match(text).hasMatch();
}

// Takes strings only, without conversion: a number or a missing key gives nothing, while an empty
// string comes back as a present value.
std::optional<QString> textOf(const QVariantMap& map, const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// Accepts only the listed combinations of kind, scope and source, each with its own value format.
// The value must already be lower-case; the other texts are compared exactly as the platform gave
// them.
bool validScopedValue(const QString& kind, const QString& scope, const QString& source, const QString& value,
                      const QString& publisher) {
    const bool windowsSource = source == QLatin1String("tpm") || source == QLatin1String("uefi") ||
                               source == QLatin1String("registry");
    // Hex digits that form whole bytes: "abcd" passes, "abc" does not.
    const bool windowsValue = matches("^[a-f0-9]{2,256}$", value) && value.size() % 2 == 0;
    if (kind == QLatin1String("android"))
        return scope == QLatin1String("android-signing-user-device") && source == QLatin1String("android_id") &&
               matches("^[a-f0-9]{16}$", value) && publisher.isEmpty();
    if (kind == QLatin1String("ios"))
        return scope == QLatin1String("ios-vendor") && source == QLatin1String("idfv") &&
               matches("^[a-f0-9]{8}(?:-[a-f0-9]{4}){3}-[a-f0-9]{12}$", value) && publisher.isEmpty();
    if (kind == QLatin1String("windows") && scope == QLatin1String("windows-unpackaged"))
        return windowsSource && windowsValue && publisher.isEmpty();
    // The one scope that requires a publisher; the others insist on an empty one.
    if (kind == QLatin1String("windows") && scope == QLatin1String("windows-publisher"))
        return windowsSource && windowsValue && matches("^[a-z0-9]{1,64}$", publisher);
    return false;
}

QString originOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // For other schemes -1 is also what port() answers when the URL names none, so no port is
    // appended.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    const int port = url.port(defaultPort);
    QString origin = scheme + QString::fromLatin1("://") + url.host().toLower();
    if (port != defaultPort)
        origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

}  // namespace

Json DeviceIdentityEntry::toJson() const {
    return Json{{"kind", kind.toStdString()},
                {"scope", scope.toStdString()},
                {"source", source.toStdString()},
                {"id", id.toStdString()}};
}

std::optional<DeviceIdentityEntry> scopedDeviceIdentity(const QVariantMap& answer) {
    const auto kind = textOf(answer, "kind");
    const auto scope = textOf(answer, "scope");
    const auto source = textOf(answer, "source");
    const auto rawValue = textOf(answer, "value");
    // Starts as empty text, so a missing publisher counts as an empty one. A publisher that is
    // present but not a string becomes nullopt and rejects the whole answer.
    std::optional<QString> publisher = QString();
    if (answer.contains(QString::fromLatin1("publisher")))
        publisher = textOf(answer, "publisher");
    if (!kind || !scope || !source || !rawValue || rawValue->isEmpty() || !publisher)
        return std::nullopt;
    // Lower-cased before both the check and the hash, so the same identifier in another letter
    // case gives the same id.
    const QString value = rawValue->toLower();
    if (!validScopedValue(*kind, *scope, *source, value, *publisher))
        return std::nullopt;
    // The id is the hash of this exact JSON text, so a change to the elements, their order or the
    // leading 1 would change the id of every device. The array form keeps the borders between the
    // parts unambiguous.
    const Json material = Json::array(
        {1, kind->toStdString(), scope->toStdString(), publisher->toStdString(), value.toStdString()});
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(material.dump()), QCryptographicHash::Sha256);
    return DeviceIdentityEntry{*kind, *scope, *source, QString::fromLatin1(digest.toHex())};
}

// A failure code does not rule out "available": if the probe timed out but an installation id
// exists, there is still something to send. The code only decides between the two answers for an
// identity with neither id.
QString ClientDeviceIdentity::availability() const {
    if (platformEntry || installationId)
        return QString::fromLatin1("available");
    return failureCode ? QString::fromLatin1("unavailable") : QString::fromLatin1("unsupported");
}

// Lists the platform entry before the installation entry and gives nothing when both are missing,
// so no header with an empty list is made.
std::optional<QString> ClientDeviceIdentity::header() const {
    Json identities = Json::array();
    if (platformEntry)
        identities.push_back(platformEntry->toJson());
    if (installationId)
        identities.push_back(DeviceIdentityEntry{QString::fromLatin1("installation"), QString::fromLatin1("app-installation"),
                                                 QString::fromLatin1("preferences"), *installationId}
                                 .toJson());
    if (identities.empty())
        return std::nullopt;
    const Json body{{"version", 1}, {"usage", true}, {"identities", identities}};
    // The URL-safe alphabet without padding leaves only letters, digits, "-" and "_", which suits
    // a header value.
    return QString::fromLatin1(QByteArray::fromStdString(body.dump())
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Describes the entry without its id. The installation texts are also used when no installation id
// exists; the availability field tells these cases apart.
Json ClientDeviceIdentity::observation() const {
    Json props = Json::object();
    if (platformEntry) {
        props["kind"] = platformEntry->kind.toStdString();
        props["scope"] = platformEntry->scope.toStdString();
        props["source"] = platformEntry->source.toStdString();
    } else {
        props["kind"] = "installation";
        props["scope"] = "app-installation";
        props["source"] = "preferences";
    }
    props["availability"] = availability().toStdString();
    props["primaryAvailability"] = primaryAvailability.toStdString();
    if (failureCode)
        props["failureCode"] = failureCode->toStdString();
    props["elapsedMs"] = elapsedMs;
    return props;
}

// Held by shared pointer, so load() calls that are still suspended can finish after the loader is
// destroyed.
struct DeviceIdentityLoader::Shared {
    std::optional<ClientDeviceIdentity> result;
    std::vector<std::coroutine_handle<>> waiters;
};

namespace {

// Trivially destructible on purpose: g++ 12 may destroy a temporary awaiter
// twice. The waiting frame keeps the shared state alive.
struct SharedLoadAwaiter {
    std::vector<std::coroutine_handle<>>* waiters;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { waiters->push_back(h); }
    void await_resume() const noexcept {}
};

// The actions are not used here, only held in this frame until the step ends. A lambda coroutine
// reads its captures from the closure object, so destroying the closure while the step is
// suspended would leave it with dangling captures.
template <typename T>
QCoro::Task<T> keepingActions(std::shared_ptr<const DeviceIdentityLoader::Actions> actions,
                              QCoro::Task<T> step) {
    co_return co_await std::move(step);
}

}  // namespace

DeviceIdentityLoader::DeviceIdentityLoader(Actions actions, QObject* parent)
    : QObject(parent), _actions(std::move(actions)), _shared(std::make_shared<Shared>()) {}

// The first call does the work, calls made meanwhile queue up as waiters, and later calls get the
// stored result.
QCoro::Task<ClientDeviceIdentity> DeviceIdentityLoader::load() {
    const std::shared_ptr<Shared> shared = _shared;
    if (shared->result)
        co_return *shared->result;
    if (_started) {
        co_await SharedLoadAwaiter{&shared->waiters};
        co_return *shared->result;
    }
    // Set before the first suspension, so a second call during the run joins the waiters instead
    // of starting another run.
    _started = true;
    // The loader may be destroyed during the wait; after it only `shared` and this pointer are
    // used.
    QPointer<DeviceIdentityLoader> self(this);
    ClientDeviceIdentity identity = co_await run();
    // Must be stored before the waiters resume, since each reads it at once.
    shared->result = identity;
    for (std::coroutine_handle<> waiter : std::exchange(shared->waiters, {}))
        waiter.resume();
    if (self)
        emit self->loaded();
    co_return identity;
}

QCoro::Task<ClientDeviceIdentity> DeviceIdentityLoader::run() {
    // Everything the load needs is copied: it may outlive the loader. A step
    // that timed out goes on after the load has ended, so each one keeps the
    // copy (its callable and what that captured) alive until it ends.
    const auto kept = std::make_shared<const Actions>(_actions);
    const Actions& actions = *kept;
    Clock& clock = *actions.clock;
    const qint64 startedAt = clock.monotonicMs();
    ClientDeviceIdentity identity;
    // Keeps the first failure only: a read that timed out stays "timeout" even if the probe fails
    // later.
    auto fail = [&identity](const char* code) {
        if (!identity.failureCode)
            identity.failureCode = QLatin1String(code);
    };

    // Stays true only when the read succeeded without a usable id. After a failed read no id is
    // made, so one that is stored but could not be read is not overwritten.
    bool needNew = true;
    try {
        QCoro::Task<std::optional<QString>> read = keepingActions(kept, actions.read());
        const QString operation = QString::fromLatin1("identity read");
        const std::optional<QString> stored =
            co_await withTimeout(std::move(read), actions.stepTimeout, clock, operation);
        if (stored && matches("^[a-f0-9]{16,64}$", *stored)) {
            identity.installationId = *stored;
            needNew = false;
        }
    } catch (const TimeoutError&) {
        fail("timeout");
        needNew = false;
    } catch (...) {
        fail("read_failed");
        needNew = false;
    }

    if (needNew) {
        std::optional<QString> made;
        try {
            // Eight bytes give 16 hex digits, the shortest id that the check on a stored one
            // accepts.
            const QByteArray bytes = actions.random(8);
            if (bytes.size() == 8)
                made = QString::fromLatin1(bytes.toHex());
            else
                fail("random_failed");
        } catch (...) {
            fail("random_failed");
        }
        if (made) {
            try {
                QCoro::Task<bool> write = keepingActions(kept, actions.write(*made));
                const QString operation = QString::fromLatin1("identity write");
                // The id is used only once the write reports success. A write that timed out goes
                // on and may still store it, in which case a later run can find it.
                const bool written = co_await withTimeout(std::move(write), actions.stepTimeout, clock, operation);
                if (written)
                    identity.installationId = made;
                else
                    fail("write_failed");
            } catch (const TimeoutError&) {
                fail("timeout");
            } catch (...) {
                fail("write_failed");
            }
        }
    }

    // Runs whatever became of the installation id, since either entry alone is enough for a
    // header.
    try {
        QCoro::Task<std::optional<QVariantMap>> probe = keepingActions(kept, actions.probe());
        const QString operation = QString::fromLatin1("identity probe");
        const std::optional<QVariantMap> answer =
            co_await withTimeout(std::move(probe), actions.stepTimeout, clock, operation);
        identity.platformEntry = answer ? scopedDeviceIdentity(*answer) : std::nullopt;
        if (identity.platformEntry) {
            identity.primaryAvailability = QString::fromLatin1("available");
        } else {
            // Without a valid entry, the answer's own word decides: "unsupported" is no failure,
            // "unavailable" is "native_failed", and anything else, such as "available" with a
            // malformed value, is "invalid_result". No answer at all counts as unavailable but
            // sets no failure code.
            const QString availability =
                answer ? answer->value(QString::fromLatin1("availability")).toString() : QString();
            identity.primaryAvailability =
                availability == QLatin1String("unsupported") ? QString::fromLatin1("unsupported")
                                                             : QString::fromLatin1("unavailable");
            if (availability == QLatin1String("unavailable"))
                fail("native_failed");
            else if (answer && availability != QLatin1String("unsupported"))
                fail("invalid_result");
        }
    } catch (const TimeoutError&) {
        identity.primaryAvailability = QString::fromLatin1("unavailable");
        fail("timeout");
    } catch (...) {
        identity.primaryAvailability = QString::fromLatin1("unavailable");
        fail("native_failed");
    }

    // Bounded to one minute: 61,500 ms is reported as 60,000.
    identity.elapsedMs = std::clamp<qint64>(clock.monotonicMs() - startedAt, 0, 60'000);
    co_return identity;
}

DeviceIdentityLoader::Actions DeviceIdentityLoader::preferencesActions(PreferencesStore& preferences, Clock& clock) {
    // The actions may outlive the store. A read then throws, which run() records as "read_failed",
    // and a write answers false, which becomes "write_failed". The clock is kept as a plain
    // pointer and must outlive the load.
    QPointer<PreferencesStore> prefs(&preferences);
    Actions actions;
    actions.read = [prefs]() -> QCoro::Task<std::optional<QString>> {
        if (!prefs)
            throw std::runtime_error("preferences store gone");
        prefs->reload();
        co_return prefs->getString(QLatin1String(kDeviceKey));
    };
    actions.write = [prefs](QString id) -> QCoro::Task<bool> {
        if (!prefs)
            co_return false;
        prefs->setString(QLatin1String(kDeviceKey), id);
        // The flush result decides, so an id that was set but not flushed does not count as
        // written.
        co_return prefs->flush();
    };
    // This platform offers no identity of its own.
    QVariantMap unsupported;
    unsupported.insert(QStringLiteral("availability"), QStringLiteral("unsupported"));
    actions.probe = [unsupported]() -> QCoro::Task<std::optional<QVariantMap>> { co_return unsupported; };
    actions.random = [](int count) {
        QByteArray bytes(count, Qt::Uninitialized);
        QRandomGenerator* rng = QRandomGenerator::system();
        // Fills every byte of the uninitialised array, taking the low eight bits of one generated
        // number for each.
        for (char& b : bytes)
            b = char(rng->generate() & 0xff);
        return bytes;
    };
    actions.clock = &clock;
    return actions;
}

AdmissionIdentityClient::AdmissionIdentityClient(std::unique_ptr<HttpClient> inner, QString serviceOrigin,
                                                 HeaderOf headerOf)
    : _inner(std::move(inner)), _origin(originOf(QUrl(serviceOrigin))), _headerOf(std::move(headerOf)) {}

// All four conditions must hold. The path is compared whole, so a trailing slash or a further
// segment does not match, and the method is case-sensitive.
bool AdmissionIdentityClient::admits(const HttpRequest& request) const {
    static const QStringList paths = {
        QString::fromLatin1("/v1/window-jobs"),
        QString::fromLatin1("/v1/audio-window-jobs"),
        QString::fromLatin1("/v1/x-audio-window-jobs"),
        QString::fromLatin1("/v1/bilibili-audio-window-jobs"),
    };
    return request.method == "POST" && originOf(request.url) == _origin &&
           paths.contains(request.url.path(QUrl::FullyEncoded)) &&
           std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
               return h.first.compare("authorization", Qt::CaseInsensitive) == 0;
           });
}

QCoro::Task<HttpResponse> AdmissionIdentityClient::send(HttpRequest request) {
    // Removed from every request first, so a value set by the caller never goes out, not even on a
    // request that is not admitted.
    removeHeader(request.headers, kIdentityHeader);
    if (admits(request)) {
        // Switched off for admitted requests even when no header follows, so that the identity is
        // not carried along to a redirect's target.
        request.followRedirects = false;
        if (_headerOf) {
            // Asked anew for each admitted request; when it gives nothing, the request goes out
            // without the header.
            if (const auto header = _headerOf())
                setHeader(request.headers, kIdentityHeader, header->toLatin1());
        }
    }
    co_return co_await _inner->send(std::move(request));
}

void AdmissionIdentityClient::close() { _inner->close(); }

}  // namespace orvelle
