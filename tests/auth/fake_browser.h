#pragma once
// A browser for sign-in tests: asked to open the service's sign-in page, it
// loads it, takes the page's redirect and visits the loopback listener, the
// way a real browser would after the user signed in. A test can change what
// it visits (another state, no code, a site icon first) or keep it from
// opening at all.

#include "app/auth/loopback_login.h"
#include "app/core/base/async.h"
#include "app/core/base/http_client.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <stdexcept>

namespace orvelle::test {

class FakeBrowser {
public:
    struct Page {
        QString url;
        int status = 0;
        QByteArray body;
    };

    // The addresses visited after the sign-in page redirected to `location`.
    std::function<QStringList(const QString& location)> visits = [](const QString& location) {
        return QStringList{location};
    };
    // What the browser answers when asked to open a page.
    bool opens = true;
    bool throws = false;
    // Opened but never loads anything (the user walked away).
    bool idle = false;

    QList<QUrl> opened;
    QList<Page> pages;
    int runs = 0;
    int finishedRuns = 0;

    LoopbackLogin::UrlOpener opener() {
        return [this](const QUrl& url) {
            opened << url;
            if (throws)
                throw std::runtime_error("no browser here");
            if (opens && !idle)
                spawn(run(url), "fake browser");
            return opens;
        };
    }

    // Visits one address now, as a user pasting it would.
    QCoro::Task<Page> visit(QString url) {
        HttpRequest request;
        request.url = QUrl(url);
        request.followRedirects = false;
        request.timeout = std::chrono::seconds(10);
        const HttpResponse answer = co_await _http.send(request);
        Page page{url, answer.status, answer.body};
        pages << page;
        co_return page;
    }

private:
    QCoro::Task<> run(QUrl start) {
        ++runs;
        HttpRequest request;
        request.url = start;
        request.followRedirects = false;
        request.timeout = std::chrono::seconds(10);
        const HttpResponse signInPage = co_await _http.send(request);
        const QString location = QString::fromUtf8(signInPage.header("location"));
        const QStringList targets = visits(location);
        for (const QString& target : targets) {
            const QString next = target;
            co_await visit(next);
        }
        ++finishedRuns;
    }

    QtHttpClient _http;
};

}  // namespace orvelle::test
