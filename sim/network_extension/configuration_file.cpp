/*
 * Keeps the VPN configurations of several owners in one JSON array on disk. Loading and finding
 * read and check the whole file, then decode just the elements of the owner asked for. Saving
 * reads the file afresh, locates the element to replace or appends a new one, and writes the whole
 * array back, so other owners' elements pass through it too. The mutex orders the calls made on
 * one object; changes made by other processes are met when the file is read again.
 */
#include "network_extension/configuration_file.h"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string_view>

#include "runtime/atomic_file.h"

namespace tvx::sim {
namespace {

using nlohmann::json;

// Deeper nesting than this is refused before parsing, so that no later walk of the document
// can exhaust the stack.
constexpr int kMaxDepth = 256;

SystemError fileError(int code, std::string description) {
  return SystemError(ConfigurationFile::kErrorDomain, code, std::move(description));
}

// Counts open brackets outside strings: 256 nested arrays pass and the 257th opening bracket
// fails. It need not judge validity, since a stray closer that takes depth below zero makes the
// later parse fail anyway.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are still taken as text.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Makes a random UUID of 32 upper-case hex digits grouped 8-4-4-4-12. The generator is per thread,
// so callers share no state.
std::string newIdentifier() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> hex(0, 15);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    unsigned digit = hex(random);
    if (i == 12) digit = 4;                // version 4
    // Keeps the two low bits and sets the top one, giving 8, 9, A or B: a drawn 13 (1101) becomes
    // 9 (1001).
    if (i == 16) digit = 8 | (digit & 3);  // variant 10xx
    id += kDigits[digit];
  }
  return id;
}

// Reads the optional text member `key`: absent or null gives nothing; anything but a text fails.
bool optionalText(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent member leaves `out` at the value it had, which serves as the default. Unlike
// optionalText(), a null here is a wrong type and fails.
bool optionalBool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Decodes an element of the owner; false when a known member has the wrong type.
bool decode(const json& element, std::size_t position, SavedConfiguration& out) {
  if (!optionalText(element, "identifier", out.identifier)) return false;
  // The position is the index in the whole array, not among the owner's elements, because save()
  // uses it to index the array directly.
  if (!out.identifier) out.position = position;
  if (!optionalBool(element, "enabled", out.enabled)) return false;
  if (!optionalText(element, "localizedDescription", out.localizedDescription)) return false;
  auto protocol = element.find("protocol");
  // A null protocol counts as absent and leaves out.protocol unset.
  if (protocol != element.end() && !protocol->is_null()) {
    if (!protocol->is_object()) return false;
    TunnelProviderProtocol decoded;
    if (!optionalText(*protocol, "serverAddress", decoded.serverAddress)) return false;
    if (!optionalBool(*protocol, "disconnectOnSleep", decoded.disconnectOnSleep)) return false;
    out.protocol = std::move(decoded);
  }
  return true;
}

// Throws unless `owner` is present and a text, so call it just on elements of an array that read()
// has accepted.
bool ownedBy(const json& element, const std::string& owner) {
  return element.at("owner").get_ref<const std::string&>() == owner;
}

// Names an element for the list of disabled ones: its identifier, or "#" and its index when it has
// none, so "#2" for the third element.
std::optional<std::string> identityOf(const json& element, std::size_t position) {
  auto id = element.find("identifier");
  if (id != element.end() && id->is_string()) return id->get<std::string>();
  std::string identity = "#";
  identity += std::to_string(position);
  return identity;
}

}  // namespace

ConfigurationFile::ConfigurationFile(std::filesystem::path path, std::uintmax_t maxSize)
    : path_(std::move(path)), maxSize_(maxSize) {}

