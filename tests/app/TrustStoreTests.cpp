/*
 * Tests TrustStore, the list of trusted devices, both in memory and as a JSON file on a real disk.
 * The text tests cover normalize(), the date format and encode()/decode() alone; the fixture tests
 * then build a store on a path in a temporary folder, change it, and inspect the file's bytes,
 * mode and inode or open a second store to see what was saved. Loading happens when a store is
 * built, so a test prepares the file first. Several tests alter process-wide state such as the
 * umask, resource limits or environment, and put it back.
 */
#include "app/Trust/TrustStore.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandemvue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC instant, with no local time zone involved, so the expected values are the same on
// any machine.
Date at(int y, unsigned m, unsigned d, int h, int mi, int s) {
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty checks for existence as well.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent folders are made and an existing file is truncated. The temporary stream closes
// at the end of the statement, so the bytes are there when the call returns.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return info.st_mode & 07777;
}

// Tells a replaced file from an untouched one: a new file renamed over the old path brings another
// inode number, while a file left alone keeps its own.
ino_t inode(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_ino;
}

// Lists leftovers of a save by their name prefix. A folder that does not exist counts as having
// none, since a directory iterator would throw on it.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".trusted-devices.")) {
            names.push_back(name);
        }
    }
    return names;
}

// The arguments are pasted in without escaping, so a caller can put JSON escapes or broken bytes
// inside a string.
std::string entryJson(const std::string& serial,
                      const std::string& addedAt = "2025-03-01T09:30:00Z",
                      const std::string& kind = "iphone") {
    return R"({"addedAt":")" + addedAt + R"(","displayName":"Mon iPhone","kind":")" + kind +
           R"(","serial":")" + serial + R"("})";
}

class TrustStoreTest : public testing::Test {
protected:
    // Must stay the first member: the paths below are built from it in declaration order. The
    // folders under it do not exist until a test or a store makes them, and the destructor removes
    // the whole tree.
    QTemporaryDir dir_;
    fs::path folder_ = fs::path(dir_.path().toStdString()) / "data" / "Tandemvue";
    fs::path file_ = folder_ / "trusted-devices.json";
    fs::path corrupt_ = folder_ / "trusted-devices.json.corrupt";
};

TEST(TrustStoreNormalize, TrimsUnicodeSpaceAndUppercases) {
    const std::pair<std::string, std::string> cases[] = {
        {" abc\n", "ABC"}, {"\u00a0\u2028\t00008101-000a1234\r\u0085\u3000", "00008101-000A1234"},
        {"a b", "A B"},    {"stra\u00dfe", "STRASSE"},
        {" \t\n", ""},     {"", ""},
    };
    // Space is trimmed at the ends alone, so "a b" keeps its gap. Uppercasing may lengthen the
    // text, as sharp s becomes SS.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TrustStore::normalize(in), out) << in;
    }
}

