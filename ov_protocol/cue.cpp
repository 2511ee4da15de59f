/*
 * Converts cues and jobs between JSON and values, and picks the cue to show at a playback
 * position. Parsing checks fields one after another and throws at the first bad one, so a caller
 * gets a complete job or none. The status names come from one switch that serves both directions.
 * Choosing a cue is a separate step that works on the parsed lists and passes over cues without a
 * letter or digit.
 */
#include "ov_protocol/cue.h"

#include "ov_protocol/json_fields.h"
#include "app/core/base/number_text.h"
#include "app/core/base/value_errors.h"

#include <QChar>

#include <cmath>

namespace orvelle {

using Json = nlohmann::ordered_json;
namespace jf = json_fields;

// The two times are not compared. A cue whose end is not after its start still parses, but `cueAt`
// can never pick it.
Cue Cue::fromJson(const Json& json) {
    jf::requireObject(json, "cue");
    Cue cue;
    cue.start = jf::requireNumber(json, "start");
    cue.end = jf::requireNumber(json, "end");
    cue.text = jf::requireText(json, "text");
    cue.sourceText = jf::optionalText(json, "sourceText");
    return cue;
}

Json Cue::toJson() const {
    Json json = Json::object();
    json["start"] = start;
    json["end"] = end;
    json["text"] = text.toStdString();
    // An absent source text leaves the key out, whereas a job writes null for its absent fields.
    if (sourceText) json["sourceText"] = sourceText->toStdString();
    return json;
}

QString Cue::toString() const {
    return QStringLiteral("Cue[%1, %2) %3").arg(decimalText(start), decimalText(end), text);
}

QString jobStatusWireName(JobStatus status) {
    // Without a default label, a compiler that checks enum switches can point out a status that
    // was added but not named here.
    switch (status) {
    case JobStatus::pending: return QStringLiteral("pending");
    case JobStatus::running: return QStringLiteral("running");
    case JobStatus::done: return QStringLiteral("done");
    case JobStatus::noSpeech: return QStringLiteral("no_speech");
    case JobStatus::failed: return QStringLiteral("failed");
    case JobStatus::expired: return QStringLiteral("expired");
    }
    return QStringLiteral("pending");
}

JobStatus parseJobStatus(const QString& text) {
    // A new status must join this list as well, or its own wire name would be refused as unknown.
    // The match is exact, including case.
    for (JobStatus status : {JobStatus::pending, JobStatus::running, JobStatus::done,
                             JobStatus::noSpeech, JobStatus::failed, JobStatus::expired}) {
        if (text == jobStatusWireName(status)) return status;
    }
    throw FormatError(QStringLiteral("unknown job status: ") + text);
}

bool isTerminal(JobStatus status) {
    // Written as an exclusion, so a status added later counts as terminal unless it is named here.
    return status != JobStatus::pending && status != JobStatus::running;
}

Job Job::fromJson(const Json& json) {
    jf::requireObject(json, "job");
    Job job;
    job.jobKey = jf::requireText(json, "jobKey");
    job.status = parseJobStatus(jf::requireText(json, "status"));

    // A missing or null list leaves the job with no cues, but one malformed cue fails the whole
    // job.
    if (auto it = json.find("cues"); it != json.end() && !it->is_null()) {
        if (!it->is_array()) {
            throw JsonTypeError(QStringLiteral("\"cues\" must be a list or null, got %1")
                                    .arg(jf::typeName(*it)));
        }
        job.cues.reserve(it->size());
        for (const Json& element : *it) job.cues.push_back(Cue::fromJson(element));
    }

    job.errorCode = jf::optionalText(json, "errorCode");

    if (auto updated = jf::optionalNumber(json, "updatedAt")) {
        const double cut = std::trunc(*updated);
        // Outside the int64 range the cast would be undefined; such a stamp is
        // no time at all, so it fails like any other malformed field.
        if (!(cut >= -9.2233720368547758e18 && cut < 9.2233720368547758e18)) {
            throw JsonTypeError(QStringLiteral("\"updatedAt\" is out of range"));
        }
        job.updatedAt = std::int64_t(cut);
    }

    jf::optionalText(json, "resultNotice");  // checked, not kept

    // A value of another type is passed over without an error, and the language stays unset.
    if (auto it = json.find("detectedLanguage"); it != json.end() && it->is_string()) {
        job.detectedLanguage = QString::fromStdString(it->get_ref<const std::string&>());
    }

    jf::optionalNumber(json, "rangeStart");  // checked, not kept
    jf::optionalNumber(json, "rangeEnd");
    return job;
}

// The fields that `fromJson` checks but does not keep are lost in a round trip.
Json Job::toJson() const {
    Json json = Json::object();
    json["jobKey"] = jobKey.toStdString();
    json["status"] = jobStatusWireName(status).toStdString();
    Json list = Json::array();
    for (const Cue& cue : cues) list.push_back(cue.toJson());
    json["cues"] = std::move(list);
    // Both branches are wrapped in `Json` because a conditional expression needs one common type.
    json["errorCode"] = errorCode ? Json(errorCode->toStdString()) : Json(nullptr);
    json["updatedAt"] = updatedAt ? Json(*updatedAt) : Json(nullptr);
    json["detectedLanguage"] =
        detectedLanguage ? Json(detectedLanguage->toStdString()) : Json(nullptr);
    return json;
}

bool hasLetterOrDigit(const QString& text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t code = text.at(i).unicode();
        // A character beyond U+FFFF takes two units: U+1D400 is D835 DC00, and neither half alone
        // counts as a letter. The pair is joined and its second unit skipped; an unpaired half is
        // tested alone and does not count.
        if (QChar::isHighSurrogate(code) && i + 1 < size &&
            text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (QChar::isLetterOrNumber(code)) return true;
    }
    return false;
}

namespace {

bool qualifies(const Cue& cue, double position) {
    // The end is exclusive, so at 5.0 a cue [2, 5) has gone and a cue [5, 8) applies.
    if (!(cue.start <= position && position < cue.end)) return false;
    if (hasLetterOrDigit(cue.text)) return true;
    return cue.sourceText && hasLetterOrDigit(*cue.sourceText);
}

}  // namespace

// The first qualifying cue in list order wins, so the lists need no sorting, and overlaps go to
// the earlier entry. `secondary` is consulted only when nothing in `primary` qualifies: if the
// primary cue at 3.0 is just "..." with no source text, a secondary cue [2, 4) reading "Hello" is
// returned.
std::optional<Cue> cueAt(const std::vector<Cue>& primary, const std::vector<Cue>& secondary,
                         double position) {
    for (const auto* list : {&primary, &secondary}) {
        for (const Cue& cue : *list) {
            if (qualifies(cue, position)) return cue;
        }
    }
    return std::nullopt;
}

}  // namespace orvelle
