#pragma once
// The "app_video_open" event of one opened video: sent once, as soon as the
// facts of the open are complete, and once more, marked "afterLogin", when
// the user was signed out at that sending and has signed in by the time
// translation is first started for the video.

#include <nlohmann/json.hpp>

#include <QPointer>

namespace orvelle {

class Analytics;

class VideoOpenReport {
public:
    using Json = nlohmann::ordered_json;

    VideoOpenReport(Analytics& hub, Json facts);

    // Sends the event with the facts and `extra` (which replaces facts of
    // the same name); nothing once it was sent.
    void send(const Json& extra = Json::object());
    // At each start of translation: sends the event when it was not sent yet,
    // or its "afterLogin" copy when the user has signed in since.
    void beforeAttempt();

    bool sent() const { return _sent; }
    bool loginPending() const { return _loginPending; }
    const Json& facts() const { return _facts; }

private:
    QPointer<Analytics> _hub;
    Json _facts;
    bool _sent = false;
    bool _loginPending = false;
};

}  // namespace orvelle
