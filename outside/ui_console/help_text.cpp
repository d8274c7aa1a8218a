/*
 * Builds the console's help as a list of text lines and prints nothing itself. An empty topic
 * gives the full listing; otherwise helpLines looks for an app method first, then a console
 * command, and ends with a one-line answer when neither is found. What is said about a method's
 * keys, limits and modes is worked out from its contract, while the short summaries are held here.
 * The helpers keep no state: they return text or append to the caller's list, so the order of the
 * calls is the order on screen.
 */
#include "ui_console/help_text.h"

#include <cstdio>

#include "channel/update_channel_contract.h"
#include "channel/vpn_channel_contract.h"
#include "ui_console/channel_methods.h"
#include "ui_console/console_commands.h"
#include "ui_console/listing.h"
#include "ui_console/nearest_name.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

// What a method is for, in the console's words.
std::string summaryOf(const MethodContract* method) {
  namespace v = vpn_channel;
  // The key is the address of the contract object, not its name, so a lookup must pass a pointer
  // to the same object; a copy with equal contents would not match.
  const std::pair<const MethodContract*, const char*> summaries[] = {
      {&v::kPrint, "write a line to the app's standard output"},
      {&v::kAccess, "check that the tunnel can be used (in helper mode: installs the helper)"},
      {&v::kInit, "give the device information"},
      {&v::kGetTunnelVersion, "the core library's version"},
      {&v::kGetStatus, "whether the tunnel is connected"},
      {&v::kOn, "switch the tunnel on"},
      {&v::kOff, "switch the tunnel off"},
      {&v::kTunnelProperty, "a named property of the core library"},
      {&v::kSetHive, "set the server"},
      {&v::kSetToken, "set the account's credentials"},
      {&v::kSetForceRouting, "set forced routing"},
      {&v::kSetRules, "set the routing rules"},
      {&update_channel::kInAppUpdate, "have the helper run an installer"},
  };
  for (const auto& [known, summary] : summaries) {
    if (known == method) return summary;
  }
  // A contract missing from the table is still listed, with a blank summary, so a new method needs
  // an entry above.
  return "";
}

// Takes whole seconds and adds a fixed decimal: 5 becomes "5.0 s".
std::string seconds(int count) {
  return std::to_string(count) + ".0 s";
}

std::string limitAnswerText(const MethodContract& method) {
  switch (method.atLimit) {
    case MethodContract::LimitAnswer::absent:
      return "ok";
    case MethodContract::LimitAnswer::falseValue:
      return "ok: false";
    case MethodContract::LimitAnswer::error:
      return "error " + std::string(method.limitErrorCode);
    // Leads to the empty text below. describeMethod tests for none first, so it never prints that
    // text.
    case MethodContract::LimitAnswer::none:
      break;
  }
  return "";
}

// The leading blank belongs to the text, because it is appended straight after the seconds; when
// the limit holds in both modes nothing is added.
const char* modesText(MethodContract::Modes modes) {
  switch (modes) {
    case MethodContract::Modes::helper:
      return " (helper mode; packet-tunnel mode answers at once)";
    case MethodContract::Modes::packetTunnel:
      return " (packet-tunnel mode)";
    case MethodContract::Modes::both:
      break;
  }
  return "";
}

// A method m with keys a and b gives "  m a=... b=...". Required and optional keys look alike
// here; describeMethod tells them apart.
std::string callLine(const ChannelMethod& method) {
  std::string line = "  ";
  line += method.name();
  for (const KeyContract& key : method.contract->keys) {
    line += ' ';
    line += key.name;
    line += "=...";
  }
  return line;
}

