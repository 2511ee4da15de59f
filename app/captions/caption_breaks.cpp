#include "app/captions/caption_breaks.h"

#include "app/captions/caption_text.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace orvelle {

using namespace captions;

namespace {

struct WordTable {
    const char* key;
    const char* words;
};

// A break before one of these words is a good place.
constexpr WordTable kConnectives[] = {
    {"en", "and but or that which who whom whose when while because although though if where until before "
           "after since than with without to"},
    {"es", "y pero o que porque cuando mientras aunque si donde hasta antes después como con sin para"},
    {"fr", "et mais ou donc que qui quand lorsque parce puisque bien si où avant après comme avec sans pour"},
    {"pt", "e mas ou que porque quando enquanto embora se onde até antes depois como com sem para"},
    {"de", "und aber oder dass weil wenn als während obwohl ob wo bis bevor nachdem wie mit ohne um"},
    {"it", "e ma o che perché quando mentre sebbene se dove finché prima dopo come con senza per"},
    {"tr", "ve ama fakat veya ki çünkü eğer ancak ile gibi kadar sonra önce"},
    {"zh", "但是 但 而且 而 因为 所以 然后 如果 虽然 并且 于是 直到 以及 或者 还是 却"},
};

// A row must not end with one of these words.
constexpr WordTable kTails[] = {
    {"en", "a an the this that these those my your his her its our their of to in on at for from by with into "
           "onto about as and or but nor if than such very more most I we he she they is are was were be been am "
           "will would can could should shall may might must do does did have has had not no"},
    {"de", "der die das den dem des ein eine einen einem einer eines kein keine keinen mein meine dein deine sein "
           "seine ihr ihre unser unsere zu von mit bei aus nach für über unter auf an in im am zum zur vom beim "
           "durch gegen ohne um und oder aber dass ob wenn als wie ich du er sie es wir ist sind war waren hat "
           "haben hatte wird werden kann können muss müssen nicht sehr"},
    {"tr", "bir bu şu o her hiç çok daha en pek ve veya ama fakat ya ne"},
    {"fr", "le la les un une des du de d' l' au aux à en dans sur sous pour par avec sans chez et ou mais que qui "
           "je tu il elle nous vous ils elles ne ce cette ces mon ma mes ton ta tes son sa ses est sont très plus"},
    {"es", "el la los las un una unos unas del de al a en con sin por para sobre entre y o pero que mi tu su sus "
           "mis tus muy más es son no se lo le"},
    {"pt", "o a os as um uma uns umas do da dos das de em no na nos nas ao à com sem por para sobre e ou mas que "
           "meu minha seu sua é são não se muito mais"},
    {"it", "il lo la i gli le un uno una del della dei delle di a da in con su per tra fra e o ma che mio mia suo "
           "sua è sono non molto più"},
    {"nl", "de het een van in op aan met voor door bij naar uit om over onder en of maar dat die dit deze ik je "
           "jij hij zij wij we is zijn was waren heeft hebben niet heel zeer"},
    {"zh", "的 在 把 被 和 跟 与 对 给 从 向 往 于 这 那 一个 这个 那个 是 很 都 也 就 还 不 没有 作为 对于 关于 "
           "通过 因为 由于 为了 根据 按照 除了"},
    {"ja", "この その あの どの"},
};

// A row must not begin with one of these words.
constexpr WordTable kHeads[] = {
    {"tr", "için gibi kadar ile göre karşı sonra önce beri doğru rağmen mi mı mu mü misin musun mısın müsün "
           "miyim muyum de da ki"},
    {"zh", "的 了 吗 呢 吧 啊 呀 着 过 地 得 们 么 嘛 啦"},
    {"ja", "は が を に で と も の へ や か ね よ な から まで より って けど ので のに"},
};

template <std::size_t N>
const char* lookup(const WordTable (&table)[N], const QString& key) {
    for (const WordTable& row : table) {
        if (key == QLatin1String(row.key)) {
            return row.words;
        }
    }
    return nullptr;
}

QStringList splitWords(const char* words) {
    return QString::fromUtf8(words).split(u' ', Qt::SkipEmptyParts);
}

struct WordSets {
    QHash<QString, QSet<QString>> sets;
    QHash<QString, QStringList> ideographic;  // members that hold an ideograph, in table order
};

template <std::size_t N>
WordSets lowerSets(const WordTable (&table)[N]) {
    WordSets out;
    for (const WordTable& row : table) {
        QSet<QString> set;
        QStringList ideo;
        for (const QString& word : splitWords(row.words)) {
            const QString lower = word.toLower();
            set.insert(lower);
            if (hasIdeograph(lower)) {
                ideo.append(lower);
            }
        }
        out.sets.insert(QString::fromLatin1(row.key), set);
        out.ideographic.insert(QString::fromLatin1(row.key), ideo);
    }
    return out;
}

const WordSets& tailSets() {
    static const WordSets sets = lowerSets(kTails);
    return sets;
}

const WordSets& headSets() {
    static const WordSets sets = lowerSets(kHeads);
    return sets;
}

const QSet<QString>& emptySet() {
    static const QSet<QString> none;
    return none;
}

const QStringList& ideographicMembers(const WordSets& sets, const QString& key) {
    static const QStringList none;
    auto it = sets.ideographic.constFind(key);
    return it == sets.ideographic.constEnd() ? none : *it;
}

// Removes trailing white space, then a trailing run of P characters.
QStringView topTextForIdeographTails(QStringView joined) {
    QStringView top = joined;
    while (!top.isEmpty() && isCaptionSpace(top.back().unicode())) {
        top.chop(1);
    }
    qsizetype end = top.size();
    while (end > 0) {
        char32_t cp = top[end - 1].unicode();
        qsizetype len = 1;
        if (QChar::isLowSurrogate(cp) && end >= 2 && QChar::isHighSurrogate(top[end - 2].unicode())) {
            cp = QChar::surrogateToUcs4(top[end - 2].unicode(), top[end - 1].unicode());
            len = 2;
        }
        if (!isPunctuationChar(cp)) {
            break;
        }
        end -= len;
    }
    return top.left(end);
}

// Words looked up by view.
using WordLookup = std::unordered_set<QString, TextViewHash, TextViewEqual>;

WordLookup lookupOf(const QSet<QString>& words) { return WordLookup(words.begin(), words.end()); }

QHash<QString, WordLookup> lookupsOf(const WordSets& sets) {
    QHash<QString, WordLookup> out;
    for (auto it = sets.sets.begin(); it != sets.sets.end(); ++it) {
        out.insert(it.key(), lookupOf(it.value()));
    }
    return out;
}

// The members of a word set of `key` (none when it has none).
const WordLookup* lookupFor(const WordSets& sets, const QString& key) {
    static const QHash<QString, WordLookup> tails = lookupsOf(tailSets());
    static const QHash<QString, WordLookup> heads = lookupsOf(headSets());
    const QHash<QString, WordLookup>& all = &sets == &tailSets() ? tails : heads;
    auto it = all.constFind(key);
    return it == all.constEnd() || it->empty() ? nullptr : &*it;
}

// `word` lower-cased, as QString::toLower gives it; `buffer` holds the text
// when lower-casing changes it. ASCII without capitals and the CJK blocks
// have no case: most words are answered without a copy.
QStringView lowerIn(QStringView word, QString& buffer) {
    for (QChar c : word) {
        const char16_t u = c.unicode();
        if ((u < 0x80 && !(u >= u'A' && u <= u'Z')) || (u >= 0x3000 && u < 0xA000)) {
            continue;
        }
        buffer = word.toString().toLower();
        return buffer;
    }
    return word;
}

bool containsLower(const WordLookup* words, QStringView word) {
    if (!words) {
        return false;
    }
    QString buffer;
    return words->find(lowerIn(word, buffer)) != words->end();
}

// What every boundary's rank reads of the whole units, made once: their text
// joined, where each unit starts in it, the language's word tables, whether
// the text holds kana, and per unit the quotes before it and whether it is
// ideographic.
struct RankText {
    RankText(const QStringList& units, const QString& lang, const QSet<QString>& connectiveSet,
             CaptionTextPredicate ideographic)
        : ideographic(ideographic)
        , key(languageKey(lang))
        , tails(lookupFor(tailSets(), key))
        , heads(lookupFor(headSets(), key))
        , ideographicTails(ideographicMembers(tailSets(), key))
        , ideographicHeads(ideographicMembers(headSets(), key))
        , anyConnectives(!connectiveSet.isEmpty())
        , connectives(lookupOf(connectiveSet)) {
        starts.reserve(units.size() + 1);
        quotes.reserve(units.size() + 1);
        ideographicUnits.reserve(units.size());
        for (const QString& unit : units) {
            starts.push_back(all.size());
            quotes.push_back(quotes.empty() ? 0 : quotes.back() + countQuotes(units[quotes.size() - 1]));
            ideographicUnits.push_back(ideographic(unit));
            all += unit;
        }
        starts.push_back(all.size());
        quotes.push_back(quotes.empty() ? 0 : quotes.back() + countQuotes(units.back()));
        kana = key == u"ja" || hasKana(all);
        for (const QString& word : connectiveSet) {
            if (hasIdeograph(word)) {
                ideographicConnectives.append(word);
            }
        }
    }
    // The units [from, to) joined.
    QStringView join(qsizetype from, qsizetype to) const {
        return QStringView(all).mid(starts[from], starts[to] - starts[from]);
    }

