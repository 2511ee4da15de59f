#pragma once
// Plans the capture of a span of media that the local gateway serves: either
// the extractor opens the gateway URL itself (direct), or it decodes small
// local copies of just the bytes that cover the span (HLS sequence pieces or
// a fragmented-MP4 copy). The verdict of a sniff of the media's first bytes
// is kept per URL, so later windows of the same media read nothing again.

#include "app/extraction/fmp4_cursor.h"
#include "app/extraction/hls_pieces.h"
#include "app/web/hls_playlist.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_grid.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace orvelle {

class Clock;
class HttpClient;

struct RemoteAudioFile {
    QString path;
    AudioSpan span;  // seconds of the file's own timeline
    std::optional<HlsPiece> piece;
};

struct RemoteAudioPlan {
    virtual ~RemoteAudioPlan() = default;
};

struct RemotePiecesPlan : RemoteAudioPlan {
    QList<RemoteAudioFile> files;
    double origin = 0;
};

struct RemoteFragmentsPlan : RemoteAudioPlan {
    RemoteAudioFile file;
};

class RemoteAudioException : public std::runtime_error {
public:
    explicit RemoteAudioException(const QString& message)
        : std::runtime_error(("RemoteAudioException: " + message).toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

// A planned read given up because the caller cancelled.
class _Cancelled : public std::runtime_error {
public:
    _Cancelled() : std::runtime_error("_Cancelled") {}
};

// A gateway answer that is no use. The URL is kept out of the text: a gateway
// URL carries the gateway's per-run secret and the text reaches diagnostics.
class RemoteHttpError : public std::runtime_error {
public:
    explicit RemoteHttpError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

struct RemoteRead {
    QByteArray body;
    std::optional<qint64> total;
};

namespace remote_detail {

struct _Direct {
    std::optional<QString> format;
    std::optional<qint64> headMs;
    std::optional<qint64> headBytes;
};
struct _Sequences {
    HlsMedia media;
};
struct _Fragments {
    std::shared_ptr<Fmp4Cursor> cursor;
};
using _Source = std::variant<_Direct, _Sequences, _Fragments>;

using ReadFunction = std::function<QCoro::Task<RemoteRead>(QString url, std::optional<qint64> start,
                                                           std::optional<qint64> end, qint64 limit)>;

// The first line of an error's text with any URL in it masked.
QString scrubbedErrorLine(const QString& text);
QString errorText(const std::exception_ptr& error);

// Parses the answer to a ranged read: what the sniff and the cursor rely on.
// `status` and headers as received; `body` at most what was read.
RemoteRead _rangedAnswer(int status, const QByteArray& contentRange, std::optional<qint64> contentLength,
                         const QByteArray& body, std::optional<qint64> start, std::optional<qint64> end,
                         qint64 limit);

// The verdict on the first bytes of a resource: `_Direct` without hints, a
// `_Fragments` for "ftyp" with a total, or nothing when it is a playlist.
std::optional<_Source> _sniffHead(const QByteArray& head, std::optional<qint64> total);
bool _looksLikePlaylist(const QByteArray& head);
// The verdict on a parsed media playlist.
_Source _mediaVerdict(const HlsMedia& media);

}  // namespace remote_detail

class RemoteAudioPlanner {
public:
    using EventFunction = std::function<void(const QString& name, const QVariantMap& properties)>;
    using YieldSwitch = std::function<bool()>;
    using CancelCheck = std::function<bool()>;

    RemoteAudioPlanner(QString scratchDir, EventFunction event, YieldSwitch yieldSwitch, Clock* clock = nullptr);
    ~RemoteAudioPlanner();

    static bool handles(const QString& url);

    QCoro::Task<std::shared_ptr<RemoteAudioPlan>> plan(QString url, AudioSpan span, RuntimePolicy policy,
                                                       CancelCheck isCancelled);
    remote_detail::_Source demote(const QString& url);
    QString openPath(const QString& url, double start) const;
    std::optional<QString> formOf(const QString& url) const;

    static QCoro::Task<> writeFragmentsFile(QString file, Fmp4WindowPlan plan,
                                            std::function<QCoro::Task<QByteArray>(qint64, qint64)> copy);
    static QCoro::Task<RemoteRead> _httpRead(QString url, std::optional<qint64> start, std::optional<qint64> end,
                                             qint64 limit);

    // For tests and diagnostics.
    void _put(const QString& url, remote_detail::_Source source) { _store(url.section(QLatin1Char('?'), 0, 0), std::move(source)); }
    const QList<std::pair<QString, remote_detail::_Source>>& _cache() const { return _sniffCache; }

    QCoro::Task<std::shared_ptr<RemoteAudioPlan>> _planSequences(HlsMedia media, AudioSpan span,
                                                                 remote_detail::ReadFunction read);

private:
    QCoro::Task<remote_detail::_Source> _sniff(QString url, remote_detail::ReadFunction read);
    QCoro::Task<std::shared_ptr<RemoteAudioPlan>> _planFragments(QString key, QString url,
                                                                 std::shared_ptr<Fmp4Cursor> cursor, AudioSpan span,
                                                                 RuntimePolicy policy,
                                                                 remote_detail::ReadFunction read);
    QString _nextFile(const QString& prefix, const QString& suffix);
    void _event(const QVariantMap& properties) const;
    void _store(const QString& key, remote_detail::_Source source);
    remote_detail::_Source* _find(const QString& key);
    const remote_detail::_Source* _find(const QString& key) const;

    QString _scratchDir;
    EventFunction _eventFunction;
    YieldSwitch _yieldSwitch;
    Clock* _clock;
    std::unique_ptr<QObject> _context;
    QList<std::pair<QString, remote_detail::_Source>> _sniffCache;
    qint64 _fileCounter = 0;
};

}  // namespace orvelle
