#pragma once
// SRT and WebVTT text, embedded cue texts and track language tags.
//
// The reader is strict: a text it cannot read in full is refused whole with
// a FormatError whose message is a snake_case word, so a partly understood
// file never reaches translation:
//   "track_budget"          the file is over 2 MiB, or more than 20,000 cues were kept
//   "segmented_vtt"         the WebVTT header carries "X-TIMESTAMP-MAP=" (an HLS segment)
//   "subtitle_cue_invalid"  a block that cannot be read
//   "track_empty"           no cue at all
// File reads fail further with FormatError "invalid_utf8" for bytes that are
// not UTF-8, and with SubtitleFileError for what the file system refuses
// (also a path that is not a regular file: a FIFO or a device would block).
//
// Texts are measured in UTF-16 code units. White space is the set of
// subtitle formats on the web (tab, LF, VT, FF, CR, space, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF); trimming
// removes that set and U+0085.

#include "app/captions/tracks/timed_text.h"

#include <QString>

#include <qcorotask.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvelle {

// The largest subtitle file that is read, in bytes.
inline constexpr std::int64_t kSubtitleFileMaxBytes = 2'097'152;
// The most cues a file may keep.
inline constexpr std::size_t kSubtitleMaxCues = 20'000;
// The longest cleaned embedded cue text, in UTF-16 code units.
inline constexpr qsizetype kCueTextMaxLength = 2'000;

// What the file system refused: the path cannot be opened or read, or it is
// not a regular file.
class SubtitleFileError : public std::runtime_error {
public:
    SubtitleFileError(const QString& path, const QString& reason);
    const QString& path() const { return _path; }
    const QString& reason() const { return _reason; }

private:
    QString _path;
    QString _reason;
};

// The cues of an SRT or WebVTT text in file order, each with one line of
// clean text. Throws FormatError (see above).
std::vector<TimedText> parseSubtitleFile(const QString& text);

// The cues of the subtitle file at `path`, read on the calling thread: at
// most 2 MiB + 1 byte in one read, decoded as strict UTF-8 (a leading byte
// order mark is kept for the parser to remove), then parsed. Without
// `followLinks`, a symbolic link in place of the file is refused.
std::vector<TimedText> readSubtitleFileNow(const QString& path, bool followLinks = true);
// The same on a worker thread, so the UI never waits for the disk.
QCoro::Task<std::vector<TimedText>> readSubtitleFile(QString path, bool followLinks = true);

// An embedded track's cue text on one line: override blocks, escapes,
// karaoke time stamps and markup tags out, four entities decoded, control
// characters and white space runs made single spaces, trimmed, at most
// 2,000 code units. Possibly empty.
QString cleanCueText(const QString& text);

// A track language tag in the form used for matching and for requests:
// trimmed, lower case, "_" made "-", three-letter codes of common languages
// made their two-letter code (the rest of such a tag is dropped). None for
// none, an empty tag, "und" and anything that is not a language tag.
std::optional<QString> normalizeTrackLanguage(const std::optional<QString>& tag);

// Shared with the track material: the white space and trim sets above.
bool isSubtitleSpace(char16_t c);
QString trimSubtitleText(const QString& text);

}  // namespace orvelle
