/*
 * Works out the Tab candidates by splitting the line up to the cursor into words and matching the
 * last one as a prefix. The number of words decides what is offered: names first, then channels
 * and methods after "call", then keys. A line with an open quote gets no candidates.
 */
#include "ui_console/completion.h"

#include "ui_console/command.h"
#include "ui_console/console_commands.h"

namespace tvx::ui {

std::vector<std::string> completions(const std::string& before) {
  // The added x puts a word at the cursor even after a blank, and pop_back removes it again: "help
  // " splits into help and x, leaving an empty prefix that fits every name.
  auto split = splitWords(before + "x");  // the last word, even when empty
  std::vector<std::string> found;
  if (!split.ok() || split.value().empty()) return found;
  const std::vector<std::string>& words = split.value();
  std::string partial = words.back();
  partial.pop_back();
  auto offer = [&](std::string_view candidate) {
    if (candidate.substr(0, partial.size()) == partial) found.emplace_back(candidate);
  };
  if (words.size() == 1) {
    for (std::string_view name : commandNames()) offer(name);
    return found;
  }
  const std::string& first = words[0];
  if (first == "help" && words.size() == 2) {
    for (std::string_view name : commandNames()) offer(name);
    return found;
  }
  if (first == "call") {
    if (words.size() == 2) {
      for (const auto& method : channelMethods()) {
        // The list is grouped by channel, so comparing with the last one found is enough to offer
        // each channel once.
        if (found.empty() || found.back() != method.channel) offer(method.channel);
      }
      return found;
    }
    if (words.size() == 3) {
      for (const auto& method : channelMethods()) {
        if (method.channel == words[1]) offer(method.name());
      }
      return found;
    }
  }
  // A "call" line has at least four words by now, as the shorter ones returned above, so words[1]
  // and words[2] exist.
  const ChannelMethod* method =
      first == "call" ? findMethod(words[1], words[2]) : findMethodNamed(first);
  if (method != nullptr) {
    for (const KeyContract& key : method->contract->keys) offer(std::string(key.name) + "=");
  }
  return found;
}

}  // namespace tvx::ui
