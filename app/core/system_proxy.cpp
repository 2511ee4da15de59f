/*
 * Turns the desktop's or the environment's proxy settings into one SystemProxy value, and that
 * value into the list of proxies for each requested URL. The reader builds two strings of entries
 * joined by ";", which SystemProxy splits again whenever it is asked. The overrides keep the last
 * value read in a shared State. A client's rule goes through that State to findProxy, and
 * proxiesForRule turns the resulting text into Qt objects.
 */
#include "app/core/system_proxy.h"

#include "app/core/gsettings_view.h"

#include <QRegularExpression>

#include <algorithm>
#include <type_traits>

namespace orvelle {

namespace {

// A run of semicolons and white space counts as one separator, so "a; b" gives two parts. Whatever
// is joined into a settings string must contain none of these characters itself.
const QRegularExpression& separators() {
    static const QRegularExpression re(QStringLiteral("[;\\s]+"));
    return re;
}

QString withoutScheme(QString text) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z]+://"));
    return text.remove(re);
}

// IPv6 literals keep their brackets so that "host:port" stays unambiguous.
QString hostText(const QString& host) {
    return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                                                 : host;
}

QString entry(const char* scheme, const QString& host, int port) {
    return QLatin1String(scheme) + QLatin1Char('=') + hostText(host) + QLatin1Char(':') + QString::number(port);
}

// "*" matches any run of characters; everything else matches itself, and the
// whole host must match.
bool globMatches(const QString& pattern, const QString& host) {
    // Splitting at "*" first lets each literal piece be escaped on its own, so a dot matches only
    // a dot. "*.example.com" gives an empty piece and ".example.com", joined again with ".*"
    // between them. It therefore matches "a.example.com" but not "example.com", which needs a
    // pattern of its own.
    const QStringList pieces = pattern.split(QLatin1Char('*'));
    QStringList escaped;
    escaped.reserve(pieces.size());
    for (const QString& piece : pieces)
        escaped << QRegularExpression::escape(piece);
    const QRegularExpression re(QRegularExpression::anchoredPattern(escaped.join(QStringLiteral(".*"))),
                                QRegularExpression::DotMatchesEverythingOption);
    return re.match(host).hasMatch();
}

// Exception entries that our patterns can express: CIDR ranges cannot.
bool usableException(const QString& item) {
    return !item.isEmpty() && !item.contains(QLatin1Char('/'));
}

// One environment proxy address as an entry; nothing for an unusable one.
// Sets `credentials` when the address names a user or password.
std::optional<QString> environmentEntry(const char* label, QString value, bool& credentials) {
    // Without a scheme QUrl would take the name in "proxy:3128" for the scheme and find no host,
    // so plain addresses are read as http.
    if (!value.contains(QStringLiteral("://")))
        value.prepend(QStringLiteral("http://"));
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;  // SOCKS and other kinds are not ours to read
    // The flag tells the caller that this address was dropped because of its credentials, not
    // because it was unusable; the two cases end differently there.
    if (!url.userName().isEmpty() || !url.password().isEmpty()) {
        credentials = true;
        return std::nullopt;
    }
    // An address without a port gets its own scheme's default, 443 or 80. An explicit port 0 is
    // refused below.
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    if (port <= 0)
        return std::nullopt;
    return entry(label, url.host(), port);
}

// no_proxy names domains: "example.com" and ".example.com" both cover the
// domain and every name below it.
QStringList exceptionsFromNoProxy(const QString& noProxy) {
    QStringList out;
    for (QString item : noProxy.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
        item = item.trimmed().toLower();
        if (!usableException(item))
            continue;
        // A lone "*" already covers every host, so it is kept as it is and gets no subdomain
        // pattern.
        if (item == QLatin1String("*")) {
            out << item;
            continue;
        }
        // All three spellings are cut to the bare domain here, so the same pair of patterns
        // follows from each.
        if (item.startsWith(QLatin1String("*.")))
            item.remove(0, 2);
        else if (item.startsWith(QLatin1Char('.')))
            item.remove(0, 1);
        // A trailing ":port" narrows nothing that a host pattern could say.
        static const QRegularExpression port(QStringLiteral("^([^:\\[\\]]+):\\d+$"));
        // The host part may hold no colon or bracket, so "example.com:8080" loses its port while a
        // bare IPv6 address such as "::1" is left whole.
        if (const auto m = port.match(item); m.hasMatch())
            item = m.captured(1);
        // An item such as "." or "*." has nothing left once its prefix is gone.
        if (item.isEmpty())
            continue;
        // Two patterns are needed because the glob with the leading "*." does not match the domain
        // itself.
        out << item << QStringLiteral("*.") + item;
    }
    return out;
}

}  // namespace

