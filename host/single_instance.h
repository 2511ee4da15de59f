#pragma once
// One running program per user: the first start listens on a socket in the
// user's runtime directory; a later start hands its files to it there and
// ends. A socket left by a program that crashed is replaced; a short lock
// beside it keeps two starts at the same moment from both listening.
//
// The socket is served on a thread of its own, so a later start is answered
// at once even while the running program is still loading App; what it
// handed over reaches `received` on the thread of this object.

#include "host/hand_off.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <chrono>

namespace orvelle {

class InstanceListener;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        // This start is the running program and now listens.
        Running,
        // The running program took this start's files.
        HandedOff,
        // A program is running but did not take the files in time.
        Refused,
        // No safe place for the socket, or listening failed: this start runs on its own.
        Alone,
    };

    // `directory` holds the socket and the lock (empty: there is none).
    explicit SingleInstance(QString directory, QObject* parent = nullptr);
    // Stops listening; the socket goes.
    ~SingleInstance() override;

    // The user's runtime directory when it is private to the user, else empty.
    static QString defaultDirectory();

    // Becomes the running program or hands `handOff` to the one running,
    // blocking at most about `patience`.
    Role claim(const HandOff& handOff, std::chrono::milliseconds patience = std::chrono::milliseconds(1500));
    // Why the last claim handed nothing over or runs alone.
    QString problem() const { return _problem; }
    QString socketPath() const;

signals:
    // A later start's files (possibly none: it only asks for the window).
    void received(const orvelle::HandOff& handOff);

private:
    enum class Delivery { Delivered, NobodyListens, NotTaken };
    Delivery deliver(const QByteArray& message, std::chrono::milliseconds patience);

    QString _directory;
    QString _problem;
    QThread _thread;
    InstanceListener* _listener = nullptr;  // lives on `_thread`
};

}  // namespace orvelle
