#pragma once
// App's side of the window: set-up at start and the host's window channel.

#include "host/platform_channel.h"

#include <QSize>
#include <QString>
#include <qcorotask.h>

#include <optional>

class QWindow;

namespace orvelle {

// The window size for a primary screen whose available area is `available`:
// at most 90 % of it, capped at 1280 x 800, at least 480 x 360.
QSize desktopWindowSize(QSize available);

// Minimum size, title, size and centring. Failures are ignored.
void initDesktopWindow(QWindow* window);

// Calls on "orvelle/window". Each sync sends only a value that differs from the last one sent.
class MacWindow {
public:
    explicit MacWindow(ChannelEndpoint* endpoint) : _endpoint(endpoint) {}

    void syncAppearance(const QString& mode);
    // Completes with the language the host reports, or nothing when unchanged or on a channel error.
    QCoro::Task<std::optional<QString>> syncLanguage(QString uiLanguage);

private:
    ChannelEndpoint* _endpoint;
    std::optional<QString> _lastAppearance;
    bool _languageSent = false;
    std::optional<QString> _lastLanguage;
};

}  // namespace orvelle