TEST(TrustFileText, DatesAreWholeSecondRfc3339) {
    const struct {
        const char* text;
        std::optional<Date> date;
    } cases[] = {
        {"2025-03-01T09:30:00Z", at(2025, 3, 1, 9, 30, 0)},
        {"2025-03-01T11:30:00+02:00", at(2025, 3, 1, 9, 30, 0)},
        {"2025-03-01T04:00:00-05:30", at(2025, 3, 1, 9, 30, 0)},
        {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
        {"2025-03-01T09:30:00.5Z", std::nullopt},
        {"2025-03-01T09:30:00", std::nullopt},
        {"2025-03-01 09:30:00Z", std::nullopt},
        {"2025-02-29T09:30:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T09:60:00Z", std::nullopt},
        {"2025-03-01T09:30:00+2:00", std::nullopt},
        {"2025-03-01T09:30:00+02:60", std::nullopt},
        {"2025-03-01T09:30:00z", std::nullopt},
        {"+025-03-01T09:30:00Z", std::nullopt},
        {"", std::nullopt},
        // Outside what the clock holds (about 1678 to 2262).
        {"0999-01-02T03:04:05Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
    };
    // An offset is taken off to reach UTC: 11:30 at +02:00 and 04:00 at -05:30 both give 09:30.
    // The format is strict, so a fraction, a missing zone, a small z or a one-digit offset hour
    // gives no date.
    for (const auto& c : cases) {
        EXPECT_EQ(TrustStore::parseDate(c.text), c.date) << c.text;
    }
    // The fraction is cut and not rounded: 999 milliseconds do not move the second on.
    EXPECT_EQ(TrustStore::formatDate(at(2025, 3, 1, 9, 30, 0) + milliseconds(999)),
              "2025-03-01T09:30:00Z");
    EXPECT_EQ(TrustStore::formatDate(at(2200, 1, 2, 3, 4, 5)), "2200-01-02T03:04:05Z");
}

TEST(TrustFileText, EncodedListsDecodeToThemselves) {
    EXPECT_EQ(TrustStore::encode({}), "[]");
    const std::vector<TrustedDevice> devices = {
        {"ABC", "Mon iPhone", DeviceKind::iphone, at(2025, 3, 1, 9, 30, 0)},
        {"DEF", "Tablette \"salon\"", DeviceKind::ipad, at(2026, 12, 31, 23, 59, 59)},
    };
    EXPECT_EQ(TrustStore::decode(TrustStore::encode(devices)), devices);
    // Stored serials come back as they are; other keys are ignored.
    EXPECT_EQ(
        TrustStore::decode(R"([{"serial":" abc ","displayName":"","kind":"ipad",)"
                           R"("addedAt":"2025-03-01T09:30:00Z","note":1}])"),
        (std::vector<TrustedDevice>{{" abc ", "", DeviceKind::ipad, at(2025, 3, 1, 9, 30, 0)}}));
    // Failure is nullopt and not an empty list, so the caller can tell a damaged file from one
    // with no devices. A single bad entry rejects the whole text.
    for (const char* bad : {"", "{}", "[1]", "[]x", R"([{"serial":"A"}])"}) {
        EXPECT_EQ(TrustStore::decode(bad), std::nullopt) << bad;
    }
}

TEST_F(TrustStoreTest, FirstAddCreatesOwnerOnlyFolderAndFile) {
    TrustStore store(file_);
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(fs::exists(folder_.parent_path())); // nothing made before a change

    const mode_t oldMask = umask(0); // the modes must not depend on the umask
    EXPECT_TRUE(store.add(" abc123\n", "Mon iPhone", DeviceKind::iphone,
                          at(2025, 3, 1, 9, 30, 0) + milliseconds(750)));
    // The umask belongs to the whole process, so it is put back before the checks.
    umask(oldMask);
    EXPECT_TRUE(store.isTrusted("ABC123"));
    EXPECT_FALSE(store.lastWriteFailed());
    EXPECT_EQ(mode(folder_), 0700u);
    EXPECT_EQ(mode(file_), 0600u);
    // The comparison is byte for byte: keys in alphabetical order, two-space indents, no final
    // newline, and the 750 milliseconds gone from the date.
    EXPECT_EQ(readFile(file_), R"([
  {
    "addedAt": "2025-03-01T09:30:00Z",
    "displayName": "Mon iPhone",
    "kind": "iphone",
    "serial": "ABC123"
  }
])");
    EXPECT_TRUE(temporaries(folder_).empty());

    // A second store reads back the same list, to the second.
    TrustStore reread(file_);
    EXPECT_EQ(reread.all(), (std::vector<TrustedDevice>{{"ABC123", "Mon iPhone", DeviceKind::iphone,
                                                         at(2025, 3, 1, 9, 30, 0)}}));
}

TEST_F(TrustStoreTest, EmptySerialsAreNeitherAddedNorTrusted) {
    TrustStore store(file_);
    // A serial that is empty once trimmed is refused before a save, so not even the folder
    // appears.
    EXPECT_FALSE(store.add("", "x", DeviceKind::ipad, system_clock::now()));
    EXPECT_FALSE(store.add(" \u2029\t", "x", DeviceKind::ipad, system_clock::now()));
    EXPECT_FALSE(store.isTrusted("  "));
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(TrustStoreTest, AddingAKnownSerialRenamesInPlace) {
    TrustStore store(file_);
    store.add("AAA", "Un", DeviceKind::iphone, at(2025, 1, 1, 0, 0, 0));
    store.add("BBB", "Deux", DeviceKind::iphone, at(2025, 1, 2, 0, 0, 0));
    const auto before = inode(file_);
    // The serial is normalized first, so "aaa " finds AAA. Name and kind change, while the place
    // in the list and the original date stay.
    EXPECT_TRUE(store.add("aaa ", "Nouveau nom", DeviceKind::ipad, at(2026, 6, 6, 6, 6, 6)));
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0],
              (TrustedDevice{"AAA", "Nouveau nom", DeviceKind::ipad, at(2025, 1, 1, 0, 0, 0)}));
    EXPECT_EQ(all[1].serial, "BBB");
    EXPECT_NE(inode(file_), before); // rewritten
    EXPECT_EQ(TrustStore(file_).all(), all);
}

