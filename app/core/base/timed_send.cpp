/*
 * Races an HTTP request against a time limit and, when the limit wins, cancels it through a token
 * shared with the request.
 */
#include "app/core/base/timed_send.h"

#include "app/core/base/with_timeout.h"

#include <memory>
#include <utility>

namespace orvelle {

QCoro::Task<HttpResponse> sendWithin(HttpClient& client, HttpRequest request, std::chrono::milliseconds limit,
                                     Clock& clock, QString operation) {
    // The caller's own token is kept if there is one; it has to be in place before the request is
    // moved into send().
    const std::shared_ptr<HttpCancel> cancel =
        request.cancel ? request.cancel : std::make_shared<HttpCancel>();
    request.cancel = cancel;
    QCoro::Task<HttpResponse> sending = client.send(std::move(request));
    QCoro::Task<HttpResponse> limited = withTimeout(std::move(sending), limit, clock, std::move(operation));
    HttpResponse response;
    try {
        response = co_await std::move(limited);
    } catch (const TimeoutError&) {
        cancel->cancel();
        throw;
    }
    co_return response;
}

}  // namespace orvelle
