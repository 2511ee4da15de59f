/*
 * Turns the failed windows of a whole-video run into "whole_video" failure scenes. The returned
 * sink opens a context at the window's start, copies code, diagnostic and stack into the details,
 * and records them in one call.
 */
#include "app/translation/whole_video_scenes.h"

#include "app/telemetry/failure_scenes.h"

#include <QPointer>

namespace orvelle {

WholeVideoSceneSink wholeVideoScenes(FailureSceneReporter* reporter) {
    if (!reporter)
        return {};
    QPointer<FailureSceneReporter> guard(reporter);
    return [guard](const WholeVideoScene& scene) {
        // A sink that outlives the reporter finds the QPointer null and drops the scene.
        if (!guard)
            return;
        // Nothing thrown while recording reaches the caller, so a scene that cannot be written
        // does not disturb the run.
        try {
            const FailureSceneContext context =
                guard->begin(QStringLiteral("whole_video"), std::nullopt, std::int64_t(scene.windowStart));
            FailureSceneDetails details;
            details.failureCode = scene.failureCode;
            if (scene.diagnostic) {
                details.extractStage = stageValue(scene.diagnostic->stage);
                details.safeCauseCode = scene.diagnostic->causeCode;
                details.safeCauseMissing = scene.diagnostic->causeMissing;
            }
            details.stack = scene.stack;
            // A flow that ended on a code alone fails with that code.
            std::exception_ptr error = scene.cause ? scene.cause : sceneStateError(scene.failureCode);
            guard->record(context, error, scene.stage, details);
        } catch (...) {
        }
    };
}

}  // namespace orvelle
