// SERTRANS: the sender and the receiver of streams, over the real driver,
// with a scripted client on COM1 and drive C: in a temporary directory.
//   SendFile: downloads (sizes, restart offsets, progress), GETSIZE, the start
//             byte, blocks the client does not accept, a file that shrinks,
//             the operator's stop.
//   SendChecksum: the CRC-32 of a range read in pieces of the buffer, the
//             operator's stop and a file that cannot be read in place of the
//             block.
//   SendList: directory listings (lines, several blocks, names that cannot be
//             listed, long paths, a small buffer) and the root listing.
//   ReceiveFile: uploads (dates, bodies collected in the buffer), the wrong
//             sequence number, a repeated block after a lost acknowledgement,
//             a command mid-upload, repeated failures, failed and short
//             writes, the operator's stop.
//   StreamsE2E: the real server over a pseudo-terminal: a download in three
//             bodies with its progress, an upload whose acknowledgement was lost.
//
// Divisions: download, checksum, listings, upload, end to end.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include "pc/dosfs.h"
#include "pc/hostio.h"
#include "src/blockio.h"
#include "src/initser.h"
#include "src/hdl/serial.h"
#include "src/lowlvlio.h"
#include "src/sertrans.h"
#include "tests/support/e2e_server.h"
#include "tests/support/proto_link.h"

using namespace proto;

namespace {

// A local time as the date string writes it (seconds even).
struct Local { int year, month, day, hour, min, sec; };

// Gives the 14 digits the protocol's date field is compared with, each part padded with zeros.
// Clearing the lowest bit of the seconds rounds odd values down, so 7 becomes 6, as DOS file times
// count in steps of two seconds.
std::string date_string(const Local& t)
{
    char s[32];
    snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.min, t.sec & ~1);
    return s;
}

time_t local_time(const Local& t)
{
    tm x{};
    x.tm_year = t.year - 1900;
    x.tm_mon = t.month - 1;
    x.tm_mday = t.day;
    x.tm_hour = t.hour;
    x.tm_min = t.min;
    x.tm_sec = t.sec;
    // A negative value lets mktime work out whether summer time holds on that day. With 0, a date
    // in the summer months would come out an hour off in zones that have it.
    x.tm_isdst = -1;
    return mktime(&x);
}

