/*
 * Checks the host's end of the helper protocol against a fake connection that records what is sent
 * and lets the test answer each message by its index. Calls on the proxy become bodies made of a
 * selector and arguments; replies then go either to the caller's completion or, when their shape
 * is wrong, to the error handler. The fixture collects those errors, so a test can tell which of
 * the two paths a reply took.
 */
#include "helper/helper_proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/fake_xpc_connection.h"
#include "fakes/value_printer.h"
#include "helper/helper_operations.h"

namespace tvx {
namespace {

using testing::FakeXpcConnection;

class HelperProxyTest : public ::testing::Test {
 protected:
  // The same handler is given to the connection's remote object and to the proxy, so an error
  // reported by either one ends up in the same list.
  HelperProxyTest() {
    connection->setRemoteObjectInterface("TVXHelperProtocol");
    XpcErrorHandler onError = [this](const XpcError& e) { errors.push_back(e); };
    proxy = std::make_shared<HelperProxy>(connection->remoteObjectProxy(onError), onError);
  }

  // Initialised before the constructor body runs, which already needs the connection to obtain the
  // remote object.
  std::shared_ptr<FakeXpcConnection> connection = std::make_shared<FakeXpcConnection>();
  std::vector<XpcError> errors;
  std::shared_ptr<HelperProxy> proxy;
};

Value t(const char* s) {
  return Value(s);
}

// The completion is never part of the body; it shows only in whether the message expects a reply.
// Here exitHelper is the one call that expects none.
TEST_F(HelperProxyTest, EveryOperationTravelsUnderItsFullNameWithItsArgumentsInOrder) {
  struct Case {
    std::function<void(HelperProxy&)> call;
    ValueList body;
    bool expectsReply;
  };
  auto done = [] {};
  // The rows must follow the order of the operations table, because row i is compared with the
  // table's selector i below. A new operation needs its row at the same position.
  const Case cases[] = {
      {[](HelperProxy& p) { p.exitHelper(); }, {t("exitHelper")}, false},
      {[](HelperProxy& p) { p.getVersionWithCompletion([](auto, auto) {}); },
       {t("getVersionWithCompletion:")},
       true},
      {[](HelperProxy& p) { p.access("/c", [](bool, auto, auto) {}); },
       {t("access:completion:"), t("/c")},
       true},
      {[&](HelperProxy& p) { p.tunnelInit("/c", "a", "n", "b", "m", "o", done); },
       {t("tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:"),
        t("/c"), t("a"), t("n"), t("b"), t("m"), t("o")},
       true},
      {[](HelperProxy& p) { p.getTunnelVersion("/c", [](std::string) {}); },
       {t("getTunnelVersion:completion:"), t("/c")},
       true},
      {[&](HelperProxy& p) { p.iosOn("/c", "0", "doh", true, done); },
       {t("iosOn:tlsMode:dnsMode:useProxy:completion:"), t("/c"), t("0"), t("doh"), Value(true)},
       true},
      {[&](HelperProxy& p) { p.iosOff("/c", done); }, {t("iosOff:completion:"), t("/c")}, true},
      {[&](HelperProxy& p) {
         p.setHive("/c", "1.2.3.4", "443", "h", "tls", "6400", "0", "off", done);
       },
       {t("setHive:ip:port:hive:dnsProtocol:uploadSpeedLimit:downloadSpeedLimit:ipv6Enable:"
          "completion:"),
        t("/c"), t("1.2.3.4"), t("443"), t("h"), t("tls"), t("6400"), t("0"), t("off")},
       true},
      {[&](HelperProxy& p) { p.setToken("/c", "app", "u", "tok", "dev", "v", done); },
       {t("setToken:app:uid:token:device:version:completion:"), t("/c"), t("app"), t("u"), t("tok"),
        t("dev"), t("v")},
       true},
      {[&](HelperProxy& p) { p.setForce("/c", "on", done); },
       {t("setForce:state:completion:"), t("/c"), t("on")},
       true},
      {[&](HelperProxy& p) { p.setRule("/c", "r", done); },
       {t("setRule:rules:completion:"), t("/c"), t("r")},
       true},
      {[](HelperProxy& p) { p.inAppUpdateWithPath("/i.pkg", -7, [](auto) {}); },
       {t("inAppUpdateWithPath:processID:reply:"), t("/i.pkg"), Value(std::int32_t{-7})},
       true},
  };
  std::vector<std::string_view> table;
  helper_operations::Operations::forEach([&](auto row) { table.push_back(row.selector); });
  // Stops the test when an operation has no row here, and also keeps table[i] within bounds in the
  // loop.
  ASSERT_EQ(std::size(cases), table.size()) << "every operation is listed";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].call(*proxy);
    // One call must send exactly one message. That also makes i the index of this row's message,
    // since the connection is shared by all the rows.
    ASSERT_EQ(connection->sentCount(), i + 1);
    EXPECT_EQ(connection->body(i), cases[i].body) << table[i];
    EXPECT_EQ(connection->operation(i), table[i]);
    EXPECT_EQ(connection->expectsReply(i), cases[i].expectsReply);
  }
}

