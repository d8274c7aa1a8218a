/*
 * Turns one typed line into a Command, or into an error text for the person who typed it.
 * parseCommand splits the line into words, cuts off a trailing "=>" with its expectation, and
 * tries the first word as a method of the app's channels before it looks in the console's own
 * table. The pairs of a call come from readPairs, which works on words that have already lost
 * their quotes. Nothing here keeps state between lines.
 */
#include "ui_console/command.h"

#include "ui_console/console_commands.h"
#include "ui_console/nearest_name.h"
#include "ui_console/secret_mask.h"

namespace tvx::ui {

namespace {

// The most of a word an error repeats.
constexpr std::size_t kShownWord = 40;

// Masks before cutting, so that the mask judges the whole word and not a shortened one. A masked
// text of 50 characters shows as its first 40 followed by "...".
std::string shownWord(const std::string& word) {
  std::string shown = maskSecrets(word);
  if (shown.size() > kShownWord) shown = shown.substr(0, kShownWord) + "...";
  return shown;
}

Result<Expectation, std::string> readExpectation(const std::vector<std::string>& words) {
  using Kind = Expectation::Kind;
  if (words.empty()) return std::string("\"=>\" needs what to expect");
  const std::string& what = words[0];
  // Runs after `what` has matched one of the fixed words, so the error can repeat it without a
  // mask.
  auto single = [&](Kind kind) -> Result<Expectation, std::string> {
    if (words.size() != 1) return "\"=> " + what + "\" takes nothing more";
    return Expectation{kind, ""};
  };
  if (what == "ok") return single(Kind::ok);
  if (what == "null") return single(Kind::null);
  if (what == "true") return single(Kind::isTrue);
  if (what == "false") return single(Kind::isFalse);
  if (what == "not-implemented") return single(Kind::notImplemented);
  if (what == "text" || what == "error") {
    if (words.size() != 2) return "\"=> " + what + "\" needs exactly one word (quote it)";
    return Expectation{what == "text" ? Kind::text : Kind::error, words[1]};
  }
  return std::string(
      "after \"=>\" expect one of: ok, null, true, false, text T, error CODE, not-implemented");
}

// Why `word` is no pair, given the pair before it (nullptr: none).
std::string notAPair(const std::string& word, const std::pair<std::string, std::string>* before) {
  if (!word.empty() && word[0] == '=') {
    return "a pair has its key before \"=\": key=value";
  }
  if (before != nullptr) {
    // A value with a blank, split in two: name the word unless it may be part of a secret.
    std::string example = before->first + "=\"... ...\"";
    // The stray word may be the second half of a token typed without quotes, so neither it nor the
    // value before it is repeated.
    if (looksLikeSecretKey(before->first)) {
      return "a word after " + before->first +
             "= is not key=value: a value with blanks goes in quotes (" + example + ")";
    }
    // For `name=a b` the stray word is b, and the text suggests name="a b", the value before
    // joined to it with one blank.
    std::string shown = shownWord(word);
    return shown + " is not key=value: a value with blanks goes in quotes (" + before->first +
           "=\"" + shownWord(before->second + " " + word) + "\")";
  }
  if (isSecretKey(word) || looksLikeSecretKey(word)) {
    return "arguments are written key=value (" + shownWord(word) + "=VALUE)";
  }
  return shownWord(word) + " is not key=value: arguments are written key=value";
}

}  // namespace

// A key given with an empty value yields a pointer to an empty string, so callers can tell it from
// a key that is missing. The pointer goes into `arguments` and does not outlive a change to them.
const std::string* CallCommand::argument(std::string_view key) const {
  for (const auto& [k, v] : arguments) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool isCommandLine(const std::string& line) {
  auto first = line.find_first_not_of(" \t\r\n");
  return first != std::string::npos && line[first] != '#';
}

Result<std::vector<std::string>, std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // Set before the quote is looked at, so that "" makes an empty word instead of none.
    inWord = true;
    if (c != '"' && c != '\'') {
      word += c;
      continue;
    }
    char quote = c;
    bool closed = false;
    // The quoted part is added to the word already begun, so key="a b" stays one word, key=a b.
    for (++i; i < line.size(); ++i) {
      if (line[i] == quote) {
        closed = true;
        break;
      }
      // The bounds test keeps `i` inside the line when the backslash is its last character. In
      // single quotes a backslash is an ordinary character.
      if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
      word += line[i];
    }
    if (!closed) return std::string("a quote is not closed");
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

Result<Pairs, std::string> readPairs(const std::vector<std::string>& words) {
  Pairs pairs;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // "key = value" and "key =value": the key stands alone, the next word starts with "=".
    if (word.find('=') == std::string::npos && i + 1 < words.size() && !words[i + 1].empty() &&
        words[i + 1][0] == '=') {
      // `port = 443` arrives as three words: "port" and "=" join to "port=", which ends in "=", so
      // "443" is added too. `port =443` is complete after the first join.
      word += words[++i];
      if (word.back() == '=' && i + 1 < words.size()) word += words[++i];
    } else if (!word.empty() && word.back() == '=' && word.find('=') == word.size() - 1 &&
               i + 1 < words.size() && words[i + 1].find('=') == std::string::npos) {
      // "key= value": the value stands alone after the key.
      word += words[++i];
    }
    auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      return notAPair(word, pairs.empty() ? nullptr : &pairs.back());
    }
    // The first "=" divides the pair, so a value may hold more of them: a=b=c gives the key a and
    // the value b=c.
    std::string key = word.substr(0, equals);
    for (const auto& [existing, value] : pairs) {
      // A repeated key is refused rather than letting one value win, and the error names the key
      // but not its values.
      if (existing == key) return "the key " + shownWord(key) + " is given twice";
    }
    pairs.emplace_back(key, word.substr(equals + 1));
  }
  return pairs;
}

