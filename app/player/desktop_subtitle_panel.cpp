/*
 * Backs the subtitle side panel: it turns the host's inputs and the stored settings into what the
 * view shows, and passes the view's actions back to the host. Settings, config and refresh signals
 * meet in rebuild(), which refreshes the export controls and then announces changed(), so the view
 * reads everything again. Turning captions on runs as a coroutine; _busy and _notice hold its
 * progress and outcome, and the message, the switch state and the status line are all derived from
 * them. The factory at the end builds the QML view and ties the panel's lifetime to it.
 */
#include "app/player/desktop_subtitle_panel.h"

#include "app/core/base/async.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/screen_services.h"
#include "app/telemetry/error_reporter.h"

#include <QDebug>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>

#include <utility>

namespace orvelle {

DesktopSubtitlePanel::DesktopSubtitlePanel(Inputs inputs, QObject* parent)
    : QObject(parent), _inputs(std::move(inputs)) {
    ScreenServices* services = _inputs.services;
    SubtitleExportControls::Inputs exportInputs;
    // Without services the export inputs keep their defaults and the panel still works: presets
    // fall back to the built-in ones, languages read as empty and language choices are ignored.
    if (services) {
        exportInputs.settings = &services->settings();
        exportInputs.auth = &services->auth();
        exportInputs.analytics = &services->analytics();
        exportInputs.headers = services->clientHeaders();
    }
    exportInputs.session = _inputs.session;
    exportInputs.attempt = _inputs.attempt;
    exportInputs.exportSource = _inputs.exportSource;
    exportInputs.title = _inputs.title;
    exportInputs.folder = _inputs.folder;
    exportInputs.httpClient = _inputs.exportHttpClient;
    exportInputs.picker = _inputs.exportPicker;
    _exportControls = new SubtitleExportControls(std::move(exportInputs), this);
    _exportControls->setExportRequest(_inputs.exportRequest);

    if (services) {
        connect(&services->settings(), &AppSettings::changed, this, &DesktopSubtitlePanel::rebuild);
        services->onConfigChanged(this, [this] { rebuild(); });
    }
    // Connected by name, so the match is checked at run time: renaming changed() on the refresh
    // object or rebuild() here still compiles, but the panel stops following it.
    if (_inputs.refresh)
        connect(_inputs.refresh.data(), SIGNAL(changed()), this, SLOT(rebuild()));

    // The field is emptied first so that the setter treats the counter as new and makes the
    // connection itself, in one place.
    RequestCounter* toggles = _inputs.toggleRequest;
    _inputs.toggleRequest = nullptr;
    setToggleRequest(toggles);
}

DesktopSubtitlePanel::~DesktopSubtitlePanel() {
    // Cut here because QObject drops connections only after this class's members are destroyed,
    // and a request arriving in between would use them.
    QObject::disconnect(_toggleConnection);
}

AppSettings* DesktopSubtitlePanel::settings() const {
    return _inputs.services ? &_inputs.services->settings() : nullptr;
}

QObject* DesktopSubtitlePanel::settingsObject() const {
    return settings();
}

QVariantList DesktopSubtitlePanel::presets() const {
    const CaptionPresetMap map =
        _inputs.services ? _inputs.services->captionPresets() : builtInCaptionPresets();
    QVariantList list;
    for (const auto& [name, preset] : map)
        list.append(QVariantMap{{QStringLiteral("name"), name},
                                {QStringLiteral("width"), preset.width},
                                {QStringLiteral("fontSize"), preset.fontSize}});
    return list;
}

QString DesktopSubtitlePanel::targetLanguage() const {
    AppSettings* store = settings();
    return store ? store->targetLanguage() : QString();
}

// The source language is stored per languageKey, while the target is one value for all media.
QString DesktopSubtitlePanel::sourceLanguage() const {
    AppSettings* store = settings();
    return store ? store->sourceLanguageFor(_inputs.languageKey) : QString();
}

// First match wins: a notice left by the last start, then the detecting text while a start is
// pending, then the host's status line while translating.
std::optional<QString> DesktopSubtitlePanel::message() const {
    if (_notice)
        return _notice;
    if (_busy)
        return UiText::detectingVideo();
    if (translating() && _inputs.status)
        return _inputs.status();
    return std::nullopt;
}

// Shows on as soon as a start is pending, before any translation runs. Once it has ended, a notice
// keeps the switch off whatever translating() says.
bool DesktopSubtitlePanel::captionsOn() const {
    if (_busy)
        return true;
    if (!_notice)
        return translating();
    return false;
}

// Stopping is possible whenever translation runs; only turning on has to pass turnOnAllowed().
bool DesktopSubtitlePanel::canToggle() const {
    if (_busy)
        return false;
    if (translating())
        return true;
    return turnOnAllowed();
}

QQuickItem* DesktopSubtitlePanel::shownStatusLine() const {
    if (_busy || _notice)
        return nullptr;
    return _inputs.statusLine;
}

void DesktopSubtitlePanel::setToggleRequest(RequestCounter* counter) {
    // The connection is tested as well as the pointer, so the same counter is wired up again if
    // its connection has ended.
    if (counter == _inputs.toggleRequest.data() && _toggleConnection)
        return;
    QObject::disconnect(_toggleConnection);
    _inputs.toggleRequest = counter;
    if (counter)
        _toggleConnection =
            connect(counter, &RequestCounter::valueChanged, this, [this] { _onToggleRequest(); });
}

void DesktopSubtitlePanel::setExportRequest(RequestCounter* counter) {
    _inputs.exportRequest = counter;
    if (_exportControls)
        _exportControls->setExportRequest(counter);
}

void DesktopSubtitlePanel::rebuild() {
    if (_exportControls)
        _exportControls->refresh();
    emit changed();
}

void DesktopSubtitlePanel::report(const QString& name, const std::optional<QString>& option) {
    if (_inputs.onControl)
        _inputs.onControl(name, option);
}

// ---- Uses

void DesktopSubtitlePanel::toggle(bool on) {
    _tasks.start(_toggle(on), "subtitle panel toggle");
}

// The direction is decided when the request arrives, from translating(). A request made during a
// pending start is dropped by the _busy check in _toggle().
void DesktopSubtitlePanel::_onToggleRequest() {
    _tasks.start(_toggle(!translating()), "subtitle panel toggle request");
}

QCoro::Task<> DesktopSubtitlePanel::_toggle(bool on) {
    if (_busy)
        co_return;
    if (!on) {
        report(QStringLiteral("translate_stop"), std::nullopt);
        if (_inputs.onStop)
            _inputs.onStop();
        emit changed();
        co_return;
    }
    if (!turnOnAllowed())
        co_return;
    // Set before the first suspension, so a second toggle returns at the top instead of starting
    // twice. The old notice goes too, otherwise message() would keep showing it over the detecting
    // text.
    _busy = true;
    _notice.reset();
    emit changed();

    // What the start may touch once the panel has gone: its own copy of the
    // host's function, and the reporter, which outlives every panel.
    const QPointer<DesktopSubtitlePanel> self(this);
    const QPointer<ErrorReporter> reporter(_inputs.services ? _inputs.services->uncaughtErrors() : nullptr);
    const std::function<QCoro::Task<std::optional<QString>>()> start = _inputs.onStart;

    std::optional<QString> notice;
    try {
        if (start) {
            QCoro::Task<std::optional<QString>> starting = start();
            notice = co_await std::move(starting);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        qWarning() << "subtitle panel: the start failed:" << describeError(error);
        // A start that throws leaves the same text as a pending one, but as a notice: the message
        // stays while captionsOn() turns false. The error is reported before the check below, so
        // it is recorded even if the panel is gone.
        notice = UiText::detectingVideo();
        reportAsyncError(reporter.data(), ErrorInfo::of(error), currentStackText());
    }
    // The panel may have been deleted during the await, so members are reached through self from
    // here on.
    if (!self)
        co_return;
    // Empty after a start that returned no text, or with no onStart set; message() and
    // captionsOn() then follow translating() again.
    self->_notice = notice;
    self->_busy = false;
    emit self->changed();
}

void DesktopSubtitlePanel::chooseTarget(const QString& language) {
    chooseLanguage(language, QStringLiteral("target"));
}

void DesktopSubtitlePanel::chooseSource(const QString& language) {
    chooseLanguage(language, QStringLiteral("source"));
}

// Any side other than "source" counts as the target. With target "en", choosing "en" again returns
// early with no report and no callback; choosing "de" reports language_change with "target",
// stores it, then calls onLanguageChanged.
void DesktopSubtitlePanel::chooseLanguage(const QString& language, const QString& side) {
    AppSettings* store = settings();
    if (!store)
        return;
    const bool source = side == QLatin1String("source");
    const QString current = source ? store->sourceLanguageFor(_inputs.languageKey) : store->targetLanguage();
    if (language == current)
        return;
    // The report and the store's change signal both run outside code that may delete this panel,
    // hence a check after each before members are used again.
    const QPointer<DesktopSubtitlePanel> self(this);
    report(QStringLiteral("language_change"), side);
    if (!self)
        return;
    if (source)
        store->setSourceLanguageFor(_inputs.languageKey, language);
    else
        store->setTargetLanguage(language);
    if (self && _inputs.onLanguageChanged)
        _inputs.onLanguageChanged();
}

void DesktopSubtitlePanel::control(const QString& name, const QString& option) {
    report(name, option.isEmpty() ? std::nullopt : std::optional<QString>(option));
}

void DesktopSubtitlePanel::close() {
    if (_inputs.onClose)
        _inputs.onClose();
}

void DesktopSubtitlePanel::pickSource() {
    if (_inputs.onPickSource)
        _inputs.onPickSource();
}

// ---- View

namespace {

// The save dialog's own controls (Qt Quick's file dialog, which the export's
// dialog opens) are loaded the first time a dialog opens, on the UI thread,
// which then stalls while the export waits on it. They are loaded here in
// the background ahead of need; the loaded type stays in the engine while
// `owner` holds the component, and the dialog then finds it ready.
void preloadSaveDialog(QQmlEngine& engine, QObject* owner) {
    static const QUrl dialog(
        QStringLiteral("qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml"));
    // The path is internal to Qt, so a build without it skips the preload quietly. It must stay
    // the same path as the qrc URL above.
    if (!QFile::exists(
            QStringLiteral(":/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml")))
        return;
    new QQmlComponent(&engine, dialog, QQmlComponent::Asynchronous, owner);
}

}  // namespace

// Takes over the panel: on success it becomes a child of the returned view, on failure it is
// deleted, so the caller must not use it after a null result. The view has no parent yet and
// belongs to the caller.
QQuickItem* makeDesktopSubtitlePanelView(QQmlEngine& engine, DesktopSubtitlePanel* panel) {
    if (!panel)
        return nullptr;
    // Set before QML sees the panel, so the engine's garbage collector leaves it alone.
    QQmlEngine::setObjectOwnership(panel, QQmlEngine::CppOwnership);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/player/DesktopSubtitlePanel.qml")));
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("panel"), QVariant::fromValue(panel)}}, engine.rootContext());
    auto* view = qobject_cast<QQuickItem*>(made);
    if (!view) {
        qWarning() << "subtitle panel: cannot build the view:" << component.errorString();
        // The view goes before the panel because its bindings may still refer to it. It can also
        // be null here, or an object that is not an item.
        delete made;
        delete panel;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
    panel->setParent(view);
    preloadSaveDialog(engine, view);
    return view;
}

}  // namespace orvelle
