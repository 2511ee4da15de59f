/*
 * Connects the host's window with App over two method channels on one endpoint. Opened files and
 * refusals go out on the file-drop channel; until App reports ready there, they wait in two
 * queues, while drops are discarded. Calls on the window channel change the appearance, act on the
 * window or read and write stored settings, and are answered before the handler returns. attach
 * installs the handler through which App's ready call arrives, and that call releases the queues.
 */
#include "host/main_window.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QUrl>

namespace orvelle {

namespace {

constexpr int kRecentDocumentsCap = 10;
const QString kRecentKey = QStringLiteral("recentDocuments");
const QString kLanguagesKey = QStringLiteral("AppleLanguages");
const QString kLanguagesOwnedKey = QStringLiteral("OVAppleLanguagesOwned");

// Lightness runs from 0 to 255, so a window colour of grey 50 counts as dark and grey 240 as
// light.
bool paletteLooksDark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

QColor hostBackgroundColor(bool dark) { return dark ? QColor(11, 16, 21) : QColor(247, 248, 245); }

// `defaults` is not owned and is used without a null check, so it must be valid and outlive this
// object; `window` is held in a QPointer and may go away first.
MainWindow::MainWindow(QWindow* window, HostDefaults* defaults, std::function<bool()> systemIsDark,
                       QObject* parent)
    : QObject(parent), _window(window), _defaults(defaults), _systemIsDark(std::move(systemIsDark)) {
    // isDark calls _systemIsDark unchecked, and calling an empty std::function would throw.
    if (!_systemIsDark)
        _systemIsDark = &paletteLooksDark;
}

void MainWindow::attach(ChannelEndpoint* endpoint) {
    // The handlers may be called after this object is gone, so they hold a QPointer and then
    // answer null, since each call is owed one answer.
    QPointer<MainWindow> self(this);
    _fileDrop = endpoint;
    endpoint->setHandler(QString::fromLatin1(kFileDropChannel),
                         [self](const QString& method, const QVariant& arg, ChannelResponder respond) {
                             if (!self) {
                                 respond(ChannelReply::null());
                                 return;
                             }
                             self->handleFileDrop(method, arg, respond);
                         });
    _windowChannel = endpoint;
    endpoint->setHandler(QString::fromLatin1(kWindowChannel),
                         [self](const QString& method, const QVariant& arg, ChannelResponder respond) {
                             if (!self) {
                                 respond(ChannelReply::null());
                                 return;
                             }
                             self->handleWindow(method, arg, respond);
                         });
}

// Before App is ready, calls add up in order: a, then b and c, leaves a, b, c for the answer to
// ready. Once it is ready, each call is sent at once as one list.
void MainWindow::openFiles(const QStringList& paths) {
    if (paths.isEmpty())
        return;
    if (!_appReady) {
        _pendingOpens += paths;
        return;
    }
    if (_fileDrop)
        _fileDrop->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("open"), paths, {});
}

void MainWindow::dropFiles(const QStringList& paths) {
    // A drop needs App's receiver to be listening; before that it has nowhere to go.
    if (paths.isEmpty() || !_appReady || !_fileDrop)
        return;
    _fileDrop->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("drop"), paths, {});
}

void MainWindow::refuseFile(const QString& name, const QString& reason) {
    if (!_appReady) {
        // Name and reason sit side by side in one flat list, so they must be appended together or
        // the pairs read back later would shift.
        _pendingRefusals << name << reason;
        return;
    }
    if (_fileDrop)
        _fileDrop->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("refused"),
                          QStringList{name, reason}, {});
}

