// The Windows platform layer: the roaming folder through the known-folder lookup, files that
// the host application holds open while the bridge reads them, and the standard streams over
// Windows pipes. The folder tests write into %APPDATA%\Torvanel, so they run only where that
// folder does not exist yet (a test machine, or the throwaway Wine prefix of the test run) and
// remove it afterwards.
#ifdef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <fstream>
#include <memory>
#include <string>

#include "data_folder.hpp"
#include "errors/testing/matchers.hpp"
#include "discovery.hpp"
#include "rpc.hpp"
#include "stdio.hpp"
#include "wire/utf16.hpp"

namespace {

namespace fs = std::filesystem;
using errors::testing::Failed;
using errors::testing::Succeeded;
using errors::testing::SucceededWith;

std::string system_text(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category()).message() +
           " (os error " + std::to_string(code) + ")";
}

class RoamingFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = bridge::roaming_app_data_folder();
        ASSERT_TRUE(folder.has_value());
        data_ = *folder / "Torvanel";
        if (fs::exists(data_))
            GTEST_SKIP() << data_.string() << " exists; it is not ours to change";
        owned_ = true;
        auto rt = bridge::Runtime::build();
        ASSERT_THAT(rt, Succeeded());
        runtime_ = std::move(*rt);
    }
    void TearDown() override {
        if (owned_) {
            std::error_code ec;
            fs::remove_all(data_, ec);
        }
    }
    void put(const std::string& name, const std::string& contents) {
        fs::create_directories(data_);
        std::ofstream(data_ / name, std::ios::binary) << contents;
    }
    std::string load_error() {
        auto r = bridge::load_host(*runtime_);
        EXPECT_THAT(r, Failed());
        return r ? std::string() : r.error().one_line();
    }

    fs::path data_;
    bool owned_ = false;
    std::unique_ptr<bridge::Runtime> runtime_;
};

TEST_F(RoamingFolder, IsTheKnownFolderOfTheEnvironment) {
    // Windows keeps %APPDATA% and the known folder in step; a lookup of the wrong folder (the
    // local one, say) differs from it. The variable is read wide: the narrow form is in the
    // ANSI code page, which cannot spell every profile name.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    ASSERT_NE(appdata, nullptr);
    EXPECT_EQ(fs::path(appdata) / "Torvanel", data_) << wire::wtf8_from_utf16(appdata);
    EXPECT_TRUE(data_.is_absolute());
}

TEST_F(RoamingFolder, MissingFolderThenMissingFileGiveTheSystemErrors) {
    EXPECT_EQ(load_error(), "mcp-port file not found — is Torvanel running?: " +
                                system_text(ERROR_PATH_NOT_FOUND));
    put("mcp-token", "t");
    EXPECT_EQ(load_error(), "mcp-port file not found — is Torvanel running?: " +
                                system_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(RoamingFolder, ReadsFilesThatTheHostHoldsOpenForWriting) {
    put("mcp-port", " +8080\r\n");
    put("mcp-token", "\t tok en \r\n");
    // The host application keeps its own handle with write and delete access; the bridge's
    // open has to share all of them or it fails with a sharing violation.
    HANDLE held = CreateFileW((data_ / "mcp-port").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = bridge::load_host(*runtime_);
    CloseHandle(held);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->port, 8080);
    EXPECT_EQ(r->token, "tok en");
}

// A folder named in Greek and Chinese, as a user profile may be: only the wide file API
// reaches it. It sits in the temporary folder, away from the roaming folder that the tests
// above own one at a time.
TEST(WidePaths, FilesUnderANameOutsideTheAnsiCodePageAreRead) {
    const fs::path root = fs::temp_directory_path() /
                          ("bridge-wide-" + std::to_string(GetCurrentProcessId()));
    const fs::path folder = root / fs::path(u"\u03A0\u03C1\u03BF\u03C6\u03AF\u03BB \u7528\u6237");
    fs::create_directories(folder);
    std::ofstream(folder / "mcp-port", std::ios::binary) << "8080";
    EXPECT_THAT(bridge::read_text_file(folder / "mcp-port"), SucceededWith("8080"));
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The standard-stream primitives over an anonymous Windows pipe, as a client's pipes reach
// the bridge.
class WindowsPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(_pipe(fds_, 1 << 16, _O_BINARY), 0); }
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) _close(fd);
        }
    }
    int fds_[2] = {-1, -1};
};

TEST_F(WindowsPipe, LinesGoThroughUnchangedAndTheEndIsAnEmptyRead) {
    bridge::BufferedWriter out(fds_[1], 8192);
    ASSERT_THAT(bridge::write_response(out, bridge::success_response(1, nullptr)), Succeeded());
    ASSERT_THAT(out.write("a\r\nlast"), Succeeded());
    ASSERT_THAT(out.flush(), Succeeded());
    _close(fds_[1]);
    fds_[1] = -1;
    bridge::LineReader in(fds_[0]);
    EXPECT_EQ(in.read_line().value_or("?"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n");
    EXPECT_EQ(in.read_line().value_or("?"), "a\r\n");
    EXPECT_EQ(in.read_line().value_or("?"), "last");
    // A pipe whose writer has gone reports that as an error; to the reader it is the end.
    EXPECT_EQ(in.read_line().value_or("?"), "");
}

TEST_F(WindowsPipe, ClosedReaderFailsTheFlushWithTheSystemError) {
    _close(fds_[0]);
    fds_[0] = -1;
    bridge::BufferedWriter out(fds_[1], 8192);
    auto r = bridge::write_response(out, bridge::success_response(1, nullptr));
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().exit_form(),
              "Error: flushing stdout\n\nCaused by:\n    " + system_text(ERROR_NO_DATA) + "\n");
}

}  // namespace

#endif
