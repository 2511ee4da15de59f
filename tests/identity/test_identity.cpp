// The system proxy (choice, bypass, desktop and environment settings, the
// 30 s cache, real clients), the client identity and its header, and the
// install facts that telemetry reports.

#include "app/core/client_identity.h"
#include "app/core/install_facts.h"
#include "app/core/store/preferences.h"
#include "app/core/system_proxy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/recording_http_client.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <map>

using namespace orvelle;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

std::optional<QString> none() { return std::nullopt; }
// A JSON value as text: strings as they are, anything else in compact form.
QString str(const Json& j) {
    return QString::fromStdString(j.is_string() ? j.get<std::string>() : j.dump());
}
std::optional<QString> some(const char* s) { return QString::fromUtf8(s); }

QString tempPrefsPath() {
    static int n = 0;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
        .filePath(QStringLiteral("prefs-%1.json").arg(++n));
}

// Scripted identity actions over a fake clock.
struct IdentityScript {
    test::FakeClock clock;
    std::optional<QString> stored;
    enum class Read { Value, Throw, Hang } read = Read::Value;
    enum class Write { Ok, False, Throw, Hang } write = Write::Ok;
    enum class Probe { Value, Throw, Hang } probe = Probe::Value;
    std::optional<QVariantMap> probeAnswer = QVariantMap{{"availability", "unsupported"}};
    bool randomThrows = false;
    int reads = 0;
    QStringList writes;

    DeviceIdentityLoader::Actions actions() {
        DeviceIdentityLoader::Actions a;
        a.clock = &clock;
        a.read = [this]() -> QCoro::Task<std::optional<QString>> {
            ++reads;
            if (read == Read::Throw)
                throw std::runtime_error("disk");
            if (read == Read::Hang)
                co_await clock.sleep(1h);
            co_return stored;
        };
        a.write = [this](QString id) -> QCoro::Task<bool> {
            writes << id;
            if (write == Write::Throw)
                throw std::runtime_error("disk");
            if (write == Write::Hang)
                co_await clock.sleep(1h);
            co_return write == Write::Ok;
        };
        a.probe = [this]() -> QCoro::Task<std::optional<QVariantMap>> {
            if (probe == Probe::Throw)
                throw std::runtime_error("native");
            if (probe == Probe::Hang)
                co_await clock.sleep(1h);
            co_return probeAnswer;
        };
        a.random = [this](int count) {
            if (randomThrows)
                throw std::runtime_error("no entropy");
            QByteArray b;
            for (int i = 0; i < count; ++i)
                b.append(char(0xa0 + i));
            return b;
        };
        return a;
    }

    // Runs a load to completion, moving the fake clock while it waits.
    ClientDeviceIdentity load() {
        DeviceIdentityLoader loader(actions());
        std::optional<ClientDeviceIdentity> result;
        auto task = [&]() -> QCoro::Task<> { result = co_await loader.load(); }();
        for (int i = 0; i < 20 && !result; ++i)
            clock.advance(1s);
        if (!result)
            qFatal("identity load did not finish");
        // The actions left hanging by their time-outs end too.
        clock.advance(1h);
        return *result;
    }
};

}  // namespace

class TestIdentity : public QObject {
    Q_OBJECT
private slots:
    // ---- system proxy ----

    void proxyChoice_data() {
        QTest::addColumn<QString>("servers");
        QTest::addColumn<std::optional<QString>>("proxy");
        QTest::newRow("https first") << "https=secure:443;http=plain:8080" << some("secure:443");
        QTest::newRow("https wins wherever it stands") << "HTTP=plain:80 ; HTTPS=sec:443" << some("sec:443");
        QTest::newRow("http alone") << "http=plain:8080" << some("plain:8080");
        QTest::newRow("bare host and port") << "plain:3128" << some("plain:3128");
        QTest::newRow("bare behind a scheme") << "HTTP://plain:3128" << some("plain:3128");
        QTest::newRow("scheme inside an entry") << "http=http://p:1" << some("p:1");
        QTest::newRow("empty") << "" << none();
        QTest::newRow("separators only") << " ;; ; " << none();
        QTest::newRow("no http entry") << "ftp=files:21" << none();
    }
    void proxyChoice() {
        QFETCH(QString, servers);
        QFETCH(std::optional<QString>, proxy);
        QCOMPARE(SystemProxy({servers, {}}).httpProxy(), proxy);
    }

