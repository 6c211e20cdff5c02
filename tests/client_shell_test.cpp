// The shell's word splitting: blanks separate, quotes group, backslashes stay.
#include <gtest/gtest.h>

#include "client/shell.h"

using namespace client;

namespace {

TEST(ClientShellWords, SplitsLikeAShell)
{
    // A pair of quotes makes a word even when empty, so cd "" gives two words; quotes inside a
    // word join it, so x"y z"w is one.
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
    // EXPECT_EQ lets later cases run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(split_words(c.line), c.words) << c.line;
}

} // namespace
