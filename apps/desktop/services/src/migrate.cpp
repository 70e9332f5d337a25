/*
 * Copies the settings of a former configuration folder, a sibling of the present one, into the
 * present folder, changing former names in JSON texts on the way. run_first_launch finds the
 * former folder and calls migrate_config, which copies the presets and then two settings files by
 * way of copy_dir and copy_json. Progress is kept on disk: an in-progress note lists the finished
 * items so that a cut copy can resume, and a final marker stops later runs from copying again. The
 * former folder is only read. A failed copy becomes a warning in the report and does not stop the
 * launch.
 */
#include "services/migrate.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "services/files.hpp"
#include "vlmx/json_input.hpp"
#include "vlmx/private_folders.hpp"

namespace migrate {
namespace {

namespace fs = std::filesystem;

// Migrated files are private from the start; the start-up sequence restricts
// the whole folder again once the copy is complete.
constexpr mode_t file_mode = 0600;

std::string system_text(const std::error_code& error) { return error.message(); }

// Any entry of that name whose status can be read, links included.
bool exists_readable(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool is_regular(const fs::path& path) {
    std::error_code error;
    // Unlike the lstat test above, this follows links, so a link to a regular file counts as one.
    return fs::is_regular_file(path, error);
}

std::expected<void, std::string> create_folder(const fs::path& folder) {
    if (const auto error = vlmx::create_private_folders(folder))
        return std::unexpected(fmt::format("create {}: {}", folder.string(), system_text(error)));
    return {};
}

// The extension is exactly "json" and the dot is not the name's first character.
bool has_json_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    // So "a.b.json" passes, while ".json", whose dot is at 0, and "a.JSON" do not.
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// JSON nested deeper than outside text may be is not rewritten but copied as
// it is, so that no walk over it can exhaust the stack.
std::optional<nlohmann::json> parse_json(const std::string& bytes) {
    auto parsed = vlmx::parse_json(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::expected<void, std::string> copy_bytes(const fs::path& source, const fs::path& destination) {
    auto bytes = files::read_whole(source);
    if (!bytes) {
        return std::unexpected(fmt::format("copy {}: {}", source.string(), system_text(bytes.error())));
    }
    if (auto written = files::write_atomically(destination, *bytes, file_mode); !written) {
        return std::unexpected(fmt::format("copy {}: {}", source.string(), written.error()));
    }
    return {};
}

std::expected<void, std::string> write_marker(const fs::path& path, std::string_view text) {
    if (auto written = files::write_atomically(path, text, file_mode); !written) {
        return std::unexpected(fmt::format("write the marker: {}", written.error()));
    }
    return {};
}

// The in-progress note: where the copy comes from, then one finished item a line.
std::expected<void, std::string> write_note(const fs::path& path, const fs::path& former_dir,
                                            const std::vector<std::string>& done) {
    // The whole note is written again for each finished item. finished_items relies on this layout
    // and skips the first line.
    std::string text = fmt::format("Copying from {}.\n", former_dir.string());
    for (const auto& item : done) text += item + "\n";
    return write_marker(path, text);
}

std::vector<std::string> finished_items(const fs::path& path) {
    std::vector<std::string> done;
    auto text = files::read_whole(path);
    // A note that cannot be read gives an empty list, so the resumed copy treats each item as
    // unfinished and does it again.
    if (!text) return done;
    std::string_view rest = *text;
    // The first line is the heading and not an item: "Copying from /a.\npresets\n" gives just
    // "presets".
    bool first = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!first && !line.empty()) done.emplace_back(line);
        first = false;
    }
    return done;
}

}  // namespace

Report run_first_launch(const fs::path& config_dir, const std::optional<fs::path>& home) {
    Report report;
    if (auto former = legacy_config_dir(config_dir)) {
        if (auto copied = migrate_config(config_dir, *former)) {
            report = std::move(*copied);
        } else {
            // The report keeps its defaults apart from the warning; items finished before the
            // failure are not listed in it. If the in-progress note was written, it is still there
            // for the next start to resume from.
            report.warnings.push_back(fmt::format("could not copy the old settings: {}", copied.error()));
        }
    }
    report.login_item = home ? take_legacy_login_item(*home) : false;
    return report;
}

std::optional<fs::path> legacy_config_dir(const fs::path& config_dir) {
    // Trailing slashes are cut because filename() of "/a/b/" is empty. With them gone, "/a/b/"
    // gives the former folder "/a/" plus former_id.
    std::string text = config_dir.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path trimmed(text);
    const std::string name = trimmed.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // A folder that already bears the former name would be copied onto itself.
    if (name == former_id) return std::nullopt;
    return trimmed.parent_path() / former_id;
}

std::expected<Report, std::string> migrate_config(const fs::path& config_dir, const fs::path& former_dir) {
    Report report;
    std::error_code error;
    // With no former folder there is nothing to copy, and no marker is written either, so the next
    // start looks again.
    if (!fs::is_directory(former_dir, error)) return report;
    const fs::path marker = config_dir / marker_name;
    const fs::path in_progress = config_dir / in_progress_name;
    if (exists_readable(marker)) return report;
    // A copy cut short by a crash or a failure left its in-progress note,
    // which lists the items it finished: the next start finishes the rest
    // (the files the application wrote in between are not the user's old
    // ones). Without the note, files of ours mean the folder is in use.
    const bool resuming = exists_readable(in_progress);
    if (!resuming &&
        (exists_readable(config_dir / "settings.json") || exists_readable(config_dir / "app-prefs.json"))) {
        return report;
    }
    // The earlier items are carried over because each new note replaces the old one and must still
    // list them.
    std::vector<std::string> done = resuming ? finished_items(in_progress) : std::vector<std::string>{};
    // Call this only after the item is completely copied. A crash between the copy and the note
    // then repeats the item on the next start, where the opposite order would lose it.
    auto finished = [&](std::string_view item) -> std::expected<void, std::string> {
        done.emplace_back(item);
        report.copied.emplace_back(item);
        return write_note(in_progress, former_dir, done);
    };
    // An item finished by an earlier run is skipped but still reported as copied, so the report
    // covers the whole migration and not just this run.
    auto already = [&](std::string_view item) {
        if (std::ranges::find(done, item) == done.end()) return false;
        report.copied.emplace_back(item);
        return true;
    };

    if (auto created = create_folder(config_dir); !created) return std::unexpected(created.error());
    // The note must be on disk before the first file is copied. Otherwise a crash after
    // settings.json would leave a folder that looks as if it were in use, and the rest would never
    // be copied.
    if (!resuming) {
        if (auto noted = write_note(in_progress, former_dir, done); !noted)
            return std::unexpected(noted.error());
    }
    if (fs::is_directory(former_dir / "presets", error) && !already("presets")) {
        // Presets saved since the cut are kept; the rest are copied.
        auto count = copy_dir(former_dir / "presets", config_dir / "presets", true, resuming);
        if (!count) return std::unexpected(count.error());
        report.rewritten += *count;
        if (auto noted = finished("presets"); !noted) return std::unexpected(noted.error());
    }
    // Unlike presets, these two files are overwritten on a resumed run unless the note lists them.
    // One that is absent from the former folder is passed over and not listed.
    for (std::string_view name : {"settings.json", "app-prefs.json"}) {
        if (!is_regular(former_dir / name) || already(name)) continue;
        auto count = copy_json(former_dir / name, config_dir / name);
        if (!count) return std::unexpected(count.error());
        report.rewritten += *count;
        if (auto noted = finished(name); !noted) return std::unexpected(noted.error());
    }

    // The marker is written before the note is removed. A crash between the two leaves both, and
    // the next start tests the marker first and stops; in the opposite order it would find
    // settings files with neither and could not tell that the copy was complete.
    auto marked =
        write_marker(marker, fmt::format("Copied from {} by Vellumix {}.\nThe old folder was not changed.\n",
                                         former_dir.string(), VLMX_APP_VERSION));
    if (!marked) return std::unexpected(marked.error());
    // A failure here is ignored, since a leftover note has no effect once the marker exists.
    fs::remove(in_progress, error);
    report.migrated = true;
    return report;
}

// Copies a folder with its subfolders and returns how many JSON texts were changed, not how many
// files were copied. The first file that cannot be copied ends the whole walk with an error,
// leaving the files already copied in place.
std::expected<std::size_t, std::string> copy_dir(const fs::path& source, const fs::path& destination,
                                                 bool rewrite, bool keep_existing) {
    if (auto created = create_folder(destination); !created) return std::unexpected(created.error());
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error) return std::unexpected(fmt::format("read {}: {}", source.string(), system_text(error)));
    std::size_t changed = 0;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        std::error_code status_error;
        // The status is that of the entry itself and not of a link's target. Links therefore match
        // neither branch below and are not copied, which also keeps the recursion from following a
        // link back to a parent folder.
        const auto status = entries->symlink_status(status_error);
        if (status_error) continue;
        const fs::path from = entries->path();
        const fs::path to = destination / from.filename();
        if (status.type() == fs::file_type::directory) {
            auto count = copy_dir(from, to, rewrite, keep_existing);
            if (!count) return count;
            changed += *count;
        } else if (status.type() == fs::file_type::regular) {
            // On a resumed run a file already at the destination wins, even if it is only a link.
            if (keep_existing && exists_readable(to)) continue;
            if (rewrite && has_json_extension(from)) {
                auto count = copy_json(from, to);
                if (!count) return count;
                changed += *count;
            } else if (auto copied = copy_bytes(from, to); !copied) {
                return std::unexpected(copied.error());
            }
        }
    }
    return changed;
}

// Copies one JSON file with former names in its string values replaced; object keys are left
// alone. Text that parses is written out again with an indent of two spaces even when nothing
// changed, and text that does not parse is copied byte for byte with a count of 0.
std::expected<std::size_t, std::string> copy_json(const fs::path& source, const fs::path& destination) {
    auto bytes = files::read_whole(source);
    if (!bytes)
        return std::unexpected(fmt::format("read {}: {}", source.string(), system_text(bytes.error())));
    std::size_t changed = 0;
    std::string out;
    if (auto value = parse_json(*bytes)) {
        changed = remap_json(*value);
        out = value->dump(2);
    } else {
        out = std::move(*bytes);
    }
    if (auto written = files::write_atomically(destination, out, file_mode); !written) {
        return std::unexpected(fmt::format("write {}: {}", destination.string(), written.error()));
    }
    return changed;
}

bool take_legacy_login_item(const fs::path&) { return false; }

}  // namespace migrate
