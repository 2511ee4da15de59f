/*
 * Captures up to 64 return addresses, lets the C library describe them, and puts the demangled
 * name in front where a frame carries one.
 */
#include "app/core/base/stack_text.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>

namespace orvelle {

QStringList currentStackFrames(int skip) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    if (!symbols)
        return {};
    QStringList lines;
    // Frame 0 is this function itself, hence the 1.
    for (int i = 1 + skip; i < n; ++i) {
        // "lib.so(mangled+0x1f) [0x...]": show the demangled function where possible.
        const QByteArray raw(symbols[i]);
        QString frame = QString::fromLocal8Bit(raw);
        const qsizetype open = raw.indexOf('(');
        const qsizetype plus = raw.indexOf('+', open);
        // A frame without a symbol, "lib.so(+0x1f)", has the plus right after the parenthesis and
        // stays raw.
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = raw.mid(open + 1, plus - open - 1);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
            if (status == 0 && demangled)
                frame = QString::fromUtf8(demangled) + QLatin1Char(' ') + frame;
            std::free(demangled);
        }
        lines << frame;
    }
    // One block holds the array and its strings, so a single free releases both.
    std::free(symbols);
    return lines;
}

}  // namespace orvelle
