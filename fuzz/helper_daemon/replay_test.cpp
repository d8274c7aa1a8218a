// Replays the fuzz corpus of the helper daemon's frame handling as a plain test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Supplied by the fuzz target linked into this test, whose static harness is shared by all the
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(HelperDaemonFuzzCorpusTest, EveryInputIsHandledWithoutFault) {
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TVX_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
    ++inputs;
  }
  // An empty folder runs the loop zero times, so without this count the test would pass having
  // replayed nothing.
  EXPECT_GT(inputs, 0u) << "the corpus is missing";
}
