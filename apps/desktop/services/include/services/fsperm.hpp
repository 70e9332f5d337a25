// Keeps the user's files private: folders 0700, files 0600. A mode that
// cannot be changed is logged as a warning and never stops the caller.
// No state, no locks: any thread may call these.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace fsperm {

// The logger source of every warning here.
inline constexpr std::string_view log_source = "loomtone_lib::fsperm";

// Gives `path` (links followed) exactly the permission bits `bits` when it
// exists and does not have them already.
void set_mode(const std::filesystem::path& path, mode_t bits);

// Optionally creates the folder and its missing ancestors, then gives it 0700.
void restrict_dir(const std::filesystem::path& path, bool create);

// Gives the folder and every folder below it 0700 and every other entry
// 0600. Links inside the tree are neither followed nor changed.
void restrict_tree(const std::filesystem::path& path);

}  // namespace fsperm
