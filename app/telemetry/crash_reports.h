#pragma once
// Crash reports of earlier runs, turned into short "app_crash" events made of
// classes and numbers only (crash class, module class, report source, crashed
// version, uptime). The reports are ".ips" files in "DiagnosticReports" in the
// application-support directory, written by our own crash writer
// (crash_writer.h). Which reports were handled is kept in the preferences.
//
// Report files are written by an earlier, crashed process: they are read as
// untrusted bytes (no links followed, regular files of at most 4 MiB).

#include "app/core/base/clock.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvelle {

class PreferencesStore;

struct CrashReportFile {
    QString path;
    // The file's name.
    QString id;
    std::int64_t modifiedMs = 0;
};

struct CrashScan {
    std::vector<nlohmann::ordered_json> events;
    int skipped = 0;
};

inline constexpr qint64 kCrashReportMaxBytes = 4'194'304;

// "<application support>/DiagnosticReports"
QString crashReportDirectory();
// The running executable's file name: the last segment of its path.
QString crashExecutableName();

// One scan: the reports of `executable` that appeared since the last scan.
// The file work runs on a worker thread; the preferences are read before it
// and written last, on the caller's thread.
QCoro::Task<CrashScan> collectCrashReports(PreferencesStore& preferences, QString executable,
                                           Clock& clock = Clock::system(), QString directory = {});

// The regular files "<executable>-….ips" of `directory` (no links, at most
// 4 MiB) modified after `earliestMs`, oldest first. Blocking.
std::vector<CrashReportFile> crashReportFiles(const QString& directory, const QString& executable,
                                              std::int64_t earliestMs);

// The bytes of one report; none for a link, a file that is not regular or is
// larger than 4 MiB, or one that cannot be read. Blocking.
std::optional<QByteArray> readCrashReport(const QString& path);

// The event properties of one report of `executable`, or none.
std::optional<nlohmann::ordered_json> parseIps(const QString& text, const QString& executable);
std::optional<nlohmann::ordered_json> parseIpsUtf8(const QByteArray& utf8, const QString& executable);

// "mpv", "toolkit", "app", "runner", "system" or "other".
QString crashModule(const QString& name, const QString& executable, const QString& path = {});
// "access_violation", "abort", "illegal_instruction", "breakpoint" or "other".
QString crashClass(const QString& type, const QString& signal);
// A report time in milliseconds since the epoch, or none.
std::optional<std::int64_t> crashReportTime(const QString& text);

}  // namespace orvelle