// Call this after the last write to the file, since a write moves the time again. A failed
// assertion leaves only this helper: the test that called it is marked failed but runs on.
void set_mtime(const std::string& path, const Local& t)
{
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = local_time(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

time_t mtime_of(const std::string& path)
{
    // The zeroed struct means a path that cannot be read yields time 0, which does not match the
    // 1999 and 2001 dates used here.
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

// Month, day, hour, minute and second all have one digit, so a missing zero in the date text shows
// up. The seconds are even, so the value passes through date_string unchanged: "20010305070806".
const Local MARCH_2001 = {2001, 3, 5, 7, 8, 6};

class StreamTest : public LinkTest {
protected:
    void SetUp() override
    {
        saved_size_ = BufferSize;
        memcpy(saved_drives_, drive_char, sizeof drive_char);
        saved_service_ = service;
        saved_serv_num_ = Serv_num;
        use_buffer(31744);
        LinkTest::SetUp();
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        for (int h : handles_)
            dos_close(h);
        pc::hostio::clear_faults();
        BufferSize = saved_size_;
        memcpy(drive_char, saved_drives_, sizeof drive_char);
        service = saved_service_;
        Serv_num = saved_serv_num_;
    }

    // The transfer buffer, exactly BufferSize bytes on the heap, so that a
    // write beyond it is caught.
    void use_buffer(uint16_t size)
    {
        // BufferSize and the allocation have to change together, since the streams are told only
        // the pointer. The old buffer is freed, so fetch buf() again after each call.
        BufferSize = size;
        buffer_.reset(new uint8_t[size]);
    }
    uint8_t* buf() { return buffer_.get(); }

    int open_file(const std::string& rel, int mode = DOS_RDONLY)
    {
        std::string path = "C:\\" + rel;
        int h = dos_open(path.c_str(), mode);
        EXPECT_GE(h, 0) << path << " errno=" << errno;
        if (h >= 0)
            handles_.push_back(h);
        return h;
    }

    // The client side of a download or listing: the start byte, then an
    // answer for each block (ESC unless answer says otherwise; 0 sends none).
    void client_fetches(std::function<uint8_t(const Block&)> answer = nullptr)
    {
        // The callback keeps its own copy of answer, because it runs long after this function has
        // returned. An empty function counts as false and gives ESC for every block.
        peer->react = [answer](Peer& p, const Item& it) {
            if (!it.is_block)
                return;
            uint8_t a = answer ? answer(it.block) : ESC;
            if (a)
                p.send({a});
        };
        // The start byte is sent before the test calls SerialSendFile, so a second stream in the
        // same test needs a second call of client_fetches.
        peer->send({ANS_START});
    }

    // The client side of an upload: each answer byte from the server sends the
    // next piece of the script (the first one answers "w").
    void client_uploads(std::vector<Bytes> script)
    {
        // The position lives on the heap so that every copy of the callback advances the same one;
        // a plain captured counter could not be changed inside a lambda that is not mutable.
        auto next = std::make_shared<size_t>(0);
        peer->react = [script, next](Peer& p, const Item& it) {
            // Once the script is used up, further answers get no reply. With size, body and end
            // blocks, 'w' draws the size block, the first ESC the body, the second ESC the end
            // block, and the last ESC nothing.
            if (it.is_block || *next >= script.size())
                return;
            p.send(script[(*next)++]);
        };
    }

    // The percentages UpdatePercentBar showed, in order.
    std::vector<int> progress()
    {
        // Reads the whole log of the test, so a loop over cases has to note the count beforehand
        // and look only at what was added. The offset 11 is the length of "Completed: ", and atoi
        // stops at the first character that is not a digit.
        std::vector<int> out;
        for (const std::string& l : log()) {
            size_t at = l.find("Completed: ");
            if (at != std::string::npos)
                out.push_back(atoi(l.c_str() + at + 11));
        }
        return out;
    }

    TempDrive drive;

private:
    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<int> handles_;
    uint16_t saved_size_ = 0;
    // SetUp copies sizeof drive_char bytes into this array, so it must never be smaller than
    // drive_char.
    uint8_t saved_drives_[26] = {};
    ServiceRec* saved_service_ = nullptr;
    uint16_t saved_serv_num_ = 0;
};

using SendFile = StreamTest;
using SendChecksum = StreamTest;
using SendList = StreamTest;
using ReceiveFile = StreamTest;

} // namespace

// ---- download ---------------------------------------------------------------

TEST_F(SendFile, DownloadsInBodiesOfTheBufferSize)
{
    const Bytes data = pattern(70000);
    drive.write("BIG.BIN", data);
    set_mtime(drive.path("BIG.BIN"), MARCH_2001);
    drive.write("EMPTY.BIN", {});
    set_mtime(drive.path("EMPTY.BIN"), MARCH_2001);

    // The bodies cover only what lies after start, while percent counts from the beginning of the
    // file. From 0, 31744 of 70000 gives 45, 63488 gives 90, and the last 6512 bytes give 100.
    // After a restart at 40000 one body of 30000 bytes reaches 100 directly. With nothing left to
    // send there is neither a body nor a percentage.
    struct Case {
        const char* what;
        const char* file;
        uint32_t start;
        std::vector<size_t> bodies;     // lengths, sequence numbers 0, 1, 2 ...
        std::vector<int> percent;
    } cases[] = {
        {"70000 bytes", "BIG.BIN", 0, {31744, 31744, 6512}, {45, 90, 100}},
        {"after RESTART 40000", "BIG.BIN", 40000, {30000}, {100}},
        {"restart at the end", "BIG.BIN", 70000, {}, {}},
        {"restart beyond the end", "BIG.BIN", 80000, {}, {}},
        {"an empty file", "EMPTY.BIN", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The peer collects items over the whole test; without this the blocks of earlier cases
        // would be counted again.
        peer->items.clear();
        size_t shown = progress().size();
        int h = open_file(c.file);
        // The sender reads from wherever the handle stands, so the seek must agree with the start
        // passed below. Seeking past the end succeeds, which lets the 80000 case reach
        // SerialSendFile.
        ASSERT_EQ(dos_lseek(h, long(c.start), 0), long(c.start));   // as the GET handler does
        client_fetches();
        EXPECT_EQ(SerialSendFile(h, c.file, buf(), c.start, false), 0);

        auto blocks = peer->blocks();
        // Two blocks frame the bodies: the size block in front and the end-of-file block behind.
        ASSERT_EQ(blocks.size(), c.bodies.size() + 2);
        // The size block states the length of the whole file even when the download restarts in
        // the middle.
        std::string length = std::string(c.file) == "BIG.BIN" ? "70000" : "0";
        EXPECT_EQ(text(blocks[0].body), length + "\t" + date_string(MARCH_2001) + std::string(1, '\0'));
        EXPECT_EQ(blocks[0].cmd, 's');
        size_t pos = c.start;
        for (size_t i = 0; i < c.bodies.size(); i++) {
            const Block& b = blocks[i + 1];
            EXPECT_EQ(b.cmd, 'b');
            EXPECT_EQ(b.type, i);
            ASSERT_EQ(b.body.size(), c.bodies[i]);
            EXPECT_TRUE(std::equal(b.body.begin(), b.body.end(), data.begin() + long(pos)));
            EXPECT_TRUE(b.ok());
            pos += b.body.size();
        }
        EXPECT_EQ(blocks.back().cmd, 'e');
        std::vector<int> shown_now = progress();
        EXPECT_EQ(std::vector<int>(shown_now.begin() + long(shown), shown_now.end()), c.percent);
    }
}

// The last argument asks for the size only. The client still has to send its start byte, but after
// the size block come neither bodies nor an end-of-file block.
TEST_F(SendFile, SizeOnlySendsTheSizeBlockAlone)
{
    drive.write("A.TXT", pattern(1234));
    set_mtime(drive.path("A.TXT"), MARCH_2001);
    int h = open_file("A.TXT");
    client_fetches();
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, true), 0);
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(text(blocks[0].body), "1234\t20010305070806" + std::string(1, '\0'));
}

TEST_F(SendFile, StartByteMustBeW)
{
    drive.write("A.TXT", pattern(10));
    int h = open_file("A.TXT");

    // 'I' is the client declining the stream on purpose; any other byte is a failure.
    peer->send({ANS_REFUSED});
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), SEND_DECLINED);
    EXPECT_TRUE(logged("Initial byte receive error!"));
    EXPECT_TRUE(peer->items.empty()) << "nothing is sent";
    peer->send({'x'});
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), SEND_FAILED);
    EXPECT_TRUE(peer->items.empty());

    peer->at(100, [this] { peer->shift_clock(5000); });
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), 2);
    EXPECT_TRUE(logged("Initial byte timeout!"));
    EXPECT_TRUE(peer->items.empty());
}

