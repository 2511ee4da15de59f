#pragma once
// Generated media for tests that need real speech: espeak-ng says a
// sentence, ffmpeg loops it under a synthetic picture into an H.264/AAC file.

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace orvelle::test {

// Runs a tool to its end; false (with its error output logged) unless it
// exits normally with status 0.
inline bool runTool(const QString& program, const QStringList& args, int timeoutMs = 180'000) {
    QProcess p;
    p.start(program, args);
    const bool ok = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << program << "failed:" << args.join(QLatin1Char(' ')) << p.readAllStandardError();
    return ok;
}

inline bool haveSpeechTools() {
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty();
}

// Writes `video`: `sentence` spoken over and over for `seconds`, mono AAC,
// under `picture` (an ffmpeg lavfi source). The speech is kept next to it.
inline bool makeSpokenVideo(const QString& video, const QString& sentence, int seconds,
                            const QString& picture = QStringLiteral("testsrc=size=64x64:rate=5")) {
    const QString speech = QFileInfo(video).dir().filePath(QStringLiteral("speech.wav"));
    if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), speech, sentence}))
        return false;
    return runTool(QStringLiteral("ffmpeg"),
                   {"-hide_banner", "-v", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i", speech, "-f", "lavfi",
                    "-i", picture, "-map", "1:v", "-map", "0:a", "-t", QString::number(seconds), "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", video});
}

}  // namespace orvelle::test
