#pragma once
// The method channels between the host program and App.
//
// Only strings and lists of strings cross, so an argument or an answer is a
// QVariant holding nothing, a QString or a QStringList. Each side installs one
// handler per channel name for the calls it receives and calls the other side
// with `invoke`; every answer arrives later, on the UI thread.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace orvelle {

struct ChannelReply {
    enum class Kind { Value, NotImplemented, Error };
    Kind kind = Kind::Value;
    QVariant value;  // null, QString or QStringList when kind == Value
    QString error;   // a readable message when kind == Error

    static ChannelReply of(QVariant v) { return {Kind::Value, std::move(v), {}}; }
    static ChannelReply null() { return {Kind::Value, QVariant(), {}}; }
    static ChannelReply notImplemented() { return {Kind::NotImplemented, QVariant(), {}}; }
    static ChannelReply failure(QString message) { return {Kind::Error, QVariant(), std::move(message)}; }

    bool ok() const { return kind == Kind::Value; }
};

using ChannelResponder = std::function<void(ChannelReply)>;
// A handler answers exactly once through the responder, now or later.
using ChannelHandler = std::function<void(const QString& method, const QVariant& argument, ChannelResponder)>;

// One side's view of the channels.
class ChannelEndpoint {
public:
    virtual ~ChannelEndpoint() = default;
    // Installs (or, with an empty handler, removes) the handler for calls arriving on `channel`.
    virtual void setHandler(const QString& channel, ChannelHandler handler) = 0;
    // Calls the other side. `onReply` may be empty when no answer is awaited.
    virtual void invoke(const QString& channel, const QString& method, const QVariant& argument,
                        ChannelResponder onReply) = 0;
};

inline constexpr const char* kWindowChannel = "orvelle/window";
inline constexpr const char* kFileDropChannel = "orvelle/file_drop";

}  // namespace orvelle
