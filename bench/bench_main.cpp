// The benchmarks run under one QApplication (the intensity bar needs widgets); without a display
// it draws offscreen.
#include "benchoptions.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Our own options go before Google Benchmark sees the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr const char *kReplay = "--replay_seconds=";
        if (std::strncmp(argv[i], kReplay, std::strlen(kReplay)) == 0)
            benchoptions::replaySeconds = std::atof(argv[i] + std::strlen(kReplay));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
