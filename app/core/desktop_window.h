#pragma once
// App's side of the one desktop window: set-up at start, the title and
// full-screen state other screens read, and the host's "orvelle/window"
// channel (recent documents, language, appearance, window actions).

#include "host/platform_channel.h"

#include "app/core/base/task_scope.h"

#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <optional>

class QJSEngine;
class QQmlEngine;

namespace orvelle {

// The window size for a primary screen whose available area is `available`:
// 90 % of each side, capped at 1280 x 800, at least 480 x 360; the two sides
// are clamped independently and not rounded.
QSizeF desktopWindowSize(QSizeF available);

// The process-wide window state. `title` and `fullscreen` are what App last
// asked for; `nativeFullscreen` is what the window really is, also when the
// user toggled it; `titlebarInset` is the room pages leave at the top.
class DesktopWindowState : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(DesktopWindow)
    QML_SINGLETON
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(bool fullscreen READ fullscreen NOTIFY fullscreenChanged)
    Q_PROPERTY(bool nativeFullscreen READ nativeFullscreen NOTIFY nativeFullscreenChanged)
    Q_PROPERTY(int titlebarInset READ titlebarInset NOTIFY titlebarInsetChanged)
    Q_PROPERTY(QStringList recentDocuments READ recentDocuments NOTIFY recentDocumentsChanged)

public:
    static constexpr int titlebarHeight = 28;

    static DesktopWindowState& instance();
    // For QML: the same process-wide object.
    static DesktopWindowState* create(QQmlEngine*, QJSEngine*);

    QString title() const { return _title; }
    bool fullscreen() const { return _fullscreen; }
    bool nativeFullscreen() const { return _nativeFullscreen; }
    // The in-window menu bar takes the title bar's room: below it pages leave none.
    int titlebarInset() const { return _nativeFullscreen || _menuBarShown ? 0 : titlebarHeight; }
    void setMenuBarShown(bool shown);
    QStringList recentDocuments() const { return _recentDocuments; }

    // The window the set-up prepared; none before it ran.
    QWindow* window() const { return _window; }

signals:
    void titleChanged();
    void fullscreenChanged();
    void nativeFullscreenChanged();
    void recentDocumentsChanged();
    void titlebarInsetChanged();

private:
    friend void initDesktopWindow(QWindow*);
    friend void setDesktopTitle(const std::optional<QString>&);
    friend void setDesktopFullscreen(bool);
    friend class MacWindow;
    explicit DesktopWindowState(QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void setNativeFullscreen(bool value);
    void setRecentDocuments(QStringList documents);

    QPointer<QWindow> _window;
    QString _title = QStringLiteral("Orvelle");
    bool _fullscreen = false;
    bool _nativeFullscreen = false;
    bool _menuBarShown = false;
    QStringList _recentDocuments;
};

// Minimum size, title, full-screen watch, then size and centring on the
// primary screen. Failures are ignored: the window keeps the size it had.
void initDesktopWindow(QWindow* window);
// "<title> - Orvelle", or "Orvelle" without a title.
void setDesktopTitle(const std::optional<QString>& title);
// Asks the window for full screen; `nativeFullscreen` follows when the window has changed.
void setDesktopFullscreen(bool fullscreen);
// Shows, raises and focuses the window.
void focusDesktopWindow();

// The language the host is told for a "uiLanguage" setting: none for the empty
// setting and "auto", else one of the UI locales with the Chinese ones as
// script tags ("zh-Hans", "zh-Hant").
std::optional<QString> macAppleLanguage(const QString& setting);

// Calls on "orvelle/window". None reports a failure: a host that does not
// answer leaves App's state as it was. Each sync sends only a value that
// differs from the last one sent.
class MacWindow {
public:
    explicit MacWindow(ChannelEndpoint* endpoint) : _endpoint(endpoint) {}

    // Notes an opened file as recent, then refreshes the list.
    QCoro::Task<> noteRecent(QString path);
    // Reads the host's list into `DesktopWindowState::recentDocuments`; a failed call keeps it.
    QCoro::Task<> refreshRecent();
    QCoro::Task<> clearRecent();
    // `mode`: "system", "light" or "dark". Not awaited.
    void syncAppearance(const QString& mode);
    // Completes with the language the host reports, or nothing when unchanged or on a channel error.
    QCoro::Task<std::optional<QString>> syncLanguage(QString uiLanguage);
    // The localized title of the Services menu. Not awaited.
    void retitleServices(const QString& title);
    // A window or application action: "hide", "minimize", "zoom", "toggleFullScreen", ...
    QCoro::Task<> perform(QString action);

    // The calls waiting for the host. The host may never answer; a call still
    // waiting when the window goes ends with TaskCancelled.
    TaskScope& calls() { return _calls; }

private:
    QCoro::Task<ChannelReply> _call(QString method, QVariant argument = {});

    ChannelEndpoint* _endpoint;
    std::optional<QString> _lastAppearance;
    std::optional<QString> _lastServicesTitle;
    bool _languageSent = false;
    std::optional<QString> _lastLanguage;
    TaskScope _calls{QStringLiteral("window channel")};
};

}  // namespace orvelle
