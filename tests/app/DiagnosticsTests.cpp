/*
 * Checks the diagnostic output: log categories, the window guard's report and French status text,
 * the timing trace, the display change counter and the remembered menu bar height. Log tests hang
 * a capturing sink on a logger and compare whole lines or their beginnings, and trace tests mostly
 * drive a clock by hand. Loggers, counter hooks and the shared counter outlive a single test, so
 * tests that change them set the level back to info, clear the hooks and reset the count before
 * they end.
 */
#include "app/Diagnostics.hpp"
#include "app/PerfTrace.hpp"
#include "app/ReconfigCounter.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tandemvue {
namespace {

// Collects what a logger writes, as bare messages, for the life of the fixture.
class LogCapture {
public:
    // The buffer keeps the last 100 lines, so a test that logs more would lose its oldest ones.
    // The logger is held by reference and must outlive the capture.
    explicit LogCapture(spdlog::logger& logger)
        : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
        // Each line is the level, a space and the message, as in "info ligne compte". The empty
        // last argument leaves out the line ending, so lines compare equal to plain strings.
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%l %v", spdlog::pattern_time_type::local, ""));
        logger_.sinks().push_back(sink_);
    }
    // Removes the last sink, whichever it is. Captures on one logger must therefore end in the
    // reverse order of their creation, with no other sink added in between.
    ~LogCapture() { logger_.sinks().pop_back(); }
    std::vector<std::string> lines() { return sink_->last_formatted(); }

private:
    spdlog::logger& logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(DiagLogTest, CategoriesAreDistinctLoggersMadeOnce) {
    EXPECT_EQ(DiagLog::windows().name(), "Windows");
    EXPECT_EQ(DiagLog::input().name(), "Input");
    EXPECT_EQ(DiagLog::display().name(), "Display");
    EXPECT_EQ(DiagLog::session().name(), "Session");
    EXPECT_EQ(DiagLog::reconfig().name(), "Reconfig");
    // Compares addresses, not names: looking a category up by its name must give the very object
    // the accessor returns.
    EXPECT_EQ(&DiagLog::category("Session"), &DiagLog::session());

    // Made concurrently from many threads, a category is still one logger.
    std::vector<spdlog::logger*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own element of a vector that is already full size, so no
        // lock is needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { seen[i] = &DiagLog::category("HEVCEncoder"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* logger : seen) {
        EXPECT_EQ(logger, seen[0]);
    }
}

// Counts how often it is formatted.
struct Counted {
    // A pointer, so that copies made on the way to the formatter still add to the test's one
    // count, even from a const format().
    int* formats;
};

} // namespace
} // namespace tandemvue

// A specialization of fmt's template cannot be declared inside tandemvue, which is why the
// namespaces close above and open again below. It must also come before the first log call that
// formats a Counted.
template <> struct fmt::formatter<tandemvue::Counted> : fmt::formatter<std::string_view> {
    auto format(const tandemvue::Counted& c, format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<std::string_view>::format("compte", ctx);
    }
};

namespace tandemvue {
namespace {

TEST(DiagLogTest, InfoAndErrorReachTheSinksAndDisabledLinesAreNeverFormatted) {
    auto& logger = DiagLog::category("TestCategory");
    LogCapture capture(logger);
    int formats = 0;
    logger.info("ligne {}", Counted{&formats});
    logger.error("echec {}", 3);
    // From here an info line is below the threshold and must be dropped before its arguments are
    // formatted. The count therefore stays at the 1 left by the first call.
    logger.set_level(spdlog::level::err);
    logger.info("ligne {}", Counted{&formats});
    logger.set_level(spdlog::level::info);
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"info ligne compte", "error echec 3"}));
}

TEST(GuardReportTest, LogLineListsEveryField) {
    EXPECT_EQ((GuardReport{true, 12, 3, 2, 1, 0, 1, 3}.logLine()),
              "trusted=yes snapshot=12 planned=3 applied=2 pass=1 fullscreen=0 offscreen=1 "
              "changed=3");
    // The last three numbers are left out here and must print as 0.
    EXPECT_EQ((GuardReport{false, 0, 0, 0, 0}.logLine()),
              "trusted=no snapshot=0 planned=0 applied=0 pass=0 fullscreen=0 offscreen=0 "
              "changed=0");
}

