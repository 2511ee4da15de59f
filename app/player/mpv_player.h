#pragma once
// The player layer over libmpv's client interface: one libmpv core whose
// events reach the UI thread through the Qt event loop, observed properties as
// cached state with change signals, and the commands the player screen needs.
// The picture is drawn by MpvVideoItem, which attaches a render context.

#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

struct mpv_handle;
struct mpv_event;
struct mpv_node;

namespace orvelle {

class MpvError : public std::runtime_error {
public:
    MpvError(const QString& what, int code) : std::runtime_error(what.toStdString()), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

struct MpvTrack {
    QString id;    // libmpv's numeric id as text
    QString type;  // "video", "audio", "sub"
    // As the file has them: none when it gives none (an empty text is a text).
    std::optional<QString> title;
    std::optional<QString> lang;
    QString codec;
    bool selected = false;
    bool external = false;
    // A cover picture attached to an audio file, not a video to show.
    bool albumArt = false;
};

struct MpvPlayerConfig {
    QString title = QStringLiteral("Orvelle");
    QString videoOutput = QStringLiteral("libmpv");
    QString logLevel = QStringLiteral("warn");
    // What the demuxers may open on their own (playlist entries, segments,
    // keys). Raw network protocols (udp, rtp) play no part in local files or
    // the gateway's HTTP, so they are not on it.
    QStringList protocolWhitelist = {QStringLiteral("tcp"),   QStringLiteral("tls"),  QStringLiteral("data"),
                                     QStringLiteral("file"),  QStringLiteral("http"), QStringLiteral("https"),
                                     QStringLiteral("crypto")};
};

// True for an address that libmpv fetches over the network.
bool isRemoteMediaAddress(const QString& address);

// The "demuxer-lavf-o" text for one opened media. The demuxers keep their own
// check of which file names a playlist may reach, and media fetched from the
// network may not reach local files at all: "file" leaves the whitelist.
QString lavfDemuxerOptions(const QStringList& protocolWhitelist, bool remote);

class MpvPlayer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the player screen")
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
    Q_PROPERTY(bool completed READ completed NOTIFY completedChanged)
    Q_PROPERTY(bool buffering READ buffering NOTIFY bufferingChanged)
    Q_PROPERTY(int width READ width NOTIFY videoSizeChanged)
    Q_PROPERTY(int height READ height NOTIFY videoSizeChanged)
    Q_PROPERTY(bool renderReady READ renderReady NOTIFY renderReadyChanged)

public:
    explicit MpvPlayer(MpvPlayerConfig config = {}, QObject* parent = nullptr);
    ~MpvPlayer() override;

    mpv_handle* handle() const { return _mpv; }
    // Shares the core: a render context keeps it alive until it has been freed,
    // since libmpv requires the context to go first.
    std::shared_ptr<mpv_handle> sharedCore() const { return _core; }
    bool isDisposed() const { return _mpv == nullptr; }

    // Opens `address`, playing at once or staying paused; `start` in seconds.
    void open(const QString& address, bool play = true, std::optional<double> start = std::nullopt);
    void play();
    void pause();
    void playOrPause();
    void seek(double seconds);
    void setRate(double rate);
    void setVolume(double volume);  // 0..100
    void setMute(bool mute);
    void setAudioTrack(const QString& id);

    // Sets a property by name as text without waiting for libmpv's core
    // (which while a file opens sets up decoders and audio output for
    // hundreds of milliseconds). Sets, commands and reads are carried out in
    // the order asked. Throws MpvError for a name this libmpv does not know;
    // a value it refuses is logged when its answer comes.
    void setPropertyText(const QString& name, const QString& value);
    // Reads a property as text once every set and command asked before has
    // been carried out; nothing when it is not available. It waits for
    // libmpv's core: never on the UI thread of the screen.
    std::optional<QString> propertyText(const QString& name) const;
    // The same without holding the UI thread: libmpv answers once its core is
    // free, which while a file opens (decoders, audio output) takes hundreds
    // of milliseconds. Nothing when the read fails or the player goes first.
    QCoro::Task<std::optional<QString>> readPropertyText(QString name);
    // Reports changes of `name` through propertyChanged.
    void observe(const QString& name);
    // The last reported value of an observed property as text (a flag reads
    // "yes" or "no"); nothing before the first report or while unavailable.
    std::optional<QString> observedText(const QString& name) const;

    double position() const { return _position; }
    double duration() const { return _duration; }
    bool playing() const { return _playing; }
    bool completed() const { return _completed; }
    bool buffering() const { return _buffering; }
    int bufferPercent() const { return _bufferPercent; }
    int width() const { return _width; }
    int height() const { return _height; }
    const QList<MpvTrack>& tracks() const { return _tracks; }

    // A video item drawing this player has its render context: a video output
    // opened from now on finds it. Set by MpvVideoItem.
    bool renderReady() const { return _renderReady; }
    void setRenderReady(bool ready);

    // Ends the core without waiting for it; every later command does nothing.
    void dispose();

signals:
    void positionChanged(double seconds);
    void durationChanged(double seconds);
    void playingChanged(bool playing);
    void completedChanged(bool completed);
    void bufferingChanged(bool buffering);
    void bufferChanged(int percent);
    void videoSizeChanged();
    void tracksChanged();
    void propertyChanged(const QString& name, const QVariant& value);
    // A log line of libmpv: module prefix, level, text (without the newline).
    void logMessage(const QString& prefix, const QString& level, const QString& text);
    // The media could not be opened or played.
    void error(const QString& text);
    void fileLoaded();
    void endFile(int reason, int error);
    // The render item should draw a new frame.
    void frameReady();
    void renderReadyChanged();
    void disposing();

private:
    void command(const QStringList& args);
    void answerSet(quint64 id, int error);
    void answerCommand(quint64 id, int error);
    void drainEvents();
    void handleEvent(const mpv_event& event);
    void readTracks(const mpv_node* list);
    void answerRead(quint64 id, std::optional<QString> value);

    struct PendingRead;

    MpvPlayerConfig _config;
    mpv_handle* _mpv = nullptr;
    std::shared_ptr<mpv_handle> _core;
    bool _renderReady = false;
    QStringList _observed;
    QHash<QString, QVariant> _observedValues;
    double _position = 0;
    double _duration = 0;
    bool _playing = false;
    bool _completed = false;
    bool _buffering = false;
    int _bufferPercent = 0;
    int _width = 0;
    int _height = 0;
    QList<MpvTrack> _tracks;
    std::map<quint64, std::shared_ptr<PendingRead>> _reads;
    quint64 _nextRead = 0;
    // What each set and command waiting for its answer asked, by reply id.
    std::map<quint64, QString> _sets;
    std::map<quint64, QString> _commands;
    quint64 _nextRequest = 0;
};

}  // namespace orvelle
