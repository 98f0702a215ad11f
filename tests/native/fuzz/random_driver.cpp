// Seeded random driver of the fuzz harness: feeds random byte strings (or the
// files named on the command line) to run_input and stops at the first input
// that finds a fault, saving it for replay.
//
//   zelmo_fuzz [--seed S] [--runs N] [--max-len L] [--no-oracles] [--no-interrupts]
//              [--verbose] [--save DIR] [FILE...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace {

using zelmo::fuzz::Report;

// Returns true when the report holds no failure, and main turns a false into exit code 1. An empty
// save_dir means print the faults but write no file, which is how replayed inputs are handled.
bool show(const Report& report, const std::string& name, const std::vector<std::uint8_t>& bytes,
          const std::string& save_dir) {
    if (report.failures.empty()) return true;
    std::printf("FAULT in input %s (%zu bytes):\n", name.c_str(), bytes.size());
    for (const auto& f : report.failures) std::printf("  %s\n", f.c_str());
    if (save_dir.empty()) return false;
    const std::string path = save_dir + "/fault-" + name + ".bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The stream is tested after the write, so a file that could not be opened or written just
    // loses this message. The fault is still printed and false is still returned.
    if (out) std::printf("  saved as %s (replay: zelmo_fuzz %s)\n", path.c_str(), path.c_str());
    return false;
}

}  // namespace

// Exit codes: 0 when every input ran without a fault, 1 at the first fault, 2 for a bad option, a
// missing option value or an unreadable file. Naming any file replaces the random runs, so --seed,
// --runs, --max-len and --save then have no effect.
int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    long runs = 1000;
    std::size_t max_len = 2048;
    std::string save_dir = ".";
    zelmo::fuzz::Options options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value. It captures i by reference and advances
        // it, so the loop does not read the value again as an option or a file name.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zelmo_fuzz: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--seed")
            seed = std::strtoull(value(), nullptr, 10);
        else if (arg == "--runs")
            runs = std::strtol(value(), nullptr, 10);
        else if (arg == "--max-len")
            max_len = std::strtoul(value(), nullptr, 10);
        else if (arg == "--save")
            save_dir = value();
        else if (arg == "--no-oracles")
            options.oracles = false;
        else if (arg == "--no-interrupts")
            options.interrupts = false;
        else if (arg == "--verbose")
            options.verbose = true;
        else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zelmo_fuzz: unknown option %s\n", arg.c_str());
            return 2;
        } else
            files.push_back(arg);
    }

    std::int64_t calls = 0, comparisons = 0, near_ties = 0, literal = 0, dense = 0;
    std::int64_t offsets = 0, scales = 0, identical = 0, logits = 0;
    long done = 0;
    const auto start = std::chrono::steady_clock::now();
    auto tally = [&](const Report& r) {
        calls += r.calls;
        comparisons += r.comparisons;
        near_ties += r.near_ties;
        literal += r.literal;
        dense += r.dense;
        offsets += r.offset_layouts;
        scales += r.scale_layouts;
        identical += r.identical_layouts;
        logits += r.extreme_logit_layouts;
        ++done;
    };
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zelmo_fuzz: cannot read %s\n", file.c_str());
            return 2;
        }
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. Stream buffer iterators take the bytes raw, whitespace included.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const Report r = zelmo::fuzz::run_input(bytes.data(), bytes.size(), options);
        tally(r);
        if (!show(r, "replay", bytes, "")) return 1;  // the input is a file already
    }
    if (files.empty()) {
        // Run i of seed S draws from generator seed S * 1000003 + i, for example 1000008 for seed
        // 1, run 5, whose fault is saved as fault-1-5.bin. Neighbouring seeds share no generator
        // seed until a run index reaches 1000003. The unsigned arithmetic wraps harmlessly for
        // large seeds.
        for (long i = 0; i < runs; ++i) {
            // Each input has its own seed, so that it can be made again alone.
            std::mt19937_64 rng(seed * 1000003ULL + static_cast<std::uint64_t>(i));
            // The + 1 makes max_len itself a possible length and keeps the divisor nonzero for
            // --max-len 0. The length depends on max_len, so making an input again from its seed
            // and index also needs the same --max-len.
            const std::size_t len = rng() % (max_len + 1);
            std::vector<std::uint8_t> bytes(len);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            const Report r = zelmo::fuzz::run_input(bytes.data(), bytes.size(), options);
            tally(r);
            if (!show(r, std::to_string(seed) + "-" + std::to_string(i), bytes, save_dir)) return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reached only if no input made show return false, so the text can state "no fault" outright.
    std::printf(
        "zelmo_fuzz: %ld inputs, %lld calls, %lld comparisons (%lld with the literal search, "
        "%lld with the dense route), %lld near ties, no fault (%.1f s)\n",
        done, static_cast<long long>(calls), static_cast<long long>(comparisons),
        static_cast<long long>(literal), static_cast<long long>(dense),
        static_cast<long long>(near_ties), seconds);
    std::printf(
        "  layouts with offsets %lld, with scales %lld, with identical replicates %lld, with "
        "logits of +-40 or +-800 %lld\n",
        static_cast<long long>(offsets), static_cast<long long>(scales),
        static_cast<long long>(identical), static_cast<long long>(logits));
    return 0;
}