    void bypassTable_data() {
        QTest::addColumn<QString>("bypass");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("bypassed");
        QTest::newRow("localhost") << "" << "localhost" << true;
        QTest::newRow("loopback v4") << "" << "127.0.0.1" << true;
        QTest::newRow("loopback v4 other") << "" << "127.8.9.10" << true;
        QTest::newRow("loopback v6") << "" << "::1" << true;
        QTest::newRow("bracketed v6") << "" << "[2001:db8::1]" << true;
        QTest::newRow("loopback upper case") << "" << "LOCALHOST" << true;
        QTest::newRow("public host") << "" << "example.com" << false;
        QTest::newRow("<local> plain name") << "<local>" << "intranet" << true;
        QTest::newRow("<local> dotted name") << "<local>" << "intranet.corp" << false;
        QTest::newRow("star below domain") << "*.corp.example" << "a.b.corp.example" << true;
        QTest::newRow("star not the domain") << "*.corp.example" << "corp.example" << false;
        QTest::newRow("case folded") << "EXAMPLE.com" << "example.COM" << true;
        QTest::newRow("second of list") << "foo.com;bar.com" << "bar.com" << true;
        QTest::newRow("white space list") << "foo.com  bar.com" << "bar.com" << true;
        QTest::newRow("anchored") << "bar.com" << "foobar.com" << false;
        QTest::newRow("dot is literal") << "a.b" << "axb" << false;
        QTest::newRow("inner star") << "media*.cdn.example" << "media42.cdn.example" << true;
        QTest::newRow("star everything") << "*" << "anything.example" << true;
    }
    void bypassTable() {
        QFETCH(QString, bypass);
        QFETCH(QString, host);
        QFETCH(bool, bypassed);
        QCOMPARE(SystemProxy({QStringLiteral("http=p:1"), bypass}).bypasses(host), bypassed);
    }

    void proxyRule_data() {
        QTest::addColumn<QString>("servers");
        QTest::addColumn<QString>("bypass");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("rule");
        QTest::newRow("proxied") << "http=p:8080" << "" << "http://example.com/x" << "PROXY p:8080; DIRECT";
        QTest::newRow("https proxy for http url")
            << "https=s:443;http=p:8080" << "" << "http://example.com/" << "PROXY s:443; DIRECT";
        QTest::newRow("gateway stays direct") << "http=p:8080" << "" << "http://127.0.0.1:47823/m" << "DIRECT";
        QTest::newRow("v6 loopback direct") << "http=p:8080" << "" << "http://[::1]:9000/" << "DIRECT";
        QTest::newRow("v6 literal direct") << "http=p:8080" << "" << "https://[2001:db8::7]/" << "DIRECT";
        QTest::newRow("exception") << "http=p:8080" << "*.local" << "http://nas.local/a" << "DIRECT";
        QTest::newRow("no proxy") << "" << "" << "http://example.com/" << "DIRECT";
    }
    void proxyRule() {
        QFETCH(QString, servers);
        QFETCH(QString, bypass);
        QFETCH(QString, url);
        QFETCH(QString, rule);
        QCOMPARE(SystemProxy({servers, bypass}).findProxy(QUrl(url)), rule);
    }

    void rulesBecomeProxies() {
        auto proxies = proxiesForRule(QStringLiteral("PROXY p.example:8080; DIRECT"));
        QCOMPARE(proxies.size(), 2);
        QCOMPARE(proxies[0].type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxies[0].hostName(), QStringLiteral("p.example"));
        QCOMPARE(proxies[0].port(), quint16(8080));
        QCOMPARE(proxies[1].type(), QNetworkProxy::NoProxy);

        proxies = proxiesForRule(QStringLiteral("PROXY [fd00::5]:3128; DIRECT"));
        QCOMPARE(proxies[0].hostName(), QStringLiteral("fd00::5"));
        QCOMPARE(proxiesForRule(QStringLiteral("DIRECT")).size(), 1);
        QVERIFY(proxiesForRule(QStringLiteral("PROXY nohost; PROXY h:99999")).isEmpty());
    }

