/*
 * Runs the ydoc command-line tool as a child process on update files built with ycrdt, and checks
 * its exit status, standard output and standard error. SetUp gives each test its own temporary
 * directory. The file helper writes update bytes into that directory, and ydoc runs the binary
 * through the shell with its output redirected to files there, which it reads back afterwards. The
 * tests cover the json, merge and sv subcommands, and failures that must exit with status 1 and a
 * message.
 */
#include <document_bridge/SyncDocument.h>
#include <ycrdt/ycrdt.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

class YdocTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and test name keep concurrent runs and different tests out of each
        // other's directories; removing it first clears whatever an earlier crashed run left.
        dir = fs::temp_directory_path() / ("ydoc-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = (dir / name).string();
        velkari::BinaryCompat::writeFile(path, bytes);
        return path;
    }

    // Standard output goes to `stdoutPath` when one is given, and is then not read back.
    Result ydoc(const std::vector<std::string> &args, const std::string &stdoutPath = {})
    {
        // Each argument is wrapped in single quotes so that a path with spaces reaches the tool as
        // one argument.
        std::string command = "'" YDOC_PATH "'";
        for (const auto &arg : args)
            command += " '" + arg + "'";
        const fs::path out = stdoutPath.empty() ? dir / "stdout" : fs::path(stdoutPath), err = dir / "stderr";
        command += " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int raw = std::system(command.c_str());
        // A child ended by a signal reports -1, which matches neither the 0 nor the 1 the tests
        // expect.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, stdoutPath.empty() ? slurp(out) : std::string(), slurp(err)};
    }

    static std::string slurp(const fs::path &path)
    {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    fs::path dir;
};

TEST_F(YdocTest, PrintsTheDocumentAsJsonAfterApplyingUpdatesInOrder)
{
    ycrdt::Doc doc(7);
    ycrdt::Map files = doc.getMap("files");
    ycrdt::Text notes = doc.getText("notes");
    ycrdt::Array list = doc.getArray("list");
    doc.transact([&](ycrdt::Transaction &txn) {
        files.set(txn, "a", ycrdt::Value("one"));
        files.set(txn, "gone", ycrdt::Value("x"));
        notes.insert(txn, 0, "h\xF0\x9F\x98\x80!");
        list.push(txn, {ycrdt::Value(1), ycrdt::Value(2.5), ycrdt::Value(true), ycrdt::Value(nullptr),
                        ycrdt::Value(ycrdt::Bytes{7, 8})});
    });
    const auto first = doc.encodeStateAsUpdate();
    // Recorded after the first transaction, so that the update encoded from it later holds only
    // the second transaction's changes.
    const auto sv = doc.encodeStateVector();
    doc.transact([&](ycrdt::Transaction &txn) {
        files.remove(txn, "gone");
        ycrdt::Map nested = files.setMap(txn, "nested");
        nested.set(txn, "k", ycrdt::Value(ycrdt::Value::List{ycrdt::Value("v"), ycrdt::Value(3)}));
        // Removing one UTF-16 unit at index 0 drops the 'h' and leaves the four-byte character and
        // '!', as the expected "notes" shows.
        notes.remove(txn, 0, 1);
    });
    const auto second = doc.encodeStateAsUpdate(sv);

    const Result result = ydoc({"json", file("1.bin", first), file("2.bin", second)});
    ASSERT_EQ(result.status, 0) << result.err;
    // Binary content prints as an object keyed by byte index, as the last list entry shows.
    EXPECT_EQ(json::parse(result.out), json::parse(R"({
        "files": {"a": "one", "nested": {"k": ["v", 3]}},
        "notes": "😀!",
        "list": [1, 2.5, true, null, {"0": 7, "1": 8}]
    })"));

    // Only the first update: the removal has not happened yet.
    const Result firstOnly = ydoc({"json", file("only-first.bin", first)});
    ASSERT_EQ(firstOnly.status, 0) << firstOnly.err;
    EXPECT_EQ(json::parse(firstOnly.out)["files"], json::parse(R"({"a": "one", "gone": "x"})"));
}

