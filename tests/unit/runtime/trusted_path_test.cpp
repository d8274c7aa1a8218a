// Who may have put a file of the simulated system in place: root or the user the simulation
// runs as, and nobody else able to write it or a folder above it, up to the system root.

#include "runtime/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fakes/temp_dir.h"
#include "runtime/system_root.h"

namespace tvx::sim {
namespace {

using testing::TempDir;

// A user id that owns nothing here.
constexpr uid_t kOtherUser = 54321;

// Sets the umask for the life of the object.
struct Umask {
  // The mask is one for the whole process; the old one is kept and set again when the object goes.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// lstat gives the mode of a link itself rather than of what it leads to. The mask 07777 drops the
// file type and keeps the special bits, so a stray one would show.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Adds to the mode instead of replacing it, so the added bit is the only difference: 0755 with
// S_IWGRP becomes 0775.
void addMode(const std::filesystem::path& path, mode_t bits) {
  ASSERT_EQ(::chmod(path.c_str(), modeOf(path) | bits), 0) << path;
}

// The group -1 means unchanged, so the owner is the only thing wrong afterwards. Giving a file
// away takes root, which is why the cases that call this are marked needsRoot.
void giveAway(const std::filesystem::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0) << path;
}

// A system root whose folders the simulated system made, holding a helper file.
class TrustedPathTest : public ::testing::Test {
 protected:
  TrustedPathTest() {
    root.createFolders();
    dir.write("root/Library/PrivilegedHelperTools/helper", "#!/bin/sh\n");
  }

  std::filesystem::path helper() const {
    return root.root() / "Library/PrivilegedHelperTools/helper";
  }

  // The order counts: members are built as declared, and root takes its path from dir.
  TempDir dir;
  SystemRoot root{dir / "root"};
};

TEST_F(TrustedPathTest, AFileIsTrustedOnlyWhenNobodyElseCouldHaveChangedItOrAFolderAboveIt) {
  // This local hides the fixture's member of the same name, which is therefore reached through
  // this->root below.
  const bool root = ::geteuid() == 0;
  auto R = this->root.root();
  struct Case {
    const char* name;
    bool needsRoot;  // to give a file to another user
    std::function<void()> change;
    std::string reason;  // empty: trusted
  };
  // Each case spoils one thing in an otherwise trusted tree, and the reason must name the exact
  // path at fault, which may be a folder far above the file. The changes are lambdas so that they
  // run in the loop, on the tree rebuilt for their case.
  const Case cases[] = {
      {"as the system made it", false, [] {}, ""},
      {"the system root writable by the group", false, [&] { addMode(R, S_IWGRP); },
       R.string() + " can be written by group or others"},
      {"the system root another user's", true, [&] { giveAway(R); },
       R.string() + " is owned by another user"},
      {"a folder on the way writable by others", false, [&] { addMode(R / "Library", S_IWOTH); },
       (R / "Library").string() + " can be written by group or others"},
      {"the file's folder another user's", true,
       [&] { giveAway(R / "Library/PrivilegedHelperTools"); },
       (R / "Library/PrivilegedHelperTools").string() + " is owned by another user"},
      {"the file writable by the group", false, [&] { addMode(helper(), S_IWGRP); },
       helper().string() + " can be written by group or others"},
      {"the file another user's", true, [&] { giveAway(helper()); },
       helper().string() + " is owned by another user"},
      {"the file a link to a trusted file", false,
       [&] {
         // The link leads to an ordinary file inside the same root, so being a link is all that
         // can be held against it.
         dir.write("root/elsewhere", "#!/bin/sh\n");
         std::filesystem::remove(helper());
         std::filesystem::create_symlink(R / "elsewhere", helper());
       },
       helper().string() + " is a link"},
      {"a folder on the way a link to a trusted folder", false,
       [&] {
         // The real folder stays in the root under another name, so the helper can still be
         // reached and only the link on the way is wrong.
         std::filesystem::rename(R / "Library", R / "Elsewhere");
         std::filesystem::create_symlink(R / "Elsewhere", R / "Library");
       },
       (R / "Library").string() + " is a link"},
      {"the file missing", false, [&] { std::filesystem::remove(helper()); },
       helper().string() + " is missing"},
      {"a folder in the file's place", false,
       [&] {
         std::filesystem::remove(helper());
         std::filesystem::create_directory(helper());
       },
       helper().string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::cout << "skipped \"" << c.name << "\": giving a file away needs root\n";
      continue;
    }
    // Everything is made anew, because the change of one case, such as a root writable by the
    // group, would otherwise fail all the later ones.
    std::filesystem::remove_all(R);
    this->root.createFolders();
    dir.write("root/Library/PrivilegedHelperTools/helper", "#!/bin/sh\n");
    c.change();
    EXPECT_EQ(TrustedPath::check(R, helper(), TrustedPath::Kind::file), c.reason);
  }
  // The path does not exist either, yet the reason is that it lies outside: that is judged before
  // the file is looked for.
  EXPECT_EQ(TrustedPath::check(R, dir / "outside", TrustedPath::Kind::file),
            (dir / "outside").string() + " is not inside " + R.string());
}

// checkRoot accepts a link that leads to the root, unlike check, which refuses links below it. The
// reason still names the path as it was given, the link and not the folder reached.
TEST_F(TrustedPathTest, TheSystemRootItselfIsJudgedThroughTheLinksThatLeadToIt) {
  auto R = root.root();
  EXPECT_EQ(TrustedPath::checkRoot(R), "");
  std::filesystem::create_symlink(R, dir / "link");
  EXPECT_EQ(TrustedPath::checkRoot(dir / "link"), "") << "the folder reached is what counts";
  addMode(R, S_IWOTH);
  EXPECT_EQ(TrustedPath::checkRoot(dir / "link"),
            (dir / "link").string() + " can be written by group or others");
  EXPECT_EQ(TrustedPath::checkRoot(dir / "missing"), (dir / "missing").string() + " is missing");
}

// The folders the system makes are trusted whatever the umask of the process that makes them.
TEST_F(TrustedPathTest, FoldersTheSystemMakesAreItsOwnWhateverTheUmask) {
  // A plain mkdir with 0777 would give 0777, 0775, 0755 and 0700 under these masks. 0755 each time
  // means that the mode is set apart from the mask.
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    // The number is written in decimal, so mask 077 gives "fresh63". The folder above the root is
    // new as well and has to be made along with it.
    SystemRoot fresh(dir / ("fresh" + std::to_string(mask)) / "root");
    fresh.createFolders();
    // The empty name stands for the root itself.
    for (const char* folder : {"", "Library", "Library/PrivilegedHelperTools",
                               "Library/LaunchDaemons", "var", "var/run", "var/log"}) {
      EXPECT_EQ(modeOf(fresh.root() / folder), 0755u) << folder;
    }
    EXPECT_EQ(TrustedPath::check(fresh.root(), fresh.root() / "Library/LaunchDaemons",
                                 TrustedPath::Kind::folder),
              "");
  }
}

}  // namespace
}  // namespace tvx::sim
