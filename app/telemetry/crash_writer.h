#pragma once
// Our stand-in for the system's crash reporter. Installed first at start-up,
// it catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// signal stack, writes one minimal ".ips" report into the report directory
// (the form the crash scan reads) and re-raises the signal with its default
// action. The handler only uses async-signal-safe calls: the directory is
// opened, and every field but the time and the frames formatted, beforehand.

#include <QString>

namespace orvelle {

// Installs the handlers once; later calls do nothing and answer the first
// answer. False when the directory cannot be made or opened.
bool installCrashWriter(const QString& directory, const QString& executable, const QString& version);
// Reads the loaded code images again, so that frames in libraries loaded
// since (libmpv's plugins, the toolkit's) are placed.
void refreshCrashWriterImages();

}  // namespace orvelle
