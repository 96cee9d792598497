/*
 * One scan serves to measure and to fill: words pass through a sink that counts in either case and
 * stores only where it was given storage. The sizes from a measuring pass are what the filling
 * pass relies on, so both must see the same text. The program name is taken first, then arguments
 * until the text ends.
 */
#include "command_split.hpp"

namespace {

// Collects words into caller storage, or only counts them when there is none.
struct WordSink {
    char* text;
    char** words;
    CommandWords size;

    void startWord() {
        // The previous word's zero is already counted, so textBytes is this word's offset.
        if (words) words[size.wordCount] = text + size.textBytes;
        ++size.wordCount;
    }
    void put(char c) {
        if (text) text[size.textBytes] = c;
        ++size.textBytes;
    }
    void putRepeated(char c, size_t count) {
        for (size_t i = 0; i < count; ++i) put(c);
    }
    void endWord() { put('\0'); }
};

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

// The program name allows no escapes: it is a file name.
const char* takeProgramName(const char* p, WordSink& sink) {
    sink.startWord();
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') sink.put(*p++);
        if (*p == '"') ++p;
    } else {
        while (*p != '\0' && !isSeparator(*p)) sink.put(*p++);
    }
    sink.endWord();
    return p;
}

const char* takeArgument(const char* p, WordSink& sink) {
    sink.startWord();
    bool quoted = false;
    while (*p != '\0' && (quoted || !isSeparator(*p))) {
        size_t backslashes = 0;
        while (p[backslashes] == '\\') ++backslashes;
        if (p[backslashes] != '"') {
            // Backslashes not before a quote are plain characters.
            sink.putRepeated('\\', backslashes);
            p += backslashes;
            // Without backslashes one plain character must be consumed here, or the loop would not
            // advance.
            if (backslashes == 0) sink.put(*p++);
            continue;
        }
        // Three backslashes before a quote leave one and a literal quote; four leave two.
        sink.putRepeated('\\', backslashes / 2);
        p += backslashes;
        if (backslashes % 2 == 1) {
            sink.put('"');
            ++p;
        } else if (quoted && p[1] == '"') {
            // Quoting ends here, so "a""b c" gives the word a"b and then c.
            sink.put('"');
            p += 2;
            quoted = false;
        } else {
            quoted = !quoted;
            ++p;
        }
    }
    sink.endWord();
    return p;
}

}  // namespace

CommandWords splitCommandText(const char* commandText, char* text, char** words) {
    WordSink sink{text, words, {0, 0}};
    const char* p = takeProgramName(commandText, sink);
    for (;;) {
        while (isSeparator(*p)) ++p;
        if (*p == '\0') break;
        p = takeArgument(p, sink);
    }
    if (words) words[sink.size.wordCount] = nullptr;
    return sink.size;
}