TEST_F(SendFile, BlocksTheClientDoesNotAcceptEndTheStream)
{
    drive.write("A.TXT", pattern(100));
    struct Case {
        const char* what;
        uint8_t refuse_cmd;     // the block kind the client does not accept
        uint8_t answer;
        size_t sends;           // blocks on the wire in all
        const char* message;
        int result;             // 'I' is the client's stop; the others fail the stream
    } cases[] = {
        {"size block refused", 's', 'I', 1, "Size block not acknowledged!", SEND_DECLINED},
        {"body block damaged every time", 'b', 'c', 1 + 11, "Body block not acknowledged!", SEND_FAILED},
        {"end of file block failed", 'e', 'U', 3, "End of file block not acknowledged!", SEND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        int h = open_file("A.TXT");
        uint8_t refuse = c.refuse_cmd, answer = c.answer;
        client_fetches([refuse, answer](const Block& b) { return b.cmd == refuse ? answer : ESC; });
        EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), c.result);
        EXPECT_EQ(peer->blocks().size(), c.sends);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(SendFile, FileThatShrinksMidwayFailsTheRead)
{
    use_buffer(1024);
    drive.write("A.TXT", pattern(5000));
    int h = open_file("A.TXT");
    std::string host = drive.path("A.TXT");
    // The file is cut while the first body is being answered, before its ESC goes out. By then
    // 1024 bytes have been read, so the second read finds 1500 - 1024 = 476 bytes where a full
    // buffer was due.
    client_fetches([host](const Block& b) {
        if (b.cmd == 'b')
            truncate(host.c_str(), 1500);
        return ESC;
    });
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), 2);
    EXPECT_TRUE(logged("ReadFile failed!"));
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 2u) << "the size block and the first body; nothing after the failure";
}

TEST_F(SendFile, OperatorsStopBetweenBlocksEndsWithoutEndOfFile)
{
    use_buffer(1024);
    drive.write("A.TXT", pattern(5000));
    int h = open_file("A.TXT");
    // The key is pressed before the ESC for the first body is sent, so that body is still
    // acknowledged and the stop takes effect ahead of the second. Result 1 tells the stop apart
    // from the failures, which give 2.
    client_fetches([this](const Block& b) {
        if (b.cmd == 'b')
            press_esc();
        return ESC;
    });
    EXPECT_EQ(SerialSendFile(h, "\\C:\\A.TXT", buf(), 0, false), 1);
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.back().cmd, 'b');
}

// ---- checksum ---------------------------------------------------------------

TEST_F(SendChecksum, OneBlockWithTheCrcOfTheRangeReadInPieces)
{
    use_buffer(1024);
    const Bytes data = pattern(5000);
    drive.write("A.BIN", data);
    int h = open_file("A.BIN");
    ASSERT_EQ(dos_lseek(h, 700, 0), 700);      // the handler's restart offset
    client_fetches();
    EXPECT_EQ(SerialSendChecksum(h, buf(), 3100, 5000, "20010305070806"), 0);
    uLong crc = crc32(0, data.data() + 700, 3100);
    char want[64];
    snprintf(want, sizeof want, "%08lx\t3100\t5000\t20010305070806", crc);
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].cmd, 'K');
    EXPECT_EQ(text(blocks[0].body), want + std::string(1, '\0'));
    EXPECT_EQ(progress(), (std::vector<int>{33, 66, 99, 100})) << "four pieces of the buffer";
    EXPECT_EQ(transfer_bytes, 3100u);
}