ConfigurationFile::Document ConfigurationFile::read() const {
  std::error_code ec;
  auto status = std::filesystem::status(path_, ec);
  // A file that does not exist is an empty list, not an error. This comes before the test of `ec`,
  // which may be set for a missing file as well.
  if (status.type() == std::filesystem::file_type::not_found) return {json::array(), {}};
  if (ec || status.type() != std::filesystem::file_type::regular) {
    return {{}, fileError(kUnreadable, "The saved VPN configurations cannot be read.")};
  }
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) return {{}, fileError(kUnreadable, "The saved VPN configurations cannot be read.")};
  // Checked before reading, so an oversized file is refused without being loaded. A file of
  // exactly maxSize_ bytes is accepted.
  if (size > maxSize_) {
    return {{}, fileError(kMalformed, "The saved VPN configurations file is too large.")};
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in.is_open()) {
    return {{}, fileError(kUnreadable, "The saved VPN configurations cannot be read.")};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return {{}, fileError(kUnreadable, "The saved VPN configurations cannot be read.")};
  }
  if (!nestingWithinLimit(text)) {
    return {{}, fileError(kMalformed, "The saved VPN configurations are nested too deeply.")};
  }
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return {{}, fileError(kMalformed, "The saved VPN configurations are not valid JSON.")};
  }
  if (!document.is_array()) {
    return {{}, fileError(kMalformed, "The saved VPN configurations are not a list.")};
  }
  // One element without a text owner, whoever it belongs to, fails the whole document. ownedBy()
  // depends on this check.
  for (const auto& element : document) {
    auto owner = element.is_object() ? element.find("owner") : element.end();
    if (!element.is_object() || owner == element.end() || !owner->is_string()) {
      return {{}, fileError(kMalformed, "A saved VPN configuration has no owner.")};
    }
  }
  return {std::move(document), {}};
}

ConfigurationFile::Loaded ConfigurationFile::decodeOwned(const nlohmann::json& array,
                                                         const std::string& owner) {
  Loaded loaded;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const json& element = array[i];
    // Other owners' elements are skipped before decoding, so a wrong type in one of them does not
    // fail this owner's load. A wrong type in the owner's own fails it entirely, with no partial
    // list.
    if (!ownedBy(element, owner)) continue;
    SavedConfiguration configuration;
    if (!decode(element, i, configuration)) {
      return {{},
              fileError(kMalformed, "A saved VPN configuration has a member of the wrong type.")};
    }
    loaded.configurations.push_back(std::move(configuration));
  }
  return loaded;
}

// The caller must hold mutex_; locking it again here would deadlock.
ConfigurationFile::Loaded ConfigurationFile::loadLocked(const std::string& owner) const {
  Document document = read();
  if (document.error) return {{}, document.error};
  return decodeOwned(document.array, owner);
}

ConfigurationFile::Loaded ConfigurationFile::load(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  return loadLocked(owner);
}

ConfigurationFile::Found ConfigurationFile::find(const std::string& owner,
                                                 const std::string& identity) const {
  std::lock_guard lock(mutex_);
  Loaded loaded = loadLocked(owner);
  if (loaded.error) return {false, false, loaded.error};
  for (const auto& configuration : loaded.configurations) {
    if (configuration.identity() == identity) return {true, configuration.enabled, std::nullopt};
  }
  return {};
}

