// The shell's line editor and word splitting, without a terminal.
//   Editing:     keys and escape sequences change the line and the cursor.
//   History:     up and down walk it and keep the line being typed.
//   Completion:  one candidate is taken whole, several share their common
//                prefix, names with blanks get a quote.
//   Words:       blanks separate, quotes group, backslashes stay.
#include <gtest/gtest.h>

#include "client/lineedit.h"
#include "client/shell.h"

using namespace client;

namespace {

TEST(ClientLineEdit, KeysEditTheLine)
{
    struct Case {
        const char* keys;
        const char* line;
        size_t cursor;
    } cases[] = {
        {"abc", "abc", 3},
        {"abc\x1b[D\x1b[DX", "aXbc", 2},
        {"abc\x01X", "Xabc", 1},
        {"abc\x01\x05X", "abcX", 4},
        {"abc\x7f", "ab", 2},
        {"abc\x1b[D\x1b[D\x1b[3~", "ac", 1},
        {"abc\x02\x04", "ab", 2},                 // Ctrl-D deletes under the cursor
        {"get C:\\DIR\\FILE\x17", "get C:\\DIR\\", 11},   // Ctrl-W stops at a path separator
        {"one two\x17", "one ", 4},
        {"abcdef\x1b[D\x1b[D\x0b", "abcd", 4},
        {"abcdef\x1b[D\x1b[D\x15", "ef", 0},
        {"x\x03yz", "yz", 2},                     // Ctrl-C gives up the line
        {"\xc3\xa9t\xc3\xa9\x1b[D\x1b[D\x7f", "t\xc3\xa9", 0},   // UTF-8 moves as one character
        {"ab\x1b[H-\x1b[F+", "-ab+", 4},
    };
    for (const auto& c : cases) {
        LineEditor ed(-1, -1);
        ed.reset("> ");
        EXPECT_EQ(ed.feed(c.keys), LineEditor::Step::More) << c.keys;
        EXPECT_EQ(ed.buffer(), c.line) << c.keys;
        EXPECT_EQ(ed.cursor(), c.cursor) << c.keys;
    }
    LineEditor ed(-1, -1);
    ed.reset("> ");
    EXPECT_EQ(ed.feed("ls\r"), LineEditor::Step::Done);
    ed.reset("> ");
    EXPECT_EQ(ed.feed("\x04"), LineEditor::Step::End);
}

TEST(ClientLineEdit, HistoryWalksAndKeepsTheNewLine)
{
    LineEditor ed(-1, -1);
    ed.add_history("ls");
    ed.add_history("cd C:\\");
    ed.add_history("cd C:\\");   // a repeat is kept once
    ed.add_history("   ");       // blank lines are not kept
    EXPECT_EQ(ed.history().size(), 2u);
    ed.reset("> ");
    ed.feed("pw");
    ed.feed("\x1b[A");
    EXPECT_EQ(ed.buffer(), "cd C:\\");
    ed.feed("\x1b[A\x1b[A");
    EXPECT_EQ(ed.buffer(), "ls");
    ed.feed("\x1b[B\x1b[B");
    EXPECT_EQ(ed.buffer(), "pw");
    ed.feed("\x10");
    EXPECT_EQ(ed.buffer(), "cd C:\\");
}

TEST(ClientLineEdit, TabCompletes)
{
    LineEditor ed(-1, -1);
    std::string seen_before, seen_word;
    ed.set_completer([&](const std::string& before, const std::string& word) {
        seen_before = before;
        seen_word = word;
        std::vector<std::string> names = {"C:\\DOCS\\", "C:\\DATA.TXT", "C:\\DATA2.TXT", "C:\\My File.txt"};
        std::vector<std::string> out;
        for (const auto& n : names)
            if (n.compare(0, word.size(), word) == 0)
                out.push_back(n);
        return out;
    });
    struct Case {
        const char* keys;
        const char* line;
    } cases[] = {
        {"get C:\\DO\t", "get C:\\DOCS\\"},             // a directory: no blank after it
        {"get C:\\DA\t", "get C:\\DATA"},               // the common prefix of two names
        {"get C:\\DATA2\t", "get C:\\DATA2.TXT "},
        {"get C:\\M\t", "get \"C:\\My File.txt\" "},    // a name with a blank is quoted
        {"get C:\\Z\t", "get C:\\Z"},                   // nothing fits: the line stays
    };
    for (const auto& c : cases) {
        ed.reset("> ");
        ed.feed(c.keys);
        EXPECT_EQ(ed.buffer(), c.line) << c.keys;
    }
    ed.reset("> ");
    ed.feed("rm C:\\DATA\x1b[D\x1b[D\t");   // the word ends at the cursor
    EXPECT_EQ(seen_before, "rm ");
    EXPECT_EQ(seen_word, "C:\\DA");
}

TEST(ClientShellWords, SplitsLikeAShell)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  ls   -l  ", {"ls", "-l"}},
        {"get C:\\DOC\\A.TXT a.txt", {"get", "C:\\DOC\\A.TXT", "a.txt"}},
        {"put \"my file.txt\" 'C:\\A B'", {"put", "my file.txt", "C:\\A B"}},
        {"cd \"\"", {"cd", ""}},
        {"x\"y z\"w", {"xy zw"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_words(c.line), c.words) << c.line;
}

} // namespace
