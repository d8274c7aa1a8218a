// The message codec against msgpack on the same data: a typical channel call (a map of seven
// short texts) and a 64 KiB text, encoded and decoded.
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

void CodecEncodeCall(benchmark::State& state) {
  auto call = hiveCall();
  for (auto _ : state) benchmark::DoNotOptimize(tvx::MethodCodec::encodeCall(call));
}

void CodecDecodeCall(benchmark::State& state) {
  auto bytes = tvx::MethodCodec::encodeCall(hiveCall());
  for (auto _ : state) benchmark::DoNotOptimize(tvx::MethodCodec::decodeCall(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void MsgpackEncodeCall(benchmark::State& state) {
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack(std::string("set_hive"));
    packer.pack(kHive);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void MsgpackDecodeCall(benchmark::State& state) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack(std::string("set_hive"));
  packer.pack(kHive);
  for (auto _ : state) {
    // Decode into owned values, as the channel codec does.
    std::size_t offset = 0;
    auto name = msgpack::unpack(buffer.data(), buffer.size(), offset);
    auto args = msgpack::unpack(buffer.data(), buffer.size(), offset);
    auto method = name.get().as<std::string>();
    auto map = args.get().as<std::map<std::string, std::string>>();
    benchmark::DoNotOptimize(method);
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

void CodecEncodeText64K(benchmark::State& state) {
  tvx::Value text(bigText());
  for (auto _ : state) benchmark::DoNotOptimize(tvx::MessageCodec::encode(text));
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}

void CodecDecodeText64K(benchmark::State& state) {
  auto bytes = tvx::MessageCodec::encode(tvx::Value(bigText()));
  for (auto _ : state) benchmark::DoNotOptimize(tvx::MessageCodec::decode(bytes));
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}

void MsgpackEncodeText64K(benchmark::State& state) {
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, bigText());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}

void MsgpackDecodeText64K(benchmark::State& state) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, bigText());
  for (auto _ : state) {
    auto handle = msgpack::unpack(buffer.data(), buffer.size());
    auto text = handle.get().as<std::string>();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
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

void PairedEncodeCall(benchmark::State& state) {
  auto call = hiveCall();
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MethodCodec::encodeCall(call)); },
      [] { benchmark::DoNotOptimize(packedHive()); });
}

void PairedDecodeCall(benchmark::State& state) {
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

void PairedEncodeText64K(benchmark::State& state) {
  tvx::Value text(bigText());
  paired(
      state, [&] { benchmark::DoNotOptimize(tvx::MessageCodec::encode(text)); },
      [] {
        msgpack::sbuffer buffer;
        msgpack::pack(buffer, bigText());
        benchmark::DoNotOptimize(buffer.data());
      });
}

void PairedDecodeText64K(benchmark::State& state) {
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

BENCHMARK(PairedEncodeCall);
BENCHMARK(PairedDecodeCall);
BENCHMARK(PairedEncodeText64K);
BENCHMARK(PairedDecodeText64K);

BENCHMARK(CodecEncodeCall);
BENCHMARK(MsgpackEncodeCall);
BENCHMARK(CodecDecodeCall);
BENCHMARK(MsgpackDecodeCall);
BENCHMARK(CodecEncodeText64K);
BENCHMARK(MsgpackEncodeText64K);
BENCHMARK(CodecDecodeText64K);
BENCHMARK(MsgpackDecodeText64K);

}  // namespace

BENCHMARK_MAIN();
