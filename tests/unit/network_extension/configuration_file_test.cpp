/*
 * Exercises ConfigurationFile against a real file in a temporary root and checks both what it
 * returns and what is left on disk. The fixture shares one root and one ConfigurationFile; a test
 * writes JSON by hand or builds a configuration with fresh(), then loads, changes and saves it,
 * and document() parses the disk again. Load and save pick elements by owner, while a position
 * counts through the whole file, other owners' elements included. A save also writes back into the
 * configuration passed in, so later saves of the same object depend on the earlier ones. Failing
 * saves are checked for leaving the old content in place.
 */
#include "network_extension/configuration_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/temporary_root.h"

namespace tvx::sim {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::TemporaryRoot;
using testing::writeFile;

constexpr const char* kOwner = "com.tarvenix.mac";
// A file limit that the tests can exceed cheaply.
constexpr std::uintmax_t kSmallLimit = 4096;

// Upper-case random UUID text: 8-4-4-4-12 hexadecimal digits, version 4, variant 10xx.
bool isUuid(const std::string& text) {
  // 32 digits and 4 hyphens make 36. Checking the length first also keeps the indexes 14 and 19
  // below within the text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two booleans rejects both mistakes at once: a digit where a hyphen belongs and
    // a hyphen where a digit belongs.
    if (hyphen != (text[i] == '-')) return false;
    if (!hyphen && std::string("0123456789ABCDEF").find(text[i]) == std::string::npos) {
      return false;
    }
  }
  // Index 14 starts the third group and holds the version. Index 19 starts the fourth, whose two
  // top bits must be 10: 1000 to 1011 in binary, so 8, 9, A or B.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

class ConfigurationFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const {
    return root_.path() / "Library/Preferences/SystemConfiguration/vpn-configurations.json";
  }
  // Reads the disk anew on each call, so a test sees what was really written. The parse throws on
  // text that is not JSON, which fails the test.
  json document() const { return json::parse(readFile(path())); }

  // Leaves identifier and position unset, which is what makes save append a new element instead of
  // looking for an existing one.
  static SavedConfiguration fresh(bool enabled, std::optional<std::string> server = "Tarvenix") {
    SavedConfiguration configuration;
    configuration.enabled = enabled;
    configuration.localizedDescription = "Tarvenix";
    configuration.protocol = TunnelProviderProtocol{std::move(server), false};
    return configuration;
  }

  // Must stay declared before file_: members are initialized in declaration order, and file_ gets
  // its path through path(), which reads root_.
  TemporaryRoot root_;
  ConfigurationFile file_{path(), kSmallLimit};
};

// A missing file is a normal first start, unlike a file that exists with no content, which counts
// as malformed in the bad-file cases below.
TEST_F(ConfigurationFileTest, MissingFileIsAnEmptyList) {
  auto loaded = file_.load(kOwner);
  EXPECT_FALSE(loaded.error);
  EXPECT_TRUE(loaded.configurations.empty());
  EXPECT_FALSE(std::filesystem::exists(path())) << "loading writes nothing";
}

// The four elements cover another owner's entry, a full one, one without an identifier and one
// with most members absent. Absent or null members must load as defaults or empty optionals, not
// as errors.
TEST_F(ConfigurationFileTest, LoadGivesTheOwnersElementsInFileOrder) {
  writeFile(path(), R"([
    {"owner": "com.other.vpn", "enabled": true, "protocol": {"serverAddress": "Tarvenix"}},
    {"owner": "com.tarvenix.mac", "identifier": "A", "enabled": false, "localizedDescription": "one",
     "protocol": {"serverAddress": "Tarvenix", "disconnectOnSleep": true, "providerBundleIdentifier": null}},
    {"owner": "com.tarvenix.mac", "enabled": true, "protocol": null},
    {"owner": "com.tarvenix.mac", "identifier": "C", "protocol": {"serverAddress": null}}
  ])");
  auto loaded = file_.load(kOwner);
  ASSERT_FALSE(loaded.error);
  ASSERT_EQ(loaded.configurations.size(), 3u);
  const auto& a = loaded.configurations[0];
  EXPECT_EQ(a.identifier, "A");
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.localizedDescription, "one");
  EXPECT_EQ(a.protocol, (TunnelProviderProtocol{"Tarvenix", true}));
  const auto& b = loaded.configurations[1];
  EXPECT_EQ(b.identifier, std::nullopt);
  // The index is that in the file, not in the result: this is the second configuration returned,
  // but elements 0 and 1 come before it in the file, so its position is 2.
  EXPECT_EQ(b.position, 2u) << "known by its position";
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.protocol, std::nullopt);
  // A protocol object with a null server address is still a protocol, unlike the null protocol of
  // the element before it. The absent disconnectOnSleep reads as false.
  EXPECT_EQ(loaded.configurations[2].protocol, (TunnelProviderProtocol{std::nullopt, false}));
}

