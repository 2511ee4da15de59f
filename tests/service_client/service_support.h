#pragma once
// Shared by the service-client tests: a client over the real platform HTTP
// client, a recorder of what reaches the HTTP layer, and readers of failures.

#include "app/core/net/http_client.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/settle.h"

#include <QList>

#include <exception>
#include <memory>
#include <optional>

namespace orvelle::test {

// Passes every request on and keeps a copy of it.
class RecordingHttpClient : public HttpClient {
public:
    explicit RecordingHttpClient(std::shared_ptr<HttpClient> inner) : _inner(std::move(inner)) {}
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        sent.append(request);
        co_return co_await _inner->send(std::move(request));
    }
    void close() override {
        closed = true;
        _inner->close();
    }
    QList<HttpRequest> sent;
    bool closed = false;

private:
    std::shared_ptr<HttpClient> _inner;
};

inline HttpHeaders testClientHeaders() {
    return {{"X-OV-Client-Kind", "app"}, {"X-OV-Client-Version", "9.8.7"}, {"X-OV-Client-Distribution", "mac"}};
}

// The service failure that `error` holds; none for any other failure.
inline std::optional<OvApiException> apiErrorOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
    return settle(task).error;
}

}  // namespace orvelle::test
