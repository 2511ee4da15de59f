#pragma once
// Every access to a local media source: naming it, opening it for the players,
// opening it for random-access reads and asking its size. A source is a file
// path or a content source ("content://…", optionally followed by "#ov-name="
// and the URL-encoded display name), a document that only the host can open,
// over the channel "orvelle/local_media". Paths are read directly.

#include "app/core/base/clock.h"
#include "app/core/local_names.h"
#include "ov_protocol/byte_range_source.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvelle {

inline constexpr const char* kLocalMediaChannel = "orvelle/local_media";

// A refusal reported by the host. The code "denied" means access was denied;
// any other code means the source is missing.
class LocalMediaPlatformError : public std::runtime_error {
public:
    LocalMediaPlatformError(QString code, QString message)
        : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()), _code(std::move(code)),
          _message(std::move(message)) {}
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }

private:
    QString _code;
    QString _message;
};

// No handler on the host's side answers the channel. Not a refusal: callers
// that open media let it pass; lookups treat it as "no answer".
class ChannelNotImplemented : public std::runtime_error {
public:
    ChannelNotImplemented(const QString& channel, const QString& method)
        : std::runtime_error(QStringLiteral("no handler for %1 on %2").arg(method, channel).toStdString()) {}
};

// App's side of "orvelle/local_media".
class LocalMediaChannel {
public:
    virtual ~LocalMediaChannel() = default;
    // The host's answer; throws LocalMediaPlatformError or ChannelNotImplemented.
    virtual QCoro::Task<QVariant> call(QString method, QVariantMap arguments) = 0;

    // The channel over the host endpoint that App was given.
    static std::shared_ptr<LocalMediaChannel> host();
};

// Where local media access finds the host and the time.
struct LocalMediaContext {
    std::shared_ptr<LocalMediaChannel> channel = LocalMediaChannel::host();
    Clock* clock = &Clock::system();
};

class LocalMediaUnavailable : public std::runtime_error {
public:
    // `reason` is "missing", "denied" or "timeout".
    LocalMediaUnavailable(QString reason, std::optional<QString> detail = std::nullopt);
    const QString& reason() const { return _reason; }
    const std::optional<QString>& detail() const { return _detail; }
    // LocalMediaUnavailable(<reason>[, <detail>])
    QString toString() const { return QString::fromStdString(what()); }

private:
    QString _reason;
    std::optional<QString> _detail;
};

// A source opened for the players.
class LocalMediaHandle : public std::enable_shared_from_this<LocalMediaHandle> {
public:
    // The readable path or URL unchanged, or "fd://<descriptor>" for a content source.
    const QString& mediaAddress() const { return _address; }
    std::optional<int> fd() const { return _fd; }

    // Releases a content source's descriptor exactly once. With `afterPlayer`,
    // the descriptor stays open 8 s longer for a player still reading it.
    QCoro::Task<> close(bool afterPlayer = false);

    static constexpr std::chrono::milliseconds kAfterPlayerDelay{8'000};

    LocalMediaHandle(QString address, std::optional<int> fd, LocalMediaContext context)
        : _address(std::move(address)), _fd(fd), _context(std::move(context)) {}

private:
    QString _address;
    std::optional<int> _fd;
    LocalMediaContext _context;
};

// A ByteRangeSource over a local source (a file, or a content source read
// through the host).
class LocalByteSource : public ByteRangeSource {};

struct LocalMediaOpenOptions {
    // Open and close a plain path first, so a missing or unreadable file is
    // reported before a player tries it.
    bool probePath = false;
    std::optional<std::chrono::milliseconds> timeout;
};

// Opening and reading.
QCoro::Task<std::shared_ptr<LocalMediaHandle>> openLocalMedia(QString source, LocalMediaOpenOptions options = {},
                                                             LocalMediaContext context = {});
QCoro::Task<std::unique_ptr<LocalByteSource>> openLocalBytes(QString source, LocalMediaContext context = {});
QCoro::Task<std::optional<qint64>> localSourceSize(QString source, LocalMediaContext context = {});

}  // namespace orvelle