TEST_F(TrustStoreTest, RemoveWritesOnlyWhenSomethingWentAndNeverDeletesTheFile) {
    TrustStore store(file_);
    store.add("AAA", "Un", DeviceKind::iphone, system_clock::now());
    const auto before = inode(file_);
    // An unknown serial returns false and leaves the same inode, so no save took place.
    EXPECT_FALSE(store.remove("ZZZ"));
    EXPECT_EQ(inode(file_), before);
    EXPECT_TRUE(store.remove(" aaa"));
    EXPECT_TRUE(store.all().empty());
    // Removing the last device leaves an empty list on disk, which loads as a valid file and is
    // not set aside as corrupt.
    EXPECT_EQ(readFile(file_), "[]");
    EXPECT_TRUE(TrustStore(file_).all().empty());
    EXPECT_FALSE(fs::exists(corrupt_));
}

TEST_F(TrustStoreTest, LoadCleansSerialsButLeavesTheFileUntilTheNextChange) {
    // Four entries load as two: "abc" and "ABC " become the same serial, and the one made of a
    // space and escaped white space is empty after trimming.
    const std::string text =
        "[" + entryJson("abc") + "," + entryJson("ABC ") + "," + entryJson(" \\n\\t") + "," +
        R"({"serial":"def","displayName":"Autre","kind":"ipad","addedAt":"2025-03-01T11:30:00+02:00","extra":[1,2]})" +
        "]";
    writeFile(file_, text);
    // Set explicitly so that the starting mode does not hang on the umask. Loading tightens it to
    // 0600 but leaves the bytes alone.
    chmod(file_.c_str(), 0644);
    TrustStore store(file_);
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial, "ABC");
    EXPECT_EQ(all[1], (TrustedDevice{"DEF", "Autre", DeviceKind::ipad, at(2025, 3, 1, 9, 30, 0)}));
    EXPECT_EQ(readFile(file_), text);
    EXPECT_EQ(mode(file_), 0600u);

    store.add("GHI", "x", DeviceKind::iphone, system_clock::now());
    EXPECT_EQ(TrustStore(file_).all().size(), 3u);
}

