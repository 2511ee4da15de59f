/*
 * Puts a remembered seek target and a one-shot guard in front of the base player: opening local
 * media near 0 arms the guard, the first position report below -0.25 s then causes a seek to 0,
 * and a seek beyond 0 disarms it.
 */
#include "app/player/origin_player.h"

#include <QFileInfo>

#include <cmath>

namespace orvelle {

namespace {

// A first position this far before 0 means the media would start early.
constexpr double kNegativeStartSeconds = -0.25;
constexpr double kStartOffsetEpsilon = 1e-6;

}  // namespace

QString libmpvLocalAddress(const QString& address) {
    if (address.startsWith(QLatin1String("fd://")))
        return address;
    if (address.isEmpty())
        return address;
    return QFileInfo(address).absoluteFilePath();
}

MpvPlayerConfig OriginPlayer::originConfig() {
    MpvPlayerConfig config;
    config.videoOutput = QStringLiteral("libmpv");
    config.title = QStringLiteral("Orvelle");
    config.logLevel = QStringLiteral("warn");
    return config;
}

OriginPlayer::OriginPlayer(MpvPlayerConfig config, QObject* parent) : MpvPlayer(std::move(config), parent) {
    connect(this, &MpvPlayer::positionChanged, this, &OriginPlayer::onPosition);
}

void OriginPlayer::open(const QString& address, bool play, std::optional<double> start) {
    // An absent, NaN or infinite start counts as 0 for the guard; the base open still gets it as
    // given.
    const double from = start && std::isfinite(*start) ? *start : 0.0;
    _guardStart = !isRemoteMediaAddress(address) && from < kStartOffsetEpsilon;
    _lastTarget = from;
    MpvPlayer::open(address, play, start);
}

void OriginPlayer::onPosition(double seconds) {
    if (!_guardStart || !(seconds < kNegativeStartSeconds))
        return;
    _guardStart = false;
    MpvPlayer::seek(0);
}

void OriginPlayer::seek(double target) {
    if (_disposed)
        return;
    if (target > 0)
        _guardStart = false;
    // After a seek to 40, a target of -3 reissues 40; NaN fails both comparisons and does the
    // same.
    if (target >= 0)
        _lastTarget = target;
    MpvPlayer::seek(_lastTarget);
}

void OriginPlayer::dispose() {
    _disposed = true;
    MpvPlayer::dispose();
}

}  // namespace orvelle
