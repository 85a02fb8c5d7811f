/*
 * Drives TaskManager through registration, status queries, cancel and complete. Registration hands
 * out ids from one counter, zero-padded to four digits and then longer, and threads racing to
 * register never get the same id. status reports one record with a result once completed, and
 * all_statuses lists id and status only. cancel and complete signal the task's notifier, a
 * completed task cannot be cancelled, unknown ids are ignored, and completing again replaces the
 * result.
 */
#include "mcp/tasks.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quorvanel::mcp {
namespace {

using nlohmann::json;

TEST(TaskManager, IdsArePaddedToFourDigitsThenGrow) {
  TaskManager tasks;
  std::vector<std::string> ids;
  // 10000 registrations push the counter past four digits: the 9999th id is task_9999 and the next
  // is task_10000 with no padding.
  for (int i = 0; i < 10000; ++i) ids.push_back(tasks.register_task().id);
  EXPECT_EQ(ids[0], "task_0001");
  EXPECT_EQ(ids[41], "task_0042");
  EXPECT_EQ(ids[9998], "task_9999");
  EXPECT_EQ(ids[9999], "task_10000");
  EXPECT_EQ(tasks.register_task().id, "task_10001");
}

TEST(TaskManager, IdsStayUniqueWhenRegistrationsRace) {
  TaskManager tasks;
  // 8 threads × 250 registrations make 2000. The set size shows no id repeated, and task_2000
  // shows the counter ended exactly at the total.
  std::vector<std::vector<std::string>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&tasks, &out] {
      for (int i = 0; i < 250; ++i) out.push_back(tasks.register_task().id);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(tasks.all_statuses().size(), 2000u);
  EXPECT_TRUE(all.count("task_2000"));
}

TEST(TaskManager, LifecycleOfStatusCancelAndComplete) {
  TaskManager tasks;
  EXPECT_EQ(tasks.status("task_0001"), std::nullopt);
  EXPECT_TRUE(tasks.all_statuses().empty());

  auto running = tasks.register_task();
  auto done = tasks.register_task();
  EXPECT_EQ(tasks.status(running.id), json::parse(R"({"id":"task_0001","status":"running"})"));

  tasks.complete(done.id, json{{"ok", true}});
  // A zero-length wait_for only polls; it returns true once complete or cancel has signalled the
  // notifier.
  EXPECT_TRUE(done.notifier->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(tasks.status(done.id), json::parse(R"({"id":"task_0002","result":{"ok":true},"status":"completed"})"));
  EXPECT_FALSE(tasks.cancel(done.id)) << "a completed task cannot be cancelled";
  EXPECT_EQ(tasks.status(done.id)->at("status"), "completed");

  EXPECT_FALSE(running.notifier->wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(tasks.cancel(running.id));
  // cancel raises the shared cancel counter once; the second cancel below returns false and leaves
  // it at 1.
  EXPECT_EQ(running.cancel_counter->load(), 1u);
  EXPECT_TRUE(running.notifier->wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(tasks.cancel(running.id)) << "already cancelled";
  EXPECT_EQ(running.cancel_counter->load(), 1u);
  EXPECT_EQ(tasks.status(running.id), json::parse(R"({"id":"task_0001","status":"cancelled"})"));

  EXPECT_FALSE(tasks.cancel("task_0042"));
  tasks.complete("task_0042", json(1));  // unknown ids are dropped
  EXPECT_EQ(tasks.status("task_0042"), std::nullopt);

  // Completing again replaces the result; the list form never carries results.
  tasks.complete(done.id, json{{"ok", false}});
  EXPECT_EQ(tasks.status(done.id)->at("result"), json::parse(R"({"ok":false})"));
  auto list = tasks.all_statuses();
  ASSERT_EQ(list.size(), 2u);
  // Each list record has exactly id and status, even for the completed task that has a result.
  for (const auto& record : list) EXPECT_EQ(record.size(), 2u) << record.dump();
}

}  // namespace
}  // namespace quorvanel::mcp
