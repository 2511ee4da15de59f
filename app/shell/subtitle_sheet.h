#pragma once
// The subtitle sheet: the desktop subtitle panel in a sheet that slides in
// from the right edge of the window over the playing video, which the player
// shows in full screen (the T key and the menu open it; T closes it again
// while it has the focus). Besides the panel it reports what the user does in
// it to telemetry and to the player's UI-friction session, and it turns the
// panel's close into closing the sheet.
//
// The returned task completes once the sheet has closed, however that
// happened (the close button, T, Escape, a press beside it, or the view it was
// shown over going away), and the friction session has heard of it: one
// "opened" and one "closed" per sheet.

#include "app/telemetry/analytics.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcorotask.h>

#include <functional>
#include <optional>

class QQuickItem;

namespace orvelle {

class ScreenServices;
class TranslationSession;
class UiFriction;

// The sheet's frame (SubtitleSheet.qml): 360 wide, the window's height,
// the left corners rounded, the high container colour at 96 % opacity.
class SubtitleSheetFrame : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double width READ width CONSTANT)
    Q_PROPERTY(double radius READ radius CONSTANT)
    Q_PROPERTY(double surfaceOpacity READ surfaceOpacity CONSTANT)

public:
    explicit SubtitleSheetFrame(QObject* parent = nullptr) : QObject(parent) {}
    static double width() { return 360; }
    static double radius() { return 16; }
    static double surfaceOpacity() { return 0.96; }
};

// The optional getters of the panel.
struct SubtitleSheetOptions {
    // Whether a start is possible now; empty counts as yes.
    std::function<bool()> canTurnOn;
    // A notice while translating.
    std::function<std::optional<QString>()> status;
};

// A control reporter as the sheet builds it: a caption setting adds its
// level or choice; the use goes to telemetry (with the current attempt) and
// then to the friction session.
using SubtitleControlReporter = std::function<void(const QString& action, const std::optional<QString>& value)>;
SubtitleControlReporter subtitleSheetControls(ScreenServices& services,
                                              std::function<std::optional<ControlAttempt>()> attempt,
                                              UiFriction* friction);

QCoro::Task<> showSubtitleSheet(QQuickItem* context, ScreenServices& services,
                                std::function<std::optional<ControlAttempt>()> attempt,
                                std::function<std::optional<QString>()> detectedLanguage,
                                std::function<TranslationSession*()> session, QString exportSource,
                                std::function<QString()> title, UiFriction* friction,
                                std::function<bool()> running, QString languageKey,
                                std::function<std::optional<QString>()> offsetKey,
                                std::function<void()> onLanguagesChanged, std::function<void()> pickSource,
                                std::function<void()> stop,
                                std::function<QCoro::Task<std::optional<QString>>()> start, QObject* changes,
                                std::function<std::optional<QString>()> sourceLabel,
                                SubtitleSheetOptions options = {});

}  // namespace orvelle
