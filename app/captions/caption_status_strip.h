#pragma once
// The state of the status strip above the caption: which status it shows,
// whether it has faded out, and the strip's text size and colour.
//
// The status is the player's CaptionStatus record (app/core/i18n/ui_text.h):
// its text, its error flag, and `noCaptions`, set on the statuses that may
// fade by themselves (the stretch is known to have nothing to show). Such a
// status fades 3 s after it arrived unless another status arrived meanwhile;
// handing in an equal status again (equal in all three fields) changes
// nothing, and one that differs only in the fade flag counts as new. The
// fade delay runs on the clock with the strip as its context, so a strip that
// goes away takes its pending fade with it.

#include "app/core/i18n/ui_text.h"
#include "app/core/base/clock.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

class CaptionStatusStrip : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the caption overlay's model")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool isError READ isError NOTIFY changed)
    Q_PROPERTY(bool hidden READ hidden NOTIFY changed)
    Q_PROPERTY(double fontPixels READ fontPixels NOTIFY changed)
    Q_PROPERTY(QColor textColor READ textColor NOTIFY changed)

public:
    // How long a fading status stays before it fades.
    static constexpr std::chrono::milliseconds kAutoHideDelay{3000};

    explicit CaptionStatusStrip(QObject* parent = nullptr);

    void setClock(Clock& clock) { _clock = &clock; }

    // The status to show; none removes the strip (and forgets its state).
    void setStatus(const std::optional<CaptionStatus>& status);
    const std::optional<CaptionStatus>& status() const { return _status; }
    // The caption's font size in logical pixels; the strip's text follows it.
    void setCaptionPixels(double pixels);

    bool shown() const { return _status.has_value(); }
    QString text() const { return _status ? _status->text : QString(); }
    bool isError() const { return _status && _status->error; }
    // The strip has faded out.
    bool hidden() const { return _hidden; }
    // 0.55 x the caption's font size, kept within 13..18.
    double fontPixels() const;
    // Pink for an error, amber for anything else.
    QColor textColor() const;

    // The strip's text size for a caption `captionPixels` high.
    static double fontPixelsFor(double captionPixels);

signals:
    void changed();

private:
    Clock* _clock;
    std::optional<CaptionStatus> _status;
    bool _hidden = false;
    quint64 _generation = 0;
    double _captionPixels = 0;
};

}  // namespace orvelle
