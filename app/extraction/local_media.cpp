/*
 * Turns a source string into a handle for a player, a byte source for ranged reads, or a size.
 * Each of the three entry points first asks isContentSource: a content source goes to the host
 * over the context's channel, under the uri from contentUriOf, and anything else is used directly
 * as a path. Host refusals leave the two opening functions as LocalMediaUnavailable, while the
 * size lookup answers them with an empty result. What the host opened is given back with closeFd
 * or closeRead, and a failure of either is swallowed.
 */
#include "app/extraction/local_media.h"

#include "app/core/base/async.h"
#include "app/core/channels.h"
#include "app/core/base/with_timeout.h"
#include "app/core/local_names.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

namespace orvelle {

namespace {

// Channel arguments, built outside the coroutines (a braced list inside one
// trips the compiler).
QVariantMap argsOf(const char* k1, const QVariant& v1, const char* k2 = nullptr, const QVariant& v2 = {},
                   const char* k3 = nullptr, const QVariant& v3 = {}) {
    QVariantMap map;
    map.insert(QLatin1String(k1), v1);
    // The optional pairs are tested by key, not by value, so a null QVariant under a real key is
    // still sent.
    if (k2)
        map.insert(QLatin1String(k2), v2);
    if (k3)
        map.insert(QLatin1String(k3), v3);
    return map;
}

// Holds no state: appChannels() is asked anew on each call, so one instance can be shared by all
// callers.
class HostLocalMediaChannel : public LocalMediaChannel {
public:
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments) override {
        // Named locals: temporaries inside a co_await expression are destroyed twice by this compiler.
        const QString channel = QLatin1String(kLocalMediaChannel);
        const QVariant argument(arguments);
        const ChannelReply reply = co_await callHost(appChannels(), channel, method, argument);
        // A value is returned as it came, null included. The Error kind leaves the switch by its
        // break and reaches the throw below.
        switch (reply.kind) {
        case ChannelReply::Kind::Value:
            co_return reply.value;
        case ChannelReply::Kind::NotImplemented:
            throw ChannelNotImplemented(QLatin1String(kLocalMediaChannel), method);
        case ChannelReply::Kind::Error:
            break;
        }
        // The host's error text is its refusal code.
        throw LocalMediaPlatformError(reply.error, reply.error);
    }
};

// The host's own code survives the narrowing to two reasons, because the host channel passes it as
// the message too: a refusal "gone" becomes reason "missing" with detail "gone".
LocalMediaUnavailable unavailableFrom(const LocalMediaPlatformError& e) {
    return LocalMediaUnavailable(e.code() == QLatin1String("denied") ? QString::fromLatin1("denied")
                                                                     : QString::fromLatin1("missing"),
                                 e.message());
}

// Takes integer types only, so a descriptor or handle sent as text, bool or double counts as
// absent and is not converted: the string "7" gives nullopt, where toLongLong() alone would give
// 7.
std::optional<qint64> integerOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
        return v.toLongLong();
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        const qulonglong u = v.toULongLong();
        // Above the signed maximum the cast below would wrap to a negative number: 2^63 would
        // become the lowest qint64.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    default:
        return std::nullopt;
    }
}

// Used for sizes, which may also arrive as floating point. The fraction is cut towards zero, so
// 1536.9 gives 1536.
std::optional<qint64> numberOf(const QVariant& v) {
    if (auto i = integerOf(v))
        return i;
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // Casting a double that does not fit is undefined behaviour. The range of qint64 ends near
        // 9.22e18, so this bound stays inside it, and NaN and infinity are turned away first.
        if (std::isfinite(d) && std::abs(d) < 9.0e18)
            return qint64(d);
    }
    return std::nullopt;
}

// Opens and closes the file on a thread of its own, so a hanging file system
// cannot stall the caller past its time-out. Completes with the OS error code
// (0 when the file opened).
QCoro::Task<int> probeOpen(QString path) {
    // The thread and the queued call each hold a share of this state, so it stays valid for them
    // even if the coroutine's frame goes first.
    auto state = std::make_shared<detail::RaceState<int>>();
    std::thread([state, native = QFile::encodeName(path)] {
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        // errno belongs to the thread that made the call, so it is taken here and carried over as
        // a plain number.
        const int code = fd < 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
        // The result is posted to the application object's thread, so the shared state is not
        // written from this one.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [state, code] {
                    // Stored before finish(), since the coroutine dereferences the value as soon
                    // as it goes on.
                    state->value = code;
                    state->finish();
                },
                Qt::QueuedConnection);
    }).detach();
    co_await detail::RaceAwaiter<int>{state.get()};
    co_return *state->value;
}