TEST(GuardStatusTextTest, FirstMatchingRuleGivesTheText) {
    // Its counts are not zero, so the case below shows that the missing trust decides before any
    // count is looked at.
    const GuardReport untrusted{false, 5, 1, 1, 1};
    // The cases fix the order of the rules: permission missing now, no report yet, report made
    // without trust, no pass made, then the last restoration. A report with 3 planned but pass 0
    // still reads as merely followed. French uses the singular for 0 and 1, hence "0 remise" and
    // "1 remise" but "2 remises".
    const struct {
        bool granted;
        std::optional<GuardReport> last;
        std::string expected;
    } cases[] = {
        {false, GuardReport{true, 12, 3, 2, 1}, "Fenêtres : non protégées (Accessibilité requise)"},
        {false, std::nullopt, "Fenêtres : non protégées (Accessibilité requise)"},
        {true, std::nullopt, "Fenêtres : surveillance activée (aucun changement d'écran encore)"},
        {true, untrusted,
         "Fenêtres : non protégées au dernier changement d'écran (Accessibilité refusée à ce "
         "moment)"},
        {true, GuardReport{true, 7, 0, 0, 0}, "Fenêtres : 7 suivies"},
        {true, GuardReport{true, 4, 3, 0, 0, 2},
         "Fenêtres : 4 suivies (2 en plein écran non couvertes)"},
        {true, GuardReport{true, 12, 3, 2, 1},
         "Fenêtres : protégées · dernière restauration : 2 remises sur 3 (cliché de 12)"},
        {true, GuardReport{true, 5, 0, 0, 2, 1},
         "Fenêtres : protégées · dernière restauration : aucune fenêtre à remettre (cliché de 5) "
         "(1 en plein écran non couvertes)"},
        {true, GuardReport{true, 3, 2, 0, 1},
         "Fenêtres : protégées · dernière restauration : 0 remise sur 2 (cliché de 3)"},
        {true, GuardReport{true, 3, 2, 1, 1},
         "Fenêtres : protégées · dernière restauration : 1 remise sur 2 (cliché de 3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuardStatusText::line(c.granted, c.last), c.expected);
    }
}

// A clock the test sets, and the lines the trace produced.
struct TraceFixture {
    double clock = 0;
    std::vector<std::string> lines;
    // Both callbacks capture this, so a fixture must stay where it was built. The trace is
    // declared last and is thus made after the clock and the lines it refers to.
    PerfTrace trace{[this] { return clock; }, [this](const std::string& l) { lines.push_back(l); }};
};

TEST(PerfTraceTest, LinesShowTimeSinceStartAndSincePreviousLine) {
    TraceFixture f;
    f.clock = 10.000;
    f.trace.start("extend");
    f.clock = 10.100;
    f.trace.mark("pipeline.start");
    f.clock = 10.2504;
    f.trace.mark("config.sent");
    f.clock = 10.2505; // halves round away from zero
    f.trace.mark("capture.running");
    // The clock is in seconds and the lines in milliseconds. Each difference is rounded on its
    // own: 250.4 gives 250 and 250.5 gives 251, yet the step between them is 0.1 and gives 0. The
    // steps shown therefore need not add up to the total.
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "extend: start",
                           "extend: pipeline.start +100 ms (+100 ms)",
                           "extend: config.sent +250 ms (+150 ms)",
                           "extend: capture.running +251 ms (+0 ms)",
                       }));
}

TEST(PerfTraceTest, NothingBeforeStartAndStillClockDoesNotMove) {
    TraceFixture f;
    f.clock = 5;
    f.trace.mark("early");
    EXPECT_TRUE(f.lines.empty());
    f.trace.start("mirror");
    // The clock has stood at 5 since the start, so both differences are 0; the dropped early mark
    // leaves no trace in them.
    f.trace.mark("display.online");
    EXPECT_EQ(f.lines.back(), "mirror: display.online +0 ms (+0 ms)");
}

