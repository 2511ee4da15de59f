#pragma once
// Awaits a task to its end: its value, or the error it failed with.
// (QCoro::waitFor never returns from a task that throws.)

#include <QCoro/QCoroTask>
#include <QString>
#include <QTest>

#include <exception>
#include <optional>

template <typename T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;
};
template <typename T>
Settled<T> settle(QCoro::Task<T>& task) {
    Settled<T> out;
    auto guard = [](QCoro::Task<T>& t, Settled<T>& o) -> QCoro::Task<> {
        try {
            o.value = co_await std::move(t);
        } catch (...) {
            o.error = std::current_exception();
        }
    };
    QCoro::waitFor(guard(task, out));
    return out;
}
inline std::exception_ptr settleVoid(QCoro::Task<>& task) {
    std::exception_ptr error;
    auto guard = [](QCoro::Task<>& t, std::exception_ptr& e) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
    };
    QCoro::waitFor(guard(task, error));
    return error;
}

inline QString describe(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
    return QStringLiteral("no error");
}

// Awaits `task` and binds its value to `var`, failing the test on an error.
#define OV_AWAIT_VALUE(var, task)                                              \
    auto var##Settled = settle(task);                                         \
    QVERIFY2(var##Settled.value, qPrintable(describe(var##Settled.error)));   \
    auto& var = *var##Settled.value
