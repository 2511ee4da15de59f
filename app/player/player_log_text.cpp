/*
 * Shapes player text for logs: one function passes it to the shared scrubber, the other keeps at
 * most 120 characters.
 */
#include "app/player/player_log_text.h"

#include "app/core/base/log_scrub.h"

namespace orvelle {

namespace {

constexpr int kClipLength = 120;

}  // namespace

QString scrubPlayerLogText(const QString& text) { return scrubLogText(text); }

QString clipForDiagnostics(const QString& text) { return text.size() <= kClipLength ? text : text.left(kClipLength); }

}  // namespace orvelle
