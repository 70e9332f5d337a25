// Collects the lines the logger passes on (warnings and errors) while it
// lives, so that tests can check the model's warnings word for word.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "vlmx/log.hpp"

namespace sievenet::testing {

class WarningCapture {
public:
    WarningCapture() : previous_(vlmx::log::set_sink(&collect)) { store().clear(); }
    ~WarningCapture() { vlmx::log::set_sink(previous_); }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    const std::vector<std::string>& lines() const { return store(); }

private:
    static std::vector<std::string>& store() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void collect(vlmx::log::Level, std::string_view, std::string_view message) {
        store().emplace_back(message);
    }

    vlmx::log::Sink previous_;
};

}  // namespace sievenet::testing
