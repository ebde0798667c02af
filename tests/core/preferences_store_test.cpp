/*
 * Exercises the preferences store from opening to disk: a StoreRegistry hands out one shared store
 * per file name, set changes it in memory, and the file is written by flush, by flush_all or, when
 * there is a runtime, by a delayed write. The tests check the exact file text, permissions, the
 * handling of unusable files and the timing of the delayed write, which RenameWatch observes from
 * outside. One test forks a writer and kills it in mid-write to show that readers find complete
 * records. The last part covers the default folder.
 */
#include "base/preferences_store.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace quaylight {
namespace {

// "preferences.json.broken-" and a UTC time as YYYYMMDDTHHMMSSZ.
bool is_broken_aside_name(const std::string& name) {
    const std::string prefix = "preferences.json.broken-";
    const std::string shape = "ddddddddTddddddZ";  // d: a digit
    // The length is checked before anything is indexed, so the loop below stays inside stamp.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + shape.size()) return false;
    const std::string stamp = name.substr(prefix.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        // A 'd' accepts any digit and the other places must match exactly: 20250101T120000Z
        // passes, while a space in place of the T fails.
        if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Gives nullopt when the file cannot be opened, which keeps a missing file apart from an empty
// one.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text can be read
    // back once the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// Records when a file appears in a directory through a rename, which is how every write of
// the store lands. Timestamps are taken on arrival, so they can only be late, never early.
class RenameWatch {
  public:
    // The directory must exist by now, since a watch is placed on the folder itself. The thread
    // starts last because it uses fd_ at once.
    explicit RenameWatch(const fs::path& dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters: the loop has to end before its descriptor is closed. It notices stop_
    // within about one poll timeout of 10 ms.
    ~RenameWatch() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Hands out a copy made under the lock, so callers can go through it while the thread adds
    // more.
    std::vector<Clock::time_point> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Returns as soon as n events are there, so more may still follow. A test that wants exactly n
    // has to wait longer and count again.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) const {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (events().size() >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        // Counts once more, for an event that came in during the last sleep.
        return events().size() >= n;
    }

  private:
    void loop() {
        // The kernel fills this with inotify_event records, so it needs their alignment to be read
        // through the pointer below.
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ when nothing happens.
            if (::poll(&p, 1, 10) <= 0) continue;
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            auto now = Clock::now();
            // One read may return several events of different lengths. A failed read gives -1 and
            // skips the loop.
            for (ssize_t off = 0; off < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + off);
                // Other names are ignored, so only an arrival of the preferences file counts.
                if (event->len > 0 && std::string(event->name) == "preferences.json") {
                    std::lock_guard lock(mutex_);
                    events_.push_back(now);
                }
                // len includes the padding after the name, so this lands exactly on the next
                // event.
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards events_, which the watching thread fills and the test reads. It is mutable so that
    // the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> events_;
};

class PreferencesStoreTest : public ::testing::Test {
  protected:
    // Two levels below the temporary folder and not created by the fixture; a test that needs it
    // beforehand makes it.
    fs::path dir() const { return temp_.path() / "data" / "com.quaylight.app"; }
    fs::path file() const { return dir() / "preferences.json"; }

    test::TempDir temp_;
    // Declared after temp_ and therefore destroyed before it, while the folder object still
    // exists.
    Runtime runtime_{2};
};

TEST_F(PreferencesStoreTest, MissingFileGivesEmptyStoreAndCreatesNothing) {
    StoreRegistry registry(dir(), &runtime_);
    auto store = registry.open("preferences.json");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("preferences"), std::nullopt);
    EXPECT_EQ(store->path(), file());
    // Opening is a pure read: not even the folder may appear before the first write.
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(PreferencesStoreTest, SameNameGivesSameStore) {
    StoreRegistry registry(dir(), &runtime_);
    auto first = registry.open("preferences.json");
    auto again = registry.open("preferences.json");
    auto other = registry.open("other.json");
    // Compares the pointers, so both names lead to one object. That is why the change below is
    // visible through again without any flush.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    first->set("k", 1);
    EXPECT_EQ(again->get("k"), nlohmann::json(1));
    EXPECT_EQ(other->get("k"), std::nullopt);
}

// Slashes and double dots are refused, which keeps each file directly in the registry's folder.
// "x..json" is refused too, although it would be a plain name, while a single leading dot is fine.
TEST_F(PreferencesStoreTest, OnlyPlainFileNamesOpen) {
    StoreRegistry registry(dir(), &runtime_);
    for (const char* name :
         {"", ".", "..", "../preferences.json", "a/b.json", "/etc/passwd", "x..json", "sub/"}) {
        EXPECT_EQ(registry.open(name), nullptr) << "name: " << name;
    }
    EXPECT_NE(registry.open(".hidden.json"), nullptr);
}

TEST_F(PreferencesStoreTest, SetReplacesValueAndGetReturnsIt) {
    StoreRegistry registry(dir(), nullptr);
    auto store = registry.open("preferences.json");
    store->set("preferences", {{"a", 1}});
    store->set("preferences", {{"b", 2}});
    // The key now holds the new object alone: set replaces the value and does not merge "a" into
    // it.
    EXPECT_EQ(store->get("preferences"), (nlohmann::json{{"b", 2}}));
}

TEST_F(PreferencesStoreTest, FileIsPrettyPrintedWithSortedKeysAndKeepsOtherKeys) {
    write_text(file(), R"({"zeta": [1, 2], "preferences": {"old": true}, "Alpha": "x"})");
    StoreRegistry registry(dir(), nullptr);
    auto store = registry.open("preferences.json");
    ASSERT_EQ(store->get("zeta"), (nlohmann::json{1, 2}));
    // Only this key changes. The other two were loaded from the file and must survive the rewrite.
    store->set("preferences", {{"selectAll", true}, {"cachedSites", nlohmann::json::array()}});
    ASSERT_TRUE(store->flush());
    // Keys sort by byte value, so "Alpha" comes before the lower-case ones. The indent is two
    // spaces and there is no newline at the end.
    EXPECT_EQ(read_text(file()),
              "{\n"
              "  \"Alpha\": \"x\",\n"
              "  \"preferences\": {\n"
              "    \"cachedSites\": [],\n"
              "    \"selectAll\": true\n"
              "  },\n"
              "  \"zeta\": [\n"
              "    1,\n"
              "    2\n"
              "  ]\n"
              "}");
}

TEST_F(PreferencesStoreTest, NonAsciiTextIsWrittenAsUtf8) {
    StoreRegistry registry(dir(), nullptr);
    auto store = registry.open("preferences.json");
    store->set("name", "caf\xc3\xa9 \xe2\x9c\x93");
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(read_text(file()), "{\n  \"name\": \"caf\xc3\xa9 \xe2\x9c\x93\"\n}");
}

TEST_F(PreferencesStoreTest, FlushAllWritesEveryOpenedStoreEvenUnchanged) {
    StoreRegistry registry(dir(), &runtime_);
    // The returned pointer is dropped at once, yet flush_all still writes the store, so the
    // registry keeps what it has opened. As nothing was set, the file is an empty object.
    registry.open("preferences.json");
    registry.open("second.json")->set("k", "v");
    registry.flush_all();
    EXPECT_EQ(read_text(file()), "{}");
    EXPECT_EQ(read_text(dir() / "second.json"), "{\n  \"k\": \"v\"\n}");
}

TEST_F(PreferencesStoreTest, FirstWriteCreatesPrivateDirectoryAndFile) {
    StoreRegistry registry(dir(), nullptr);
    ASSERT_TRUE(registry.open("preferences.json")->flush());
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // The mask leaves the permission bits alone, without the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreferencesStoreTest, UnusableFileContentsGiveEmptyStoreReplacedAtFirstWrite) {
    // Besides broken JSON this has valid JSON that is not an object, which is just as unusable for
    // a store of keys.
    const std::vector<std::string> contents = {
        "",
        "not json",
        "{\"preferences\": ",
        "[1, 2, 3]",
        "\"text\"",
        "null",
        "{\"k\": \"\xff\xfe\"}",  // not UTF-8
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Each case has its own folder, so the files kept aside in one cannot be counted in
        // another.
        auto case_dir = dir() / std::to_string(i);
        write_text(case_dir / "preferences.json", contents[i]);
        StoreRegistry registry(case_dir, &runtime_);
        auto store = registry.open("preferences.json");
        EXPECT_EQ(store->get("k"), std::nullopt);
        EXPECT_EQ(store->get("preferences"), std::nullopt);
        // The unusable file is already kept aside, untouched, before anything is written.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(case_dir)) aside.push_back(entry.path());
        // Exactly one entry means the bad file was moved, not copied: the original name is free
        // again.
        ASSERT_EQ(aside.size(), 1u);
        const std::string name = aside[0].filename().string();
        EXPECT_TRUE(is_broken_aside_name(name)) << name;
        EXPECT_EQ(read_text(aside[0]), contents[i]);

        store->set("preferences", {{"selectAll", false}});
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(read_text(case_dir / "preferences.json"),
                  "{\n  \"preferences\": {\n    \"selectAll\": false\n  }\n}");
        // The first write makes a new file and leaves the one kept aside as it was.
        EXPECT_EQ(read_text(aside[0]), contents[i]);
    }
}

TEST_F(PreferencesStoreTest, ASecondBrokenFileInTheSameSecondGetsItsOwnName) {
    // The two rounds normally fall into one second, and the time in the name is no finer than
    // that. The second file must not replace the first.
    for (const std::string text : {"first broken", "second broken"}) {
        write_text(file(), text);
        StoreRegistry registry(dir(), nullptr);
        ASSERT_NE(registry.open("preferences.json"), nullptr);
    }
    // Looks at contents instead of names, as either text being lost is what would matter.
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir()))
        kept.push_back(read_text(entry.path()).value_or(""));
    // Directory entries come in no particular order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"first broken", "second broken"}));
}

TEST_F(PreferencesStoreTest, PrivateFoldersAreCreatedClosedAndOldOnesAreClosed) {
    const auto nested = temp_.path() / "fresh" / "share" / "com.quaylight.app" / "icons";
    ASSERT_TRUE(ensure_private_directory(nested));
    // Walks up from the innermost folder to the temporary one, so all four newly created levels
    // are checked and not just the last.
    for (auto p = nested; p != temp_.path(); p = p.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    const auto old = temp_.path() / "old";
    // mkdir subtracts the umask from the mode, so the chmod after it makes sure the folder really
    // starts out open to others.
    ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
    ::chmod(old.c_str(), 0755);
    ASSERT_TRUE(ensure_private_directory(old));
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    write_text(temp_.path() / "plain", "x");
    // A plain file in the way is reported as a failure.
    EXPECT_FALSE(ensure_private_directory(temp_.path() / "plain"));
}

TEST_F(PreferencesStoreTest, UnreadablePathGivesEmptyStoreAndFailedFlush) {
    fs::create_directories(file());  // a directory where the file should be
    StoreRegistry registry(dir(), nullptr);
    auto store = registry.open("preferences.json");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("preferences"), std::nullopt);
    // A file cannot be renamed over a directory, so the write has to fail and say so.
    EXPECT_FALSE(store->flush());
    EXPECT_TRUE(fs::is_directory(file()));
    // The failed write must also have removed its temporary file, leaving the directory as the
    // sole entry.
    for (const auto& entry : fs::directory_iterator(dir())) {
        EXPECT_EQ(entry.path().filename(), "preferences.json") << "temporary file left behind";
    }
}

TEST_F(PreferencesStoreTest, QuickChangesAreWrittenOnceAfterTheLastOne) {
    // The watch needs the folder before it starts, and the store would create it only when
    // writing.
    fs::create_directories(dir());
    RenameWatch watch(dir());
    ASSERT_TRUE(watch.ok());
    StoreRegistry registry(dir(), &runtime_);
    auto store = registry.open("preferences.json");
    for (int i = 0; i < 5; ++i) store->set("n", i);
    auto last_change = Clock::now();

    ASSERT_TRUE(watch.wait_for(1, 3s)) << "the delayed write never happened";
    // wait_for returns at the first write; this pause gives a wrong second one time to show up.
    std::this_thread::sleep_for(400ms);
    auto events = watch.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(events[0] - last_change, 100ms);
    // Of the values 0 to 4 only the last reaches the disk.
    EXPECT_EQ(read_text(file()), "{\n  \"n\": 4\n}");
}

TEST_F(PreferencesStoreTest, ChangeWithinTheDelayPostponesTheWrite) {
    fs::create_directories(dir());
    RenameWatch watch(dir());
    ASSERT_TRUE(watch.ok());
    StoreRegistry registry(dir(), &runtime_);
    auto store = registry.open("preferences.json");
    // Each time is taken just before its change: the store's wait cannot start earlier.
    std::vector<Clock::time_point> changes;
    // The gaps of 60 ms are shorter than the 100 ms used below, but three of them add up to 180
    // ms. A wait that ran from the first change would therefore end in the middle of the series.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(60ms);
        changes.push_back(Clock::now());
        store->set("n", i);
    }
    ASSERT_TRUE(watch.wait_for(1, 3s));
    std::this_thread::sleep_for(400ms);
    auto events = watch.events();
    // Whatever the scheduler did to the sleeps, a write lands at least 100 ms after the latest
    // change before it, or, when that change came while the write was already under way (a
    // sleep stretched past the delay), 100 ms after the change before that one.
    for (auto event : events) {
        // Finds the first change after the event, so one step back is the latest change at or
        // before it. With changes at 0, 60, 120 and 180 ms and a write at 285, that is 180, and
        // the gap of 105 ms passes.
        auto latest = std::ranges::upper_bound(changes, event);
        ASSERT_NE(latest, changes.begin()) << "a write before any change";
        --latest;
        const bool after_latest = event - *latest >= 100ms;
        const bool after_previous =
            latest != changes.begin() && event - *std::prev(latest) >= 100ms;
        EXPECT_TRUE(after_latest || after_previous);
    }
    // A single write can be demanded only if the sleeps really were short. On a busy machine a gap
    // may outlast the delay, and then an extra write is correct.
    bool all_gaps_short = true;
    for (std::size_t i = 1; i < changes.size(); ++i)
        all_gaps_short &= changes[i] - changes[i - 1] < 100ms;
    if (all_gaps_short) {
        EXPECT_EQ(events.size(), 1u);
    }
    // However many writes there were, the file ends with the last value.
    EXPECT_EQ(read_text(file()), "{\n  \"n\": 3\n}");
}

TEST_F(PreferencesStoreTest, WithoutRuntimeOnlyFlushWrites) {
    StoreRegistry registry(dir(), nullptr);
    auto store = registry.open("preferences.json");
    store->set("k", true);
    // Well beyond the delay, so a write started by set would have landed by now.
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(fs::exists(file()));
    registry.flush_all();
    EXPECT_EQ(read_text(file()), "{\n  \"k\": true\n}");
}

TEST_F(PreferencesStoreTest, DroppingAStoreWithAPendingWriteIsSafe) {
    {
        // The registry and its store go away at the end of this block, before the delay has
        // passed. The pending write is then dropped: it neither touches the destroyed store nor
        // creates the file.
        StoreRegistry registry(dir(), &runtime_);
        registry.open("preferences.json")->set("k", 1);
    }
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PreferencesStoreTest, ConcurrentChangesAndFlushesEndWithTheNewestContents) {
    StoreRegistry registry(dir(), &runtime_);
    auto store = registry.open("preferences.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the threads run. Each thread has
        // its own key, so no change can hide another's.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                store->set("t" + std::to_string(t), i);
                // Flushes at 0, 10, 20, 30 and 40, so direct writes from four threads overlap with
                // each other and with delayed ones.
                if (i % 10 == 0) store->flush();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Follows the joins, so it must write the final state. A value below 49 would mean that older
    // contents had replaced newer ones.
    ASSERT_TRUE(store->flush());
    auto parsed = nlohmann::json::parse(read_text(file()).value_or(""));
    EXPECT_EQ(parsed, (nlohmann::json{{"t0", 49}, {"t1", 49}, {"t2", 49}, {"t3", 49}}));
}

// Builds more than 200000 bytes, so that a write takes long enough to be interrupted. The indent
// of 2 and the sorted keys match the store's own format, which lets the test compare whole files
// byte for byte.
std::string record_text(char fill) {
    nlohmann::json big = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) big.push_back(std::string(100, fill));
    return nlohmann::json{{"preferences", {{"fill", std::string(1, fill)}, {"items", big}}}}.dump(
        2);
}

// A process killed at any moment of a write leaves a file that holds one complete record.
// No runtime threads exist in this process while it forks.
TEST(PreferencesStoreCrash, KilledWriterNeverLeavesAPartialFile) {
    test::TempDir temp;
    const fs::path dir = temp.path() / "com.quaylight.app";
    const fs::path file = dir / "preferences.json";
    const std::string a = record_text('a');
    const std::string b = record_text('b');
    // The file starts with a complete record, so a reader has something valid to find before the
    // first write.
    write_text(file, a);
    std::mt19937 random(std::random_device{}());
    // The writer reports every write it completes (b, a, b, ...). It is killed after a random
    // number of them and a random part of the next one: so the kills land inside writes of both
    // records, however long a write takes on a busy machine.
    std::uniform_int_distribution<int> writes_before_kill(2, 5);
    std::uniform_real_distribution<double> part_of_a_write(0.0, 1.0);
    int seen_b = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this block: its loop ends only when it is killed, so it cannot
        // run on into the test's own code. It uses no runtime, which leaves flush as the only
        // thing that writes.
        if (child == 0) {
            ::close(done[0]);
            StoreRegistry registry(dir, nullptr);
            auto store = registry.open("preferences.json");
            const auto record_a = nlohmann::json::parse(a).at("preferences");
            const auto record_b = nlohmann::json::parse(b).at("preferences");
            for (unsigned i = 0;; ++i) {
                // Starts with b, as the file already holds a, and then alternates.
                store->set("preferences", i % 2 ? record_a : record_b);
                // The byte that follows is sent once flush has returned, so each byte in the pipe
                // stands for one finished write.
                store->flush();
                (void)!::write(done[1], "w", 1);
            }
        }
        ::close(done[1]);
        // Has to run once on every way out of a round, including the failures. It ends the child,
        // collects its exit status so that no zombie remains, and closes the read end of the pipe.
        auto stop_writer = [&] {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            ::close(done[0]);
            return status;
        };
        // Waits for more completed writes. A writer that hangs (a sanitizer's runtime after
        // fork, say) fails the round with its reason instead of blocking the test until ctest
        // kills it.
        int writes = 0;
        std::string failure;
        auto wait_for_writes = [&](int wanted) {
            while (writes < wanted) {
                pollfd readable{.fd = done[0], .events = POLLIN, .revents = 0};
                const int answered = ::poll(&readable, 1, 120'000);
                char bytes[64];
                // One read may bring several bytes, so writes can go past the wanted number. The
                // code below works with the actual count.
                const ssize_t got = answered == 1 ? ::read(done[0], bytes, sizeof bytes) : -1;
                // Zero bytes means that the pipe has no writer left. This works because the parent
                // closed its own copy of the write end.
                if (got <= 0) {
                    failure = answered == 0 ? "the writer hung for 120 s" : "the writer died";
                    return false;
                }
                writes += static_cast<int>(got);
            }
            return true;
        };
        // Waiting for the first write keeps the child's start-up time out of the measurement
        // below.
        if (!wait_for_writes(1)) {
            stop_writer();
            // FAIL returns from the test at once, so the child must be stopped before it.
            FAIL() << failure << " before its first write";
        }
        const auto first_done = Clock::now();
        // The number drawn is a total that includes the first write: a 3 waits for two more.
        if (!wait_for_writes(writes_before_kill(random))) {
            stop_writer();
            FAIL() << failure << " after " << writes << " writes";
        }
        // The average time of one write since the first. With 4 writes and 30 ms gone by, that is
        // 10 ms each; the max rules out a division by zero.
        const auto one_write = (Clock::now() - first_done) / std::max(writes - 1, 1);
        // Until the kill, a reader must also never see anything but a complete record.
        const auto kill_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                one_write * part_of_a_write(random));
        // Reads at least once, even when the drawn delay is close to zero.
        do {
            auto text = read_text(file);
            if (!text || (*text != a && *text != b)) {
                stop_writer();
                FAIL() << "a reader saw "
                       << (text ? std::to_string(text->size()) + " bytes of neither record"
                                : "no file");
            }
        } while (Clock::now() < kill_at);
        const int status = stop_writer();
        // Shows that the writer was still running and was ended by the signal, rather than leaving
        // by itself.
        ASSERT_TRUE(WIFSIGNALED(status));
        // With the writer gone nothing changes the file any more, so this is what the interrupted
        // write left behind.
        auto text = read_text(file);
        ASSERT_TRUE(text.has_value());
        ASSERT_TRUE(*text == a || *text == b)
            << "file holds " << text->size() << " bytes of neither record";
        seen_b += *text == b;
    }
    // The kills must have landed in writes of both records, or the test proved less.
    EXPECT_GT(seen_b, 0);
    // All 30 rounds ending with b would mean that record a was never found after a kill.
    EXPECT_LT(seen_b, 30);
}

