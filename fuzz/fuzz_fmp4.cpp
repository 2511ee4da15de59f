// A fragmented MP4 file behind a byte-range function: planning windows either
// gives a plan that stays inside the file or ends in one of the reader's
// errors, and never reads past the file.

#include "app/extraction/fmp4_cursor.h"
#include "fuzz/fuzz_support.h"

#include <qcorotask.h>

using namespace orvelle;

namespace {

QCoro::Task<QByteArray> slice(QByteArray file, qint64 start, qint64 end) {
    if (start < 0 || end < start || end > file.size())
        throw std::runtime_error("range outside the file");
    co_return file.mid(start, end - start);
}

// What one plan came to. This QCoro's waitFor never leaves its event loop
// when the awaited task throws, so the errors are caught inside a task.
struct Outcome {
    std::optional<Fmp4WindowPlan> plan;
    bool stop = false;  // the cursor cannot go on
};

QCoro::Task<Outcome> planned(std::shared_ptr<Fmp4Cursor> cursor, Fmp4RangeFunction range, double start, double end,
                             double jump) {
    try {
        auto task = cursor->plan(range, start, end, jump);
        Fmp4WindowPlan plan = co_await std::move(task);
        co_return Outcome{std::move(plan), false};
    } catch (const Fmp4Unusable&) {
        co_return Outcome{std::nullopt, true};
    } catch (const Fmp4BudgetExceeded&) {
        co_return Outcome{std::nullopt, false};
    } catch (const std::runtime_error&) {
        co_return Outcome{std::nullopt, true};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray file = fuzz::bytesOf(data, size);

    for (qint64 at = 0; at < file.size() && at < 4096;) {
        const auto header = fmp4_detail::_header(file, at, at, file.size());
        if (!header || header->size < header->headerLength)
            break;
        (void)fmp4_detail::_children(file, at + header->headerLength,
                                     std::min<qint64>(at + header->size, file.size()));
        at += header->size;
    }

    const Fmp4RangeFunction range = [file](qint64 start, qint64 end) { return slice(file, start, end); };
    auto cursor = std::make_shared<Fmp4Cursor>(file.size(), file.left(8192));
    const double windows[][3] = {{0, 30, 0}, {60, 90, 0}, {600, 630, 30}};
    for (const auto& w : windows) {
        auto task = planned(cursor, range, w[0], w[1], w[2]);
        const Outcome outcome = QCoro::waitFor(std::move(task));
        if (outcome.stop)
            return 0;
        if (!outcome.plan)
            continue;
        qint64 last = 0;
        for (const Fmp4Part& part : outcome.plan->parts) {
            if (part.start < last || part.end <= part.start || part.end > file.size())
                __builtin_trap();
            last = part.end;
        }
    }
    return 0;
}
