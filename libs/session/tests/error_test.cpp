#include "session/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using session::error::JsonError;
using session::error::SessionError;

namespace {

struct TextCase {
    const char* name;
    SessionError error;
    std::string text;
};

class SessionErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(SessionErrorText, ShowsThePayloadInItsSentence) {
    EXPECT_EQ(GetParam().error.message(), GetParam().text);
    EXPECT_EQ(fmt::format("{}", GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SessionErrorText,
    testing::Values(
        TextCase{"version", SessionError::UnsupportedVersion{3},
                 "unsupported settings version 3 (this build understands version 1)"},
        TextCase{"preset_name", SessionError::InvalidPresetName{"the name is empty"},
                 "invalid preset name: the name is empty"},
        TextCase{"no_preset", SessionError::NoSuchPreset{"Evening"}, "no preset named \"Evening\""},
        TextCase{"model", SessionError::Model{"cannot load model /m.tar.gz: cannot open"},
                 "cannot load the noise-suppression model: cannot load model /m.tar.gz: cannot open"},
        TextCase{"layer", SessionError::layer(2, "the file path is empty"),
                 "layer 2: the file path is empty"},
        TextCase{"mismatch", SessionError::LayerMismatch{"2 layers, 3 expected"},
                 "the engine's layers do not match the previous settings (2 layers, 3 expected)"},
        TextCase{"invalid", SessionError::Invalid{"Join needs a room code."}, "Join needs a room code."},
        TextCase{"io",
                 SessionError::io("/tmp/a/settings.json", std::error_code(ENOENT, std::generic_category())),
                 "/tmp/a/settings.json: No such file or directory"},
        TextCase{"io_bad_utf8",
                 SessionError::io("/tmp/\xff\xfe.json", std::error_code(EACCES, std::system_category())),
                 "/tmp/\uFFFD\uFFFD.json: Permission denied"},
        TextCase{"json_reader",
                 SessionError::Json{JsonError{"expected a number", JsonError::Position{4, 17}}},
                 "invalid settings JSON: expected a number at line 4 column 17"},
        TextCase{"json_writer", SessionError::Json{JsonError{"cannot write a NaN", std::nullopt}},
                 "invalid settings JSON: cannot write a NaN"},
        TextCase{"other", SessionError::Other{vlmx::Error("A").caused_by("B")}, "A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionError, EngineErrorsKeepTheEnginesWords) {
    using audio_engine::error::EngineError;
    for (const EngineError& e :
         {EngineError(EngineError::NotRunning{}), EngineError(EngineError::UnknownLayer{3}),
          EngineError::startup("cannot open the microphone"), EngineError(EngineError::NotRoomHost{})}) {
        const SessionError wrapped = SessionError::engine(e);
        EXPECT_EQ(wrapped.message(), e.message());
        EXPECT_EQ(wrapped.get<SessionError::Engine>()->error.kind().index(), e.kind().index());
    }
}

TEST(SessionError, AlternateFormAddsTheCausesOfOtherOnly) {
    const SessionError other = SessionError::Other{vlmx::Error("A").caused_by("B").caused_by("C")};
    EXPECT_EQ(other.alternate_text(), "A: B: C");
    EXPECT_EQ(fmt::format("{:#}", other), "A: B: C");
    EXPECT_EQ(fmt::format("{}", other), "A");

    const SessionError layer = SessionError::layer(0, "cannot load x: cannot open x: gone");
    EXPECT_EQ(fmt::format("{:#}", layer), layer.message());
}

}  // namespace
