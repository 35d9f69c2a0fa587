// ParsConfig plus WriteConfig on generated line-map files of the sizes real
// ones have (tens to a few thousand lines): once handing every key back as a
// change (what the Samba program does with its merged map), once with the
// FTP program's 18 changes. "per_line" is the time per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/fileutils.h"

namespace {

std::string BenchDir() {
  static std::string dir = [] {
    std::string tmpl = "/tmp/zeq-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// A file like a real one: mostly distinct keys with values of a few words,
// a comment every 10 lines and a blank line every 25.
std::string MakeFile(long lines) {
  std::string path = BenchDir() + "/f" + std::to_string(lines) + ".conf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  for (long i = 0; i < lines; ++i) {
    if (i % 25 == 0) {
      std::fputs("\n", f);
    } else if (i % 10 == 0) {
      std::fprintf(f, "# section %ld of the generated file\n", i / 10);
    } else {
      std::fprintf(f, "Key%07ld value %ld with  two blanks\n", i, i * 7);
    }
  }
  std::fclose(f);
  return path;
}

void Check(const zeq::Status& st, benchmark::State& state) {
  if (!st) state.SkipWithError(st.error().Text().c_str());
}

void PerLine(benchmark::State& state) {
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every key of the file, each with a new value of the same length.
void BM_MergeEveryKey(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  for (auto _ : state) {
    auto parsed = zeq::ParsConfig(path);
    if (!parsed) {
      state.SkipWithError(parsed.error().Text().c_str());
      break;
    }
    for (auto& [key, value] : parsed->merged) value[0] = value[0] == '1' ? '2' : '1';
    Check(zeq::WriteConfig(path, parsed->merged), state);
  }
  PerLine(state);
  ::unlink(path.c_str());
}

void BM_Merge18Changes(benchmark::State& state) {
  std::string path = MakeFile(state.range(0));
  const zeq::ConfigMap changes = {
      {"Port", "2121"}, {"PassiveModePortRange", "50000-50100"}, {"MaxConnection", "200"},
      {"MaxConnectionPerIP", "8"}, {"SupportUTF8Client", "Yes"}, {"UsingUTF8FileSystem", "Yes"},
      {"CharsetEncoding", "UTF-8"}, {"EmptyPasswdLogin", "Yes"}, {"TimeOut", "900"},
      {"DefaultMode", "SMB"}, {"SecurityPolicy", "both"}, {"EncryptionType", "both"},
      {"AnonymousLogin", "No"}, {"NoLoginList", "0"}, {"LogCommand", "Yes"},
      {"DoWtmpLog", "Yes"}, {"ShareConfPath", "/etc/smbftpd/smbftpd-share.conf"},
      {"Key0000001", "changed"}};
  for (auto _ : state) {
    auto parsed = zeq::ParsConfig(path);
    if (!parsed) {
      state.SkipWithError(parsed.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed->merged.size());
    Check(zeq::WriteConfig(path, changes), state);
  }
  PerLine(state);
  ::unlink(path.c_str());
}

BENCHMARK(BM_MergeEveryKey)->Arg(50)->Arg(500)->Arg(3000)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Merge18Changes)->Arg(50)->Arg(500)->Arg(3000)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::rmdir(BenchDir().c_str());
  return 0;
}