// Saves both variables before each test and puts them back afterwards, since the environment
// belongs to the whole process.
class DefaultDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        save("XDG_DATA_HOME", xdg_);
        save("HOME", home_);
    }
    void TearDown() override {
        restore("XDG_DATA_HOME", xdg_);
        restore("HOME", home_);
    }
    static void save(const char* name, std::optional<std::string>& slot) {
        // Copies the text, because the pointer from getenv may no longer be valid after setenv. An
        // unset variable leaves the slot empty, and restore then unsets it again.
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> xdg_, home_;
};

TEST_F(DefaultDirectoryTest, FollowsXdgDataHomeElseHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* expected;
    };
    // An empty or relative value is treated as if the variable were unset. With HOME fixed, all
    // three fallback rows give the same folder.
    const Case cases[] = {
        {"/data/x", "/data/x/com.quaylight.app"},
        {nullptr, "/home/u/.local/share/com.quaylight.app"},
        {"", "/home/u/.local/share/com.quaylight.app"},
        {"relative/dir", "/home/u/.local/share/com.quaylight.app"},
    };
    ::setenv("HOME", "/home/u", 1);
    for (const auto& c : cases) {
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(StoreRegistry::default_directory(), fs::path(c.expected))
            << (c.xdg ? c.xdg : "(unset)");
    }
}

}  // namespace
}  // namespace quaylight
