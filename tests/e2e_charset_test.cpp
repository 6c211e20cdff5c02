// Names in other character sets through the real binaries.
//   Table:  per Charset= the host names a listing gives or leaves out, a
//           download by a name in other letter cases, an upload under its
//           host name (client with the same --charset).
//   Wire:   the listing block's bytes are the code page's, a journal line
//           and the screen show the host name, a wire name that does not
//           convert is refused with 'U'.
//   Wrong:  a UTF-8 client against a CP850 server sees escaped names, and
//           get -r leaves them out with exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"
#include "tests/support/proto_block.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome Client(const e2e::Server& server, const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv = {COMDRIVE_PATH, "-q", "-l", server.line_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = server.dir() + "/client.out", err = server.dir() + "/client.err";
    Outcome o;
    pid_t pid = e2e::spawn(argv, cwd, out, err);
    o.status = pid < 0 ? -1 : e2e::wait_for(pid, 60000);
    o.out = e2e::read_file(out);
    o.err = e2e::read_file(err);
    return o;
}

const char* const kNames[] = {"Größe.txt", "Ärger.TXT", "café.doc", "Œuvre.txt", "Москва.txt", "日本.txt"};
const char* const kDir = "naïve";

void MakeDrive(const e2e::Server& server)
{
    for (const char* n : kNames)
        std::ofstream(server.drive() + "/" + n) << "content of " << n;
    fs::create_directory(server.drive() + "/" + kDir);
    std::ofstream(server.drive() + "/" + kDir + "/inner.txt") << "inner";
}

std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.insert(l);
    return out;
}

struct CharsetCase {
    const char* charset;
    std::vector<std::string> listed;     // as ls shows them (a directory with its "\")
    const char* ask;                     // a listed name in other letter cases
    const char* host;                    // the host name it means
    const char* upload;                  // a local name to upload; the host keeps it
};

