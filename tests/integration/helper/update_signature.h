#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fakes/temp_dir.h"

namespace tvx::testing {

// The update key's secret half, as the build wrote it (hex).
inline std::string secretKeyHex() {
  std::ifstream in(TVX_UPDATE_SECRET_KEY_FILE);
  std::string hex;
  in >> hex;
  return hex;
}

// Writes PATH.sig, the detached signature of the file at `path` made with the update key.
inline void sign(const std::filesystem::path& path) {
  if (sodium_init() < 0) throw std::runtime_error("the signature library does not start");
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> key{};
  std::string hex = secretKeyHex();
  if (sodium_hex2bin(key.data(), key.size(), hex.c_str(), hex.size(), nullptr, nullptr, nullptr) !=
      0) {
    throw std::runtime_error("the update key is malformed");
  }
  std::string contents = TempDir::read(path);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(contents.data()), contents.size(),
                       key.data());
  std::ofstream(path.string() + ".sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), signature.size());
}

}  // namespace tvx::testing
