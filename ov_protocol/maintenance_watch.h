#pragma once
// The service's maintenance replies, noticed on the way through an HTTP stack.
//
// When the service is down for maintenance it answers 503 with a small JSON
// body (see MaintenanceInfo). `MaintenanceWatchClient` sits in a client stack,
// hands every answer back exactly as it came and, for such a reply, publishes
// the notice in the process-wide `maintenanceNotice()`, which the window's
// maintenance gate shows.

#include "app/core/base/http_client.h"
#include "ov_protocol/request_errors.h"

#include <QObject>

#include <memory>
#include <optional>

namespace orvelle {

class MaintenanceWatchClient;

// The last distinct maintenance notice of the process: empty until the first
// one, never emptied again. Only the watch client writes it.
class MaintenanceNotice : public QObject {
    Q_OBJECT

public:
    const std::optional<MaintenanceInfo>& value() const { return _value; }

signals:
    // A notice with another eta (or the first one) arrived.
    void changed();

private:
    friend class MaintenanceWatchClient;
    friend MaintenanceNotice& maintenanceNotice();
    MaintenanceNotice() = default;
    // Takes `notice` unless the one held has the same eta (two missing ones
    // count as equal).
    void offer(const MaintenanceInfo& notice);

    std::optional<MaintenanceInfo> _value;
};

// The process's one notifier, made at first use; lives as long as the process.
MaintenanceNotice& maintenanceNotice();

class MaintenanceWatchClient : public HttpClient {
public:
    // Bodies longer than this are never examined.
    static constexpr qsizetype kMaxExaminedBytes = 16384;

    // Owns `inner`: closing this client closes it.
    explicit MaintenanceWatchClient(std::unique_ptr<HttpClient> inner);

    // The inner client's answer, untouched. A 503 "application/json" answer
    // whose whole body is at hand and at most kMaxExaminedBytes long is read
    // as a maintenance reply; whatever it holds, the caller's answer is the
    // same. A failure of the inner client passes through as it is.
    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

    // The notice `response` carries, if any: status 503, content type exactly
    // "application/json" (before any ";", trimmed, any case), a body within
    // the limit that is UTF-8 JSON and a maintenance object. `bodyMayBeCut`:
    // the reader stopped at its own limit, so the bytes are not the whole body.
    static std::optional<MaintenanceInfo> noticeOf(const HttpResponse& response, bool bodyMayBeCut = false);

private:
    std::unique_ptr<HttpClient> _inner;
    MaintenanceNotice& _notice;
};

}  // namespace orvelle