TEST(CharsetEndToEnd, NamesPerCharsetAreListedFetchedAndStoredAsTheCodePageDecides)
{
    const CharsetCase cases[] = {
        {"UTF-8", {"Größe.txt", "Ärger.TXT", "café.doc", "Œuvre.txt", "Москва.txt", "日本.txt", "naïve\\"},
         "Größe.txt", "Größe.txt", "Übung.txt"},
        {"CP437", {"Größe.txt", "Ärger.TXT", "café.doc", "naïve\\"}, "GRÖSSE.TXT", "Größe.txt", "Übung.txt"},
        // Œ is not in 850; ß folds to SS as a capital, Ä is its own capital.
        {"CP850", {"Größe.txt", "Ärger.TXT", "café.doc", "naïve\\"}, "gRÖSSE.txt", "Größe.txt", "Übung.txt"},
        {"CP866", {"Москва.txt"}, "МОСКВА.TXT", "Москва.txt", "Юг.txt"},
        {"CP1252", {"Größe.txt", "Ärger.TXT", "café.doc", "Œuvre.txt", "naïve\\"}, "ŒUVRE.TXT", "Œuvre.txt",
         "Übung.txt"},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.charset);
        e2e::Server server;
        MakeDrive(server);
        e2e::ServerOptions opt;
        opt.settings = std::string("Charset=") + c.charset;
        ASSERT_TRUE(server.start(opt)) << server.error();

        Outcome ls = Client(server, {"--charset", c.charset, "ls", "C:\\"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        std::set<std::string> want(c.listed.begin(), c.listed.end());
        EXPECT_EQ(Lines(ls.out), want) << ls.out;
        // A name left out is named, in UTF-8, in a level 4 line.
        for (const char* n : kNames)
            if (!want.count(n))
                EXPECT_TRUE(server.wait_log(std::string("LIST: ") + n + " left out")) << n;

        std::string local = server.dir() + "/fetched";
        Outcome get = Client(server, {"--charset", c.charset, "get", std::string("C:\\") + c.ask, local});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(e2e::read_file(local), std::string("content of ") + c.host);

        std::string up = server.dir() + "/" + c.upload;
        std::ofstream(up) << "uploaded";
        Outcome put = Client(server, {"--charset", c.charset, "put", up, "C:\\"});
        ASSERT_EQ(put.status, 0) << put.err;
        EXPECT_EQ(e2e::read_file(server.drive() + "/" + c.upload), "uploaded");

        if (want.count("naïve\\")) {
            // ASCII letters in other cases match under every charset.
            Outcome inner = Client(server, {"--charset", c.charset, "ls", "C:\\NAïVE"});
            EXPECT_EQ(inner.status, 0) << inner.err;
            EXPECT_EQ(Lines(inner.out), std::set<std::string>{"inner.txt"}) << inner.out;
        }
    }
}

// Every block of a LIST stream, acknowledged; the bodies joined.
std::string RawListing(e2e::Server& server, const std::string& path)
{
    server.send_block('L', path);
    if (server.read_byte() != 27)
        return "no ESC";
    std::string body;
    server.write_bytes("w", 1);
    std::vector<uint8_t> pending;
    for (;;) {
        proto::Block b;
        size_t used = 0;
        while ((used = pending.empty() ? 0 : proto::parse_block(pending.data(), pending.size(), &b)) == 0) {
            int c = server.read_byte(5000);
            if (c < 0)
                return "silence";
            if (pending.empty() && c != 'F')
                continue;
            pending.push_back(uint8_t(c));
        }
        pending.erase(pending.begin(), pending.begin() + long(used));
        server.write_bytes("\x1b", 1);
        if (b.cmd == 'e')
            return body;
        if (b.cmd == 'b')
            body += proto::text(b.body);
    }
}

TEST(CharsetEndToEnd, TheWireCarriesTheCodePagesBytesAndTheLogTheHostsCharacters)
{
    e2e::Server server;
    MakeDrive(server);
    e2e::ServerOptions opt;
    opt.settings = "Charset=CP850";
    ASSERT_TRUE(server.start(opt)) << server.error();

    std::string listing = RawListing(server, "\\C:\\");
    // In code page 850 ö is 0x94 and ß 0xE1; ï 0x8B, Ä 0x8E, é 0x82.
    EXPECT_NE(listing.find("Gr\x94\xE1" "e.txt\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("na\x8Bve\\\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\x8Erger.TXT\t"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("\xC3"), std::string::npos) << "UTF-8 on the wire: " << listing;

    Outcome get = Client(server, {"--charset", "cp850", "get", "C:\\Größe.txt", server.dir() + "/g"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(server.wait_log("01: GET \\C:\\Größe.txt: ")) << get.err;
}

TEST(CharsetEndToEnd, AWireNameThatDoesNotConvertIsRefused)
{
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "Charset=CP1252";
    ASSERT_TRUE(server.start(opt)) << server.error();
    // 0x81 is no character of 1252.
    EXPECT_EQ(server.command('G', "\\C:\\a\x81.txt"), 'U');
    EXPECT_TRUE(server.wait_log("refused: the name is not CP1252"));
    EXPECT_EQ(server.command('C'), 27);   // and the server goes on
}

TEST(CharsetEndToEnd, ANameInAnUnknownCharsetStopsTheServer)
{
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "Charset=CP999";
    opt.wait_ready = false;
    ASSERT_TRUE(server.start(opt)) << server.error();
    EXPECT_EQ(server.wait_exit(10000), 1);
    EXPECT_NE(server.errors().find("Charset=CP999: unknown character set"), std::string::npos) << server.errors();
}

TEST(CharsetEndToEnd, TheScreenShowsTheCharsetAndTheNameAsItsCharacters)
{
    if (!e2e::Pane::available())
        GTEST_SKIP() << "tmux is not installed";
    e2e::Server server;
    MakeDrive(server);
    e2e::ServerOptions opt;
    opt.settings = "Charset=CP850\nScreenMode=3";
    opt.on_terminal = true;
    opt.console = "";
    opt.debug = -1;
    ASSERT_TRUE(server.start(opt)) << server.error();
    Outcome get = Client(server, {"--charset", "CP850", "get", "C:\\größe.txt", server.dir() + "/g"});
    ASSERT_EQ(get.status, 0) << get.err;
    std::string pane;
    // The name as the client wrote it, its ö a character of its own.
    EXPECT_TRUE(server.pane().wait_for({"Charset: CP850", "Get > \\C:\\größe.txt"}, &pane)) << pane;
}

TEST(CharsetEndToEnd, AClientWithTheWrongCharsetShowsEscapedNamesAndLeavesThemOut)
{
    e2e::Server server;
    std::ofstream(server.drive() + "/Größe.txt") << "x";
    std::ofstream(server.drive() + "/plain.txt") << "plain";
    e2e::ServerOptions opt;
    opt.settings = "Charset=CP850";
    ASSERT_TRUE(server.start(opt)) << server.error();

    Outcome ls = Client(server, {"ls", "C:\\"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(Lines(ls.out), (std::set<std::string>{"Gr\\224\\341e.txt", "plain.txt"})) << ls.out;

    std::string into = server.dir() + "/tree";
    Outcome get = Client(server, {"get", "-r", "C:\\", into});
    EXPECT_EQ(get.status, 1) << get.err;
    EXPECT_NE(get.err.find("Gr\\224\\341e.txt"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("left out"), std::string::npos) << get.err;
    std::set<std::string> written;
    for (const auto& e : fs::directory_iterator(into))
        written.insert(e.path().filename().string());
    EXPECT_EQ(written, std::set<std::string>{"plain.txt"});

    Outcome mget = Client(server, {"get", "C:\\*.txt", into});
    EXPECT_EQ(mget.status, 1) << mget.err;
    EXPECT_NE(mget.err.find("left out"), std::string::npos) << mget.err;
}

} // namespace
