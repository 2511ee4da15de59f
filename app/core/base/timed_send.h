#pragma once
// A request awaited for a limited time on an injected clock. When the limit
// passes first, the request is ended (its reply aborted and its connection
// closed) instead of being left to hold a connection of the client's pool.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <QString>

#include <qcorotask.h>

#include <chrono>

namespace orvelle {

// Completes with the answer, or throws TimeoutError once `limit` has passed
// on `clock` (the request is then cancelled) or HttpClientException.
QCoro::Task<HttpResponse> sendWithin(HttpClient& client, HttpRequest request, std::chrono::milliseconds limit,
                                     Clock& clock, QString operation);

}  // namespace orvelle
