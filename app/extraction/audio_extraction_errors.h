#pragma once
// The ways an audio capture fails, as the extractor's callers see them.

#include <QString>

#include <exception>
#include <stdexcept>

namespace orvelle {

class AudioExtractionException : public std::runtime_error {
public:
    explicit AudioExtractionException(const QString& message)
        : std::runtime_error(("AudioExtractionException: " + message).toStdString()), _message(message) {}
    const QString& message() const { return _message; }
    // "AudioExtractionException: " followed by the message.
    QString toString() const { return QString::fromUtf8(what()); }

private:
    QString _message;
};

// The caller gave the request up.
class AudioExtractionCancelled : public AudioExtractionException {
public:
    AudioExtractionCancelled() : AudioExtractionException(QStringLiteral("cancelled")) {}
};

// The span lies wholly or partly after the end of the media's audio, which
// ends at `end` seconds of media time.
class AudioExtractionEnded : public AudioExtractionException {
public:
    explicit AudioExtractionEnded(double end) : AudioExtractionException(QStringLiteral("audio ended")), _end(end) {}
    double end() const { return _end; }

private:
    double _end;
};

// The player's core logged a fatal error.
class AudioExtractionFatal : public AudioExtractionException {
public:
    AudioExtractionFatal() : AudioExtractionException(QStringLiteral("native fatal")) {}
};

// True when `error` is the cancellation of an extraction, which ends an
// attempt without being its failure.
inline bool isExtractionCancellation(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const AudioExtractionCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvelle
