/*
 * Checks how SieveParams turns a gzip-compressed tar archive into three graph byte strings and a
 * parsed configuration, and how IniDocument reads its text. Stored model archives are compared
 * with known sizes and settings, while small archives built in memory cover member naming, order,
 * repetition and unknown entries. A further table damages such archives or declares excessive
 * sizes, and compares the error message and whether a cause is attached. Cases that expect
 * warnings, or their absence, install a WarningCapture before loading, since it sees only what is
 * logged during its lifetime.
 */
#include "sievenet/runner/params.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sievenet/testing/archive_builder.hpp"
#include "sievenet/testing/warnings.hpp"

namespace {

using sievenet::runner::SieveParams;
using sievenet::testing::make_archive;
using sievenet::testing::TarFile;
using sievenet::testing::WarningCapture;

// Shared by the archives that need a valid configuration. It includes an empty value and
// comma-separated lists, so a loader that dropped or split these would be noticed.
const std::string kConfig =
    "[train]\nseed = 43\ndevice = \nmodel = deepfilternet3\n"
    "dataloader_snrs = -100,-5,0,5,10,20,40\n\n"
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n"
    "[deepfilternet]\nconv_lookahead = 2\nconv_kernel = 1,3\n";

// Returns a marker text for a missing section or key, so that a missing key cannot be mistaken for
// one with an empty value, such as device.
std::string value(const SieveParams& p, std::string_view section, std::string_view key) {
    const auto* s = p.config.section(section);
    if (s == nullptr) {
        return "<no section>";
    }
    auto v = s->get(key);
    return v ? std::string(*v) : "<no key>";
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Expected byte counts of the three graphs in a stored archive. The single df_lookahead text is
// compared with both df_lookahead and conv_lookahead, so an archive where the two differ would
// need another field.
struct ShippedCase {
    const char* name;
    const char* file;
    std::size_t enc, erb, df;
    const char* df_lookahead;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// output instead of a dump of the object's bytes.
void PrintTo(const ShippedCase& c, std::ostream* os) { *os << c.name; }

class ShippedArchive : public testing::TestWithParam<ShippedCase> {};

TEST_P(ShippedArchive, LoadsEveryMemberWithoutWarnings) {
    const auto& c = GetParam();
    const std::string path = std::string(VLMX_MODELS_DIR) + "/" + c.file;
    // Must exist before the load: its constructor clears the collected lines and redirects the
    // logger, and its destructor puts the previous sink back.
    WarningCapture warnings;
    auto params = SieveParams::from_file(path);
    ASSERT_TRUE(params) << params.error().full_text();
    EXPECT_TRUE(warnings.lines().empty());
    EXPECT_EQ(params->encoder.size(), c.enc);
    EXPECT_EQ(params->erb_decoder.size(), c.erb);
    EXPECT_EQ(params->df_decoder.size(), c.df);
    EXPECT_EQ(value(*params, "train", "model"), "deepfilternet3");
    // The key is present with nothing after the equals sign, which has to give an empty value and
    // not a missing key.
    EXPECT_EQ(value(*params, "train", "device"), "");
    EXPECT_EQ(value(*params, "df", "sr"), "48000");
    EXPECT_EQ(value(*params, "df", "fft_size"), "960");
    EXPECT_EQ(value(*params, "df", "hop_size"), "480");
    EXPECT_EQ(value(*params, "df", "nb_erb"), "32");
    EXPECT_EQ(value(*params, "df", "nb_df"), "96");
    EXPECT_EQ(value(*params, "df", "norm_tau"), "1");
    EXPECT_EQ(value(*params, "df", "df_lookahead"), c.df_lookahead);
    EXPECT_EQ(value(*params, "deepfilternet", "conv_lookahead"), c.df_lookahead);
    EXPECT_EQ(value(*params, "deepfilternet", "conv_ch"), "64");
    const auto names = [&] {
        std::vector<std::string> n;
        for (const auto& s : params->config.sections()) {
            n.push_back(s.name());
        }
        return n;
    }();
    // Stops the test before begin() + 4 could run past the end. Further sections may follow; only
    // the first four and their order are fixed.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"train", "distortion", "df", "deepfilternet"}));
}

// Loads one archive from memory and from disk and expects identical graphs, so the two entry
// points cannot drift apart. As a plain TEST it belongs to the suite ShippedArchive, while the
// parameterised cases run under Models/ShippedArchive.
TEST(ShippedArchive, FromBytesMatchesFromFile) {
    const std::string path = std::string(VLMX_MODELS_DIR) + "/dfn3/DeepFilterNet3_onnx.tar.gz";
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto a = SieveParams::from_bytes(bytes);
    auto b = SieveParams::from_file(path);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->encoder, b->encoder);
    EXPECT_EQ(a->erb_decoder, b->erb_decoder);
    EXPECT_EQ(a->df_decoder, b->df_decoder);
    EXPECT_EQ(value(*a, "deepfilternet", "conv_kernel"), "1,3");
}

INSTANTIATE_TEST_SUITE_P(Models, ShippedArchive,
                         testing::Values(ShippedCase{"standard", "dfn3/DeepFilterNet3_onnx.tar.gz", 1954042,
                                                     3292397, 3340803, "2"},
                                         ShippedCase{"low_latency", "test/dfn3-ll-random/enh37_onnx.tar.gz",
                                                     6958469, 12816457, 19255736, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An archive's entries and what loading them must give. An empty enc, erb or df means that the
// graph stays empty, and warnings lists the exact log lines in order.
struct LayoutCase {
    const char* name;
    std::vector<TarFile> files;
    std::string enc, erb, df;
    bool has_config;
    std::vector<std::string> warnings;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ArchiveLayout : public testing::TestWithParam<LayoutCase> {};

// Absent members are no error: the load succeeds and the matching fields stay empty.
TEST_P(ArchiveLayout, RecognisesMembersByTheirLastPathComponent) {
    const auto& c = GetParam();
    WarningCapture warnings;
    auto params = SieveParams::from_bytes(make_archive(c.files));
    ASSERT_TRUE(params) << params.error().full_text();
    EXPECT_EQ(bytes_text(params->encoder), c.enc);
    EXPECT_EQ(bytes_text(params->erb_decoder), c.erb);
    EXPECT_EQ(bytes_text(params->df_decoder), c.df);
    EXPECT_EQ(!params->config.empty(), c.has_config);
    if (c.has_config) {
        EXPECT_EQ(value(*params, "train", "model"), "deepfilternet3");
        EXPECT_EQ(value(*params, "train", "dataloader_snrs"), "-100,-5,0,5,10,20,40");
    }
    // Compares the full list, so a case with no expected warnings also fails when an unexpected
    // one is logged.
    EXPECT_EQ(warnings.lines(), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveLayout,
    testing::Values(
        LayoutCase{"nested",
                   {{"tmp/export/enc.onnx", "E"},
                    {"tmp/export/erb_dec.onnx", "R"},
                    {"tmp/export/df_dec.onnx", "D"},
                    {"tmp/export/config.ini", kConfig}},
                   "E",
                   "R",
                   "D",
                   true,
                   {}},
        LayoutCase{"top_level_any_order",
                   {{"config.ini", kConfig}, {"df_dec.onnx", "D"}, {"enc.onnx", "E"}, {"erb_dec.onnx", "R"}},
                   "E",
                   "R",
                   "D",
                   true,
                   {}},
        LayoutCase{"extra_entry",
                   {{"tmp/export/enc.onnx", "E"},
                    {"tmp/export/README", "hello"},
                    {"tmp/export/config.ini", kConfig}},
                   "E",
                   "",
                   "",
                   true,
                   {"Found non-matching item in model tar file: \"tmp/export/README\""}},
        LayoutCase{"name_only_ends_with_a_member",
                   {{"tmp/xenc.onnx", "X"}, {"tmp/enc.onnx.bak", "B"}},
                   "",
                   "",
                   "",
                   false,
                   {"Found non-matching item in model tar file: \"tmp/xenc.onnx\"",
                    "Found non-matching item in model tar file: \"tmp/enc.onnx.bak\""}},
        LayoutCase{"no_config", {{"enc.onnx", "E"}}, "E", "", "", false, {}},
        LayoutCase{"repeated_graph_appends",
                   {{"a/enc.onnx", "first"}, {"b/enc.onnx", "second"}},
                   "firstsecond",
                   "",
                   "",
                   false,
                   {}},
        LayoutCase{"version_text",
                   {{"version.txt", "dfn3-release-1"}, {"config.ini", kConfig}},
                   "",
                   "",
                   "",
                   true,
                   {}},
        LayoutCase{"member_spanning_blocks",
                   {{"enc.onnx", std::string(70000, 'e')}, {"erb_dec.onnx", std::string(512, 'r')}},
                   std::string(70000, 'e'),
                   std::string(512, 'r'),
                   "",
                   false,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;  // the context; a cause follows where the loader gives one
    bool has_cause;
};

// Keeps the first `keep` bytes. It must not exceed the size, because resize would then append
// zeros instead of cutting.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

std::vector<std::uint8_t> cut_end(std::vector<std::uint8_t> bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// The gzip member with one byte of its end (its CRC and length) changed.
std::vector<std::uint8_t> damaged_from_end(std::vector<std::uint8_t> bytes, std::size_t from_end) {
    // Positions count from 1 for the last byte. The trailer is four CRC bytes followed by four
    // length bytes, so 8 hits the first CRC byte and 1 the last length byte. Flipping a bit with
    // XOR changes the byte whatever its value was.
    bytes[bytes.size() - from_end] ^= 0x01;
    return bytes;
}

// An archive whose single member declares `size` bytes but holds none.
std::vector<std::uint8_t> declaring(const std::string& name, std::uint64_t size, char type = '0') {
    // Starts from a valid archive with an empty member, so the name and the other header fields
    // are already in place and only size, type and checksum need patching. The size field has
    // eleven octal digits, so `size` must stay below 8 GiB.
    auto tar = sievenet::testing::make_tar({{name, ""}});
    tar[156] = static_cast<std::uint8_t>(type);
    std::snprintf(reinterpret_cast<char*>(tar.data() + 124), 12, "%011llo",
                  static_cast<unsigned long long>(size));
    // Size and type have changed, so the checksum is computed again; otherwise the header could be
    // rejected for its checksum and the size limit would not be what the test reaches.
    std::memset(tar.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += tar[i];
    }
    std::snprintf(reinterpret_cast<char*>(tar.data() + 148), 8, "%06o", sum);
    return sievenet::testing::gzip(tar);
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ArchiveFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ArchiveFailure, ReportsTheStepThatFailed) {
    const auto& c = GetParam();
    auto params = SieveParams::from_bytes(c.bytes);
    ASSERT_FALSE(params);
    // Only the outermost message is compared; the text of a cause is left open and just its
    // presence is checked.
    EXPECT_EQ(params.error().message(), c.message);
    EXPECT_EQ(!params.error().causes().empty(), c.has_cause) << params.error().full_text();
}

// A graph member big enough that cutting the compressed stream in half ends
// inside its data; random bytes keep it from compressing away.
std::string noise_bytes(std::size_t n) {
    std::string s(n, '\0');
    // The fixed start value gives the same bytes on each run. Arithmetic wraps at 32 bits and the
    // top byte is taken, because the low bits of such a generator repeat quickly; the first step
    // gives 87628868, whose top byte is 5.
    std::uint32_t x = 12345;
    for (auto& ch : s) {
        x = x * 1664525u + 1013904223u;
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

// The split in "48\xff" "000" ends the hex escape, which would otherwise swallow the zeros. In
// "\xc3\x28" the lead byte has no continuation byte, so the text is not UTF-8. Keeping 15 bytes
// leaves the 10-byte gzip header and 5 more, too few for a tar header. Cutting 3 bytes from the
// end leaves 5 of the trailer's 8. The oversized graph declares 300 MiB against a limit of 256
// MiB, and its error is returned without a wrapping message, as is the one for the graph cut
// short.
INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveFailure,
    testing::Values(
        FailureCase{"config_not_utf8",
                    make_archive({{"config.ini",
                                   "[df]\nsr = 48\xff"
                                   "000\n"}}),
                    "Could not load config from tar file.", true},
        FailureCase{"config_not_ini", make_archive({{"config.ini", "[df]\nthis is no key line\n"}}),
                    "Could not load config from tar file.", true},
        FailureCase{"version_not_utf8", make_archive({{"version.txt", "id \xc3\x28"}}),
                    "Could not read version.txt", false},
        FailureCase{"not_gzip", std::vector<std::uint8_t>(600, 'x'), "Could not open model tar entry.", true},
        FailureCase{"empty", {}, "Could not open model tar entry.", true},
        FailureCase{"cut_in_a_header", truncated(make_archive({{"config.ini", kConfig}}), 15),
                    "Could not open model tar entry.", true},
        FailureCase{"cut_in_a_graph", truncated(make_archive({{"enc.onnx", noise_bytes(200000)}}), 100000),
                    "unexpected end of gzip data", false},
        // The gzip trailer is read and checked even though the tar stream
        // ended before it.
        FailureCase{"cut_in_the_trailer", cut_end(make_archive({{"config.ini", kConfig}}), 3),
                    "Could not open model tar entry.", true},
        FailureCase{"crc_damaged", damaged_from_end(make_archive({{"config.ini", kConfig}}), 8),
                    "Could not open model tar entry.", true},
        FailureCase{"length_damaged", damaged_from_end(make_archive({{"config.ini", kConfig}}), 1),
                    "Could not open model tar entry.", true},
        // Sizes are refused before anything is allocated for them.
        FailureCase{"oversized_graph", declaring("enc.onnx", std::uint64_t{300} << 20),
                    "tar entry of 314572800 bytes is over the limit of 268435456", false},
        FailureCase{"oversized_config", declaring("config.ini", std::uint64_t{1} << 30),
                    "Could not load config from tar file.", true},
        FailureCase{"oversized_long_name", declaring("././@LongLink", std::uint64_t{2} << 20, 'L'),
                    "Could not open model tar entry.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveFile, MissingFileCannotBeOpened) {
    auto params = SieveParams::from_file("/nonexistent/dir/model.tar.gz");
    ASSERT_FALSE(params);
    // The full text joins the context and the system's reason with ": ", so this fixes both the
    // wording and the joining.
    EXPECT_EQ(params.error().full_text(), "Could not open model tar file.: No such file or directory");
}

TEST(ArchiveFile, StreamsTheSameMembersAsBytes) {
    // The noise hardly compresses, so the file on disk stays large and reading it takes more than
    // a trivial amount of input.
    const auto files = std::vector<TarFile>{{"x/enc.onnx", noise_bytes(300000)}, {"x/config.ini", kConfig}};
    const auto bytes = make_archive(files);
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("sievenet-archive-" + std::to_string(::getpid()) + ".tar.gz");
    {
        // The inner scope closes the stream, so the bytes are flushed to disk before from_file
        // opens the path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto params = SieveParams::from_file(path);
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(params) << params.error().full_text();
    EXPECT_EQ(bytes_text(params->encoder), files[0].data);
    EXPECT_EQ(value(*params, "deepfilternet", "conv_lookahead"), "2");
}

// A section that appears twice is merged into its first position, and the later value of k
// replaces the earlier one. A line is split at its first equals sign, so x=y=z gives x the value
// y=z. The carriage return before a newline is dropped, while the space inside "1,2, 3" is kept.
TEST(Ini, KeepsSectionsInOrderAndValuesAsWritten) {
    auto doc =
        sievenet::IniDocument::parse("; comment\n[b]\nk = \nlist = 1,2, 3\n\n[a]\nx=y=z\r\n[b]\nk = later\n");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->sections().size(), 2u);
    EXPECT_EQ(doc->sections()[0].name(), "b");
    EXPECT_EQ(doc->sections()[1].name(), "a");
    EXPECT_EQ(doc->section("b")->get("k"), "later");
    EXPECT_EQ(doc->section("b")->get("list"), "1,2, 3");
    EXPECT_EQ(doc->section("a")->get("x"), "y=z");
    // A missing key gives nullopt and a missing section a null pointer, so callers can tell both
    // from an empty value.
    EXPECT_EQ(doc->section("a")->get("missing"), std::nullopt);
    EXPECT_EQ(doc->section("c"), nullptr);
}

}  // namespace
