// Hot reads of file-system nodes: a cached resource value through the node
// (the staleness check on top of the URL's cache), the directory fact, a
// Boolean test, and equality and hash of nodes of one item reached by two
// paths (the identifier comparison) and by one URL (the URL comparison).
#include "filesystem/FSNode.h"

#include "Ostrabase/RZURLResourceKeys.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Fixture {
  std::string dir, file, link;
  kr::Ref<FSNode> node, sameURL, otherPath;
  Fixture() {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    file = dir + "/Item.txt";
    link = dir + "/Hard.txt";
    std::ofstream(file) << "contents";
    if (::link(file.c_str(), link.c_str()) != 0) std::abort();
    // Nodes that never expire, so that every read is a cache read.
    node = FSNode::nodeWithFileSystemRepresentation(file.c_str(), kFSNodeFlagNoCacheExpiry, nullptr);
    sameURL = FSNode::nodeWithFileSystemRepresentation(file.c_str(), kFSNodeFlagNoCacheExpiry, nullptr);
    otherPath = FSNode::nodeWithFileSystemRepresentation(link.c_str(), kFSNodeFlagNoCacheExpiry, nullptr);
    if (!node || !sameURL || !otherPath) std::abort();
  }
  ~Fixture() {
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NodeCachedResourceValue(benchmark::State& state) {
  const FSNode& node = *fixture().node;
  kr::Ref<const kr::Object> value;
  node.getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr);
  for (auto _ : state) {
    bool ok = node.getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(value.get());
  }
}
BENCHMARK(BM_NodeCachedResourceValue);

// The same read on a node whose cache life is checked (it stays fresh).
void BM_NodeCachedResourceValueWithExpiry(benchmark::State& state) {
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(fixture().file.c_str(), 0, nullptr);
  kr::Ref<const kr::Object> value;
  node->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr);
  for (auto _ : state) {
    bool ok = node->getResourceValue(&value, RZURLFileSizeKey, kFSNodeResourceValueAllowIO, nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(value.get());
    if (node->cacheIsStale()) {
      state.PauseTiming();
      node = FSNode::nodeWithFileSystemRepresentation(fixture().file.c_str(), 0, nullptr);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_NodeCachedResourceValueWithExpiry);

void BM_NodeIsDirectoryFact(benchmark::State& state) {
  const FSNode& node = *fixture().node;
  node.isDirectory();
  for (auto _ : state) benchmark::DoNotOptimize(node.isDirectory());
}
BENCHMARK(BM_NodeIsDirectoryFact);

void BM_NodeIsHidden(benchmark::State& state) {
  const FSNode& node = *fixture().node;
  node.isHidden();
  for (auto _ : state) benchmark::DoNotOptimize(node.isHidden());
}
BENCHMARK(BM_NodeIsHidden);

void BM_NodeEqualSameURL(benchmark::State& state) {
  const FSNode& a = *fixture().node;
  const FSNode& b = *fixture().sameURL;
  for (auto _ : state) benchmark::DoNotOptimize(a.equals(b));
}
BENCHMARK(BM_NodeEqualSameURL);

void BM_NodeEqualByIdentifier(benchmark::State& state) {
  const FSNode& a = *fixture().node;
  const FSNode& b = *fixture().otherPath;
  a.equals(b);
  for (auto _ : state) benchmark::DoNotOptimize(a.equals(b));
}
BENCHMARK(BM_NodeEqualByIdentifier);

void BM_NodeHash(benchmark::State& state) {
  const FSNode& node = *fixture().node;
  node.hash();
  for (auto _ : state) benchmark::DoNotOptimize(node.hash());
}
BENCHMARK(BM_NodeHash);

}  // namespace
