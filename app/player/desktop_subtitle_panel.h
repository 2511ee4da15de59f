#pragma once
// The desktop subtitle panel: the caption inspector with the behaviour behind
// it. It turns translation on and off from the inspector's switch (busy while
// a start is pending, a notice when a start did not begin), stores the user's
// source and target language choices, and assembles the inspector's inputs
// from the services, the settings store and the host's functions. The player
// docks it beside the video; the subtitle sheet shows it in full screen.
// DesktopSubtitlePanel.qml is its view.
//
// The panel is rebuilt (its `changed` signal) whenever the settings store,
// the client configuration (new caption presets) or the host's `refresh`
// notifies.
//
// A start runs on after the panel has gone: what it does afterwards touches
// only what outlives the panel (the services' error reporter), never the
// panel itself.

#include "app/core/base/request_counter.h"
#include "app/core/base/task_scope.h"
#include "app/player/subtitle_export_controls.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcorotask.h>

#include <functional>
#include <optional>

class QQmlEngine;

namespace orvelle {

class AppSettings;
class ScreenServices;
class TranslationSession;

class DesktopSubtitlePanel : public QObject {
    Q_OBJECT
    // DesktopSubtitlePanel.qml is the view of the same name.
    QML_NAMED_ELEMENT(DesktopSubtitlePanelState)
    QML_UNCREATABLE("Made by the host that shows the panel")

    // ---- The inspector's inputs
    Q_PROPERTY(QObject* settings READ settingsObject CONSTANT)
    Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
    Q_PROPERTY(QString targetLanguage READ targetLanguage NOTIFY changed)
    Q_PROPERTY(QString sourceLanguage READ sourceLanguage NOTIFY changed)
    // Text or null for nothing.
    Q_PROPERTY(QVariant detectedLanguage READ detectedLanguageValue NOTIFY changed)
    Q_PROPERTY(QVariant sourceLabel READ sourceLabelValue NOTIFY changed)
    Q_PROPERTY(QVariant offsetKey READ offsetKeyValue NOTIFY changed)
    Q_PROPERTY(QVariant message READ messageValue NOTIFY changed)
    Q_PROPERTY(bool captionsOn READ captionsOn NOTIFY changed)
    Q_PROPERTY(bool canToggle READ canToggle NOTIFY changed)
    Q_PROPERTY(bool canPickSource READ canPickSource CONSTANT)
    // The host's status line while it is shown (not while busy or with a notice); null otherwise.
    Q_PROPERTY(QQuickItem* statusLine READ shownStatusLine NOTIFY changed)
    Q_PROPERTY(QList<QQuickItem*> cards READ cards CONSTANT)
    Q_PROPERTY(SubtitleExportControls* exportControls READ exportControls CONSTANT)

    // ---- State
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    // The host's functions and values.
    struct Inputs {
        ScreenServices* services = nullptr;
        // The media key of this media's remembered source language.
        QString languageKey;
        // After a language choice was stored.
        std::function<void()> onLanguageChanged;
        std::function<void()> onStop;
        std::function<void()> onClose;
        std::function<bool()> isTranslating;
        // Starts translating; a text that comes back is a notice shown instead of the status line.
        std::function<QCoro::Task<std::optional<QString>>()> onStart;
        // Whether a start is possible now; empty counts as yes.
        std::function<bool()> canTurnOn;
        // A notice while translating; empty for none.
        std::function<std::optional<QString>()> status;
        std::function<std::optional<QString>()> sourceLabel;
        std::function<std::optional<QString>()> detectedLanguage;
        std::function<std::optional<QString>()> offsetKey;
        // Any object with a `changed()` signal: the host's signal to rebuild.
        QPointer<QObject> refresh;
        std::function<void()> onPickSource;
        // A control use: its name and option.
        std::function<void(const QString& name, const std::optional<QString>& option)> onControl;
        // For the export controls: the session, and its attempt report that
        // tags the export's control event.
        std::function<TranslationSession*()> session;
        std::function<std::optional<ControlAttempt>()> attempt;
        QString exportSource;
        std::function<QString()> title;
        std::function<QString()> folder;
        QPointer<RequestCounter> exportRequest;
        // Each change asks the panel to flip the translation.
        QPointer<RequestCounter> toggleRequest;
        // Extra views for the end of the inspector's body.
        QList<QQuickItem*> cards;
        QPointer<QQuickItem> statusLine;
        // The export controls' HTTP client and save dialog (tests); the platform's when empty.
        std::function<std::unique_ptr<HttpClient>()> exportHttpClient;
        SaveFilePicker exportPicker;
    };

