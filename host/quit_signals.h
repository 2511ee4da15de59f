#pragma once
// SIGTERM and SIGINT as a normal quit: the signal is taken off the signal
// handler onto the event loop, which then runs `quit` (the program closes
// its window, the same tear-down as the user closing it).

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace orvelle {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; `quit` runs on the event loop, once per signal.
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    std::function<void()> _quit;
    QSocketNotifier* _notifier = nullptr;
};

}  // namespace orvelle
