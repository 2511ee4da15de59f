#pragma once
// The gateway's own upstream transport: plain GET requests through an HTTP
// client of the app's client factory, so the system proxy applies (loopback
// addresses bypass it).

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "ov_gateway/upstream.h"

#include <memory>
#include <vector>

namespace orvelle {

class NativeTransport : public ProgressTransport {
public:
    // `maxBodyBytes` above zero: a longer body fails the request.
    explicit NativeTransport(std::unique_ptr<HttpClient> client, Clock& clock = Clock::system(),
                             qint64 maxBodyBytes = 0);
    ~NativeTransport() override;

    QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                        std::optional<qint64> end) override;
    QCoro::Task<UpstreamResponse> fetchBy(QUrl target, qint64 deadline, std::optional<qint64> start,
                                          std::optional<qint64> end) override;
    QCoro::Task<UpstreamResponse> fetchWithProgress(QUrl target, qint64 deadline, std::optional<qint64> start,
                                                    std::optional<qint64> end,
                                                    UpstreamProgress progress) override;

    // One read whose body may not pass `maxBody` bytes (zero: the transport's own cap).
    QCoro::Task<UpstreamResponse> fetchCapped(QUrl target, qint64 deadline, std::optional<qint64> start,
                                              std::optional<qint64> end, UpstreamProgress progress,
                                              qint64 maxBody);

    // Cancels the requests under way, which closes their connections.
    void abortReads() override;

    void setMaxBodyBytes(qint64 bytes) { _maxBodyBytes = bytes; }
    qint64 maxBodyBytes() const { return _maxBodyBytes; }

private:
    QCoro::Task<UpstreamResponse> _get(QUrl target, std::optional<qint64> deadline,
                                       std::optional<qint64> start, std::optional<qint64> end,
                                       UpstreamProgress progress, qint64 maxBody = 0);

    std::unique_ptr<HttpClient> _client;
    Clock& _clock;
    qint64 _maxBodyBytes;
    std::vector<std::shared_ptr<HttpCancel>> _inFlight;
};

// A native transport over a fresh client of the app's factory.
std::unique_ptr<NativeTransport> makeNativeTransport(Clock& clock = Clock::system());

}  // namespace orvelle
