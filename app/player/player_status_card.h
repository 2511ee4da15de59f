#pragma once
// The status card at the top of the side panel, before a session can run:
// what it shows for the screen's facts (StatusCardContent) and what its
// button asks for. StatusCard.qml draws it.

#include "app/player/player_status.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class PlayerStatusCard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY changed)
    Q_PROPERTY(QString signingInText READ signingInText NOTIFY changed)
    Q_PROPERTY(bool buttonBelowAlways READ buttonBelowAlways NOTIFY changed)
    Q_PROPERTY(bool demoCredit READ demoCredit NOTIFY changed)
    // The demo clip's credit: the film and its holder; its site and licence.
    Q_PROPERTY(QString creditTitle READ creditTitle NOTIFY changed)
    Q_PROPERTY(QString creditSource READ creditSource NOTIFY changed)

public:
    explicit PlayerStatusCard(QObject* parent = nullptr);

    void setFacts(const StatusCardFacts& facts);
    void setCredit(QString title, QString source);
    const StatusCardContent& content() const { return _content; }

    QString icon() const { return _content.icon; }
    QString text() const { return _content.text; }
    bool busy() const { return _content.busy; }
    bool error() const { return _content.error; }
    QString buttonLabel() const { return _content.buttonLabel; }
    bool signingIn() const { return _content.signingIn; }
    QString signingInText() const;
    bool buttonBelowAlways() const { return _content.buttonBelowAlways; }
    bool demoCredit() const { return _content.demoCredit && !_creditTitle.isEmpty(); }
    QString creditTitle() const { return _creditTitle; }
    QString creditSource() const { return _creditSource; }

    // Widths of the laid-out status text and button label, and the card's.
    Q_INVOKABLE bool fitsBeside(double textWidth, double labelWidth, double maxWidth) const;
    // The card's button was pressed.
    Q_INVOKABLE void press();

signals:
    void changed();
    void buttonPressed(orvelle::CardButton button);

private:
    StatusCardContent _content;
    QString _creditTitle;
    QString _creditSource;
};

}  // namespace orvelle
