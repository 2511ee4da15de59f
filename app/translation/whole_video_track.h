#pragma once
// The subtitle track that a whole-video run translates instead of the audio:
// what the run needs of it and nothing more. The track material of the
// caption sources takes its place once the player hands such tracks in.

#include "ov_protocol/cue.h"
#include "ov_protocol/window_grid.h"

#include <QString>

#include <vector>

namespace orvelle {

struct WholeVideoTrack {
    // Names the track's content; part of the offline caption key.
    QString id;
    // "lp" for a file's own tracks and sidecar files, "web" for web tracks.
    QString sourceHost = QStringLiteral("lp");
    std::vector<Cue> cues;

    // The cues whose times overlap the window.
    std::vector<Cue> window(const WindowRange& range) const {
        std::vector<Cue> out;
        for (const Cue& cue : cues)
            if (cue.end > double(range.rangeStart) && cue.start < range.rangeEnd)
                out.push_back(cue);
        return out;
    }
};

}  // namespace orvelle
