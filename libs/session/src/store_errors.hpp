// Failures of the store that the operating system has no code for, as
// error codes so that they travel in SessionError::Io like the others.
#pragma once
#include <system_error>

namespace session::store {

enum class StoreErrc { WriteZero = 1, InvalidUtf8 = 2 };

const std::error_category& store_category();

inline std::error_code make_error_code(StoreErrc e) { return {static_cast<int>(e), store_category()}; }

}  // namespace session::store
