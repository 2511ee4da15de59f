#pragma once
// A counter that asks for something each time it moves: the player screen
// increments it once a panel it has just shown can act, and the panel acts on
// every change.

#include <QObject>

namespace orvelle {

class RequestCounter : public QObject {
    Q_OBJECT
    Q_PROPERTY(int value READ value NOTIFY valueChanged)
public:
    explicit RequestCounter(QObject* parent = nullptr) : QObject(parent) {}

    int value() const { return _value; }
    Q_INVOKABLE void increment() {
        ++_value;
        emit valueChanged();
    }

signals:
    void valueChanged();

private:
    int _value = 0;
};

}  // namespace orvelle