    CaptionTextPredicate ideographic;
    QString key;
    QString all;
    std::vector<qsizetype> starts;
    std::vector<int> quotes;  // quote characters in the units before each index
    std::vector<bool> ideographicUnits;
    bool kana = false;
    const WordLookup* tails;
    const WordLookup* heads;
    const QStringList& ideographicTails;
    const QStringList& ideographicHeads;
    bool anyConnectives;
    WordLookup connectives;
    QStringList ideographicConnectives;
};

QStringView trimEndIn(QStringView text) {
    while (!text.isEmpty() && isCaptionSpace(text.back().unicode())) {
        text.chop(1);
    }
    return text;
}

QStringView lastPieceIn(QStringView word) {
    qsizetype i = word.size();
    while (i > 0 && !isCaptionSpace(word[i - 1].unicode())) {
        --i;
    }
    return word.mid(i);
}

int breakRank(const QStringList& units, const RankText& text, int cut, CaptionTextPredicate clause) {
    const int n = int(units.size());
    const QStringView before = (cut >= 1 && cut <= n) ? QStringView(units[cut - 1]) : QStringView();
    const QStringView after = (cut >= 0 && cut < n) ? QStringView(units[cut]) : QStringView();
    const int head = std::clamp(cut, 0, n);

    // A clause mark inside an open quotation does not end a clause.
    if (clause(trimEndIn(before)) && text.quotes[head] % 2 == 0) {
        return 0;
    }
    // Japanese particles are written in hiragana and never start a row.
    if (text.kana && startsWithHiragana(captionTrimIn(after))) {
        return 3;
    }
    const QStringView beforeWord = captionWordIn(before);
    const QStringView afterWord = captionWordIn(after);
    // Two capitalised words are probably one name; the first unit's capital
    // may just start the sentence.
    if (cut > 1 && startsWithCapital(beforeWord) && startsWithCapital(afterWord)) {
        return 3;
    }
    if (containsLower(text.tails, lastPieceIn(beforeWord))) {
        return 3;
    }
    if (containsLower(text.heads, afterWord)) {
        return 3;
    }
    const bool ideographicBefore = cut >= 1 && cut <= n ? bool(text.ideographicUnits[cut - 1]) : text.ideographic({});
    const bool ideographicAfter = cut >= 0 && cut < n ? bool(text.ideographicUnits[cut]) : text.ideographic({});
    if (ideographicBefore || ideographicAfter) {
        // Tails and heads of several characters span several units.
        const QStringView top = topTextForIdeographTails(text.join(0, head));
        QStringView bottom = text.join(head, n);
        while (!bottom.isEmpty() && isCaptionSpace(bottom.front().unicode())) {
            bottom = bottom.mid(1);
        }
        if (!top.isEmpty()) {
            for (const QString& tail : text.ideographicTails) {
                if (tail.back() == top.back() && top.endsWith(tail)) {
                    return 3;
                }
            }
        }
        if (!bottom.isEmpty()) {
            for (const QString& word : text.ideographicHeads) {
                if (word.front() == bottom.front() && bottom.startsWith(word)) {
                    return 3;
                }
            }
        }
    }
    if (!text.anyConnectives) {
        return 2;
    }
    if (containsLower(&text.connectives, afterWord)) {
        return 1;
    }
    const QStringView rest = text.join(head, n);
    for (const QString& word : text.ideographicConnectives) {
        if (rest.startsWith(word)) {
            return 1;
        }
    }
    return 2;
}

}  // namespace

