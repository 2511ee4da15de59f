/*
 * Cuts the text of a long cue into timed screens. The shorter captionScreens overloads adapt their
 * arguments and hand over to the last one, which splits the text into units, grades the boundaries
 * between them and searches a few candidate cuts for the cheapest path, trying smaller screen
 * counts first. captionTimedPages then shares the cue's time among the page texts. When no path
 * exists or a screen would be too short, sequentialPages packs the same units greedily, reusing
 * the fit answers already cached.
 */
#include "app/captions/caption_screens.h"

#include "app/captions/caption_breaks.h"
#include "app/captions/caption_text.h"
#include "app/captions/caption_units.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace orvelle {

using namespace captions;

namespace {

constexpr int kMaxScreens = 4;
constexpr int kCandidatesPerCut = 6;
// How far a cut may stray from its ideal place, as a fraction of one even share. With a total
// weight of 60 and three screens a share is 20 and the tolerance 7, so the first cut may fall
// between 13 and 27.
constexpr double kTolerance = 0.35;
// Below this a screen is gone before it can be read.
constexpr double kMinScreenSeconds = 1.199999;
// Indexed by break class and added to squared share errors, so 0.04 costs as much as one page
// being 0.2 of the total weight off an even share.
constexpr double kPenalty[] = {0.0, 0.01, 0.04};

// The cheapest known way to reach a boundary. The path starts with 0 and lists each cut, so
// neighbouring entries delimit one page.
struct PathState {
    int boundary;
    double cost;
    std::vector<int> path;
};

}  // namespace

CaptionGeometryError::CaptionGeometryError()
    : std::runtime_error("Caption grapheme exceeds the available two-line geometry") {}

namespace {

// captionSequentialPages, asking `unitsFit(from, to, page)` about a page made
// of whole units and `fitsTwoRows` about one that holds a split unit.
QStringList sequentialPages(const QStringList& units, const std::function<bool(const QString&)>& fitsTwoRows,
                            const std::function<bool(int, int, const QString&)>& unitsFit) {
    QStringList pages;
    QString pending;
    int pendingFrom = 0;  // pending holds units [pendingFrom, the unit asked about)
    bool whole = true;    // and nothing else
    // Leaves `pending` untouched, so a caller that goes on must replace or clear it. Blank text
    // yields no page.
    auto emitPending = [&] {
        QString page = captionTrim(pending);
        if (!page.isEmpty()) {
            pages.append(std::move(page));
        }
    };
    auto append = [&](const QString& piece) {
        // The test trims the text but the piece is added untrimmed, so blanks between units
        // survive inside a page without counting at its edges.
        if (fitsTwoRows(captionTrim(QString(pending + piece)))) {
            pending += piece;
        } else {
            emitPending();
            pending = piece;
        }
    };
    for (int k = 0; k < int(units.size()); ++k) {
        const QString& unit = units[k];
        if (!unitsFit(k, k + 1, captionTrim(unit))) {
            // The text before an oversized unit is closed first, so the split unit starts on a new
            // page. Its last clusters stay pending and may share a page with the units that
            // follow.
            emitPending();
            pending.clear();
            for (const QString& cluster : graphemeClusters(unit)) {
                if (!isCaptionBlank(cluster) && !fitsTwoRows(captionTrim(cluster))) {
                    throw CaptionGeometryError();
                }
                append(cluster);
            }
            whole = false;
            continue;
        }
        if (!whole) {
            // Until a page starts afresh, `pending` begins with part of a unit and has no unit
            // range, so only the text can be asked about.
            append(unit);
        } else if (unitsFit(pendingFrom, k + 1, captionTrim(QString(pending + unit)))) {
            pending += unit;
        } else {
            emitPending();
            pending = unit;
            pendingFrom = k;
        }
        if (!whole && pending == unit) {
            // A page started afresh with this unit: whole units again.
            whole = true;
            pendingFrom = k;
        }
    }
    emitPending();
    return pages;
}

}  // namespace

QStringList captionSequentialPages(const QStringList& units,
                                   const std::function<bool(const QString&)>& fitsTwoRows) {
    return sequentialPages(units, fitsTwoRows,
                           [&](int, int, const QString& page) { return fitsTwoRows(page); });
}

