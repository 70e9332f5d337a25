// Inputs for the settings reader: texts generated from the record's own
// keys and value forms, and mutations of known-good texts.
#pragma once
#include <random>
#include <string>
#include <vector>

namespace settings_fuzz {

class Inputs {
public:
    explicit Inputs(std::uint64_t seed);

    // The next input: about half generated, half mutated from the corpus.
    std::string next();

    // Keeps a text the reader accepted, as material for later mutations.
    void remember(std::string text);

private:
    std::string generated();
    std::string deep();
    std::string mutated();
    void value(std::string& out, int depth);
    std::string number();
    std::string string_literal();
    const std::string& pick_corpus();

    std::mt19937_64 random_;
    std::vector<std::string> corpus_;
};

}  // namespace settings_fuzz
