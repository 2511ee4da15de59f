#pragma once
// The caption overlay's test harness: settings over a private preferences
// file with an overlay model on them, and the grey-background ink measures
// the window tests take of what the overlay drew.

#include "app/captions/subtitle_overlay_model.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/ui_friction.h"
#include "ov_protocol/cue.h"
#include "tests/support/fake_clock.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace orvelle::test::overlay {

// Settings over a private preferences file, and an overlay model over them
// on an area 800 x 500 with a fake clock and a friction tracker.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppSettings> settings;
    test::FakeClock clock;
    UiFriction friction{clock};
    SubtitleOverlayModel model;
    QSignalSpy adjusted{&model, &SubtitleOverlayModel::adjusted};

    explicit Fixture(double width = 800, double height = 500) {
        prefs = std::make_unique<PreferencesStore>(dir.filePath(QStringLiteral("prefs.json")));
        settings = QCoro::waitFor(AppSettings::load(*prefs, [] { return QStringList{QStringLiteral("en-US")}; }));
        model.setClock(clock);
        model.setSettings(settings.get());
        model.setFriction(&friction);
        model.setTappable(true);
        model.setAreaWidth(width);
        model.setAreaHeight(height);
    }

    QStringList adjustments() const {
        QStringList out;
        for (const QList<QVariant>& call : adjusted)
            out << call.at(0).toString();
        return out;
    }

    // A one-pointer drag from `from` by `by`, moving in a few steps.
    void drag(QPointF from, QPointF by) {
        model.scaleStart(from, 1);
        for (int i = 1; i <= 4; ++i)
            model.scaleUpdate(from + by * (i / 4.0), 1.0, 1);
        model.scaleEnd(0);
    }
};

Cue cue(const QString& text, std::optional<QString> source = std::nullopt) {
    return Cue{0, 10, text, std::move(source)};
}

QImage grab(QQuickView& view) {
    QImage image = view.grabWindow();
    return image.convertToFormat(QImage::Format_RGB32);
}

int distanceFromGrey(QRgb pixel) {
    return std::max({std::abs(qRed(pixel) - 128), std::abs(qGreen(pixel) - 128), std::abs(qBlue(pixel) - 128)});
}

// The bounding box (in logical pixels) of the pixels that differ from the grey.
QRectF inkBounds(const QImage& image, double dpr, int threshold = 24) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (distanceFromGrey(line[x]) > threshold) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return {};
    return QRectF(left / dpr, top / dpr, (right - left + 1) / dpr, (bottom - top + 1) / dpr);
}


}  // namespace orvelle::test::overlay