// The operator's ESC waits in the keyboard once the start byte has come:
// the first look between pieces sees it, and 'I' goes in place of the block.
// A file that gives fewer bytes than its range is 'U' in its place.
TEST_F(SendChecksum, StoppedOrUnreadableItAnswersInPlaceOfTheBlock)
{
    use_buffer(1024);
    drive.write("A.BIN", pattern(5000));
    struct Case {
        const char* what;
        bool esc;
        uint32_t length;        // more than the file holds: the read falls short
        int result;
        uint8_t answer;
    } cases[] = {
        {"the operator's stop", true, 5000, 1, ANS_REFUSED},
        {"a range the file does not hold", false, 6000, 2, ANS_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        int h = open_file("A.BIN");
        client_fetches();
        // The start byte in the driver's ring first, and the answer on the
        // peer's side after; the waits end with what they wait for.
        for (int i = 0; i < 1000 && hSerialPort->port->rxQueue.count == 0; i++)
            run_for(10);
        if (c.esc)
            press_esc();
        EXPECT_EQ(SerialSendChecksum(h, buf(), c.length, 5000, ""), c.result);
        for (int i = 0; i < 1000 && peer->items.empty(); i++)
            run_for(10);
        EXPECT_TRUE(peer->blocks().empty());
        EXPECT_EQ(peer->answers(), std::vector<uint8_t>{c.answer});
    }
}

// ---- listings ---------------------------------------------------------------

namespace {

// The lines of every body block, in order; checks each body ends with a line.
std::vector<std::string> listing_lines(const std::vector<Block>& blocks, size_t* bodies = nullptr)
{
    // Splits the bodies into lines without their CR LF. The size and end blocks are skipped, and
    // an empty body counts in bodies although it adds no line.
    std::vector<std::string> lines;
    size_t n = 0;
    for (const Block& b : blocks) {
        if (b.cmd != 'b')
            continue;
        n++;
        std::string t = text(b.body);
        EXPECT_TRUE(t.empty() || (t.size() >= 2 && t.substr(t.size() - 2) == "\r\n")) << "a body ends with a whole line";
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find("\r\n", at);
            // Leaving the loop is needed here: npos + 2 wraps round to 1, so an unfinished last
            // line would send the search back to the start for ever.
            if (end == std::string::npos)
                break;
            lines.push_back(t.substr(at, end - at));
            at = end + 2;
        }
    }
    if (bodies)
        *bodies = n;
    return lines;
}

} // namespace

TEST_F(SendList, DirectoryLinesDescribeEachEntry)
{
    drive.mkdir("DOC/DATA");
    drive.write("DOC/README.TXT", pattern(1234));
    set_mtime(drive.path("DOC/README.TXT"), MARCH_2001);
    set_mtime(drive.path("DOC/DATA"), {1999, 12, 31, 23, 59, 58});
    // The attributes depend on the host's file system, so they are asked for through the same DOS
    // layer instead of being written down as numbers.
    unsigned file_attr = 0, dir_attr = 0;
    ASSERT_EQ(dos_getattr("C:\\DOC\\README.TXT", &file_attr), 0);
    ASSERT_EQ(dos_getattr("C:\\DOC\\DATA", &dir_attr), 0);

    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\C:\\DOC", buf(), 0, false), 0);
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(text(blocks[0].body), std::string("-1") + '\0');
    auto lines = listing_lines(blocks);
    // The order in which a directory returns its entries is not fixed, so the lines are sorted
    // before the comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DATA\\\t0\t19991231235958\t" + std::to_string(dir_attr),
                         "README.TXT\t1234\t20010305070806\t" + std::to_string(file_attr),
                     }));
    EXPECT_EQ(blocks[2].cmd, 'e');
}

TEST_F(SendList, EmptyDirectoryGivesOneEmptyBody)
{
    drive.mkdir("EMPTY");
    // The path must work with and without a closing backslash. The empty body also means that a
    // line for "." or ".." would fail the test.
    for (const char* name : {"\\C:\\EMPTY", "\\C:\\EMPTY\\"}) {
        SCOPED_TRACE(name);
        peer->items.clear();
        client_fetches();
        EXPECT_EQ(SerialSendFile(-1, name, buf(), 0, false), 0);
        auto blocks = peer->blocks();
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[1].cmd, 'b');
        EXPECT_TRUE(blocks[1].body.empty());
        EXPECT_EQ(blocks[1].length, 8) << "an empty body is a block without one";
    }
}

TEST_F(SendList, LargeDirectoryGoesInSeveralBlocksOfWholeLines)
{
    std::set<std::string> names;
    // Each line has at least 62 bytes: 41 for the name, 14 for the date, three tabs, CR LF and one
    // digit each for size and attributes. That makes 4960 bytes or more, which cannot fit in five
    // bodies of at most 841.
    for (int i = 0; i < 80; i++) {
        char name[64];
        snprintf(name, sizeof name, "ENTRY_NUMBER_%03d_OF_A_LARGE_DIRECTORY.TXT", i);
        names.insert(name);
        drive.write(std::string("BIG/") + name, pattern(size_t(i)));
    }
    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\C:\\BIG", buf(), 0, false), 0);
    size_t bodies = 0;
    auto lines = listing_lines(peer->blocks(), &bodies);
    EXPECT_GE(bodies, 5u) << "80 lines of about 70 bytes, at most 762 + one line a block";
    // The multiset keeps duplicates. Comparing the names as a set finds a missing or foreign
    // entry, and comparing the counts finds one listed twice, for example on both sides of a block
    // border.
    std::multiset<std::string> listed;
    for (const std::string& l : lines)
        listed.insert(l.substr(0, l.find('\t')));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
    EXPECT_EQ(listed.size(), names.size()) << "no entry twice";
    for (const Block& b : peer->blocks()) {
        if (b.cmd == 'b') {
            EXPECT_LT(b.body.size(), 762u + 80u);
        }
    }
}

