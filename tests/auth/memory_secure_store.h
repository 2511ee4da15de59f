#pragma once
// An in-memory secure store for tests. The state is shared, so a test keeps
// looking at it after the service took the store; it can refuse reads,
// writes or deletes, or hold a read until the test answers it.

#include "app/auth/one_shot.h"
#include "app/auth/secure_store.h"

#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace orvelle::test {

struct MemoryStoreState {
    std::map<QString, QString> entries;
    bool failRead = false;
    bool failWrite = false;
    bool failRemove = false;
    // Set: a read waits until the test settles it.
    std::shared_ptr<OneShot<std::optional<QString>>> heldRead;
    // "read <key>", "write <key>", "remove <key>", in order.
    QStringList calls;
};

class MemorySecureStore : public SecureStore {
public:
    explicit MemorySecureStore(std::shared_ptr<MemoryStoreState> state) : _state(std::move(state)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto state = _state;
        state->calls << QStringLiteral("read ") + key;
        if (state->heldRead) {
            auto held = state->heldRead;
            std::optional<QString> value = co_await OneShot<std::optional<QString>>::wait(held);
            co_return value;
        }
        if (state->failRead)
            throw SecureStoreError(QStringLiteral("no_backend"), QStringLiteral("no secret service"));
        const auto it = state->entries.find(key);
        std::optional<QString> value;
        if (it != state->entries.end())
            value = it->second;
        co_return value;
    }

    QCoro::Task<> write(QString key, QString value) override {
        auto state = _state;
        state->calls << QStringLiteral("write ") + key;
        if (state->failWrite)
            throw SecureStoreError(QStringLiteral("access_denied"), QStringLiteral("write refused"));
        state->entries[key] = value;
        co_return;
    }

    QCoro::Task<> remove(QString key) override {
        auto state = _state;
        state->calls << QStringLiteral("remove ") + key;
        if (state->failRemove)
            throw SecureStoreError(QStringLiteral("not_deleted"), QStringLiteral("delete refused"));
        state->entries.erase(key);
        co_return;
    }

private:
    std::shared_ptr<MemoryStoreState> _state;
};

}  // namespace orvelle::test
