#include "command_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& commandText) {
    const CommandWords size = splitCommandText(commandText.c_str(), nullptr, nullptr);
    // Guard bytes behind the storage catch a measurement that is too small.
    std::vector<char> text(size.textBytes + 8, '#');
    // Slots start as a non-null dummy, so a null behind the last word must have been written by
    // splitCommandText. wordCount leaves that null out, hence the extra room.
    std::vector<char*> words(size.wordCount + 2, reinterpret_cast<char*>(1));
    const CommandWords filled = splitCommandText(commandText.c_str(), text.data(), words.data());
    EXPECT_EQ(filled.wordCount, size.wordCount);
    EXPECT_EQ(filled.textBytes, size.textBytes);
    EXPECT_EQ(std::string(text.data() + size.textBytes, 8), "########");
    EXPECT_EQ(words[size.wordCount], nullptr);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < size.wordCount; ++i) result.emplace_back(words[i]);
    return result;
}

struct SplitCase {
    const char* name;
    std::string commandText;
    std::vector<std::string> words;
};

// In the first word backslashes are plain and only an opening quote groups. Later, 2n backslashes
// before a quote give n and the quote toggles quoting; 2n+1 give n and a literal quote. Three
// backslashes and a quote thus become one backslash and a quote, four become two backslashes with
// quoting switched. Inside quotes, a doubled quote yields one quote and ends the quoting.
const SplitCase kCases[] = {
    {"Simple", "prog a b", {"prog", "a", "b"}},
    {"QuotedProgramName", "\"abc\" d e", {"abc", "d", "e"}},
    {"QuotedProgramNameWithSpace", "\"C:\\My Tools\\x.exe\" y", {"C:\\My Tools\\x.exe", "y"}},
    {"TextRightBehindQuotedProgramName", "\"abc\"d e", {"abc", "d", "e"}},
    {"ProgramNameKeepsBackslashesAndQuotes", "a\\\"b c", {"a\\\"b", "c"}},
    {"UnterminatedQuotedProgramName", "\"ab c", {"ab c"}},
    {"BackslashesBeforeNonQuote", "p a\\\\b d\"e f\"g h", {"p", "a\\\\b", "de fg", "h"}},
    {"OddBackslashesGiveLiteralQuote", "p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
    {"EvenBackslashesToggleQuoting", "p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
    {"DoubledQuoteInsideQuotesEndsThem", "p a\"b\"\" c d", {"p", "ab\"", "c", "d"}},
    {"DoubledQuoteThenMoreText", "p \"a\"\"b c\"", {"p", "a\"b", "c"}},
    {"Tabs", "p\ta \t b\t", {"p", "a", "b"}},
    {"EmptyQuotedArguments", "p \"\" x \"\"", {"p", "", "x", ""}},
    {"UnterminatedQuote", "p \"a b", {"p", "a b"}},
    {"TrailingBackslashes", "p a\\ b\\\\", {"p", "a\\", "b\\\\"}},
    {"BackslashesThenQuoteAtEnd", "p a\\\\\"", {"p", "a\\"}},
    {"LoneBackslashQuote", "p \\\"", {"p", "\""}},
    {"ShellMetacharactersArePlain", "p $HOME;`x`|&>* 'q'", {"p", "$HOME;`x`|&>*", "'q'"}},
    {"EmptyText", "", {""}},
    {"LeadingSpaceGivesEmptyProgramName", " p a", {"", "p", "a"}},
    {"HighBytesPassThrough", "p \xc3\xa9\xff", {"p", "\xc3\xa9\xff"}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCommandText : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandText, SplitsLikeWindowsStartUpCode) { EXPECT_EQ(split(GetParam().commandText), GetParam().words); }

INSTANTIATE_TEST_SUITE_P(Cases, SplitCommandText, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitCommandText, LongTextIsMeasuredExactly) {
    std::string text = "p";
    // Each pass adds two words, one quoted with a space and one ending in an escaped quote: 1 + 2
    // * 20000 = 40001.
    for (int i = 0; i < 20000; ++i) text += " \"w x\" y\\\"";
    const std::vector<std::string> words = split(text);
    ASSERT_EQ(words.size(), 40001u);
    EXPECT_EQ(words[1], "w x");
    EXPECT_EQ(words[2], "y\"");
}

}  // namespace
