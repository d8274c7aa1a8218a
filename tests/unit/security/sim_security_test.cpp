#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/fake_bundle.h"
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
  AuthorizationItem item{kBlessRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  return authorization.create(&rights, flags, &ref);
}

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
    AuthorizationRef empty{};
    EXPECT_EQ(authorization.create(nullptr, kAuthorizationFlagPreAuthorize, &empty),
              errAuthorizationSuccess)
        << "a reference without rights is always granted";
    AuthorizationRef ref{};
    EXPECT_EQ(askBlessRight(authorization, c.flags, ref), c.status);
    EXPECT_EQ(authorization.holdsRight(ref, kBlessRight), c.holdsRight);
    EXPECT_FALSE(authorization.holdsRight(empty, kBlessRight));
  }
}

TEST(SimAuthorizationTest, FreedReferenceHoldsNothing) {
  SimAuthorization authorization(AuthorizationAnswer::allow);
  AuthorizationRef ref{};
  ASSERT_EQ(askBlessRight(authorization, 0x13, ref), errAuthorizationSuccess);
  EXPECT_EQ(authorization.free(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
  EXPECT_FALSE(authorization.holdsRight(ref, kBlessRight));
  EXPECT_EQ(authorization.free(ref, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
}

std::string dictString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "(missing)";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text(value);
  std::free(value);
  return text;
}

class SimJobBlessTest : public ::testing::Test {
 protected:
  SimJobBlessTest() {
    bundle.path = (dir / "Tarvenix.app").string();
    bundle.frameworks = (dir / "Tarvenix.app/Contents/Frameworks").string();
    dir.write("Tarvenix.app/Contents/Library/LaunchServices/com.tarvenix.mac.helper", "new helper");
  }

  AuthorizationRef authorized() {
    AuthorizationRef ref{};
    EXPECT_EQ(askBlessRight(authorization, 0x13, ref), errAuthorizationSuccess);
    return ref;
  }

  TempDir dir;
  SystemRoot root{dir / "root"};
  FakeBundle bundle;
  SimAuthorization authorization{AuthorizationAnswer::allow};
  SimJobBless bless{root, authorization, bundle, 501, "ab12"};
};

TEST_F(SimJobBlessTest, InstallsTheBundledHelperAndItsJobDescription) {
  dir.write("root/Library/PrivilegedHelperTools/com.tarvenix.mac.helper", "old helper");
  JobBlessError error;
  ASSERT_TRUE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error))
      << error.localizedDescription;

  EXPECT_EQ(TempDir::read(root.installedHelper()), "new helper");
  struct stat st {};
  ASSERT_EQ(::stat(root.installedHelper().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(root.installedHelper().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  std::string xml = TempDir::read(root.helperJobDescription());
  plist_t dict = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &dict);
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dictString(dict, "Label"), "com.tarvenix.mac.helper");
  EXPECT_EQ(dictString(dict, "CoreLibraryPath"), *bundle.frameworks + "/core.dylib");
  EXPECT_EQ(dictString(dict, "UpdatePublicKey"), "ab12");
  plist_t uid = plist_dict_get_item(dict, "ClientUserID");
  ASSERT_NE(uid, nullptr);
  std::uint64_t uidValue = 0;
  plist_get_uint_val(uid, &uidValue);
  EXPECT_EQ(uidValue, 501u);
  plist_free(dict);
  ASSERT_EQ(::stat(root.helperJobDescription().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SimJobBlessTest, FailsWithADescriptionWhereTheRealCallWould) {
  AuthorizationRef withoutRight{};
  ASSERT_EQ(authorization.create(nullptr, 0, &withoutRight), errAuthorizationSuccess);
  JobBlessError error;
  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", withoutRight, &error));
  EXPECT_EQ(error.localizedDescription, SimJobBless::kNotAuthorized);

  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.other", authorized(), &error));
  EXPECT_EQ(error.localizedDescription,
            std::string(SimJobBless::kHelperMissingPrefix) + "\"com.tarvenix.mac.other\".");
  EXPECT_FALSE(bless.bless(JobDomain::systemLaunchd, "../../Tarvenix.app", authorized(), &error));

  dir.write("root/Library/PrivilegedHelperTools", "a file where the folder belongs");
  EXPECT_FALSE(
      bless.bless(JobDomain::systemLaunchd, "com.tarvenix.mac.helper", authorized(), &error));
  EXPECT_EQ(error.localizedDescription.rfind(SimJobBless::kWriteFailedPrefix, 0), 0u)
      << error.localizedDescription;
  EXPECT_FALSE(std::filesystem::exists(root.helperJobDescription()));
}

TEST_F(SimJobBlessTest, InstallHelperOnTheSimulatedMachineFollowsTheAdministratorsAnswer) {
  struct Case {
    AuthorizationAnswer answer;
    const char* description;  // empty: success
  };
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
    SimAuthorization answering(c.answer);
    SimJobBless blessing(root, answering, bundle, 501, "ab12");
    auto result = installHelper(answering, blessing);
    EXPECT_EQ(result.ok() ? "" : result.error().description(), c.description);
    EXPECT_EQ(std::filesystem::exists(root.installedHelper()), result.ok());
  }
}

}  // namespace
}  // namespace tvx::sim