TEST_F(SendList, LinesAreAppendedOnlyWhileTheyFitTheBuffer)
{
    // Host names far longer than 8.3: two lines of about 290 bytes fill a
    // 700-byte buffer, a third must wait for the next block.
    use_buffer(700);
    std::set<std::string> names;
    for (int i = 0; i < 9; i++) {
        // 244 characters stay below the 255 that common host file systems allow for one name.
        std::string name = std::string(240, char('a' + i)) + ".txt";
        names.insert(name);
        drive.write("LONG/" + name, pattern(10));
    }
    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\C:\\LONG", buf(), 0, false), 0);
    size_t bodies = 0;
    auto lines = listing_lines(peer->blocks(), &bodies);
    EXPECT_EQ(lines.size(), 9u);
    // Nine lines at two a block: four full bodies and a fifth with the last line.
    EXPECT_EQ(bodies, 5u);
    for (const std::string& l : lines)
        EXPECT_TRUE(names.count(l.substr(0, l.find('\t'))));
}

TEST_F(SendList, NamesThatWouldBreakALineAreLeftOut)
{
    // Each of the three odd names holds a character with a meaning in the listing: the tab
    // separates fields, the backslash marks a directory and the line feed ends a line. The plain
    // name shows that the other entries survive.
    drive.write("ODD/plain.txt", pattern(1));
    drive.write("ODD/tab\there", pattern(1));
    drive.write("ODD/back\\slash", pattern(1));
    drive.write("ODD/line\nfeed", pattern(1));
    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\C:\\ODD", buf(), 0, false), 0);
    auto lines = listing_lines(peer->blocks());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 10), "plain.txt\t");
    EXPECT_EQ(log_count("left out"), 3);
    EXPECT_TRUE(logged("tab?here left out")) << "control characters do not reach the log as they are";
    EXPECT_TRUE(logged("line?feed left out"));
    EXPECT_TRUE(logged("back\\slash left out"));
}

TEST_F(SendList, LongDirectoryPathIsSearchedWhole)
{
    // Two directories that share their first 78 characters: a cut pattern
    // would list the wrong one.
    std::string common = std::string(90, 'd');
    drive.write(common + "/one/" + "RIGHT.TXT", pattern(1));
    drive.write(common + "/two/" + "WRONG.TXT", pattern(1));
    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, ("\\C:\\" + common + "\\one").c_str(), buf(), 0, false), 0);
    auto lines = listing_lines(peer->blocks());
    // Each directory holds one file, so the count alone would also pass for the wrong directory;
    // the name on the next line decides.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 10), "RIGHT.TXT\t");
}

TEST_F(SendList, RootListsDrivesThenServices)
{
    // The table is emptied first so that drives found on the machine do not appear. Index 0 is A:,
    // so entries 0, 2 and 3 give A:, C: and D:, and the network bit on D: makes no difference to
    // its line.
    memset(drive_char, 0, sizeof drive_char);
    drive_char[0] = DRIVE_PRESENT;
    drive_char[2] = DRIVE_PRESENT;
    drive_char[3] = DRIVE_PRESENT | DRIVE_NETWORK;
    ServiceRec services[2] = {};
    strcpy(services[0].name, "DATA");
    strcpy(services[0].path, "C:\\DATA");
    strcpy(services[1].name, "TOOLS");
    strcpy(services[1].path, "D:\\TOOLS");
    // The global points at a local array, which is gone once the test body ends; TearDown puts the
    // saved pointer back.
    service = services;
    Serv_num = 2;

    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\", buf(), 0, false), 0);
    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(text(blocks[0].body), std::string("-1") + '\0');
    // Services appear by name with a closing backslash, like directories; their paths are not
    // sent.
    EXPECT_EQ(text(blocks[1].body), "A:\\\r\nC:\\\r\nD:\\\r\nDATA\\\r\nTOOLS\\\r\n");
    EXPECT_EQ(blocks[2].cmd, 'e');
}

TEST_F(SendList, RootListingThatWouldOverrunTheBufferIsCut)
{
    use_buffer(1024);
    memset(drive_char, 0, sizeof drive_char);
    drive_char[2] = DRIVE_PRESENT;
    std::vector<ServiceRec> services(100);
    for (int i = 0; i < 100; i++)
        snprintf(services[size_t(i)].name, sizeof services[0].name, "SERVICE_%08d", i);
    service = services.data();
    Serv_num = 100;
    client_fetches();
    EXPECT_EQ(SerialSendFile(-1, "\\", buf(), 0, false), 0);
    auto lines = listing_lines(peer->blocks());
    // "C:\" with CR LF takes 5 bytes. 53 services bring the total to 5 + 53 x 19 = 1012, and one
    // more would make 1031, over the 1024 of the buffer. That leaves 54 lines of the 101.
    EXPECT_EQ(lines.size(), 1u + 1021 / 19) << "C:\\ and the services that fit, 19 bytes each";
    EXPECT_TRUE(logged("do not fit"));
}

// ---- upload -----------------------------------------------------------------

