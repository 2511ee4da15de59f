#pragma once
// What a later start of the program hands to the one already running: the
// files it was asked to open and the arguments it refused, as one framed
// message on the instance socket.
//
// A message is "OVH1", the payload's length as four bytes (big-endian), then
// the payload: one record per entry, a tag byte ('f' a file to open, 'm' a
// missing file, 'd' a folder, 'a' an address), the UTF-8 text and a NUL.
// Paths are absolute; an address is any text.

#include "host/launch_arguments.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaType>
#include <QStringList>

#include <optional>

namespace orvelle {

struct HandOff {
    QStringList files;
    QList<RefusedArgument> refused;

    bool operator==(const HandOff&) const = default;
};

// The largest message either side accepts.
inline constexpr qsizetype kHandOffMaxBytes = 1 << 20;

QByteArray encodeHandOff(const HandOff& handOff);

enum class HandOffFrame { Incomplete, Complete, Invalid };
// Whether `received` (the bytes so far) holds a whole message; `size` gets
// its length when it does. Invalid: a wrong start or a length over the cap.
HandOffFrame handOffFrame(QByteArrayView received, qsizetype* size = nullptr);

// A whole message, exactly; nothing for anything else (a wrong frame, an
// unknown tag, text that is not UTF-8, an empty entry, a relative path, a
// payload that does not end its last record).
std::optional<HandOff> decodeHandOff(QByteArrayView message);

}  // namespace orvelle

// Handed from the socket's thread to the window's.
Q_DECLARE_METATYPE(orvelle::HandOff)
