#pragma once
// Shared by the service-client tests: client headers and readers of failures.

#include "app/core/base/http_client.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/recording_http_client.h"
#include "tests/support/settle.h"

#include <QList>

#include <exception>
#include <memory>
#include <optional>

namespace orvelle::test {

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