TEST(PerfTraceTest, MarkOnceIsPerRunAndSuppressedBeforeTheFirstStart) {
    TraceFixture f;
    f.trace.markOnce("first.hevc.sent"); // no run yet, but remembered
    f.trace.start("extend");
    f.trace.markOnce("first.frame.captured");
    f.trace.markOnce("first.frame.captured");
    // The start line and one captured frame; the repeated markOnce adds nothing.
    EXPECT_EQ(f.lines.size(), 2u);
    f.trace.markOnce("first.hevc.sent"); // start emptied the memory
    EXPECT_EQ(f.lines.size(), 3u);
    f.clock = 1;
    f.trace.start("extend");
    f.trace.markOnce("first.frame.captured");
    EXPECT_EQ(f.lines.back(), "extend: first.frame.captured +0 ms (+0 ms)");
    // Two starts and three marks. The second start allows first.frame.captured again and also
    // moves the origin to 1, which is why that line shows 0 ms.
    EXPECT_EQ(f.lines.size(), 5u);

    // A step remembered before any start is suppressed until the first start.
    TraceFixture g;
    g.trace.markOnce("x");
    g.trace.start("extend");
    g.trace.markOnce("x");
    EXPECT_EQ(g.lines, (std::vector<std::string>{"extend: start", "extend: x +0 ms (+0 ms)"}));
}

// The sink calls mark while start is still running. A trace that held a plain mutex around the
// sink call would hang here.
TEST(PerfTraceTest, SinkMayCallBackIntoTheTrace) {
    double clock = 0;
    PerfTrace* self = nullptr;
    std::vector<std::string> lines;
    PerfTrace trace([&] { return clock; },
                    [&](const std::string& line) {
                        lines.push_back(line);
                        // Reacts to the start line only; answering its own mark as well would
                        // recurse without end.
                        if (line == "extend: start") {
                            self->mark("from.sink");
                        }
                    });
    // Must be set before start, since the sink uses the pointer during that call.
    self = &trace;
    trace.start("extend");
    EXPECT_EQ(lines.size(), 2u);
}

TEST(PerfTraceTest, OsSinkWritesThePerfCategory) {
    LogCapture capture(DiagLog::category("Perf"));
    PerfTrace::osSink("extend: start");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"info extend: start"});
}

TEST(ReconfigCounterTest, NamesFollowTheTableAndIgnoreUnknownBits) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(ReconfigCounter::names(0x1), Names{"begin"});
    EXPECT_EQ(ReconfigCounter::names(0x2 | 0x8 | 0x10), (Names{"moved", "setMode", "add"}));
    // Names come out in the order of the table, not of the expression: 0x4 is setMain and 0x1000
    // is desktopShape. The bits 0x40 and 0x80000000 have no name and are left out.
    EXPECT_EQ(ReconfigCounter::names(0x1000 | 0x40 | 0x4 | 0x80000000),
              (Names{"setMain", "desktopShape"}));
    EXPECT_EQ(ReconfigCounter::names(0x40), Names{});
    // 0x1F3F has six low bits and five high ones set, and each of the 11 has a name.
    EXPECT_EQ(ReconfigCounter::names(0x1F3F).size(), 11u);

    EXPECT_EQ(ReconfigCounter::eventLine(3, 0x1, 12), "evenement display=3 flags=begin +12 ms");
    // 0x1A is 0x10 + 0x8 + 0x2, the same three flags as above.
    EXPECT_EQ(ReconfigCounter::eventLine(5, 0x1A, 840),
              "evenement display=5 flags=moved,setMode,add +840 ms");
    EXPECT_EQ(ReconfigCounter::eventLine(2, 0, 0), "evenement display=2 flags=- +0 ms");
}