std::optional<SystemError> ConfigurationFile::save(const std::string& owner,
                                                   SavedConfiguration& configuration,
                                                   std::vector<std::string>* disabled) {
  std::lock_guard lock(mutex_);
  Document document = read();
  if (document.error) return document.error;
  json& array = document.array;
  // Refuses to save while any element of this owner would fail to load, before anything is
  // changed.
  if (auto invalid = decodeOwned(array, owner).error) return invalid;

  std::optional<std::size_t> index;
  if (configuration.identifier) {
    for (std::size_t i = 0; i < array.size(); ++i) {
      auto id = array[i].find("identifier");
      // The owner must match too, so an equal identifier under another owner is passed over.
      if (id != array[i].end() && id->is_string() && *id == *configuration.identifier &&
          ownedBy(array[i], owner)) {
        index = i;
        break;
      }
    }
  } else if (configuration.position) {
    std::size_t i = *configuration.position;
    // The remembered position counts only if the element there still has this owner and still
    // lacks an identifier. If position 2 was loaded and the array has since shrunk to two
    // elements, 2 < 2 fails and index stays unset.
    if (i < array.size() && ownedBy(array[i], owner)) {
      auto id = array[i].find("identifier");
      if (id == array[i].end() || id->is_null()) index = i;
    }
  }
  // A configuration that was never saved has no element to find and goes on to be appended.
  if (configuration.saved() && !index) {
    return fileError(kStale, "The VPN configuration was changed or removed by another process.");
  }

  // Starting from the stored element keeps members this code does not know; the protocol below is
  // merged the same way.
  json element = index ? array[*index] : json::object();
  std::string identifier = configuration.identifier.value_or(newIdentifier());
  element["owner"] = owner;
  element["identifier"] = identifier;
  element["enabled"] = configuration.enabled;
  element["localizedDescription"] = configuration.localizedDescription
                                        ? json(*configuration.localizedDescription)
                                        : json(nullptr);
  if (configuration.protocol) {
    json protocol = element.contains("protocol") && element["protocol"].is_object()
                        ? element["protocol"]
                        : json::object();
    protocol["serverAddress"] = configuration.protocol->serverAddress
                                    ? json(*configuration.protocol->serverAddress)
                                    : json(nullptr);
    protocol["disconnectOnSleep"] = configuration.protocol->disconnectOnSleep;
    // A value already stored is kept; the member is added as null just where it is missing.
    if (!protocol.contains("providerBundleIdentifier"))
      protocol["providerBundleIdentifier"] = nullptr;
    element["protocol"] = std::move(protocol);
  } else {
    // Without a protocol the stored one is dropped whole, including its unknown members.
    element["protocol"] = nullptr;
  }

  // For a new element this is the slot it will be appended to. With three elements stored it is 3,
  // so the loop below skips none of them.
  std::size_t at = index ? *index : array.size();
  std::vector<std::string> nowDisabled;
  // Enabling one configuration disables those of every owner, not just this one; saving a disabled
  // one leaves the others alone.
  if (configuration.enabled) {
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i == at) continue;
      auto enabled = array[i].find("enabled");
      if (enabled != array[i].end() && enabled->is_boolean() && enabled->get<bool>()) {
        if (auto identity = identityOf(array[i], i)) nowDisabled.push_back(*identity);
      }
      // Also sets false where the member was missing or not a boolean, though such elements are
      // not reported as disabled.
      array[i]["enabled"] = false;
    }
  }
  if (index) {
    array[*index] = std::move(element);
  } else {
    array.push_back(std::move(element));
  }
  // Until here the changes are in memory alone, so a failed write leaves the caller's
  // configuration and `disabled` as they were.
  if (auto error = write(array)) return error;

  configuration.identifier = identifier;
  // From now on the identifier locates the element, even for one that was first found by position.
  configuration.position.reset();
  if (disabled) *disabled = std::move(nowDisabled);
  return std::nullopt;
}

std::optional<SystemError> ConfigurationFile::write(const nlohmann::json& array) const {
  // Invalid UTF-8 in a text is written as the replacement character; the default handler would
  // throw.
  std::string text = array.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::error_code ignored;
  // A failure is ignored here because replacing the file in a missing directory then fails and is
  // reported below.
  std::filesystem::create_directories(path_.parent_path(), ignored);
  // The file being replaced keeps its mode and owner; a new file gets 0644 less the umask.
  std::string failure = replaceFileAtomically(path_, text, 0644);
  if (failure.empty()) return std::nullopt;
  return fileError(kWriteFailed,
                   "The saved VPN configurations cannot be written (" + failure + ").");
}

}  // namespace tvx::sim
