#pragma once

#include <array>
#include <string_view>

#include "channel/method_contract.h"

// The contract of the channel "com.tarvenix.app/vpn": its twelve methods in the order in which
// the handler compares names, their argument keys in the order in which they are copied, the keys
// without which nothing is sent on, the time limits and what each answers at its limit. Every
// method answers success without a value unless said otherwise here; in helper mode any method
// that needs the helper may instead answer the error kConnectionError when the helper cannot be
// installed or reached. The VPN bridge derives its dispatch from these rows, and a client its
// parser, completion, help and warnings. Standard types and compile-time data only.
namespace tvx::vpn_channel {

inline constexpr std::string_view kName = "com.tarvenix.app/vpn";

inline constexpr int kLimitSeconds = 5;
inline constexpr int kStatusLimitSeconds = 1;

// The channel's own error: the helper could not be installed or reached. Its message is the
// helper client's description of the failure.
inline constexpr std::string_view kConnectionError = "xpc_connection_error";
// That message when the administrator refused (or cancelled) the authorization the helper's
// installation needs.
inline constexpr std::string_view kInstallationRefusedMessage =
    "Helper installation error. Unable to get a valid loading authorization reference to load "
    "Helper daemon";

namespace keys {
using Rule = KeyContract::Rule;
using Form = KeyContract::Form;

// Written on the app's standard output (not stored).
inline constexpr KeyContract kPrint[] = {{.name = "message"}};
inline constexpr KeyContract kInit[] = {
    {.name = "app", .helperDefault = ""},
    {.name = "device_name", .helperDefault = ""},
    {.name = "device_brand", .helperDefault = ""},
    {.name = "device_model", .helperDefault = ""},
    {.name = "device_os_version", .helperDefault = ""},
};
inline constexpr KeyContract kOn[] = {
    {.name = "tlsMode", .helperDefault = "0"},
    {.name = "dnsMode", .helperDefault = ""},
    {.name = "useProxy", .rule = Rule::flag},
};
// The name of the core library's property to read.
inline constexpr KeyContract kTunnelProperty[] = {{.name = "key"}};
inline constexpr KeyContract kSetHive[] = {
    {.name = "ip", .required = true, .form = Form::address},
    {.name = "port", .required = true, .form = Form::port},
    {.name = "hive", .required = true},
    {.name = "dnsProtocol", .helperDefault = "tls"},
    {.name = "uploadSpeedLimit", .helperDefault = "6400"},
    {.name = "downloadSpeedLimit", .helperDefault = "0"},
    {.name = "ipv6Enable", .helperDefault = "off"},
};
inline constexpr KeyContract kSetToken[] = {
    {.name = "app", .required = true},
    {.name = "uid", .required = true, .secret = true},
    {.name = "token", .required = true, .secret = true},
    {.name = "device", .required = true},
    {.name = "version", .required = true},
};
inline constexpr KeyContract kSetForceRouting[] = {
    {.name = "state", .required = true, .helperDefault = "on"}};
inline constexpr KeyContract kSetRules[] = {{.name = "rules", .required = true}};
}  // namespace keys

using Answer = MethodContract::LimitAnswer;
using Modes = MethodContract::Modes;

// Answers at once.
inline constexpr MethodContract kPrint{.name = "print", .keys = keys::kPrint};
// Helper mode: an error with the helper's code when the helper rejects the core library.
inline constexpr MethodContract kAccess{
    .name = "access", .limitSeconds = kLimitSeconds, .atLimit = Answer::absent};
inline constexpr MethodContract kInit{.name = "init",
                                      .keys = keys::kInit,
                                      .limitSeconds = kLimitSeconds,
                                      .atLimit = Answer::absent,
                                      .limitIn = Modes::helper};
// Answers the core library's version text, or success without a value.
inline constexpr MethodContract kGetTunnelVersion{.name = "get_tunnel_version"};
// Answers true when the tunnel is connected.
inline constexpr MethodContract kGetStatus{.name = "get_status",
                                           .limitSeconds = kStatusLimitSeconds,
                                           .atLimit = Answer::falseValue,
                                           .limitIn = Modes::packetTunnel,
                                           .notImplementedInHelperMode = true};
inline constexpr MethodContract kOn{
    .name = "on", .keys = keys::kOn, .limitSeconds = kLimitSeconds, .atLimit = Answer::absent};
inline constexpr MethodContract kOff{
    .name = "off", .limitSeconds = kLimitSeconds, .atLimit = Answer::absent};
// Answers the property's text, or success without a value.
inline constexpr MethodContract kTunnelProperty{.name = "tunnel_property",
                                                .keys = keys::kTunnelProperty};
inline constexpr MethodContract kSetHive{.name = "set_hive",
                                         .keys = keys::kSetHive,
                                         .limitSeconds = kLimitSeconds,
                                         .atLimit = Answer::absent,
                                         .neededToStart = true};
inline constexpr MethodContract kSetToken{.name = "set_token",
                                          .keys = keys::kSetToken,
                                          .limitSeconds = kLimitSeconds,
                                          .atLimit = Answer::absent,
                                          .neededToStart = true};
inline constexpr MethodContract kSetForceRouting{.name = "set_force_routing",
                                                 .keys = keys::kSetForceRouting,
                                                 .limitSeconds = kLimitSeconds,
                                                 .atLimit = Answer::absent,
                                                 .neededToStart = true};
inline constexpr MethodContract kSetRules{.name = "set_rules",
                                          .keys = keys::kSetRules,
                                          .limitSeconds = kLimitSeconds,
                                          .atLimit = Answer::absent};

// Every method, in the order in which names are compared. Any other name gets the
// not-implemented reply.
inline constexpr std::array<const MethodContract*, 12> kMethods = {
    &kPrint, &kAccess,         &kInit,    &kGetTunnelVersion, &kGetStatus,       &kOn,
    &kOff,   &kTunnelProperty, &kSetHive, &kSetToken,         &kSetForceRouting, &kSetRules,
};

}  // namespace tvx::vpn_channel
