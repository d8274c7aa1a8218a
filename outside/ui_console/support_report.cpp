/*
 * Gathers the state of one system root into a summary and packs it with the logs and configuration
 * files into a tar archive. File contents come in through readTail, which bounds their size, and a
 * missing or unreadable file leaves a gap in the report rather than stopping it. write() takes the
 * summary first, then passes each text through scrub() and a second check before it becomes an
 * entry. One entry that fails this check costs the whole archive, which is then removed.
 */
#include "ui_console/support_report.h"

#include <plist/plist.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "ui_console/helper_socket_client.h"
#include "ui_console/known_secrets.h"
#include "ui_console/local_time.h"
#include "ui_console/root_processes.h"
#include "ui_console/secret_mask.h"
#include "ui_console/tar_writer.h"
#include "ui_console/transcript.h"

namespace tvx::ui {

namespace {

// The most of one file the archive keeps: its end, where the latest lines are.
constexpr std::uintmax_t kKeptPerFile = 4 * 1024 * 1024;
constexpr std::size_t kLastErrors = 12;

// Gives nullopt when the file cannot be opened and "" when it is empty. A file over the limit is
// cut at the front: one of 5 MiB is read from byte 1048576, the rest of the line found there is
// dropped, and a note with the number of bytes left out goes first. If the size cannot be had, the
// file is read whole.
std::optional<std::string> readTail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(file, error);
  std::string prefix;
  if (!error && size > kKeptPerFile) {
    in.seekg(static_cast<std::streamoff>(size - kKeptPerFile));
    prefix = "(the first " + std::to_string(size - kKeptPerFile) + " bytes are left out)\n";
    std::string skipped;
    std::getline(in, skipped);  // start on a whole line
  }
  std::stringstream text;
  text << in.rdbuf();
  return prefix + text.str();
}

// plist_t is a void pointer, so a unique_ptr needs this deleter to free the tree through the
// library.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// The text values of a property list's top dictionary that are named in `keys`.
std::vector<std::pair<std::string, std::string>> plistStrings(const std::filesystem::path& file,
                                                              std::vector<const char*> keys) {
  // The result stays empty for a file that is missing, over 1 MiB, not a property list or without
  // a dictionary at its top; callers then see "?" from valueOf. The size limit also keeps the cast
  // to 32 bits below from losing anything.
  std::vector<std::pair<std::string, std::string>> found;
  auto data = readTail(file);
  if (!data || data->empty() || data->size() > 1024 * 1024) return found;
  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
  // Takes ownership before the type check, so the early return frees the tree too.
  std::unique_ptr<void, PlistFree> owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return found;
  for (const char* key : keys) {
    // The node belongs to the tree and must not be freed here, unlike the string below, which the
    // library allocates for the caller.
    plist_t node = plist_dict_get_item(root, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) continue;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text != nullptr) {
      found.emplace_back(key, text);
      std::free(text);
    }
  }
  return found;
}

// "?" stands for a key that was not found. It is printed as it is in the versions line, and it
// makes the comparison with the helper's label fail.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                    const char* key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "?";
}

// Looks for parts of words, so "refus" finds "Refused" as well as "refusal", and "fail" finds
// "failed". The words must stay in lower case here because the line is lowered first.
bool looksLikeError(const std::string& line) {
  std::string lower = lowerCase(line);
  for (const char* word : {"error", "cannot", "could not", "fail", "refus", "denied", "closing "}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Whether a line of `text` still holds a token or uid written with its key: one that the mask
// would change. In the console's transcript (`transcript`), its lines of help are its own text,
// whose examples name the keys.
bool holdsUnmaskedPair(const std::string& text, bool transcript) {
  // This works on text that has been scrubbed because masking leaves its own output alone:
  // "token=***" comes back the same, while "token=abc" would become "token=***" and so count as
  // unmasked.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!(transcript && Transcript::isHelpLine(line)) && maskSecrets(line) != line) return true;
    start = end + 1;
  }
  return false;
}

// The administrator's last refusal of an authorization, from the system log: "denied" or
// "cancelled", and the time its line bears.
struct Refusal {
  std::string answer;
  std::string time;
};
// Reads the log from top to bottom and overwrites the result at each match, so the refusal nearest
// the end is returned. Nullopt means that the log could not be read or holds no refusal.
std::optional<Refusal> lastRefusal(const std::filesystem::path& systemLog) {
  auto text = readTail(systemLog);
  if (!text) return std::nullopt;
  std::optional<Refusal> last;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    for (const char* answer : {"denied", "cancelled"}) {
      if (line.find(std::string(": authorization: the administrator ") + answer + " the request") ==
          std::string::npos) {
        continue;
      }
      // The time is the text before the first space. There is always one, since the matched phrase
      // itself contains spaces.
      last = Refusal{answer, line.substr(0, line.find(' '))};
    }
  }
  return last;
}

}  // namespace

