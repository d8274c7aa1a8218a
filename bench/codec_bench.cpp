// The message codec against msgpack on the same data: a typical channel call (a map of seven
// short texts) and a 64 KiB text, encoded and decoded. Each benchmark reports the two times per
// operation and their ratio (codec over msgpack).
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <chrono>
#include <map>
#include <msgpack.hpp>
#include <string>

#include "channel/message_codec.h"
#include "channel/method_codec.h"

namespace {

const std::map<std::string, std::string> kHive = {
    {"ip", "203.0.113.7"},        {"port", "443"},
    {"hive", "eu-west-3"},        {"dnsProtocol", "tls"},
    {"uploadSpeedLimit", "6400"}, {"downloadSpeedLimit", "0"},
    {"ipv6Enable", "off"},
};

tvx::MethodCall hiveCall() {
  tvx::ValueMap map;
  for (const auto& [key, value] : kHive) map.set(tvx::Value(key), tvx::Value(value));
  return {"set_hive", tvx::Value(std::move(map))};
}

const std::string& bigText() {
  static const std::string text(64 * 1024, 'q');
  return text;
}

// The codec and msgpack timed in alternating batches inside one benchmark, so that the load of a
// shared machine falls on both alike; the counter "ratio" is codec time over msgpack time (the
// goal: 1 or less).
template <typename Codec, typename Msgpack>
void paired(benchmark::State& state, Codec codec, Msgpack msgpack) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  Clock::duration codecTime{};
  Clock::duration msgpackTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) codec();
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) msgpack();
    auto end = Clock::now();
    codecTime += middle - start;
    msgpackTime += end - middle;
  }
  double runs = static_cast<double>(state.iterations()) * kBatch;
  state.counters["codec_ns"] = std::chrono::duration<double, std::nano>(codecTime).count() / runs;
  state.counters["msgpack_ns"] =
      std::chrono::duration<double, std::nano>(msgpackTime).count() / runs;
  state.counters["ratio"] = std::chrono::duration<double>(codecTime).count() /
                            std::chrono::duration<double>(msgpackTime).count();
}

msgpack::sbuffer packedHive() {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack(std::string("set_hive"));
  packer.pack(kHive);
  return buffer;
}

void EncodeCall(benchmark::State& state) {
  auto call = hiveCall();
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MethodCodec::encodeCall(call)); },
      [] { benchmark::DoNotOptimize(packedHive()); });
}

void DecodeCall(benchmark::State& state) {
  auto bytes = tvx::MethodCodec::encodeCall(hiveCall());
  auto buffer = packedHive();
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MethodCodec::decodeCall(bytes)); },
      [&] {
        std::size_t offset = 0;
        auto name = msgpack::unpack(buffer.data(), buffer.size(), offset);
        auto args = msgpack::unpack(buffer.data(), buffer.size(), offset);
        auto method = name.get().as<std::string>();
        auto map = args.get().as<std::map<std::string, std::string>>();
        benchmark::DoNotOptimize(method);
        benchmark::DoNotOptimize(map);
      });
}

void EncodeText64K(benchmark::State& state) {
  tvx::Value text(bigText());
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MessageCodec::encode(text)); },
      [] {
        msgpack::sbuffer buffer;
        msgpack::pack(buffer, bigText());
        benchmark::DoNotOptimize(buffer.data());
      });
}

void DecodeText64K(benchmark::State& state) {
  auto bytes = tvx::MessageCodec::encode(tvx::Value(bigText()));
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, bigText());
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MessageCodec::decode(bytes)); },
      [&] {
        auto handle = msgpack::unpack(buffer.data(), buffer.size());
        auto text = handle.get().as<std::string>();
        benchmark::DoNotOptimize(text);
      });
}

BENCHMARK(EncodeCall);
BENCHMARK(DecodeCall);
BENCHMARK(EncodeText64K);
BENCHMARK(DecodeText64K);

}  // namespace

BENCHMARK_MAIN();