TEST_F(ReceiveFile, EmptyUploadGetsTheClientsDate)
{
    drive.write("NEW.TXT", {});
    int h = open_file("NEW.TXT", DOS_WRONLY);
    client_uploads({size_block("0\t" + date_string(MARCH_2001)), eof_block()});
    EXPECT_EQ(SerialReceiveFile(h, "\\C:\\NEW.TXT", buf(), 0), 0);
        run_for(30);    // the last answer leaves the ring
    EXPECT_EQ(peer->answers(), (Bytes{'w', ESC, ESC}));
    EXPECT_TRUE(drive.read("NEW.TXT").empty());
    EXPECT_EQ(mtime_of(drive.path("NEW.TXT")), local_time(MARCH_2001));
}

TEST_F(ReceiveFile, DateIsAppliedOnlyWhenOneFrom1981OnCame)
{
    struct Case { const char* what; std::string size_text; } cases[] = {
        {"no TAB, no date", "5"},
        {"dated 1980", "5\t19800101000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        drive.write("D.TXT", {});
        // The file is set back to 2001 so that the time of the upload's own write can be told from
        // it; the comparison below would otherwise depend on how fast the test runs.
        set_mtime(drive.path("D.TXT"), MARCH_2001);
        int h = open_file("D.TXT", DOS_WRONLY);
        client_uploads({size_block(c.size_text), body_block(0, bytes("hello")), eof_block()});
        EXPECT_EQ(SerialReceiveFile(h, "\\C:\\D.TXT", buf(), 0), 0);
        run_for(30);    // the last answer leaves the ring
        EXPECT_EQ(text(drive.read("D.TXT")), "hello");
        EXPECT_NE(mtime_of(drive.path("D.TXT")), local_time({1980, 1, 1, 0, 0, 0}));
        EXPECT_GT(mtime_of(drive.path("D.TXT")), local_time(MARCH_2001)) << "the write's own time";
    }
}

TEST_F(ReceiveFile, BodiesCollectInTheBufferAndAreWrittenSevenAtATime)
{
    // 24576 buffered + 2 x 4096 = 32768, not below 31744: the seventh body
    // goes out with the six before it.
    const Bytes data = pattern(16 * 4096);
    drive.write("UP.BIN", {});
    int h = open_file("UP.BIN", DOS_WRONLY);
    std::string host = drive.path("UP.BIN");
    std::vector<size_t> sizes;      // file size seen before each body and the end block
    auto sent = std::make_shared<int>(0);
    // k counts the server's answers: 0 is the 'w', 1 the ESC for the size block, and k from 2 on
    // the ESC for body k - 2. The locals are captured by reference, which holds because they
    // outlive the receive call; k is copied because it is gone when the delayed step runs.
    peer->react = [&, sent](Peer& p, const Item& it) {
        if (it.is_block)
            return;
        int k = (*sent)++;
        // A moment after the answer, when the server has written what it writes.
        p.at(5, [&, k] {
            struct stat st{};
            stat(host.c_str(), &st);
            if (k == 0) {
                p.send(size_block("65536\t" + date_string(MARCH_2001)));
            } else if (k <= 16) {
                sizes.push_back(size_t(st.st_size));
                p.send(body_block(uint8_t(k - 1), Bytes(data.begin() + (k - 1) * 4096, data.begin() + k * 4096)));
            } else if (k == 17) {
                sizes.push_back(size_t(st.st_size));
                p.send(eof_block());
            }
        });
    };
    EXPECT_EQ(SerialReceiveFile(h, "\\C:\\UP.BIN", buf(), 0), 0);
        run_for(30);    // the last answer leaves the ring
    std::vector<size_t> want;
    // Seven bodies are 28672 bytes and fourteen are 57344. The last two, 8192 bytes, stay in the
    // buffer until the end block arrives, so the sizes seen never reach 65536 although the
    // finished file does.
    for (int k = 0; k <= 16; k++)   // before body k+1 (k bodies received), then before the end
        want.push_back(k < 7 ? 0 : k < 14 ? 28672 : 57344);
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(drive.read("UP.BIN"), data);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back(), 100);
}