// The channel is taken by value so that the coroutine's frame keeps it alive when the task is
// spawned and nobody holds on to it.
QCoro::Task<> closeFdQuietly(std::shared_ptr<LocalMediaChannel> channel, int fd) {
    try {
        co_await channel->call(QString::fromLatin1("closeFd"), argsOf("fd", fd));
    } catch (...) {
    }
}

// Forwards to the file source it owns, giving it the type that openLocalBytes returns.
class FileBytes : public LocalByteSource {
public:
    explicit FileBytes(std::unique_ptr<FileByteRangeSource> file) : _file(std::move(file)) {}
    qint64 size() const override { return _file->size(); }
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override { return _file->read(start, end); }
    QCoro::Task<> close() override { return _file->close(); }

private:
    std::unique_ptr<FileByteRangeSource> _file;
};

// Reads through a handle that the host keeps open until closeRead. The size is the one reported at
// opening and is not asked again.
class ContentBytes : public LocalByteSource {
public:
    ContentBytes(std::shared_ptr<LocalMediaChannel> channel, qint64 handle, qint64 size)
        : _channel(std::move(channel)), _handle(handle), _size(size) {}
    qint64 size() const override { return _size; }

    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override {
        // An empty or reversed range is answered without a host call: read(10, 10) gives no bytes.
        if (start >= end)
            co_return QByteArray();
        // This copy lives in the coroutine's frame, and no member is touched after the wait, so
        // the channel outlasts this object if it is destroyed meanwhile.
        auto channel = _channel;
        QVariant answer;
        try {
            answer = co_await channel->call(
                QString::fromLatin1("read"),
                argsOf("handle", _handle, "start", start, "end", end));
        } catch (const LocalMediaPlatformError& e) {
            throw unavailableFrom(e);
        }
        co_return answer.isNull() ? QByteArray() : answer.toByteArray();
    }

    QCoro::Task<> close() override {
        auto channel = _channel;
        try {
            co_await channel->call(QString::fromLatin1("closeRead"), argsOf("handle", _handle));
        } catch (...) {
        }
    }

private:
    std::shared_ptr<LocalMediaChannel> _channel;
    qint64 _handle;
    qint64 _size;
};

}  // namespace

std::shared_ptr<LocalMediaChannel> LocalMediaChannel::host() {
    static const auto channel = std::make_shared<HostLocalMediaChannel>();
    return channel;
}

// The base class is built first, while both arguments are still intact; only then are they moved
// into the members. "missing" with "os_2" reads "LocalMediaUnavailable(missing, os_2)".
LocalMediaUnavailable::LocalMediaUnavailable(QString reason, std::optional<QString> detail)
    : std::runtime_error((QString::fromLatin1("LocalMediaUnavailable(") + reason +
                          (detail ? QString::fromLatin1(", ") + *detail : QString()) + QLatin1Char(')'))
                             .toStdString()),
      _reason(std::move(reason)), _detail(std::move(detail)) {}

QCoro::Task<> LocalMediaHandle::close(bool afterPlayer) {
    // A handle for a plain path has no descriptor and returns here at once, even with
    // `afterPlayer`.
    if (!_fd)
        co_return;
    // Needs a handle owned by a shared_ptr, as openLocalMedia makes it. The extra share keeps the
    // handle alive through the wait.
    auto self = shared_from_this();
    if (afterPlayer)
        co_await self->_context.clock->sleep(kAfterPlayerDelay);
    // Read and cleared after the wait, so a second close meanwhile finds nothing.
    const std::optional<int> fd = std::exchange(self->_fd, std::nullopt);
    // A plain close during the wait takes the descriptor and closes it right away; the delayed one
    // then ends here.
    if (!fd)
        co_return;
    co_await closeFdQuietly(self->_context.channel, *fd);
}

