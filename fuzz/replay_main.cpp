// Stand-in for libFuzzer's driver where clang's libFuzzer runtime is missing: runs the fuzz target over the
// given files and directories, and over deterministic mutations of each, so the target still gets exercised.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void runOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Edits that tend to matter to a multipart parser: bytes of line ends and delimiters, cuts and repeats.
std::string mutate(std::string s, std::uint64_t& rng) {
  auto next = [&rng]() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  constexpr std::string_view kInteresting = "\r\n- \t\";=\\:";
  const int edits = 1 + static_cast<int>(next() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : next() % s.size();
    switch (next() % 6) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(next());
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[next() % kInteresting.size()]);
        break;
      case 2:
        if (!s.empty()) s.erase(at, 1 + next() % 8);
        break;
      case 3:
        s.resize(at);
        break;
      case 4: {
        const std::size_t len = std::min<std::size_t>(s.size() - at, 1 + next() % 32);
        s.insert(at, s.substr(at, len));
        break;
      }
      default: {
        const std::size_t from = s.empty() ? 0 : next() % s.size();
        const std::size_t len = std::min<std::size_t>(s.size() - from, 1 + next() % 32);
        s.insert(at, s.substr(from, len));
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 200;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(arg);
    }
  }
  std::sort(files.begin(), files.end());

  long runs = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::ifstream in(files[f], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", files[f].c_str());
      return 1;
    }
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runOne(seed);
    ++runs;
    std::uint64_t rng = 0x2545f4914f6cdd1dULL + f;
    for (long m = 0; m < mutations; ++m, ++runs) runOne(mutate(seed, rng));
  }
  std::printf("replayed %zu seed inputs, %ld runs in all\n", files.size(), runs);
  return files.empty() ? 1 : 0;
}
