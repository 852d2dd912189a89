// SPDX-License-Identifier: GPL-3.0-or-later
// The privileged mode's process contract around the connection run: stop by
// signal or by the end of input, discarded input, run errors, whole event lines.
#include "cmd/quorval-core/vpn_mode.h"

#include <thread>

#include <gtest/gtest.h>

#include "cmd/quorval-core/output.h"
#include "lib/base/json.h"
#include "tests/cmd/quorval-core/core_process.h"
#include "tests/core/profile/fixtures.h"
#include "tests/core/store/temp_dir.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;

std::string InputLine() {
  return R"({"profile":)" + profile::ToJSON(testing::ValidProfile()) + R"(,"seed":")" + std::string(64, 'a') +
         "\"}\n";
}

// Reports, waits for the stop, reports again, then takes a while to tear down.
Status WaitingRun(const Context& stop, const std::string& seed, const StatusReporter& report,
                  const profile::Profile& p) {
  if (seed != std::string(64, 'a') || p != testing::ValidProfile()) return Fail("bad input");
  report("Подключение…", false, "");
  stop.Wait();
  report("Отключение", false, "diag <1>");
  std::this_thread::sleep_for(300ms);
  return Fail("teardown noise");  // ignored after a stop
}

class VpnModeTest : public ::testing::Test {
 protected:
  std::unique_ptr<CoreProcess> Fork(RunFunc run) {
    return std::make_unique<CoreProcess>(
        [run] {
          signal(SIGPIPE, SIG_IGN);
          return ExitStatus(RootVPN(run));
        },
        tmp_.path() + "/stderr-" + std::to_string(++n_));
  }
  testing::TempDir tmp_;
  int n_ = 0;
};

constexpr std::string_view kFirst = R"({"connected":false,"diagnostics":"","text":"Подключение…","type":"vpn"})";
constexpr std::string_view kSecond =
    R"({"connected":false,"diagnostics":"diag \u003c1\u003e","text":"Отключение","type":"vpn"})";

TEST_F(VpnModeTest, SignalStopsAndLaterSignalsAreIgnored) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = Fork(WaitingRun);
    child->Write(InputLine());
    EXPECT_EQ(child->ReadLine().value_or("<none>"), kFirst);
    kill(child->pid(), sig);
    EXPECT_EQ(child->ReadLine().value_or("<none>"), kSecond);
    kill(child->pid(), SIGTERM);  // during the teardown: no effect
    kill(child->pid(), sig);
    EXPECT_EQ(child->ReadRest(), "");
    EXPECT_EQ(child->Wait(), 0) << sig;
    EXPECT_EQ(child->Stderr(), "");
  }
}

TEST_F(VpnModeTest, EndOfInputStops) {
  auto child = Fork(WaitingRun);
  child->Write(InputLine() + "more bytes that are never acted upon\n{\"op\":\"list\"}\npartial");
  EXPECT_EQ(child->ReadLine().value_or("<none>"), kFirst);
  std::this_thread::sleep_for(100ms);
  child->CloseStdin();
  EXPECT_EQ(child->ReadLine().value_or("<none>"), kSecond);
  EXPECT_EQ(child->ReadRest(), "");
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Stderr(), "");
}

TEST_F(VpnModeTest, RunFailureBeforeStop) {
  auto child = Fork([](const Context&, const std::string&, const StatusReporter& report, const profile::Profile&) {
    report("Проверка", false, "");
    return Fail("нет прав администратора");
  });
  child->Write(InputLine());
  EXPECT_EQ(child->ReadRest(), R"({"connected":false,"diagnostics":"","text":"Проверка","type":"vpn"})" "\n"
                               R"({"error":"нет прав администратора","type":"error"})" "\n");
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_EQ(child->Stderr(), "нет прав администратора\n");
}

TEST_F(VpnModeTest, InputIsDecodedWithTheDialect) {
  auto child = Fork([](const Context&, const std::string& seed, const StatusReporter&, const profile::Profile& p) {
    if (seed == "AB" && p.name == "x" && p.mtu == 1300 && p.peers && p.peers->size() == 1) return Fail("decoded");
    return Fail("wrong");
  });
  child->Write(R"({"SEED":"zz","Profile":{"NAME":"x","mtu":1300,"Peers":["tcp://h:1"],"comment":1},"seed":"AB",)"
               R"("other":[{}]})" "\n");
  EXPECT_EQ(child->ReadRest(), R"({"error":"decoded","type":"error"})" "\n");
  EXPECT_EQ(child->Wait(), 1);

  auto typed = Fork(WaitingRun);
  typed->Write(R"({"profile":{"mtu":"1300"},"seed":""})" "\n");
  auto event = typed->ReadLine();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with(R"({"error":"json: )")) << *event;
  EXPECT_EQ(typed->Wait(), 1);
}

TEST_F(VpnModeTest, ReportsFromManyThreadsStayWhole) {
  auto child = Fork([](const Context& stop, const std::string&, const StatusReporter& report, const profile::Profile&) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::string diag(3000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) report("поток " + std::to_string(t), t % 2 == 0, diag);
      });
    }
    for (auto& th : threads) th.join();
    stop.Wait();
    return Ok();
  });
  child->Write(InputLine());
  int lines = 0;
  while (lines < 800) {
    auto line = child->ReadLine();
    ASSERT_TRUE(line);
    auto v = json::Parse(*line);
    ASSERT_TRUE(v) << line->substr(0, 100);
    ASSERT_EQ(v->members.size(), 4u);
    EXPECT_EQ(v->members[1].first, "diagnostics");
    EXPECT_EQ(v->members[1].second.text.size(), 3000u + (v->members[1].second.text[0] - 'a'));
    ++lines;
  }
  child->CloseStdin();
  EXPECT_EQ(child->ReadRest(), "");
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace quorval::core