TEST_F(TrustStoreTest, UnreadableFilesAreSetAsideWhole) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string padding(TrustStore::maxFileSize, ' ');
    // The list takes the entry plus two brackets and the padding is the limit less the entry less
    // one, which adds up to the limit plus one. It is otherwise valid JSON, so size is the sole
    // reason to reject it.
    const std::string oversized =
        "[" + entryJson("A") + "]" +
        padding.substr(0, TrustStore::maxFileSize - entryJson("A").size() - 1);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not json", "serial=ABC"},
        {"trailing junk", "[]x"},
        {"object at the top", "{}"},
        {"entry not an object", "[1]"},
        {"missing addedAt", R"([{"serial":"A","displayName":"x","kind":"iphone"}])"},
        {"serial of the wrong type",
         R"([{"serial":5,"displayName":"x","kind":"iphone","addedAt":"2025-03-01T09:30:00Z"}])"},
        {"name null",
         R"([{"serial":"A","displayName":null,"kind":"iphone","addedAt":"2025-03-01T09:30:00Z"}])"},
        {"unknown kind", "[" + entryJson("A", "2025-03-01T09:30:00Z", "tablette-murale") + "]"},
        {"fractional seconds", "[" + entryJson("A", "2025-03-01T09:30:00.5Z") + "]"},
        {"no such day", "[" + entryJson("A", "2025-02-30T09:30:00Z") + "]"},
        {"no zone", "[" + entryJson("A", "2025-03-01T09:30:00") + "]"},
        {"date as number",
         R"([{"serial":"A","displayName":"x","kind":"iphone","addedAt":762514200}])"},
        {"bad UTF-8", "[" + entryJson("A\xff\xfe") + "]"},
        {"deep nesting", deep},
        {"one byte over the limit", oversized},
    };
    ASSERT_EQ(oversized.size(), TrustStore::maxFileSize + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An older set-aside file is present in each round, so the test also shows that the newer
        // one takes its place.
        writeFile(corrupt_, "an older corrupt file");
        writeFile(file_, c.bytes);
        TrustStore store(file_);
        EXPECT_TRUE(store.all().empty());
        EXPECT_FALSE(fs::exists(file_));
        ASSERT_TRUE(fs::exists(corrupt_));
        // Compared as a plain condition, so a mismatch does not print both contents, which run to
        // 200000 bytes for the nested case.
        EXPECT_TRUE(readFile(corrupt_) == c.bytes);
        EXPECT_EQ(mode(corrupt_), 0600u);
        // The store works on: the next change writes a fresh file.
        EXPECT_TRUE(store.add("NEW", "x", DeviceKind::iphone, system_clock::now()));
        EXPECT_EQ(TrustStore(file_).all().size(), 1u);
        // Otherwise the next case would be written into a file that already has mode 0600, and the
        // mode check would prove less.
        fs::remove(file_);
    }
}

TEST_F(TrustStoreTest, AFileOfExactlyTheLimitIsRead) {
    std::string text = "[" + entryJson("A") + "]";
    // Trailing newlines are legal white space in JSON, so the text stays valid while it grows to
    // exactly the limit.
    text += std::string(TrustStore::maxFileSize - text.size(), '\n');
    writeFile(file_, text);
    EXPECT_EQ(TrustStore(file_).all().size(), 1u);
    EXPECT_FALSE(fs::exists(corrupt_));
}

TEST_F(TrustStoreTest, SomethingOtherThanAFileIsSetAsideWithoutHanging) {
    fs::create_directories(folder_);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a store
    // that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    TrustStore store(file_);
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(fs::is_fifo(corrupt_));
    EXPECT_TRUE(store.add("A", "x", DeviceKind::iphone, system_clock::now()));
    EXPECT_TRUE(fs::is_regular_file(file_));
}

TEST_F(TrustStoreTest, AFailedSaveKeepsTheChangeInMemoryAndTheOldFileOnDisk) {
    TrustStore store(file_);
    store.add("AAA", "Un", DeviceKind::iphone, system_clock::now());
    const std::string before = readFile(file_);

    // Writes past 64 bytes fail (as a full disk would), also for root.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error that the store can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The soft limit alone is lowered, so the process may raise it again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool added = store.add("BBB", "Deux", DeviceKind::ipad, system_clock::now());
    // Put back before the checks, since the limit covers all files this process writes, a test
    // report included.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    // The return value tells that the list accepted the device; a failed save shows in
    // lastWriteFailed() alone.
    EXPECT_TRUE(added);
    EXPECT_TRUE(store.lastWriteFailed());
    EXPECT_TRUE(store.isTrusted("BBB"));
    EXPECT_EQ(readFile(file_), before);
    EXPECT_TRUE(temporaries(folder_).empty());

    // The next change saves the whole list.
    store.add("CCC", "Trois", DeviceKind::iphone, system_clock::now());
    EXPECT_FALSE(store.lastWriteFailed());
    EXPECT_EQ(TrustStore(file_).all().size(), 3u);
}