Result<Command, std::string> parseCommand(const std::string& line) {
  auto split = splitWords(line);
  if (!split.ok()) return split.error();
  std::vector<std::string> words = split.value();
  if (words.empty()) return std::string("nothing to do");

  // "=> ..." at the end says what the reply must be.
  std::optional<Expectation> expectation;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The arrow has to be a word of its own. Cutting it off before the pairs are read matters,
    // because readPairs would take its "=" for part of a pair.
    if (words[i] != "=>") continue;
    auto read = readExpectation(std::vector<std::string>(words.begin() + i + 1, words.end()));
    if (!read.ok()) return read.error();
    expectation = read.value();
    words.resize(i);
    break;
  }
  if (words.empty()) return std::string("\"=>\" follows a call");
  const std::string name = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());

  // Channel methods are looked up first, so a console command with the same name as a method could
  // not be reached.
  if (const ChannelMethod* method = findMethodNamed(name)) {
    auto pairs = readPairs(rest);
    if (!pairs.ok()) return pairs.error();
    return Command(
        CallCommand{std::string(method->channel), name, pairs.value(), std::move(expectation)});
  }
  const ConsoleCommand* command = findConsoleCommand(name);
  if (command == nullptr) {
    std::string text = "unknown command " + shownWord(name);
    std::string near = nearestName(name, commandNames());
    return text + (near.empty() ? " (try help)" : " (did you mean " + near + "?)");
  }
  if (expectation && !command->takesExpectation) {
    return "\"=>\" follows only a call, not " + shownWord(name);
  }
  // The table's entry is called !N, but the typed word is, say, !12: the number is taken from the
  // word itself and handed to the parser as its single argument.
  if (command->name == "!N") {
    if (!rest.empty()) return std::string("!N repeats line N of the history");
    rest = {name.substr(1)};
  }
  auto parsed = command->parse(rest);
  if (parsed.ok()) {
    // The parser of "call" sees just the words before the arrow, so the expectation is attached to
    // its result here.
    if (auto* call = std::get_if<CallCommand>(&parsed.value())) call->expectation = expectation;
  }
  return parsed;
}

}  // namespace tvx::ui