std::vector<Cue> captionTimedPages(const Cue& cue, const QStringList& pages) {
    std::vector<Cue> screens;
    screens.reserve(pages.size());
    double total = 0;
    for (const QString& page : pages) {
        // Summing the trimmed pages, not the cue's text, makes the shares add up to the whole
        // span. Weights of 30 and 20 over 10 seconds give 6 and 4 seconds.
        total += captionWeight(page);
    }
    const double span = cue.end - cue.start;
    double start = cue.start;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const bool last = i + 1 == pages.size();
        // Taking the cue's end for the last page keeps rounding in the running sum from leaving a
        // gap or an overrun.
        const double end = last ? cue.end : start + captionWeight(pages[i]) * span / total;
        screens.push_back(Cue{start, end, pages[i], std::nullopt});
        start = end;
    }
    return screens;
}

std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang,
                                               const CaptionRowCount& countRows, const QString& text) {
    return captionScreens(
        cue, lang, countRows, [&](const QString& page) { return countRows(page) < 3; }, text);
}

std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang,
                                               const CaptionRowCount& countRows,
                                               const std::function<bool(const QString&)>& fitsTwoRows,
                                               const QString& text) {
    // The lambda's parameter list selects the CaptionPageFit overload. With a single QString
    // parameter the call would come back to this function.
    return captionScreens(
        cue, lang, countRows,
        [&](const QStringList&, int, int, const QString& page) { return fitsTwoRows(page); }, text);
}