// Each completion turns its values into text, with "-" or "none" standing for null, so a single
// list shows both the values and the order of the replies. The update is called twice to cover a
// null error and a real one.
TEST_F(HelperProxyTest, RepliesAreDecodedIntoTheirCompletions) {
  std::vector<std::string> seen;
  proxy->getVersionWithCompletion([&](auto version, auto build) {
    seen.push_back(version.value_or("-") + "/" + build.value_or("-"));
  });
  proxy->access("/c", [&](bool ok, auto code, auto name) {
    seen.push_back(std::string(ok ? "ok" : "fail") + "/" + code.value_or("-") + "/" +
                   name.value_or("-"));
  });
  proxy->getTunnelVersion("/c", [&](std::string v) { seen.push_back(v); });
  proxy->inAppUpdateWithPath("/i", 1, [&](auto error) { seen.push_back(error.value_or("none")); });
  proxy->inAppUpdateWithPath("/i", 1, [&](auto error) { seen.push_back(error.value_or("none")); });
  proxy->iosOff("/c", [&] { seen.push_back("done"); });

  // The index is the order in which the calls above were sent. The first reply, null and "100",
  // therefore reaches the version completion and is recorded as "-/100".
  connection->reply(0, {Value(), Value("100")});
  connection->reply(1, {Value(false), Value("symbol_not_found"), Value("TunnelInit")});
  connection->reply(2, {Value("core 2.1")});
  connection->reply(3, {Value()});
  connection->reply(4, {Value("Installer exited with status 3")});
  // An operation whose completion takes no values is still answered, with an empty list, and that
  // is what runs the completion.
  connection->reply(5, {});
  EXPECT_EQ(seen, (std::vector<std::string>{"-/100", "fail/symbol_not_found/TunnelInit", "core 2.1",
                                            "none", "Installer exited with status 3", "done"}));
  EXPECT_TRUE(errors.empty());
}

// Each reply is wrong in its own way: too short, too long, of another type, null where the type
// allows none, or not decodable. None is converted or passed on in part, so the text "true" does
// not count as a boolean.
TEST_F(HelperProxyTest, ReplyOfTheWrongShapeGoesToTheErrorHandlerInstead) {
  int completions = 0;
  proxy->getVersionWithCompletion([&](auto, auto) { ++completions; });
  proxy->access("/c", [&](bool, auto, auto) { ++completions; });
  proxy->iosOff("/c", [&] { ++completions; });
  proxy->getTunnelVersion("/c", [&](std::string) { ++completions; });
  proxy->inAppUpdateWithPath("/i", 1, [&](auto) { ++completions; });
  proxy->setForce("/c", "on", [&] { ++completions; });

  connection->reply(0, {Value("1.0")});                     // one value instead of two
  connection->reply(1, {Value("true"), Value(), Value()});  // ok is not a boolean
  connection->reply(2, {Value(true)});                      // a value where none belongs
  connection->reply(3, {Value()});                          // null where a text belongs
  connection->reply(4, {Value(std::int32_t{5})});           // a number as the error
  // Hands over the bytes as they are, since a reply built from values would always decode.
  connection->replyRaw(5, {5});                             // does not decode
  EXPECT_EQ(completions, 0);
  // Six calls and six errors: together with the zero completions, this shows that no bad reply is
  // dropped silently.
  ASSERT_EQ(errors.size(), 6u);
  for (const XpcError& e : errors) EXPECT_EQ(e.kind, XpcErrorKind::replyInvalid);
}

// The same message is answered twice with a valid empty reply, so only the repetition can keep the
// count at one.
TEST_F(HelperProxyTest, ACompletionRunsAtMostOnce) {
  int completions = 0;
  proxy->iosOn("/c", "0", "", false, [&] { ++completions; });
  connection->reply(0, {});
  connection->reply(0, {});
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace tvx