    explicit DesktopSubtitlePanel(Inputs inputs, QObject* parent = nullptr);
    ~DesktopSubtitlePanel() override;

    // Inputs
    QObject* settingsObject() const;
    QVariantList presets() const;
    QString targetLanguage() const;
    QString sourceLanguage() const;
    std::optional<QString> detectedLanguage() const { return call(_inputs.detectedLanguage); }
    std::optional<QString> sourceLabel() const { return call(_inputs.sourceLabel); }
    std::optional<QString> offsetKey() const { return call(_inputs.offsetKey); }
    QVariant detectedLanguageValue() const { return value(detectedLanguage()); }
    QVariant sourceLabelValue() const { return value(sourceLabel()); }
    QVariant offsetKeyValue() const { return value(offsetKey()); }
    // The notice, else the busy message, else the host's status while translating.
    std::optional<QString> message() const;
    QVariant messageValue() const { return value(message()); }
    bool captionsOn() const;
    // Whether the switch takes flips now (the inspector's `onToggle`).
    bool canToggle() const;
    bool canPickSource() const { return bool(_inputs.onPickSource); }
    QQuickItem* shownStatusLine() const;
    QList<QQuickItem*> cards() const { return _inputs.cards; }
    SubtitleExportControls* exportControls() const { return _exportControls; }

    // State
    bool busy() const { return _busy; }
    std::optional<QString> notice() const { return _notice; }

    // The request counter that flips the translation; the subscription moves
    // from the previous one (none: no requests).
    void setToggleRequest(RequestCounter* counter);
    RequestCounter* toggleRequest() const { return _inputs.toggleRequest; }
    // The export controls' request counter.
    void setExportRequest(RequestCounter* counter);

    // ---- Uses, from the view
    // The switch was flipped to `on`.
    Q_INVOKABLE void toggle(bool on);
    Q_INVOKABLE void chooseTarget(const QString& language);
    Q_INVOKABLE void chooseSource(const QString& language);
    // A control report of the inspector; an empty option is none.
    Q_INVOKABLE void control(const QString& name, const QString& option);
    Q_INVOKABLE void close();
    Q_INVOKABLE void pickSource();

    // The switch's handler; completes once the start (if any) has ended.
    QCoro::Task<> _toggle(bool on);
    // `_toggle` with the opposite of what the host reports.
    void _onToggleRequest();
    // The language choice of `side` ("source" or "target").
    void chooseLanguage(const QString& language, const QString& side);
public slots:
    // Everything is read anew.
    void rebuild();

signals:
    void changed();

private:
    static std::optional<QString> call(const std::function<std::optional<QString>()>& f) {
        return f ? f() : std::nullopt;
    }
    static QVariant value(const std::optional<QString>& text) { return text ? QVariant(*text) : QVariant(); }
    AppSettings* settings() const;
    bool translating() const { return _inputs.isTranslating && _inputs.isTranslating(); }
    bool turnOnAllowed() const { return !_inputs.canTurnOn || _inputs.canTurnOn(); }
    void report(const QString& name, const std::optional<QString>& option);

    Inputs _inputs;
    bool _busy = false;
    std::optional<QString> _notice;
    QPointer<SubtitleExportControls> _exportControls;
    QMetaObject::Connection _toggleConnection;
    // A start under way belongs to the player and may end after the panel.
    TaskScope _tasks{QStringLiteral("subtitle panel")};

public:
    TaskScope& tasks() { return _tasks; }
};

// The panel's view (DesktopSubtitlePanel.qml) showing `panel`, made in
// `engine`; the view takes the panel over. nullptr when it cannot be built
// (the error is logged; the panel is deleted).
QQuickItem* makeDesktopSubtitlePanelView(QQmlEngine& engine, DesktopSubtitlePanel* panel);

}  // namespace orvelle