QStringList captionConnectiveWords(const QString& key) {
    const char* words = lookup(kConnectives, key);
    return words ? splitWords(words) : QStringList{};
}

const QSet<QString>& captionTailWords(const QString& key) {
    auto it = tailSets().sets.constFind(key);
    return it == tailSets().sets.constEnd() ? emptySet() : *it;
}

const QSet<QString>& captionHeadWords(const QString& key) {
    auto it = headSets().sets.constFind(key);
    return it == headSets().sets.constEnd() ? emptySet() : *it;
}

int captionBreakRank(const QStringList& units, int cut, CaptionTextPredicate clause,
                     const QSet<QString>& connectives, CaptionTextPredicate ideographic, const QString& lang) {
    return breakRank(units, RankText(units, lang, connectives, ideographic), cut, clause);
}

namespace {

// A candidate whose widths may still be estimates (value within ± slack).
struct PendingCandidate {
    CaptionBreakCandidate c;
    double topSlack = 0;
    double bottomSlack = 0;
};

// The selection over candidates whose widths are estimates. Every decision
// that the estimates settle for any widths within their slack is taken from
// them; where they do not, both rows are measured exactly and the decision is
// taken on exact widths. So the result is the one exact widths would give,
// with far fewer layouts.
class BreakSelection {
public:
    BreakSelection(std::vector<PendingCandidate> candidates, const std::function<double(int, int)>& exact, int units)
        : _cands(std::move(candidates)), _exact(exact), _units(units) {}

