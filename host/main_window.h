#pragma once
// The host's main window: the appearance, the window channel and the
// file-drop channel. App draws into the window; the host owns it.

#include "host/hand_off.h"
#include "host/host_defaults.h"
#include "host/platform_channel.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>

namespace orvelle {

class MainWindow : public QObject {
    Q_OBJECT
public:
    enum class Appearance { Light, Dark, System };

    // `systemIsDark` answers whether the desktop currently prefers a dark look.
    MainWindow(QWindow* window, HostDefaults* defaults, std::function<bool()> systemIsDark = {},
               QObject* parent = nullptr);

    // Opens both channels on `endpoint` (file drop first, then window).
    void attach(ChannelEndpoint* endpoint);

    // Files the system asked the program to open, in the order it gave them.
    void openFiles(const QStringList& paths);
    // Files dropped on the window.
    void dropFiles(const QStringList& paths);
    // Tells App a file it was asked to open cannot be opened, and why
    // ("missing", "folder", "address"); queued like files until App is ready.
    void refuseFile(const QString& name, const QString& reason);
    // Brings the window to the front: another start asked for it.
    void raiseWindow();
    // A later start's files: the window comes to the front, then they are
    // opened or refused as this start's own.
    void receiveHandOff(const HandOff& handOff);

    void setAppearance(const QString& name);
    Appearance appearance() const { return _appearance; }
    bool isDark() const;
    QColor backgroundColor() const;

    bool appReady() const { return _appReady; }
    QStringList pendingOpens() const { return _pendingOpens; }
    // Name and reason, in pairs.
    QStringList pendingRefusals() const { return _pendingRefusals; }

    // Channel handlers, public so that tests can drive them directly.
    void handleWindow(const QString& method, const QVariant& argument, const ChannelResponder& respond);
    void handleFileDrop(const QString& method, const QVariant& argument, const ChannelResponder& respond);

    // The system resolves "system" against the desktop's current look; call when it changes.
    void systemAppearanceChanged();

signals:
    void backgroundColorChanged(const QColor& color);
    void appearanceApplied();

private:
    bool perform(const QString& action);
    QVariant syncLanguage(const QVariant& argument);
    void noteRecent(const QString& path);
    QStringList recentDocuments() const;

    QPointer<QWindow> _window;
    HostDefaults* _defaults;
    std::function<bool()> _systemIsDark;
    ChannelEndpoint* _fileDrop = nullptr;
    ChannelEndpoint* _windowChannel = nullptr;
    bool _appReady = false;
    QStringList _pendingOpens;
    QStringList _pendingRefusals;
    Appearance _appearance = Appearance::Dark;
};

// The window background: #0B1015 in a dark appearance, #F7F8F5 otherwise.
QColor hostBackgroundColor(bool dark);

}  // namespace orvelle
