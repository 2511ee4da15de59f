/*
 * Tells captions with real content from mere interjections. Texts are stripped, lower-cased and
 * looked up in a fixed set; a window is judged from the results for its cues, and the counter asks
 * for that verdict once enough different cues of one window were drawn.
 */
#include "app/telemetry/viewing_telemetry.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace orvelle {

namespace {

QString squeezed(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[\\s\\p{P}\\p{S}]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString out = text;
    out.remove(separators);
    return out.toLower();
}

const QSet<QString>& interjections() {
    static const QSet<QString> set = [] {
        const char* const entries[] = {
            "うん", "うんうん", "ううん", "え", "ええ", "はい", "はあ", "あ", "ああ", "そう", "ほう", "へえ", "おお", "うわ",
            "ん", "mm", "hmm", "mhmm", "right", "yeah", "yes", "no", "wait", "what", "huh", "wow", "ok", "okay",
            "oh", "ah", "whoa", "hey", "sure", "got it", "i see", "응", "엉", "어", "아", "그래", "네", "야", "와",
            "헐", "음", "嗯", "啊", "诶", "哦", "噢", "哈", "对", "好", "是", "呀", "嘿"};
        QSet<QString> out;
        // Entries are squeezed like the texts looked up: "got it" is stored as "gotit", so "Got
        // it." matches.
        for (const char* entry : entries)
            out.insert(squeezed(QString::fromUtf8(entry)));
        return out;
    }();
    return set;
}

}  // namespace

bool isInterjectionOnly(const QString& text) { return interjections().contains(squeezed(text)); }

bool windowHasContent(const std::vector<Cue>& cues) {
    int texts = 0;
    bool content = false;
    for (const Cue& cue : cues) {
        const QString text = cue.text.trimmed();
        if (text.isEmpty())
            continue;
        texts += 1;
        content = content || !isInterjectionOnly(text);
    }
    return texts >= 3 && content;
}

bool ContentfulCounter::drawn(const Cue& cue, std::int64_t window, const std::vector<Cue>& windowCues) {
    if (_done || cue.text.trimmed().isEmpty())
        return false;
    // Going back to an earlier window also starts from nothing.
    if (_window != window) {
        _window = window;
        _seen.clear();
    }
    if (std::find(_seen.begin(), _seen.end(), cue) != _seen.end())
        return false;
    _seen.push_back(cue);
    // From the third cue on, each new one asks again until the window has content, so a fourth can
    // still decide.
    if (_seen.size() > 2 && windowHasContent(windowCues))
        _done = true;
    return _done;
}

}  // namespace orvelle
