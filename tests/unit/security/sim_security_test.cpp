/*
 * Tests the simulated administrator's authorization and the installation of the privileged helper
 * that depends on it, using real files under a temporary system root. A reference is first
 * obtained from SimAuthorization; SimJobBless then accepts it only if that same authorization says
 * it holds the bless right. From there the bundled helper and a job description are written below
 * the root, and jobInstalled judges the result by reading the description and checking owners and
 * modes. Cases that give files to another user need root and are passed over without it. The tests
 * with tables remove the system root between cases, so that no case sees the files of another.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "fakes/fake_bundle.h"
#include "fakes/fake_system_log.h"
#include "fakes/temp_dir.h"
#include "helper/install_helper.h"
#include "security/sim_authorization.h"
#include "security/sim_job_bless.h"

namespace tvx::sim {
namespace {

using testing::FakeBundle;
using testing::TempDir;

constexpr const char* kBlessRight = "com.apple.ServiceManagement.blesshelper";

// Asks for the bless right with `flags`; returns the status and keeps the reference in `ref`.
OSStatus askBlessRight(SimAuthorization& authorization, AuthorizationFlags flags,
                       AuthorizationRef& ref) {
  // The item carries just the name of the right, with no value. Both structs live on this stack
  // frame and are lent to create for the length of the call.
  AuthorizationItem item{kBlessRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  return authorization.create(&rights, flags, &ref);
}

// The words must match exactly: a capital letter or an empty text is no answer, and the caller
// gets nullopt rather than a default.
TEST(SimAuthorizationTest, ParsesTheCommandLineAnswer) {
  EXPECT_EQ(parseAuthorizationAnswer("allow"), AuthorizationAnswer::allow);
  EXPECT_EQ(parseAuthorizationAnswer("deny"), AuthorizationAnswer::deny);
  EXPECT_EQ(parseAuthorizationAnswer("cancel"), AuthorizationAnswer::cancel);
  EXPECT_EQ(parseAuthorizationAnswer("Allow"), std::nullopt);
  EXPECT_EQ(parseAuthorizationAnswer(""), std::nullopt);
}

TEST(SimAuthorizationTest, AnswersTable) {
  struct Case {
    AuthorizationAnswer answer;
    AuthorizationFlags flags;
    OSStatus status;
    bool holdsRight;
  };
  // 0x13 combines interaction allowed (0x1), extend rights (0x2) and pre-authorize (0x10), the
  // full request. Success alone does not mean that the right is held: with pre-authorize only,
  // create succeeds and the reference stays without it. A caller must therefore look at holdsRight
  // as well as the status.
  const Case cases[] = {
      {AuthorizationAnswer::allow, 0x13, errAuthorizationSuccess, true},
      {AuthorizationAnswer::deny, 0x13, errAuthorizationDenied, false},
      {AuthorizationAnswer::cancel, 0x13, errAuthorizationCanceled, false},
      // Without extending rights nothing is asked and nothing is granted.
      {AuthorizationAnswer::allow, kAuthorizationFlagPreAuthorize, errAuthorizationSuccess, false},
      {AuthorizationAnswer::cancel, kAuthorizationFlagPreAuthorize, errAuthorizationSuccess, false},
      // The administrator cannot be asked without interaction.
      {AuthorizationAnswer::allow, kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
       errAuthorizationInteractionNotAllowed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    SCOPED_TRACE(c.flags);
    SimAuthorization authorization(c.answer);
    // This reference comes from the same object as the one below. It shows that a granted right
    // belongs to one reference and not to the authorization as a whole.
    AuthorizationRef empty{};
    EXPECT_EQ(authorization.create(nullptr, kAuthorizationFlagPreAuthorize, &empty),
              errAuthorizationSuccess)
        << "a reference without rights is always granted";
    AuthorizationRef ref{};
    EXPECT_EQ(askBlessRight(authorization, c.flags, ref), c.status);
    // Also asked after a refused request, where ref may still be in its initial state; the answer
    // must then be no.
    EXPECT_EQ(authorization.holdsRight(ref, kBlessRight), c.holdsRight);
    EXPECT_FALSE(authorization.holdsRight(empty, kBlessRight));
  }
}

// The administrator's answer goes to the system log, as the real system logs it; a request that
// asks the administrator nothing writes nothing.
TEST(SimAuthorizationTest, TheAdministratorsAnswerIsLogged) {
  struct Case {
    AuthorizationAnswer answer;
    AuthorizationFlags flags;
    std::vector<std::string> logged;
  };
  const std::string right = kBlessRight;
  // The last two rows log nothing for different reasons: the first does not ask to extend rights,
  // and the second does but without allowing interaction, so the administrator is never reached.
  // Their answer is deny, which would show in the log if it were used.
  const Case cases[] = {
      {AuthorizationAnswer::allow,
       0x13,
       {"authorization: the administrator allowed the request "
        "for " +
        right}},
      {AuthorizationAnswer::deny,
       0x13,
       {"authorization: the administrator denied the request "
        "for " +
        right}},
      {AuthorizationAnswer::cancel,
       0x13,
       {"authorization: the administrator cancelled the "
        "request for " +
        right}},
      {AuthorizationAnswer::deny, kAuthorizationFlagPreAuthorize, {}},
      {AuthorizationAnswer::deny, kAuthorizationFlagExtendRights, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // Declared before the authorization that gets its address, so it is destroyed after it.
    testing::FakeSystemLog log;
    SimAuthorization authorization(c.answer, &log);
    AuthorizationRef ref{};
    askBlessRight(authorization, c.flags, ref);
    AuthorizationRef empty{};
    // A request without rights is added to every case, and the comparison below shows that it
    // leaves no entry.
    authorization.create(nullptr, kAuthorizationFlagPreAuthorize, &empty);
    EXPECT_EQ(log.entries(), c.logged);
  }
}

// Freeing takes the right away at once, and a second free of the same reference is answered with
// an error status.
TEST(SimAuthorizationTest, FreedReferenceHoldsNothing) {
  SimAuthorization authorization(AuthorizationAnswer::allow);
  AuthorizationRef ref{};
  ASSERT_EQ(askBlessRight(authorization, 0x13, ref), errAuthorizationSuccess);
  EXPECT_EQ(authorization.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_FALSE(authorization.holdsRight(ref, kBlessRight));
  EXPECT_EQ(authorization.free(ref, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
}

// Returns "(missing)" both for an absent key and for a value that is not a string, so a wrong
// description shows up as a failed comparison instead of a crash. The node still belongs to the
// dictionary, but libplist hands out the text as a copy that the caller must free.
std::string dictString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "(missing)";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text(value);
  std::free(value);
  return text;
}

// A system root and an app bundle side by side in one temporary folder, with an authorization that
// always allows. The tests that need another answer or a step callback build their own objects on
// the same root and bundle.
class SimJobBlessTest : public ::testing::Test {
 protected:
  SimJobBlessTest() {
    bundle.path = (dir / "Tarvenix.app").string();
    bundle.frameworks = (dir / "Tarvenix.app/Contents/Frameworks").string();
    // The bundled helper's file name is the job label, which is how bless finds what to install
    // for a label.
    dir.write("Tarvenix.app/Contents/Library/LaunchServices/com.tarvenix.mac.helper", "new helper");
  }

  // Takes a new reference on each call, from the same authorization that bless was built with; one
  // from another would not be known to it. EXPECT is used because ASSERT cannot leave a function
  // that returns a value.
  AuthorizationRef authorized() {
    AuthorizationRef ref{};
    EXPECT_EQ(askBlessRight(authorization, 0x13, ref), errAuthorizationSuccess);
    return ref;
  }

  // The order counts: root needs dir, and bless is built from root, authorization and bundle, so
  // it comes last and is destroyed first.
  TempDir dir;
  SystemRoot root{dir / "root"};
  FakeBundle bundle;
  SimAuthorization authorization{AuthorizationAnswer::allow};
  // The numbers here come back in the job description: 501 as ClientUserID and "ab12" as
  // UpdatePublicKey.
  SimJobBless bless{root, authorization, bundle, 501, "ab12"};
};

TEST_F(SimJobBlessTest, InstallsTheBundledHelperAndItsJobDescription) {
  // An older helper is already in place, so the test covers an update: the file must be replaced
  // and not kept.
  dir.write("root/Library/PrivilegedHelperTools/com.tarvenix.mac.helper", "old helper");
  JobBlessError error;
  ASSERT_TRUE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error))
      << error.localizedDescription;

  EXPECT_EQ(TempDir::read(root.installedHelper()), "new helper");
  struct stat st {};
  ASSERT_EQ(::stat(root.installedHelper().c_str(), &st), 0);
  // The mode is fixed by the installation, whatever the bundled file has, so that the helper can
  // be run by all and written only by its owner.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Counting all entries catches a leftover under any name, not just one of the expected form.
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(root.installedHelper().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  std::string xml = TempDir::read(root.helperJobDescription());
  // Starts as null because that is what a failed parse is recognised by below.
  plist_t dict = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &dict);
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dictString(dict, "Label"), "com.tarvenix.mac.helper");
  EXPECT_EQ(dictString(dict, "CoreLibraryPath"), *bundle.frameworks + "/core.dylib");
  EXPECT_EQ(dictString(dict, "UpdatePublicKey"), "ab12");
  // The node is borrowed from the dictionary and must not be used after plist_free, which releases
  // the whole tree. The value is a number and not a string, so dictString would call it missing.
  plist_t uid = plist_dict_get_item(dict, "ClientUserID");
  ASSERT_NE(uid, nullptr);
  std::uint64_t uidValue = 0;
  plist_get_uint_val(uid, &uidValue);
  EXPECT_EQ(uidValue, 501u);
  plist_free(dict);
  ASSERT_EQ(::stat(root.helperJobDescription().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Seen at every step of an installation: a helper file never stands without its job
// description, and what an earlier, interrupted installation left behind is removed.
TEST_F(SimJobBlessTest, HelperFileAppearsOnlyAfterItsJobDescriptionAndLeftoversGo) {
  // The first two have the form of a temporary, the final name with a dot and six characters, and
  // stand for an installation that was cut off. The third ends in four characters, so it is not of
  // that form and must stay.
  dir.write("root/Library/PrivilegedHelperTools/com.tarvenix.mac.helper.Ab12Cd", "cut short");
  dir.write("root/Library/LaunchDaemons/com.tarvenix.mac.helper.plist.Xy34Zw", "<plist");
  dir.write("root/Library/PrivilegedHelperTools/com.tarvenix.mac.helper.keep", "not ours");
  struct Seen {
    SimJobBless::Step step;
    bool helper;
    bool jobInstalled;
  };
  std::vector<Seen> seen;
  // The callback looks at the disk in the middle of bless and asks the same object about the job,
  // so jobInstalled has to work while an installation is under way.
  SimJobBless watched(root, authorization, bundle, 501, "ab12", [&](SimJobBless::Step step) {
    seen.push_back({step, std::filesystem::exists(root.installedHelper()),
                    watched.jobInstalled(JobDomain::systemLaunchd, "com.tarvenix.mac.helper")});
  });
  JobBlessError error;
  ASSERT_TRUE(
      watched.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error))
      << error.localizedDescription;

  // Each step is reported once and in order, and their values start at 1, hence i + 1. A step
  // added to the enum must be reported by bless and counted in kStepCount.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(SimJobBless::kStepCount));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(static_cast<int>(seen[i].step), static_cast<int>(i + 1));
    // Reads as: if the helper is there, the job is installed. The reverse is allowed, since a
    // description may stand without its helper for a while.
    EXPECT_TRUE(!seen[i].helper || seen[i].jobInstalled) << "a helper without its description";
    // The steps are compared by order: the job counts as installed from the step that puts the
    // description in place through to the last one.
    bool described = seen[i].step >= SimJobBless::Step::jobDescriptionInPlace;
    EXPECT_EQ(seen[i].jobInstalled, described);
    // The root held no helper before, so the file may show up only at this step. As the check runs
    // for every step, helperInPlace also has to be the last.
    EXPECT_EQ(seen[i].helper, seen[i].step == SimJobBless::Step::helperInPlace);
  }
  EXPECT_FALSE(std::filesystem::exists(root.installedHelper().string() + ".Ab12Cd"));
  EXPECT_FALSE(std::filesystem::exists(root.helperJobDescription().string() + ".Xy34Zw"));
  EXPECT_TRUE(std::filesystem::exists(root.installedHelper().string() + ".keep"))
      << "only names of the temporary form are removed";
}

TEST_F(SimJobBlessTest, JobIsInstalledOnlyWithADescriptionThatReadsAndNamesTheLabel) {
  const std::string label = "com.tarvenix.mac.helper";
  // Wraps the entries in an otherwise complete property list, so a case differs from a valid
  // description only in what it passes.
  auto plistWith = [](const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    bool installed;
  };
  // The text that is cut short ends after 60 characters: 38 for the XML line, one line feed and 21
  // for the opening plist tag. The dictionary with the right label is thus lost, and what is left
  // does not parse. The last row shows that the label alone is enough, without any of the other
  // keys.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"cut short", plistWith("<key>Label</key><string>" + label + "</string>").substr(0, 60),
       false},
      {"not a property list", "Label = com.tarvenix.mac.helper", false},
      {"no label", plistWith("<key>Program</key><string>/x</string>"), false},
      {"another label", plistWith("<key>Label</key><string>com.tarvenix.mac.other</string>"),
       false},
      {"label not a text", plistWith("<key>Label</key><true/>"), false},
      {"only the label", plistWith("<key>Label</key><string>" + label + "</string>"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the description of the case before, which matters most for the case that has no
    // file.
    std::filesystem::remove_all(root.root());
    if (c.contents) dir.write("root/Library/LaunchDaemons/" + label + ".plist", *c.contents);
    EXPECT_EQ(bless.jobInstalled(JobDomain::systemLaunchd, label), c.installed);
  }

  // A link in the description's place is not followed.
  std::filesystem::remove_all(root.root());
  // The contents are the same as in the one row that counts as installed, so only the link can be
  // the reason for refusing it.
  dir.write("elsewhere.plist", plistWith("<key>Label</key><string>" + label + "</string>"));
  // The folder went with the root just above and is needed to hold the link.
  std::filesystem::create_directories(root.helperJobDescription().parent_path());
  std::filesystem::create_symlink(dir / "elsewhere.plist", root.helperJobDescription());
  EXPECT_FALSE(bless.jobInstalled(JobDomain::systemLaunchd, label));
}

// What another user could have written, or could still change, is not a job the system runs:
// the helper, its description and every folder from the system root down to them must be root's
// (or, unprivileged, the simulation's own user's) and writable by nobody else.
class UntrustedJobTest : public SimJobBlessTest {
 protected:
  static constexpr uid_t kOtherUser = 54321;

  struct Change {
    const char* name;
    bool needsRoot;  // to give a file to another user
    std::filesystem::path path;
    bool giveAway;  // to kOtherUser; otherwise made writable by group and others
  };

  // Each row changes one path and leaves the rest as installed, going from the root down to the
  // two files. The folder rows are shared by both tests below; the file rows have an effect only
  // where something is already installed.
  std::vector<Change> changes() const {
    const auto R = root.root();
    return {
        {"the system root writable by others", false, R, false},
        {"the system root another user's", true, R, true},
        {"Library writable by others", false, R / "Library", false},
        {"the helper's folder another user's", true, R / "Library/PrivilegedHelperTools", true},
        {"the description's folder writable by others", false, R / "Library/LaunchDaemons", false},
        {"the helper another user's", true, root.installedHelper(), true},
        {"the helper writable by others", false, root.installedHelper(), false},
        {"the description another user's", true, root.helperJobDescription(), true},
        {"the description writable by others", false, root.helperJobDescription(), false},
    };
  }

  // A group of -1 leaves the group as it is. The other branch adds write permission to the present
  // mode, so 0755 becomes 0777 and 0644 becomes 0666, and nothing but the added bits can be the
  // cause of a refusal.
  static void apply(const Change& change) {
    if (change.giveAway) {
      ASSERT_EQ(::chown(change.path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    } else {
      struct stat st {};
      ASSERT_EQ(::stat(change.path.c_str(), &st), 0);
      ASSERT_EQ(::chmod(change.path.c_str(), (st.st_mode & 07777) | 0022), 0);
    }
  }

  // Keeps the message in lastError, so a test can compare it after a failure or print it when a
  // success was expected.
  bool install() {
    JobBlessError error;
    bool done =
        bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error);
    lastError = error.localizedDescription;
    return done;
  }

  std::string lastError;
};

TEST_F(UntrustedJobTest, AJobThatAnotherUserCouldHaveChangedIsNotInstalled) {
  const std::string label = "com.tarvenix.mac.helper";
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    if (change.needsRoot && ::geteuid() != 0) continue;
    std::filesystem::remove_all(root.root());
    ASSERT_TRUE(install()) << lastError;
    // The job counts as installed just before the change, so the refusal that follows can come
    // only from the change.
    ASSERT_TRUE(bless.jobInstalled(JobDomain::systemLaunchd, label));
    apply(change);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so all the text in it comes from
    // jobInstalled.
    EXPECT_FALSE(bless.jobInstalled(JobDomain::systemLaunchd, label));
    std::string said = ::testing::internal::GetCapturedStderr();
    // The line must name the path that was changed, which tells the reader which of the folders or
    // files to look at.
    EXPECT_NE(said.find("service management: " + label + " is not loaded: " + change.path.string()),
              std::string::npos)
        << said;
    // One refusal is one line, even though a bad folder near the root affects both the helper and
    // the description.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

TEST_F(UntrustedJobTest, NothingIsInstalledIntoAFolderThatAnotherUserCouldChange) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    if (change.needsRoot && ::geteuid() != 0) continue;
    std::filesystem::remove_all(root.root());
    root.createFolders();
    // Only the folders have been made at this point, so the rows for the helper and the
    // description have no path to change. Of the nine rows the five about folders remain.
    if (!std::filesystem::is_directory(change.path)) continue;  // the folders' cases only
    apply(change);
    EXPECT_FALSE(install());
    // The message is a fixed prefix followed by the path and the reason, in the same words that
    // the trusted path check uses.
    EXPECT_EQ(lastError, std::string(SimJobBless::kWriteFailedPrefix) + change.path.string() +
                             (change.giveAway ? " is owned by another user"
                                              : " can be written by group or others"));
    // Neither file may appear, even when only one of the two folders is at fault: with the
    // description's folder writable by others, the helper must not be put in place either.
    EXPECT_FALSE(std::filesystem::exists(root.installedHelper()));
    EXPECT_FALSE(std::filesystem::exists(root.helperJobDescription()));
  }
  // A helper and description of another user's in folders of the system's own are replaced.
  if (::geteuid() == 0) {
    std::filesystem::remove_all(root.root());
    ASSERT_TRUE(install()) << lastError;
    // Only the files change hands and the folders stay the system's own, so a new installation may
    // replace them. It must not take over the owner of the file it replaces, or the job would
    // still be refused afterwards.
    for (const auto& file : {root.installedHelper(), root.helperJobDescription()}) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_TRUE(install()) << lastError;
    EXPECT_TRUE(bless.jobInstalled(JobDomain::systemLaunchd, "com.tarvenix.mac.helper"));
  }
}

TEST_F(SimJobBlessTest, FailsWithADescriptionWhereTheRealCallWould) {
  // A valid reference that was created without asking for any right, so the refusal is about the
  // right and not about the reference.
  AuthorizationRef withoutRight{};
  ASSERT_EQ(authorization.create(nullptr, 0, &withoutRight), errAuthorizationSuccess);
  JobBlessError error;
  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", withoutRight, &error));
  EXPECT_EQ(error.localizedDescription, SimJobBless::kNotAuthorized);

  // From here on the reference holds the right. The bundle has no helper of this name, and the
  // message quotes the label asked for.
  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.other", authorized(), &error));
  EXPECT_EQ(error.localizedDescription,
            std::string(SimJobBless::kHelperMissingPrefix) + "\"com.tarvenix.mac.other\".");
  // A label that tries to step out of its folder must fail too; only the failure is checked here,
  // not its message.
  EXPECT_FALSE(bless.bless(JobDomain::systemLaunchd, "../../Tarvenix.app", authorized(), &error));

  // A plain file takes the place of the folder, so the folder cannot be made and the helper cannot
  // be written.
  dir.write("root/Library/PrivilegedHelperTools", "a file where the folder belongs");
  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error));
  // rfind with position 0 looks only at the start, so this checks the prefix and leaves the cause
  // after it open.
  EXPECT_EQ(error.localizedDescription.rfind(SimJobBless::kWriteFailedPrefix, 0), 0u)
      << error.localizedDescription;
  // The folder for the description is not blocked, yet no description may be left behind for a
  // helper that could not be written.
  EXPECT_FALSE(std::filesystem::exists(root.helperJobDescription()));
}

TEST_F(SimJobBlessTest, InstallHelperOnTheSimulatedMachineFollowsTheAdministratorsAnswer) {
  struct Case {
    AuthorizationAnswer answer;
    const char* description;  // empty: success
  };
  // A denied and a cancelled request give the same text, so a caller of installHelper cannot tell
  // them apart by the description.
  const Case cases[] = {
      {AuthorizationAnswer::allow, ""},
      {AuthorizationAnswer::deny,
       "Helper installation error. Unable to get a valid loading authorization reference to load "
       "Helper daemon"},
      {AuthorizationAnswer::cancel,
       "Helper installation error. Unable to get a valid loading authorization reference to load "
       "Helper daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::filesystem::remove_all(root.root());
    // Both calls below share this one authorization: installHelper gets the reference from it, and
    // blessing looks the right up in it. With the fixture's own, which always allows, the case's
    // answer would have no effect.
    SimAuthorization answering(c.answer);
    SimJobBless blessing(root, answering, bundle, 501, "ab12");
    auto result = installHelper(answering, blessing);
    EXPECT_EQ(result.ok() ? "" : result.error().description(), c.description);
    // The file has to agree with the result both ways: present after success and absent after a
    // refusal.
    EXPECT_EQ(std::filesystem::exists(root.installedHelper()), result.ok());
  }
}

}  // namespace
}  // namespace tvx::sim
