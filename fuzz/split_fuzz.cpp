// Fuzzes the command text splitter. Beyond the sanitizers' checks it holds
// two properties: the splitter reads nothing past the text's terminating zero
// and writes nothing past the storage it measured, and the words it gives,
// joined back by the quoting rules, split again to the same words.
#include "command_split.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& commandText) {
    // Exactly sized heap copies, so that any overrun is an AddressSanitizer report.
    const std::size_t length = std::strlen(commandText.c_str());
    std::unique_ptr<char[]> input(new char[length + 1]);
    std::memcpy(input.get(), commandText.c_str(), length + 1);

    const CommandWords size = splitCommandText(input.get(), nullptr, nullptr);
    std::unique_ptr<char[]> text(new char[size.textBytes]);
    std::unique_ptr<char*[]> words(new char*[size.wordCount + 1]);
    const CommandWords filled = splitCommandText(input.get(), text.get(), words.get());
    if (filled.wordCount != size.wordCount || filled.textBytes != size.textBytes) std::abort();
    if (size.wordCount < 1 || words[size.wordCount] != nullptr) std::abort();

    std::vector<std::string> result;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < size.wordCount; ++i) {
        result.emplace_back(words[i]);
        bytes += result.back().size() + 1;
    }
    if (bytes != size.textBytes) std::abort();
    return result;
}

// Quotes one argument so that the splitter gives it back unchanged.
void appendQuoted(std::string& out, const std::string& word) {
    out += '"';
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

std::string join(const std::vector<std::string>& words) {
    // A program name with a quote in it came unquoted, so it has no separator.
    std::string out;
    if (words[0].find('"') != std::string::npos) {
        out = words[0];
    } else {
        out = '"' + words[0] + '"';
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        out += ' ';
        appendQuoted(out, words[i]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text ends at its first zero byte, as a C string does.
    const std::string commandText(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> words = split(commandText.c_str());
    if (split(join(words)) != words) std::abort();
    return 0;
}