    const CaptionBreakCandidate* choose() {
        PendingCandidate* best = nullptr;
        // Balanced pairs that break at a clause or before a connective: a top
        // row not wider than the bottom first, then the better rank, then the
        // closest widths (the widest top among narrower tops), then the
        // earlier cut.
        for (auto& c : _cands) {
            if (c.c.level > 1 || !atLeast(c, 1.0, -0.5) || !atLeast(c, -1.0, 1.25)) {
                continue;
            }
            if (!best || firstBefore(c, *best)) {
                best = &c;
            }
        }
        if (best) {
            return &best->c;
        }
        // Neutral breaks with a top row at most as wide as the bottom and at
        // least 0.6 of it: the widest top, the earlier cut on a tie.
        for (auto& c : _cands) {
            if (c.c.level != 2 || !atLeast(c, -1.0, 1.0) || !atLeast(c, 1.0, -0.6)) {
                continue;
            }
            if (!best || compare(c, *best, [](const PendingCandidate& x) { return Range{x.c.top, x.topSlack}; }) > 0) {
                best = &c;
            }
        }
        if (best) {
            return &best->c;
        }
        // Anything: the closest widths, then the better rank, then the earlier cut.
        for (auto& c : _cands) {
            if (!best) {
                best = &c;
                continue;
            }
            const int byGap = compare(c, *best, [](const PendingCandidate& x) {
                return Range{std::abs(x.c.top - x.c.bottom), x.topSlack + x.bottomSlack};
            });
            if (byGap < 0 || (byGap == 0 && c.c.level < best->c.level)) {
                best = &c;
            }
        }
        return best ? &best->c : nullptr;
    }

private:
    struct Range {
        double value;
        double slack;
    };

    void resolve(PendingCandidate& c) {
        if (c.topSlack != 0 || c.bottomSlack != 0) {
            c.c.top = _exact(0, c.c.cut);
            c.c.bottom = _exact(c.c.cut, _units);
            c.topSlack = c.bottomSlack = 0;
        }
    }

    // Whether a * top + b * bottom >= 0.
    bool atLeast(PendingCandidate& c, double a, double b) {
        auto value = [&] { return a * c.c.top + b * c.c.bottom; };
        const double slack = std::abs(a) * c.topSlack + std::abs(b) * c.bottomSlack;
        if (slack > 0) {
            if (value() - slack >= 0) {
                return true;
            }
            if (value() + slack < 0) {
                return false;
            }
            resolve(c);
        }
        return value() >= 0;
    }

    // Whether top > bottom.
    bool wider(PendingCandidate& c) {
        const double slack = c.topSlack + c.bottomSlack;
        if (slack > 0) {
            const double d = c.c.top - c.c.bottom;
            if (d - slack > 0) {
                return true;
            }
            if (d + slack <= 0) {
                return false;
            }
            resolve(c);
        }
        return c.c.top > c.c.bottom;
    }

    // -1, 0 or 1 as key(x) is below, equal to or above key(y).
    template <typename Key>
    int compare(PendingCandidate& x, PendingCandidate& y, Key key) {
        Range a = key(x);
        Range b = key(y);
        if (a.slack > 0 || b.slack > 0) {
            if (a.value + a.slack < b.value - b.slack) {
                return -1;
            }
            if (a.value - a.slack > b.value + b.slack) {
                return 1;
            }
            resolve(x);
            resolve(y);
            a = key(x);
            b = key(y);
        }
        return a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
    }

