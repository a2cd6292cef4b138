/*
 * Runs the telemetry logger against real files in a temporary directory and reads them back. A
 * record given to log() is buffered first and reaches the file through flush(), close(), the
 * destructor or a timer, so a test must go through one of these before it checks the contents.
 * When the file is full it moves to ".1" and the former ".1" to ".2".
 */
#include "host/transport/telemetry_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ovrin::host {
namespace {

namespace fs = std::filesystem;

// Declare it before the logger: locals are destroyed in reverse order, so the logger writes its
// last records before the directory is removed.
struct TempDir {
    fs::path dir;
    TempDir() {
        // mkdtemp() replaces the six X in place, so it needs a writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "ovrin-telemetry-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code remove_all() reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A file that doesn't exist yet gives an empty list, which the polling test below relies on.
std::vector<std::string> readLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(TelemetryLogger, RecordsAreSortedJsonLinesStampedWithWallClockMilliseconds) {
    TempDir t;
    const fs::path file = t.dir / "logs" / "telemetry.jsonl";  // parent created on demand
    TelemetryLogger logger(file.string());
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    logger.log({{"event", "x"}});
    // A ts_ms already in the record is kept, and keys are sorted in nested objects too.
    logger.log(
        {{"ts_ms", 5}, {"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1.5}}}, {"event", "pace_change"}});
    // 0xff can't occur in UTF-8. The record is still written, with U+FFFD, the bytes EF BF BD, in
    // its place.
    logger.log({{"event", std::string("bad \xff utf8")}});
    logger.log(nlohmann::json::array({1, 2}));  // not a record: dropped
    logger.flush();

    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u);
    auto first = nlohmann::json::parse(lines[0]);
    // rfind() from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("{\"event\":\"x\",\"ts_ms\":", 0), 0u) << lines[0];
    EXPECT_GE(first["ts_ms"].get<int64_t>(), before);
    EXPECT_LE(first["ts_ms"].get<int64_t>(), before + 60'000);
    EXPECT_EQ(lines[1], R"({"alpha":{"a":1.5,"b":2},"event":"pace_change","ts_ms":5,"zeta":1})");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["event"], "bad \xEF\xBF\xBD utf8");
    EXPECT_EQ(readAll(file).back(), '\n');
    // Telemetry is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TelemetryLogger, EmptyPathDisablesEverything) {
    TempDir t;
    TelemetryLogger logger("");
    EXPECT_FALSE(logger.enabled());
    logger.log({{"event", "x"}});
    logger.flush();
    logger.close();
    EXPECT_TRUE(fs::is_empty(t.dir));
}

TEST(TelemetryLogger, RotationAtTwentyMebibytesKeepsThreeFiles) {
    TempDir t;
    const fs::path file = t.dir / "telemetry.jsonl";
    // Pre-existing files: current one 100 bytes short of the limit (sparse), and two older.
    { std::ofstream(file) << "x"; }
    fs::resize_file(file, TelemetryLogger::maxFileBytes - 100);
    { std::ofstream(file.string() + ".1") << "older\n"; }
    { std::ofstream(file.string() + ".2") << "oldest\n"; }

    TelemetryLogger logger(file.string());
    // With its padding the line is over 200 bytes and can't fit in the 100 left, so the files
    // rotate before it is written. The full file keeps its exact size as ".1", "older" moves to
    // ".2" and "oldest" is dropped.
    logger.log({{"event", "big"}, {"pad", std::string(180, 'p')}, {"ts_ms", 1}});
    logger.flush();

    EXPECT_EQ(fs::file_size(file.string() + ".1"), TelemetryLogger::maxFileBytes - 100);
    EXPECT_EQ(readAll(file.string() + ".2"), "older\n");
    EXPECT_FALSE(fs::exists(file.string() + ".3"));
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "big");
}

TEST(TelemetryLogger, LinesAreNeverSplitAcrossFilesAndStayInOrder) {
    TempDir t;
    const fs::path file = t.dir / "telemetry.jsonl";
    { std::ofstream(file) << "{}\n"; }
    // The newline appended next leaves 20000 bytes. It also ends the zero-filled stretch, so the
    // first record starts on a line of its own. 200 records of more than 250 bytes come to over
    // 50000, which forces one rotation on the way.
    fs::resize_file(file, TelemetryLogger::maxFileBytes - 20'001);  // room for about one buffer
    { std::ofstream(file, std::ios::app) << '\n'; }
    TelemetryLogger logger(file.string());
    for (int i = 0; i < 200; ++i)
        logger.log({{"event", "interval"}, {"i", i}, {"pad", std::string(200, 'a')}});
    logger.flush();

    EXPECT_LT(fs::file_size(file.string() + ".1"), TelemetryLogger::maxFileBytes);
    EXPECT_EQ(readAll(file.string() + ".1").back(), '\n');
    // The lines written to the older file, then those of the new one, count up without a gap.
    std::vector<int> seen;
    // The rotated file comes first because it holds the earlier records.
    for (const fs::path& p : {fs::path(file.string() + ".1"), file}) {
        for (const auto& line : readLines(p)) {
            // Skips the filler lines put in before the logger opened the file, which aren't
            // records.
            if (line.find("interval") == std::string::npos) continue;
            seen.push_back(nlohmann::json::parse(line)["i"].get<int>());
        }
    }
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_GT(fs::file_size(file), 0u);
}

TEST(TelemetryLogger, DeletedDirectoryIsRecreatedAfterTheFileWasClosed) {
    TempDir t;
    const fs::path file = t.dir / "state" / "telemetry.jsonl";
    TelemetryLogger logger(file.string());
    logger.log({{"event", "a"}});
    // Closing matters here: on POSIX a descriptor left open would go on writing to the deleted
    // file. The next log() has to open the path anew.
    logger.close();
    ASSERT_EQ(readLines(file).size(), 1u);
    fs::remove_all(t.dir / "state");
    logger.log({{"event", "b"}});
    logger.flush();
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "b");
}

TEST(TelemetryLogger, BufferedRecordsReachTheFileWithoutAFlushCall) {
    // The 2 s flush timer; the logger's own queue runs it, so this waits in real time.
    TempDir t;
    const fs::path file = t.dir / "telemetry.jsonl";
    TelemetryLogger logger(file.string());
    logger.log({{"event", "x"}});
    // Four times the timer's period leaves room for a slow machine, and the loop ends as soon as a
    // line appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (readLines(file).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readLines(file).size(), 1u);
}

TEST(TelemetryLogger, DestructionWritesWhatIsBuffered) {
    TempDir t;
    const fs::path file = t.dir / "telemetry.jsonl";
    {
        // The inner scope destroys the logger before the file is read, with no flush() or close()
        // in between.
        TelemetryLogger logger(file.string());
        for (int i = 0; i < 10; ++i) logger.log({{"event", "x"}, {"i", i}});
    }
    EXPECT_EQ(readLines(file).size(), 10u);
}

}  // namespace
}  // namespace ovrin::host
