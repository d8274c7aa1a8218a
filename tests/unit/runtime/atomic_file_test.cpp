// Files written whole under a temporary name and renamed into place: the modes and owners they
// get, and what a write cut short leaves.

#include "runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

namespace tvx::sim {
namespace {

using testing::TempDir;

// Reads the mode through stat, so a link would be followed to its target. The mask 07777 keeps the
// set-user-id, set-group-id and sticky bits beside the permissions, which the 04755 case needs. A
// failed stat fails the test and gives 0, since the struct starts zeroed.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted before a test compares them with
// a literal list.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for the life of the object.
struct Umask {
  // umask() sets the new mask and returns the one before it, which is kept for the destructor. The
  // mask belongs to the whole process, so no other thread may create files meanwhile.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicFileTest, TheModeAFileGets) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;  // the file replaced, with this mode
    mode_t umask;
    bool replace;  // StagedFile::replace with 0644 for a new file; otherwise write with 0751
    mode_t expected;
  };
  // For a new file, replace takes the umask off: 0644 less 027 is 0640. write ignores it: 0751
  // stays 0751 under 077, where masking would leave 0700. The replaced file's mode wins over both
  // the umask and the 0644 passed in, as 0666 and 04755 show.
  const Case cases[] = {
      {"write: exactly its mode", std::nullopt, 077, false, 0751},
      {"write over a file: its own mode", 0600, 022, false, 0751},
      {"replace: the replaced file's mode", 0640, 022, true, 0640},
      {"replace of a read-only file", 0444, 022, true, 0444},
      {"replace of a file open to all", 0666, 022, true, 0666},
      {"replace keeps the set-user-id bit", 04755, 022, true, 04755},
      {"replace of no file: 0644 less the umask", std::nullopt, 027, true, 0640},
      {"the same with another umask", std::nullopt, 022, true, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::path file = dir / "file";
    if (c.existing) {
      dir.write("file", "old");
      // chmod is not subject to the umask, so the old file has exactly the mode of the case.
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    std::string failure;
    {
      // The mask covers only the call under test and is back to the old one before the results are
      // checked.
      Umask mask(c.umask);
      if (c.replace) {
        failure = replaceFileAtomically(file, "new", 0644);
      } else {
        auto staged = StagedFile::write(file, "new", 0751);
        // Either way failure ends up empty on success, whether the error came from staging the
        // file or from committing it.
        failure = staged ? staged.value().commit() : staged.error();
      }
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(TempDir::read(file), "new");
    EXPECT_EQ(modeOf(file), c.expected);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"}) << "no temporary left";
  }
}

// A file of another user is replaced only by a process that can give the new file that owner.
TEST(AtomicFileTest, ReplacingKeepsTheOwnerOrFailsLeavingTheFile) {
  TempDir dir;
  std::filesystem::path file = dir.write("file", "old");
  // The child below gives up root but must still be able to create a temporary here. With the
  // folder open to all, what refuses the replace is the owner and not the folder's mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(replaceFileAtomically(file, "new", 0644), "");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(TempDir::read(file), "new");
    // And the other way round: a process that is not root cannot give the file root's owner.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The group is changed first, because a process that has given up root may no longer change
      // it. Exit status 10 means the switch failed, 11 that the replace wrongly succeeded and 0
      // that it was refused. _exit skips the destructors, so the child does not remove the
      // parent's folder.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      ::_exit(replaceFileAtomically(file, "other", 0644).empty() ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the replace must fail";
    EXPECT_EQ(TempDir::read(file), "new");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"}) << "no temporary left";
    return;
  }
  GTEST_SKIP() << "needs root to own files as another user";
}

TEST(AtomicFileTest, AStagedFileIsInPlaceOnlyOnceCommittedAndGoneWhenDropped) {
  TempDir dir;
  std::filesystem::path file = dir.write("file", "old");
  {
    // The staged file lives in this inner scope only, so its destructor runs without a commit and
    // has to remove the temporary.
    auto staged = StagedFile::replace(file, "new", 0644);
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_EQ(TempDir::read(file), "old");
    EXPECT_EQ(TempDir::read(staged.value().temporaryPath()), "new");
    // A rename replaces a file in one step only within a file system, hence a temporary in the
    // same folder.
    EXPECT_EQ(staged.value().temporaryPath().parent_path(), dir.path());
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"}) << "dropped uncommitted";

  auto staged = StagedFile::write(file, "newer", 0600);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged.value().commit(), "");
  EXPECT_EQ(TempDir::read(file), "newer");
  EXPECT_NE(staged.value().commit(), "") << "once only";
}

// A temporary is the file's name, a dot and six more characters. "toolong" has seven and "short"
// five, so both stay; "folder" and "linkkk" have six but are a directory and a link, not regular
// files. That leaves two to remove.
TEST(AtomicFileTest, OnlyTheTemporariesOfTheFileAreRemovedAsStale) {
  TempDir dir;
  std::filesystem::path file = dir / "job.plist";
  dir.write("job.plist", "kept");
  dir.write("job.plist.a1B2c3", "left by a killed write");
  dir.write("job.plist.zzzzzz", "left too");
  dir.write("job.plist.toolong", "another name");
  dir.write("job.plist.short", "another name");
  dir.write("other.plist.abcdef", "another file's");
  std::filesystem::create_directory(dir / "job.plist.folder");
  std::filesystem::create_symlink(dir / "job.plist", dir / "job.plist.linkkk");
  EXPECT_EQ(removeStaleTemporaries(file), 2);
  EXPECT_EQ(
      namesIn(dir.path()),
      (std::vector<std::string>{"job.plist", "job.plist.folder", "job.plist.linkkk",
                                "job.plist.short", "job.plist.toolong", "other.plist.abcdef"}));
}

}  // namespace
}  // namespace tvx::sim