    // Candidates run by ascending cut, so "earlier cut first" keeps the best on ties.
    bool firstBefore(PendingCandidate& x, PendingCandidate& y) {
        const bool xWider = wider(x);
        const bool yWider = wider(y);
        if (xWider != yWider) {
            return !xWider;
        }
        if (x.c.level != y.c.level) {
            return x.c.level < y.c.level;
        }
        // Closeness: top - bottom for a wider top, minus the top otherwise.
        const int order = xWider ? compare(x, y,
                                           [](const PendingCandidate& p) {
                                               return Range{p.c.top - p.c.bottom, p.topSlack + p.bottomSlack};
                                           })
                                 : compare(x, y, [](const PendingCandidate& p) { return Range{-p.c.top, p.topSlack}; });
        return order < 0;
    }

    std::vector<PendingCandidate> _cands;
    const std::function<double(int, int)>& _exact;  // of the row of units [from, to)
    int _units;
};

// The choice over the boundaries of `units`, asking about rows by their units.
std::optional<CaptionRowPair> chooseByRange(const QStringList& units, const CaptionRangeMeasure& measure,
                                            const CaptionRankOf& rank) {
    std::vector<PendingCandidate> candidates;
    const int n = int(units.size());
    // Rows of blank units only are no rows.
    int firstText = n;
    int lastText = -1;
    for (int k = 0; k < n; ++k) {
        if (!isCaptionBlank(units[k])) {
            firstText = std::min(firstText, k);
            lastText = k;
        }
    }
    for (int cut = std::max(1, firstText + 1); cut <= lastText && cut < n; ++cut) {
        // The rank costs no layout, so it is asked before the fit.
        const int level = rank(cut);
        if (level >= 3 || !measure.fits(0, cut) || !measure.fits(cut, n)) {
            continue;
        }
        const CaptionWidthEstimate t = measure.estimate(0, cut);
        const CaptionWidthEstimate b = measure.estimate(cut, n);
        candidates.push_back({{t.value, b.value, cut, level, {}}, t.slack, b.slack});
    }
    BreakSelection selection(std::move(candidates), measure.exact, n);
    if (const CaptionBreakCandidate* best = selection.choose()) {
        return CaptionRowPair{captionTrim(joinUnits(units, 0, best->cut)), captionTrim(joinUnits(units, best->cut, n))};
    }
    return std::nullopt;
}

}  // namespace

std::optional<CaptionRowPair> chooseTwoRowBreak(const QStringList& units, const CaptionFitTest& fits,
                                                const CaptionWidthEstimateOf& estimate, const CaptionWidthOf& exact,
                                                const CaptionRankOf& rank) {
    QString all;
    std::vector<qsizetype> starts;
    starts.reserve(units.size() + 1);
    for (const QString& unit : units) {
        starts.push_back(all.size());
        all += unit;
    }
    starts.push_back(all.size());
    auto row = [&](int from, int to) {
        return captionTrim(QStringView(all).mid(starts[from], starts[to] - starts[from]));
    };
    const CaptionRangeMeasure measure{
        [&](int from, int to) { return fits(row(from, to)); },
        [&](int from, int to) { return estimate(row(from, to)); },
        [&](int from, int to) { return exact(row(from, to)); },
    };
    return chooseByRange(units, measure, rank);
}

std::optional<CaptionRowPair> chooseTwoRowBreak(const QStringList& units, const CaptionFitTest& fits,
                                                const CaptionWidthOf& width, const CaptionRankOf& rank) {
    return chooseTwoRowBreak(
        units, fits, [&](const QString& row) { return CaptionWidthEstimate{width(row), 0}; }, width, rank);
}

std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionFitTest& fits,
                                             const CaptionWidthEstimateOf& estimate, const CaptionWidthOf& exact,
                                             const QString& lang) {
    const QStringList words = captionConnectiveWords(languageKey(lang));
    const QSet<QString> connectives(words.begin(), words.end());
    const RankText text(units, lang, connectives, hasIdeograph);
    return chooseTwoRowBreak(units, fits, estimate, exact,
                             [&](int cut) { return breakRank(units, text, cut, endsClause); });
}

std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionRangeMeasure& measure,
                                             const QString& lang) {
    const QStringList words = captionConnectiveWords(languageKey(lang));
    const QSet<QString> connectives(words.begin(), words.end());
    const RankText text(units, lang, connectives, hasIdeograph);
    return chooseByRange(units, measure, [&](int cut) { return breakRank(units, text, cut, endsClause); });
}

std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionFitTest& fits,
                                             const CaptionWidthOf& width, const QString& lang) {
    return balanceTwoRows(
        units, fits, [&](const QString& row) { return CaptionWidthEstimate{width(row), 0}; }, width, lang);
}

}  // namespace orvelle