// Save has to read the list before it can add to it, so content it cannot understand must stop it;
// otherwise it would replace other owners' entries with a list of its own. One bad element fails
// the whole file, even when the elements before it are valid.
TEST_F(ConfigurationFileTest, BadFilesFailLoadAndSaveAndStayAsTheyWere) {
  struct Case {
    const char* what;
    std::string content;
    int code;
  };
  // The last two cases are valid JSON refused for their shape: the padding alone is 4096
  // characters, so the text around it takes the file past the limit, and 300 nested arrays stay
  // well under the size limit but go too deep.
  const std::vector<Case> cases = {
      {"not JSON", "[{\"owner\": ", ConfigurationFile::kMalformed},
      {"empty file", "", ConfigurationFile::kMalformed},
      {"not UTF-8", "[{\"owner\": \"\xff\"}]", ConfigurationFile::kMalformed},
      {"not a list", R"({"owner": "com.tarvenix.mac"})", ConfigurationFile::kMalformed},
      {"element not an object", R"([{"owner": "com.tarvenix.mac"}, 3])",
       ConfigurationFile::kMalformed},
      {"element without owner", R"([{"enabled": true}])", ConfigurationFile::kMalformed},
      {"owner not a text", R"([{"owner": 7}])", ConfigurationFile::kMalformed},
      {"enabled not a boolean", R"([{"owner": "com.tarvenix.mac", "enabled": "yes"}])",
       ConfigurationFile::kMalformed},
      {"protocol not an object", R"([{"owner": "com.tarvenix.mac", "protocol": 3}])",
       ConfigurationFile::kMalformed},
      {"server address not a text",
       R"([{"owner": "com.tarvenix.mac", "protocol": {"serverAddress": 5}}])",
       ConfigurationFile::kMalformed},
      {"identifier not a text", R"([{"owner": "com.tarvenix.mac", "identifier": []}])",
       ConfigurationFile::kMalformed},
      {"larger than the limit",
       "[{\"owner\": \"x\", \"pad\": \"" + std::string(kSmallLimit, 'x') + "\"}]",
       ConfigurationFile::kMalformed},
      {"nested too deeply",
       "[{\"owner\": \"x\", \"deep\": " + std::string(300, '[') + std::string(300, ']') + "}]",
       ConfigurationFile::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path(), c.content);
    auto loaded = file_.load(kOwner);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->domain(), ConfigurationFile::kErrorDomain);
    EXPECT_EQ(loaded.error->code(), c.code);
    EXPECT_TRUE(loaded.configurations.empty());

    auto configuration = fresh(true);
    auto error = file_.save(kOwner, configuration);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    // A failed save must not mark the object as saved, or a later save would look for an element
    // that was never written.
    EXPECT_FALSE(configuration.saved());
    EXPECT_EQ(readFile(path()), c.content) << "nothing overwritten";
  }
}

// Something exists at the path but cannot be read as a file, so this must not be taken for the
// missing file that loads as an empty list.
TEST_F(ConfigurationFileTest, AFolderInPlaceOfTheFileIsUnreadable) {
  std::filesystem::create_directories(path());
  auto loaded = file_.load(kOwner);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->code(), ConfigurationFile::kUnreadable);
  auto configuration = fresh(true);
  EXPECT_TRUE(file_.save(kOwner, configuration));
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

TEST_F(ConfigurationFileTest, FailedWriteIsAnError) {
  // The folder that should hold the file is a file.
  TemporaryRoot other;
  writeFile(other.path() / "Preferences", "not a folder");
  // Uses a path of its own whose parent is a regular file, so no file can be created there. The
  // error expected is the one for writing, not the one for reading.
  ConfigurationFile file(other.path() / "Preferences/vpn-configurations.json");
  auto configuration = fresh(true);
  auto error = file.save(kOwner, configuration);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ConfigurationFile::kWriteFailed);
  EXPECT_FALSE(configuration.saved());
  EXPECT_EQ(readFile(other.path() / "Preferences"), "not a folder");
}

