// What the service answers when a request fails: the body, the Retry-After
// header and the maintenance facts, read the way the client reads them.
// Input: the status (two bytes), the Retry-After value up to the first line
// break, then the body.

#include "fuzz/fuzz_support.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"
#include "ov_protocol/runtime_policy.h"
#include "app/core/base/value_errors.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    HttpResponse response;
    response.status = 100 + (data[0] << 8 | data[1]) % 500;
    QByteArray rest = fuzz::bytesOf(data + 2, size - 2);
    const qsizetype lineEnd = rest.indexOf('\n');
    if (lineEnd >= 0) {
        response.headers.append({QByteArray("retry-after"), rest.left(lineEnd)});
        rest.remove(0, lineEnd + 1);
    }
    response.body = rest;
    static const RuntimePolicy policy;
    try {
        (void)OvApiClient::readAnswer(response);
    } catch (const OvApiException& error) {
        (void)error.toString();
        (void)error.action();
        (void)classifyJobFailure(error.code());
        (void)admissionRetryDelay(error, RetryDuration(1000));
        RateLimitBudget budget = RateLimitBudget::forJobWait(policy);
        (void)budget.take(error, RetryDuration(500));
        if (const auto& maintenance = error.maintenance())
            (void)*maintenance;
    } catch (const JsonTypeError&) {
    }
    return 0;
}