// Accepts both a plain "host:port" and a list of "scheme=host:port" entries. A list that names
// neither https nor http gives nothing.
std::optional<QString> SystemProxy::httpProxy() const {
    const QStringList parts = servers.split(separators(), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    auto nonEmpty = [](const QString& proxy) -> std::optional<QString> {
        if (proxy.isEmpty())
            return std::nullopt;
        return proxy;
    };
    // One "=" anywhere makes the whole text a named list; otherwise the first part serves as the
    // proxy.
    const bool named = std::any_of(parts.begin(), parts.end(), [](const QString& p) { return p.contains('='); });
    if (!named)
        return nonEmpty(withoutScheme(parts.first()));
    // The wanted scheme is the outer loop, so an https entry wins even when it stands after the
    // http one.
    for (const char* wanted : {"https", "http"}) {
        for (const QString& part : parts) {
            const int eq = part.indexOf(QLatin1Char('='));
            if (eq > 0 && part.left(eq).toLower() == QLatin1String(wanted))
                return nonEmpty(withoutScheme(part.mid(eq + 1)));
        }
    }
    return std::nullopt;
}

QString SystemProxy::findProxy(const QUrl& url) const {
    const auto proxy = httpProxy();
    // The host goes in with brackets when it is an IPv6 literal, the form that bypasses tests for.
    if (proxy && !bypasses(hostText(url.host())))
        return QStringLiteral("PROXY ") + *proxy + QStringLiteral("; DIRECT");
    return QStringLiteral("DIRECT");
}

bool SystemProxy::bypasses(const QString& rawHost) const {
    // The glob match is case-sensitive, so the host here and each pattern below are lowered first.
    const QString host = rawHost.toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1") || host.startsWith(QLatin1String("127.")) ||
        host.startsWith(QLatin1Char('[')))
        return true;
    for (const QString& raw : bypass.split(separators(), Qt::SkipEmptyParts)) {
        const QString pattern = raw.trimmed().toLower();
        if (pattern.isEmpty())
            continue;
        // "<local>" stands for names without a dot: "printer" bypasses the proxy, "printer.lan"
        // does not.
        if (pattern == QLatin1String("<local>")) {
            if (!host.contains(QLatin1Char('.')))
                return true;
            continue;
        }
        if (globMatches(pattern, host))
            return true;
    }
    return false;
}

// A host counts only together with a positive port. With neither pair complete the result is
// nothing, which lets the reader go on to the environment.
std::optional<SystemProxy> proxyFromDesktopSettings(const DesktopProxySettings& settings) {
    if (settings.mode != QLatin1String("manual"))
        return std::nullopt;
    QStringList entries;
    if (!settings.httpsHost.trimmed().isEmpty() && settings.httpsPort > 0)
        entries << entry("https", settings.httpsHost.trimmed(), settings.httpsPort);
    if (!settings.httpHost.trimmed().isEmpty() && settings.httpPort > 0)
        entries << entry("http", settings.httpHost.trimmed(), settings.httpPort);
    if (entries.isEmpty())
        return std::nullopt;
    QStringList exceptions;
    for (const QString& item : settings.ignoreHosts) {
        const QString trimmed = item.trimmed();
        // An item with a separator inside would fall apart into several patterns when the joined
        // string is split again, so it is left out.
        if (usableException(trimmed) && !trimmed.contains(separators()))
            exceptions << trimmed;
    }
    return SystemProxy{entries.join(QLatin1Char(';')), exceptions.join(QLatin1Char(';'))};
}

std::optional<SystemProxy> proxyFromEnvironment(const EnvironmentLookup& env) {
    // A lower-case variable that is blank counts as unset, and the upper-case one is then asked.
    auto pick = [&env](const char* lower, const char* upper) {
        QString value = env(lower).trimmed();
        return value.isEmpty() ? env(upper).trimmed() : value;
    };
    QStringList entries;
    bool credentials = false;
    const std::pair<const char*, QString> wanted[] = {
        {"https", pick("https_proxy", "HTTPS_PROXY")},
        {"http", pick("http_proxy", "HTTP_PROXY")},
    };
    for (const auto& [label, value] : wanted) {
        if (value.isEmpty())
            continue;
        if (auto e = environmentEntry(label, value, credentials))
            entries << *e;
    }
    // One address with credentials discards the other as well, even a usable one, so the
    // platform's rule decides for both schemes.
    if (credentials || entries.isEmpty())
        return std::nullopt;
    return SystemProxy{entries.join(QLatin1Char(';')),
                       exceptionsFromNoProxy(pick("no_proxy", "NO_PROXY")).join(QLatin1Char(';'))};
}