// Replacing a file with a new one would give it the saving process's owner and default mode, so
// save has to carry both over from the old file. Mode 0444 shows that a file without write
// permission is still replaced and stays read-only.
TEST_F(ConfigurationFileTest, SavingKeepsTheFilesModeAndOwner) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  std::vector<Case> cases = {
      {0600, ::geteuid(), ::getegid()},
      {0640, ::geteuid(), ::getegid()},
      {0444, ::geteuid(), ::getegid()},
      {0664, ::geteuid(), ::getegid()},
  };
  // Giving a file to another user takes root, so this case is added only then.
  if (::geteuid() == 0) cases.push_back({0600, 65534, 65534});  // another user's file
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.uid));
    writeFile(path(), "[]");
    ASSERT_EQ(::chown(path().c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path().c_str(), c.mode), 0);
    auto configuration = fresh(true);
    ASSERT_FALSE(file_.save(kOwner, configuration));
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission, set-id
    // and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_uid, c.uid);
    EXPECT_EQ(info.st_gid, c.gid);
    // Without this the checks above would also pass on a file that save had left untouched, since
    // they compare with what the test itself set.
    EXPECT_EQ(document().size(), 1u) << "the save happened";
  }

  // A new file: 0644 less the umask.
  std::filesystem::remove(path());
  // 0644 without the bits of 027 is 0640. The umask belongs to the whole process, so it is put
  // back before the assertions, which could leave the test early.
  mode_t old = ::umask(027);
  auto configuration = fresh(true);
  auto error = file_.save(kOwner, configuration);
  ::umask(old);
  ASSERT_FALSE(error);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A process that cannot give the new file the old file's owner does not replace it.
TEST_F(ConfigurationFileTest, ASaveThatCannotKeepTheOwnerFailsAndLeavesTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
  const std::string before = R"([{"owner": "com.other.vpn", "enabled": true}])";
  writeFile(path(), before);
  // Others may read the file, so the child gets as far as writing and fails there, not at loading.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(path().parent_path().c_str(), 0777), 0);  // the user may write beside it
  // Root is given up in a child because a process that has dropped it this way cannot take it
  // back, and the checks below and later tests still run as the original user.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. The exit codes tell
    // the parent what happened: 10 for privileges not dropped, 11 for a save that succeeded, 12
    // for the wrong error, 0 for the expected one. Leaving through _exit skips destructors and
    // exit handlers, which belong to the parent's copy of the test.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ConfigurationFile file(path());
    auto configuration = fresh(true);
    auto error = file.save(kOwner, configuration);
    ::_exit(!error ? 11 : error->code() != ConfigurationFile::kWriteFailed ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal; the exit status means something only in the first
  // case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path()), before);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // The folder is writable for the child, so it could have created a temporary file there before
  // failing; the listing shows that it was removed.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vpn-configurations.json"}) << "no temporary left";
}

// The first save stores the new identifier in the object, and the second save finds the element by
// it. Without that write-back the second save would append a duplicate.
TEST_F(ConfigurationFileTest, SaveAppendsANewConfigurationAndReplacesItLater) {
  auto configuration = fresh(true);
  ASSERT_FALSE(file_.save(kOwner, configuration));
  ASSERT_TRUE(configuration.identifier);
  EXPECT_TRUE(isUuid(*configuration.identifier)) << *configuration.identifier;
  // Compares the whole document, so an extra or missing member fails too. Objects compare by
  // content, so the order of members does not matter.
  EXPECT_EQ(document(), json::parse(R"([{"owner": "com.tarvenix.mac", "identifier": ")" +
                                    *configuration.identifier + R"(", "enabled": true,
      "localizedDescription": "Tarvenix", "protocol": {"serverAddress": "Tarvenix",
      "disconnectOnSleep": false, "providerBundleIdentifier": null}}])"));

  configuration.enabled = false;
  ASSERT_FALSE(file_.save(kOwner, configuration));
  auto saved = document();
  ASSERT_EQ(saved.size(), 1u) << "replaced, not appended";
  EXPECT_EQ(saved[0]["enabled"], false);

  // Written atomically: nothing but the file is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vpn-configurations.json"});
}