void describeMethod(const ChannelMethod& method, std::vector<std::string>& lines) {
  // A reference, not a copy: summaryOf and the kOn test below compare this object's address.
  const MethodContract& contract = *method.contract;
  lines.push_back(callLine(method));
  lines.push_back("      " + summaryOf(&contract) + " (" + std::string(method.channel) + ")");
  std::vector<std::string> required;
  for (const KeyContract& key : contract.keys) {
    if (key.required) required.push_back(std::string(key.name));
  }
  // An empty missingKeyErrorCode is meaningful: it selects the wording for a call that is answered
  // ok but not passed on.
  if (!required.empty()) {
    lines.push_back("      needs " + listed(required) + ": without " +
                    (required.size() == 1 ? "it" : "them") + " the app " +
                    (contract.missingKeyErrorCode.empty()
                         ? "answers ok and sends nothing on"
                         : "answers error " + std::string(contract.missingKeyErrorCode)));
  }
  if (contract.atLimit != MethodContract::LimitAnswer::none) {
    lines.push_back("      the app answers " + limitAnswerText(contract) + " after " +
                    seconds(contract.limitSeconds) + modesText(contract.limitIn) +
                    " when nobody replied (shown as such)");
  }
  if (contract.notImplementedInHelperMode) {
    lines.push_back("      helper mode answers not implemented: the app keeps no status there");
  }
  // The tests below are independent, so one key can get several lines, for instance as both secret
  // and a port, and a key with no special rule gets none.
  for (const KeyContract& key : contract.keys) {
    std::string name(key.name);
    if (key.rule == KeyContract::Rule::flag) {
      lines.push_back("      " + name +
                      ": any non-empty value switches it on, \"false\" and \"0\" " +
                      "too; leave it empty (" + name + "=) or out to switch it off");
    }
    if (key.secret) {
      lines.push_back("      " + name +
                      ": without it (or with a value from the history) the console asks for it "
                      "without showing what is typed");
    }
    if (key.form == KeyContract::Form::port) {
      lines.push_back("      " + name +
                      ": a port number from 1 to 65535 (the console checks; the app sends it as "
                      "given)");
    }
    if (key.form == KeyContract::Form::address) {
      lines.push_back("      " + name +
                      ": an IPv4 or IPv6 address (the console checks; the app sends it as given)");
    }
    // Presence is tested before the value is read, and an empty default is left out. For a
    // required key the default is described only for the restore, since leaving the key out of a
    // call has the result given under "needs".
    if (key.helperDefault && !key.helperDefault->empty()) {
      std::string value = "\"";
      value += *key.helperDefault;
      value += "\"";
      lines.push_back("      " + name + ": " +
                      (key.required ? "when it was never set, the restore of a restarted helper "
                                      "sends " +
                                          value
                                    : "left out, the helper gets " + value));
    }
  }
  // The names come from methodsNeededToStart, so this text follows that list when it changes.
  if (&contract == &vpn_channel::kOn) {
    std::vector<std::string> needed;
    for (const MethodContract* m : methodsNeededToStart()) needed.push_back(std::string(m->name));
    lines.push_back("      packet-tunnel mode starts the tunnel only once " + listed(needed) +
                    " have been given; before that it answers ok and starts nothing");
  }
}

void describeCommand(const ConsoleCommand& command, std::vector<std::string>& lines) {
  lines.push_back("  " + command.usage);
  lines.push_back("      " + command.summary);
  for (const auto& detail : command.details) lines.push_back("      " + detail);
}

}  // namespace

std::vector<std::string> helpLines(const std::string& topic) {
  std::vector<std::string> lines;
  if (topic.empty()) {
    lines.push_back("Calls of the app's channels (help NAME for keys and rules):");
    for (const auto& method : channelMethods()) {
      lines.push_back(callLine(method));
      lines.push_back("      " + summaryOf(method.contract));
    }
    lines.push_back("Console commands:");
    for (const auto& command : consoleCommands()) {
      std::string line = "  " + command.usage;
      // Pads short usages so the summaries line up. The size test matters because resize would cut
      // a longer line: a 10-character usage is padded from 12 to 40, while a 45-character one
      // stays at 47 and pushes its summary right.
      if (line.size() < 40) line.resize(40, ' ');
      lines.push_back(line + " " + command.summary);
    }
    // Neighbouring literals without a comma join into one line, as "must " and "get." do; a comma
    // between them would split the sentence.
    for (const char* line : {
             "Values with blanks go in quotes: message=\"hello there\". A call may end with",
             "\"=> ok|null|true|false|text T|error CODE|not-implemented\" to say what it must "
             "get.",
             "Keys: Tab completes, arrows walk the history, Ctrl-R searches it, Ctrl-L clears,",
             "Ctrl-C stops a wait (or drops the line), Ctrl-D on an empty line leaves.",
         }) {
      lines.push_back(line);
    }
    return lines;
  }
  // Methods win over console commands, so a command sharing a method's name could not be reached
  // here.
  if (const ChannelMethod* method = findMethodNamed(topic)) {
    describeMethod(*method, lines);
    return lines;
  }
  if (const ConsoleCommand* command = findConsoleCommand(topic)) {
    describeCommand(*command, lines);
    return lines;
  }
  // The topic is whatever was typed and may hold a secret, so it is masked before being shown, and
  // before the cut, so that masking sees the whole text. A masked text of 45 characters is shown
  // as its first 40 plus "...".
  std::string shown = maskSecrets(topic);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  std::string near = nearestName(topic, commandNames());
  lines.push_back("help: no command or method " + shown +
                  (near.empty() ? " (help lists them all)" : " (did you mean " + near + "?)"));
  return lines;
}

}  // namespace tvx::ui
