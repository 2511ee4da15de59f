#pragma once
// The proxy the user configured for this desktop, and the process-wide HTTP
// overrides through which every client asks for it per request.
//
// The desktop's own proxy settings (GNOME's, where present) come first, then
// the standard proxy environment variables. When neither names a proxy, a
// client falls back to the platform's standard rule.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

struct SystemProxy {
    // Entries "scheme=host:port" joined by ";", the HTTPS entry first.
    QString servers;
    // Exception patterns joined by ";" (empty when there are none).
    QString bypass;

    // The proxy as "host:port". The HTTPS proxy, when configured, serves every
    // request whatever its scheme.
    std::optional<QString> httpProxy() const;
    // "PROXY host:port; DIRECT" or "DIRECT".
    QString findProxy(const QUrl& url) const;
    // Loopback hosts always bypass, so the local media gateway and the sign-in
    // listener stay reachable whatever the exception list says.
    bool bypasses(const QString& host) const;

    bool operator==(const SystemProxy&) const = default;
};

// The desktop's manual proxy settings as GNOME keeps them.
struct DesktopProxySettings {
    QString mode;  // "none", "manual" or "auto"
    QString httpsHost;
    int httpsPort = 0;
    QString httpHost;
    int httpPort = 0;
    QStringList ignoreHosts;
};

using SystemProxyReader = std::function<std::optional<SystemProxy>()>;
using EnvironmentLookup = std::function<QString(const char* name)>;

// Manual settings only; automatic configuration (PAC) is not read.
std::optional<SystemProxy> proxyFromDesktopSettings(const DesktopProxySettings& settings);
// http_proxy, https_proxy and no_proxy, lower case before upper case. Values
// that carry credentials are left to the platform's standard rule, which can
// pass them on.
std::optional<SystemProxy> proxyFromEnvironment(const EnvironmentLookup& env);
// GNOME's "org.gnome.system.proxy" through GIO when the library and the schema
// are present; nothing otherwise.
std::optional<DesktopProxySettings> readGnomeProxySettings();
// The desktop entry point of the reader. Never fails: nothing means no proxy.
std::optional<SystemProxy> readDesktopSystemProxy();

// The proxies of a rule text ("PROXY host:port; DIRECT" and the like).
QList<QNetworkProxy> proxiesForRule(const QString& rule);

class SystemProxyOverrides : public HttpOverrides {
public:
    static constexpr std::chrono::milliseconds kCacheFor{30'000};

    explicit SystemProxyOverrides(SystemProxyReader reader = readDesktopSystemProxy, Clock& clock = Clock::system());

    // The cached settings, read again when the last read is over 30 s old.
    std::optional<SystemProxy> current();
    // The rule each client applies per request: the settings' choice, or an
    // empty list (the platform's standard rule) when no proxy is configured.
    ProxyRule proxyRule();
    std::unique_ptr<QtHttpClient> createHttpClient() override;

private:
    struct State {
        SystemProxyReader reader;
        Clock* clock;
        std::optional<SystemProxy> cached;
        std::optional<qint64> readAt;
        std::optional<SystemProxy> current();
    };
    std::shared_ptr<State> _state;
};

// A storage probe of another platform; it answers nothing here.
QCoro::Task<std::optional<QString>> probeWindowsStorage(QString path,
                                                        std::chrono::milliseconds budget = std::chrono::seconds(2));

}  // namespace orvelle
