#pragma once
// Generated media for tests that need real speech: espeak-ng says a
// sentence, ffmpeg loops it under a synthetic picture into an H.264/AAC file.
// And videos with text tracks: a tone (or no audio) and subtitle files muxed
// in as tracks.

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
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

// Three cues as an SRT file: one inside the first 30 s window, one across
// its end at 30 s, one inside the second.
inline const QByteArray kTrackSrt =
    "1\n00:00:01,000 --> 00:00:03,000\nHello from the track\n\n"
    "2\n00:00:29,000 --> 00:00:31,000\nAcross the boundary\n\n"
    "3\n00:00:40,000 --> 00:00:42,000\nSecond window line\n";

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Writes `path` (Matroska for ".mkv", else MP4): `seconds` of a flat
// picture, a 440 Hz tone unless `audio` is false, and one text track per
// subtitle file given, with `languages` in order.
inline bool makeTrackVideo(const QString& path, int seconds, bool audio, const QStringList& subtitles = {},
                           const QStringList& languages = {},
                           const QString& picture = QStringLiteral("color=c=blue:s=160x90:r=5")) {
    QStringList args{"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                     "-i", picture + QStringLiteral(":d=%1").arg(seconds)};
    if (audio)
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds);
    for (const QString& s : subtitles)
        args << "-i" << s;
    args << "-map" << "0:v";
    if (audio)
        args << "-map" << "1:a";
    const int first = audio ? 2 : 1;
    for (int i = 0; i < subtitles.size(); ++i)
        args << "-map" << QString::number(first + i);
    for (int i = 0; i < languages.size(); ++i)
        args << QStringLiteral("-metadata:s:s:%1").arg(i) << QStringLiteral("language=") + languages[i];
    args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-pix_fmt" << "yuv420p";
    if (audio)
        args << "-c:a" << "aac";
    if (!subtitles.isEmpty())
        args << "-c:s" << (path.endsWith(QLatin1String(".mkv")) ? "srt" : "mov_text");
    args << "-t" << QString::number(seconds) << path;
    return runTool(QStringLiteral("ffmpeg"), args);
}

// Writes an MP4 for streaming tests: `seconds` of `picture` (an ffmpeg lavfi
// source, drawn at 320x240 and 25 fps, a key frame every second) with a
// 440 Hz tone; the index goes to the front unless `indexAtFront` is false.
inline bool makeStreamClip(const QString& path, int seconds, const QString& picture, bool indexAtFront = true) {
    const QString source = picture + (picture.contains(QLatin1Char('=')) ? QStringLiteral(":") : QStringLiteral("=")) +
                           QStringLiteral("s=320x240:d=%1:r=25").arg(seconds);
    QStringList args{"-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-f", "lavfi", "-i",
                     QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), "-c:v", "libx264",
                     "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"};
    if (indexAtFront)
        args << "-movflags" << "+faststart";
    args << path;
    return runTool(QStringLiteral("ffmpeg"), args);
}

// Overwrites the first `marker` in the file at `path` with as many 0xFF
// bytes: a cue text that is no longer UTF-8, in a file that still plays.
inline bool spoilText(const QString& path, const QByteArray& marker) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf(marker);
    if (at < 0)
        return false;
    bytes.replace(at, marker.size(), QByteArray(marker.size(), '\xff'));
    return f.seek(0) && f.write(bytes) == bytes.size();
}

}  // namespace orvelle::test