SupportReport::SupportReport(SystemPaths paths, Settings settings)
    : paths_(std::move(paths)), settings_(std::move(settings)) {}

// Masks by key first, then cuts out the known values wherever they are left. The text goes to
// maskSecrets one line at a time because that function treats a newline as a blank: given the
// whole text, a line ending in a bare "token" would mask the first word of the next line, and an
// unclosed quote would mask to the end of the text.
std::string SupportReport::scrub(const std::string& text, bool transcript) const {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out += transcript && Transcript::isHelpLine(line) ? line : maskSecrets(line);
    // A newline is written back just where the text had one. For "a\n" the loop makes a last round
    // with an empty line and adds nothing, so the ending is kept as it was.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  // A value of a few characters is cut out only where it stands alone, not from every word that
  // holds it.
  return KnownSecrets::maskValues(std::move(out), settings_.secrets);
}

// A running app's bundle wins over the fallback. The result is empty when neither is known, and
// callers test for that.
std::filesystem::path SupportReport::bundle() const {
  if (auto app = RootProcesses(paths_).app(); app && !app->bundle.empty()) return app->bundle;
  return settings_.fallbackBundle;
}

std::vector<std::string> SupportReport::summary() const {
  std::vector<std::string> lines;
  lines.push_back("Tarvenix support report, written " + localTimestamp() + " by tarvenix-ui");
  lines.push_back("system root: " + paths_.root().string());
  RootProcesses processes(paths_);
  auto app = processes.app();
  lines.push_back(app ? "app: running, " + RootProcesses::describe(*app)
                      : std::string("app: not running"));

  std::filesystem::path bundlePath = bundle();
  if (!bundlePath.empty()) {
    TunnelMode mode = RootProcesses::modeOfBundle(bundlePath);
    lines.push_back(std::string("mode: ") + modeName(mode) + " (bundle " + bundlePath.string() +
                    (app ? ", the running app's)" : ", not running)"));
    auto info = plistStrings(bundlePath / "Contents/Info.plist",
                             {"CFBundleShortVersionString", "CFBundleVersion",
                              "HelperCFBundleShortVersionString", "HelperCFBundleVersion"});
    lines.push_back("versions: app " + valueOf(info, "CFBundleShortVersionString") + " (" +
                    valueOf(info, "CFBundleVersion") + "), bundled helper " +
                    valueOf(info, "HelperCFBundleShortVersionString") + " (" +
                    valueOf(info, "HelperCFBundleVersion") + ")");
  } else {
    lines.push_back("mode: unknown (no app runs and no bundle was named)");
  }

  std::error_code error;
  bool helperFile = std::filesystem::is_regular_file(paths_.installedHelper(), error);
  auto job = plistStrings(paths_.helperJobDescription(), {"Label"});
  // A missing or broken job description gives "?" as its label and so counts as not valid.
  bool jobValid = valueOf(job, "Label") == "com.tarvenix.mac.helper";
  auto daemon = processes.helperDaemon();
  // Asked once and used twice, for the installed helper's version and for the daemon's line
  // further down. Nullopt means no version was obtained from the socket.
  auto version = HelperSocketClient::version(paths_.helperSocket(), settings_.helperPatience);
  if (helperFile && jobValid) {
    // The installed file's own version: the running daemon's, or asked of the file.
    auto installed = version;
    if (!installed) {
      installed =
          HelperSocketClient::versionOfProgram(paths_.installedHelper(), settings_.helperPatience);
    }
    lines.push_back("helper: installed (" + paths_.installedHelper().string() + "), version " +
                    (installed ? installed->version + " (" + installed->build + ")"
                               : std::string("unknown (it did not answer)")));
  } else if (helperFile) {
    lines.push_back("helper: file present but its job description is missing or unreadable");
  } else if (auto refused = lastRefusal(paths_.logs() / "system.log")) {
    lines.push_back("helper: not installed: the administrator " + refused->answer +
                    " its installation at " + refused->time + " (system log)");
  } else {
    lines.push_back("helper: not installed (the first call that needs it installs it)");
  }
  // An answer on the socket is what makes the daemon reachable; the pid is added if the process
  // lookup found one. A pid without an answer is reported as a daemon that runs but does not
  // respond.
  if (version) {
    lines.push_back("helper daemon: reachable" +
                    (daemon ? ", pid " + std::to_string(*daemon) : std::string()) + ", version " +
                    version->version + " (" + version->build + ")");
  } else if (daemon) {
    lines.push_back("helper daemon: running (pid " + std::to_string(*daemon) +
                    ") but did not answer its version");
  } else {
    lines.push_back("helper daemon: not running (the app starts it on demand)");
  }

  std::vector<std::string> errors;
  for (const char* name :
       {"Tarvenix.log", "system.log", "com.tarvenix.mac.helper.log", "tarvenix-ui.log"}) {
    auto text = readTail(paths_.logs() / name);
    if (!text) continue;
    std::istringstream in(*text);
    const bool transcript = paths_.logs() / name == paths_.transcript();
    for (std::string line; std::getline(in, line);) {
      if (transcript && Transcript::isHelpLine(line)) continue;  // text of the console's help
      if (looksLikeError(line)) errors.push_back(std::string(name) + ": " + line);
    }
  }
  // Keeps the end of the list: of 15 lines the first 3 go. The size test has to come first, since
  // end() - kLastErrors would point before the start of a shorter list.
  if (errors.size() > kLastErrors) errors.erase(errors.begin(), errors.end() - kLastErrors);
  lines.push_back(errors.empty() ? "last errors: none in the logs" : "last errors (latest last):");
  for (const auto& line : errors) lines.push_back("  " + scrub(line));
  return lines;
}