TEST_F(YdocTest, MergesUpdatesAndPrintsTheStateVector)
{
    ycrdt::Doc a(11), b(22);
    ycrdt::Map ma = a.getMap("m"), mb = b.getMap("m");
    a.transact([&](ycrdt::Transaction &txn) { ma.set(txn, "k", ycrdt::Value("from a")); });
    b.transact([&](ycrdt::Transaction &txn) {
        mb.set(txn, "k", ycrdt::Value("from b"));
        mb.set(txn, "other", ycrdt::Value("b"));
    });
    const std::string fa = file("a.bin", a.encodeStateAsUpdate());
    const std::string fb = file("b.bin", b.encodeStateAsUpdate());
    const std::string merged = (dir / "merged.bin").string();

    const Result merge = ydoc({"merge", merged, fa, fb});
    ASSERT_EQ(merge.status, 0) << merge.err;
    ycrdt::Doc check;
    check.applyUpdate(velkari::BinaryCompat::readFile(merged));
    // Client 11 wrote one struct and client 22 wrote two, so their next clocks are 1 and 2.
    EXPECT_EQ(check.stateVector(), (std::map<ycrdt::ClientID, uint64_t>{{11, 1}, {22, 2}}));

    const Result sv = ydoc({"sv", merged});
    ASSERT_EQ(sv.status, 0) << sv.err;
    EXPECT_EQ(json::parse(sv.out), json::parse(R"({"11": 1, "22": 2})"));

    // The merged file reads the same as the two it came from, in either order.
    const Result fromMerged = ydoc({"json", merged});
    // The parts are given in reverse order, so equal output shows the result does not depend on
    // update order.
    const Result fromParts = ydoc({"json", fb, fa});
    EXPECT_EQ(json::parse(fromMerged.out), json::parse(fromParts.out));
    EXPECT_EQ(json::parse(fromMerged.out)["m"]["k"], "from b"); // higher client id wins
}

TEST_F(YdocTest, BadInputFailsWithAMessage)
{
    ycrdt::Doc doc(5);
    ycrdt::Map map = doc.getMap("m");
    doc.transact([&](ycrdt::Transaction &txn) { map.set(txn, "k", ycrdt::Value("v")); });
    auto truncated = doc.encodeStateAsUpdate();
    // Halving the encoded update leaves bytes that cannot decode, so naming this file must make
    // the tool fail.
    truncated.resize(truncated.size() / 2);
    const std::string good = file("good.bin", doc.encodeStateAsUpdate());
    const std::string bad = file("bad.bin", truncated);
    // Plain text bytes that are not an update, used where the sv subcommand expects one.
    const std::string text = file("text.bin", {'h', 'i', '\n'});

    struct Case {
        std::vector<std::string> args;
        std::string expectedInMessage;
        std::string stdoutPath = {};
    };
    const std::vector<Case> cases = {
        {{}, "usage"},
        {{"json"}, "usage"},
        {{"merge", (dir / "out.bin").string()}, "usage"},
        {{"frobnicate", good}, "usage"},
        {{"json", (dir / "missing.bin").string()}, "missing.bin"},
        {{"json", good, bad}, "bad.bin"},
        {{"sv", text}, "text.bin"},
        {{"merge", (dir / "no-folder" / "out.bin").string(), good}, "out.bin"},
        // Output that cannot be written is a failure, not a printed document.
        {{"json", good}, "output", "/dev/full"},
        {{"sv", good}, "output", "/dev/full"},
    };
    for (const auto &c : cases) {
        const Result result = ydoc(c.args, c.stdoutPath);
        // Every case must exit with 1 and name what was wrong (usage, the file or the output) on
        // standard error.
        EXPECT_EQ(result.status, 1) << c.expectedInMessage;
        EXPECT_NE(result.err.find(c.expectedInMessage), std::string::npos) << result.err;
        // When standard output went to /dev/full it was not read back, so there is nothing to
        // check.
        if (c.stdoutPath.empty()) {
            EXPECT_TRUE(result.out.empty()) << result.out;
        }
    }
    // The merge with an output path but no inputs is refused before its output file is created.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

} // namespace