    void desktopSettings_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("httpsHost");
        QTest::addColumn<int>("httpsPort");
        QTest::addColumn<QString>("httpHost");
        QTest::addColumn<int>("httpPort");
        QTest::addColumn<QStringList>("ignore");
        QTest::addColumn<std::optional<QString>>("servers");
        QTest::addColumn<QString>("bypass");
        QTest::newRow("both, https first") << "manual" << "s.example" << 443 << "p.example" << 8080 << QStringList()
                                           << some("https=s.example:443;http=p.example:8080") << "";
        QTest::newRow("https without host: http alone")
            << "manual" << "" << 443 << "p.example" << 8080 << QStringList() << some("http=p.example:8080") << "";
        QTest::newRow("port 0 is off") << "manual" << "s.example" << 0 << "" << 0 << QStringList() << none() << "";
        QTest::newRow("mode none") << "none" << "s.example" << 443 << "" << 0 << QStringList() << none() << "";
        QTest::newRow("automatic is not read") << "auto" << "s.example" << 443 << "" << 0 << QStringList() << none()
                                               << "";
        QTest::newRow("exceptions, ranges left out")
            << "manual" << "" << 0 << "p" << 3128 << QStringList{"localhost", "127.0.0.0/8", "::1", "*.corp", " "}
            << some("http=p:3128") << "localhost;::1;*.corp";
    }
    void desktopSettings() {
        QFETCH(QString, mode);
        QFETCH(QString, httpsHost);
        QFETCH(int, httpsPort);
        QFETCH(QString, httpHost);
        QFETCH(int, httpPort);
        QFETCH(QStringList, ignore);
        QFETCH(std::optional<QString>, servers);
        QFETCH(QString, bypass);
        const auto proxy = proxyFromDesktopSettings({mode, httpsHost, httpsPort, httpHost, httpPort, ignore});
        QCOMPARE(proxy.has_value(), servers.has_value());
        if (proxy) {
            QCOMPARE(proxy->servers, *servers);
            QCOMPARE(proxy->bypass, bypass);
        }
    }

    void environment_data() {
        QTest::addColumn<QVariantMap>("env");
        QTest::addColumn<std::optional<QString>>("servers");
        QTest::addColumn<QString>("bypass");
        QTest::newRow("http only") << QVariantMap{{"http_proxy", "http://proxy:3128"}} << some("http=proxy:3128") << "";
        QTest::newRow("upper case, no scheme")
            << QVariantMap{{"HTTPS_PROXY", "proxy:8443"}} << some("https=proxy:8443") << "";
        QTest::newRow("lower case wins") << QVariantMap{{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}
                                         << some("http=low:1") << "";
        QTest::newRow("both schemes") << QVariantMap{{"http_proxy", "p:1"}, {"https_proxy", "http://s:2/"}}
                                      << some("https=s:2;http=p:1") << "";
        QTest::newRow("default port") << QVariantMap{{"http_proxy", "http://proxy"}} << some("http=proxy:80") << "";
        QTest::newRow("credentials left to the platform")
            << QVariantMap{{"http_proxy", "http://user:secret@proxy:3128"}} << none() << "";
        QTest::newRow("socks is not read") << QVariantMap{{"https_proxy", "socks5://s:1080"}} << none() << "";
        QTest::newRow("nothing set") << QVariantMap{} << none() << "";
        QTest::newRow("no_proxy domains")
            << QVariantMap{{"http_proxy", "p:1"}, {"no_proxy", ".corp.example, localhost,10.0.0.0/8,example.org:8080"}}
            << some("http=p:1") << "corp.example;*.corp.example;localhost;*.localhost;example.org;*.example.org";
        QTest::newRow("NO_PROXY star") << QVariantMap{{"http_proxy", "p:1"}, {"NO_PROXY", "*"}} << some("http=p:1")
                                       << "*";
    }
    void environment() {
        QFETCH(QVariantMap, env);
        QFETCH(std::optional<QString>, servers);
        QFETCH(QString, bypass);
        const auto proxy =
            proxyFromEnvironment([&env](const char* name) { return env.value(QLatin1String(name)).toString(); });
        QCOMPARE(proxy.has_value(), servers.has_value());
        if (proxy) {
            QCOMPARE(proxy->servers, *servers);
            QCOMPARE(proxy->bypass, bypass);
        }
    }

    void noProxyTextBypassesBelowDomain() {
        const auto proxy = proxyFromEnvironment([](const char* name) {
            return QLatin1String(name) == QLatin1String("http_proxy")  ? QStringLiteral("p:1")
                   : QLatin1String(name) == QLatin1String("no_proxy") ? QStringLiteral(".corp.example")
                                                                        : QString();
        });
        QVERIFY(proxy);
        QVERIFY(proxy->bypasses(QStringLiteral("corp.example")));
        QVERIFY(proxy->bypasses(QStringLiteral("media.corp.example")));
        QVERIFY(!proxy->bypasses(QStringLiteral("notcorp.example")));
    }

    void cacheRereadsAfterThirtySeconds() {
        test::FakeClock clock;
        int reads = 0;
        QString servers = QStringLiteral("http=first:1");
        SystemProxyOverrides overrides(
            [&]() -> std::optional<SystemProxy> {
                ++reads;
                return SystemProxy{servers, {}};
            },
            clock);
        const ProxyRule rule = overrides.proxyRule();
        QCOMPARE(rule(QUrl("http://example.com/"))[0].hostName(), QStringLiteral("first"));
        QCOMPARE(reads, 1);

        servers = QStringLiteral("http=second:2");
        clock.advance(30s);
        QCOMPARE(rule(QUrl("http://example.com/"))[0].hostName(), QStringLiteral("first"));
        QCOMPARE(reads, 1);
        clock.advance(1ms);
        QCOMPARE(rule(QUrl("http://example.com/"))[0].hostName(), QStringLiteral("second"));
        QCOMPARE(reads, 2);
    }

    void noSettingsLeavesTheStandardRule() {
        test::FakeClock clock;
        SystemProxyOverrides overrides([]() -> std::optional<SystemProxy> { return std::nullopt; }, clock);
        // An empty list: the client falls back to the platform's standard rule.
        QVERIFY(overrides.proxyRule()(QUrl("http://example.com/")).isEmpty());
        QVERIFY(!overrides.current());
    }

    void clientsFollowTheRule() {
        // A loopback peer stands in for the proxy: a proxied request reaches
        // it whatever host the address names.
        test::FakeService proxy;
        proxy.routePrefix("*", "").answer(test::FakeAnswer::text(200, "via proxy"));
        test::FakeService direct;
        direct.on("GET", "/here", test::FakeAnswer::text(200, "direct"));
        const QString servers = QStringLiteral("http=127.0.0.1:%1").arg(proxy.port());
        SystemProxyOverrides overrides([servers]() -> std::optional<SystemProxy> { return SystemProxy{servers, {}}; });
        auto client = overrides.createHttpClient();

        HttpRequest far;
        far.url = QUrl("http://media.example.test/clip");
        far.timeout = 10s;
        QCOMPARE(QCoro::waitFor(client->send(far)).body, QByteArray("via proxy"));
        QCOMPARE(proxy.requests().size(), 1);

        // Loopback addresses never go through it.
        HttpRequest near;
        near.url = direct.url("/here");
        near.timeout = 10s;
        QCOMPARE(QCoro::waitFor(client->send(near)).body, QByteArray("direct"));
        QCOMPARE(proxy.requests().size(), 1);
    }

    void gnomeSettingsComeFirst() {
        // GIO's key-file back end reads XDG_CONFIG_HOME, which the test owns.
        const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/glib-2.0/settings");
        QVERIFY(QDir().mkpath(dir));
        QFile keyfile(dir + QStringLiteral("/keyfile"));
        QVERIFY(keyfile.open(QIODevice::WriteOnly));
        keyfile.write("[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp']\n\n"
                      "[system/proxy/http]\nhost='desk.example'\nport=3128\n");
        keyfile.close();
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("http_proxy", "http://env.example:1");

        const auto settings = readGnomeProxySettings();
        if (!settings)
            QSKIP("GIO or the desktop proxy schema is not installed");
        QCOMPARE(settings->mode, QStringLiteral("manual"));
        const auto proxy = readDesktopSystemProxy();
        QVERIFY(proxy);
        QCOMPARE(proxy->servers, QStringLiteral("http=desk.example:3128"));
        QCOMPARE(proxy->bypass, QStringLiteral("localhost;*.corp"));
        qunsetenv("http_proxy");
    }

    // ---- client identity ----

    void platformIdentity_data() {
        QTest::addColumn<QVariantMap>("answer");
        QTest::addColumn<std::optional<QString>>("id");
        QTest::newRow("android") << QVariantMap{{"kind", "android"},
                                                {"scope", "android-signing-user-device"},
                                                {"source", "android_id"},
                                                {"value", "0123456789ABCDEF"}}
                                 << some("9d25754a0c443fc5e05d138812bf2e474a4ceeb3f8ad51c362894f5601d743cf");
        QTest::newRow("windows publisher") << QVariantMap{{"kind", "windows"},
                                                          {"scope", "windows-publisher"},
                                                          {"source", "tpm"},
                                                          {"value", "abcd"},
                                                          {"publisher", "contoso"}}
                                           << some("87045d85944130f8feeb38ecc3a8022dd24a76c11c99d18c3fcc89b9e70be446");
        QTest::newRow("windows odd length") << QVariantMap{{"kind", "windows"},
                                                           {"scope", "windows-unpackaged"},
                                                           {"source", "uefi"},
                                                           {"value", "abc"}}
                                            << none();
        QTest::newRow("unpackaged with publisher") << QVariantMap{{"kind", "windows"},
                                                                  {"scope", "windows-unpackaged"},
                                                                  {"source", "registry"},
                                                                  {"value", "abcd"},
                                                                  {"publisher", "contoso"}}
                                                   << none();
        QTest::newRow("value not text") << QVariantMap{{"kind", "android"},
                                                       {"scope", "android-signing-user-device"},
                                                       {"source", "android_id"},
                                                       {"value", 12345}}
                                        << none();
        QTest::newRow("unsupported") << QVariantMap{{"availability", "unsupported"}} << none();
    }
    void platformIdentity() {
        QFETCH(QVariantMap, answer);
        QFETCH(std::optional<QString>, id);
        const auto entry = scopedDeviceIdentity(answer);
        QCOMPARE(entry ? std::optional<QString>(entry->id) : std::nullopt, id);
        if (entry)
            QCOMPARE(entry->kind, answer.value("kind").toString());
    }

    void identityLoad_data() {
        QTest::addColumn<int>("caseNo");
        QTest::addColumn<std::optional<QString>>("installationId");
        QTest::addColumn<std::optional<QString>>("failure");
        QTest::addColumn<QString>("availability");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<int>("writes");
        const auto made = some("a0a1a2a3a4a5a6a7");
        const QString kept(64, QLatin1Char('c'));
        QTest::newRow("upper case is replaced") << 0 << made << none() << "available" << "unsupported" << 1;
        QTest::newRow("64 lowercase kept") << 1 << std::optional<QString>(kept) << none() << "available"
                                           << "unsupported" << 0;
        QTest::newRow("read fails") << 2 << none() << some("read_failed") << "unavailable" << "unsupported" << 0;
        QTest::newRow("read times out") << 3 << none() << some("timeout") << "unavailable" << "unsupported" << 0;
        QTest::newRow("write refused") << 4 << none() << some("write_failed") << "unavailable" << "unsupported" << 1;
        QTest::newRow("write times out") << 5 << none() << some("timeout") << "unavailable" << "unsupported" << 1;
        QTest::newRow("no randomness") << 6 << none() << some("random_failed") << "unavailable" << "unsupported"
                                       << 0;
        QTest::newRow("native unavailable") << 7 << made << some("native_failed") << "available" << "unavailable"
                                            << 1;
        QTest::newRow("odd probe answer") << 8 << made << some("invalid_result") << "available" << "unavailable" << 1;
        QTest::newRow("probe hangs") << 9 << made << some("timeout") << "available" << "unavailable" << 1;
        QTest::newRow("probe throws") << 10 << made << some("native_failed") << "available" << "unavailable" << 1;
        QTest::newRow("first failure kept") << 11 << none() << some("read_failed") << "unavailable" << "unavailable"
                                            << 0;
    }
    void identityLoad() {
        QFETCH(int, caseNo);
        QFETCH(std::optional<QString>, installationId);
        QFETCH(std::optional<QString>, failure);
        QFETCH(QString, availability);
        QFETCH(QString, primary);
        QFETCH(int, writes);
        IdentityScript s;
        switch (caseNo) {
        case 0: s.stored = QStringLiteral("0123456789ABCDEF"); break;
        case 1: s.stored = QString(64, QLatin1Char('c')); break;
        case 2: s.read = IdentityScript::Read::Throw; break;
        case 3: s.read = IdentityScript::Read::Hang; break;
        case 4: s.write = IdentityScript::Write::False; break;
        case 5: s.write = IdentityScript::Write::Hang; break;
        case 6: s.randomThrows = true; break;
        case 7: s.probeAnswer = QVariantMap{{"availability", "unavailable"}}; break;
        case 8: s.probeAnswer = QVariantMap{{"availability", "maybe"}}; break;
        case 9: s.probe = IdentityScript::Probe::Hang; break;
        case 10: s.probe = IdentityScript::Probe::Throw; break;
        case 11:
            s.read = IdentityScript::Read::Throw;
            s.probeAnswer = QVariantMap{{"availability", "unavailable"}};
            break;
        }
        const ClientDeviceIdentity identity = s.load();
        QCOMPARE(identity.installationId, installationId);
        QCOMPARE(identity.failureCode, failure);
        QCOMPARE(identity.availability(), availability);
        QCOMPARE(identity.primaryAvailability, primary);
        QCOMPARE(s.writes.size(), writes);
        QVERIFY(identity.elapsedMs >= 0 && identity.elapsedMs <= 60'000);
    }

    void concurrentLoadsShareOneRead() {
        IdentityScript s;
        DeviceIdentityLoader loader(s.actions());
        std::optional<ClientDeviceIdentity> a, b;
        auto ta = [&]() -> QCoro::Task<> { a = co_await loader.load(); }();
        auto tb = [&]() -> QCoro::Task<> { b = co_await loader.load(); }();
        QCoro::waitFor(loader.load());
        QVERIFY(a && b);
        QCOMPARE(s.reads, 1);
        QCOMPARE(a->installationId, b->installationId);
    }

    // Callers waiting on a load under way get its result even when the loader
    // goes first; the load itself goes on to its time-outs.
    void loaderGoneMidLoadStillAnswersEveryCaller() {
        IdentityScript s;
        s.read = IdentityScript::Read::Hang;
        auto loader = std::make_unique<DeviceIdentityLoader>(s.actions());
        auto loadInto = [&loader](std::optional<ClientDeviceIdentity>& slot) -> QCoro::Task<> {
            slot = co_await loader->load();
        };
        std::optional<ClientDeviceIdentity> a, b;
        auto ta = loadInto(a);
        auto tb = loadInto(b);
        loader.reset();
        QVERIFY(!a && !b);
        s.clock.advance(1h);
        QVERIFY(a && b);
        QCOMPARE(a->failureCode, some("timeout"));
        QCOMPARE(b->failureCode, a->failureCode);
        QCOMPARE(b->installationId, a->installationId);
        QCOMPARE(s.reads, 1);
    }

    void storeBackedIdentitySurvivesRestart() {
        const QString path = tempPrefsPath();
        QString first;
        {
            PreferencesStore prefs(path);
            DeviceIdentityLoader loader(DeviceIdentityLoader::preferencesActions(prefs));
            const auto identity = QCoro::waitFor(loader.load());
            QVERIFY(identity.installationId);
            QVERIFY(QRegularExpression("^[a-f0-9]{16}$").match(*identity.installationId).hasMatch());
            QCOMPARE(str(identity.observation()["availability"]), "available");
            first = *identity.installationId;
        }
        PreferencesStore prefs(path);
        DeviceIdentityLoader loader(DeviceIdentityLoader::preferencesActions(prefs));
        QCOMPARE(QCoro::waitFor(loader.load()).installationId, std::optional<QString>(first));
    }

    void header() {
        ClientDeviceIdentity identity;
        QVERIFY(!identity.header());
        identity.installationId = QStringLiteral("00112233445566ff");
        const QString header = *identity.header();
        QVERIFY(!header.endsWith('='));
        QVERIFY(!header.contains('+') && !header.contains('/'));
        const QByteArray json = QByteArray::fromBase64(header.toLatin1(), QByteArray::Base64UrlEncoding);
        QCOMPARE(json, QByteArray(R"({"version":1,"usage":true,"identities":[{"kind":"installation",)"
                                  R"("scope":"app-installation","source":"preferences","id":"00112233445566ff"}]})"));

        identity.platformEntry = DeviceIdentityEntry{"ios", "ios-vendor", "idfv", "beef"};
        const Json decoded = Json::parse(
            QByteArray::fromBase64(identity.header()->toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
        QCOMPARE(decoded["identities"].size(), size_t(2));
        QCOMPARE(str(decoded["identities"][0]["kind"]), "ios");
    }

    void observation() {
        ClientDeviceIdentity identity;
        identity.installationId = QStringLiteral("00112233445566ff");
        identity.elapsedMs = 12;
        QCOMPARE(str(identity.observation()),
                 R"({"kind":"installation","scope":"app-installation","source":"preferences",)"
                 R"("availability":"available","primaryAvailability":"unsupported","elapsedMs":12})");
        identity.failureCode = QStringLiteral("timeout");
        QCOMPARE(str(identity.observation()["failureCode"]), "timeout");
    }

    void admission_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("authHeader");
        QTest::addColumn<bool>("carries");
        const QByteArray auth = "Authorization";
        QTest::newRow("window job") << QByteArray("POST") << "https://api.example/v1/window-jobs" << auth << true;
        QTest::newRow("audio window job") << QByteArray("POST") << "https://api.example/v1/audio-window-jobs" << auth
                                          << true;
        QTest::newRow("x audio") << QByteArray("POST") << "https://api.example/v1/x-audio-window-jobs" << auth << true;
        QTest::newRow("bilibili audio") << QByteArray("POST") << "https://api.example/v1/bilibili-audio-window-jobs"
                                        << auth << true;
        QTest::newRow("auth in lower case") << QByteArray("POST") << "https://api.example/v1/window-jobs"
                                            << QByteArray("authorization") << true;
        QTest::newRow("explicit default port") << QByteArray("POST") << "https://API.example:443/v1/window-jobs"
                                               << auth << true;
        QTest::newRow("signed out") << QByteArray("POST") << "https://api.example/v1/window-jobs" << QByteArray()
                                    << false;
        QTest::newRow("GET") << QByteArray("GET") << "https://api.example/v1/window-jobs" << auth << false;
        QTest::newRow("trailing slash") << QByteArray("POST") << "https://api.example/v1/window-jobs/" << auth
                                        << false;
        QTest::newRow("other host") << QByteArray("POST") << "https://evil.example/v1/window-jobs" << auth << false;
        QTest::newRow("sub-domain") << QByteArray("POST") << "https://x.api.example/v1/window-jobs" << auth << false;
        QTest::newRow("plain http") << QByteArray("POST") << "http://api.example/v1/window-jobs" << auth << false;
        QTest::newRow("other port") << QByteArray("POST") << "https://api.example:8443/v1/window-jobs" << auth
                                    << false;
        QTest::newRow("job polling") << QByteArray("POST") << "https://api.example/v1/jobs" << auth << false;
    }
    void admission() {
        QFETCH(QByteArray, method);
        QFETCH(QString, url);
        QFETCH(QByteArray, authHeader);
        QFETCH(bool, carries);
        auto inner = std::make_unique<test::RecordingHttpClient>();
        test::RecordingHttpClient* recorder = inner.get();
        AdmissionIdentityClient client(std::move(inner), QStringLiteral("https://api.example"),
                                       [] { return std::optional<QString>(QStringLiteral("ID")); });
        HttpRequest request;
        request.method = method;
        request.url = QUrl(url);
        if (!authHeader.isEmpty())
            request.headers.append(qMakePair(authHeader, QByteArray("Bearer t")));
        // A caller's own identity header never passes.
        request.headers.append(qMakePair(QByteArray("x-ov-identity"), QByteArray("forged")));
        QCoro::waitFor(client.send(request));
        QCOMPARE(recorder->sent.size(), 1);
        const HttpRequest& sent = recorder->sent.first();
        QCOMPARE(headerValue(sent.headers, "X-OV-Identity"), carries ? QByteArray("ID") : QByteArray());
        QCOMPARE(std::count_if(sent.headers.begin(), sent.headers.end(),
                               [](const auto& h) { return h.first.compare("x-ov-identity", Qt::CaseInsensitive) == 0; }),
                 carries ? 1 : 0);
        QCOMPARE(sent.followRedirects, !carries);
        client.close();
        QVERIFY(recorder->closed);
    }

    void admissionWithoutIdentitySendsNone() {
        auto inner = std::make_unique<test::RecordingHttpClient>();
        test::RecordingHttpClient* recorder = inner.get();
        AdmissionIdentityClient client(std::move(inner), QStringLiteral("https://api.example"), [] { return none(); });
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl("https://api.example/v1/window-jobs");
        request.headers = {{"Authorization", "Bearer t"}};
        QCoro::waitFor(client.send(request));
        QVERIFY(headerValue(recorder->sent.first().headers, "X-OV-Identity").isNull());
        QVERIFY(!recorder->sent.first().followRedirects);
    }

    void identityNeverFollowsARedirect() {
        test::FakeService service;
        test::FakeService elsewhere;
        elsewhere.routePrefix("*", "/").answer(test::FakeAnswer::text(200, "moved"));
        const QByteArray target = elsewhere.url("/landing").toEncoded();
        service.on("POST", "/v1/window-jobs", test::FakeAnswer::redirect(307, target));
        service.on("POST", "/v1/jobs", test::FakeAnswer::redirect(307, target));
        AdmissionIdentityClient client(std::make_unique<QtHttpClient>(), service.baseUrl(),
                                       [] { return std::optional<QString>(QStringLiteral("ID")); });

        HttpRequest submit;
        submit.method = "POST";
        submit.url = service.url("/v1/window-jobs");
        submit.headers = {{"Authorization", "Bearer t"}};
        submit.body = "{}";
        submit.timeout = 10s;
        QCOMPARE(QCoro::waitFor(client.send(submit)).status, 307);
        QCOMPARE(service.last().header("x-ov-identity"), QByteArray("ID"));
        QCOMPARE(elsewhere.requests().size(), 0);

        HttpRequest other = submit;
        other.url = service.url("/v1/jobs");
        QCOMPARE(QCoro::waitFor(client.send(other)).status, 200);
        QCOMPARE(elsewhere.requests().size(), 1);
        QVERIFY(!elsewhere.last().hasHeader("x-ov-identity"));
        QVERIFY(!elsewhere.last().hasHeader("authorization"));
    }

    // ---- install facts ----

    void openEvent_data() {
        QTest::addColumn<std::optional<QString>>("lastVersion");
        QTest::addColumn<std::optional<QString>>("updateTarget");
        QTest::addColumn<bool>("firstRun");
        QTest::addColumn<QString>("props");
        QTest::newRow("first run") << none() << none() << true << R"({"firstRun":true,"updated":false})";
        QTest::newRow("same version") << some("1.0") << none() << false << R"({"firstRun":false,"updated":false})";
        QTest::newRow("updated in app") << some("0.9") << some("1.0") << false
                                        << R"({"firstRun":false,"updated":true,"updateVia":"in_app"})";
        QTest::newRow("updated elsewhere") << some("0.9") << some("0.95") << false
                                           << R"({"firstRun":false,"updated":true,"updateVia":"other"})";
        QTest::newRow("target left without update") << some("1.0") << some("1.0") << false
                                                    << R"({"firstRun":false,"updated":false})";
    }
    void openEvent() {
        QFETCH(std::optional<QString>, lastVersion);
        QFETCH(std::optional<QString>, updateTarget);
        QFETCH(bool, firstRun);
        QFETCH(QString, props);
        test::FakeClock clock(1'700'000'123'456);
        PreferencesStore prefs(tempPrefsPath());
        if (lastVersion)
            prefs.setString("ov.lastVersion", *lastVersion);
        if (updateTarget)
            prefs.setString("ov.inAppUpdateTarget", *updateTarget);
        QCOMPARE(QString::fromStdString(openEventProps(prefs, firstRun, "1.0", clock).dump()), props);
        QCOMPARE(prefs.getString("ov.lastVersion"), some("1.0"));
        QVERIFY(!prefs.contains("ov.inAppUpdateTarget"));
        QCOMPARE(prefs.getInt("ov.installedAt"), firstRun ? std::optional<qint64>(1'700'000'123'456) : std::nullopt);
    }

    void activation() {
        test::FakeClock clock;
        PreferencesStore prefs(tempPrefsPath());
        QList<Json> events;
        int marked = 0;
        InstallTelemetry telemetry(
            prefs, [&](const QString& name, const Json& props) { events << Json{{name.toStdString(), props}}; },
            [&] { ++marked; }, clock);

        telemetry.observe("app_first_cue", Json::object());
        QVERIFY(events.isEmpty());  // no install time yet

        prefs.setInt("ov.installedAt", clock.nowMs());
        clock.advance(std::chrono::hours(5) + 59min);
        telemetry.observe("app_login", {{"result", "failed"}});
        telemetry.observe("app_login", {{"result", "success"}});
        clock.advance(std::chrono::hours(800));
        telemetry.observe("app_translate_start", Json::object());
        telemetry.observe("app_first_cue", Json::object());
        telemetry.observe("app_first_cue", Json::object());
        telemetry.observe("app_open", Json::object());
        QCOMPARE(marked, 1);
        QCOMPARE(events.size(), 3);
        QCOMPARE(str(events[0]), R"({"app_activation":{"step":"first_login","hours":5}})");
        QCOMPARE(str(events[1]), R"({"app_activation":{"step":"first_translate","hours":720}})");
        QCOMPARE(str(events[2]["app_activation"]["step"]), "first_cue");
        QCOMPARE(prefs.getBool("ov.activation.first_cue"), std::optional<bool>(true));
    }

    void downloadLinks_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("result");
        QTest::newRow("service host") << "https://orvelle.example/get" << "https://orvelle.example/get?utm_source=app_update";
        QTest::newRow("sub-domain, params kept")
            << "https://dl.orvelle.example/mac?a=1&utm_source=x&b=2"
            << "https://dl.orvelle.example/mac?a=1&utm_source=app_update&b=2";
        QTest::newRow("download folder") << "https://orvelle.example/app/download/mac.dmg"
                                         << "https://orvelle.example/app/download/mac.dmg";
        QTest::newRow("foreign host") << "https://notorvelle.example/get" << "https://notorvelle.example/get";
        QTest::newRow("not an address") << "http://[broken" << "http://[broken";
    }
    void downloadLinks() {
        QFETCH(QString, address);
        QFETCH(QString, result);
        QCOMPARE(downloadPageWithSource(address, QStringLiteral("https://orvelle.example")), result);
    }

    void contextFacts() {
        QCOMPARE(shortOsVersion("Version 14.2.1 (Build 23C71)"), some("14.2.1"));
        QCOMPARE(shortOsVersion("Windows 10 Pro 10.0 Build 19045"), some("10.0.19045"));
        QCOMPARE(shortOsVersion("no digits here 12"), none());
        QCOMPARE(shortOsVersion(QString(40, '1') + ".2")->size(), 32);
        QCOMPARE(systemLocaleTag(QLocale("en_US")), some("en-US"));
        QCOMPARE(systemLocaleTag(QLocale("zh_CN")), some("zh-CN"));
        QCOMPARE(systemLocaleTag(QLocale::c()), none());
        QCOMPARE(installTypeFor("app-store"), some("store"));
        QCOMPARE(installTypeFor("android-apk"), some("sideload"));
        QCOMPARE(installTypeFor("windows"), some("portable"));
        QCOMPARE(installTypeFor("mac"), some("sideload"));
        QCOMPARE(installTypeFor("linux"), none());
        const Json props = openContextProps("mac", true);
        QCOMPARE(str(props["installType"]), "sideload");
        QCOMPARE(str(props["proxy"]), "true");
        QVERIFY(!openContextProps("other", std::nullopt).contains("proxy"));
    }

    void mediaBuckets() {
        QCOMPARE(containerOf("/Movies/Film.MKV"), QStringLiteral("mkv"));
        QCOMPARE(containerOf("C:\\v\\clip.m4v"), QStringLiteral("m4v"));
        QCOMPARE(containerOf("content://m/doc/x#ov-name=a.webm"), QStringLiteral("webm"));
        QCOMPARE(containerOf("/x/noext"), QStringLiteral("other"));
        QCOMPARE(containerOf("/x/a.ogv"), QStringLiteral("other"));
        QCOMPARE(audioCodecOf("PCM_S16LE"), QStringLiteral("pcm"));
        QCOMPARE(audioCodecOf("dts-hd"), QStringLiteral("dts"));
        QCOMPARE(audioCodecOf("eac3"), QStringLiteral("eac3"));
        QCOMPARE(audioCodecOf("alac"), QStringLiteral("other"));
        QCOMPARE(videoCodecOf("MPEG2VIDEO"), QStringLiteral("mpeg2"));
        QCOMPARE(videoCodecOf("hevc"), QStringLiteral("hevc"));
        QCOMPARE(videoCodecOf("prores"), QStringLiteral("other"));
    }
};

OV_TEST_MAIN(TestIdentity)
#include "test_identity.moc"
