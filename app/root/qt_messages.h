#pragma once
// App's handler of the toolkit's messages. Critical and fatal messages become
// framework errors for the error reporter and the failure-scene reporter,
// which belong to the UI thread: a message logged on another thread is handed
// over to it instead of touching them there.

#include <QtGlobal>

#include <chrono>

class QMessageLogContext;
class QString;

namespace orvelle {

// How long a thread that logs a fatal message waits for the UI thread to take
// its report before the process ends: a UI thread that is stuck must not keep
// a dying process alive.
inline constexpr std::chrono::milliseconds kFatalHandOverWait{2000};

// Installs the handler once, chained after the one installed before it.
void installQtMessageRelay();

// What the handler does with one message: the previous handler first (its
// text reaches the log at once), then the report. On the UI thread it is made
// there and then; from another thread a critical message is queued to the UI
// thread, and a fatal one is queued and waited for (at most
// kFatalHandOverWait), so that its failure scene is on disk before the
// process ends.
void relayQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace orvelle
