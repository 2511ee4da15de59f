#pragma once
// The player screen's libmpv player. Beyond the player layer it keeps a local
// video from starting at a negative position, never reissues a negative seek
// target, and ignores seeks once disposed.

#include "app/player/mpv_player.h"

#include <QString>

#include <optional>

namespace orvelle {

// The text a local media address reaches libmpv as. libmpv reads a leading
// "name://" as a protocol ("lavfi://", "av://", ...), so a plain path becomes
// absolute: a file called "lavfi://x" is then a file. A descriptor handed out
// by the host ("fd://N") is the one protocol a local handle may name.
QString libmpvLocalAddress(const QString& address);

class OriginPlayer : public MpvPlayer {
    Q_OBJECT
public:
    explicit OriginPlayer(MpvPlayerConfig config = originConfig(), QObject* parent = nullptr);

    // The configuration of the screen's player.
    static MpvPlayerConfig originConfig();

    // Opens `address` (a remote address, or what libmpvLocalAddress made of a
    // local one), playing or staying paused, from `start` seconds.
    void open(const QString& address, bool play = true, std::optional<double> start = std::nullopt);
    // Seeks to `target` seconds; a negative target seeks to the last good one.
    void seek(double target);
    void dispose();

    // Every position report; public so that the guard can be fed directly.
    void onPosition(double seconds);

    bool guardStart() const { return _guardStart; }
    double lastTarget() const { return _lastTarget; }
    bool disposed() const { return _disposed; }

private:
    bool _guardStart = false;
    double _lastTarget = 0;
    bool _disposed = false;
};

}  // namespace orvelle