std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang,
                                               const CaptionRowCount& countRows,
                                               const CaptionPageFit& pageFits, const QString& rawText) {
    const QString text = captionTrim(rawText);
    if (text.isEmpty() || !std::isfinite(cue.start) || !std::isfinite(cue.end) || !(cue.start < cue.end)) {
        return std::nullopt;
    }
    const int rows = countRows(text);
    if (rows <= 2) {
        return std::nullopt;
    }

    const QStringList units = captionUnits(text);
    const int n = int(units.size());
    // Pages and look-aheads are runs of consecutive units: views into the
    // units joined once, rather than texts joined again for every question.
    const QString joined = joinUnits(units, 0, n);
    std::vector<qsizetype> offsets(n + 1, 0);
    for (int i = 0; i < n; ++i) {
        // Adding up unit lengths gives valid positions in `joined` only as long as joinUnits puts
        // nothing between the units.
        offsets[i + 1] = offsets[i] + units[i].size();
    }
    auto unitRun = [&](int from, int to) {
        return QStringView(joined).mid(offsets[from], offsets[to] - offsets[from]);
    };
    const QStringList connectiveList = captionConnectiveWords(languageKey(lang));
    const QSet<QString> connectives(connectiveList.begin(), connectiveList.end());
    QStringList ideographicConnectives;
    for (const QString& word : connectiveList) {
        if (hasIdeograph(word)) {
            ideographicConnectives.append(word);
        }
    }

    // Break class of the boundary before each unit.
    std::vector<int> breakClass(n, 2);
    // Class 0 follows the end of a clause, 1 precedes a connective and 2 is any other place.
    // Boundary 0 gets a class but is never a candidate cut.
    for (int i = 0; i < n; ++i) {
        if (i == 0 || endsClause(captionTrimEnd(units[i - 1]))) {
            breakClass[i] = 0;
        } else if (connectives.isEmpty()) {
            breakClass[i] = 2;
        } else if (connectives.contains(captionBare(units[i]))) {
            breakClass[i] = 1;
        } else {
            // An ideographic connective can be spread over several units, so a run of up to three
            // is compared by its beginning. The run is shorter near the end of the text.
            const QStringView ahead = unitRun(i, std::min(n, i + 3));
            const bool startsConnective =
                std::any_of(ideographicConnectives.begin(), ideographicConnectives.end(),
                            [&](const QString& word) { return ahead.startsWith(word); });
            breakClass[i] = startsConnective ? 1 : 2;
        }
    }

    const double total = captionWeight(text);
    std::vector<double> prefix(n + 1, 0.0);
    for (int i = 0; i < n; ++i) {
        // prefix[i] is the weight of the units before boundary i, which places each boundary on
        // the scale of the ideal cuts.
        prefix[i + 1] = prefix[i] + captionWeight(units[i]);
    }

    // Laying a page out is the expensive step: each page text is asked once.
    QHash<QString, bool> fitCache;
    auto fitsUnits = [&](int from, int to, const QString& page) {
        // The key is the page text alone, so pageFits has to give the same answer for equal texts
        // whatever their unit range.
        auto it = fitCache.constFind(page);
        if (it != fitCache.constEnd()) {
            return *it;
        }
        const bool ok = from >= 0 ? pageFits(units, from, to, page) : pageFits({}, 0, 0, page);
        fitCache.insert(page, ok);
        return ok;
    };
    // A page with a split unit has no unit range.
    auto fits = [&](const QString& page) { return fitsUnits(-1, -1, page); };
    auto pageText = [&](int from, int to) { return captionTrim(unitRun(from, to)); };

    std::optional<QStringList> pages;
    // Two rows go on a screen, rounded up: 3 rows start at 2 screens and 5 rows at 3. From 9 rows
    // on the start is 5, above kMaxScreens, so the loop is skipped and the greedy pages, which
    // have no such limit, are used.
    const int firstCount = std::max(2, (rows + 1) / 2);
    for (int j = firstCount; j <= kMaxScreens && !pages; ++j) {
        const double tolerance = kTolerance * total / j;
        std::vector<std::vector<int>> cutCandidates(j);
        for (int k = 1; k < j; ++k) {
            const double ideal = total * k / j;
            std::vector<int>& list = cutCandidates[k - 1];
            for (int i = 1; i < n; ++i) {
                if (std::abs(prefix[i] - ideal) <= tolerance) {
                    list.push_back(i);
                }
            }
            // Break class outranks distance, so a clause end at the edge of the tolerance sorts
            // before a nearer cut inside a clause. The index settles ties, and the sort must come
            // before the list is shortened.
            std::stable_sort(list.begin(), list.end(), [&](int a, int b) {
                return std::make_tuple(breakClass[a], std::abs(prefix[a] - ideal), a) <
                       std::make_tuple(breakClass[b], std::abs(prefix[b] - ideal), b);
            });
            if (list.size() > kCandidatesPerCut) {
                list.resize(kCandidatesPerCut);
            }
        }
        // The last cut is fixed at the end of the text, so a complete path covers every unit.
        cutCandidates[j - 1] = {n};

        std::vector<PathState> states{{0, 0.0, {0}}};
        for (int k = 1; k <= j; ++k) {
            std::vector<PathState> next;
            for (const PathState& state : states) {
                for (int c : cutCandidates[k - 1]) {
                    if (c <= state.boundary) {
                        continue;
                    }
                    const QString page = pageText(state.boundary, c);
                    if (!fitsUnits(state.boundary, c, page)) {
                        continue;
                    }
                    const double share = captionWeight(page) / total - 1.0 / j;
                    // With two screens, shares of 0.6 and 0.4 cut after a clause cost 0.01 + 0.01
                    // = 0.02, which beats an even split at a class 2 boundary at 0.04. breakClass
                    // has no entry for n, hence the separate case.
                    const double cost = state.cost + share * share + (c == n ? 0.0 : kPenalty[breakClass[c]]);
                    // What follows depends only on the boundary reached, so one state per boundary
                    // is enough. On equal cost the earlier path stays.
                    auto existing = std::find_if(next.begin(), next.end(),
                                                 [c](const PathState& s) { return s.boundary == c; });
                    if (existing != next.end()) {
                        if (existing->cost <= cost) {
                            continue;
                        }
                        existing->cost = cost;
                        existing->path = state.path;
                        existing->path.push_back(c);
                    } else {
                        std::vector<int> path = state.path;
                        path.push_back(c);
                        next.push_back({c, cost, std::move(path)});
                    }
                }
            }
            // If no page fitted, `next` is empty, the later rounds add nothing and the search goes
            // on with one more screen.
            states = std::move(next);
        }
        auto done =
            std::find_if(states.begin(), states.end(), [n](const PathState& s) { return s.boundary == n; });
        if (done != states.end()) {
            QStringList found;
            // A path of 0, 4, 9 gives two pages, units 0 to 3 and units 4 to 8.
            for (size_t p = 1; p < done->path.size(); ++p) {
                found.append(pageText(done->path[p - 1], done->path[p]));
            }
            pages = std::move(found);
        }
    }

    // Runs only as a fallback, and a CaptionGeometryError thrown while splitting a unit passes on
    // to the caller of captionScreens.
    auto greedy = [&] { return captionTimedPages(cue, sequentialPages(units, fits, fitsUnits)); };
    if (!pages) {
        return greedy();
    }
    std::vector<Cue> screens = captionTimedPages(cue, *pages);
    // One short screen rejects the whole plan. The greedy screens returned instead are not held to
    // this minimum.
    for (const Cue& screen : screens) {
        if (screen.end - screen.start < kMinScreenSeconds) {
            return greedy();
        }
    }
    return screens;
}

}  // namespace orvelle