SupportReport::Written SupportReport::write(const std::filesystem::path& requested) const {
  Written written;
  auto at = std::chrono::system_clock::now();
  std::filesystem::path file = requested;
  std::error_code error;
  if (file.empty()) {
    // Just the default directory is created; the parent of a path that the caller names must
    // already exist.
    std::filesystem::create_directories(paths_.reports(), error);
    file = paths_.reports() / ("Tarvenix-" + localTime(at, "%Y-%m-%d-%H%M%S") + ".tar");
  }
  TarWriter tar(file);
  if (!tar.ok()) {
    written.error = "cannot write " + file.string();
    return written;
  }
  std::time_t now = std::chrono::system_clock::to_time_t(at);
  const std::string top = "tarvenix-report/";
  // Taken once, so the lines returned to the caller and those in the archive describe the same
  // moment.
  std::vector<std::string> summaryLines = summary();
  std::string summaryText;
  for (const auto& line : summaryLines) summaryText += line + "\n";

  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.logs(), error)) {
    if (entry.is_regular_file(error)) {
      files.emplace_back("var/log/" + entry.path().filename().string(), entry.path());
    }
  }
  // Directory iteration has no set order, so the logs are sorted by entry name. The fixed files
  // are appended after the sort and stay last.
  std::sort(files.begin(), files.end());
  files.emplace_back("Library/Preferences/SystemConfiguration/vpn-configurations.json",
                     paths_.vpnConfigurations());
  files.emplace_back("Library/LaunchDaemons/com.tarvenix.mac.helper.plist",
                     paths_.helperJobDescription());
  if (!bundle().empty()) files.emplace_back("bundle/Info.plist", bundle() / "Contents/Info.plist");

  std::string listing;
  for (const auto& [name, path] : files) {
    if (std::filesystem::exists(path, error)) listing += "  " + name + "\n";
  }
  // The check before each entry goes in: neither its name nor its text may hold a value given
  // as a token or uid. Should one get through, nothing of the archive is left.
  bool holdsSecret = false;
  // The texts come in scrubbed, but the names do not: a log whose file name contains a known value
  // is caught here. On a hit nothing is added and holdsSecret stays set, which decides the outcome
  // below.
  auto add = [&](const std::string& name, const std::string& text, bool transcript) {
    if (KnownSecrets::anyIn(name, settings_.secrets) ||
        KnownSecrets::anyIn(text, settings_.secrets) || holdsUnmaskedPair(text, transcript)) {
      holdsSecret = true;
      return false;
    }
    // Entries bear the time of the report, not the modification time of their files.
    tar.add(name, text, now);
    ++written.files;
    return true;
  };
  // The result need not be tested here: if the summary fails the check, holdsSecret stays set and
  // the archive is removed at the end, whatever the loop adds.
  add(top + "SUMMARY.txt", scrub(summaryText + "files:\n" + listing), false);
  for (const auto& [name, path] : files) {
    auto content = readTail(path);
    // The name field of a tar header holds 100 bytes. The top directory takes 16 of them, so an
    // entry whose own name is longer than 84 is skipped.
    if (!content || (top + name).size() > 100) continue;
    const bool transcript = path == paths_.transcript();
    if (!add(top + name, scrub(*content, transcript), transcript)) break;
  }
  // With holdsSecret set, finish() is not called. Both kinds of failure remove the file, so no
  // partial archive stays behind, and written.file is left empty for the caller to test.
  if (holdsSecret || !tar.finish()) {
    std::filesystem::remove(file, error);
    written.error = holdsSecret ? "not written: a file of the report would hold a token or uid"
                                : "cannot write " + file.string();
    return written;
  }
  // Counts the values as they were given, so one listed twice counts twice.
  written.checkedValues = settings_.secrets.size();
  written.file = file;
  written.summary = std::move(summaryLines);
  return written;
}

}  // namespace tvx::ui
