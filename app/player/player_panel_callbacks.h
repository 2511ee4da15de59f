#pragma once
// What the caption panel reads from and does to its player, in either host:
// docked beside the video or in the full-screen subtitle sheet. Every getter
// reads the player's state when it is called, so a panel left open across a
// start, a stop or a source change always shows the current one.

#include "app/telemetry/analytics.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

class TranslationSession;
class UiFriction;

// Tells a panel to read the player again: the source or the translation changed.
class PanelChanges : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed();
};

struct PlayerPanelCallbacks {
    // The current translation attempt, which tags the panel's control reports.
    std::function<std::optional<ControlAttempt>()> attempt;
    std::function<QString()> title;
    // The folder of the playing file, where an export is saved first; empty without one.
    std::function<QString()> folder;
    std::function<TranslationSession*()> session;
    std::function<std::optional<QString>()> mediaId;
    // The running session's source language, else the one translated from.
    std::function<std::optional<QString>()> sourceLanguage;
    std::function<bool()> translating;
    // A user start; answers a notice when no translation came of it.
    std::function<QCoro::Task<std::optional<QString>>()> turnOn;
    std::function<void()> turnOff;
    std::function<bool()> canTurnOn;
    // The panel changed the source or the target language.
    std::function<void()> languagesChanged;
    std::function<void()> chooseSource;
    std::function<std::optional<QString>()> sourceLabel;
    std::function<int()> sourceRevision;
    // Notifies `changed()` whenever the source label or the translation may have changed.
    QPointer<PanelChanges> sourceChanges;
    QString languageKey;
    QString exportSource;
    UiFriction* friction = nullptr;
};

}  // namespace orvelle
