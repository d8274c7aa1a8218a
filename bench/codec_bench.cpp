// The message codec against msgpack on the same data: a typical channel call (a map of seven
// short texts) and a 64 KiB text, encoded and decoded.
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <map>
#include <msgpack.hpp>
#include <string>

#include "channel/message_codec.h"
#include "channel/method_codec.h"

namespace {

const std::map<std::string, std::string> kHive = {
    {"ip", "203.0.113.7"},  {"port", "443"},          {"hive", "eu-west-3"},
    {"dnsProtocol", "tls"}, {"uploadSpeedLimit", "6400"}, {"downloadSpeedLimit", "0"},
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
