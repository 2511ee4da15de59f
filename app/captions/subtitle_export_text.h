#pragma once
// The text side of a subtitle export: moving every time stamp of a
// downloaded SRT or WebVTT file by the user's caption offset, the suggested
// file name, and the error code of a refused export request. All of them
// read bytes that come from the service or from file names, and none of
// them touches the network or the disk.

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace orvelle {

// A failed export with one snake_case code: the service's own codes, and
// "network" (an error answer that names no code) and "format_invalid" (time
// stamps that cannot be shifted) of ours.
class SubtitleExportError : public std::runtime_error {
public:
    explicit SubtitleExportError(QString code)
        : std::runtime_error(code.toStdString()), _code(std::move(code)) {}
    const QString& code() const { return _code; }

private:
    QString _code;
};

// Moves every cue of an SRT or WebVTT text by `offsetSeconds` (rounded to
// whole milliseconds, halves away from zero). An offset of 0 gives the text
// back untouched; otherwise the result has LF line ends, blank-line separated
// blocks and one final LF. Cues that would end at or before 0 are dropped,
// starts before 0 become 0, SRT cue numbers run from 1 again. Throws
// SubtitleExportError "format_invalid" when a timing line does not hold
// exactly two time stamps or a stamp is too large to count in milliseconds,
// and std::invalid_argument for an offset that is not a finite number of at
// most 10^12 seconds.
QString shiftSubtitleTimes(const QString& text, double offsetSeconds);

// The suggested name of an exported file: the title made safe for file
// systems (cut to 50 code points, "Orvelle" when nothing is left, a reserved
// device name prefixed with "Orvelle-"), the language tag, and "srt" or "vtt".
QString subtitleExportFilename(const QString& title, const QString& languageTag, const QString& format);

// The code of a refused export: the text under "error" of a JSON object body
// (read in the charset that the content type names), else "network".
QString subtitleExportErrorCode(const QByteArray& body, const QByteArray& contentType);

}  // namespace orvelle
