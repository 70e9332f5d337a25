/*
 * Rethrows the exception being handled to get its text, so it must be called from within a catch
 * handler; with no current exception the bare throw ends the program.
 */
#include "commands/blocking.hpp"

#include <typeinfo>

namespace commands {

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the work ended abnormally";
    }
}

}  // namespace commands