std::optional<DesktopProxySettings> readGnomeProxySettings() {
    const Gio* gio = Gio::get();
    if (!gio)
        return std::nullopt;
    GSettingsView proxy(*gio, "org.gnome.system.proxy");
    if (!proxy.valid() || !proxy.has("mode"))
        return std::nullopt;
    DesktopProxySettings settings;
    settings.mode = proxy.string("mode");
    // For other modes the mode alone is returned; proxyFromDesktopSettings reads no further field
    // of them.
    if (settings.mode != QLatin1String("manual"))
        return settings;
    settings.ignoreHosts = proxy.strings("ignore-hosts");
    GSettingsView https(*gio, "org.gnome.system.proxy.https");
    settings.httpsHost = https.string("host");
    settings.httpsPort = https.integer("port");
    GSettingsView http(*gio, "org.gnome.system.proxy.http");
    settings.httpHost = http.string("host");
    settings.httpPort = http.integer("port");
    return settings;
}

std::optional<SystemProxy> readDesktopSystemProxy() {
    // Desktop settings that name no usable manual proxy, including the modes "none" and "auto",
    // fall through to the environment variables.
    if (const auto desktop = readGnomeProxySettings()) {
        if (auto proxy = proxyFromDesktopSettings(*desktop))
            return proxy;
    }
    return proxyFromEnvironment([](const char* name) { return qEnvironmentVariable(name); });
}

QList<QNetworkProxy> proxiesForRule(const QString& rule) {
    QList<QNetworkProxy> out;
    // The host is either bracketed or free of colons. Five digits at most keep the conversion to
    // int from overflowing, but 99999 still passes here and is stopped by the range check.
    static const QRegularExpression hostPort(QStringLiteral("^(\\[[^\\]]+\\]|[^:\\s]+):(\\d{1,5})$"));
    for (const QString& raw : rule.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString item = raw.trimmed();
        if (item.compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) {
            out << QNetworkProxy(QNetworkProxy::NoProxy);
            continue;
        }
        // Kinds other than PROXY and DIRECT are skipped; the rest keep the order of the rule text.
        if (!item.startsWith(QLatin1String("PROXY "), Qt::CaseInsensitive))
            continue;
        const auto m = hostPort.match(item.mid(6).trimmed());
        if (!m.hasMatch())
            continue;
        QString host = m.captured(1);
        // The brackets belong to the text form only: "[::1]" has five characters, and the middle
        // three, "::1", go to Qt.
        if (host.startsWith(QLatin1Char('[')))
            host = host.mid(1, host.size() - 2);
        const int port = m.captured(2).toInt();
        if (port <= 0 || port > 65535)
            continue;
        out << QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port));
    }
    return out;
}

SystemProxyOverrides::SystemProxyOverrides(SystemProxyReader reader, Clock& clock)
    : _state(std::make_shared<State>(State{std::move(reader), &clock, std::nullopt, std::nullopt})) {}

std::optional<SystemProxy> SystemProxyOverrides::State::current() {
    const qint64 now = clock->monotonicMs();
    // readAt, not the value, tells whether a read has happened, so an answer of "no proxy" is
    // cached too. An age of exactly 30000 ms still uses the cache; 30001 reads again.
    if (!readAt || now - *readAt > kCacheFor.count()) {
        cached = reader ? reader() : std::nullopt;
        readAt = now;
    }
    return cached;
}

std::optional<SystemProxy> SystemProxyOverrides::current() { return _state->current(); }

ProxyRule SystemProxyOverrides::proxyRule() {
    // The rule holds the cache, not the overrides, so a client may outlive them.
    return [state = _state](const QUrl& url) -> QList<QNetworkProxy> {
        const auto proxy = state->current();
        // An empty list means no opinion, unlike the explicit NoProxy entry that "DIRECT"
        // produces.
        if (!proxy)
            return {};
        return proxiesForRule(proxy->findProxy(url));
    };
}

std::unique_ptr<QtHttpClient> SystemProxyOverrides::createHttpClient() {
    return std::make_unique<QtHttpClient>(proxyRule());
}

QCoro::Task<std::optional<QString>> probeWindowsStorage(QString, std::chrono::milliseconds) { co_return std::nullopt; }

}  // namespace orvelle
