#pragma once
// The extractor's view of one hidden player: set its options, open a media,
// watch what it reports, destroy it. The libmpv implementation runs the
// player's events through the Qt event loop and never blocks the UI thread.

#include <qcorotask.h>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace orvelle {

class NativeExtractionSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NativeExtractionSession() override = default;

    // Sets a player property as a string once the player is initialised;
    // fails when the player refuses it.
    virtual QCoro::Task<> setProperty(QString name, QString value) = 0;
    // Loads the media and starts playing it.
    virtual QCoro::Task<> open(QString uri) = 0;
    // Destroys the player. A second call waits for the disposal under way.
    virtual QCoro::Task<> dispose() = 0;

signals:
    // Every log message of the player (level "warn" and above).
    void log(const QString& prefix, const QString& level, const QString& text);
    // The text of each log message that `isExtractionFatalLog` accepts, after `log`.
    void error(const QString& text);
    // The playback position in seconds, when it changes.
    void position(double seconds);
    // True once the player reached the end of the media last opened or of
    // its requested range.
    void completed(bool done);
    // The media duration in seconds: for each media opened, once it is open
    // and before it plays (properties set by a slot of this apply from its
    // first sample), and whenever it changes.
    void duration(double seconds);
};

struct NativeSessionOptions {
    // The media is a network address: the player may not read local files.
    bool remote = false;
};

// The "demuxer-lavf-o" text of the capture player: the same rules as the
// screen's player. The demuxers keep their own check of which file names a
// playlist may reach, raw network protocols have no place in local files or
// the gateway's HTTP, and media fetched over the network may not reach local
// files ("file" only for local captures).
QString captureLavfOptions(bool remote);

using NativeSessionFactory =
    std::function<std::shared_ptr<NativeExtractionSession>(const NativeSessionOptions&)>;

// The libmpv player, registered with NativePlayers for its lifetime.
std::shared_ptr<NativeExtractionSession> createNativeExtractionSession(const NativeSessionOptions& options);

// A libmpv log line that ends a capture: an error of the modules "file", "vd",
// "cplayer" or "stream", or an "ffmpeg" message about "tcp:".
bool isExtractionFatalLog(const QString& prefix, const QString& level, const QString& text);
// An error of the audio decoder; counted, never fatal.
bool isAudioDecodeErrorLog(const QString& prefix, const QString& level);

}  // namespace orvelle
