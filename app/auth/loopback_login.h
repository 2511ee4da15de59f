#pragma once
// The browser sign-in's loopback listener. It binds port 47823 on the
// loopback interfaces (127.0.0.1, and ::1 when there is one), opens the
// service's sign-in page in the browser and waits for the browser to come back
// to "http://localhost:47823/auth" with the attempt's state. Only such a
// callback ends the wait, with a code or with the service's refusal (the
// sign-in flow tells them apart): it gets a page that sends the user back to
// the app; a callback with another state or none gets an error page and the
// wait goes on; any other path gets 404. The wait ends on its own after ten
// minutes.

#include "app/auth/login_types.h"
#include "app/core/base/clock.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace orvelle {

class HttpServer;
struct HttpServerRequest;
struct HttpServerResponse;

class LoopbackLogin : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    // Opens a URL in the default browser; true once the browser was asked to
    // show it. May throw.
    using UrlOpener = std::function<bool(const QUrl&)>;
    using StepObserver = std::function<void(const QString& step, const Json& props)>;
    // Whether a callback address ("http://localhost:47823/auth?...") belongs
    // to the attempt under way (carries its state).
    using CallbackCheck = std::function<bool(const QString& callbackUrl)>;

    static constexpr quint16 kPort = 47823;
    static constexpr std::chrono::milliseconds kTimeLimit{600'000};

    // `openUrl`: the system browser when empty. `clock`: the system clock when null.
    explicit LoopbackLogin(UrlOpener openUrl = {}, Clock* clock = nullptr, QObject* parent = nullptr);
    ~LoopbackLogin() override;

    // Listens, opens `startUrl` in the browser and completes with the callback
    // address once a callback passes `accept`. Fails with LoginPortInUse when
    // the port cannot be bound on 127.0.0.1, and with LoopbackLoginCancelled
    // when the wait is cancelled, times out or the browser cannot be opened.
    QCoro::Task<QString> authenticate(QString startUrl, CallbackCheck accept);
    // Fails the attempt under way with "cancelled" and closes its servers.
    QCoro::Task<> cancel();

    void setOnStep(StepObserver observer) { _onStep = std::move(observer); }
    bool isWaiting() const { return bool(_current); }

    // The answer pages, UTF-8 HTML.
    static QByteArray connectedPage();
    static QByteArray rejectedPage();

    // The system browser (QDesktopServices). As the opener, it is called on a
    // worker thread.
    static bool openInSystemBrowser(const QUrl& url);

private:
    struct Attempt;

    QCoro::Task<HttpServerResponse> _handle(std::shared_ptr<Attempt> attempt, HttpServerRequest request);
    void _fail(Attempt& attempt, const QString& reason);
    void _close(Attempt& attempt);
    void _step(const QString& name, const Json& props = Json::object());
    void _retire(std::unique_ptr<HttpServer> server);

    // Before the opener: it is read from the argument the opener is moved from.
    bool _systemBrowser = false;
    UrlOpener _openUrl;
    Clock* _clock;
    StepObserver _onStep;
    std::shared_ptr<Attempt> _current;
    // Closed servers that may still be writing their last answer.
    std::vector<std::unique_ptr<HttpServer>> _retired;
};

}  // namespace orvelle
