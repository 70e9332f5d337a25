/*
 * Runs a body on a detached, named thread and answers the system's message when the thread cannot
 * be created.
 */
#include "controller/core/threads.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace controller {

std::expected<void, std::string> start_detached(std::string_view name, std::function<void()> body) {
    try {
        std::thread thread([name = std::string(name), body = std::move(body)] {
            vlmx::set_current_thread_name(name);
            // An exception leaving a thread's function would end the whole process through
            // std::terminate, so what the body throws is logged here instead.
            try {
                body();
            } catch (const std::exception& e) {
                vlmx::log::error("controller", "thread {} ended abnormally: {}", name, e.what());
            } catch (...) {
                vlmx::log::error("controller", "thread {} ended abnormally", name);
            }
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace controller
