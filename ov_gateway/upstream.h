#pragma once
// What an upstream request of the gateway yields or fails with, and the
// transports that make such requests.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include <exception>

namespace orvelle {

struct UpstreamResponse {
    int status = 0;
    // The whole body as received.
    QByteArray body;
    std::optional<QString> contentType;
    // The resource's total size when the answer states it (after the "/" of Content-Range).
    std::optional<qint64> total;
    // The first byte a 206 answer states in its Content-Range, when it states one.
    std::optional<qint64> first;
};

// An upstream failure that no retry can mend: a refusal, a stopped source,
// an address the gateway does not fetch.
class UpstreamException : public std::runtime_error {
public:
    explicit UpstreamException(const QString& message, std::optional<int> status = std::nullopt);
    const QString& message() const { return _message; }
    std::optional<int> status() const { return _status; }
    // "UpstreamException(<message>[, <status>])"
    QString text() const;

private:
    QString _message;
    std::optional<int> _status;
};

// A body longer than the read allowed; nothing of it is kept.
class UpstreamBodyTooLarge : public UpstreamException {
public:
    explicit UpstreamBodyTooLarge(qint64 limit);
    qint64 limit() const { return _limit; }

private:
    qint64 _limit;
};

// An HTML page received where media was asked for.
class UpstreamErrorPage : public UpstreamException {
public:
    UpstreamErrorPage();
};

// An answer whose framing cannot be trusted (an unreadable Content-Range, a
// number beyond 63 bits).
class UpstreamFormatError : public std::runtime_error {
public:
    explicit UpstreamFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Only web addresses are ever fetched: a target token or a playlist can name
// any URL, and Qt would read file:, qrc: and data: addresses too.
bool isWebUrl(const QUrl& url);

// Errors that are faults in the program rather than failures of the network
// (a logic error, or anything that is not an exception): they pass straight
// through every leg and retry.
bool isProgramFault(const std::exception_ptr& error);
// Throws UpstreamException for anything but an http or https address.
void requireWebUrl(const QUrl& url);

// A non-negative decimal that fits in 63 bits; none for anything else (signs,
// spaces, other characters, overflow).
std::optional<qint64> parseByteCount(QByteArray text);

// The total size stated by a Content-Range value ("bytes a-b/total" or
// "bytes */total"); none for "/*". Throws UpstreamFormatError when the value
// is malformed or a number passes 63 bits.
std::optional<qint64> contentRangeTotal(const QByteArray& value);
// The first byte of a Content-Range value; none for "bytes */total". Throws
// like `contentRangeTotal`.
std::optional<qint64> contentRangeFirst(const QByteArray& value);

using UpstreamProgress = std::function<void(qint64 bytes)>;

// Bytes [start, end) of a target, end exclusive; without `end` to the end of
// the resource, without `start` the whole resource.
class UpstreamTransport {
public:
    virtual ~UpstreamTransport() = default;
    virtual QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                                std::optional<qint64> end) = 0;
    // Ends every read under way now with a failure, for an owner that is
    // going and will not wait for their deadlines; later reads are not
    // touched. A peer may never answer, so a transport whose reads wait on
    // one ends them here.
    virtual void abortReads() {}
};

// A transport that also honours a deadline: a reading of the gateway clock's
// monotonic milliseconds by which the answer must be complete.
class DeadlineTransport : public UpstreamTransport {
public:
    virtual QCoro::Task<UpstreamResponse> fetchBy(QUrl target, qint64 deadline, std::optional<qint64> start,
                                                  std::optional<qint64> end) = 0;
};

// A transport that also reports the byte count of every piece of body received.
class ProgressTransport : public DeadlineTransport {
public:
    virtual QCoro::Task<UpstreamResponse> fetchWithProgress(QUrl target, qint64 deadline,
                                                            std::optional<qint64> start,
                                                            std::optional<qint64> end,
                                                            UpstreamProgress progress) = 0;
};

}  // namespace orvelle