void MainWindow::raiseWindow() {
    if (!_window)
        return;
    if (_window->windowState() & Qt::WindowMinimized)
        _window->showNormal();
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void MainWindow::receiveHandOff(const HandOff& handOff) {
    raiseWindow();
    openFiles(handOff.files);
    for (const RefusedArgument& refused : handOff.refused)
        refuseFile(refused.name, refused.reason);
}

void MainWindow::handleFileDrop(const QString& method, const QVariant&, const ChannelResponder& respond) {
    if (method == QLatin1String("ready")) {
        // Set before the refusals are replayed: refuseFile would otherwise put them back in the
        // queue.
        _appReady = true;
        // Taking the list also empties the queue, so a second ready does not hand out the same
        // files again.
        const QStringList queued = std::exchange(_pendingOpens, {});
        respond(ChannelReply::of(queued));
        // After the answer, so the refusals reach App behind the files it opens.
        const QStringList refusals = std::exchange(_pendingRefusals, {});
        // Steps over pairs: for a, missing, b, folder the index takes 0 and 2. Testing i + 1 keeps
        // the reason inside the list.
        for (qsizetype i = 0; i + 1 < refusals.size(); i += 2)
            refuseFile(refusals[i], refusals[i + 1]);
    } else if (method == QLatin1String("unready")) {
        _appReady = false;
        respond(ChannelReply::null());
    } else {
        respond(ChannelReply::notImplemented());
    }
}

// Any name other than light or system, including the empty string that stands in for a non-string
// argument, selects Dark. Both signals go out even when nothing changed, the colour first.
void MainWindow::setAppearance(const QString& name) {
    if (name == QLatin1String("light"))
        _appearance = Appearance::Light;
    else if (name == QLatin1String("system"))
        _appearance = Appearance::System;
    else
        _appearance = Appearance::Dark;
    emit backgroundColorChanged(backgroundColor());
    emit appearanceApplied();
}

bool MainWindow::isDark() const {
    switch (_appearance) {
    case Appearance::Light: return false;
    case Appearance::Dark: return true;
    case Appearance::System: return _systemIsDark();
    }
    return true;
}

QColor MainWindow::backgroundColor() const { return hostBackgroundColor(isDark()); }

// Light and Dark do not depend on the desktop, so their colour needs no update.
void MainWindow::systemAppearanceChanged() {
    if (_appearance == Appearance::System)
        emit backgroundColorChanged(backgroundColor());
}

void MainWindow::handleWindow(const QString& method, const QVariant& argument, const ChannelResponder& respond) {
    const bool isString = argument.typeId() == QMetaType::QString;
    if (method == QLatin1String("setAppearance")) {
        setAppearance(isString ? argument.toString() : QString());
        respond(ChannelReply::null());
    } else if (method == QLatin1String("perform")) {
        if (isString && perform(argument.toString()))
            respond(ChannelReply::null());
        else
            respond(ChannelReply::notImplemented());
    } else if (method == QLatin1String("servicesTitle")) {
        // This desktop has no Services menu, so there is no title to set.
        respond(ChannelReply::null());
    } else if (method == QLatin1String("syncLanguage")) {
        respond(ChannelReply::of(syncLanguage(argument)));
    } else if (method == QLatin1String("noteRecent")) {
        if (isString)
            noteRecent(argument.toString());
        respond(ChannelReply::null());
    } else if (method == QLatin1String("recentDocuments")) {
        respond(ChannelReply::of(recentDocuments()));
    } else if (method == QLatin1String("clearRecent")) {
        _defaults->remove(kRecentKey);
        respond(ChannelReply::null());
    } else {
        respond(ChannelReply::notImplemented());
    }
}

// Returns whether the action is known, not whether it had an effect: hideOthers does nothing and a
// missing window is skipped, yet both give true. A false return becomes a not-implemented answer.
bool MainWindow::perform(const QString& action) {
    static const QStringList actions = {QStringLiteral("hide"),     QStringLiteral("hideOthers"),
                                        QStringLiteral("showAll"),  QStringLiteral("terminate"),
                                        QStringLiteral("minimize"), QStringLiteral("zoom"),
                                        QStringLiteral("arrangeInFront"), QStringLiteral("close"),
                                        QStringLiteral("toggleFullScreen")};
    if (!actions.contains(action))
        return false;
    // Handled before the window check because quitting needs no window.
    if (action == QLatin1String("terminate")) {
        QGuiApplication::quit();
        return true;
    }
    if (!_window)
        return true;
    if (action == QLatin1String("hide") || action == QLatin1String("minimize")) {
        // Without a dock to restore from, hiding the only window would lose it: minimize instead.
        _window->showMinimized();
    } else if (action == QLatin1String("hideOthers")) {
        // Other programs' windows are not ours to hide on this desktop.
    } else if (action == QLatin1String("showAll") || action == QLatin1String("arrangeInFront")) {
        raiseWindow();
    } else if (action == QLatin1String("zoom")) {
        if (_window->windowState() & Qt::WindowMaximized)
            _window->showNormal();
        else
            _window->showMaximized();
    } else if (action == QLatin1String("close")) {
        _window->close();
    } else if (action == QLatin1String("toggleFullScreen")) {
        if (_window->windowState() & Qt::WindowFullScreen)
            _window->showNormal();
        else
            _window->showFullScreen();
    }
    return true;
}

// A string sets the override: de is stored as a one-entry list together with the ownership mark.
// Anything else, a list included, asks to clear it. The answer is a language only when an owned
// override was removed and the system list starts with a non-empty entry.
QVariant MainWindow::syncLanguage(const QVariant& argument) {
    if (argument.typeId() == QMetaType::QString) {
        _defaults->setValue(kLanguagesKey, QStringList{argument.toString()});
        _defaults->setValue(kLanguagesOwnedKey, true);
        return {};
    }
    if (!_defaults->value(kLanguagesOwnedKey).toBool())
        return {};
    // Only an override we wrote ourselves is ever removed; then App learns the
    // language the system would use without it.
    _defaults->remove(kLanguagesKey);
    _defaults->remove(kLanguagesOwnedKey);
    const QStringList system = _defaults->systemLanguages();
    if (!system.isEmpty() && !system.first().isEmpty())
        return system.first();
    return {};
}

// Paths are made absolute so that a relative and an absolute name for one file give one entry.
// Removing before prepending moves a known path to the front: noting b in a, b, c gives b, a, c.
// An eleventh path pushes out the last one.
void MainWindow::noteRecent(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList recent = _defaults->value(kRecentKey).toStringList();
    recent.removeAll(absolute);
    recent.prepend(absolute);
    while (recent.size() > kRecentDocumentsCap)
        recent.removeLast();
    _defaults->setValue(kRecentKey, recent);
}

// Files that do not exist now are left out of the answer but stay stored, so one that comes back
// is listed again.
QStringList MainWindow::recentDocuments() const {
    QStringList out;
    for (const QString& path : _defaults->value(kRecentKey).toStringList()) {
        if (QFileInfo::exists(path))
            out << path;
    }
    return out;
}

}  // namespace orvelle
