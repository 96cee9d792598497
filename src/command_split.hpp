// Splits a command text into an argument vector by the rules that Windows
// start-up code applies to a command line, so that the launcher reads the
// same command text the same way on POSIX:
//  - the program name runs to the next double quote when the text begins
//    with one (no quote is copied, scanning resumes right behind it), and to
//    the first space or tab otherwise;
//  - other words are separated by spaces and tabs outside quotes;
//  - 2n backslashes before a quote give n backslashes and the quote toggles
//    quoting; 2n+1 give n backslashes and a literal quote; other backslashes
//    are plain characters;
//  - inside quotes, two quotes in a row give one literal quote and end the
//    quoted stretch.
// Bytes are passed through as they are. No heap: the caller provides storage.
#pragma once

#include <stddef.h>

struct CommandWords {
    size_t wordCount;  // the program name is always one word, perhaps empty
    size_t textBytes;  // the words' bytes, each with its terminating zero
};

// Splits `commandText`. With null `text` and `words` it only measures. With
// storage for `textBytes` bytes and `wordCount + 1` pointers it also fills
// them in; `words` then ends with a null pointer, as execve wants it.
CommandWords splitCommandText(const char* commandText, char* text, char** words);