TEST(ReconfigCounterTest, SummaryCountsEventsAndFlagsSortedByName) {
    ReconfigCounter counter;
    EXPECT_EQ(counter.summary(), "reconfigurations d'ecran : 0 evenement(s) ");
    counter.record(0x1);
    counter.record(0x8 | 0x10);
    counter.record(0x1);
    counter.record(0x8);
    counter.record(0x40);
    // All five records count as events, the unnamed 0x40 included. A record with two flags adds to
    // both names, so setMode reaches 2 from 0x8 | 0x10 and 0x8, while add stays at 1.
    EXPECT_EQ(counter.summary(),
              "reconfigurations d'ecran : 5 evenement(s) add=1 begin=2 setMode=2");
    counter.reset();
    EXPECT_EQ(counter.summary(), "reconfigurations d'ecran : 0 evenement(s) ");
    EXPECT_GE(counter.millisSinceReset(), 0);
}

TEST(ReconfigCounterTest, CallbackRecordsLogsAndCallsTheHooksInOrder) {
    std::vector<std::string> calls;
    // The hooks refer to a local vector, so they have to be cleared before this test returns.
    ReconfigCounter::onAnyEvent = [&](platform::DisplayChangeFlags f) {
        calls.push_back("any " + std::to_string(f));
    };
    ReconfigCounter::onEvent = [&](platform::DisplayChangeFlags f) {
        calls.push_back("event " + std::to_string(f));
    };
    ReconfigCounter::shared().reset();
    LogCapture capture(DiagLog::reconfig());

    ReconfigCounter::handleEvent(3, 0x1);
    ReconfigCounter::handleEvent(5, 0x2 | 0x8 | 0x10);
    ReconfigCounter::handleEvent(2, 0x40);
    ReconfigCounter::handleEvent(2, 0x1 | 0x20); // "begin" with more still holds back onEvent

    // onAnyEvent sees all four events, and onEvent only those without the begin bit. 26 is 0x2 +
    // 0x8 + 0x10, and 33 is 0x1 + 0x20.
    EXPECT_EQ(calls, (std::vector<std::string>{"any 1", "any 26", "event 26", "any 64", "event 64",
                                               "any 33"}));
    EXPECT_EQ(ReconfigCounter::shared().summary(),
              "reconfigurations d'ecran : 4 evenement(s) add=1 begin=2 moved=1 remove=1 setMode=1");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Only the beginning is compared, because the elapsed milliseconds differ from run to run.
    EXPECT_TRUE(lines[0].starts_with("info evenement display=3 flags=begin +")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("info evenement display=5 flags=moved,setMode,add +"));
    EXPECT_TRUE(lines[2].starts_with("info evenement display=2 flags=- +"));

    // With info disabled the event is still counted and forwarded, but no line is made.
    DiagLog::reconfig().set_level(spdlog::level::err);
    ReconfigCounter::handleEvent(9, 0x8);
    DiagLog::reconfig().set_level(spdlog::level::info);
    EXPECT_EQ(capture.lines().size(), 4u);
    // The six calls from before plus one of each hook, as 0x8 has no begin bit.
    EXPECT_EQ(calls.size(), 8u);

    ReconfigCounter::onAnyEvent = nullptr;
    ReconfigCounter::onEvent = nullptr;
    ReconfigCounter::shared().reset();
}

