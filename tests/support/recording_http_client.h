#pragma once
// An HTTP client that keeps a copy of every request: it passes each on to an
// inner client, or, without one, answers 200 with an empty body.

#include "app/core/base/http_client.h"

#include <QList>

#include <memory>

namespace orvelle::test {

class RecordingHttpClient : public HttpClient {
public:
    explicit RecordingHttpClient(std::shared_ptr<HttpClient> inner = nullptr) : _inner(std::move(inner)) {}
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        sent.append(request);
        if (_inner)
            co_return co_await _inner->send(std::move(request));
        HttpResponse r;
        r.status = 200;
        r.request = std::move(request);
        co_return r;
    }
    void close() override {
        closed = true;
        if (_inner)
            _inner->close();
    }
    QList<HttpRequest> sent;
    bool closed = false;

private:
    std::shared_ptr<HttpClient> _inner;
};

}  // namespace orvelle::test