// The time-out covers the host call or the probe, whichever applies, and `probePath` has no effect
// on a content source.
QCoro::Task<std::shared_ptr<LocalMediaHandle>> openLocalMedia(QString source, LocalMediaOpenOptions options,
                                                             LocalMediaContext context) {
    if (isContentSource(source)) {
        auto channel = context.channel;
        QVariant answer;
        try {
            auto call = channel->call(QString::fromLatin1("openFd"), argsOf("uri", contentUriOf(source)));
            if (options.timeout) {
                // A descriptor that arrives after we gave up is closed at once.
                // Named, not written into the co_await: g++ 12 destroyed the
                // handler's copy of the channel twice there.
                std::function<void(QVariant)> closeLate = [channel](QVariant late) {
                    const auto fd = integerOf(late);
                    // Nobody waits for a descriptor given up on; the close
                    // ends with the host's answer.
                    if (fd && *fd >= 0)
                        spawn(closeFdQuietly(channel, int(*fd)), "local media late close");
                };
                const QString operation = QString::fromLatin1("openFd");
                QCoro::Task<QVariant> limited = withTimeout<QVariant>(std::move(call), *options.timeout,
                                                                      *context.clock, operation, std::move(closeLate));
                answer = co_await std::move(limited);
            } else {
                // Without a time-out the host is awaited for as long as it takes.
                answer = co_await std::move(call);
            }
        } catch (const LocalMediaPlatformError& e) {
            throw unavailableFrom(e);
        } catch (const TimeoutError&) {
            throw LocalMediaUnavailable(QString::fromLatin1("timeout"));
        }
        const auto fd = integerOf(answer);
        // The upper bound is checked before the narrowing to int: 4294967299 would otherwise be
        // cut to 3 and name an unrelated descriptor.
        if (!fd || *fd < 0 || *fd > std::numeric_limits<int>::max())
            throw LocalMediaUnavailable(QString::fromLatin1("missing"));
        co_return std::make_shared<LocalMediaHandle>(QString::fromLatin1("fd://") + QString::number(*fd), int(*fd),
                                                     std::move(context));
    }

    // On this platform a source's readable path is the source itself.
    const QString path = source;
    // Only web addresses skip the check: any other text is a path, whatever
    // it looks like ("lavfi://x" may well be a folder "lavfi:" here).
    static const QRegularExpression web(QString::fromLatin1("^https?://"), QRegularExpression::CaseInsensitiveOption);
    if (options.probePath && !web.match(path).hasMatch()) {
        int code = 0;
        try {
            if (options.timeout) {
                const QString operation = QString::fromLatin1("open");
                QCoro::Task<int> limited = withTimeout(probeOpen(path), *options.timeout, *context.clock, operation);
                code = co_await std::move(limited);
            } else
                code = co_await probeOpen(path);
        } catch (const TimeoutError&) {
            throw LocalMediaUnavailable(QString::fromLatin1("timeout"));
        }
        // ENOENT (2) gives "missing" with detail "os_2", and EACCES (13) gives "denied" with
        // "os_13".
        if (code != 0)
            throw LocalMediaUnavailable(code == EACCES || code == EPERM ? QString::fromLatin1("denied")
                                                                        : QString::fromLatin1("missing"),
                                        QString::fromLatin1("os_%1").arg(code));
    }
    // The probe has closed its own descriptor, so the handle carries none and the player opens the
    // path itself.
    co_return std::make_shared<LocalMediaHandle>(path, std::nullopt, std::move(context));
}

QCoro::Task<std::unique_ptr<LocalByteSource>> openLocalBytes(QString source, LocalMediaContext context) {
    if (!isContentSource(source)) {
        // Whatever this throws reaches the caller unchanged, not as LocalMediaUnavailable.
        auto file = co_await FileByteRangeSource::open(source);
        co_return std::make_unique<FileBytes>(std::move(file));
    }
    auto channel = context.channel;
    QVariant answer;
    try {
        answer = co_await channel->call(QString::fromLatin1("openRead"), argsOf("uri", contentUriOf(source)));
    } catch (const LocalMediaPlatformError& e) {
        throw unavailableFrom(e);
    }
    // An answer that is not a map converts to an empty one, so it ends as "missing" in the check
    // below.
    const QVariantMap map = answer.toMap();
    const auto handle = integerOf(map.value(QString::fromLatin1("handle")));
    const auto size = numberOf(map.value(QString::fromLatin1("size")));
    if (!handle || !size)
        throw LocalMediaUnavailable(QString::fromLatin1("missing"));
    co_return std::make_unique<ContentBytes>(std::move(channel), *handle, *size);
}

QCoro::Task<std::optional<qint64>> localSourceSize(QString source, LocalMediaContext context) {
    if (!isContentSource(source)) {
        struct stat st {};
        // stat follows symbolic links, so a link reports its target's size. A directory counts as
        // having none.
        if (::stat(QFile::encodeName(source).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            co_return std::nullopt;
        co_return qint64(st.st_size);
    }
    auto channel = context.channel;
    try {
        const QVariant answer =
            co_await channel->call(QString::fromLatin1("size"), argsOf("uri", contentUriOf(source)));
        const auto size = numberOf(answer);
        // Zero is a valid size and is returned; only a negative or non-numeric answer counts as
        // unknown.
        if (!size || *size < 0)
            co_return std::nullopt;
        co_return *size;
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace orvelle
