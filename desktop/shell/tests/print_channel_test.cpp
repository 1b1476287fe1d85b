// The answers of the PDF export's wait: the first outcome, a time-out when
// the web view keeps the job and never reports, and "no answer" at once when
// every sender is gone without one. The limit is shrunk here; what decides
// each case is a condition, never how fast the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "printpdf/print_channel.hpp"

using namespace std::chrono_literals;
using larko::await_print;
using larko::PrintChannel;
using larko::PrintSender;

TEST(PrintChannel, FirstOutcomeWins) {
  struct Case {
    std::vector<std::string> sent;
    std::optional<std::string> answer;
  };
  for (const Case& c : std::vector<Case>{
           {{""}, std::nullopt},
           {{"WebKit 报错：x", ""}, "WebKit 报错：x"},
           {{"", "WebKit 报错：late"}, std::nullopt},
       }) {
    auto ch = std::make_shared<PrintChannel>();
    {
      PrintSender s(ch);
      for (const auto& v : c.sent) ch->send(v);
    }
    EXPECT_EQ(await_print(*ch, 60s), c.answer);
  }
}

TEST(PrintChannel, NeverReportingTimesOut) {
  auto ch = std::make_shared<PrintChannel>();
  PrintSender held(ch);  // the job is accepted and never reports
  EXPECT_EQ(await_print(*ch, 50ms), std::optional<std::string>("导出超时（超过 2 分钟）"));
  // A completion after the answer changes nothing for that answer.
  ch->send("");
}

TEST(PrintChannel, SendersGoneWithoutAnOutcomeAnswerAtOnce) {
  // With a limit far beyond any test run, the answer can only come from the
  // channel closing.
  auto ch = std::make_shared<PrintChannel>();
  auto handed = std::make_unique<PrintSender>(ch);
  auto handler = std::make_unique<PrintSender>(ch);
  std::thread ui([&] {
    handed.reset();   // the function handed to the UI thread ran (or was dropped)
    handler.reset();  // the web view released the completion without calling it
  });
  EXPECT_EQ(await_print(*ch, 24h), std::optional<std::string>("导出中断：WebView 没有回话"));
  ui.join();
}
