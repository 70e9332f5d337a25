/*
 * Turns the microphone-level and call-app warnings into JSON objects with a single key, such as
 * `{"warning":"quiet"}`, taking each value from a fixed text per enumerator.
 */
#include "records/warnings.hpp"

#include "records/json_writer.hpp"

namespace api {

std::string_view to_text(MicLevel level) {
    switch (level) {
        case MicLevel::None:
            return "none";
        case MicLevel::Quiet:
            return "quiet";
        case MicLevel::Loud:
            return "loud";
    }
    // Reached only by a value outside the enumerators; with no default label, the compiler can
    // still warn when a new enumerator has no case.
    return "none";
}

std::string_view to_text(CallAppProblem problem) {
    switch (problem) {
        case CallAppProblem::None:
            return "none";
        case CallAppProblem::WrongOutput:
            return "wrongOutput";
        case CallAppProblem::Silent:
            return "silent";
    }
    return "none";
}

std::string MicLevelEvent::to_json() const {
    JsonWriter w;
    w.begin_object().key("warning").string(to_text(warning)).end_object();
    return w.take();
}

std::string CallAppEvent::to_json() const {
    JsonWriter w;
    w.begin_object().key("problem").string(to_text(problem)).end_object();
    return w.take();
}

}  // namespace api
