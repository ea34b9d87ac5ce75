/*
 * Checks path trimming, directory creation and JSON loading. The DirOf table is pure string work
 * and needs no fixture, while the other tests build their paths under the fixture's temporary
 * directory. Several failure cases compare the exact error text, so rewording a message breaks
 * them.
 */
#include "tolqutils/tolqutils.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qarn::tolqutils {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the code under test opens it.
  void write(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }
  testsupport::TempDir dir_{"tolqutils"};
  // Initialised from dir_, so it must be declared after it.
  const fs::path& root_ = dir_.path();
};

TEST(DirOf, TakesAllButTheLastElement) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/qarnapp/run/pprof/qarn-lab.sock", "/qarnapp/run/pprof"},
      {"qarn-lab.sock", "."},
      {"", "."},
      {"/qarn-lab.sock", "/"},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b/./c", "a/b"},
      {"../x", ".."},
      {"/../x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_of(c.in), c.want) << "input: " << c.in;
}

TEST_F(TempDir, EnsureDirCreatesParentsWith0755) {
  const auto target = root_ / "a" / "b" / "c";
  // The umask is process-wide and could clear bits of 0755. It is restored before the first
  // ASSERT, which leaves the test on failure.
  const mode_t old = ::umask(0);
  auto r = EnsureDir(target.string());
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& p : {root_ / "a", root_ / "a" / "b", target}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one fails
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_TRUE(EnsureDir(target.string())) << "an existing directory is left as it is";
}

TEST_F(TempDir, EnsureDirOverAFileFails) {
  write(root_ / "file", "x");
  auto r = EnsureDir((root_ / "file").string());
  ASSERT_FALSE(r);
  // mkdir itself reports EEXIST here; make_all replaces it with ENOTDIR, hence this text.
  EXPECT_EQ(r.error().message(), "mkdir " + (root_ / "file").string() + ": Not a directory");
  // The recursion already fails on "file", so mkdir is not tried for "sub".
  EXPECT_FALSE(EnsureDir((root_ / "file" / "sub").string())) << "a parent that is a file";
}

TEST_F(TempDir, EnsureBaseDirCreatesTheParentOnly) {
  const auto sock = root_ / "run" / "pprof" / "qarn-lab.sock";
  ASSERT_TRUE(EnsureBaseDir(sock.string()));
  EXPECT_TRUE(fs::is_directory(sock.parent_path()));
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(TempDir, FileToJSONReadsTheFirstValue) {
  const auto p = root_ / "config.json";
  write(p, R"( {"uuid": "1a2ca5", "n": [1, 2]} {"ignored": true} trailing)");
  boost::json::value v;
  auto r = FileToJSON(p.string(), v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.at("uuid").as_string(), "1a2ca5");
  EXPECT_EQ(v.at("n").as_array().size(), 2u);
}

TEST_F(TempDir, FileToJSONFailures) {
  boost::json::value v;
  auto missing = FileToJSON((root_ / "absent.json").string(), v);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (root_ / "absent.json").string() + ": No such file or directory");

  write(root_ / "empty.json", "");
  auto empty = FileToJSON((root_ / "empty.json").string(), v);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");

  // Input that ends before the member's value must give an error, not a partial object.
  write(root_ / "bad.json", "{\"a\": ");
  EXPECT_FALSE(FileToJSON((root_ / "bad.json").string(), v));
}

}  // namespace
}  // namespace qarn::tolqutils
