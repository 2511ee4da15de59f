#pragma once
// How this client names itself to the service: an installation id kept in
// the preferences store, plus a platform identity where the platform offers
// one. Both travel as "X-OV-Identity" on authorised window-job submissions
// only; the raw platform value never leaves the client.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

class PreferencesStore;

inline constexpr const char* kIdentityHeader = "X-OV-Identity";
inline constexpr const char* kDeviceKey = "ov.device";

struct DeviceIdentityEntry {
    QString kind;
    QString scope;
    QString source;
    QString id;

    nlohmann::ordered_json toJson() const;
    bool operator==(const DeviceIdentityEntry&) const = default;
};

// The entry of an accepted platform answer ("kind", "scope", "source",
// "value", "publisher"), its id a digest of the value; nothing otherwise.
std::optional<DeviceIdentityEntry> scopedDeviceIdentity(const QVariantMap& answer);

struct ClientDeviceIdentity {
    std::optional<DeviceIdentityEntry> platformEntry;
    // 16 to 64 lowercase hex digits.
    std::optional<QString> installationId;
    // The platform identity's own state: "available", "unsupported" or "unavailable".
    QString primaryAvailability = QStringLiteral("unsupported");
    qint64 elapsedMs = 0;
    // "timeout", "read_failed", "random_failed", "write_failed", "native_failed", "invalid_result".
    std::optional<QString> failureCode;

    // "available", "unavailable" or "unsupported".
    QString availability() const;
    // Base64url of {"version":1,"usage":true,"identities":[...]} without "=";
    // nothing when there is no identity.
    std::optional<QString> header() const;
    // The properties of "identity_init".
    nlohmann::ordered_json observation() const;
};

// Loads the identity once; every caller shares the one load. The load never
// fails: each failure ends up in the failure code. A load under way goes on
// when the loader goes (each step has a time-out), and every caller waiting
// on it still gets its result.
class DeviceIdentityLoader : public QObject {
    Q_OBJECT
public:
    using ReadAction = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteAction = std::function<QCoro::Task<bool>(QString)>;
    using PlatformProbe = std::function<QCoro::Task<std::optional<QVariantMap>>()>;
    // `count` bytes from a secure source; may throw.
    using RandomSource = std::function<QByteArray(int count)>;

    struct Actions {
        ReadAction read;
        WriteAction write;
        PlatformProbe probe;
        RandomSource random;
        std::chrono::milliseconds stepTimeout{3'000};
        Clock* clock = &Clock::system();
    };

    explicit DeviceIdentityLoader(Actions actions, QObject* parent = nullptr);

    QCoro::Task<ClientDeviceIdentity> load();

    // The container's actions: "ov.device" in `preferences` (reloaded from
    // disk before the read), no platform identity on this platform, and the
    // system's secure random source.
    static Actions preferencesActions(PreferencesStore& preferences, Clock& clock = Clock::system());

signals:
    void loaded();

private:
    QCoro::Task<ClientDeviceIdentity> run();

    // Outlives the loader while a load is under way, so that late callers
    // waiting on it do not depend on the loader.
    struct Shared;

    Actions _actions;
    bool _started = false;
    std::shared_ptr<Shared> _shared;
};

// Adds the identity header to authorised window-job submissions sent to the
// service origin, and strips it from everything else. Those submissions do
// not follow redirects, so the header never reaches another address.
class AdmissionIdentityClient : public HttpClient {
public:
    using HeaderOf = std::function<std::optional<QString>()>;

    AdmissionIdentityClient(std::unique_ptr<HttpClient> inner, QString serviceOrigin, HeaderOf headerOf);

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

    // Whether `request` is one that carries the identity.
    bool admits(const HttpRequest& request) const;

private:
    std::unique_ptr<HttpClient> _inner;
    QString _origin;
    HeaderOf _headerOf;
};

}  // namespace orvelle
