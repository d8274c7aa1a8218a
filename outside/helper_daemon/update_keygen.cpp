// Makes a development update key pair for builds that name no update key:
//   tvx_update_keygen OUT_DIR
// writes OUT_DIR/update_public_key.h (TVX_UPDATE_PUBLIC_KEY_HEX), OUT_DIR/update_public_key.hex
// and OUT_DIR/update_secret_key.hex (mode 0600), the secret key for tests that sign installers.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// A short write counts as failure. The mode is set again after the write because open applies it
// only to a file it creates, and less the umask.
bool writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::fchmod(fd, mode);
  // close comes first in the condition so that it runs even after a failed write.
  return ::close(fd) == 0 && ok;
}

std::string hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a closing NUL, hence the extra character dropped below: 32 bytes
  // take 65, leaving 64.
  std::string out(size * 2 + 1, '\0');
  ::sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (argc != 2 || ::sodium_init() < 0) {
    std::fprintf(stderr, "usage: tvx_update_keygen OUT_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
  ::crypto_sign_keypair(publicKey.data(), secretKey.data());
  std::string publicHex = hex(publicKey.data(), publicKey.size());
  // The chain stops at the first failure: without the secret key file, neither public file is
  // written. Files already written stay.
  bool ok =
      writeFile(dir + "/update_secret_key.hex", hex(secretKey.data(), secretKey.size()), 0600) &&
      writeFile(dir + "/update_public_key.hex", publicHex, 0644) &&
      writeFile(dir + "/update_public_key.h",
                "#pragma once\n#define TVX_UPDATE_PUBLIC_KEY_HEX \"" + publicHex + "\"\n", 0644);
  ::sodium_memzero(secretKey.data(), secretKey.size());
  if (!ok) {
    std::fprintf(stderr, "tvx_update_keygen: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
