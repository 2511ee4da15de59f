#pragma once
// Whole-file JSON storage for the stores: an atomic save, a careful read that
// keeps an unusable file from being overwritten, and the stores' clock.

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace orvelle {

// Replaces `target` with `text` as a whole: writes "<target>.tmp", flushes it
// to the disk and renames it over the target. Returns false after a
// file-system failure, leaving the old target as it was.
bool saveJsonFile(const QString& target, const QString& text);

// What a store found in its file.
struct StoreFileRead {
    enum class State {
        missing,   // no file: a new, empty store
        ok,        // `json` holds the decoded text
        unusable,  // the file exists but cannot be read or is not JSON
    };
    State state = State::missing;
    nlohmann::ordered_json json;
    QString problem;  // why it is unusable, for the debug output
};
// With `maxBytes` above zero, a longer file is unusable and is not read whole.
StoreFileRead readStoreFile(const QString& path, qint64 maxBytes = 0);

// Keeps a store file that the store could not use from being replaced by its
// next save: moves it to "<path>.corrupt" (or "<path>.corrupt-2", ... when
// that exists). Returns false when the file is still in place.
bool setAsideStoreFile(const QString& path);
// As above, but leaves the original in place: for a file that was read with
// some of its entries skipped, so the skipped entries are not lost for good.
bool copyAsideStoreFile(const QString& path);

// A JSON number truncated toward zero to an integer; nothing for another JSON
// type or a number outside the 64-bit range.
std::optional<qint64> jsonTruncatedInteger(const nlohmann::ordered_json& value);

// The stores' clock: the current time in microseconds since the epoch, but
// never the same or an earlier value twice within a run, so that two things
// stamped in one run never tie.
qint64 orderedNow();
// The same rule over a given reading (microseconds since the epoch);
// `orderedNow` passes the system clock.
qint64 orderedAfter(qint64 readingUs);

}  // namespace orvelle
