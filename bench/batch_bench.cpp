// Files per second of a batch of one-second stereo files through the gain test plug-in: the engine's
// batch with 2 workers and with 1, against a shell loop of single-file `zuvst process` runs, in one run.
// Then a chain of three plug-ins over the first --chain-files files: one `zuvst process A -o DIR --then B
// --then C` against three passes through temporary files (three batch runs, folder to folder; and a shell
// loop of three single-file runs per file), side by side, the outputs compared.
//   batch_bench [--files N] [--loop-files N] [--chain-files N] [--block N]
// The shell loop runs over the first --loop-files files (default 100; 0 skips it): its rate per file
// does not depend on the count. The chain is MVerb, ZamEQ2 (one instance per channel) and ZamAutoSat when
// installed, else the gain test plug-in three times.
#include <sndfile.h>
#include <unistd.h>
#include <zuvst/engine.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zuvst::engine;

namespace {

// Times one RunBatch call on the steady clock and returns its wall seconds whatever the outcome,
// storing how many files came out Ok in *ok. The batch-wide error and the first file whose outcome
// is not Ok go to stderr, and the scan stops at that first one. The seconds include this
// reporting.
double Run(const BatchOptions& o, int64_t* ok)
{
    const auto t0 = std::chrono::steady_clock::now();
    const BatchResult r = RunBatch(o);
    *ok = r.ok;
    if (!r.error.empty()) std::fprintf(stderr, "batch: %s\n", r.error.c_str());
    for (const FileResult& f : r.files)
        if (f.outcome != Outcome::Ok) {
            std::fprintf(stderr, "first failure: %s: %s\n", f.input.c_str(), f.reason.c_str());
            break;
        }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Flags are read in pairs: an unknown flag is skipped together with the word after it, and a
    // flag with no value after it is ignored. std::atoi turns a value that is not a number into 0.
    int files = 1000, loopFiles = 100, chainFiles = 100, block = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--loop-files")) loopFiles = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--chain-files")) chainFiles = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--block")) block = std::atoi(argv[i + 1]);
    }
    // The shell loop and the chain take the first N of the inputs, so neither count may exceed the
    // files made; inputs[i] is indexed up to chainFiles - 1 below.
    loopFiles = std::min(loopFiles, files);
    chainFiles = std::min(chainFiles, files);
    // mkdtemp replaces the XXXXXX in place and creates the directory, so the template must be a
    // writable array, not a string literal.
    char t[] = "/tmp/zuvst-batch-bench-XXXXXX";
    const fs::path dir = mkdtemp(t);
    fs::create_directories(dir / "in");
    std::vector<std::string> inputs;
    std::vector<float> samples(2 * 48000);
    // Each file is one second at 48 kHz. The left channel's frequency cycles through seven values
    // with i % 7, and the right channel is the same in every file. For example, at i = 8 and f =
    // 100 the left sample is 0.5 * sin(0.01 * 100 * 2) = 0.5 * sin(2).
    for (int i = 0; i < files; ++i) {
        for (int f = 0; f < 48000; ++f) {
            samples[size_t(2 * f)] = float(0.5 * std::sin(0.01 * f * (1 + i % 7)));
            samples[size_t(2 * f + 1)] = float(0.25 * std::sin(0.02 * f));
        }
        SF_INFO info {};
        info.channels = 2;
        info.samplerate = 48000;
        // libsndfile converts the float samples to 16-bit PCM as it writes them.
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        inputs.push_back((dir / "in" / (std::to_string(i) + ".wav")).string());
        SNDFILE* f = sf_open(inputs.back().c_str(), SFM_WRITE, &info);
        sf_writef_float(f, samples.data(), 48000);
        sf_close(f);
    }

    BatchOptions o;
    o.render.plugin = std::string(ZT_PLUGIN_DIR) + "/zt_plugin.so";
    o.inputs = inputs;
    // No retries, so a failing file is counted once and its time is not repeated.
    o.retries = 0;
    o.render.block = block;
    const char* label[] = {"--jobs 2", "--jobs 1"};
    double seconds[2];
    int64_t ok[2];
    // k = 0 runs with 2 workers and k = 1 with 1. Each run writes to its own output folder, so the
    // second run never meets the first run's outputs.
    for (int k = 0; k < 2; ++k) {
        o.jobs = k == 0 ? 2 : 1;
        o.outputDir = (dir / ("out" + std::to_string(k))).string();
        fs::create_directories(o.outputDir);
        seconds[k] = Run(o, &ok[k]);
    }

    double loopSeconds = 0;
    int loopOk = 0;
    // The script stops at the first failing command (`|| exit 1`). So the loop counts either every
    // file or none: loopOk is loopFiles on exit status 0 and 0 otherwise.
    if (loopFiles > 0) {
        fs::create_directories(dir / "loop");
        const std::string script = (dir / "loop.sh").string();
        FILE* s = std::fopen(script.c_str(), "w");
        std::fprintf(s,
                     "for i in $(seq 0 %d); do %s/zuvst process %s %s/in/$i.wav %s/loop/$i.wav --block %d --quiet "
                     ">/dev/null || exit 1; done\n",
                     loopFiles - 1, ZUVST_BIN_DIR, o.render.plugin.c_str(), dir.c_str(), dir.c_str(), block);
        std::fclose(s);
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::system(("sh " + script).c_str());
        loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc == 0)
            loopOk = loopFiles;
        else
            std::fprintf(stderr, "the shell loop failed (%d)\n", rc);
    }

    // The load average comes from a lambda that returns its static buffer. It shows "?" if
    // /proc/loadavg cannot be opened, an empty string if the read fails, and the file's line
    // without its newline otherwise.
    std::printf("batch of %d one-second stereo 48 kHz 16-bit files through the gain test plug-in, blocks of %d "
                "(%ld processors online, load average at the start %s)\n",
                files, block, sysconf(_SC_NPROCESSORS_ONLN), [] {
                    static char text[64] = "?";
                    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(text, sizeof(text), f)) text[0] = 0;
                        std::fclose(f);
                        text[std::strcspn(text, "\n")] = 0;
                    }
                    return text;
                }());
    std::printf("%-34s %8s %10s %10s\n", "run", "files", "seconds", "files/s");
    for (int k = 0; k < 2; ++k)
        std::printf("%-34s %8ld %10.2f %10.1f\n", label[k], long(ok[k]), seconds[k], double(ok[k]) / seconds[k]);
    if (loopFiles > 0)
        std::printf("%-34s %8d %10.2f %10.1f\n", "shell loop of `zuvst process`", loopOk, loopSeconds,
                    double(loopOk) / loopSeconds);
    // The speed-up is the ratio of the two rates. For example, 1000 files in 10 s against 1000
    // files in 17 s gives 100 / 58.8 = 1.70x.
    const double rate2 = double(ok[0]) / seconds[0], rate1 = double(ok[1]) / seconds[1];
    std::printf("jobs 2 / jobs 1: %.2fx (goal 1.7x on 2 cores)\n", rate2 / rate1);
    if (loopFiles > 0 && loopOk > 0)
        std::printf("jobs 2 / shell loop: %.1fx (goal 5x)\n", rate2 / (double(loopOk) / loopSeconds));

    bool chainSame = true;
    if (chainFiles > 0) {
        // If any one of the three plug-ins is missing, all three become the gain test plug-in, so
        // the chain always has three stages.
        std::vector<std::string> chain = {"/usr/lib/vst/MVerb-vst.so", "/usr/lib/vst/ZamEQ2-vst.so",
                                          "/usr/lib/vst/ZamAutoSat-vst.so"};
        for (const std::string& p : chain)
            if (!fs::exists(p)) chain.assign(3, o.render.plugin);
        // Hard links put the first chainFiles inputs in a folder of their own without copying
        // them, so the folder-to-folder runs see only those files.
        fs::create_directories(dir / "few");
        for (int i = 0; i < chainFiles; ++i)
            fs::create_hard_link(inputs[size_t(i)], dir / "few" / (std::to_string(i) + ".wav"));
        const std::string zuvst = std::string(ZUVST_BIN_DIR) + "/zuvst process ";
        const std::string common = " --channels auto --block " + std::to_string(block) + " --quiet >/dev/null";
        // Returns the wall seconds of a shell command, or -1 if the command exits nonzero; the
        // failing command goes to stderr.
        const auto timed = [](const std::string& script) {
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = std::system(script.c_str());
            if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, script.c_str());
            return rc == 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1.0;
        };
        const std::string d = dir.string();
        const double one = timed(zuvst + chain[0] + " " + d + "/few -o " + d + "/chained" + common + " --then " +
                                 chain[1] + " --then " + chain[2]);
        // The three folder-to-folder passes are joined by &&, so a failing pass stops the rest and
        // the time is -1.
        const double passes = timed(zuvst + chain[0] + " " + d + "/few -o " + d + "/pass1" + common + " && " + zuvst +
                                    chain[1] + " " + d + "/pass1 -o " + d + "/pass2" + common + " && " + zuvst +
                                    chain[2] + " " + d + "/pass2 -o " + d + "/pass3" + common);
        fs::create_directories(dir / "looped");
        // Per file, three single-file runs go through t1.wav and t2.wav. These are overwritten for
        // every file, and only the last stage's output is kept, in looped/.
        const double looped = timed("for i in $(seq 0 " + std::to_string(chainFiles - 1) + "); do " + zuvst + chain[0] +
                                    " " + d + "/few/$i.wav " + d + "/t1.wav" + common + " && " + zuvst + chain[1] +
                                    " " + d + "/t1.wav " + d + "/t2.wav" + common + " && " + zuvst + chain[2] + " " +
                                    d + "/t2.wav " + d + "/looped/$i.wav" + common + " || exit 1; done");
        // Compares the three outputs of each file byte for byte and stops at the first file that
        // differs. An empty or missing chained output counts as a difference.
        for (int i = 0; i < chainFiles && chainSame; ++i) {
            const std::string name = std::to_string(i) + ".wav";
            std::ifstream a(dir / "chained" / name, std::ios::binary), b(dir / "pass3" / name, std::ios::binary),
                c(dir / "looped" / name, std::ios::binary);
            const std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {}),
                z((std::istreambuf_iterator<char>(c)), {});
            chainSame = !x.empty() && x == y && x == z;
        }
        std::printf("\nchain of 3 over %d one-second stereo files: %s then %s then %s (--channels auto)\n", chainFiles,
                    fs::path(chain[0]).filename().c_str(), fs::path(chain[1]).filename().c_str(),
                    fs::path(chain[2]).filename().c_str());
        std::printf("%-44s %10s %10s\n", "run", "seconds", "files/s");
        const std::pair<const char*, double> runs[] = {{"one `zuvst process -o DIR --then --then`", one},
                                                       {"three batch passes through temporary files", passes},
                                                       {"per file, three runs through temporary files", looped}};
        for (const auto& [what, secs] : runs) std::printf("%-44s %10.2f %10.1f\n", what, secs, chainFiles / secs);
        std::printf("outputs of the three forms %s\n", chainSame ? "byte for byte the same" : "DIFFER");
        // Each ratio divides the other form's seconds by the one command's seconds. For example, 6
        // s of passes against 3 s of chain gives 2.00x.
        std::printf("chain / three batch passes: %.2fx; chain / per-file runs: %.1fx (goal 2x)\n", passes / one,
                    looped / one);
    }
    // Removes the inputs, every output folder and the loop script.
    fs::remove_all(dir);
    // Exits 0 only when both batch runs processed every file and the chain outputs matched. The
    // shell loop's outcome does not affect the status.
    return ok[0] == files && ok[1] == files && chainSame ? 0 : 1;
}
