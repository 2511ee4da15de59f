#pragma once
// A choice made in the caption source picker only applies to the state it
// was offered in. The guard takes a snapshot when the picker opens; a change
// of source, media id, material, signed-in session, language pair, or any
// start or stop of translation elsewhere makes the choice stale.

#include <QString>

#include <optional>

namespace orvelle {

struct SourceChoiceFacts {
    bool mounted = false;
    bool active = false;
    // The source and the material compare by identity: a rebuilt material
    // with the same id is still another one.
    const void* source = nullptr;
    QString sourceLocation;
    std::optional<QString> mediaId;
    const void* material = nullptr;
    int sessionCounter = 0;
    QString languages;
    int startGeneration = 0;
    int languageGeneration = 0;
};

class PlayerSourceChoiceGuard {
public:
    explicit PlayerSourceChoiceGuard(SourceChoiceFacts snapshot) : _snapshot(std::move(snapshot)) {}

    // The screen is still mounted and shown and nothing else moved on.
    bool current(const SourceChoiceFacts& now) const;
    // The picker stopped translation itself: its own stop keeps the choice.
    void afterOwnStop(int languageGeneration, int startGeneration);

private:
    SourceChoiceFacts _snapshot;
};

}  // namespace orvelle
