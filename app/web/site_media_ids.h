#pragma once
// Media ids of their own for two video sites, made from the site's
// identifiers instead of the stream's bytes: bilibili (a BV video id and the
// cid of one part) and X (a numeric video id). An id is given only when the
// stream or file is proven to be that very video: its address follows the
// site's media address scheme for that id, and its length agrees with what
// the page declares or the player reports.
//
// The proof document comes from the page and is outside input: only the
// listed fields are read, and a field of the wrong type gives false or
// nothing, never an exception. Playlist fetches stay on the gateway: an
// address is fetched only when it is a gateway address of the same X video.

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

// The public host of X's video files.
inline constexpr const char* kXVideoMediaHost = "video.twimg.com";
// The bilibili site's registrable domain.
inline constexpr const char* kBilibiliDomain = "bilibili.com";

// The X video id (1 to 24 digits) of an X video file address: https, exactly
// the media host, no user information, no explicit port, and a path under
// "/ext_tw_video/<id>/" or "/amplify_video/<id>/".
std::optional<QString> xMediaIdOf(const QUrl& url);

QString xAudioMediaId(const QString& videoId);
QString bilibiliAudioMediaId(const QString& videoId, qint64 cid);

// Whether the proof lists a video file of `videoId` whose declared seconds
// lie within `toleranceSeconds` of the video's duration.
bool xFileProven(const nlohmann::ordered_json& proof, const QString& videoId, double videoSeconds,
                 double toleranceSeconds);

// The text of a playlist; may throw.
using PlaylistTextFetch = std::function<QCoro::Task<QString>(QUrl url)>;

// Whether the HLS stream behind `gatewayUrl` carries X video `videoId`: every
// playlist and every address it references belongs to the same video behind
// the gateway, and the media playlists are ended, unencrypted and as long as
// the video. A master playlist may carry one audio track and 1 to 12
// playlists, which are checked two at a time. `onChosen` learns the playlist
// a master leads to before the check, `onProven` the proven one after it.
// Fails with the fetch's error.
QCoro::Task<bool> xHlsProven(QUrl gatewayUrl, std::function<void(const QUrl&)> onChosen,
                             std::function<void(const QUrl&)> onProven, PlaylistTextFetch fetch, QString videoId,
                             double videoSeconds, double toleranceSeconds);

// True when a master playlist declares more than one audio track: two
// renditions in one group, or renditions of more than one language.
bool hlsDeclaresSeveralTracks(const QString& masterText);

// The id of a bilibili part's file: the page names the video and part, the
// proof declares the part's cid and length, the file's address follows the
// site's scheme for that cid, and the length agrees with the video.
std::optional<QString> bilibiliFileMediaId(const QUrl& fileUrl, const QUrl& pageUrl,
                                           const nlohmann::ordered_json& proof, double videoSeconds,
                                           double toleranceSeconds);

namespace site_detail {

// The first 24 hex digits of the SHA-256 of the key's UTF-8 bytes.
QString _mediaId(const QString& key);

// a finite and above 0, b above 0, and |a - b| <= tolerance.
bool _within(double a, double b, double tolerance);

// Every address a playlist references: its reference lines and the first
// URI attribute of each tag line, resolved against the playlist's address.
QList<QUrl> _referenced(const QString& text, const QUrl& playlistUrl);

struct BilibiliPage {
    QString videoId;
    qint64 part = 1;
    bool operator==(const BilibiliPage&) const = default;
};
// The video and part of a bilibili video page; the part "p" is 1 to 99,999.
std::optional<BilibiliPage> _bilibiliPage(const QUrl& pageUrl);

struct DeclaredPart {
    qint64 cid = 0;
    double seconds = 0;
    bool operator==(const DeclaredPart&) const = default;
};
// The cid and seconds that the proof declares for the page's part.
std::optional<DeclaredPart> _declaredPart(const nlohmann::ordered_json& proof, const BilibiliPage& page);

}  // namespace site_detail

}  // namespace orvelle
