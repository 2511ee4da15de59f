/*
 * Sizes and centres the window at start, and passes the appearance mode and the UI language to the
 * host. Appearance is sent without waiting, while the language call awaits the host's answer.
 * MacWindow remembers the last value of both, so repeating a sync with the same value sends
 * nothing.
 */
#include "app/shell/desktop_window.h"

#include "app/core/channels.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace orvelle {

// The lower bound is applied last and so wins over the 90 %: 1440 x 900 gives 1296 x 810, capped
// to 1280 x 800, while 500 x 380 gives 450 x 342, raised to 480 x 360.
QSize desktopWindowSize(QSize available) {
    const int w = std::max(480, std::min(1280, int(available.width() * 0.9)));
    const int h = std::max(360, std::min(800, int(available.height() * 0.9)));
    return {w, h};
}

void initDesktopWindow(QWindow* window) {
    if (!window)
        return;
    window->setMinimumSize(QSize(480, 360));
    window->setTitle(QStringLiteral("Orvelle"));
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = desktopWindowSize(area.size());
    window->resize(size);
    window->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void MacWindow::syncAppearance(const QString& mode) {
    if (_lastAppearance == mode)
        return;
    _lastAppearance = mode;
    if (_endpoint)
        _endpoint->invoke(QString::fromLatin1(kWindowChannel), QStringLiteral("setAppearance"), mode, {});
}

QCoro::Task<std::optional<QString>> MacWindow::syncLanguage(QString uiLanguage) {
    std::optional<QString> language;
    if (!uiLanguage.isEmpty() && uiLanguage != QLatin1String("auto")) {
        if (uiLanguage == QLatin1String("zh-CN"))
            language = QStringLiteral("zh-Hans");
        else if (uiLanguage == QLatin1String("zh-TW"))
            language = QStringLiteral("zh-Hant");
        else
            language = uiLanguage;
    }
    // Null is also a real value here (empty or "auto"), so the flag is needed: without it a first
    // "auto" would equal the initial null and never be sent.
    if (_languageSent && _lastLanguage == language)
        co_return std::nullopt;
    // Stored before the await, so the same language asked for while the reply is pending is not
    // sent twice.
    _languageSent = true;
    _lastLanguage = language;
    // Arguments live in named locals: temporaries inside a co_await expression
    // are destroyed twice by this compiler.
    const QString channel = QString::fromLatin1(kWindowChannel);
    const QString method = QStringLiteral("syncLanguage");
    QVariant argument;
    if (language)
        argument = *language;
    const ChannelReply reply = co_await callHost(_endpoint, channel, method, argument);
    if (!reply.ok() || reply.value.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return reply.value.toString();
}

}  // namespace orvelle