// At most one configuration in the file may be enabled, whoever owns it, so saving one as enabled
// also changes other owners' elements.
TEST_F(ConfigurationFileTest, SavingAnEnabledConfigurationDisablesEveryOther) {
  writeFile(path(), R"([
    {"owner": "com.other.vpn", "identifier": "O", "enabled": true},
    {"owner": "com.tarvenix.mac", "identifier": "M", "enabled": false,
     "protocol": {"serverAddress": "Tarvenix"}},
    {"owner": "com.tarvenix.mac", "enabled": true}
  ])");
  auto loaded = file_.load(kOwner);
  ASSERT_FALSE(loaded.error);
  // The first configuration of this owner is element 1 of the file; element 0 belongs to the other
  // owner.
  auto mine = loaded.configurations[0];
  mine.enabled = true;
  std::vector<std::string> disabled;
  ASSERT_FALSE(file_.save(kOwner, mine, &disabled));
  // Elements that were switched off are reported by identifier, or as # and the position when they
  // have none: the third element is #2. An element that was already off would not belong in the
  // list.
  EXPECT_EQ(disabled, (std::vector<std::string>{"O", "#2"}));
  auto saved = document();
  EXPECT_EQ(saved[0]["enabled"], false);
  EXPECT_EQ(saved[1]["enabled"], true);
  EXPECT_EQ(saved[2]["enabled"], false);

  // Saving a disabled one leaves the others alone.
  auto other = loaded.configurations[1];
  other.enabled = false;
  ASSERT_FALSE(file_.save(kOwner, other, &disabled));
  EXPECT_EQ(document()[1]["enabled"], true);
}

// SavedConfiguration has no place for members such as onDemand or mtu, so save must merge its own
// members into the existing element, and into the protocol inside it, instead of writing a new
// object over them.
TEST_F(ConfigurationFileTest, UnknownMembersAreKept) {
  writeFile(path(), R"([
    {"owner": "com.other.vpn", "vendor": {"x": [1, 2]}, "enabled": false},
    {"owner": "com.tarvenix.mac", "identifier": "M", "enabled": false, "onDemand": true,
     "protocol": {"serverAddress": "Tarvenix", "providerBundleIdentifier": "p.q", "mtu": 1400}}
  ])");
  auto loaded = file_.load(kOwner);
  ASSERT_FALSE(loaded.error);
  auto mine = loaded.configurations[0];
  mine.enabled = true;
  mine.protocol->disconnectOnSleep = true;
  ASSERT_FALSE(file_.save(kOwner, mine));
  auto saved = document();
  EXPECT_EQ(saved[0]["vendor"], json::parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(saved[1]["onDemand"], true);
  EXPECT_EQ(saved[1]["protocol"]["mtu"], 1400);
  EXPECT_EQ(saved[1]["protocol"]["providerBundleIdentifier"], "p.q");
  EXPECT_EQ(saved[1]["protocol"]["disconnectOnSleep"], true);
}

// A position is good only while the list keeps its order, so the first save trades it for an
// identifier. Element 1 must gain that identifier where it stands, with the list still two long.
TEST_F(ConfigurationFileTest, ElementKnownByPositionGetsAnIdentifierInPlace) {
  writeFile(path(),
            R"([{"owner": "com.other.vpn"}, {"owner": "com.tarvenix.mac", "enabled": false}])");
  // Using at() throws when nothing was loaded, where an index would read past the end.
  auto mine = file_.load(kOwner).configurations.at(0);
  ASSERT_EQ(mine.position, 1u);
  mine.enabled = true;
  ASSERT_FALSE(file_.save(kOwner, mine));
  EXPECT_TRUE(mine.identifier);
  EXPECT_FALSE(mine.position);
  auto saved = document();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["identifier"], *mine.identifier);
}

// The object still carries an identifier, but its element is gone. Save must report this and not
// append it again, which would bring back a configuration that someone removed. The other owner's
// element stays enabled, so the disabling of others does not happen on this path either.
TEST_F(ConfigurationFileTest, SavingAConfigurationThatWasRemovedFails) {
  auto configuration = fresh(false);
  ASSERT_FALSE(file_.save(kOwner, configuration));
  writeFile(path(), R"([{"owner": "com.other.vpn", "enabled": true}])");
  const std::string before = readFile(path());
  configuration.enabled = true;
  auto error = file_.save(kOwner, configuration);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ConfigurationFile::kStale);
  EXPECT_EQ(readFile(path()), before);
}

TEST_F(ConfigurationFileTest, FindReportsExistenceAndEnabled) {
  auto configuration = fresh(true);
  ASSERT_FALSE(file_.save(kOwner, configuration));
  auto found = file_.find(kOwner, *configuration.identifier);
  EXPECT_TRUE(found.exists);
  EXPECT_TRUE(found.enabled);
  EXPECT_FALSE(file_.find(kOwner, "nope").exists);
  // An identifier counts only together with its owner: the same one under another owner is
  // reported as not existing.
  EXPECT_FALSE(file_.find("com.other.vpn", *configuration.identifier).exists);
}

}  // namespace
}  // namespace tvx::sim