// The display services call from their own thread while the controller may set the hooks.
TEST(ReconfigCounterTest, HooksMayBeSetWhileEventsArriveOnAnotherThread) {
    // Keeps the flood of events from the other thread out of the log.
    DiagLog::reconfig().set_level(spdlog::level::err);
    std::atomic<int> calls = 0;
    std::atomic<bool> done = false;
    std::thread events([&] {
        while (!done) {
            ReconfigCounter::handleEvent(4, 0x2);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ReconfigCounter::onAnyEvent = [&calls](platform::DisplayChangeFlags) { ++calls; };
        ReconfigCounter::onEvent = [&calls, i](platform::DisplayChangeFlags f) {
            // The flags are 2 here, so a hook set on an odd turn adds 2 and one set on an even
            // turn adds 0.
            calls += int(f) * (i % 2);
        };
        // Clearing one hook on each turn lets events meet it both set and empty.
        ReconfigCounter::onAnyEvent = nullptr;
    }
    ReconfigCounter::onAnyEvent = [&calls](platform::DisplayChangeFlags) { ++calls; };
    const int before = calls;
    // Waits until a hook has counted again, so the test cannot pass without an event arriving
    // after the last assignment. The onEvent hook left from turn 1999 counts too, adding 2 per
    // event.
    while (calls == before) {
        std::this_thread::yield();
    }
    done = true;
    // The thread must have stopped before the hooks are cleared and the local counter they refer
    // to goes away.
    events.join();
    ReconfigCounter::onAnyEvent = nullptr;
    ReconfigCounter::onEvent = nullptr;
    DiagLog::reconfig().set_level(spdlog::level::info);
    ReconfigCounter::shared().reset();
}

TEST(ReconfigCounterTest, RegistrationInstallsOneCallbackForTheProcess) {
    std::vector<ReconfigCounter::Callback> installed;
    auto install = [&](ReconfigCounter::Callback cb) { installed.push_back(std::move(cb)); };
    ReconfigCounter::registerCallback(install);
    ReconfigCounter::registerCallback(install);
    // Two registrations must reach the installer once. This is an ASSERT because the next step
    // uses the first element.
    ASSERT_EQ(installed.size(), 1u);

    // The installed callback is the counter's own.
    ReconfigCounter::shared().reset();
    installed[0](1, 0x10);
    EXPECT_EQ(ReconfigCounter::shared().summary(),
              "reconfigurations d'ecran : 1 evenement(s) add=1");
    ReconfigCounter::shared().reset();
}

TEST(MenuBarMemoryTest, HeightsOfZeroAndMoreAreRemembered) {
    auto defaults = UserDefaults::inMemory();
    MenuBarMemory memory(defaults);
    EXPECT_EQ(memory.cached(), std::nullopt);
    memory.remember(37.5);
    EXPECT_EQ(memory.cached(), 37.5);
    for (double bad : {-3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        memory.remember(bad);
        // Negative, NaN and infinite heights must leave the earlier value in place, not erase it.
        EXPECT_EQ(memory.cached(), 37.5);
    }
    EXPECT_EQ(defaults->doubleValue("app.tandemvue.measuredMenuBarPoints"), 37.5);
    // A desktop without a menu bar: 0 is measured, kept, and read back as a value.
    memory.remember(0);
    // A new object on the same defaults reads the value back, which shows that it is kept in the
    // store and not just in the first object.
    EXPECT_EQ(MenuBarMemory(defaults).cached(), 0.0);

    // A negative value someone else stored reads as none.
    defaults->set("app.tandemvue.measuredMenuBarPoints", -4.0);
    EXPECT_EQ(MenuBarMemory(defaults).cached(), std::nullopt);
}

TEST(MenuBarGuessTest, FirstAcceptableValueElse24) {
    const double inf = std::numeric_limits<double>::infinity();
    // A height is acceptable when it is 0 or from 1 to 100, both ends included. The remembered one
    // is tried first, then the main screen's, then 24 is used. So 150 gives way to 37, while
    // 100.01 with 0.99 fails twice and gives 24.
    const struct {
        std::optional<double> cached;
        std::optional<double> mainScreen;
        double expected;
    } cases[] = {
        {150, 37, 37},
        {0.5, std::nullopt, 24},
        {1, 37, 1},
        {std::nullopt, 100, 100},
        {inf, 30, 30},
        {37.5, 24, 37.5},
        {std::nan(""), std::nan(""), 24},
        {100.01, 0.99, 24},
        // No menu bar on this desktop: remembered, or measured on the main screen.
        {0, 37, 0},
        {std::nullopt, 0, 0},
        {-1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuBarGuess::initial(c.cached, c.mainScreen), c.expected);
    }
}

} // namespace
} // namespace tandemvue
