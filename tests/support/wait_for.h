#pragma once
// Runs a task to its end in a nested event loop and hands back its result or
// rethrows its failure. QCoro::waitFor alone never returns when the task
// throws, which turns an expected failure into a hung test.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace orvelle::test {

template<typename T>
T waitForOrThrow(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<T> inner, std::exception_ptr& failure) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
        co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void waitForOrThrow(QCoro::Task<> task) {
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<> inner, std::exception_ptr& failure) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    QCoro::waitFor(guarded(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

}  // namespace orvelle::test
