/*
 * Runs the helper's installation against fake authorization and blessing services. The
 * installation creates an empty reference, then one carrying the bless right, and blesses the
 * helper with the second; a failure at any step ends it with that step's description. In success
 * and failure alike, the tests require that no authorization reference stays live.
 */
#include "helper/install_helper.h"

#include <gtest/gtest.h>

#include "fakes/fake_authorization.h"
#include "fakes/fake_job_bless.h"
#include "helper/xpc_error.h"

namespace tvx {
namespace {

using testing::FakeAuthorization;
using testing::FakeJobBless;

TEST(XPCErrorTest, Descriptions) {
  EXPECT_EQ(XPCError::helperInstallation("abc").description(), "Helper installation error. abc");
  EXPECT_EQ(XPCError::helperConnection("abc").description(), "Helper connection error. abc");
  EXPECT_EQ(XPCError::unknown().description(), "Unknown error");
}

class InstallHelperTest : public ::testing::Test {
 protected:
  InstallHelperTest() {
    // Lets the blessing fake ask the authorization fake about a reference at the moment of the
    // call, which is how a reference freed too early would show.
    bless.isLive = [this](AuthorizationRef ref) { return authorization.isLive(ref); };
  }
  FakeAuthorization authorization;
  FakeJobBless bless;
};

TEST_F(InstallHelperTest, SuccessAsksTheBlessRightWithExactFlagsAndFreesEveryReference) {
  auto result = installHelper(authorization, bless);
  ASSERT_TRUE(result.ok());

  auto creates = authorization.creates();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_FALSE(creates[0].withRights) << "the first reference has no rights";
  EXPECT_EQ(creates[0].flags, kAuthorizationFlagPreAuthorize);
  ASSERT_TRUE(creates[1].withRights);
  // In Authorization Services flags, 0x13 is 0x01 (interaction allowed) + 0x02 (extend rights) +
  // 0x10 (pre-authorize).
  EXPECT_EQ(creates[1].flags, 0x13u);
  ASSERT_EQ(creates[1].items.size(), 1u);
  EXPECT_EQ(creates[1].items[0].name, "com.apple.ServiceManagement.blesshelper");
  EXPECT_EQ(creates[1].items[0].valueLength, 0u);
  EXPECT_TRUE(creates[1].items[0].valueIsNull);
  EXPECT_EQ(creates[1].items[0].flags, 0u);

  auto calls = bless.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].domain, JobDomain::systemLaunchd);
  EXPECT_EQ(calls[0].label, "com.tarvenix.mac.helper");
  // References are numbered from one in the order of creation, so number 2 is the one recorded as
  // creates[1].
  EXPECT_EQ(calls[0].authorization, FakeAuthorization::nthReference(2))
      << "blessing uses the reference with the bless right";
  // The second reference may be freed only after blessing has used it.
  EXPECT_TRUE(calls[0].referenceWasLive);

  auto frees = authorization.frees();
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[1].ref, FakeAuthorization::nthReference(2));
  EXPECT_EQ(frees[1].flags, kAuthorizationFlagDefaults);
  // Only the second free is checked in detail above; the live count covers the first reference
  // too.
  EXPECT_EQ(authorization.liveCount(), 0u);
}

TEST_F(InstallHelperTest, FailureRowsCarryTheirExactDescriptions) {
  struct Case {
    const char* name;
    OSStatus emptyStatus;
    OSStatus rightsStatus;
    std::optional<std::string> blessFailure;
    const char* description;
    std::size_t blessCalls;
  };
  // The two statuses steer the first and second reference, and the optional text makes blessing
  // fail. Blessing is reached only when both references were granted, hence the call counts of 0,
  // 0, 0 and 1. A cancelled prompt and a denial give the same description.
  const Case cases[] = {
      {"empty reference refused", errAuthorizationDenied, errAuthorizationSuccess, std::nullopt,
       "Helper installation error. Unable to get a valid empty authorization reference to load "
       "Helper daemon",
       0},
      {"prompt cancelled", errAuthorizationSuccess, errAuthorizationCanceled, std::nullopt,
       "Helper installation error. Unable to get a valid loading authorization reference to "
       "load Helper daemon",
       0},
      {"loading reference denied", errAuthorizationSuccess, errAuthorizationDenied, std::nullopt,
       "Helper installation error. Unable to get a valid loading authorization reference to "
       "load Helper daemon",
       0},
      {"blessing fails", errAuthorizationSuccess, errAuthorizationSuccess,
       "The helper tool is missing.",
       "Helper installation error. Error while installing the Helper: The helper tool is "
       "missing.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each row, so the call and live counts start from zero.
    FakeAuthorization auth;
    auth.emptyStatus = c.emptyStatus;
    auth.rightsStatus = c.rightsStatus;
    FakeJobBless jobBless;
    jobBless.failure = c.blessFailure;
    auto result = installHelper(auth, jobBless);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), XPCError::Kind::helperInstallation);
    EXPECT_EQ(result.error().description(), c.description);
    EXPECT_EQ(jobBless.calls().size(), c.blessCalls);
    EXPECT_EQ(auth.liveCount(), 0u) << "no reference is left behind";
  }
}

}  // namespace
}  // namespace tvx
