#pragma once
// Where background work reports on the desktop: progress while whole-video
// runs work (the host keeps the computer awake from the first report until
// `stop`), a result when a run ends in the background, and a request to
// notify. The host calls back through two hooks: pause everything, and the
// background time is over.

#include <QString>

#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

class DesktopBackgroundHost {
public:
    virtual ~DesktopBackgroundHost() = default;

    // Answers whether the report was taken.
    virtual QCoro::Task<bool> progress(QString title, std::optional<QString> actionLabel, int percent, QString text,
                                       QString subtitle) = 0;
    virtual void stop() = 0;
    virtual void result(QString title, QString text, QString subtitle) = 0;
    virtual void requestNotifications() = 0;
    // The application is in front again.
    virtual void foreground() = 0;

    virtual void setPauseHook(std::function<void()> hook) = 0;
    virtual void setExpiryHook(std::function<void()> hook) = 0;
};

// A host that takes every report and does nothing with it.
class IdleBackgroundHost : public DesktopBackgroundHost {
public:
    QCoro::Task<bool> progress(QString, std::optional<QString>, int, QString, QString) override { co_return true; }
    void stop() override {}
    void result(QString, QString, QString) override {}
    void requestNotifications() override {}
    void foreground() override {}
    void setPauseHook(std::function<void()>) override {}
    void setExpiryHook(std::function<void()>) override {}
};

}  // namespace orvelle
