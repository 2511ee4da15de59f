#pragma once
// The current call chain as text, for error reports and diagnostics marks.

#include <QStringList>

namespace orvelle {

// One line a frame, innermost first, after skipping `skip` frames besides this
// function's own: "<demangled function> <raw frame>" where the function could
// be demangled, else the raw frame.
QStringList currentStackFrames(int skip = 0);

}  // namespace orvelle
