#pragma once
// A background host that counts what the whole-video run registry tells it:
// progress reports and stops. Everything else is taken and ignored.

#include "app/core/desktop_background_host.h"

namespace orvelle::test {

struct CountingHost : IdleBackgroundHost {
    int progresses = 0;
    int stops = 0;
    QCoro::Task<bool> progress(QString, std::optional<QString>, int, QString, QString) override {
        ++progresses;
        co_return true;
    }
    void stop() override { ++stops; }
};

}  // namespace orvelle::test