TEST_F(TrustStoreTest, AFolderThatCannotBeMadeFailsTheSave) {
    // A regular file where a folder is needed makes creation fail for root too, which a permission
    // bit would not.
    writeFile(folder_.parent_path() / "blocker", "");
    const fs::path blocked =
        folder_.parent_path() / "blocker" / "Tandemvue" / "trusted-devices.json";
    TrustStore store(blocked);
    store.add("AAA", "Un", DeviceKind::iphone, system_clock::now());
    EXPECT_TRUE(store.lastWriteFailed());
    EXPECT_TRUE(store.isTrusted("AAA"));
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied because a later setenv() may invalidate the pointer from getenv(). The
    // name is kept as a bare pointer, so it must outlive the guard; the tests pass literals.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) {
            old_ = value;
        }
    }
    ~EnvGuard() {
        // An unset variable and an empty one are told apart, so a variable that was absent is
        // removed again and not left empty.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(TrustStoreTest, DefaultPathFollowsXdgDataHome) {
    EnvGuard xdg("XDG_DATA_HOME");
    EnvGuard home("HOME");
    setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(TrustStore::defaultURL(), fs::path("/tmp/xdg-test/Tandemvue/trusted-devices.json"));
    // A relative XDG_DATA_HOME is ignored and the path falls back to .local/share under HOME. With
    // neither variable set there is no path at all.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(TrustStore::defaultURL(),
              fs::path("/home/someone/.local/share/Tandemvue/trusted-devices.json"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(TrustStore::defaultURL(), std::nullopt);
}

TEST_F(TrustStoreTest, InMemoryStoreTouchesNoFile) {
    EnvGuard xdg("XDG_DATA_HOME");
    // Points the default location at the temporary folder, so a stray save there would be seen by
    // the emptiness check at the end.
    setenv("XDG_DATA_HOME", dir_.path().toStdString().c_str(), 1);
    TrustStore store = TrustStore::inMemory();
    EXPECT_TRUE(store.add("AAA", "Un", DeviceKind::iphone, system_clock::now()));
    EXPECT_TRUE(store.remove("AAA"));
    EXPECT_FALSE(store.lastWriteFailed());
    EXPECT_EQ(store.fileURL(), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir_.path().toStdString()));
}

// A writer killed at any moment leaves the old list or the new one, never a torn file.
TEST_F(TrustStoreTest, AWriterKilledMidWriteLeavesAWholeFile) {
    // With 200 entries the names alone take 80000 bytes, which makes a save long enough for a kill
    // to land inside it.
    const std::string longName(400, 'n');
    {
        TrustStore store(file_);
        for (int i = 0; i < 200; ++i) {
            store.add("SERIAL-" + std::to_string(i), longName, DeviceKind::iphone,
                      system_clock::now());
        }
    }
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(30); // never outlive a broken parent
            TrustStore store(file_);
            // The child never leaves this loop, so it cannot go on to run the parent's checks. It
            // swings between 201 and 200 devices, saving at each change.
            for (long i = 0;; ++i) {
                if (i % 2 == 0) {
                    store.add("EXTRA", longName, DeviceKind::ipad, system_clock::now());
                } else {
                    store.remove("EXTRA");
                }
            }
        }
        // Waits between 0.5 and 15 milliseconds, so the kill can fall while the child loads,
        // writes or replaces the file. SIGKILL cannot be caught, so no cleanup runs.
        usleep(std::uniform_int_distribution<useconds_t>(500, 15000)(random));
        kill(child, SIGKILL);
        int status = 0;
        // Reaps the child, and makes sure that no writer is left before the file is read.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        SCOPED_TRACE("round " + std::to_string(round));
        TrustStore reread(file_);
        // A torn file would have been set aside by the load just above, so a corrupt file here
        // means a save was not atomic.
        ASSERT_FALSE(fs::exists(corrupt_));
        const size_t count = reread.all().size();
        // 200 is the list without EXTRA and 201 the list with it. A round may start from either,
        // since adding a known serial does not add a second entry.
        EXPECT_TRUE(count == 200 || count == 201) << count;
        for (const auto& name : temporaries(folder_)) {
            fs::remove(folder_ / name); // a killed writer may leave its temporary file
        }
    }
}

} // namespace
} // namespace tandemvue
