#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

// Collects the headline figures of one benchmark program and prints them last, one
// "figure: NAME VALUE UNIT" line each, so that runs can be compared.
class Figures {
public:
    static Figures& shared() {
        static Figures figures;
        return figures;
    }
    void set(const std::string& name, double value, const std::string& unit) {
        values_[name] = {value, unit};
    }
    void print() const {
        for (const auto& [name, entry] : values_) {
            std::printf("figure: %s %.3f %s\n", name.c_str(), entry.first, entry.second.c_str());
        }
    }

private:
    std::map<std::string, std::pair<double, std::string>> values_;
};

// Reads the throughput of finished runs, keyed by benchmark name.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Without colour: its closing escape code would otherwise stand before the first figure line.
    RateReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                rates[run.benchmark_name()] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};
