// Runs a libFuzzer target without libFuzzer, so that every build (the
// sanitizer builds included) exercises it: each file of the corpus folders,
// then a fixed number of random mutations of them (a fixed seed, so a failure
// repeats). A crash, a sanitizer report or a failed check ends the process
// and prints the input that caused it.
//
//   <target>_fuzz [--mutations=N] [--seed=S] CORPUS_DIR_OR_FILE...
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

const Input* g_current = nullptr;

// Writes the input that was running to standard error, so that a failure
// found by a mutation can be turned into a corpus file and a test.
void DumpCurrentInput() {
  if (g_current == nullptr) {
    return;
  }
  char line[64];
  const int n =
      std::snprintf(line, sizeof line, "\nfailing input (%zu bytes, hex):\n", g_current->size());
  (void)!::write(2, line, static_cast<std::size_t>(n));
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t byte : *g_current) {
    const char pair[2] = {kHex[byte >> 4], kHex[byte & 15]};
    (void)!::write(2, pair, 2);
  }
  (void)!::write(2, "\n", 1);
}

extern "C" void OnFatalSignal(int signal) {
  DumpCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void Run(const Input& input) {
  // An exactly sized copy, so that a read past the end is caught by ASan.
  const auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(input.size(), 1));
  std::copy(input.begin(), input.end(), copy.get());
  g_current = &input;
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_current = nullptr;
}

Input Mutate(const std::vector<Input>& corpus, std::mt19937& random) {
  Input out = corpus[random() % corpus.size()];
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = out.empty() ? 0 : random() % (out.size() + 1);
    switch (random() % 7) {
      case 0:  // flip a bit
        if (!out.empty()) {
          out[at % out.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        break;
      case 1:  // a random byte
        if (!out.empty()) {
          out[at % out.size()] = static_cast<std::uint8_t>(random());
        }
        break;
      case 2:  // insert a byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<std::uint8_t>(random()));
        break;
      case 3:  // drop a byte
        if (!out.empty()) {
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at % out.size()));
        }
        break;
      case 4:  // cut the end
        out.resize(at);
        break;
      case 5: {  // splice in a piece of another input
        const Input& other = corpus[random() % corpus.size()];
        if (!other.empty()) {
          const std::size_t from = random() % other.size();
          const std::size_t length = 1 + random() % (other.size() - from);
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + length));
        }
        break;
      }
      default: {  // an interesting byte: limits, quotes, separators, UTF-8 leads
        static constexpr std::uint8_t kBytes[] = {0x00, 0x7f, 0x80, 0xff, '"',  '\\', '{', '}',
                                                  '[',  ']',  ',',  ':',  '0',  '-',  'e', 0xc3,
                                                  0xe2, 0xed, 0xf0, 0xf4, '\n', ' ',  '/', 0xbf};
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                   kBytes[random() % std::size(kBytes)]);
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    std::signal(signal, OnFatalSignal);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_set_death_callback(DumpCurrentInput);
#endif
  long mutations = 0;
  unsigned seed = 1;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--mutations=")) {
      mutations = std::stol(arg.substr(12));
      continue;
    }
    if (arg.starts_with("--seed=")) {
      seed = static_cast<unsigned>(std::stoul(arg.substr(7)));
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
      }
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: %s [--mutations=N] [--seed=S] CORPUS...\n", argv[0]);
    return 2;
  }
  for (const Input& input : corpus) {
    Run(input);
  }
  std::mt19937 random(seed);
  for (long i = 0; i < mutations; ++i) {
    Run(Mutate(corpus, random));
  }
  std::printf("%zu corpus inputs and %ld mutations passed\n", corpus.size(), mutations);
  return 0;
}