TEST_F(ReceiveFile, OutOfOrderAndRepeatedBodies)
{
    // A body with the number just before the expected one is taken for a repeat: it gets ESC but
    // is not stored again. Any other wrong number gets 'c' and is logged as a CRC error. In the
    // last case 2 is expected, so 1 would be a repeat, while 0 is refused and the client goes on
    // with 2.
    struct Case {
        const char* what;
        std::vector<Bytes> script;      // after "w", one piece per answer
        Bytes answers;
        std::string stored;
        int crc_errors;
    } cases[] = {
        {"sequence 1 when 0 is expected",
         {size_block("6"), body_block(1, bytes("XXX")), body_block(0, bytes("abc")), body_block(1, bytes("def")),
          eof_block()},
         {'w', ESC, 'c', ESC, ESC, ESC}, "abcdef", 1},
        // The ESC for body 0 was lost: the client sends it again.
        {"body 0 again after a lost acknowledgement",
         {size_block("6"), body_block(0, bytes("abc")), body_block(0, bytes("abc")), body_block(1, bytes("def")),
          eof_block()},
         {'w', ESC, ESC, ESC, ESC, ESC}, "abcdef", 0},
        {"a stale block from further back is still refused",
         {size_block("9"), body_block(0, bytes("abc")), body_block(1, bytes("def")), body_block(0, bytes("abc")),
          body_block(2, bytes("ghi")), eof_block()},
         {'w', ESC, ESC, ESC, 'c', ESC, ESC}, "abcdefghi", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        // The log runs on through all the cases, so only the increase is compared.
        int before = log_count("CRC-Error");
        drive.write("R.TXT", {});
        int h = open_file("R.TXT", DOS_WRONLY);
        client_uploads(c.script);
        EXPECT_EQ(SerialReceiveFile(h, "\\C:\\R.TXT", buf(), 0), 0);
        run_for(30);    // the last answer leaves the ring
        EXPECT_EQ(peer->answers(), c.answers);
        EXPECT_EQ(text(drive.read("R.TXT")), c.stored);
        EXPECT_EQ(log_count("CRC-Error") - before, c.crc_errors);
    }
}

TEST_F(ReceiveFile, CommandBlockMidUploadEndsIt)
{
    drive.write("C.TXT", {});
    int h = open_file("C.TXT", DOS_WRONLY);
    // The command block is well formed, yet it is no part of an upload. It draws a single 'c' and
    // ends the stream at once, unlike a damaged body, which may be tried again.
    client_uploads({size_block("3"), command_block('L', "\\C:\\")});
    EXPECT_EQ(SerialReceiveFile(h, "\\C:\\C.TXT", buf(), 0), RB_CRCERR);
        run_for(30);    // the last answer leaves the ring
    EXPECT_EQ(peer->answers(), (Bytes{'w', ESC, 'c'}));
}

TEST_F(ReceiveFile, ElevenFailuresInARowEndTheUpload)
{
    Bytes damaged = body_block(0, bytes("abc"));
    // One flipped bit in the last byte keeps the length right, so the block arrives whole and
    // fails its check.
    damaged.back() ^= 1;
    const Bytes full = body_block(0, pattern(100));
    // 20 bytes of a block that announces a 100-byte body: the rest never comes, so the receiver
    // can only run into its time-out.
    const Bytes cut(full.begin(), full.begin() + 20);
    struct Case {
        const char* what;
        Bytes piece;            // sent after the size block and after every "c"
        int64_t shift_ms;       // then the clock moves this far
        int want;
        std::vector<unsigned> pauses_each;
    } cases[] = {
        {"damaged every time", damaged, 0, RB_CRCERR, {}},
        {"cut short every time", cut, 5000, RB_TIMEOUT, {1000, 2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        pauses.clear();
        drive.write("F.TXT", {});
        int h = open_file("F.TXT", DOS_WRONLY);
        Bytes piece = c.piece;
        int64_t shift = c.shift_ms;
        peer->react = [piece, shift](Peer& p, const Item& it) {
            if (it.is(ANS_START)) {
                p.send(size_block("3"));
                return;
            }
            // The ESC for the size block draws the first bad piece and each 'c' draws the next, so
            // the client never gives up by itself and the limit of 11 must come from the server.
            if (it.is(ESC) || it.is(ANS_AGAIN)) {
                p.send(piece);
                if (shift)
                    p.at(50, [&p, shift] { p.shift_clock(shift); });
            }
        };
        EXPECT_EQ(SerialReceiveFile(h, "\\C:\\F.TXT", buf(), 0), c.want);
        run_for(30);    // the last answer leaves the ring
        Bytes want = {'w', ESC};
        want.insert(want.end(), 11, 'c');
        EXPECT_EQ(peer->answers(), want);
        std::vector<unsigned> want_pauses;
        // The two pauses recur after each of the 11 cut blocks, 22 in all; damaged blocks cause
        // none.
        for (int i = 0; i < 11; i++)
            want_pauses.insert(want_pauses.end(), c.pauses_each.begin(), c.pauses_each.end());
        EXPECT_EQ(pauses, want_pauses);
        // The eleventh 'c' made the client send one more piece that nobody reads. It has to arrive
        // and be thrown away, or the next case would take it for its size block.
        run_for(20);
        ClearInputBuffer();
    }
}

TEST_F(ReceiveFile, WriteThatFailsOrFallsShortEndsWithFive)
{
    // The body was acknowledged before the write; the block after it (here
    // the end-of-file block) is answered 'I', so the client stops at once.
    struct Case { const char* what; size_t body; bool read_only; size_t room; size_t stored; } cases[] = {
        {"the system refuses the write", 20000, true, 0, 0},    // 16384 or more: written at once
        {"the disk fills up within the write", 20000, false, 5000, 5000},
        {"the end-of-file block's write is refused", 100, true, 0, 0},  // kept until the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        drive.write("W.BIN", {});
        int h = open_file("W.BIN", c.read_only ? DOS_RDONLY : DOS_WRONLY);
        if (!c.read_only) {     // the disk takes room bytes, then no more
            pc::hostio::inject_short(pc::hostio::Call::Write, c.room);
            pc::hostio::inject_error(pc::hostio::Call::Write, ENOSPC, pc::hostio::EVERY_CALL);
        }
        client_uploads({size_block(std::to_string(c.body)), body_block(0, pattern(c.body)), eof_block()});
        EXPECT_EQ(SerialReceiveFile(h, "\\C:\\W.BIN", buf(), 0), 5);
        run_for(30);    // the last answer leaves the ring
        EXPECT_EQ(peer->answers(), (Bytes{'w', ESC, ESC, 'I'}));
        EXPECT_EQ(drive.read("W.BIN").size(), c.stored);
        pc::hostio::clear_faults();
        run_for(20);
        ClearInputBuffer();
    }
}

TEST_F(ReceiveFile, OperatorsStopWhileWaitingEndsTheUpload)
{
    drive.write("S.TXT", {});
    int h = open_file("S.TXT", DOS_WRONLY);
    // The script stops after the size block, so the server is waiting for a body when the
    // operator's key comes. The stop sends no answer of its own, so the single ESC in the list is
    // the one for the size block.
    client_uploads({size_block("3")});
    peer->at(200, [this] { press_esc(); });
    EXPECT_EQ(SerialReceiveFile(h, "\\C:\\S.TXT", buf(), 0), RB_ABORT);
        run_for(30);    // the last answer leaves the ring
    EXPECT_EQ(peer->answers(), (Bytes{'w', ESC}));
}

TEST_F(ReceiveFile, StartByteThatCannotBeSentIsThree)
{
    ClosePorts();
    // With the ports closed the 'w' cannot go out and the receiver gives up before it touches the
    // file, so an invalid handle will do.
    EXPECT_EQ(SerialReceiveFile(-1, "\\C:\\X", buf(), 0), 3);
        run_for(30);    // the last answer leaves the ring
}

// ---- end to end -------------------------------------------------------------

namespace {

class StreamsE2E : public ::testing::Test {
protected:
    // If the server does not start, the fatal failure in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    void send(const Bytes& b) { server.write_bytes(b.data(), b.size()); }

    // One block from the server, or false after 3 s of silence.
    bool read_block(Block* out)
    {
        // Adds one byte at a time and tries to parse after each, since the length is known only
        // from the block itself. The 3 s apply to each byte, not to the whole block. A first byte
        // other than 'F' also gives false, so a stray answer byte is not skipped.
        Bytes raw;
        for (;;) {
            int b = server.read_byte(3000);
            if (b < 0)
                return false;
            raw.push_back(uint8_t(b));
            if (raw[0] != 'F')
                return false;
            if (parse_block(raw.data(), raw.size(), out))
                return true;
        }
    }

    e2e::Server server;
};

} // namespace

TEST_F(StreamsE2E, DownloadComesInBodiesOfTheBufferWithItsProgress)
{
    const Bytes data = pattern(70000);
    {
        // The inner scope closes the stream, which flushes the data before the server is asked for
        // the file.
        std::ofstream f(server.drive() + "/BIG.BIN", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    ASSERT_EQ(server.command('G', "\\C:\\BIG.BIN"), ESC);
    send({ANS_START});
    std::vector<Block> blocks;
    for (Block b; read_block(&b);) {
        blocks.push_back(b);
        // The ESC goes out before the check for the end block, so the server has its last
        // acknowledgement too. Should a block fail to come, the loop ends after the silence and
        // the count below fails.
        send({ESC});
        if (b.cmd == 'e')
            break;
    }
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(text(blocks[0].body).substr(0, 6), std::string("70000\t"));
    Bytes got;
    for (size_t i = 1; i <= 3; i++) {
        EXPECT_EQ(blocks[i].type, i - 1);
        EXPECT_TRUE(blocks[i].ok());
        got.insert(got.end(), blocks[i].body.begin(), blocks[i].body.end());
    }
    EXPECT_EQ(blocks[1].body.size(), 31744u);
    EXPECT_EQ(blocks[2].body.size(), 31744u);
    EXPECT_EQ(blocks[3].body.size(), 6512u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(blocks[4].cmd, 'e');
    // Log mode shows the percentage at most every 10 s, so a transfer this
    // short has none; its closing line says what was moved.
    EXPECT_TRUE(server.wait_log("01: GET \\C:\\BIG.BIN: 70000 bytes in "));
    EXPECT_TRUE(server.wait_log("bytes/s, completed"));
}

TEST_F(StreamsE2E, UploadSurvivesALostAcknowledgement)
{
    ASSERT_EQ(server.command('S', "\\C:\\UP.BIN"), ESC);
    ASSERT_EQ(server.read_byte(), ANS_START);
    // The two bodies use different patterns, so a mix-up would show. Storing the repeated body
    // would give 9192 bytes where 5096 are announced and expected.
    const Bytes first = pattern(4096, 1), second = pattern(1000, 2);
    const Bytes script[] = {
        size_block("5096\t" + date_string(MARCH_2001)),
        body_block(0, first),
        body_block(0, first),       // the client never saw the ESC for it
        body_block(1, second),
        eof_block(),
    };
    for (const Bytes& piece : script) {
        send(piece);
        EXPECT_EQ(server.read_byte(), ESC);
    }
    // This also sets the order: the server answers a new command only after it has left the
    // upload, so the file is complete when it is read below.
    ASSERT_EQ(server.command('C'), ESC) << "the server is back at its command loop";
    std::ifstream f(server.drive() + "/UP.BIN", std::ios::binary);
    Bytes stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, first + second);
    EXPECT_EQ(mtime_of(server.drive() + "/UP.BIN"), local_time(MARCH_2001));
}
